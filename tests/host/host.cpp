// A host program built against the installed library: it catches the library's exceptions by
// their exact types across the library boundary.
#include <cstdlib>
#include <iostream>
#include <string>

#include <tarsk/kernel/solver.hpp>

namespace ks = tarsk::kernel::solver;
namespace ku = tarsk::kernel::util;

namespace {

int failures = 0;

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
    ks::Vector empty;
};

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
        static ku::ObjectInfo info;
        static bool filled = false;
        if (!filled) {
            filled = true;
            info.addParameter(std::unique_ptr<ku::ObjectParameterBase>(
                new ku::ObjectParameter<Tolerances, double>(ks::Parameters::relTolKey_s,
                                                            &Tolerances::relTol, &Tolerances::relTol)));
        }
        return info;
    }
    void relTol(double r)
    {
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

void parameters()
{
    check(ks::Parameters::maxOrderKey_s != nullptr && ks::Parameters::maxOrderKey_s->getName() == "MaxOrder",
          "the library's keys are registered");
    ku::ParameterSet set;
    set.set("RelativeTolerance", boost::any(0.25));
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
        check(tolerances.relTol() == 0.25, "a rejected value reaches the host as the setter's exception");
    }
}

}  // namespace

int main()
{
    exceptions();
    parameters();
    std::cout << (failures == 0 ? "host: all checks passed" : "host: checks FAILED") << '\n';
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
