// MatrixFactor (dense LAPACK and sparse KLU), its test seam, and the matrix well-formedness
// check that every evaluation and factorisation relies on.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarsk/kernel/util/Matrix.hpp"
#include "tarsk/kernel/util/MatrixCheck.hpp"
#include "tarsk/kernel/util/MatrixFactor.hpp"
#include "tarsk/kernel/util/MatrixFactorTesting.hpp"
#include "tarsk/kernel/util/Vector.hpp"
#include "vantreo/system/Exceptions.hpp"
#include "SmallDenseLu.hpp"
#include "TestMatrices.hpp"
#include "TestVectors.hpp"

extern "C" {
// LAPACK's Fortran LU factorisation: all arguments go by pointer, a is overwritten with L and U
// column by column, and ipiv receives row numbers counted from 1. A positive info names the first
// pivot that is exactly zero; the factorisation is still completed then.
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
// Solves with the factors and pivots of dgetrf_ and overwrites b with the solution. The trailing
// transLength is the hidden length that Fortran compilers expect for a character argument, here 1
// for "N".
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
             const int* ipiv, double* b, const int* ldb, int* info, std::size_t transLength);
}

namespace {

using test_matrices::identifierOfSolve;
using test_vectors::randomVector;

using test_matrices::laplacian2d;

using tarsk::kernel::util::CompressedMatrix;
using tarsk::kernel::util::DenseMatrix;
using tarsk::kernel::util::isWellFormed;
using tarsk::kernel::util::Matrix;
using tarsk::kernel::util::MatrixFactor;
using tarsk::kernel::util::MatrixFactorCounts;
using tarsk::kernel::util::ScopedFactorOverride;
using tarsk::kernel::util::Vector;
using Vantreo::System::SimpleException;

// Random matrix with entries in [-1, 1] and n added to the diagonal: well conditioned.
DenseMatrix randomDense(std::size_t n, unsigned seed)
{
    // The seed and the column by column order of the draws fix the matrix. A diagonal entry is at
    // least n - 1, and the other n - 1 entries of its row add up to at most n - 1 in magnitude.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    DenseMatrix a(n, n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) a(i, j) = dist(gen) + (i == j ? double(n) : 0.0);
    return a;
}

// ||A x - b|| / (||A|| ||x|| + ||b||) in the maximum norm, computed from the stored entries.
double backwardError(const Matrix& m, const Vector& x, const Vector& b)
{
    // The residual starts at -b and gathers A x entry by entry, while rowSum gathers the absolute
    // row sums whose maximum is ||A||. The quotient needs a nonzero b or a nonzero ||A|| ||x||,
    // since otherwise it is 0/0.
    const std::size_t n = b.size();
    std::vector<double> r(n), rowSum(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) r[i] = -b(i);
    // Given a pointer, boost::get returns null when the variant holds the other form, which
    // selects the branch; the reference form used below would throw instead.
    if (const DenseMatrix* a = boost::get<DenseMatrix>(&m)) {
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < n; ++i) {
                r[i] += (*a)(i, j) * x(j);
                rowSum[i] += std::fabs((*a)(i, j));
            }
    } else {
        const CompressedMatrix& c0 = boost::get<CompressedMatrix>(m);
        // The outer iterator walks the columns and the inner one the stored entries of a column.
        // Positions that are not stored are zero and add nothing to the residual or the row sums.
        for (auto c = c0.begin2(); c != c0.end2(); ++c)
            for (auto e = c.begin(); e != c.end(); ++e) {
                r[e.index1()] += *e * x(e.index2());
                rowSum[e.index1()] += std::fabs(*e);
            }
    }
    double rn = 0.0, an = 0.0, xn = 0.0, bn = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        rn = std::max(rn, std::fabs(r[i]));
        an = std::max(an, rowSum[i]);
        xn = std::max(xn, std::fabs(x(i)));
        bn = std::max(bn, std::fabs(b(i)));
    }
    return rn / (an * xn + bn);
}

// Returns "" when create succeeds, and the factor is dropped at once. The matrix is taken by value
// so that callers can pass a temporary although create needs an lvalue. Exceptions of other types
// pass through and fail the test.
std::string identifierOfCreate(Matrix m)
{
    try {
        MatrixFactor::create(m);
    } catch (const SimpleException& e) {
        return e.identifier();
    }
    return "";
}

// Factorises m, solves for a seeded right-hand side and bounds the backward error. The bound grows
// with the order: for n = 200 it is 10 * 200 * 2.2e-16, about 4.4e-13. A failed ASSERT leaves only
// this helper, not the calling test.
void expectSolves(Matrix m, unsigned seed)
{
    const std::size_t n = boost::apply_visitor([](const auto& a) { return a.size1(); }, m);
    std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
    ASSERT_TRUE(factor);
    const Vector b = randomVector(n, seed);
    Vector x(n);
    factor->solve(x, b);
    EXPECT_LE(backwardError(m, x, b), 10.0 * double(n) * DBL_EPSILON) << "n = " << n;
}

TEST(MatrixFactorDense, SolvesRandomWellConditionedSystemsToBackwardErrorBound)
{
    // The order doubles as the matrix seed, so each size gets its own matrix, while the right-hand
    // sides all come from seed 17.
    for (std::size_t n : {1u, 2u, 7u, 50u, 200u}) expectSolves(Matrix(randomDense(n, unsigned(n))), 17u);
}

TEST(MatrixFactorDense, PivotsOnAZeroLeadingEntry)
{
    // The matrix swaps the two unknowns: row 0 says x(1) = 3 and row 1 says x(0) = 5. Elimination
    // without a row exchange would divide by the zero at (0, 0). Only zeros and ones take part, so
    // nothing is rounded and the results can be compared exactly.
    DenseMatrix a(2, 2);
    a(0, 0) = 0.0; a(0, 1) = 1.0;
    a(1, 0) = 1.0; a(1, 1) = 0.0;
    Matrix m(a);
    std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
    Vector b(2), x(2);
    b(0) = 3.0; b(1) = 5.0;
    factor->solve(x, b);
    EXPECT_EQ(x(0), 5.0);
    EXPECT_EQ(x(1), 3.0);
}

// Dense matrices of the kinds that exercise every branch of the LU: random (pivoting
// throughout), with exact and negative zeros, with a column of entries below the smallest
// normal number, nearly singular, and singular (a zero column, two equal rows of integers).
DenseMatrix denseOfKind(std::size_t n, int kind, std::mt19937& gen)
{
    // The generator belongs to the caller and moves on with each call, so a matrix depends on all
    // the calls before it. Every kind starts from the same random fill, and kind 0 falls to the
    // default branch and keeps it.
    std::uniform_real_distribution<double> entry(-1.0, 1.0), unit(0.0, 1.0);
    DenseMatrix a(n, n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) a(i, j) = entry(gen);
    switch (kind) {
    // About 40 percent of the entries become zero, half of those negative.
    case 1:  // zeros and negative zeros
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < n; ++i)
                if (unit(gen) < 0.4) a(i, j) = unit(gen) < 0.5 ? 0.0 : -0.0;
        // The comparison with 0.0 also matches -0.0, so each zeroed diagonal entry is replaced by
        // a value from 1 to 2, which leaves the zeros off the diagonal.
        for (std::size_t i = 0; i < n; ++i)
            if (a(i, i) == 0.0) a(i, i) = 1.0 + unit(gen);
        break;
    case 2:  // a column of tiny entries
        // The products lie below the smallest normal double, about 2.2e-308. The reciprocal of a
        // pivot of that size overflows (1 / 1e-310 exceeds the largest double), so dividing by the
        // pivot and multiplying by its reciprocal give different results here.
        for (std::size_t i = 0; i < n; ++i) a(i, n / 2) *= 1e-310;
        break;
    case 3: {  // nearly singular: the last column a combination of the others, perturbed
        // Each row's last entry is the weighted sum of its others, changed by a relative 1e-13 at
        // most. For n = 1 there are no other columns, s stays 0 and the matrix is the singular 1
        // by 1 zero.
        for (std::size_t i = 0; i < n; ++i) {
            double s = 0.0;
            for (std::size_t j = 0; j + 1 < n; ++j) s += a(i, j) * (0.5 + 0.1 * double(j));
            a(i, n - 1) = s * (1.0 + 1e-13 * entry(gen));
        }
        break;
    }
    case 4:  // singular: a zero column
        // The index stays below n for every n from 1 up: it is 0 for n = 1, 2 for n = 3 and 13 for
        // n = 20.
        for (std::size_t i = 0; i < n; ++i) a(i, (2 * n) / 3) = 0.0;
        break;
    case 5:  // singular: small integers with two equal rows
        // The entries are integers from -8 to 7. With n = 1 there is no second row to copy, so
        // that matrix is singular only when its single entry happens to be 0.
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < n; ++i) a(i, j) = std::floor(8.0 * entry(gen));
        if (n > 1)
            for (std::size_t j = 0; j < n; ++j) a(n - 1, j) = a(0, j);
        break;
    case 7:  // zeros, negative zeros and infinities (the signs of zero and the NaNs that
             // these make depend on the order of every operation)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < n; ++i) {
                // One draw decides the entry: 30 percent become 0.0, 30 percent -0.0, 3 percent an
                // infinity of random sign, and the rest keep their random value.
                const double w = unit(gen);
                if (w < 0.3) a(i, j) = 0.0;
                else if (w < 0.6) a(i, j) = -0.0;
                else if (w < 0.63) a(i, j) = entry(gen) < 0.0 ? -HUGE_VAL : HUGE_VAL;
            }
        break;
    case 6:  // integer entries: many ties in the pivot choice
        // The entries are integers from -4 to 3, so several candidates in a column often share the
        // largest magnitude. LAPACK takes the first of them, and an LU that breaks ties
        // differently would show other pivots.
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < n; ++i) a(i, j) = std::floor(4.0 * entry(gen));
        break;
    default:
        break;
    }
    return a;
}

