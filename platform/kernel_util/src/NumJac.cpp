/*
 * Approximates the Jacobian of a function by forward differences. Given a sparsity pattern, the
 * constructor sorts the columns into groups that share no row, and operator() then perturbs a
 * whole group per function evaluation; without one it perturbs a column at a time. The work
 * vectors are members reused by each call, so one object must not be evaluated from two threads at
 * once.
 */
#include "tarsk/kernel/util/NumJac.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "tarsk/kernel/util/MatrixCheck.hpp"

namespace tarsk {
namespace kernel {
namespace util {

constexpr int NumJac::INVALID_INPUT;

NumJac::NumJac(const Function& f, std::size_t n)
    : f(f), n(n), sparse(false), valid(true), f0(n), f1(n), yPerturbed(n), increment(n)
{
}

NumJac::NumJac(const Function& f, std::size_t n, const CompressedMatrix& pattern)
    : f(f), n(n), sparse(pattern.nnz() > 0), valid(true), f0(n), f1(n), yPerturbed(n), increment(n)
{
    // A pattern without stored entries, whatever its shape, stands for a dense Jacobian.
    if (!sparse) return;
    // Checked before the index arrays are read; a malformed pattern does not throw here but makes
    // each later operator() return INVALID_INPUT.
    valid = isWellFormed(pattern, n);
    if (!valid) return;
    const std::size_t stored = pattern.filled2();
    // Prefilling with stored makes the columns beyond filled1() empty: for n = 4 and pointers 0,
    // 2, 3 the result is 0, 2, 3, 3, 3.
    columnStart.assign(n + 1, stored);
    for (std::size_t j = 0; j < pattern.filled1(); ++j) columnStart[j] = pattern.index1_data()[j];
    rowIndex.assign(pattern.index2_data().begin(), pattern.index2_data().begin() + stored);
    buildGroups();
}

NumJac::NumJac(const NumJac&) = default;
NumJac& NumJac::operator=(const NumJac&) = default;
NumJac::~NumJac() = default;

// Greedy first-fit colouring of the columns: a column joins the first group in which no
// column shares a row with it. Columns without stored entries join no group.
void NumJac::buildGroups()
{
    const std::size_t none = static_cast<std::size_t>(-1);
    // Transposed structure: the columns stored in each row.
    std::vector<std::size_t> rowStart(n + 1, 0);
    // Counting row i in slot i + 1 lets the running sum below turn the counts into start offsets
    // in place.
    for (std::size_t k = 0; k < rowIndex.size(); ++k) ++rowStart[rowIndex[k] + 1];
    for (std::size_t i = 0; i < n; ++i) rowStart[i + 1] += rowStart[i];
    std::vector<std::size_t> rowColumns(rowIndex.size());
    {
        std::vector<std::size_t> next(rowStart.begin(), rowStart.end() - 1);
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t k = columnStart[j]; k < columnStart[j + 1]; ++k) {
                rowColumns[next[rowIndex[k]]++] = j;
            }
        }
    }

    std::vector<std::size_t> groupOf(n, none);
    std::vector<std::size_t> blockedBy;  // blockedBy[g] == j: group g is closed to column j
    std::size_t groups = 0;
    for (std::size_t j = 0; j < n; ++j) {
        if (columnStart[j] == columnStart[j + 1]) continue;
        for (std::size_t k = columnStart[j]; k < columnStart[j + 1]; ++k) {
            const std::size_t i = rowIndex[k];
            for (std::size_t r = rowStart[i]; r < rowStart[i + 1]; ++r) {
                const std::size_t g = groupOf[rowColumns[r]];
                // Marking with the column number rather than a flag means nothing has to be
                // cleared between columns: marks left by earlier columns differ from j.
                if (g != none) blockedBy[g] = j;
            }
        }
        std::size_t g = 0;
        while (g < groups && blockedBy[g] == j) ++g;
        if (g == groups) {
            ++groups;
            // The initial mark equals no column number, so a new group starts open.
            blockedBy.push_back(none);
        }
        groupOf[j] = g;
    }

