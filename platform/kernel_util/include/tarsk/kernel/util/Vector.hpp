#pragma once
#include <boost/numeric/ublas/storage.hpp>
#include <boost/numeric/ublas/vector.hpp>

namespace tarsk {
namespace kernel {
namespace util {

// A vector of doubles over array storage. A non-owning view over foreign memory is made
// with v.data().resize(n, pointer); copying a view makes an owning deep copy.
typedef boost::numeric::ublas::vector<double, boost::numeric::ublas::array_adaptor<double>> Vector;

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