// Equal bits, or both NaN (the payload of a NaN is not compared).
bool sameValue(double x, double y)
{
    // NaN is handled first because it compares unequal to itself. The sign test is needed because
    // 0.0 == -0.0 is true: sameValue(0.0, -0.0) is false, and so is any comparison of a NaN with a
    // number.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
}

TEST(MatrixFactorDense, TheWrittenOutLuHasLapacksFactorsPivotsAndReport)
{
    // Factor for factor against dgetrf and solve for solve against dgetrs, for n = 1 .. 20 and
    // every kind of matrix, infinities and negative zeros included.
    namespace lu = tarsk::kernel::util::small_lu;
    // One generator runs through 20 orders, 8 kinds and 60 trials, 9600 matrices in all. Changing
    // a loop bound or the number of draws in denseOfKind changes every matrix that follows.
    std::mt19937 gen(77);
    int singular = 0;
    for (int n = 1; n <= 20; ++n) {
        for (int kind = 0; kind <= 7; ++kind) {
            for (int trial = 0; trial < 60; ++trial) {
                const DenseMatrix a = denseOfKind(std::size_t(n), kind, gen);
                // Both copies start from the same bits, as each factorisation overwrites its
                // input. The copy theirs is built from ours in this one declaration, before either
                // is factorised.
                std::vector<double> ours(a.data().begin(), a.data().begin() + n * n), theirs(ours);
                std::vector<int> ourPivots(static_cast<std::size_t>(n)), theirPivots(ourPivots);
                int info = 0;
                const int ourInfo = lu::factorise(n, n, ours.data(), n, ourPivots.data());
                dgetrf_(&n, &n, theirs.data(), &n, theirPivots.data(), &info);
                // The assertions stop at the first difference, and the message names the order,
                // kind and trial that lead to it. Comparing the report and the pivots first shows
                // whether a difference in the entries comes from another row exchange.
                ASSERT_EQ(ourInfo, info) << "n " << n << " kind " << kind << " trial " << trial;
                ASSERT_EQ(ourPivots, theirPivots) << "n " << n << " kind " << kind << " trial " << trial;
                for (int k = 0; k < n * n; ++k)
                    ASSERT_TRUE(sameValue(ours[k], theirs[k]))
                        << "n " << n << " kind " << kind << " trial " << trial << " entry " << k << ": " << ours[k]
                        << " against " << theirs[k];
                // The factorisation for a fixed order covers the orders 1 .. 16 and refuses the others.
                std::vector<double> fixed(a.data().begin(), a.data().begin() + n * n);
                std::vector<int> fixedPivots(static_cast<std::size_t>(n));
                // dgetrf gives 0 or a positive report for these arguments, so -1 cannot pass for a
                // result if factoriseWrittenOut accepts the order but leaves the report unset.
                int fixedInfo = -1;
                // The return value says whether the order is covered. For n = 17 .. 20 it must be
                // false, and the outputs are then not looked at.
                ASSERT_EQ(lu::factoriseWrittenOut(n, fixed.data(), fixedPivots.data(), fixedInfo), n <= 16);
                if (n <= 16) {
                    ASSERT_EQ(fixedInfo, info) << "n " << n << " kind " << kind << " trial " << trial;
                    ASSERT_EQ(fixedPivots, theirPivots) << "n " << n << " kind " << kind << " trial " << trial;
                    for (int k = 0; k < n * n; ++k)
                        ASSERT_TRUE(sameValue(fixed[k], theirs[k]))
                            << "n " << n << " kind " << kind << " trial " << trial << " entry " << k;
                }
                // A nonzero report means that U has a zero on its diagonal, by which the back
                // substitution would divide, so only regular matrices go on to the solves.
                if (info != 0) {
                    ++singular;
                    continue;
                }
                const Vector b = randomVector(std::size_t(n), unsigned(100 * n + kind + trial));
                // All three solves work in place, so each gets its own copy of the right-hand
                // side: x for lu::solve, y for dgetrs and z for lu::solveWrittenOut.
                std::vector<double> x(b.data().begin(), b.data().begin() + n), y(x), z(x);
                const int one = 1;
                lu::solve(n, ours.data(), ourPivots.data(), x.data());
                dgetrs_("N", &n, &one, theirs.data(), &n, theirPivots.data(), y.data(), &n, &info, 1);
                // The solve for a fixed order covers the orders 1 .. 16 and refuses the others.
                ASSERT_EQ(lu::solveWrittenOut(n, ours.data(), ourPivots.data(), z.data()), n <= 16);
                // Above order 16 solveWrittenOut has produced no solution, so z is set to the
                // LAPACK result and its comparison below holds trivially.
                if (n > 16) z = y;
                for (int i = 0; i < n; ++i) {
                    ASSERT_TRUE(sameValue(x[i], y[i])) << "n " << n << " kind " << kind << " trial " << trial;
                    ASSERT_TRUE(sameValue(z[i], y[i])) << "n " << n << " kind " << kind << " trial " << trial;
                }
            }
        }
    }
    // The bound is 2400, as many as two kinds would give if they were singular at every order and
    // trial. It makes sure that the report of singular matrices was compared often enough to mean
    // something.
    EXPECT_GT(singular, 2 * 60 * 20);
}

TEST(MatrixFactorDense, SolvesBitForBitAsLapackAndReportsTheSameSingularMatrices)
{
    // The written-out small LU and LAPACK's dgetrf/dgetrs, on the same matrices and
    // right-hand sides: the same solutions, sign of zero included, and the same singular ones.
    std::mt19937 gen(1812);
    // There are 20 * 8 * 40 = 6400 matrices with three right-hand sides each, so at most 19200
    // solves can be compared.
    int singular = 0, compared = 0;
    for (std::size_t n = 1; n <= 20; ++n) {
        for (int kind = 0; kind <= 7; ++kind) {
            for (int trial = 0; trial < 40; ++trial) {
                const DenseMatrix a = denseOfKind(n, kind, gen);
                Matrix m(a);
                std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
                // The storage goes to LAPACK as it is, which relies on DenseMatrix keeping its
                // columns one after another. It is copied from a, not from m, so nothing that
                // create does to its argument can reach the reference.
                std::vector<double> lu(a.data().begin(), a.data().begin() + n * n);
                std::vector<int> pivots(n);
                const int order = int(n), one = 1;
                int info = 0;
                dgetrf_(&order, &order, lu.data(), &order, pivots.data(), &info);
                // Three right-hand sides go through one factor, so a solve that changed the factor
                // would show in the next one.
                for (int r = 0; r < 3; ++r) {
                    Vector b = randomVector(n, unsigned(1000 * n + 10 * kind + r + 7 * trial));
                    // A leading negative zero checks that the sign of zero is carried through the
                    // row exchanges and substitutions as LAPACK carries it.
                    if (r == 2) b(0) = -0.0;
                    Vector x(n);
                    const std::string id = identifierOfSolve(*factor, x, b);
                    // A singular matrix passes create and must be reported by every solve, so the
                    // identifier is checked for each of the three right-hand sides.
                    if (info != 0) {
                        EXPECT_EQ(id, "Korvane:sparseLUfactor:factorFailed") << n << " " << kind;
                        continue;
                    }
                    ASSERT_EQ(id, "") << n << " " << kind;
                    std::vector<double> y(b.data().begin(), b.data().begin() + n);
                    int solveInfo = 0;
                    dgetrs_("N", &order, &one, lu.data(), &order, pivots.data(), y.data(), &order, &solveInfo, 1);
                    for (std::size_t i = 0; i < n; ++i) {
                        // Applies the rule of sameValue: equal value and equal sign bit, or NaN on
                        // both sides.
                        const bool same = (x(i) == y[i] && std::signbit(x(i)) == std::signbit(y[i])) ||
                                          (std::isnan(x(i)) && std::isnan(y[i]));
                        EXPECT_TRUE(same) << "n " << n << " kind " << kind << " trial " << trial << " entry " << i
                                          << ": " << x(i) << " against " << y[i];
                    }
                    ++compared;
                }
                if (info != 0) ++singular;
            }
        }
    }
    // The bound of 800 is one kind at every order and trial, as many as the zero column alone
    // gives; being strict, it needs singular matrices from other kinds too. The next bound asks
    // for more than half of the 19200 possible comparisons.
    EXPECT_GT(singular, 40 * 20);
    EXPECT_GT(compared, 10000);
}

