#pragma once
// The explicit form y' = M(t, y)^-1 f(t, y) of a mass-matrix problem.
#include <cstddef>
#include <limits>
#include <memory>

#include "tarsk/kernel/solver/linearly_implicit/Equations.hpp"
#include "tarsk/kernel/util/Matrix.hpp"
#include "tarsk/kernel/util/MatrixFactor.hpp"
#include "tarsk/kernel/util/Vector.hpp"

namespace tarsk {
namespace kernel {
namespace solver {
namespace linearly_implicit {

// A ValuesFcn target that returns M^-1 f. It keeps one factorisation of M for as long as the
// mass allows: a constant mass is factorised once per object, a time-dependent one once per
// distinct t in a row of calls, a state-dependent one at every call. A copy starts without a
// factorisation.
class ExplicitAdaptor {
public:
    static constexpr double INVALID_TIME = -std::numeric_limits<double>::infinity();

    // Takes f, the mass and numEquations of the problem (boost::bad_get for an unset one, in
    // that order).
    explicit ExplicitAdaptor(const Equations& equations);
    ExplicitAdaptor(const ExplicitAdaptor& other);
    ExplicitAdaptor& operator=(const ExplicitAdaptor&) = delete;
    ~ExplicitAdaptor();

    // yp = M(t, y)^-1 f(t, y). Returns 0, the non-zero status of f or of the mass callable, or
    // -1 when f resized its output or the mass is not a well-formed n by n matrix (then
    // nothing is factorised). The work vector handed to f has n entries again afterwards,
    // also when f threw.
    int operator()(Vector& yp, double t, const Vector& y);

private:
    friend class ExplicitAdaptorTestAccess;

    ValuesFcn f;
    MassSpec mass;
    Matrix massValue;
    Vector work;
    double lastTime;
    std::unique_ptr<util::MatrixFactor> factor;
    // Fixed at construction.
    std::size_t n;
    int massKind;
};

// Returns the problem unchanged when it has no mass; otherwise its f becomes an
// ExplicitAdaptor built from the problem as given, and its mass, dM/dy and Jacobian are unset.
Equations makeExplicit(Equations problem);

}  // namespace linearly_implicit
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
