#pragma once
// The compressed-column arrays that the sparse LUs keep of a pattern, as SuiteSparse takes
// them, and their comparison with a matrix's pattern. Internal to the library.
#include <cstddef>
#include <vector>

#include <suitesparse/SuiteSparse_config.h>

#include "tarsk/kernel/util/Matrix.hpp"

namespace tarsk {
namespace kernel {
namespace util {
namespace detail {

// The start of column j in a's stored entries, for every j up to the order: uBLAS leaves the
// column pointers after filled1() unset (empty trailing columns).
inline SuiteSparse_long columnStart(const CompressedMatrix& a, std::size_t j)
{
    return static_cast<SuiteSparse_long>(j < a.filled1() ? a.index1_data()[j] : a.filled2());
}

// Whether a, of order n, stores exactly the positions of the column pointers and row indices
// kept.
inline bool samePattern(const CompressedMatrix& a, std::size_t n, const std::vector<SuiteSparse_long>& pointers,
                        const std::vector<SuiteSparse_long>& rows)
{
    if (a.filled2() != rows.size()) return false;
    for (std::size_t j = 0; j <= n; ++j) {
        if (columnStart(a, j) != pointers[j]) return false;
    }
    const std::size_t* r = rows.empty() ? nullptr : &a.index2_data()[0];
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (static_cast<SuiteSparse_long>(r[k]) != rows[k]) return false;
    }
    return true;
}

}  // namespace detail
}  // namespace util
}  // namespace kernel
}  // namespace tarsk
