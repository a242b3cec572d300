#pragma once
// Work matrices of the mass, Jacobian and dM/dy records: shaping and evaluation.
//
// Each work matrix is shaped once by the matching init function and then filled by the
// matching evaluate function with the same record. An evaluation returns 0 for a
// constant record and otherwise the status of the callable, which always runs on a
// fresh copy of the stored function object.
#include <cstddef>

#include "tarsk/kernel/solver/linearly_implicit/Equations.hpp"

namespace tarsk {
namespace kernel {
namespace solver {
namespace linearly_implicit {

// Status of an evaluation whose result cannot be used: a values-form callable that replaced
// its view by one of another size, or (in the checking overloads) a result that is not a
// well-formed n by n matrix.
constexpr int MALFORMED_RESULT = -1;

// Replace out by the shape the evaluations will fill: a copy of a constant; for a values form
// a dense n by n matrix (pattern without stored entries, whatever its shape) or a copy of the
// pattern; for a Matrix form an empty 0 by 0 dense matrix.
void initMassValue(const MassSpec& spec, Matrix& out, std::size_t n);
void initJacobianValue(const JacobianSpec& spec, Matrix& out, std::size_t n);
void initMvJacobianValue(const MvJacobianSpec& spec, Matrix& out, std::size_t n);

// Evaluate at (t, y) (and v for dM/dy) into out. A values-form callable writes the stored
// values of out in place through a view; a callable that replaced that view by storage of
// its own has its values copied back when their number is unchanged, and otherwise the
// evaluation returns MALFORMED_RESULT (or the callable's own non-zero status). Nothing here
// compares shapes with n.
int evaluateMass(const MassSpec& spec, Matrix& out, double t, const Vector& y);
int evaluateJacobian(const JacobianSpec& spec, Matrix& out, double t, const Vector& y);
int evaluateMvJacobian(const MvJacobianSpec& spec, Matrix& out, double t, const Vector& y,
                       const Vector& v);

// The same, and a result that is not a well-formed n by n matrix counts as a failed
// evaluation: the status is then MALFORMED_RESULT (a non-zero status of the callable is
// returned as it is).
int evaluateMass(const MassSpec& spec, Matrix& out, double t, const Vector& y, std::size_t n);
int evaluateJacobian(const JacobianSpec& spec, Matrix& out, double t, const Vector& y,
                     std::size_t n);
int evaluateMvJacobian(const MvJacobianSpec& spec, Matrix& out, double t, const Vector& y,
                       const Vector& v, std::size_t n);

}  // namespace linearly_implicit
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
