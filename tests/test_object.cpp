/*
 * Exercises the path by which named settings reach an object. A ParameterSet resolves a name to a
 * registered key and keeps a typed value for it; Object::set goes through the set in its order,
 * and for a key bound in the object's ObjectInfo the binding calls the setter. Configurable logs
 * its setter calls so that order and refusals can be seen, Other binds nothing, and CheckedAtExit
 * tests the order of destruction at process end. Descriptions are shared by the objects of a class
 * and refer to keys by address, so the keys have to outlive them.
 */
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/any.hpp>
#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "ParameterBinding.hpp"
#include "tarsk/kernel/solver/Exception.hpp"
#include "tarsk/kernel/solver/Parameters.hpp"
#include "tarsk/kernel/util/Object.hpp"
#include "tarsk/kernel/util/ObjectInfo.hpp"
#include "tarsk/kernel/util/ParameterSet.hpp"

namespace ks = tarsk::kernel::solver;
namespace ku = tarsk::kernel::util;

namespace {

// A configurable class described like the integrators: six settings, one validating setter,
// and a log of the setter calls in the order they came.
class Configurable : public ku::Object {
public:
    const ku::ObjectInfo& getInfo() const override
    {
        // The description is built by the first call and then shared by all objects of the class.
        // The flag keeps later calls from adding the six bindings again, and the order of the
        // addBinding calls is the order parameter(i) reports.
        static ku::ObjectInfo description;
        static bool filled = false;
        if (filled) return description;
        filled = true;
        // The overloaded name stands for two functions, the getter and the setter; the parameter
        // types of addBinding pick the right one for each position.
        ks::addBinding(description, ks::Parameters::relTolKey_s, &Configurable::relTol, &Configurable::relTol);
        ks::addBinding(description, ks::Parameters::autoAbsTolKey_s, &Configurable::autoAbsTol,
                       &Configurable::autoAbsTol);
        ks::addBinding(description, ks::Parameters::normControlKey_s, &Configurable::normControl,
                       &Configurable::normControl);
        ks::addBinding(description, ks::Parameters::minStepSizeKey_s, &Configurable::minStepSize,
                       &Configurable::minStepSize);
        ks::addBinding(description, ks::Parameters::maxStepSizeKey_s, &Configurable::maxStepSize,
                       &Configurable::maxStepSize);
        ks::addBinding(description, ks::Parameters::stepSizeKey_s, &Configurable::stepSize,
                       &Configurable::stepSize);
        return description;
    }

    double relTol() const { return relTol_; }
    void relTol(double r)
    {
        // The call is logged before the check, so a rejected value leaves a trace in the log but
        // not in relTol_.
        log.push_back("relTol");
        // The negated comparison rejects NaN too, since r >= 1e-10 is false for it; r < 1e-10
        // would let it pass.
        if (!(r >= 1e-10)) {
            Tarsk::EXPLICITRK::RelTolTooSmall id(boost::lexical_cast<std::string>(r), "1e-10");
            throw ku::Exception<Tarsk::EXPLICITRK::RelTolTooSmall>(id);
        }
        relTol_ = r;
    }
    bool autoAbsTol() const { return autoAbsTol_; }
    void autoAbsTol(bool v) { log.push_back("autoAbsTol"); autoAbsTol_ = v; }
    bool normControl() const { return normControl_; }
    void normControl(bool v) { log.push_back("normControl"); normControl_ = v; }
    double minStepSize() const { return minStepSize_; }
    void minStepSize(double v) { log.push_back("minStepSize"); minStepSize_ = v; }
    double maxStepSize() const { return maxStepSize_; }
    void maxStepSize(double v) { log.push_back("maxStepSize"); maxStepSize_ = v; }
    double stepSize() const { return stepSize_; }
    void stepSize(double v) { log.push_back("stepSize"); stepSize_ = v; }