TEST(MatrixFactorCompressed, SolvesLaplacianOfTenThousandUnknowns)
{
    // A 100 by 100 grid gives 10000 unknowns, for which expectSolves allows a backward error of
    // about 2.2e-11.
    expectSolves(Matrix(laplacian2d(100, 100)), 3u);
}

TEST(MatrixFactorCompressed, SolvesLaplacianOfHundredThousandUnknowns)
{
    // The grid is not square, so its two directions cannot be confused unnoticed; 250 * 400 gives
    // the 100000 unknowns.
    expectSolves(Matrix(laplacian2d(250, 400)), 4u);
}

TEST(MatrixFactorCompressed, SolvesUnsymmetricRandomSparseSystems)
{
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::uniform_int_distribution<std::size_t> pick(0, 299);
    const std::size_t n = 300;
    CompressedMatrix a(n, n);
    // Assigning through a(i, j) inserts an entry or overwrites one already there, so repeated
    // picks are harmless and at most 1500 positions are filled.
    for (std::size_t k = 0; k < 1500; ++k) a(pick(gen), pick(gen)) = dist(gen);
    // Comes after the random picks so that it replaces any that fell on the diagonal. The diagonal
    // then lies between 7 and 9, while a row has about five other entries of magnitude at most 1
    // on average.
    for (std::size_t i = 0; i < n; ++i) a(i, i) = 8.0 + dist(gen);
    expectSolves(Matrix(a), 9u);
}

TEST(MatrixFactorCompressed, AgreesWithDenseFactorOnTheSameMatrix)
{
    const DenseMatrix d = randomDense(30, 11);
    CompressedMatrix c(30, 30);
    // The condition (i + 2 * j) % 3 == 0 holds where i and j leave the same remainder modulo 3:
    // (4, 1) gives 6 and is taken, (3, 1) gives 5 and is left out.
    for (std::size_t j = 0; j < 30; ++j)
        for (std::size_t i = 0; i < 30; ++i)
            if ((i + 2 * j) % 3 == 0 || i == j) c(i, j) = d(i, j);
    // Reading c at a position without an entry yields zero, so dc holds the same matrix as c,
    // written out in full.
    DenseMatrix dc(30, 30);
    for (std::size_t j = 0; j < 30; ++j)
        for (std::size_t i = 0; i < 30; ++i) dc(i, j) = c(i, j);
    Matrix sparse(c), dense(dc);
    const Vector b = randomVector(30, 2);
    Vector xs(30), xd(30);
    MatrixFactor::create(sparse)->solve(xs, b);
    MatrixFactor::create(dense)->solve(xd, b);
    // The two forms may order and pivot differently, so their rounding differs and the results are
    // compared within a tolerance. It is relative for large entries and about 1e-12 absolute for
    // those near zero.
    for (std::size_t i = 0; i < 30; ++i) EXPECT_NEAR(xs(i), xd(i), 1e-12 * (1.0 + std::fabs(xd(i))));
}

// Column pointers after the last filled column are left unset by uBLAS; the factor must see
// those columns as empty.
TEST(MatrixFactorCompressed, TrailingEmptyColumnsMakeTheMatrixSingular)
{
    CompressedMatrix a(3, 3);
    a(0, 0) = 1.0;
    a(1, 1) = 1.0;
    // Guards the premise of the test: filling columns 0 and 1 sets three of the four column
    // pointers, so the one that ends column 2 is still unset.
    ASSERT_LT(a.filled1(), 4u);
    Matrix m(a);
    std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
    Vector b(3, 1.0), x(3);
    EXPECT_EQ(identifierOfSolve(*factor, x, b), "Korvane:sparseLUfactor:factorFailed");
}

// The matrix comes from a function so that it is built inside the loop, where SCOPED_TRACE already
// names the case.
struct SingularCase {
    const char* name;
    std::function<Matrix()> make;
};

TEST(MatrixFactor, SingularMatrixFactorsAndReportsAtSolve)
{
    const SingularCase cases[] = {
        {"dense zero", [] { return Matrix(DenseMatrix(3, 3, 0.0)); }},
        {"dense equal columns",
         [] {
             DenseMatrix a = randomDense(4, 1);
             // Column 2 repeats column 1, which makes the matrix singular although the diagonal of
             // randomDense is dominant and no entry is missing.
             for (std::size_t i = 0; i < 4; ++i) a(i, 2) = a(i, 1);
             return Matrix(a);
         }},
        {"compressed without entries", [] { return Matrix(CompressedMatrix(5, 5)); }},
        {"compressed empty column",
         [] {
             CompressedMatrix a(3, 3);
             // Row 1 has an entry but column 1 has none, so the pattern alone makes the matrix
             // singular, whatever the values are.
             a(0, 0) = 1.0; a(1, 0) = 2.0; a(2, 2) = 1.0;
             return Matrix(a);
         }},
        {"compressed equal columns",
         [] {
             CompressedMatrix a(2, 2);
             // The matrix is [[1, 1], [2, 2]] with every position stored. With 2 as the first
             // pivot the multiplier is 0.5 and the second pivot 1 - 0.5 * 2 = 0, so here the
             // values are what make it singular.
             a(0, 0) = 1.0; a(1, 0) = 2.0; a(0, 1) = 1.0; a(1, 1) = 2.0;
             return Matrix(a);
         }},
    };
    for (const SingularCase& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix m = c.make();
        std::unique_ptr<MatrixFactor> factor;
        // The failure must wait until solve: create returns a usable object that remembers it, and
        // callers have only one place to handle a singular matrix.
        ASSERT_NO_THROW(factor = MatrixFactor::create(m));
        ASSERT_TRUE(factor);
        const std::size_t n = boost::apply_visitor([](const auto& a) { return a.size1(); }, m);
        Vector b(n, 1.0), x(n, 7.0);
        EXPECT_EQ(identifierOfSolve(*factor, x, b), "Korvane:sparseLUfactor:factorFailed");
        // A second solve reports the same.
        EXPECT_EQ(identifierOfSolve(*factor, x, b), "Korvane:sparseLUfactor:factorFailed");
    }
}

TEST(MatrixFactor, EmptyMatrixFactorsAndSolves)
{
    // Order 0 is a valid matrix in both forms, and solving it does nothing. The sizes are still
    // checked, so a solution vector of length 1 is refused.
    for (Matrix m : {Matrix(DenseMatrix(0, 0)), Matrix(CompressedMatrix(0, 0))}) {
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
        ASSERT_TRUE(factor);
        Vector b(0), x(0);
        EXPECT_NO_THROW(factor->solve(x, b));
        Vector one(1);
        EXPECT_EQ(identifierOfSolve(*factor, one, b), "Korvane:sparseLUfactor:sizeMismatch");
    }
}

TEST(MatrixFactor, NonSquareMatrixIsRefusedAtCreate)
{
    EXPECT_EQ(identifierOfCreate(Matrix(DenseMatrix(3, 2))), "Korvane:sparseLUfactor:sizeMismatch");
    EXPECT_EQ(identifierOfCreate(Matrix(CompressedMatrix(2, 3))), "Korvane:sparseLUfactor:sizeMismatch");
    // Having no entries is not enough to count as empty: 0 by 4 is refused because it is not
    // square.
    EXPECT_EQ(identifierOfCreate(Matrix(DenseMatrix(0, 4))), "Korvane:sparseLUfactor:sizeMismatch");
}

