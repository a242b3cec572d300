#pragma once
// The terms of VariableNdf's weighted maximum norm, shared by wnorm and the passes of a step
// that form the norm together with other work, so that every norm is the same.
#include <cmath>

namespace tarsk {
namespace kernel {
namespace solver {
namespace variablendf {

// The term of entry x with the inverse weight w. A zero entry counts 0 also under an infinite
// weight, where 0 * inf would be NaN; a NaN entry counts 0 (the maximum passes over it); a NaN
// weight (a NaN absolute tolerance) is a NaN term, also at a zero entry.
inline double wnormTerm(double x, double w)
{
    if (std::isnan(w)) return w;
    if (x == 0.0) return 0.0;
    const double v = std::fabs(x * w);
    return std::isnan(v) ? 0.0 : v;
}

// Takes a term into the running maximum m; a NaN term makes the maximum NaN for good, so that
// the error test fails instead of leaving the component out.
inline void wnormTake(double& m, double term)
{
    if (term > m || std::isnan(term)) m = term;
}

}  // namespace variablendf
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
