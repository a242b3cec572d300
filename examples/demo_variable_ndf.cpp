// VariableNdf on the Van der Pol oscillator with mu = 1000, a stiff problem with fast
// transitions between slow phases. The integrator runs with the numerical differentiation
// formulas and with the backward differentiation formulas, each once with the analytic Jacobian
// and once with a finite-difference Jacobian installed by NumJacHelper. For each run the table
// gives the accepted steps, the evaluations of f (those of the finite differences included), the
// Jacobian evaluations, the factorisations of the iteration matrix and the error at t = 3000
// against the reference solution.
#include "demo_stiff.hpp"

#include <cstddef>
#include <cstdio>
#include <memory>

#include <tarsk/kernel/solver.hpp>
#include <tarsk/kernel/util/MatrixFactorTesting.hpp>

namespace {

namespace ks = tarsk::kernel::solver;
namespace sd = stiff_demo;

void runOne(std::ostream& out, bool bdf, bool finiteDifferences, double tol)
{
    auto counts = std::make_shared<sd::Counts>();
    ks::VariableNdf solver(sd::vanDerPol(counts, finiteDifferences), bdf);
    solver.relTol(tol);
    const std::size_t factorisationsBefore = tarsk::kernel::util::MatrixFactorCounts::creates();
    solver.reset(sd::vanDerPolStart());
    std::size_t steps = 0;
    while (solver.timeRange().second != sd::tEnd) {
        solver.step(sd::tEnd);
        ++steps;
    }
    const std::size_t factorisations = tarsk::kernel::util::MatrixFactorCounts::creates() - factorisationsBefore;
    char line[160];
    std::snprintf(line, sizeof line, "%-5s %-18s %8.0e %7zu %9zu %9zu %9zu %12.3e\n", bdf ? "BDF" : "NDF",
                  finiteDifferences ? "finite differences" : "analytic", tol, steps, counts->f, counts->jacobian,
                  factorisations, sd::errorAtEnd(solver.state()));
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
    out << "\nError: largest |y_i - ref_i| / (|ref_i| + 1e-3) at t = 3000 against the reference\n"
           "solution vdpol_mu1000.\n";
}