TEST(MatrixFactor, InconsistentCompressedStorageIsRefusedAtCreate)
{
    CompressedMatrix a(2, 2);
    a(0, 0) = 2.0; a(1, 0) = 1.0; a(1, 1) = 2.0;
    // Writing to the index array goes past the ordering that uBLAS keeps when entries are
    // assigned, which is the way to get a matrix whose storage contradicts itself.
    a.index2_data()[0] = 1;  // rows of column 0 now read 1, 1
    EXPECT_EQ(identifierOfCreate(Matrix(a)), "Korvane:sparseLUfactor:invalidMatrix");
}

TEST(MatrixFactor, WrongSizedRightHandSideOrSolutionThrowsSizeMismatch)
{
    for (Matrix m : {Matrix(randomDense(3, 4)), Matrix(laplacian2d(3, 1))}) {
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
        // b2 is one too short and x4 one too long, so each solve below has exactly one vector of
        // the wrong size.
        Vector b3(3, 1.0), b2(2, 1.0), x3(3, 0.0), x4(4, 0.0);
        EXPECT_EQ(identifierOfSolve(*factor, x3, b2), "Korvane:sparseLUfactor:sizeMismatch");
        EXPECT_EQ(identifierOfSolve(*factor, x4, b3), "Korvane:sparseLUfactor:sizeMismatch");
        // The refused solve neither resizes x4 nor writes its first entry, so the sizes have to be
        // checked before any output.
        EXPECT_EQ(x4.size(), 4u);
        EXPECT_EQ(x4(0), 0.0);
    }
}

TEST(MatrixFactor, FactorOutlivesAndIgnoresItsMatrix)
{
    for (Matrix m : {Matrix(randomDense(5, 6)), Matrix(laplacian2d(5, 1))}) {
        // Keeps the values for the error check, because m itself is overwritten below.
        const Matrix original = m;
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
        // A factor that kept pointers into m would now read freed or foreign memory, so create has
        // to copy what it needs.
        m = DenseMatrix(1, 1, 9.0);  // overwrite: the old arrays are freed
        const Vector b = randomVector(5, 8);
        Vector x(5);
        factor->solve(x, b);
        EXPECT_LE(backwardError(original, x, b), 50.0 * DBL_EPSILON);
    }
}

TEST(MatrixFactor, SolvesInPlaceWhenSolutionAndRightHandSideAreOneVector)
{
    for (Matrix m : {Matrix(randomDense(6, 3)), Matrix(laplacian2d(3, 2))}) {
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
        const Vector b = randomVector(6, 1);
        Vector x = b;
        // The solution overwrites the right-hand side. A solve that cleared or wrote x before it
        // had read all of b would fail here; the separate copy b remains for the error check.
        factor->solve(x, x);
        EXPECT_LE(backwardError(m, x, b), 60.0 * DBL_EPSILON);
    }
}

// A compressed n by n matrix with random entries in [-1, 1] on the band |i - j| <= band and
// 2 * band + 2 added to the diagonal (diagonally dominant), stored column by column.
CompressedMatrix bandedRandom(std::size_t n, std::size_t band, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    CompressedMatrix a(n, n);
    // push_back accepts entries only in storage order, hence columns outside and rows ascending
    // inside. The test j > band keeps the unsigned j - band from wrapping round. For n = 40 and
    // band = 2, column 2 stores rows 0 .. 4.
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = j > band ? j - band : 0; i < n && i <= j + band; ++i)
            a.push_back(i, j, dist(gen) + (i == j ? double(2 * band + 2) : 0.0));
    return a;
}

// A compressed 2 by 2 matrix with all four entries stored.
Matrix full2(double a00, double a01, double a10, double a11)
{
    // The arguments come row by row but are pushed column by column, so a10 goes before a01. A
    // zero argument is stored as an entry too, so all matrices from this function share one
    // pattern and differ only in their values.
    CompressedMatrix a(2, 2, 4);
    a.push_back(0, 0, a00);
    a.push_back(1, 0, a10);
    a.push_back(0, 1, a01);
    a.push_back(1, 1, a11);
    return Matrix(a);
}

double maxDifference(const Vector& x, const Vector& y)
{
    // Needs y to be at least as long as x. Against a zero vector it gives the maximum norm of x,
    // and for empty vectors it gives 0.
    double d = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) d = std::max(d, std::fabs(x(i) - y(i)));
    return d;
}

TEST(MatrixFactorRefactor, SamePatternKeepsTheOrderingAndSolvesAsAFreshFactor)
{
    const std::size_t n = 900;
    Matrix m(laplacian2d(30, 30));
    std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
    // Used only to compare addresses; the unique_ptr stays the owner. An unchanged address shows
    // that refactor reused the object.
    const MatrixFactor* kept = factor.get();
    const Vector b = randomVector(n, 8);
    // Reset after the first create, so that the counts at the end cover the loop alone.
    MatrixFactorCounts::reset();
    // New values on the same positions: scaled, made unsymmetric, a sign flipped.
    for (unsigned round = 1; round <= 3; ++round) {
        CompressedMatrix& a = boost::get<CompressedMatrix>(m);
        // The change goes through a reference into m and builds up over the rounds. Each factor
        // lies between 0.7 and 1.3, so no stored value becomes zero and the pattern stays as it
        // was.
        for (std::size_t k = 0; k < a.nnz(); ++k) a.value_data()[k] *= 1.0 + 0.3 * std::sin(double(k * round));
        MatrixFactor::refactor(factor, m);
        EXPECT_EQ(factor.get(), kept);
        Vector x(n), fresh(n);
        factor->solve(x, b);
        MatrixFactor::create(m)->solve(fresh, b);
        EXPECT_LE(backwardError(m, x, b), 10.0 * double(n) * DBL_EPSILON) << "round " << round;
        // The difference is measured against the largest entry of the fresh solution, or against 1
        // if that is larger.
        EXPECT_LE(maxDifference(x, fresh), 1e-12 * std::max(1.0, maxDifference(fresh, Vector(n, 0.0))));
    }
    // Three refactorisations plus the three fresh factors of the comparison.
    EXPECT_EQ(MatrixFactorCounts::creates(), 6u);
    // A refactorisation on the same pattern counts as a create and as a refactorisation but not as
    // an analysis, so the three analyses belong to the fresh factors alone.
    EXPECT_EQ(MatrixFactorCounts::refactorisations(), 3u);
    EXPECT_EQ(MatrixFactorCounts::analyses(), 3u);
}

TEST(MatrixFactorRefactor, AnotherPatternOrderOrFormGetsAFreshFactor)
{
    struct Case {
        const char* name;
        Matrix next;
        // The number of analyses the change should cost: 1 for a compressed matrix, which needs a
        // new ordering, and 0 for a dense one.
        std::size_t analyses;
    };
    const CompressedMatrix start = bandedRandom(40, 2, 1);
    DenseMatrix dense(40, 40, 0.0);
    for (auto c = start.begin2(); c != start.end2(); ++c)
        for (auto e = c.begin(); e != c.end(); ++e) dense(e.index1(), e.index2()) = *e;
    std::vector<Case> cases;
    cases.push_back({"wider band", Matrix(bandedRandom(40, 3, 2)), 1});
    cases.push_back({"narrower band", Matrix(bandedRandom(40, 1, 3)), 1});
    cases.push_back({"larger order", Matrix(bandedRandom(41, 2, 4)), 1});
    // Column 2 stores rows 1 .. 5 instead of 0 .. 4: as many entries, one elsewhere.
    CompressedMatrix moved(40, 40);
    for (auto c = start.begin2(); c != start.end2(); ++c)
        for (auto e = c.begin(); e != c.end(); ++e) {
            // Leaves out (0, 2) and adds (5, 2) right after (4, 2), the last entry of that column,
            // so that push_back still receives its entries in storage order.
            if (e.index1() == 0 && e.index2() == 2) continue;
            moved.push_back(e.index1(), e.index2(), *e);
            if (e.index1() == 4 && e.index2() == 2) moved.push_back(5, 2, 0.5);
        }
    // With equal counts, only a comparison of the positions themselves can tell the two patterns
    // apart; comparing the number of entries would wrongly keep the old ordering.
    ASSERT_EQ(moved.nnz(), start.nnz());
    cases.push_back({"as many entries elsewhere", Matrix(moved), 1});
    cases.push_back({"dense form", Matrix(dense), 0});
    for (Case& c : cases) {
        Matrix m(start);
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
        const MatrixFactor* first = factor.get();
        MatrixFactorCounts::reset();
        MatrixFactor::refactor(factor, c.next);
        // The old address is only compared, never followed, since its factor has been replaced.
        // The check relies on the new factor being made before the old one is released; otherwise
        // both could get the same address.
        EXPECT_NE(factor.get(), first) << c.name;
        EXPECT_EQ(MatrixFactorCounts::analyses(), c.analyses) << c.name;
        // Replacing the factor does not count as a refactorisation; that count is for refactor
        // calls that keep the ordering.
        EXPECT_EQ(MatrixFactorCounts::refactorisations(), 0u) << c.name;
        const std::size_t order = boost::apply_visitor([](const auto& a) { return a.size1(); }, c.next);
        const Vector b = randomVector(order, 9);
        Vector x(order);
        factor->solve(x, b);
        EXPECT_LE(backwardError(c.next, x, b), 10.0 * double(order) * DBL_EPSILON) << c.name;
    }
}

