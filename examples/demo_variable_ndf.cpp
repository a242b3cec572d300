// Demonstration of VariableNdf on the Van der Pol oscillator with mu = 1000,
//   y1' = y2,  y2' = mu (1 - y1^2) y2 - y1,  y(0) = (2, 0),  t in [0, 3000],
// a stiff problem with fast transitions between slow phases. The integrator runs with the
// numerical differentiation formulas and with the backward differentiation formulas, each once
// with the analytic Jacobian and once with a finite-difference Jacobian installed by
// NumJacHelper. For each run the table gives the accepted steps, the evaluations of f (those of
// the finite differences included), the Jacobian evaluations, the factorisations of the
// iteration matrix and the largest error at t = 3000 against the reference solution.
#include "demo_stiff.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include <tarsk/kernel/solver.hpp>
#include <tarsk/kernel/solver/VariableNdf.hpp>
#include <tarsk/kernel/util/MatrixFactorTesting.hpp>

namespace {

namespace ks = tarsk::kernel::solver;
namespace li = tarsk::kernel::solver::linearly_implicit;

constexpr double mu = 1000.0;
constexpr double tEnd = 3000.0;

// y(3000) of this problem: the entry "vdpol_mu1000" of shared/data/reference_solutions.json
// (computed at tight tolerance by independent integrators, about 11 significant digits).
constexpr double reference[2] = {-1.5106069367448147, 0.0011783800007294978};

struct Counts {
    std::size_t f = 0;
    std::size_t jacobian = 0;
};

li::Equations vanDerPol(const std::shared_ptr<Counts>& counts, bool finiteDifferences)
{
    li::Equations eq;
    eq.numEquations = std::size_t(2);
    eq.f = li::ValuesFcn([counts](ks::Vector& out, double, const ks::Vector& y) {
        ++counts->f;
        out[0] = y[1];
        out[1] = mu * (1.0 - y[0] * y[0]) * y[1] - y[0];
        return 0;
    });
    if (finiteDifferences) {
        li::NumJacHelper::create(eq);
        // Count the evaluations of the installed finite-difference Jacobian.
        const li::ValuesFcn numerical = boost::get<li::ValuesFcn>(eq.getJacobian().value);
        eq.jacobian = li::JacobianSpec(li::ValuesFcn([counts, numerical](ks::Vector& v, double t, const ks::Vector& y) {
            ++counts->jacobian;
            return numerical(v, t, y);
        }));
    } else {
        // Values of the dense 2 by 2 Jacobian, column by column.
        eq.jacobian = li::JacobianSpec(li::ValuesFcn([counts](ks::Vector& v, double, const ks::Vector& y) {
            ++counts->jacobian;
            v[0] = 0.0;
            v[1] = -2.0 * mu * y[0] * y[1] - 1.0;
            v[2] = 1.0;
            v[3] = mu * (1.0 - y[0] * y[0]);
            return 0;
        }));
    }
    return eq;
}

void runOne(std::ostream& out, bool bdf, bool finiteDifferences, double tol)
{
    auto counts = std::make_shared<Counts>();
    ks::VariableNdf solver(vanDerPol(counts, finiteDifferences), bdf);
    solver.relTol(tol);
    ks::InitialConditions ic;
    ic.t0 = 0.0;
    ic.y0 = ks::Vector(2);
    ic.y0[0] = 2.0;
    ic.y0[1] = 0.0;
    ic.yp0 = ks::Vector(2);
    ic.yp0[0] = 0.0;
    ic.yp0[1] = -2.0;
    const std::size_t factorisationsBefore = tarsk::kernel::util::MatrixFactorCounts::creates();
    solver.reset(ic);
    std::size_t steps = 0;
    while (solver.timeRange().second != tEnd) {
        solver.step(tEnd);
        ++steps;
    }
    const std::size_t factorisations = tarsk::kernel::util::MatrixFactorCounts::creates() - factorisationsBefore;
    const ks::Vector& y = solver.state();
    const double error = std::max(std::fabs(y[0] - reference[0]), std::fabs(y[1] - reference[1]));
    char line[160];
    std::snprintf(line, sizeof line, "%-5s %-18s %8.0e %7zu %9zu %9zu %9zu %12.3e\n", bdf ? "BDF" : "NDF",
                  finiteDifferences ? "finite differences" : "analytic", tol, steps, counts->f, counts->jacobian,
                  factorisations, error);
    out << line;
}

}  // namespace

void runVariableNdfDemo(std::ostream& out)
{
    out << "VariableNdf on Van der Pol, mu = 1000, t in [0, 3000]; relative tolerance tol, absolute 1e-6\n\n";
    char header[160];
    std::snprintf(header, sizeof header, "%-5s %-18s %8s %7s %9s %9s %9s %12s\n", "form", "Jacobian", "tol", "steps",
                  "f evals", "J evals", "factors", "error");
    out << header;
    for (double tol : {1e-3, 1e-5, 1e-7}) {
        for (bool bdf : {false, true}) {
            for (bool fd : {false, true}) runOne(out, bdf, fd, tol);
        }
    }
    out << "\n";
}
