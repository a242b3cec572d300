#pragma once
#include <cstddef>

#include <boost/function.hpp>

#include "tarsk/kernel/util/Export.hpp"
#include "tarsk/kernel/util/Matrix.hpp"
#include "tarsk/kernel/util/Vector.hpp"

namespace tarsk {
namespace kernel {
namespace util {

// Forward-difference Jacobian of f around (t, y). Without a pattern it writes all n*n values
// column by column (n + 1 calls of f); with a compressed pattern it writes the pattern's stored
// entries in storage order, perturbing columns that share no row together.
class VNTARSK_UTIL_API NumJac {
public:
    typedef boost::function3<int, Vector&, double, const Vector&> Function;
    NumJac(const Function& f, std::size_t n);
    NumJac(const Function& f, std::size_t n, const CompressedMatrix& pattern);
    NumJac(const NumJac&);
    NumJac& operator=(const NumJac&);
    ~NumJac();
    // Returns 0, or the non-zero status of f.
    int operator()(Vector& values, double t, const Vector& y);
    // (further members are the implementation's)
};

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