    // Lays the groups out one after another, as compressed columns are. A tridiagonal pattern with
    // n = 4 gives the groups {0, 3}, {1}, {2}, hence groupStart 0, 2, 3, 4 and groupColumns 0, 3,
    // 1, 2.
    groupStart.assign(groups + 1, 0);
    for (std::size_t j = 0; j < n; ++j) {
        if (groupOf[j] != none) ++groupStart[groupOf[j] + 1];
    }
    for (std::size_t g = 0; g < groups; ++g) groupStart[g + 1] += groupStart[g];
    groupColumns.resize(groupStart[groups]);
    std::vector<std::size_t> next(groupStart.begin(), groupStart.end() - 1);
    for (std::size_t j = 0; j < n; ++j) {
        if (groupOf[j] != none) groupColumns[next[groupOf[j]]++] = j;
    }
}

// The count for a call that succeeds, including the one at the unperturbed y; a failing evaluation
// ends the call sooner.
std::size_t NumJac::evaluationsPerJacobian() const
{
    if (!valid) return 0;
    return 1 + (sparse ? groupStart.size() - 1 : n);
}

int NumJac::evaluate(Vector& out, double t, const Vector& y)
{
    const int status = f(out, t, y);
    // A function that resized its result leaves nothing that can be differenced.
    if (out.size() != n) {
        // Restores the work vector's size for the next call; the function's own nonzero status
        // takes precedence over INVALID_INPUT.
        out.resize(n, false);
        return status != 0 ? status : INVALID_INPUT;
    }
    return status;
}

// Fills values column by column: n * n entries when dense, one per stored entry of the pattern
// when sparse. The caller must size it beforehand. A nonzero status from the function is passed
// on, and values may then be partly overwritten.
int NumJac::operator()(Vector& values, double t, const Vector& y)
{
    if (!valid || y.size() != n) return INVALID_INPUT;
    if (values.size() != (sparse ? rowIndex.size() : n * n)) return INVALID_INPUT;

    int status = evaluate(f0, t, y);
    if (status != 0) return status;

    const double* yData = y.data().begin();
    double* yp = yPerturbed.data().begin();
    double* inc = increment.data().begin();
    double* out = values.data().begin();
    std::copy(yData, yData + n, yp);

    const double sqrtEps = std::sqrt(DBL_EPSILON);
    // Perturbs column j of the current group.
    auto perturb = [&](std::size_t j) {
        const double yj = yData[j];
        // The step is relative for large components and absolute below magnitude 1, so it is never
        // zero for finite y: about 1.5e-8 at y = 0 and -1.5e-6 at y = -100. It points away from
        // zero.
        double del = sqrtEps * std::max(std::fabs(yj), 1.0);
        if (yj < 0.0) del = -del;
        const double moved = yj + del;
        inc[j] = moved - yj;  // the increment actually represented
        yp[j] = moved;
    };

    if (!sparse) {
        for (std::size_t j = 0; j < n; ++j) {
            perturb(j);
            status = evaluate(f1, t, yPerturbed);
            // Undone before the next column, so that each difference reflects one perturbed
            // component only.
            yp[j] = yData[j];
            if (status != 0) return status;
            const double* a = f0.data().begin();
            const double* b = f1.data().begin();
            double* column = out + j * n;
            for (std::size_t i = 0; i < n; ++i) column[i] = (b[i] - a[i]) / inc[j];
        }
        return 0;
    }

    const std::size_t groups = groupStart.size() - 1;
    for (std::size_t g = 0; g < groups; ++g) {
        for (std::size_t c = groupStart[g]; c < groupStart[g + 1]; ++c) perturb(groupColumns[c]);
        status = evaluate(f1, t, yPerturbed);
        for (std::size_t c = groupStart[g]; c < groupStart[g + 1]; ++c) yp[groupColumns[c]] = yData[groupColumns[c]];
        if (status != 0) return status;
        // Fetched after the evaluation, since the function receives f1 by reference and could have
        // replaced its storage.
        const double* a = f0.data().begin();
        const double* b = f1.data().begin();
        for (std::size_t c = groupStart[g]; c < groupStart[g + 1]; ++c) {
            const std::size_t j = groupColumns[c];
            for (std::size_t k = columnStart[j]; k < columnStart[j + 1]; ++k) {
                const std::size_t i = rowIndex[k];
                // No other column of the group has an entry in row i, so the change there is
                // attributed to column j alone. This holds only if the pattern covers every real
                // dependency.
                out[k] = (b[i] - a[i]) / inc[j];
            }
        }
    }
    return 0;
}

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
