#pragma once
// Demonstrations of the stiff integrators, each writing its table to a stream.
#include <ostream>

// Van der Pol with mu = 1000 integrated by VariableNdf (NDF and BDF), with an analytic and
// with a finite-difference Jacobian.
void runVariableNdfDemo(std::ostream& out);

// Van der Pol with mu = 1000 integrated by TrapezoidRule with an analytic Jacobian.
void runTrapezoidRuleDemo(std::ostream& out);
