#pragma once
// The terms of VariableNdf's weighted maximum norm, shared by wnorm and the passes of a step
// that form the norm together with other work, so that every norm is the same.
#include <cmath>

namespace tarsk {
namespace kernel {
namespace solver {
namespace variablendf {

// The term of entry x with the inverse weight w.
inline double wnormTerm(double x, double w) { return std::fabs(x * w); }

// Takes a term into the running maximum m.
inline void wnormTake(double& m, double term)
{
    if (term > m) m = term;
}

}  // namespace variablendf
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
