#pragma once
// The stiff part of the demo: Van der Pol's equation with mu = 1000,
//   y1' = y2,  y2' = mu (1 - y1^2) y2 - y1,  y(0) = (2, 0),  t in [0, 3000],
// integrated by the stiff integrators, each writing its table to a stream.
#include <cstddef>
#include <memory>
#include <ostream>

#include <tarsk/kernel/solver.hpp>

namespace stiff_demo {

constexpr double tEnd = 3000.0;

// Evaluations of f and of the Jacobian made by a run.
struct Counts {
    std::size_t f = 0;
    std::size_t jacobian = 0;
};

// The problem, counting its evaluations; the Jacobian is the analytic one in values form, or a
// finite-difference one installed by NumJacHelper.
tarsk::kernel::solver::linearly_implicit::Equations vanDerPol(const std::shared_ptr<Counts>& counts,
                                                              bool finiteDifferences);

// t = 0, y(0) = (2, 0) and y'(0) = f(0, y(0)).
tarsk::kernel::solver::InitialConditions vanDerPolStart();

// The largest |y_i - ref_i| / (|ref_i| + 1e-3) at t = 3000 against the reference solution.
double errorAtEnd(const tarsk::kernel::solver::Vector& y);

}  // namespace stiff_demo

// VariableNdf (NDF and BDF), with an analytic and with a finite-difference Jacobian.
void runVariableNdfDemo(std::ostream& out);

// TrapezoidRule with an analytic Jacobian.
void runTrapezoidRuleDemo(std::ostream& out);