    std::vector<std::string> log;

private:
    double relTol_ = 1e-3;
    bool autoAbsTol_ = false;
    bool normControl_ = false;
    double minStepSize_ = 0.0;
    double maxStepSize_ = 1e300;
    double stepSize_ = 0.5;
};

// Another configurable class, to show that a binding checks the class it is applied to.
class Other : public ku::Object {
public:
    const ku::ObjectInfo& getInfo() const override
    {
        static ku::ObjectInfo description;
        return description;
    }
};

// A binding that, when its description is destroyed at exit, checks that its key is still
// registered, and ends the process with status 3 if not.
class KeyCheckingBinding : public ku::ObjectParameterBase {
public:
    explicit KeyCheckingBinding(const ku::ParameterInfoBase* key) : key_(key) {}
    ~KeyCheckingBinding() override
    {
        if (key_ == nullptr || ku::ParameterInfoBase::find(key_->getName()) != key_) {
            std::fputs("parameter key deleted before the description\n", stderr);
            // _exit ends the process at once. This destructor runs while exit is already at work,
            // where calling exit again is undefined, and status 3 then makes the expectation of 0
            // fail.
            _exit(3);
        }
    }
    const ku::ParameterInfoBase* key() const override { return key_; }
    void set(ku::Object&, const ku::ParameterBase&) const override {}
    void get(const ku::Object&, ku::ParameterBase&) const override {}

private:
    const ku::ParameterInfoBase* key_;
};

class CheckedAtExit : public ku::Object {
public:
    const ku::ObjectInfo& getInfo() const override
    {
        static ku::ObjectInfo description;
        static bool filled = false;
        if (filled) return description;
        filled = true;
        // The description takes ownership, so the binding dies with it and its check runs during
        // static destruction.
        description.addParameter(std::unique_ptr<ku::ObjectParameterBase>(
            new KeyCheckingBinding(ks::Parameters::maxStepSizeKey_s)));
        return description;
    }
};

}  // namespace

