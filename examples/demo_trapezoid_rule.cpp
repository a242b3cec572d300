// Van der Pol's equation with mu = 1000, y1' = y2, y2' = mu (1 - y1^2) y2 - y1, from
// y(0) = (2, 0) to t = 3000, integrated by TrapezoidRule with an analytic Jacobian. The
// trapezoidal rule is A-stable but damps stiff components only weakly; the relaxation
// oscillation shows how its step-size control follows the slow phases and the fast jumps.
#include "demo_stiff.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include <tarsk/kernel/solver.hpp>
#include <tarsk/kernel/solver/TrapezoidRule.hpp>
#include <tarsk/kernel/util/MatrixFactorTesting.hpp>

namespace ks = tarsk::kernel::solver;
namespace ku = tarsk::kernel::util;
namespace li = tarsk::kernel::solver::linearly_implicit;

namespace {

constexpr double mu = 1000.0;
constexpr double tend = 3000.0;

// y(3000) from the entry "vdpol_mu1000" of the shared reference solutions
// (reference_solutions.json: computed at tight tolerance by independent integrators that agree
// to about 11.4 significant digits).
constexpr double reference[2] = {-1.5106069367448147, 0.0011783800007294978};

struct Counts {
    long f = 0;
    long jacobian = 0;
};

li::Equations vanDerPol(const std::shared_ptr<Counts>& counts)
{
    li::Equations eq;
    eq.numEquations = std::size_t(2);
    eq.f = li::ValuesFcn([counts](ks::Vector& out, double, const ks::Vector& y) {
        ++counts->f;
        out[0] = y[1];
        out[1] = mu * (1.0 - y[0] * y[0]) * y[1] - y[0];
        return 0;
    });
    // The Jacobian in values form: the four entries of a dense matrix, column by column.
    eq.jacobian = li::JacobianSpec(li::ValuesFcn([counts](ks::Vector& v, double, const ks::Vector& y) {
        ++counts->jacobian;
        v[0] = 0.0;
        v[1] = -2.0 * mu * y[0] * y[1] - 1.0;
        v[2] = 1.0;
        v[3] = mu * (1.0 - y[0] * y[0]);
        return 0;
    }));
    return eq;
}

}  // namespace

void runTrapezoidRuleDemo(std::ostream& out)
{
    char line[200];
    out << "TrapezoidRule (backward Euler start, then the trapezoidal rule), Van der Pol mu = 1000,\n"
           "t in [0, 3000], relative tolerance tol, absolute tolerance 1e-3 tol, analytic Jacobian\n\n";
    std::snprintf(line, sizeof line, "%8s %8s %9s %9s %9s %12s\n", "tol", "steps", "f evals", "J evals",
                  "factors", "error");
    out << line;
    std::snprintf(line, sizeof line, "%8s %8s %9s %9s %9s %12s\n", "---", "-----", "-------", "-------",
                  "-------", "-----");
    out << line;
    for (double tol : {1e-3, 1e-4, 1e-5}) {
        auto counts = std::make_shared<Counts>();
        li::Equations eq = vanDerPol(counts);
        const double atol = 1e-3 * tol;
        eq.absTol = li::AbsTolFcn([atol](ks::Vector& a, double, const ks::Vector&) {
            std::fill(a.begin(), a.end(), atol);
        });
        ks::TrapezoidRule solver(eq);
        solver.relTol(tol);
        ks::Vector y0(2);
        y0[0] = 2.0;
        y0[1] = 0.0;
        ks::Vector yp0(2);
        yp0[0] = 0.0;
        yp0[1] = -2.0;  // f(0, y0)
        const std::size_t factorsBefore = ku::MatrixFactorCounts::creates();
        solver.reset({0.0, y0, yp0});
        long steps = 0;
        while (solver.timeRange().second != tend) {
            solver.step(tend);
            ++steps;
        }
        const long factors = static_cast<long>(ku::MatrixFactorCounts::creates() - factorsBefore);
        double error = 0.0;
        for (int i = 0; i < 2; ++i) {
            error = std::max(error, std::fabs(solver.state()[i] - reference[i]) / (std::fabs(reference[i]) + 1e-3));
        }
        std::snprintf(line, sizeof line, "%8.0e %8ld %9ld %9ld %9ld %12.3e\n", tol, steps, counts->f,
                      counts->jacobian, factors, error);
        out << line;
    }
    out << "\nError: largest |y_i - ref_i| / (|ref_i| + 1e-3) at t = 3000 against the reference\n"
           "solution vdpol_mu1000.\n";
}
