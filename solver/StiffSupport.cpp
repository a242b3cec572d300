/*
 * Multiplies a dense or compressed matrix by a vector in its stored form, and recognises a stored
 * identity so that callers can skip the product. multiply clears the output and then lets a
 * visitor add each column's contribution.
 */
#include "StiffSupport.hpp"

#include <algorithm>

#include <boost/variant.hpp>

namespace tarsk {
namespace kernel {
namespace solver {
namespace support {

namespace {

// Adds A x to out, so out must hold zeros beforehand. It borrows both arrays, which have to
// outlive the visit.
struct MultiplyVisitor : public boost::static_visitor<void> {
    MultiplyVisitor(const double* x, double* out, std::size_t n) : x(x), out(out), n(n) {}

    void operator()(const util::DenseMatrix& A) const
    {
        // Limits both loops to the shorter vector, so a larger matrix cannot lead outside x or
        // out.
        const std::size_t rows = std::min(A.size1(), n);
        const std::size_t cols = std::min(A.size2(), n);
        const double* a = A.data().begin();
        for (std::size_t j = 0; j < cols; ++j) {
            const double xj = x[j];
            // Dense storage is column by column: with 3 rows, column 2 starts at element 6.
            const double* column = a + j * A.size1();
            for (std::size_t i = 0; i < rows; ++i) out[i] += column[i] * xj;
        }
    }

    void operator()(const util::CompressedMatrix& A) const
    {
        // uBLAS sets only the first filled1() column pointers; every column from filled1() - 1
        // on is empty and starts at the stored count.
        const std::size_t stored = A.nnz();
        // Leaves before the addresses of first elements are taken, since the arrays may be empty.
        if (stored == 0) return;
        const std::size_t filled = A.filled1();
        const std::size_t* colPtr = &A.index1_data()[0];
        const std::size_t* rowIdx = &A.index2_data()[0];
        const double* values = &A.value_data()[0];
        // For a 3 by 3 matrix with a single entry in column 0, filled is 2 and the pointers are 0,
        // 1; columns 1 and 2 then start and end at 1.
        auto start = [&](std::size_t j) { return j < filled ? std::min(colPtr[j], stored) : stored; };
        const std::size_t cols = std::min(A.size2(), n);
        for (std::size_t j = 0; j < cols; ++j) {
            const double xj = x[j];
            const std::size_t end = start(j + 1);
            for (std::size_t p = start(j); p < end; ++p) {
                if (rowIdx[p] < n) out[rowIdx[p]] += values[p] * xj;
            }
        }
    }

    const double* x;
    double* out;
    std::size_t n;
};

}  // namespace

bool isStoredIdentity(const util::Matrix& A, std::size_t n)
{
    const util::CompressedMatrix* c = boost::get<util::CompressedMatrix>(&A);
    if (c == nullptr || c->size1() != n || c->size2() != n || c->nnz() != n) return false;
    if (n == 0) return true;
    // The arrays are read up to index n - 1 below, so their lengths are checked first.
    if (c->index2_data().size() < n || c->value_data().size() < n) return false;
    const std::size_t filled = c->filled1();
    const std::size_t* colPtr = &c->index1_data()[0];
    const std::size_t* rowIdx = &c->index2_data()[0];
    const double* values = &c->value_data()[0];
    for (std::size_t j = 0; j <= n; ++j) {
        const std::size_t start = j < filled ? colPtr[j] : n;
        // Start j for every j from 0 to n means exactly one entry per column.
        if (start != j) return false;
    }
    for (std::size_t j = 0; j < n; ++j) {
        // Written as a negated equality so that NaN is refused too.
        if (rowIdx[j] != j || !(values[j] == 1.0)) return false;
    }
    return true;
}

void multiply(const util::Matrix& A, const util::Vector& x, util::Vector& out)
{
    const std::size_t n = std::min(x.size(), out.size());
    double* o = out.data().begin();
    // Clears all of out, including entries beyond n; if out shared storage with x, this would
    // erase the input.
    std::fill(o, o + out.size(), 0.0);
    boost::apply_visitor(MultiplyVisitor(x.data().begin(), o, n), A);
}

}  // namespace support
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
