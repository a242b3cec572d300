#pragma once
// Installs a finite-difference Jacobian in a problem.
#include "tarsk/kernel/solver/Export.hpp"
#include "tarsk/kernel/solver/linearly_implicit/Equations.hpp"
#include "tarsk/kernel/util/Matrix.hpp"

namespace tarsk {
namespace kernel {
namespace solver {
namespace linearly_implicit {

class VNTARSK_SOLVER_API NumJacHelper {
public:
    // Replaces the problem's Jacobian by a values-form JacobianSpec whose function is a
    // forward-difference evaluator of the problem's f: dense n by n (empty pattern), or, in
    // the second form, the stored entries of a copy of the given pattern. The installed
    // function owns what it needs and outlives the problem and the pattern. numEquations or f
    // unset: boost::bad_get, and the problem is left as it was.
    static void create(Equations& problem);
    static void create(Equations& problem, const CompressedMatrix& pattern);

    // Copies nothing: the class holds no data.
    NumJacHelper& operator=(const NumJacHelper&);
};

}  // namespace linearly_implicit
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
