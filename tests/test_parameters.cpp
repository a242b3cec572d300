/*
 * Checks a registry of typed keys, the entries Parameters puts in it, and the values made from
 * those keys. A key carries a name, a type and a default; a value made from a key points back to
 * it, so the tests compare key pointers rather than names. The registry is state shared by the
 * whole process, and two tests expect it to hold seven entries. A test that registers a new name
 * must therefore erase it before it ends, whatever order the tests run in.
 */
#include <cstddef>
#include <string>
#include <typeinfo>

#include <boost/any.hpp>
#include <gtest/gtest.h>

#include "tarsk/kernel/solver/Parameters.hpp"
#include "tarsk/kernel/util/Parameter.hpp"

namespace ks = tarsk::kernel::solver;
namespace ku = tarsk::kernel::util;

namespace {

// One expected key: its pointer in Parameters, its name, and whether it is a key of its type
// with the default zero.
struct KeyCase {
    const ku::ParameterInfoBase* key;
    const char* name;
    // Points to an instance of isZeroKeyOf, so that keys of different value types fit in one
    // table.
    bool (*hasTypeAndZeroDefault)(const ku::ParameterInfoBase*);
};

// The cast gives null when the key belongs to another value type, and the && then stops before the
// default is read. T() is the value-initialised T: 0.0, false or 0.
template <class T>
bool isZeroKeyOf(const ku::ParameterInfoBase* key)
{
    const ku::ParameterInfo<T>* typed = dynamic_cast<const ku::ParameterInfo<T>*>(key);
    return typed != nullptr && typed->getDefaultValue() == T();
}

}  // namespace

TEST(ParameterRegistry, HoldsExactlyTheSevenKeysOfParametersUnderTheirNames)
{
    // Built here, not at namespace scope: the pointers are set by the library's initialisers.
    const KeyCase keyCases[] = {
        {ks::Parameters::relTolKey_s, "RelativeTolerance", &isZeroKeyOf<double>},
        {ks::Parameters::autoAbsTolKey_s, "AutoAbsoluteTolerance", &isZeroKeyOf<bool>},
        {ks::Parameters::normControlKey_s, "NormControl", &isZeroKeyOf<bool>},
        {ks::Parameters::minStepSizeKey_s, "MinStepSize", &isZeroKeyOf<double>},
        {ks::Parameters::maxStepSizeKey_s, "MaxStepSize", &isZeroKeyOf<double>},
        {ks::Parameters::stepSizeKey_s, "StepSize", &isZeroKeyOf<double>},
        {ks::Parameters::maxOrderKey_s, "MaxOrder", &isZeroKeyOf<std::size_t>},
    };
    const ku::ParameterRegistry& registry = ku::ParameterInfoBase::registry();
    // The count and the loop together show exactness: seven entries in all, and seven distinct
    // names found, leave no room for another key.
    EXPECT_EQ(registry.size(), 7u);
    for (const KeyCase& c : keyCases) {
        SCOPED_TRACE(c.name);
        // Fatal, because the next lines dereference the key.
        ASSERT_NE(c.key, nullptr);
        EXPECT_EQ(c.key->getName(), c.name);
        EXPECT_TRUE(c.hasTypeAndZeroDefault(c.key));
        // find and a direct lookup in the map must lead to the same object, not merely to one with
        // an equal name.
        EXPECT_EQ(ku::ParameterInfoBase::find(c.name), c.key);
        ku::ParameterRegistry::const_iterator it = registry.find(c.name);
        ASSERT_NE(it, registry.end());
        EXPECT_EQ(it->second, c.key);
    }
}

TEST(ParameterRegistry, MaxOrderIsASizeKeyWithDefaultZero)
{
    const ku::ParameterInfoBase* found = ku::ParameterInfoBase::find("MaxOrder");
    ASSERT_EQ(found, ks::Parameters::maxOrderKey_s);
    EXPECT_EQ(ks::Parameters::maxOrderKey_s->getName(), "MaxOrder");
    // Called without a cast: the static pointer has the typed key's class, not just the base, and
    // this line would not compile otherwise.
    EXPECT_EQ(ks::Parameters::maxOrderKey_s->getDefaultValue(), 0u);
}

TEST(ParameterRegistry, NamesMatchExactly)
{
    // Differences in case and blanks before, after or inside a name: lookup neither folds case nor
    // trims.
    for (const char* name : {"relativetolerance", "RELATIVETOLERANCE", "RelativeTolerance ", " StepSize",
                             "Step Size", "", "maxorder"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ku::ParameterInfoBase::find(name), nullptr);
        EXPECT_TRUE(ku::ParameterInfoBase::registry().find(name) == ku::ParameterInfoBase::registry().end());
    }
}