TEST(MatrixFactorReserve, TheFirstRefactorFactorisesInTheReservedStorageAsCreateWould)
{
    const CompressedMatrix sparse = bandedRandom(40, 2, 11);
    DenseMatrix dense(40, 40, 0.0);
    for (auto c = sparse.begin2(); c != sparse.end2(); ++c)
        for (auto e = c.begin(); e != c.end(); ++e) dense(e.index1(), e.index2()) = *e;
    const Vector b = randomVector(40, 12);
    for (const Matrix& source : {Matrix(sparse), Matrix(dense)}) {
        const bool compressed = boost::get<CompressedMatrix>(&source) != nullptr;
        SCOPED_TRACE(compressed);
        // refactor needs an lvalue that it may change, so each form works on its own copy of the
        // source.
        Matrix m(source);
        MatrixFactorCounts::reset();
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::reserve(m);
        const MatrixFactor* reserved = factor.get();
        // Reserving sets up storage without factorising, so neither count moves. Until the first
        // refactor, a solve reports the same failure as a singular matrix.
        EXPECT_EQ(MatrixFactorCounts::creates(), 0u);
        EXPECT_EQ(MatrixFactorCounts::analyses(), 0u);
        Vector x(40);
        EXPECT_EQ(identifierOfSolve(*factor, x, b), "Korvane:sparseLUfactor:factorFailed");

        MatrixFactor::refactor(factor, m);
        EXPECT_EQ(factor.get(), reserved);
        // The first refactor into reserved storage counts as a create, with an analysis for the
        // compressed form, and not as a refactorisation, because there was no earlier ordering to
        // keep.
        EXPECT_EQ(MatrixFactorCounts::creates(), 1u);
        EXPECT_EQ(MatrixFactorCounts::analyses(), compressed ? 1u : 0u);
        EXPECT_EQ(MatrixFactorCounts::refactorisations(), 0u);
        Vector fresh(40);
        factor->solve(x, b);
        MatrixFactor::create(m)->solve(fresh, b);
        // Compared exactly, without a tolerance: the reserved storage must not change the order of
        // the arithmetic.
        for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(x(i), fresh(i)) << i;

        // Later refactorisations are those of a created factor.
        MatrixFactor::refactor(factor, m);
        EXPECT_EQ(factor.get(), reserved);
        // Only the compressed form has an ordering to keep, so the dense form reuses its object
        // but leaves this count at 0.
        EXPECT_EQ(MatrixFactorCounts::refactorisations(), compressed ? 1u : 0u);
    }
}

TEST(MatrixFactorReserve, AMatrixTheReservationDoesNotFitGetsAFreshFactor)
{
    // With band 1 the reservation covers 40 + 2 * 39 = 118 entries. The band 6 matrix below stores
    // 478, more than fit.
    const Matrix narrow(bandedRandom(40, 1, 13));
    struct Case {
        const char* name;
        Matrix next;
    };
    Case cases[] = {{"more stored entries", Matrix(bandedRandom(40, 6, 14))},
                    {"another order", Matrix(bandedRandom(41, 1, 15))},
                    {"dense form", Matrix(randomDense(40, 16))}};
    for (Case& c : cases) {
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::reserve(narrow);
        const MatrixFactor* reserved = factor.get();
        MatrixFactor::refactor(factor, c.next);
        EXPECT_NE(factor.get(), reserved) << c.name;
        const std::size_t order = boost::apply_visitor([](const auto& a) { return a.size1(); }, c.next);
        const Vector b = randomVector(order, 17);
        Vector x(order);
        factor->solve(x, b);
        EXPECT_LE(backwardError(c.next, x, b), 10.0 * double(order) * DBL_EPSILON) << c.name;
    }
    // A non-square matrix is refused; an empty one gets the empty factor.
    try {
        // The next line is reached only when reserve returns, so a missing exception is reported
        // as a failure.
        MatrixFactor::reserve(Matrix(DenseMatrix(2, 3)));
        ADD_FAILURE() << "no throw";
    } catch (const SimpleException& e) {
        EXPECT_EQ(e.identifier(), "Korvane:sparseLUfactor:sizeMismatch");
    }
    Matrix empty(CompressedMatrix(0, 0));
    std::unique_ptr<MatrixFactor> factor = MatrixFactor::reserve(empty);
    // With order 0 the round of reserve, refactor and solve must pass without an exception.
    MatrixFactor::refactor(factor, empty);
    Vector x(0);
    factor->solve(x, Vector(0));
}

TEST(MatrixFactorRefactor, SingularValuesAreReportedAtSolveAndTheNextValuesRecover)
{
    // Both forms: the middle column's values become zero, then the matrix is regular again.
    CompressedMatrix regular = bandedRandom(5, 1, 6);
    CompressedMatrix singular = regular;
    // The two column pointers bound the entries of column 2: columns 0 and 1 store 2 + 3 entries,
    // so these are entries 5, 6 and 7. The zeros stay stored, which keeps the pattern and lets
    // refactor keep the ordering.
    for (std::size_t k = regular.index1_data()[2]; k < regular.index1_data()[3]; ++k) singular.value_data()[k] = 0.0;
    DenseMatrix regularDense(5, 5, 0.0), singularDense(5, 5, 0.0);
    for (auto c = regular.begin2(); c != regular.end2(); ++c)
        for (auto e = c.begin(); e != c.end(); ++e) {
            regularDense(e.index1(), e.index2()) = *e;
            singularDense(e.index1(), e.index2()) = e.index2() == 2 ? 0.0 : *e;
        }
    const std::vector<std::pair<Matrix, Matrix>> forms = {{Matrix(regular), Matrix(singular)},
                                                          {Matrix(regularDense), Matrix(singularDense)}};
    for (const auto& form : forms) {
        Matrix m = form.first;
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
        const MatrixFactor* kept = factor.get();
        const Vector b = randomVector(5, 10);
        Vector x(5);
        MatrixFactorCounts::reset();
        m = form.second;
        MatrixFactor::refactor(factor, m);
        // refactor itself does not throw for singular values; as with create, the failure shows at
        // solve.
        EXPECT_EQ(identifierOfSolve(*factor, x, b), "Korvane:sparseLUfactor:factorFailed");
        m = form.first;
        MatrixFactor::refactor(factor, m);
        EXPECT_EQ(identifierOfSolve(*factor, x, b), "");
        EXPECT_LE(backwardError(m, x, b), 50.0 * DBL_EPSILON);
        // The object and its ordering survive the failed factorisation, so one singular set of
        // values costs no new analysis afterwards.
        EXPECT_EQ(factor.get(), kept);
        EXPECT_EQ(MatrixFactorCounts::analyses(), 0u);
    }
}

TEST(MatrixFactorRefactor, PivotsThatFailTheNewValuesAreChosenAgain)
{
    // The first values pivot on the diagonal. Then a zero or a tiny value takes the first
    // pivot's place: kept pivots would fail or lose every digit of x(0); the refactorisation
    // chooses them again on the kept ordering. A x = (3, 5) has x close to (2, 3) in both.
    for (double pivot : {0.0, 1e-15}) {
        Matrix m = full2(4.0, 1.0, 1.0, 4.0);
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
        const MatrixFactor* kept = factor.get();
        MatrixFactorCounts::reset();
        // For pivot 0 the equations read x(1) = 3 and x(0) + x(1) = 5, so x = (2, 3). For 1e-15
        // the first unknown is 2 / (1 - 1e-15), about 2 + 2e-15, which is inside the tolerance of
        // 1e-14.
        m = full2(pivot, 1.0, 1.0, 1.0);
        MatrixFactor::refactor(factor, m);
        Vector x(2), b(2);
        b(0) = 3.0;
        b(1) = 5.0;
        factor->solve(x, b);
        EXPECT_NEAR(x(0), 2.0, 1e-14) << pivot;
        EXPECT_NEAR(x(1), 3.0, 1e-14) << pivot;
        EXPECT_LE(backwardError(m, x, b), 4.0 * DBL_EPSILON) << pivot;
        EXPECT_EQ(factor.get(), kept);
        EXPECT_EQ(MatrixFactorCounts::analyses(), 0u);
        // Choosing the pivots again still counts as one refactorisation without an analysis, since
        // the ordering is kept.
        EXPECT_EQ(MatrixFactorCounts::refactorisations(), 1u);
    }
}

