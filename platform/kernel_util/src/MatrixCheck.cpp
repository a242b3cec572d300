/*
 * Checks that a matrix's storage really describes an n by n matrix, so that later code can index
 * its raw arrays directly. The variant overload dispatches through the visitor to the dense or the
 * compressed check.
 */
#include "tarsk/kernel/util/MatrixCheck.hpp"

namespace tarsk {
namespace kernel {
namespace util {

namespace {

struct WellFormedVisitor : public boost::static_visitor<bool> {
    explicit WellFormedVisitor(std::size_t n) : n(n) {}
    bool operator()(const DenseMatrix& m) const { return isWellFormed(m, n); }
    bool operator()(const CompressedMatrix& m) const { return isWellFormed(m, n); }
    std::size_t n;
};

}  // namespace

bool isWellFormed(const DenseMatrix& m, std::size_t n)
{
    return m.size1() == n && m.size2() == n && m.data().size() == n * n;
}

bool isWellFormed(const CompressedMatrix& m, std::size_t n)
{
    if (m.size1() != n || m.size2() != n) return false;
    // Column pointers beyond filled1() are not maintained by uBLAS: those columns are empty.
    const std::size_t filled1 = m.filled1();
    const std::size_t stored = m.filled2();
    const CompressedMatrix::index_array_type& pointers = m.index1_data();
    const CompressedMatrix::index_array_type& rows = m.index2_data();
    // The size test must come before the reads of pointers[0] and pointers[filled1 - 1] below.
    if (filled1 == 0 || filled1 > n + 1 || pointers.size() < filled1) return false;
    if (stored > rows.size() || stored > m.value_data().size()) return false;
    // Starting at 0, ending at stored and never decreasing (next loop) together keep every k below
    // within the stored entries.
    if (pointers[0] != 0 || pointers[filled1 - 1] != stored) return false;
    for (std::size_t j = 1; j < filled1; ++j) {
        if (pointers[j] < pointers[j - 1]) return false;
    }
    for (std::size_t j = 0; j + 1 < filled1; ++j) {
        for (std::size_t k = pointers[j]; k < pointers[j + 1]; ++k) {
            if (rows[k] >= n) return false;
            // Rows must rise strictly within a column, which also rules out duplicates: rows 0, 2,
            // 2 fail at the third entry.
            if (k > pointers[j] && rows[k] <= rows[k - 1]) return false;
        }
    }
    return true;
}

bool isWellFormed(const Matrix& m, std::size_t n)
{
    return boost::apply_visitor(WellFormedVisitor(n), m);
}

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