TEST(ParameterRegistry, ASecondRegistrationOfANameGivesNullAndChangesNothing)
{
    // Kept before the attempts, so that a replaced key would show up as a changed pointer below.
    const ku::ParameterInfo<double>* stepSizeKey = ks::Parameters::stepSizeKey_s;
    // 2.5 differs from the registered default 0.0, so an overwritten default would be seen in the
    // last check.
    EXPECT_EQ(ku::ParameterInfo<double>::create("StepSize", 2.5), nullptr);
    // Whatever the type of the second registration.
    EXPECT_EQ(ku::ParameterInfo<bool>::create("StepSize", true), nullptr);
    EXPECT_EQ(ku::ParameterInfo<std::size_t>::create("StepSize", 4), nullptr);
    EXPECT_EQ(ku::ParameterInfoBase::registry().size(), 7u);
    EXPECT_EQ(ks::Parameters::stepSizeKey_s, stepSizeKey);
    EXPECT_EQ(ku::ParameterInfoBase::find("StepSize"), stepSizeKey);
    EXPECT_EQ(stepSizeKey->getDefaultValue(), 0.0);
}

TEST(ParameterRegistry, ANewNameIsRegisteredAndOwnedByTheRegistry)
{
    ku::ParameterRegistry& registry = ku::ParameterInfoBase::registry();
    // A relative count, so this test does not depend on how many keys there are.
    const std::size_t before = registry.size();
    const ku::ParameterInfo<std::size_t>* key = ku::ParameterInfo<std::size_t>::create("TestOnlyCount", 9);
    ASSERT_NE(key, nullptr);
    // Checks from here to the erase are not fatal: an early return would leave the extra key
    // behind and upset the tests that count seven.
    EXPECT_EQ(key->getName(), "TestOnlyCount");
    EXPECT_EQ(key->getDefaultValue(), 9u);
    EXPECT_EQ(ku::ParameterInfoBase::find("TestOnlyCount"), key);
    EXPECT_EQ(registry.size(), before + 1);
    // Deleting it again leaves the registry as the library made it.
    const std::string name = "TestOnlyCount";
    // The registry owns the key, so the pointer must not be dereferenced after this line.
    EXPECT_EQ(registry.erase(name), 1u);
    EXPECT_EQ(registry.size(), before);
    EXPECT_EQ(ku::ParameterInfoBase::find("TestOnlyCount"), nullptr);
}

TEST(ParameterInfo, CreatesValuesBoundToItselfWithTheTypesZero)
{
    std::unique_ptr<ku::ParameterBase> d = ks::Parameters::relTolKey_s->createParameter();
    std::unique_ptr<ku::ParameterBase> b = ks::Parameters::normControlKey_s->createParameter();
    std::unique_ptr<ku::ParameterBase> s = ks::Parameters::maxOrderKey_s->createParameter();
    // The pointer casts are fatal checks, since the reference casts further down would throw
    // std::bad_cast on a wrong type.
    ASSERT_NE(dynamic_cast<ku::Parameter<double>*>(d.get()), nullptr);
    ASSERT_NE(dynamic_cast<ku::Parameter<bool>*>(b.get()), nullptr);
    ASSERT_NE(dynamic_cast<ku::Parameter<std::size_t>*>(s.get()), nullptr);
    EXPECT_EQ(d->key(), ks::Parameters::relTolKey_s);
    EXPECT_EQ(b->key(), ks::Parameters::normControlKey_s);
    EXPECT_EQ(s->key(), ks::Parameters::maxOrderKey_s);
    EXPECT_EQ(dynamic_cast<ku::Parameter<double>&>(*d).typedValue(), 0.0);
    EXPECT_EQ(dynamic_cast<ku::Parameter<bool>&>(*b).typedValue(), false);
    EXPECT_EQ(dynamic_cast<ku::Parameter<std::size_t>&>(*s).typedValue(), 0u);
}