// The values of m with every diagonal entry scaled by a random factor in [1e-6, 1] and every
// other one by a factor in [0.5, 1.5]: a sequence of such values on one pattern makes kept
// pivots good for some and poor for others.
void perturb(Matrix& m, std::mt19937& gen)
{
    // The diagonal draw is an exponent of ten, which spreads the factors evenly over the orders of
    // magnitude from 1e-6 to 1. The values are multiplied in place, so repeated calls on one
    // matrix build up; callers begin from a fresh copy.
    std::uniform_real_distribution<double> diagonal(-6.0, 0.0), other(0.5, 1.5);
    if (CompressedMatrix* c = boost::get<CompressedMatrix>(&m)) {
        for (std::size_t j = 0; j < c->size2(); ++j) {
            // The pointer that ends a column is read only if uBLAS has filled it; after the last
            // filled column the number of stored entries takes its place.
            const std::size_t end = j + 1 < c->filled1() ? c->index1_data()[j + 1] : c->nnz();
            for (std::size_t k = c->index1_data()[j]; k < end; ++k)
                c->value_data()[k] *= c->index2_data()[k] == j ? std::pow(10.0, diagonal(gen)) : other(gen);
        }
    } else {
        DenseMatrix& d = boost::get<DenseMatrix>(m);
        for (std::size_t j = 0; j < d.size2(); ++j)
            for (std::size_t i = 0; i < d.size1(); ++i) d(i, j) *= i == j ? std::pow(10.0, diagonal(gen)) : other(gen);
    }
}

bool sameSolves(MatrixFactor& a, MatrixFactor& b, std::size_t n, unsigned seed)
{
    for (unsigned k = 0; k < 4; ++k) {
        const Vector rhs = randomVector(n, seed + k);
        Vector x(n), y(n);
        // Two solves that fail with the same identifier count as alike, and their vectors are then
        // not compared, since a failed solve defines no solution.
        const std::string ea = identifierOfSolve(a, x, rhs), eb = identifierOfSolve(b, y, rhs);
        if (ea != eb) return false;
        if (!ea.empty()) continue;
        for (std::size_t i = 0; i < n; ++i)
            if (!(x(i) == y(i))) return false;
    }
    return true;
}

TEST(MatrixFactorClone, ACloneSolvesAndRefactorisesBitForBitAsItsSource)
{
    // After each refactorisation of a sequence of values on one pattern (some keep the pivots,
    // some choose them again), a clone solves as its source, and both go on alike.
    const CompressedMatrix banded = bandedRandom(30, 3, 21);
    DenseMatrix dense(30, 30, 0.0);
    for (auto c = banded.begin2(); c != banded.end2(); ++c)
        for (auto e = c.begin(); e != c.end(); ++e) dense(e.index1(), e.index2()) = *e;
    // The dense orders 30 and 5 lie on either side of 16, the largest order the written-out LU
    // takes. The last matrix has a small leading entry, so its best pivot is off the diagonal.
    const std::vector<Matrix> starts = {Matrix(banded), Matrix(dense), Matrix(randomDense(5, 22)),
                                        full2(1e-5, 1.0, 1.0, 1.0)};
    for (const Matrix& start : starts) {
        const std::size_t n = boost::apply_visitor([](const auto& a) { return a.size1(); }, start);
        SCOPED_TRACE(std::string(boost::get<CompressedMatrix>(&start) ? "compressed " : "dense ") + std::to_string(n));
        std::mt19937 gen(23);
        Matrix m(start);
        std::unique_ptr<MatrixFactor> source = MatrixFactor::create(m);
        for (int round = 0; round < 12; ++round) {
            // Starts from the first values again in each round, so the scale factors of earlier
            // rounds do not pile up until the matrix is practically singular.
            Matrix next(start);
            perturb(next, gen);
            m = next;
            MatrixFactor::refactor(source, m);
            const std::size_t c0 = MatrixFactorCounts::creates();
            std::unique_ptr<MatrixFactor> copy = source->clone();
            // Cloning counts as one create, although nothing is factorised afresh for the caller.
            EXPECT_EQ(MatrixFactorCounts::creates(), c0 + 1);
            ASSERT_TRUE(copy);
            EXPECT_TRUE(sameSolves(*source, *copy, n, 30u + round)) << "round " << round;
            // Both refactorise the next values alike.
            Matrix after(start);
            perturb(after, gen);
            // Each factor gets its own copy, so that whatever one refactor does to its argument
            // cannot influence the other.
            Matrix forSource(after), forCopy(after);
            MatrixFactor::refactor(source, forSource);
            MatrixFactor::refactor(copy, forCopy);
            // Goes beyond comparing solutions: the clone must also have taken over the ordering,
            // the pivots and whatever decides whether they are kept, or the two would part at the
            // next values.
            EXPECT_TRUE(sameSolves(*source, *copy, n, 60u + round)) << "round " << round;
        }
    }
}

TEST(MatrixFactorClone, ClonesOfSingularReservedAndEmptyFactors)
{
    const Vector b = randomVector(2, 3);
    Vector x(2);
    // Singular: the clone reports the failed factorisation too.
    for (Matrix m : {full2(1.0, 1.0, 1.0, 1.0), Matrix(DenseMatrix(2, 2, 1.0))}) {
        // The source is a temporary that is gone at the end of this statement, so the clone must
        // own everything it uses.
        std::unique_ptr<MatrixFactor> copy = MatrixFactor::create(m)->clone();
        EXPECT_EQ(identifierOfSolve(*copy, x, b), "Korvane:sparseLUfactor:factorFailed");
    }
    // Reserved: the clone is unfactored, and its first refactor factorises as create.
    for (Matrix m : {full2(2.0, 1.0, 1.0, 3.0), Matrix(randomDense(2, 4))}) {
        std::unique_ptr<MatrixFactor> copy = MatrixFactor::reserve(m)->clone();
        // A clone of a reserved factor reports failure like its source until it has been given
        // values.
        EXPECT_EQ(identifierOfSolve(*copy, x, b), "Korvane:sparseLUfactor:factorFailed");
        MatrixFactor::refactor(copy, m);
        EXPECT_TRUE(sameSolves(*copy, *MatrixFactor::create(m), 2, 5));
    }
    Matrix empty(CompressedMatrix(0, 0));
    std::unique_ptr<MatrixFactor> copy = MatrixFactor::create(empty)->clone();
    Vector none(0);
    copy->solve(none, Vector(0));
}

// The backward error of a solve through factor, and through a fresh factorisation of m.
std::pair<double, double> refactoredAndFreshErrors(MatrixFactor& factor, Matrix& m, const Vector& b)
{
    // The fresh factorisation raises the create and analysis counts, so a caller that checks
    // counts has to do so before calling this.
    const std::size_t n = b.size();
    Vector x(n), y(n);
    factor.solve(x, b);
    MatrixFactor::create(m)->solve(y, b);
    return std::make_pair(backwardError(m, x, b), backwardError(m, y, b));
}

// A refactorised solve is as accurate as a fresh factorisation's within this factor (of the
// fresh error, or of eps where that is smaller).
const double ACCURACY_FACTOR = 10.0;

