// A host program built against the installed library: it catches the library's exceptions by
// their exact types across the library boundary.
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <typeinfo>

#include <dlfcn.h>

#include <tarsk/kernel/solver.hpp>

#include "../support/AllMessageIds.hpp"

namespace ks = tarsk::kernel::solver;
namespace ku = tarsk::kernel::util;

namespace {

// Shared by all the checks below; check() is the one place that raises it, and main turns a
// nonzero count into the exit status.
int failures = 0;

// Prints the result and goes on, so one run reports several failures. A caller whose next lines
// depend on the condition has to return by itself, as exports() does for a null handle.
void check(bool ok, const std::string& what)
{
    std::cout << (ok ? "ok   " : "FAIL ") << what << '\n';
    if (!ok) ++failures;
}

// An integrator class without clone or interpolate of its own: the library's defaults throw.
class Bare : public ks::Solver {
public:
    const ku::ObjectInfo& getInfo() const override { throw std::logic_error("unused"); }
    void restart() override {}
    void reset(const ks::InitialConditions&) override {}
    void step(double) override {}
    std::pair<double, double> timeRange() const override { return {0.0, 0.0}; }
    const ks::Vector& state() const override { return empty; }
    std::size_t numEquations() const override { return 0; }

private:
    // state() returns a reference, so it needs an object that lives as long as the solver; a
    // temporary would dangle.
    ks::Vector empty;
};

// The check(false, ...) after each call is reached only when the call returns normally. An
// exception of another type is not caught here and ends the program.
void exceptions()
{
    Bare bare;
    try {
        bare.clone();
        check(false, "clone throws");
    } catch (const ku::Exception<Tarsk::Solver::MissingCloneFunction>& e) {
        check(e.identifier() == "Tarsk:Solver:MissingCloneFunction", "clone throws MissingCloneFunction: " + e.message());
    }
    try {
        ks::Vector out(1);
        bare.interpolate(0.0, out, 0);
        // The handler names the interface, not the concrete Exception type, so this part tests
        // that a base class is matched across the library boundary.
        check(false, "interpolate throws");
    } catch (const Vantreo::System::IUserException& e) {
        check(std::string(e.what()) == e.message() && !e.message().empty(),
              "interpolate throws an IUserException: " + std::string(e.what()));
    }
}

// A configurable class of the host's own, bound to the library's keys.
class Tolerances : public ku::Object {
public:
    const ku::ObjectInfo& getInfo() const override
    {
        // The description is shared by all Tolerances objects and filled on the first call;
        // without the flag each call would add the parameter again.
        static ku::ObjectInfo info;
        static bool filled = false;
        if (!filled) {
            filled = true;
            // relTol is overloaded, so the same expression appears twice: the constructor's
            // parameter types select the setter for one position and the getter for the other.
            info.addParameter(std::unique_ptr<ku::ObjectParameterBase>(
                new ku::ObjectParameter<Tolerances, double>(ks::Parameters::relTolKey_s,
                                                            &Tolerances::relTol, &Tolerances::relTol)));
        }
        return info;
    }
    void relTol(double r)
    {
        // Written as a negation so that NaN is rejected too: r <= 0 is false for NaN and would let
        // it through. The throw comes before the assignment, so a rejected value leaves the old
        // one in place, which parameters() checks.
        if (!(r > 0)) {
            Tarsk::EXPLICITRK::InvalidStepSize id;
            throw ku::Exception<Tarsk::EXPLICITRK::InvalidStepSize>(id);
        }
        relTol_ = r;
    }
    double relTol() const { return relTol_; }

private:
    double relTol_ = 1e-3;
};

// Tolerances has no parameter for MaxOrder, so the first check on relTol is reached only if set()
// accepts a name that the class does not bind.
void parameters()
{
    // The null test comes first, so a missing key is a failed check and not a null dereference.
    check(ks::Parameters::maxOrderKey_s != nullptr && ks::Parameters::maxOrderKey_s->getName() == "MaxOrder",
          "the library's keys are registered");
    ku::ParameterSet set;
    set.set("RelativeTolerance", boost::any(0.25));
    // boost::any keeps the exact type it is given: a plain 3 would be stored as int, and a cast to
    // std::size_t would not match it.
    set.set("MaxOrder", boost::any(std::size_t(3)));
    Tolerances tolerances;
    tolerances.set(set);
    check(tolerances.relTol() == 0.25, "a ParameterSet configures through the registry");
    ku::ParameterSet bad;
    bad.set("RelativeTolerance", boost::any(-1.0));
    try {
        tolerances.set(bad);
        check(false, "a rejected value throws");
    } catch (const ku::Exception<Tarsk::EXPLICITRK::InvalidStepSize>&) {
        // 0.25 is the value from the earlier successful set(): -1.0 failed the setter's test
        // before relTol_ was touched.
        check(tolerances.relTol() == 0.25, "a rejected value reaches the host as the setter's exception");
    }
}

namespace li = ks::linearly_implicit;

// The scalar equation y' = -y. The callback's result is a status: 0 here, while conditions()
// returns 1 to make the evaluation fail.
li::Equations decay()
{
    li::Equations eq;
    eq.numEquations = std::size_t(1);
    eq.f = li::ValuesFcn([](ks::Vector& out, double, const ks::Vector& y) {
        out[0] = -y[0];
        return 0;
    });
    return eq;
}

// The slope has to match decay(): start(1.0) gives y = 1 and y' = -1 at t = 0.
ks::InitialConditions start(double y0)
{
    return ks::InitialConditions{0.0, ks::Vector(1, y0), ks::Vector(1, -y0)};
}

// Runs the action and reports whether it threw exactly Exception<MsgId>.
template <class MsgId, class Action>
void expectThrows(const std::string& name, Action action)
{
    // The exact type is tried before std::exception, so a wrong type becomes a failed check with
    // its text. The name must be spelled like the class, since it is also compared with the
    // identifier.
    try {
        action();
        check(false, name + " is thrown");
    } catch (const ku::Exception<MsgId>& e) {
        check(e.identifier() == "Tarsk:EXPLICITRK:" + name, name + " reaches the host: " + e.message());
    } catch (const std::exception& e) {
        check(false, name + " is thrown as its own type, not as " + e.what());
    }
}

void integration()
{
    ks::ExplicitRk rk(decay());
    ku::ParameterSet set;
    set.set("RelativeTolerance", boost::any(1e-8));
    set.set("MaxOrder", boost::any(std::size_t(2)));
    rk.set(set);
    rk.reset(start(1.0));
    int steps = 0;
    // The comparison is exact, so the loop relies on step() landing on 1.0 itself and not merely
    // close to it.
    while (rk.timeRange().second != 1.0) {
        rk.step(1.0);
        ++steps;
    }
    const double error = std::abs(rk.state()[0] - std::exp(-1.0));
    // The error bound is ten times the relative tolerance, leaving room for errors that add up
    // over the steps.
    check(rk.relTol() == 1e-8 && error < 1e-7,
          "y' = -y to t = 1 in " + std::to_string(steps) + " steps, error " + std::to_string(error));
    ks::Vector mid(1);
    // The end of the range is 1.0 after the loop, so this is its midpoint: a range starting at 0.9
    // gives 0.95. Order 0 asks for the solution itself.
    rk.interpolate(0.5 * (rk.timeRange().first + 1.0), mid, 0);
    check(std::abs(mid[0] - std::exp(-0.5 * (rk.timeRange().first + 1.0))) < 1e-7, "dense output");
}

// The order of the calls matters: the first checks need an integrator that was never reset, the
// later ones need it reset and then moved forward.
void conditions()
{
    ks::ExplicitRk rk(decay());
    ks::Vector out(1);
    expectThrows<Tarsk::EXPLICITRK::StepWithoutReset>("StepWithoutReset", [&] { rk.step(1.0); });
    expectThrows<Tarsk::EXPLICITRK::InterpolateWithoutReset>("InterpolateWithoutReset",
                                                             [&] { rk.interpolate(0.0, out, 0); });
    // There is still no reset here, so the derivative order must be tested before the missing
    // reset for this type to arrive.
    expectThrows<Tarsk::EXPLICITRK::InterpolateInvalidDerivativeOrder>("InterpolateInvalidDerivativeOrder",
                                                                       [&] { rk.interpolate(0.0, out, 2); });
    expectThrows<Tarsk::EXPLICITRK::RelTolTooSmall>("RelTolTooSmall", [&] { rk.relTol(1e-20); });
    expectThrows<Tarsk::EXPLICITRK::InvalidMaxStepSize>("InvalidMaxStepSize", [&] { rk.maxStepSize(0.0); });
    expectThrows<Tarsk::EXPLICITRK::InvalidStepSize>("InvalidStepSize", [&] { rk.stepSize(0.0); });
    rk.reset(start(1.0));
    expectThrows<Tarsk::EXPLICITRK::StepSize0>("StepSize0", [&] { rk.step(0.0); });
    // This step forward from t = 0 sets the direction that the target -1.0 then contradicts.
    rk.step(1e-3);
    expectThrows<Tarsk::EXPLICITRK::StepInconsistentDirection>("StepInconsistentDirection", [&] { rk.step(-1.0); });

    li::Equations failing = decay();
    failing.f = li::ValuesFcn([](ks::Vector&, double, const ks::Vector&) { return 1; });
    ks::ExplicitRk stuck(failing);
    // Since f fails at every call, no step can succeed; the minimum of 0.25 limits how far the
    // step may shrink before the integrator gives up.
    stuck.minStepSize(0.25);
    stuck.reset(start(1.0));
    expectThrows<Tarsk::EXPLICITRK::IntegrationToleranceNotMet>("IntegrationToleranceNotMet", [&] { stuck.step(1.0); });

    li::Equations badTol = decay();
    // Three tolerances for one equation; the callback is supplied at construction, but the
    // mismatch is expected from reset().
    badTol.absTol = li::AbsTolFcn([](ks::Vector& tol, double, const ks::Vector&) { tol.resize(3); });
    ks::ExplicitRk tolerant(badTol);
    expectThrows<Tarsk::EXPLICITRK::AbsTolIncorrectSize>("AbsTolIncorrectSize", [&] { tolerant.reset(start(1.0)); });
}

// Whether the solver library or one of the libraries it depends on exports the type
// information of T, which a host needs to catch T by its exact type.
template <class T>
bool exportsTypeInfo(void* library)
{
    // Under the Itanium C++ ABI the type information symbol is _ZTI followed by the mangled type
    // name, which typeid().name() returns with GCC and Clang: for int, "i" gives _ZTIi.
    const std::string symbol = std::string("_ZTI") + typeid(T).name();
    return dlsym(library, symbol.c_str()) != nullptr;
}

void exports()
{
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so the check
    // looks at the copy the host is linked to and never loads another.
    void* library = dlopen("libvntarsk_kernel_solver.so", RTLD_LAZY | RTLD_NOLOAD);
    check(library != nullptr, "the solver library is loaded");
    // With glibc a null handle makes dlsym search the whole program, the host's own symbols
    // included, so the lookups would no longer be about the library.
    if (library == nullptr) return;
    std::string missing;
// Looks up two symbols per identifier, the exception and the identifier class. The trailing ...
// swallows the constructor arguments of the text list, so one macro serves both lists.
#define CHECK_EXPORTED(NS, NAME, ...)                                                              \
    if (!exportsTypeInfo<ku::Exception<Tarsk::NS::NAME>>(library)) missing += " " #NS "::" #NAME; \
    if (!exportsTypeInfo<Tarsk::NS::NAME>(library)) missing += " Tarsk::" #NS "::" #NAME;
    TARSK_DEFAULT_MSGIDS(CHECK_EXPORTED)
    TARSK_TEXT_MSGIDS(CHECK_EXPORTED)
#undef CHECK_EXPORTED
    if (!exportsTypeInfo<ku::BaseException>(library)) missing += " BaseException";
    if (!exportsTypeInfo<Vantreo::System::IUserException>(library)) missing += " IUserException";
    if (!exportsTypeInfo<Vantreo::System::IException>(library)) missing += " IException";
    if (!exportsTypeInfo<Vantreo::System::SimpleException>(library)) missing += " SimpleException";
    if (!exportsTypeInfo<bq::i18n::BaseMsgID>(library)) missing += " BaseMsgID";
    if (!exportsTypeInfo<ks::Solver>(library)) missing += " Solver";
    check(missing.empty(), "every exception type and its bases are exported" +
                               (missing.empty() ? std::string() : ": missing" + missing));
    // The reverse of the checks above: here finding the symbol is the failure.
    check(!exportsTypeInfo<ks::SolverInternalException>(library),
          "the internal exception stays inside the library");
    // Gives back the reference that dlopen took; the library stays loaded because the host itself
    // is linked to it.
    dlclose(library);
}

}  // namespace

int main()
{
    exceptions();
    parameters();
    integration();
    conditions();
    exports();
    std::cout << (failures == 0 ? "host: all checks passed" : "host: checks FAILED") << '\n';
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
