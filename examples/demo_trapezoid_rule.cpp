// Van der Pol's equation with mu = 1000 integrated by TrapezoidRule with an analytic Jacobian. The
// trapezoidal rule is A-stable but damps stiff components only weakly; the relaxation
// oscillation shows how its step-size control follows the slow phases and the fast jumps.
#include "demo_stiff.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <tarsk/kernel/solver.hpp>
#include <tarsk/kernel/util/MatrixFactorTesting.hpp>

namespace ks = tarsk::kernel::solver;
namespace ku = tarsk::kernel::util;
namespace li = tarsk::kernel::solver::linearly_implicit;

namespace sd = stiff_demo;

// Each tolerance gets its own problem, counters and solver, so the rows are independent; one row
// is written per tolerance, after its run has reached tEnd.
void runTrapezoidRuleDemo(std::ostream& out)
{
    char line[200];
    out << "TrapezoidRule (backward Euler start, then the trapezoidal rule), Van der Pol mu = 1000,\n"
           "t in [0, 3000], relative tolerance tol, absolute tolerance 1e-3 tol, analytic Jacobian\n\n";
    // The field widths here, in the rule below and in the data rows must match, or the columns
    // drift apart; a row of minimum widths takes 61 characters with its newline.
    std::snprintf(line, sizeof line, "%8s %8s %9s %9s %9s %12s\n", "tol", "steps", "f evals", "J evals",
                  "factors", "error");
    out << line;
    std::snprintf(line, sizeof line, "%8s %8s %9s %9s %9s %12s\n", "---", "-----", "-------", "-------",
                  "-------", "-----");
    out << line;
    for (double tol : {1e-3, 1e-4, 1e-5}) {
        // The callables of the problem share ownership of these counters, which start at zero for
        // every row.
        auto counts = std::make_shared<sd::Counts>();
        li::Equations eq = sd::vanDerPol(counts, false);
        // Scales with tol, so tol = 1e-4 gives 1e-7 for both components.
        const double atol = 1e-3 * tol;
        eq.absTol = li::AbsTolFcn([atol](ks::Vector& a, double, const ks::Vector&) {
            std::fill(a.begin(), a.end(), atol);
        });
        ks::TrapezoidRule solver(eq);
        solver.relTol(tol);
        // The counter is not reset between runs, so a difference is taken; reading it before reset
        // includes any factorisation made there.
        const std::size_t factorsBefore = ku::MatrixFactorCounts::creates();
        solver.reset(sd::vanDerPolStart());
        std::size_t steps = 0;
        // The exact comparison relies on the last step landing on tEnd itself, not merely close to
        // it.
        while (solver.timeRange().second != sd::tEnd) {
            solver.step(sd::tEnd);
            ++steps;
        }
        const std::size_t factors = ku::MatrixFactorCounts::creates() - factorsBefore;
        std::snprintf(line, sizeof line, "%8.0e %8zu %9zu %9zu %9zu %12.3e\n", tol, steps, counts->f,
                      counts->jacobian, factors, sd::errorAtEnd(solver.state()));
        out << line;
    }
    out << "\nError: largest |y_i - ref_i| / (|ref_i| + 1e-3) at t = 3000 against the reference\n"
           "solution vdpol_mu1000.\n";
}
