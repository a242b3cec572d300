#pragma once
#include <memory>

#include "tarsk/kernel/util/Export.hpp"
#include "tarsk/kernel/util/Matrix.hpp"
#include "tarsk/kernel/util/Vector.hpp"

namespace tarsk {
namespace kernel {
namespace util {

// An LU factorisation of a square Matrix: partial pivoting for the dense form (up to order 16
// written out, with the reference LAPACK's results bit for bit; LAPACK above); for the
// compressed form, which stays sparse, KLU with the AMD ordering where the analysis of the
// pattern predicts little fill, and UMFPACK with a nested-dissection ordering (METIS) where it
// predicts much fill and work per entry (2-D and 3-D grids), chosen once per pattern. A factor
// owns copies of everything it needs, so it outlives the matrix it was made from. A singular
// matrix does not throw from create: its solve throws SimpleException
// "Korvane:sparseLUfactor:factorFailed". A failed solve throws
// "Korvane:sparseLUfactor:solveFailed"; a matrix that is not square, or b or x of another size
// than the order, throws "Korvane:sparseLUfactor:sizeMismatch"; a square matrix whose storage
// is inconsistent (see isWellFormed) throws "Korvane:sparseLUfactor:invalidMatrix" from
// create. A 0 by 0 matrix factors and solves.
class VNTARSK_UTIL_API MatrixFactor {
public:
    virtual ~MatrixFactor();
    static std::unique_ptr<MatrixFactor> create(Matrix& matrix);

    // A factor that holds no factorisation yet, with the storage that refactor needs to
    // factorise in it a matrix of matrix's form and order (for the compressed form, with at
    // most matrix's nnz_capacity() stored entries), so that the first refactor allocates no
    // storage of its own. Nothing is factorised or counted: the first refactor is counted as
    // the factorisation (and, for the compressed form, the analysis) it performs. Until then
    // solve throws "Korvane:sparseLUfactor:factorFailed". matrix's values are not read; a
    // matrix that is not square throws "Korvane:sparseLUfactor:sizeMismatch".
    static std::unique_ptr<MatrixFactor> reserve(const Matrix& matrix);

    // Factorises matrix into factor, reusing what factor holds where it can: a factor of the
    // same form and order is factorised again in its own storage, and a compressed one whose
    // sparsity pattern is the stored pattern keeps its ordering (symbolic analysis) and only
    // refactorises with the kept pivots while these stay sound by absolute tests (pivot ratio
    // and pivot growth; pivots chosen on values that are not all finite are never kept), and
    // otherwise factorises afresh with pivoting on the kept ordering. A factor from reserve is
    // factorised in its storage when matrix fits it. Anything else (no factor, another form,
    // order or pattern) is create(matrix). Results and reporting are those of create; a throw
    // (as from create) leaves factor as it was. factor is replaced only after its successor exists.
    static void refactor(std::unique_ptr<MatrixFactor>& factor, Matrix& matrix);
    // x = A^-1 b. x must already have the order's size; x and b may be the same vector.
    virtual void solve(Vector& x, const Vector& b) = 0;

    // A factor with storage of its own that holds the same factorisation as this one, so that
    // its solves, and its later refactorisations of the same matrices, give bit for bit the
    // results of this factor's; null when this kind of factor cannot reproduce itself. May
    // allocate. A copy made is counted as a factorisation requested (MatrixFactorCounts).
    std::unique_ptr<MatrixFactor> clone() const;

protected:
    // The copy that clone hands out; the default makes none (null).
    virtual std::unique_ptr<MatrixFactor> copy() const;

    // Factorises matrix (checked square and well formed) in place of the present
    // factorisation; false, leaving this factor unchanged, when it cannot be reused for it.
    virtual bool refactorInPlace(const Matrix& matrix);
    // After a refactorInPlace that handed the factorisation to another factor (a reserved
    // compressed factor whose pattern is one for the other LU), that factor, which then takes
    // this one's place; null otherwise.
    virtual std::unique_ptr<MatrixFactor> successor();

    MatrixFactor() = default;
    // Copying is the business of copy(), which a kind of factor implements with its own
    // copy constructor.
    MatrixFactor(const MatrixFactor&) = default;
    MatrixFactor& operator=(const MatrixFactor&) = delete;
};

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
