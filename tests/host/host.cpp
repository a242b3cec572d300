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

}  // namespace

int main()
{
    exceptions();
    std::cout << (failures == 0 ? "host: all checks passed" : "host: checks FAILED") << '\n';
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
