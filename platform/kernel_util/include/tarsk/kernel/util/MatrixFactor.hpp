#pragma once
#include <memory>

#include "tarsk/kernel/util/Export.hpp"
#include "tarsk/kernel/util/Matrix.hpp"
#include "tarsk/kernel/util/Vector.hpp"

namespace tarsk {
namespace kernel {
namespace util {

// An LU factorisation of a square Matrix: LAPACK (partial pivoting) for the dense form, KLU
// for the compressed form, which stays sparse. A factor owns copies of everything it needs,
// so it outlives the matrix it was made from. A singular matrix does not throw from create:
// its solve throws SimpleException "Korvane:sparseLUfactor:factorFailed". A failed solve
// throws "Korvane:sparseLUfactor:solveFailed"; a matrix that is not square, or b or x of
// another size than the order, throws "Korvane:sparseLUfactor:sizeMismatch"; a square
// matrix whose storage is inconsistent (see isWellFormed) throws
// "Korvane:sparseLUfactor:invalidMatrix" from create. A 0 by 0 matrix factors and solves.
class VNTARSK_UTIL_API MatrixFactor {
public:
    virtual ~MatrixFactor();
    static std::unique_ptr<MatrixFactor> create(Matrix& matrix);
    // x = A^-1 b. x must already have the order's size; x and b may be the same vector.
    virtual void solve(Vector& x, const Vector& b) = 0;

protected:
    MatrixFactor() = default;
    MatrixFactor(const MatrixFactor&) = delete;
    MatrixFactor& operator=(const MatrixFactor&) = delete;
};

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
