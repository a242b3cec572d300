#pragma once
// Pieces that the stiff integrators share beyond IntegratorSupport: the product of a work
// matrix with a vector in its stored structure, without allocation.
#include <cstddef>

#include "tarsk/kernel/util/Matrix.hpp"
#include "tarsk/kernel/util/Vector.hpp"

namespace tarsk {
namespace kernel {
namespace solver {
namespace support {

// out = A x for an n by n matrix A (dense or compressed) and vectors of n entries; a
// compressed matrix costs its stored entries only. out must not share storage with x.
void multiply(const util::Matrix& A, const util::Vector& x, util::Vector& out);

}  // namespace support
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
