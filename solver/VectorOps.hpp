#pragma once
// Element-wise work on the integrators' vectors over their contiguous storage, without
// allocation.
#include <algorithm>

#include "tarsk/kernel/util/Vector.hpp"

namespace tarsk {
namespace kernel {
namespace solver {
namespace support {

inline double* begin(util::Vector& v) { return v.data().begin(); }
inline const double* begin(const util::Vector& v) { return v.data().begin(); }

// Copies from's entries into to's existing storage; to must have at least as many entries.
inline void copyInto(util::Vector& to, const util::Vector& from)
{
    std::copy(begin(from), begin(from) + from.size(), begin(to));
}

inline void zeroFill(util::Vector& v) { std::fill(begin(v), begin(v) + v.size(), 0.0); }

}  // namespace support
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
