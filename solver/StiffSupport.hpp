#pragma once
// Pieces that the stiff integrators share beyond IntegratorSupport: the product of a work
// matrix with a vector in its stored structure, without allocation, and the guard that keeps a
// work matrix well formed across a Matrix-form evaluation.
#include <cstddef>

#include "tarsk/kernel/solver/linearly_implicit/Equations.hpp"
#include "tarsk/kernel/util/MatrixCheck.hpp"

#include "tarsk/kernel/util/Matrix.hpp"
#include "tarsk/kernel/util/Vector.hpp"

namespace tarsk {
namespace kernel {
namespace solver {
namespace support {

// out = A x for an n by n matrix A (dense or compressed) and vectors of n entries; a
// compressed matrix costs its stored entries only. out must not share storage with x.
void multiply(const util::Matrix& A, const util::Vector& x, util::Vector& out);

// True when A is a compressed n by n matrix that stores exactly its diagonal, every value 1
// (the mass of a problem without one). Its product with x is then 0 + x entry by entry, which
// is what multiply gives, so a caller may form it directly.
bool isStoredIdentity(const util::Matrix& A, std::size_t n);

// True when no record among the mass, the Jacobian and dM/dy is a Matrix-form callable: their
// evaluations then write only the values of their work matrices, whose stored patterns stay
// those they were shaped with.
inline bool fixedStructures(const linearly_implicit::Equations& equations)
{
    return linearly_implicit::hasFixedStructure(equations.getMass()) &&
           linearly_implicit::hasFixedStructure(equations.getJacobian()) &&
           linearly_implicit::hasFixedStructure(equations.getMvJacobian());
}

// Runs evaluate(), which writes into out and returns a status. A Matrix-form callable shapes
// the matrix itself; when it leaves a malformed one, by a failed evaluation or by throwing, the
// matrix held before is put back, so that the work matrix stays usable for the iteration matrix
// once the callable behaves. A fixed structure is checked by the evaluation and needs no copy.
template <class Evaluate>
int keepWellFormed(bool fixedStructure, util::Matrix& out, util::Matrix& backup, std::size_t n, Evaluate evaluate)
{
    if (fixedStructure) return evaluate();
    backup = out;
    int status;
    try {
        status = evaluate();
    } catch (...) {
        if (!util::isWellFormed(out, n)) out.swap(backup);
        throw;
    }
    if (status != 0 && !util::isWellFormed(out, n)) out.swap(backup);
    return status;
}

}  // namespace support
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
