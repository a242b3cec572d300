#pragma once
#include <cstddef>

#include "tarsk/kernel/util/Export.hpp"
#include "tarsk/kernel/util/Matrix.hpp"

namespace tarsk {
namespace kernel {
namespace util {

// True when m is an n by n matrix whose storage is consistent: a dense matrix holds n*n
// values; a compressed one has column pointers that start at 0, never decrease and end at
// the stored count, and row indices below n that strictly increase within each column.
// Every matrix that the solvers evaluate, copy or factorise is checked with this.
VNTARSK_UTIL_API bool isWellFormed(const Matrix& m, std::size_t n);
VNTARSK_UTIL_API bool isWellFormed(const CompressedMatrix& m, std::size_t n);
VNTARSK_UTIL_API bool isWellFormed(const DenseMatrix& m, std::size_t n);

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