TEST(Parameter, SetValueTakesOnlyExactlyTheValueType)
{
    ku::Parameter<double> d(*ks::Parameters::relTolKey_s);
    d.setValue(boost::any(0.5));
    EXPECT_EQ(d.typedValue(), 0.5);
    // Most of these would convert to 1.0 in plain C++. boost::any_cast compares the stored type
    // and converts nothing, so an int 1 is refused like a string.
    const boost::any wrongForDouble[] = {boost::any(1), boost::any(1.0f), boost::any(1L), boost::any(true),
                                         boost::any(std::size_t(1)), boost::any(std::string("1")), boost::any()};
    for (const boost::any& v : wrongForDouble) {
        SCOPED_TRACE(v.empty() ? "empty" : v.type().name());
        EXPECT_THROW(d.setValue(v), boost::bad_any_cast);
        // A refused value leaves the earlier 0.5 in place.
        EXPECT_EQ(d.typedValue(), 0.5);
    }
    // The same number as a double is accepted, so it was the type that was refused above, not the
    // value.
    d.setValue(boost::any(1.0));
    EXPECT_EQ(d.typedValue(), 1.0);

    ku::Parameter<std::size_t> s(*ks::Parameters::maxOrderKey_s);
    // 3u is an unsigned int, a type distinct from std::size_t on 64-bit platforms.
    for (const boost::any& v : {boost::any(3), boost::any(3u), boost::any(3.0), boost::any()}) {
        EXPECT_THROW(s.setValue(v), boost::bad_any_cast);
        EXPECT_EQ(s.typedValue(), 0u);
    }
    s.setValue(boost::any(std::size_t(3)));
    EXPECT_EQ(s.typedValue(), 3u);

    ku::Parameter<bool> b(*ks::Parameters::autoAbsTolKey_s);
    EXPECT_THROW(b.setValue(boost::any(1)), boost::bad_any_cast);
    EXPECT_FALSE(b.typedValue());
    b.setValue(boost::any(true));
    EXPECT_TRUE(b.typedValue());
}

TEST(Parameter, GetValueReplacesTheContentWithACopyOfTheValue)
{
    ku::Parameter<double> d(*ks::Parameters::stepSizeKey_s);
    d.setValue(boost::any(0.25));
    // Starts with a string to show that getValue replaces the held type too, not just a double
    // already there.
    boost::any out = std::string("previous");
    d.getValue(out);
    ASSERT_EQ(out.type(), typeid(double));
    EXPECT_EQ(boost::any_cast<double>(out), 0.25);
    // The copy is independent of the parameter.
    d.setValue(boost::any(0.75));
    EXPECT_EQ(boost::any_cast<double>(out), 0.25);
}

TEST(Parameter, AssignCopiesTheValueOfTheSameTypeOnly)
{
    ku::Parameter<double> target(*ks::Parameters::minStepSizeKey_s);
    target.typedValue(2.0);

    ku::Parameter<bool> otherType(*ks::Parameters::normControlKey_s);
    otherType.typedValue(true);
    // The exception is that of a failed reference dynamic_cast. The bool true is not turned into
    // 1.0; the target stays at 2.0.
    EXPECT_THROW(target.assign(otherType), std::bad_cast);
    EXPECT_EQ(target.typedValue(), 2.0);

    // Another key of the same type: the value is copied, the key is kept.
    ku::Parameter<double> source(*ks::Parameters::maxStepSizeKey_s);
    source.typedValue(7.0);
    target.assign(source);
    EXPECT_EQ(target.typedValue(), 7.0);
    EXPECT_EQ(target.key(), ks::Parameters::minStepSizeKey_s);
}

TEST(Parameter, CloneIsAnIndependentCopyWithTheSameKey)
{
    ku::Parameter<std::size_t> original(*ks::Parameters::maxOrderKey_s);
    original.setValue(boost::any(std::size_t(3)));
    std::unique_ptr<ku::ParameterBase> copy = original.clone();
    ku::Parameter<std::size_t>* typed = dynamic_cast<ku::Parameter<std::size_t>*>(copy.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->key(), ks::Parameters::maxOrderKey_s);
    EXPECT_EQ(typed->typedValue(), 3u);
    // Each side is changed in turn: 5 in the original leaves the copy at 3, then 1 in the copy
    // leaves the original at 5.
    original.typedValue(5);
    EXPECT_EQ(typed->typedValue(), 3u);
    typed->typedValue(1);
    EXPECT_EQ(original.typedValue(), 5u);
}

TEST(Parameters, AssignmentCopiesNothingAndReturnsTheTarget)
{
    ks::Parameters a;
    const ks::Parameters b;
    // Compares addresses, so the operator must return the target itself, not a copy.
    EXPECT_EQ(&(a = b), &a);
}