TEST(ObjectInfoDeathTest, DescriptionsAreDestroyedAtExitBeforeTheKeys)
{
    // The statement runs in a child process. getInfo has to be called there, since a static that
    // was never initialised has no destructor to run; std::exit then destroys the statics, and a
    // key lost too early shows up as status 3.
    EXPECT_EXIT(
        {
            const CheckedAtExit object;
            object.getInfo();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ObjectInfo, TheDescriptionIsOnePerClassWithItsBindingsInOrder)
{
    const Configurable a;
    const Configurable b;
    const ku::ObjectInfo& info = a.getInfo();
    EXPECT_EQ(&info, &b.getInfo());
    const ku::ParameterInfoBase* expected[] = {ks::Parameters::relTolKey_s,      ks::Parameters::autoAbsTolKey_s,
                                               ks::Parameters::normControlKey_s, ks::Parameters::minStepSizeKey_s,
                                               ks::Parameters::maxStepSizeKey_s, ks::Parameters::stepSizeKey_s};
    ASSERT_EQ(info.numParameters(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(info.parameter(i).key(), expected[i]);
        EXPECT_EQ(info.findParameter(expected[i]), &info.parameter(i));
    }
    EXPECT_THROW(info.parameter(6), std::out_of_range);
    // A key that is not bound and a null key both give null, whereas an index past the end throws.
    EXPECT_EQ(info.findParameter(ks::Parameters::maxOrderKey_s), nullptr);
    EXPECT_EQ(info.findParameter(nullptr), nullptr);
}

TEST(ObjectInfo, RejectsANullBinding)
{
    ku::ObjectInfo info;
    EXPECT_THROW(info.addParameter(std::unique_ptr<ku::ObjectParameterBase>()), std::invalid_argument);
    EXPECT_EQ(info.numParameters(), 0u);
}

TEST(ObjectParameter, ReachesTheSetterAndTheGetterOfItsClass)
{
    Configurable object;
    const ku::ObjectParameterBase& binding = *object.getInfo().findParameter(ks::Parameters::stepSizeKey_s);
    ku::Parameter<double> value(*ks::Parameters::stepSizeKey_s);
    value.typedValue(0.125);
    binding.set(object, value);
    EXPECT_EQ(object.stepSize(), 0.125);

    object.stepSize(4.0);
    ku::Parameter<double> read(*ks::Parameters::stepSizeKey_s);
    binding.get(static_cast<const Configurable&>(object), read);
    EXPECT_EQ(read.typedValue(), 4.0);
}

TEST(ObjectParameter, AnObjectOfAnotherClassOrAValueOfAnotherTypeIsRefused)
{
    Configurable object;
    Other other;
    const ku::ObjectParameterBase& binding = *object.getInfo().findParameter(ks::Parameters::stepSizeKey_s);
    ku::Parameter<double> value(*ks::Parameters::stepSizeKey_s);
    // A wrong class and a wrong value type both surface as std::bad_cast, and the empty log at the
    // end shows that no setter ran before the check.
    EXPECT_THROW(binding.set(other, value), std::bad_cast);
    EXPECT_THROW(binding.get(other, value), std::bad_cast);
    ku::Parameter<bool> wrongType(*ks::Parameters::normControlKey_s);
    EXPECT_THROW(binding.set(object, wrongType), std::bad_cast);
    EXPECT_TRUE(object.log.empty());
}

TEST(ParameterSet, KeepsOneValuePerKeyInTheOrderFirstSet)
{
    ku::ParameterSet set;
    EXPECT_TRUE(set.empty());
    set.set("StepSize", 0.1);
    set.set("NormControl", true);
    set.set("StepSize", 0.2);  // replaces the value in place
    ASSERT_EQ(set.size(), 2u);
    // Replacing StepSize does not move it to the end: it stays at index 0 with value 0.2, and
    // NormControl at 1.
    EXPECT_EQ(set.at(0).key(), ks::Parameters::stepSizeKey_s);
    EXPECT_EQ(set.at(1).key(), ks::Parameters::normControlKey_s);
    EXPECT_EQ(dynamic_cast<const ku::Parameter<double>&>(set.at(0)).typedValue(), 0.2);
    EXPECT_EQ(set.find("StepSize"), &set.at(0));
    EXPECT_EQ(set.find("MaxOrder"), nullptr);
    // Looking up an unknown name quietly gives null; setting one throws, as the next test shows.
    EXPECT_EQ(set.find("NoSuchName"), nullptr);
    EXPECT_THROW(set.at(2), std::out_of_range);
}

TEST(ParameterSet, AnUnknownNameIsRejectedNamingIt)
{
    ku::ParameterSet set;
    set.set("StepSize", 0.1);
    // The first name differs from RelativeTolerance only in case, so names are matched exactly.
    for (const char* name : {"relativetolerance", "NoSuchParameter", ""}) {
        try {
            set.set(name, 1.0);
            ADD_FAILURE() << "no exception for " << name;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + name + "\""), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(set.size(), 1u);
}

TEST(ParameterSet, AValueOfAnotherTypeIsRejectedAndChangesNothing)
{
    ku::ParameterSet set;
    set.set("RelativeTolerance", 1e-4);
    // boost::any_cast wants the exact stored type and converts nothing, so even a value that would
    // fit is refused. MaxOrder has no entry yet and must not get one when its value is rejected.
    EXPECT_THROW(set.set("MaxOrder", 3), boost::bad_any_cast);           // int, not size_t
    EXPECT_THROW(set.set("NormControl", 1), boost::bad_any_cast);        // int, not bool
    EXPECT_THROW(set.set("RelativeTolerance", 1e-5f), boost::bad_any_cast);  // float, not double
    EXPECT_THROW(set.set("StepSize", boost::any()), boost::bad_any_cast);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(dynamic_cast<const ku::Parameter<double>&>(set.at(0)).typedValue(), 1e-4);
    set.set("MaxOrder", std::size_t(3));
    EXPECT_EQ(set.size(), 2u);
}

TEST(ParameterSet, CopiesAreDeep)
{
    ku::ParameterSet original;
    original.set("StepSize", 0.1);
    ku::ParameterSet copy(original);
    // The copy is made before this change and so has to keep 0.1 and its single entry; shared
    // values would show 0.3.
    original.set("StepSize", 0.3);
    original.set("NormControl", true);
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(dynamic_cast<const ku::Parameter<double>&>(copy.at(0)).typedValue(), 0.1);
    // Assignment drops the old single entry and takes both; the differing addresses below show
    // that the values are cloned.
    copy = original;
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(dynamic_cast<const ku::Parameter<double>&>(copy.at(0)).typedValue(), 0.3);
    EXPECT_NE(&copy.at(0), &original.at(0));
    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(original.size(), 2u);
}

TEST(ObjectSet, AppliesTheValuesInTheOrderTheyWereSet)
{
    Configurable object;
    ku::ParameterSet set;
    set.set("StepSize", 0.01);
    set.set("NormControl", true);
    set.set("RelativeTolerance", 1e-6);
    set.set("MaxStepSize", 2.0);
    set.set("AutoAbsoluteTolerance", true);
    set.set("MinStepSize", 1e-8);
    object.set(set);
    // The log follows the order of the set calls, not that of the description, where relTol comes
    // first and stepSize last.
    EXPECT_EQ(object.log, (std::vector<std::string>{"stepSize", "normControl", "relTol", "maxStepSize",
                                                    "autoAbsTol", "minStepSize"}));
    EXPECT_EQ(object.stepSize(), 0.01);
    EXPECT_TRUE(object.normControl());
    EXPECT_EQ(object.relTol(), 1e-6);
    EXPECT_EQ(object.maxStepSize(), 2.0);
    EXPECT_TRUE(object.autoAbsTol());
    EXPECT_EQ(object.minStepSize(), 1e-8);
}

TEST(ObjectSet, AKeyTheClassDoesNotBindIsSkipped)
{
    Configurable object;
    ku::ParameterSet set;
    // The class has no binding for MaxOrder; the value is passed over without an exception and the
    // next is still applied.
    set.set("MaxOrder", std::size_t(2));
    set.set("StepSize", 0.25);
    object.set(set);
    EXPECT_EQ(object.log, std::vector<std::string>{"stepSize"});
    EXPECT_EQ(object.stepSize(), 0.25);

    // A class that binds nothing takes any set unchanged.
    Other other;
    EXPECT_NO_THROW(other.set(set));
}

TEST(ObjectSet, ARejectedValueReachesTheCallerAsTheSettersException)
{
    Configurable object;
    ku::ParameterSet set;
    set.set("StepSize", 0.25);
    // 0.0 lies below the limit of 1e-10. Its place between two valid values lets the test tell
    // what was applied from what was not reached.
    set.set("RelativeTolerance", 0.0);
    set.set("MaxStepSize", 3.0);
    EXPECT_THROW(object.set(set), ku::Exception<Tarsk::EXPLICITRK::RelTolTooSmall>);
    // The value before the rejected one is applied, the rejected one leaves the old value,
    // and the values after it are not reached.
    EXPECT_EQ(object.log, (std::vector<std::string>{"stepSize", "relTol"}));
    EXPECT_EQ(object.stepSize(), 0.25);
    EXPECT_EQ(object.relTol(), 1e-3);
    EXPECT_EQ(object.maxStepSize(), 1e300);

    try {
        // The second pass fails the same way, as the set still holds all three values. Catching
        // the base class shows that a handler need not know the exact exception type, since the
        // identifier names it.
        object.set(set);
        ADD_FAILURE() << "no exception";
    } catch (const ku::BaseException& e) {
        EXPECT_EQ(e.identifier(), "Tarsk:EXPLICITRK:RelTolTooSmall");
    }
}
