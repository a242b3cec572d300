#pragma once
// The stiff part of the demo: Van der Pol with mu = 1000 integrated by TrapezoidRule.
#include <ostream>

// Prints, for a few tolerances, the accepted steps, the evaluations of f and of the Jacobian,
// the factorisations of the iteration matrix and the error at the final time against the
// reference solution.
void runTrapezoidRuleDemo(std::ostream& out);
