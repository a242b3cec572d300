#pragma once
// Small operations on the library's Matrix: clear, stored count, values pointer, the values
// view handed to values-form callables, and the is-compressed test.
//
// Stored values: dense, all rows*columns entries column by column; compressed, the stored
// entries column by column, each column in increasing row order.
#include <algorithm>
#include <cstddef>

#include <boost/variant.hpp>

#include "tarsk/kernel/util/Matrix.hpp"
#include "tarsk/kernel/util/MatrixCheck.hpp"
#include "tarsk/kernel/util/Vector.hpp"

namespace tarsk {
namespace kernel {
namespace solver {
namespace linearly_implicit {

using util::CompressedMatrix;
using util::DenseMatrix;
using util::isWellFormed;
using util::Matrix;
using util::Vector;

// Writes 0.0 into every stored value; alternative, shape and structure stay (compressed
// positions remain stored). Allocates nothing.
struct MatrixClearVisitor : public boost::static_visitor<void> {
    void operator()(DenseMatrix& m) const;
    void operator()(CompressedMatrix& m) const;
};

// rows*columns for a dense matrix, nnz() for a compressed one (value_data().size() is the
// capacity). A matrix whose value array is shorter than that (only a hand-made one can be)
// counts only the values it has, so nothing past its storage is ever reached.
struct StoredCountVisitor : public boost::static_visitor<std::size_t> {
    std::size_t operator()(const DenseMatrix& m) const
    {
        return std::min(m.size1() * m.size2(), m.data().size());
    }
    std::size_t operator()(const CompressedMatrix& m) const
    {
        return std::min(m.nnz(), m.value_data().size());
    }
};

struct ValuesPointerVisitor : public boost::static_visitor<double*> {
    double* operator()(DenseMatrix& m) const { return m.data().begin(); }
    double* operator()(CompressedMatrix& m) const { return m.value_data().begin(); }
};

struct IsCompressedVisitor : public boost::static_visitor<bool> {
    bool operator()(const DenseMatrix&) const { return false; }
    bool operator()(const CompressedMatrix&) const { return true; }
};

inline void MatrixClearVisitor::operator()(DenseMatrix& m) const
{
    std::fill(m.data().begin(), m.data().begin() + StoredCountVisitor()(m), 0.0);
}
inline void MatrixClearVisitor::operator()(CompressedMatrix& m) const
{
    std::fill(m.value_data().begin(), m.value_data().begin() + StoredCountVisitor()(m), 0.0);
}

inline void applyMatrixClear(Matrix& m) { boost::apply_visitor(MatrixClearVisitor(), m); }

inline std::size_t applyStoredCount(const Matrix& m)
{
    return boost::apply_visitor(StoredCountVisitor(), m);
}

inline double* applyValuesPointer(Matrix& m) { return boost::apply_visitor(ValuesPointerVisitor(), m); }

inline bool isCompressed(const Matrix& m) { return boost::apply_visitor(IsCompressedVisitor(), m); }

// Points an existing vector at the stored values of m without copying (the vector no longer
// owns its data). Allocates nothing; whatever the vector owned before is freed.
inline void bindValuesView(Vector& view, Matrix& m)
{
    // Detach first through a dummy: re-pointing a vector at the pointer it already holds
    // would zero-fill the part beyond its old size.
    static double dummy = 0.0;
    view.data().resize(0, &dummy);
    view.data().resize(applyStoredCount(m), applyValuesPointer(m));
}

// A non-owning Vector over the stored values of m: element k is stored value k. It stays
// valid while m keeps its alternative and structure.
inline Vector valuesView(Matrix& m)
{
    Vector view;
    view.data().resize(applyStoredCount(m), applyValuesPointer(m));
    return view;
}

// True while view still writes into the stored values of m.
inline bool isViewAttached(const Vector& view, Matrix& m)
{
    return view.size() == applyStoredCount(m) && view.data().begin() == applyValuesPointer(m);
}

// After a values-form callable: a view that the callable replaced (an expression assignment
// swaps in storage of its own) has its values copied into m when their number is unchanged.
// Returns false when the number changed: m then keeps what it held and the evaluation failed.
inline bool restoreDetachedView(const Vector& view, Matrix& m)
{
    if (isViewAttached(view, m)) return true;
    const std::size_t count = applyStoredCount(m);
    if (view.size() != count) return false;
    std::copy(view.data().begin(), view.data().begin() + count, applyValuesPointer(m));
    return true;
}

}  // namespace linearly_implicit
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