TEST(MatrixFactorRefactor, KeptPivotsThatBecomePoorAreChosenAgain)
{
    // Each sequence of values on one pattern starts with a pivot search and then moves the
    // best pivot elsewhere; the first values may be nearly singular, so that a pivot ratio
    // compared with that of the last pivot search would accept poor pivots.
    struct Sequence {
        const char* name;
        std::vector<Matrix> values;
    };
    std::vector<Sequence> sequences;
    {
        // The first matrix has the determinant -1e-10. The following ones shrink the leading entry
        // from 1e-2 towards 1e-12 by a factor of ten each, so a pivot kept on it becomes steadily
        // worse.
        Sequence s{"nearly singular first, then a shrinking diagonal", {full2(1.0, 1.0, 1.0, 1.0 - 1e-10)}};
        for (double d = 1e-2; d >= 1e-12; d *= 0.1) s.values.push_back(full2(d, 1.0, 1.0, 1.0));
        sequences.push_back(s);
    }
    {
        // [[exp(-r t), 1], [1, b]] along t, as a decaying mass gives.
        Sequence s{"decaying entry against an almost singular block", {}};
        // Gives 17 matrices: the leading entry falls from 1 at t = 0 to exp(-32), about 1.3e-14,
        // at t = 4.
        for (double t = 0.0; t <= 4.0; t += 0.25) s.values.push_back(full2(std::exp(-8.0 * t), 1.0, 1.0, 0.99));
        sequences.push_back(s);
    }
    {
        // A banded matrix whose diagonal fades column by column.
        Sequence s{"banded, fading diagonal", {}};
        const CompressedMatrix start = bandedRandom(30, 2, 31);
        for (int step = 0; step <= 10; ++step) {
            CompressedMatrix a = start;
            // Scales the diagonal of every third column by 10^-step. Each step starts from the
            // unscaled matrix, so the last one uses exactly 1e-10. All columns of the band hold
            // entries, so every column pointer read here is filled.
            for (std::size_t j = 0; j < 30; ++j)
                for (std::size_t k = a.index1_data()[j]; k < a.index1_data()[j + 1]; ++k)
                    if (a.index2_data()[k] == j && j % 3 == 0) a.value_data()[k] *= std::pow(10.0, -double(step));
            s.values.push_back(Matrix(a));
        }
        sequences.push_back(s);
    }
    for (Sequence& seq : sequences) {
        SCOPED_TRACE(seq.name);
        Matrix m = seq.values[0];
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
        const MatrixFactor* kept = factor.get();
        const std::size_t n = boost::apply_visitor([](const auto& a) { return a.size1(); }, m);
        // Begins at 1 because the first values were used by create.
        for (std::size_t i = 1; i < seq.values.size(); ++i) {
            m = seq.values[i];
            MatrixFactorCounts::reset();
            MatrixFactor::refactor(factor, m);
            EXPECT_EQ(factor.get(), kept);
            // Checked before the errors are computed, because that adds analyses of its own for
            // fresh compressed factors.
            EXPECT_EQ(MatrixFactorCounts::analyses(), 0u);
            for (unsigned k = 0; k < 3; ++k) {
                const std::pair<double, double> e = refactoredAndFreshErrors(*factor, m, randomVector(n, 40 + k));
                // The floor at DBL_EPSILON matters when the fresh solve happens to be exact: ten
                // times an error of 0 would leave no room for any rounding.
                EXPECT_LE(e.first, ACCURACY_FACTOR * std::max(e.second, DBL_EPSILON)) << "values " << i;
            }
        }
    }
}

TEST(MatrixFactorRefactor, PivotsOfValuesThatAreNotFiniteAreNeverKept)
{
    // The first values hold infinities (as M - h J with the largest step size h gives); the
    // refactorisation of regular values then factorises them as afresh, bit for bit.
    const double inf = std::numeric_limits<double>::infinity();
    // The values are listed column by column, as they are pushed below. The third set has a single
    // infinity among finite values near the largest double, and the fourth a single NaN as its
    // leading entry.
    const std::vector<std::vector<double>> firsts = {
        {inf, inf, -inf, inf, inf, inf, -inf, -inf, inf},
        {inf, -inf, inf, inf, inf, -inf, inf, -inf, inf},
        {1.4e308, -3.2e307, -1.1e307, -6e306, 1.7e308, -1.8e307, -3e307, -4e307, inf},
        {std::numeric_limits<double>::quiet_NaN(), 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}};
    // Near the identity, as M - h J with a small h.
    const std::vector<double> regular = {1.02, -0.03, 0.01, 0.02, 0.97, -0.04, -0.01, 0.05, 1.03};
    for (std::size_t c = 0; c < firsts.size(); ++c) {
        SCOPED_TRACE(c);
        CompressedMatrix a(3, 3, 9);
        for (std::size_t j = 0; j < 3; ++j)
            for (std::size_t i = 0; i < 3; ++i) a.push_back(i, j, firsts[c][3 * j + i]);
        Matrix m(a);
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
        for (int round = 0; round < 3; ++round) {
            CompressedMatrix& v = boost::get<CompressedMatrix>(m);
            // The new values overwrite the stored ones in place, on the same full pattern. Round 0
            // follows the values that are not finite; rounds 1 and 2 scale the regular ones by
            // 1.01 and 1.02 and so follow pivots chosen for regular values.
            for (std::size_t k = 0; k < 9; ++k) v.value_data()[k] = regular[k] * (1.0 + 0.01 * round);
            MatrixFactor::refactor(factor, m);
            std::unique_ptr<MatrixFactor> fresh = MatrixFactor::create(m);
            // Exact agreement with a fresh factor shows that nothing of the first values is left
            // in the factor, neither in its pivots nor in its numbers.
            EXPECT_TRUE(sameSolves(*factor, *fresh, 3, 50u + round)) << "round " << round;
            const std::pair<double, double> e = refactoredAndFreshErrors(*factor, m, randomVector(3, 60));
            EXPECT_LE(e.first, ACCURACY_FACTOR * std::max(e.second, DBL_EPSILON)) << "round " << round;
        }
    }
}

TEST(MatrixFactorRefactor, EveryRefactorisationSolvesAsAccuratelyAsAFreshFactorisation)
{
    // Seeded random values on banded, random sparse and 2 by 2 patterns, each refactorised in
    // turn; every solve is compared with one through a fresh factorisation of its values.
    std::mt19937 gen(2027);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int refactorisations = 0;
    for (int trial = 0; trial < 60; ++trial) {
        // The trials take turns between the three patterns, 20 of each.
        Matrix start;
        if (trial % 3 == 0) {
            start = Matrix(bandedRandom(30, 3, 100 + trial));
        } else if (trial % 3 == 1) {
            CompressedMatrix a(20, 20);
            std::uniform_real_distribution<double> entry(-1.0, 1.0);
            for (std::size_t j = 0; j < 20; ++j)
                for (std::size_t i = 0; i < 20; ++i)
                    if (i == j || unit(gen) < 0.15) a.push_back(i, j, entry(gen) + (i == j ? 2.0 : 0.0));
            start = Matrix(a);
        } else {
            start = full2(1.0 + unit(gen), unit(gen), unit(gen), 1.0 + unit(gen));
        }
        const std::size_t n = boost::apply_visitor([](const auto& a) { return a.size1(); }, start);
        Matrix m(start);
        perturb(m, gen);
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
        for (int step = 0; step < 6; ++step) {
            // Goes back to the start values before perturbing, so the steps are independent sets
            // of values on one pattern, while the factor carries its state from one step to the
            // next.
            m = start;
            perturb(m, gen);
            MatrixFactor::refactor(factor, m);
            ++refactorisations;
            const std::pair<double, double> e = refactoredAndFreshErrors(*factor, m, randomVector(n, 70u + step));
            EXPECT_LE(e.first, ACCURACY_FACTOR * std::max(e.second, DBL_EPSILON))
                << "trial " << trial << " step " << step;
        }
    }
    // Sixty trials of six steps give 360, which guards against a trial that ends its loop early.
    EXPECT_EQ(refactorisations, 360);
}

TEST(MatrixFactorRefactor, EmptyFactorAndRefusedMatrices)
{
    Matrix empty = CompressedMatrix(0, 0);
    std::unique_ptr<MatrixFactor> factor;
    // A null factor is accepted: refactor then creates one.
    MatrixFactor::refactor(factor, empty);
    ASSERT_TRUE(factor);
    const MatrixFactor* kept = factor.get();
    MatrixFactor::refactor(factor, empty);
    // Matching order 0 counts as the same pattern, so the second call keeps the object.
    EXPECT_EQ(factor.get(), kept);
    Vector none(0);
    factor->solve(none, none);

    // A refused matrix throws as create does and leaves the factor as it was.
    Matrix wide = DenseMatrix(2, 3);
    try {
        MatrixFactor::refactor(factor, wide);
        ADD_FAILURE() << "no throw";
    } catch (const SimpleException& e) {
        EXPECT_EQ(e.identifier(), "Korvane:sparseLUfactor:sizeMismatch");
    }
    // The refused matrix has to be detected before the old factor is given up, so that the caller
    // still owns a factor after the exception.
    EXPECT_EQ(factor.get(), kept);
}

