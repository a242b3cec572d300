#pragma once
// Runs a kernel with the order of the formula as a compile-time constant, so that the loops
// over the differences have fixed counts and are written out by the compiler; the kernel's
// operations and their order are those of the same loops with the order as a variable.
#include <cstddef>
#include <type_traits>

namespace tarsk {
namespace kernel {
namespace solver {
namespace variablendf {

template <std::size_t K>
using Order = std::integral_constant<std::size_t, K>;

// f(Order<order>()) for the orders 0 to 5; false, without calling f, for any other.
template <class F>
inline bool withOrder(std::size_t order, F&& f)
{
    switch (order) {
    case 0: f(Order<0>()); return true;
    case 1: f(Order<1>()); return true;
    case 2: f(Order<2>()); return true;
    case 3: f(Order<3>()); return true;
    case 4: f(Order<4>()); return true;
    case 5: f(Order<5>()); return true;
    default: return false;
    }
}

}  // namespace variablendf
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