TEST(MatrixFactorTestSeam, CountsCreateAndSolveCalls)
{
    MatrixFactorCounts::reset();
    Matrix m(randomDense(3, 2));
    std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
    Vector b(3, 1.0), x(3);
    factor->solve(x, b);
    factor->solve(x, b);
    Vector wrong(2);
    // The failing calls are made on purpose, as the counts include calls that end in an exception:
    // two creates, one of them refused, and three solves, one of them with a wrong size.
    identifierOfSolve(*factor, wrong, b);
    identifierOfCreate(Matrix(DenseMatrix(2, 3)));
    EXPECT_EQ(MatrixFactorCounts::creates(), 2u);
    EXPECT_EQ(MatrixFactorCounts::solves(), 3u);
}

TEST(MatrixFactorTestSeam, CountsTheSolvesOfEveryThreadAlsoAfterItHasEnded)
{
    // Solves on four threads at once, each with its own factor, and on this one: once the
    // threads have ended, the count is the total of all, and it goes on from there until a
    // reset.
    MatrixFactorCounts::reset();
    Matrix m(randomDense(3, 5));
    std::unique_ptr<MatrixFactor> here = MatrixFactor::create(m);
    Vector b(3, 1.0), x(3);
    here->solve(x, b);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // All the threads create from the one m at the same time, so create must not write to its
        // argument. Each thread has its own factor and vectors.
        threads.emplace_back([&m] {
            std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
            Vector bt(3, 1.0), xt(3);
            for (int i = 0; i < 250; ++i) factor->solve(xt, bt);
        });
    }
    // The count is read only after the joins, when every thread has finished. It is then 1 + 4 *
    // 250 = 1001.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(MatrixFactorCounts::solves(), 1001u);
    here->solve(x, b);
    EXPECT_EQ(MatrixFactorCounts::solves(), 1002u);
    MatrixFactorCounts::reset();
    EXPECT_EQ(MatrixFactorCounts::solves(), 0u);
    // Solving again after the reset shows that the count restarts from 0 and does not bring back
    // what the ended threads had added.
    here->solve(x, b);
    EXPECT_EQ(MatrixFactorCounts::solves(), 1u);
}

TEST(MatrixFactorTestSeam, OverrideThrowsChosenExceptionAtSolveOrCreateAndNests)
{
    Matrix m(randomDense(2, 1));
    Vector b(2, 1.0), x(2);
    {
        // By default the override lets create succeed and hands out a factor that throws the given
        // exception at solve.
        ScopedFactorOverride atSolve(SimpleException("Korvane:sparseLUfactor:solveFailed", "injected"));
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
        EXPECT_EQ(identifierOfSolve(*factor, x, b), "Korvane:sparseLUfactor:solveFailed");
        {
            // Installed on top of the first override and removed at the end of this block, which
            // brings the outer one back into force, as the factor made next shows.
            ScopedFactorOverride atCreate(SimpleException("Other:id", "injected"),
                                          ScopedFactorOverride::ThrowAt::Create);
            EXPECT_EQ(identifierOfCreate(m), "Other:id");
        }
        std::unique_ptr<MatrixFactor> again = MatrixFactor::create(m);
        EXPECT_EQ(identifierOfSolve(*again, x, b), "Korvane:sparseLUfactor:solveFailed");
    }
    // With both overrides gone, create makes working factors again for the same matrix.
    std::unique_ptr<MatrixFactor> real = MatrixFactor::create(m);
    EXPECT_EQ(identifierOfSolve(*real, x, b), "");
}

TEST(MatrixFactorTestSeam, OverrideWithACustomFactory)
{
    int made = 0;
    // The factory gets the caller's matrix by reference and may replace it, and create passes on
    // even a null result. The counter is declared before the override, so it outlives the lambda
    // that refers to it.
    ScopedFactorOverride custom([&made](Matrix& m) {
        ++made;
        m = DenseMatrix(1, 1, 1.0);
        return std::unique_ptr<MatrixFactor>();
    });
    Matrix m(randomDense(2, 1));
    EXPECT_FALSE(MatrixFactor::create(m));
    EXPECT_EQ(made, 1);
}

TEST(MatrixFactorTestSeam, RefactorGoesThroughAnInstalledFactory)
{
    Matrix m(laplacian2d(4, 4));
    std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
    ScopedFactorOverride atSolve(SimpleException("Korvane:sparseLUfactor:solveFailed", "injected"));
    // The factor already fits this pattern and could have been refactorised in place. The
    // installed factory takes precedence, so that code which only refactorises can be tested for
    // failing solves as well.
    MatrixFactor::refactor(factor, m);
    Vector b(16, 1.0), x(16);
    EXPECT_EQ(identifierOfSolve(*factor, x, b), "Korvane:sparseLUfactor:solveFailed");
}

// The well-formedness check: one case per condition.
struct FormCase {
    const char* name;
    std::function<Matrix()> make;
    // The order asked of isWellFormed, which may differ from the size of the matrix.
    std::size_t n;
    bool expected;
};

CompressedMatrix tridiagonal(std::size_t n)
{
    // Stores 3n - 2 entries. For n = 4 the column pointers are 0, 2, 5, 8, 10 and the rows are 0
    // 1, 0 1 2, 1 2 3 and 2 3; the cases below each damage one of these numbers.
    CompressedMatrix a(n, n);
    for (std::size_t j = 0; j < n; ++j) {
        if (j > 0) a.push_back(j - 1, j, 1.0);
        a.push_back(j, j, 2.0);
        if (j + 1 < n) a.push_back(j + 1, j, 1.0);
    }
    return a;
}

TEST(MatrixWellFormed, ChecksShapeAndCompressedStorage)
{
    const FormCase cases[] = {
        {"dense n by n", [] { return Matrix(DenseMatrix(3, 3)); }, 3, true},
        {"dense 0 by 0", [] { return Matrix(DenseMatrix(0, 0)); }, 0, true},
        {"dense wrong rows", [] { return Matrix(DenseMatrix(2, 3)); }, 3, false},
        {"dense wrong columns", [] { return Matrix(DenseMatrix(3, 2)); }, 3, false},
        {"dense of another order", [] { return Matrix(DenseMatrix(4, 4)); }, 3, false},
        {"dense with short storage",
         [] { return Matrix(DenseMatrix(2, 2, DenseMatrix::array_type(3, 0.0))); }, 2, false},
        {"compressed tridiagonal", [] { return Matrix(tridiagonal(4)); }, 4, true},
        {"compressed without entries, any n", [] { return Matrix(CompressedMatrix(6, 6)); }, 6, true},
        {"compressed trailing empty columns",
         [] {
             CompressedMatrix a(4, 4);
             // Only column 0 holds an entry, so the pointers of the later columns are unset. The
             // check has to take those columns as empty and must not judge the unset values.
             a(2, 0) = 1.0;
             return Matrix(a);
         },
         4, true},
        {"compressed wrong size", [] { return Matrix(tridiagonal(4)); }, 5, false},
        {"compressed not square", [] { return Matrix(CompressedMatrix(4, 3)); }, 4, false},
        {"compressed unordered rows",
         [] {
             CompressedMatrix a = tridiagonal(4);
             // Column 0 now lists its rows as 1, 0.
             std::swap(a.index2_data()[0], a.index2_data()[1]);
             return Matrix(a);
         },
         4, false},
        {"compressed repeated row",
         [] {
             CompressedMatrix a = tridiagonal(4);
             // Column 0 now lists row 0 twice, so the rows have to increase strictly.
             a.index2_data()[1] = a.index2_data()[0];
             return Matrix(a);
         },
         4, false},
        {"compressed row index out of range",
         [] {
             CompressedMatrix a = tridiagonal(4);
             // Turns the last row index from 3 into 4, one past the last row of an order 4 matrix.
             a.index2_data()[a.nnz() - 1] = 4;
             return Matrix(a);
         },
         4, false},
        {"compressed column pointers past the stored count",
         [] {
             CompressedMatrix a = tridiagonal(4);
             // The last pointer becomes 11 while 10 entries are stored, so a reader that trusted
             // it would run past them.
             a.index1_data()[4] = a.nnz() + 1;
             return Matrix(a);
         },
         4, false},
        {"compressed decreasing column pointers",
         [] {
             CompressedMatrix a = tridiagonal(4);
             // The pointers now begin 0, 2, 1, which would give column 1 a negative length.
             a.index1_data()[2] = a.index1_data()[1] - 1;
             return Matrix(a);
         },
         4, false},
        {"compressed first column pointer not 0",
         [] {
             CompressedMatrix a = tridiagonal(4);
             // With a first pointer of 1, the entry at position 0 would belong to no column.
             a.index1_data()[0] = 1;
             return Matrix(a);
         },
         4, false},
    };
    for (const FormCase& c : cases) {
        EXPECT_EQ(isWellFormed(c.make(), c.n), c.expected) << c.name;
    }
}

}  // namespace
