// The two LUs of compressed matrices: KLU for patterns of little fill, UMFPACK for those of
// high fill and much work per entry (grids), and what both keep: solutions to round-off,
// singular matrices reported at solve, changed patterns analysed afresh, copies that continue
// bit for bit, refactorisations and solves that allocate nothing.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AllocationCounter.hpp"
#include "TestMatrices.hpp"
#include "TestVectors.hpp"
#include "tarsk/kernel/solver.hpp"
#include "tarsk/kernel/solver/VariableNdf.hpp"
#include "tarsk/kernel/util/Matrix.hpp"
#include "tarsk/kernel/util/MatrixFactor.hpp"
#include "tarsk/kernel/util/MatrixFactorTesting.hpp"
#include "tarsk/kernel/util/Vector.hpp"
#include "vantreo/system/Exceptions.hpp"

namespace {

using test_matrices::identifierOfSolve;
using test_vectors::randomVector;

namespace ks = tarsk::kernel::solver;
namespace li = tarsk::kernel::solver::linearly_implicit;

using tarsk::kernel::util::CompressedMatrix;
using tarsk::kernel::util::DenseMatrix;
using tarsk::kernel::util::Matrix;
using tarsk::kernel::util::MatrixFactor;
using tarsk::kernel::util::MatrixFactorCounts;
using tarsk::kernel::util::ScopedSparseLu;
using tarsk::kernel::util::SparseLu;
using tarsk::kernel::util::SparseLuChoice;
using tarsk::kernel::util::Vector;
using Vantreo::System::SimpleException;

const char* const FACTOR_FAILED = "Korvane:sparseLUfactor:factorFailed";

const char* luName(SparseLu lu) { return lu == SparseLu::Umfpack ? "UMFPACK" : "KLU"; }

// Two unknowns per point of an N by N periodic grid, each coupled to its own kind at the four
// neighbours and to the other unknown of its point (the pattern of a 2-D reaction-diffusion
// Jacobian). Values: diagonal `diagonal`, the rest drawn from [-1, 1] (seeded).
CompressedMatrix grid2d(std::size_t N, double diagonal, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    const std::size_t points = N * N, n = 2 * points;
    CompressedMatrix a(n, n, 6 * n);
    std::vector<std::size_t> column;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t p = j / 2, i = p % N, k = p / N, other = j % 2 == 0 ? j + 1 : j - 1;
        const std::size_t neighbours[4] = {k * N + (i + N - 1) % N, k * N + (i + 1) % N, ((k + N - 1) % N) * N + i,
                                           ((k + 1) % N) * N + i};
        column.assign({j, other});
        for (std::size_t q : neighbours) column.push_back(2 * q + j % 2);
        std::sort(column.begin(), column.end());
        column.erase(std::unique(column.begin(), column.end()), column.end());
        for (std::size_t r : column) a.push_back(r, j, r == j ? diagonal : dist(gen));
    }
    return a;
}

// Two unknowns per point of a line of N points, coupled to their kind at the two neighbours
// (the pattern of a 1-D reaction-diffusion Jacobian): banded.
CompressedMatrix line1d(std::size_t N, double diagonal, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    const std::size_t n = 2 * N;
    CompressedMatrix a(n, n, 4 * n);
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t lower = j >= 2 ? j - 2 : j, upper = j + 2 < n ? j + 2 : j;
        if (lower != j) a.push_back(lower, j, dist(gen));
        if (j % 2 == 1) a.push_back(j - 1, j, dist(gen));
        a.push_back(j, j, diagonal);
        if (j % 2 == 0) a.push_back(j + 1, j, dist(gen));
        if (upper != j) a.push_back(upper, j, dist(gen));
    }
    return a;
}

CompressedMatrix withValues(CompressedMatrix a, unsigned seed, double diagonal)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (auto c = a.begin2(); c != a.end2(); ++c)
        for (auto e = c.begin(); e != c.end(); ++e) *e = e.index1() == e.index2() ? diagonal : dist(gen);
    return a;
}

// x = A^-1 b by a dense LU with partial pivoting written out (the reference).
Vector denseSolve(const CompressedMatrix& c, const Vector& b)
{
    const std::size_t n = c.size1();
    std::vector<double> a(n * n, 0.0);
    for (auto col = c.begin2(); col != c.end2(); ++col)
        for (auto e = col.begin(); e != col.end(); ++e) a[e.index1() + n * e.index2()] = *e;
    std::vector<double> x(b.begin(), b.end());
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        for (std::size_t i = k + 1; i < n; ++i)
            if (std::fabs(a[i + k * n]) > std::fabs(a[p + k * n])) p = i;
        if (p != k) {
            for (std::size_t j = 0; j < n; ++j) std::swap(a[k + j * n], a[p + j * n]);
            std::swap(x[k], x[p]);
        }
        for (std::size_t i = k + 1; i < n; ++i) {
            const double l = a[i + k * n] / a[k + k * n];
            for (std::size_t j = k + 1; j < n; ++j) a[i + j * n] -= l * a[k + j * n];
            x[i] -= l * x[k];
        }
    }
    for (std::size_t k = n; k-- > 0;) {
        for (std::size_t j = k + 1; j < n; ++j) x[k] -= a[k + j * n] * x[j];
        x[k] /= a[k + k * n];
    }
    Vector out(n);
    std::copy(x.begin(), x.end(), out.begin());
    return out;
}

// max_i |x_i - y_i| / max_i |y_i|
double relativeDifference(const Vector& x, const Vector& y)
{
    double d = 0.0, s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        d = std::max(d, std::fabs(x(i) - y(i)));
        s = std::max(s, std::fabs(y(i)));
    }
    return d / s;
}

bool sameBits(const Vector& x, const Vector& y)
{
    return x.size() == y.size() && std::memcmp(&x[0], &y[0], x.size() * sizeof(double)) == 0;
}

const SparseLu BOTH[] = {SparseLu::Klu, SparseLu::Umfpack};

// ---------------------------------------------------------------------------------------------
// The choice.

TEST(SparseLuChoice, GridsOfHighFillTakeUmfpackBandedAndSmallPatternsKlu)
{
    struct Case {
        const char* name;
        CompressedMatrix matrix;
        SparseLu expected;
    };
    const Case cases[] = {
        {"2-D grid 96 x 96, two unknowns per point", grid2d(96, 8.0, 1), SparseLu::Umfpack},
        {"2-D grid 128 x 128, two unknowns per point", grid2d(128, 8.0, 2), SparseLu::Umfpack},
        {"2-D grid 16 x 16 (small)", grid2d(16, 8.0, 3), SparseLu::Klu},
        {"1-D line of 50000 points, two unknowns per point", line1d(50000, 8.0, 4), SparseLu::Klu},
        {"2-D five-point Laplacian 100 x 100", test_matrices::laplacian2d(100, 100), SparseLu::Klu},
        {"identity of order 10000", test_matrices::compressedIdentity(10000), SparseLu::Klu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SparseLuChoice::chosenFor(c.matrix), c.expected) << c.name;
    }
    // create takes the path of the choice (a large grid and a large band, factorised).
    for (std::size_t k : {0u, 3u}) {
        Matrix m(cases[k].matrix);
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
        EXPECT_EQ(SparseLuChoice::of(*factor), cases[k].expected) << cases[k].name;
        const std::size_t n = cases[k].matrix.size1();
        const Vector b = randomVector(n, 7);
        Vector x(n);
        factor->solve(x, b);
        Vector r(n, 0.0);
        for (auto col = cases[k].matrix.begin2(); col != cases[k].matrix.end2(); ++col)
            for (auto e = col.begin(); e != col.end(); ++e) r(e.index1()) += *e * x(e.index2());
        EXPECT_LT(relativeDifference(r, b), 1e-13) << cases[k].name;
    }
}

TEST(SparseLuChoice, AnImposedLuHoldsWhileItsScopeLastsAndNests)
{
    const CompressedMatrix small = grid2d(4, 8.0, 1);
    EXPECT_EQ(SparseLuChoice::chosenFor(small), SparseLu::Klu);
    {
        ScopedSparseLu umfpack(SparseLu::Umfpack);
        EXPECT_EQ(SparseLuChoice::chosenFor(small), SparseLu::Umfpack);
        {
            ScopedSparseLu klu(SparseLu::Klu);
            EXPECT_EQ(SparseLuChoice::chosenFor(grid2d(96, 8.0, 1)), SparseLu::Klu);
        }
        Matrix m(small);
        EXPECT_EQ(SparseLuChoice::of(*MatrixFactor::create(m)), SparseLu::Umfpack);
    }
    EXPECT_EQ(SparseLuChoice::chosenFor(small), SparseLu::Klu);
}

// ---------------------------------------------------------------------------------------------
// What both LUs keep (each imposed on small matrices, so that a dense LU can check them).

TEST(SparseLuPaths, SolutionsAgreeWithADenseLu)
{
    for (SparseLu lu : BOTH) {
        ScopedSparseLu imposed(lu);
        const CompressedMatrix matrices[] = {grid2d(6, 8.0, 11), grid2d(8, 0.5, 12), line1d(40, 0.25, 13),
                                             test_matrices::laplacian2d(9, 7)};
        for (const CompressedMatrix& c : matrices) {
            Matrix m(c);
            std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
            ASSERT_EQ(SparseLuChoice::of(*factor), lu);
            const Vector b = randomVector(c.size1(), 5);
            Vector x(c.size1());
            factor->solve(x, b);
            EXPECT_LT(relativeDifference(x, denseSolve(c, b)), 1e-12) << luName(lu) << ", n = " << c.size1();
            // In place (x and b one vector) gives the same.
            Vector y(b);
            factor->solve(y, y);
            EXPECT_TRUE(sameBits(x, y)) << luName(lu);
        }
    }
}

TEST(SparseLuPaths, SingularValuesAreReportedAtSolveAndLaterValuesRecover)
{
    const std::size_t N = 5, n = 2 * N * N;
    const CompressedMatrix good = grid2d(N, 8.0, 21);
    // Numerically singular: one column zero. Not finite: one entry NaN or infinite.
    CompressedMatrix zeroColumn(good), withNaN(good), withInf(good);
    for (std::size_t k = good.index1_data()[3]; k < good.index1_data()[4]; ++k) zeroColumn.value_data()[k] = 0.0;
    withNaN.value_data()[7] = std::numeric_limits<double>::quiet_NaN();
    withInf.value_data()[9] = std::numeric_limits<double>::infinity();
    const Vector b = randomVector(n, 3);
    for (SparseLu lu : BOTH) {
        ScopedSparseLu imposed(lu);
        // UMFPACK does not factorise values that are not finite; KLU's factors of them are not
        // numbers, which the integrators see in the solution.
        std::vector<const CompressedMatrix*> bads = {&zeroColumn};
        if (lu == SparseLu::Umfpack) bads.insert(bads.end(), {&withNaN, &withInf});
        for (const CompressedMatrix* bad : bads) {
            // create does not throw; solve reports the failed factorisation.
            Matrix m(*bad);
            std::unique_ptr<MatrixFactor> factor;
            ASSERT_NO_THROW(factor = MatrixFactor::create(m)) << luName(lu);
            Vector x(n);
            EXPECT_EQ(identifierOfSolve(*factor, x, b), FACTOR_FAILED) << luName(lu);
            // The same pattern with sound values is refactorised on the kept analysis and solves.
            const std::size_t analyses = MatrixFactorCounts::analyses();
            Matrix next(good);
            MatrixFactor::refactor(factor, next);
            EXPECT_EQ(MatrixFactorCounts::analyses(), analyses) << luName(lu);
            ASSERT_EQ(identifierOfSolve(*factor, x, b), "") << luName(lu);
            EXPECT_LT(relativeDifference(x, denseSolve(good, b)), 1e-12) << luName(lu);
            // And back to the bad values: reported again, not solved with the previous factors.
            MatrixFactor::refactor(factor, m);
            EXPECT_EQ(identifierOfSolve(*factor, x, b), FACTOR_FAILED) << luName(lu);
        }
    }
}

TEST(SparseLuPaths, SamePatternKeepsTheAnalysisAndAChangedPatternIsAnalysedAfresh)
{
    for (SparseLu lu : BOTH) {
        ScopedSparseLu imposed(lu);
        const CompressedMatrix first = grid2d(6, 8.0, 31);
        Matrix m(first);
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
        const MatrixFactor* held = factor.get();
        const std::size_t analyses = MatrixFactorCounts::analyses();
        const std::size_t refactorisations = MatrixFactorCounts::refactorisations();
        const std::size_t umfpack = SparseLuChoice::umfpackFactorisations();

        // New values on the same pattern: the same factor, no new analysis.
        const CompressedMatrix second = withValues(first, 32, 6.0);
        Matrix m2(second);
        MatrixFactor::refactor(factor, m2);
        EXPECT_EQ(factor.get(), held) << luName(lu);
        EXPECT_EQ(MatrixFactorCounts::analyses(), analyses) << luName(lu);
        EXPECT_EQ(MatrixFactorCounts::refactorisations(), refactorisations + 1) << luName(lu);
        EXPECT_EQ(SparseLuChoice::umfpackFactorisations(), umfpack + (lu == SparseLu::Umfpack ? 1 : 0));
        const Vector b = randomVector(second.size1(), 4);
        Vector x(second.size1());
        factor->solve(x, b);
        EXPECT_LT(relativeDifference(x, denseSolve(second, b)), 1e-12) << luName(lu);

        // Another pattern of the same order (one entry left out), and another order: analysed afresh.
        CompressedMatrix fewer(second.size1(), second.size2(), second.nnz());
        bool dropped = false;
        for (auto c = second.begin2(); c != second.end2(); ++c)
            for (auto e = c.begin(); e != c.end(); ++e) {
                if (!dropped && e.index1() != e.index2()) {
                    dropped = true;
                    continue;
                }
                fewer.push_back(e.index1(), e.index2(), *e);
            }
        const CompressedMatrix larger = grid2d(7, 8.0, 33);
        for (const CompressedMatrix* other : {static_cast<const CompressedMatrix*>(&fewer), &larger}) {
            const std::size_t before = MatrixFactorCounts::analyses();
            Matrix mo(*other);
            MatrixFactor::refactor(factor, mo);
            EXPECT_EQ(MatrixFactorCounts::analyses(), before + 1) << luName(lu);
            EXPECT_EQ(SparseLuChoice::of(*factor), lu);
            const Vector bo = randomVector(other->size1(), 6);
            Vector xo(other->size1());
            factor->solve(xo, bo);
            EXPECT_LT(relativeDifference(xo, denseSolve(*other, bo)), 1e-12) << luName(lu);
        }
    }
}

TEST(SparseLuPaths, UmfpackCopyContinuesBitForBit)
{
    ScopedSparseLu imposed(SparseLu::Umfpack);
    const CompressedMatrix first = grid2d(8, 4.0, 41);
    Matrix m(first);
    std::unique_ptr<MatrixFactor> source = MatrixFactor::create(m);
    // The source refactorised on its kept analysis, then copied.
    Matrix m2(withValues(first, 42, 0.3));
    MatrixFactor::refactor(source, m2);
    std::unique_ptr<MatrixFactor> copy = source->clone();
    ASSERT_TRUE(copy);
    EXPECT_EQ(SparseLuChoice::of(*copy), SparseLu::Umfpack);
    const Vector b = randomVector(first.size1(), 8);
    Vector xs(first.size1()), xc(first.size1());
    source->solve(xs, b);
    copy->solve(xc, b);
    EXPECT_TRUE(sameBits(xs, xc));
    // Both refactorised with the same values go on alike.
    Matrix m3(withValues(first, 43, 0.2));
    MatrixFactor::refactor(source, m3);
    MatrixFactor::refactor(copy, m3);
    source->solve(xs, b);
    copy->solve(xc, b);
    EXPECT_TRUE(sameBits(xs, xc));
    // The copy is a factor of its own: it outlives its source.
    source.reset();
    copy->solve(xc, b);
    EXPECT_TRUE(sameBits(xs, xc));
}

TEST(SparseLuPaths, RefactorAndSolveAllocateNothing)
{
    for (SparseLu lu : BOTH) {
        ScopedSparseLu imposed(lu);
        const CompressedMatrix first = grid2d(8, 8.0, 51);
        Matrix m(first);
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(m);
        Matrix m2(withValues(first, 52, 7.0));
        const Vector b = randomVector(first.size1(), 9);
        Vector x(first.size1());
        std::size_t allocations;
        {
            allocation_counter::Scope scope;
            MatrixFactor::refactor(factor, m2);
            factor->solve(x, b);
            factor->solve(x, x);
            allocations = scope.count();
        }
        EXPECT_EQ(allocations, 0u) << luName(lu);
    }
}

// ---------------------------------------------------------------------------------------------
// VariableNdf on a 2-D reaction-diffusion problem (a Brusselator on a periodic N by N grid).

struct Brusselator2d {
    explicit Brusselator2d(std::size_t N) : N(N), n(2 * N * N), c(0.1 * double(N) * double(N)) {}

    std::size_t neighbour(std::size_t p, std::size_t k) const
    {
        const std::size_t i = p % N, j = p / N;
        switch (k) {
        case 0: return j * N + (i + N - 1) % N;
        case 1: return j * N + (i + 1) % N;
        case 2: return ((j + N - 1) % N) * N + i;
        default: return ((j + 1) % N) * N + i;
        }
    }

    void rhs(Vector& dy, const Vector& y) const
    {
        for (std::size_t p = 0; p < N * N; ++p) {
            double su = -4.0 * y[2 * p], sv = -4.0 * y[2 * p + 1];
            for (std::size_t k = 0; k < 4; ++k) {
                su += y[2 * neighbour(p, k)];
                sv += y[2 * neighbour(p, k) + 1];
            }
            const double u = y[2 * p], v = y[2 * p + 1], uuv = u * u * v;
            dy[2 * p] = c * su + 1.0 + uuv - 4.4 * u;
            dy[2 * p + 1] = c * sv + 3.4 * u - uuv;
        }
    }

    li::Equations equations(double rtol) const
    {
        li::Equations eq;
        eq.numEquations = n;
        const Brusselator2d self = *this;
        eq.f = li::ValuesFcn([self](Vector& dy, double, const Vector& y) {
            self.rhs(dy, y);
            return 0;
        });
        eq.absTol = li::AbsTolFcn([rtol](Vector& atol, double, const Vector&) {
            for (std::size_t i = 0; i < atol.size(); ++i) atol[i] = rtol;
        });
        // The pattern: by column, the point's two unknowns and the column's kind at the
        // neighbours; the Jacobian's values are given in its storage order.
        CompressedMatrix pattern(n, n, 6 * n);
        std::vector<std::size_t> column, rowOf, columnOf;
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t p = j / 2;
            column.assign({2 * p, 2 * p + 1});
            for (std::size_t k = 0; k < 4; ++k) column.push_back(2 * neighbour(p, k) + j % 2);
            std::sort(column.begin(), column.end());
            column.erase(std::unique(column.begin(), column.end()), column.end());
            for (std::size_t r : column) {
                pattern.push_back(r, j, 0.0);
                rowOf.push_back(r);
                columnOf.push_back(j);
            }
        }
        const double cc = c;
        eq.jacobian = li::JacobianSpec(
            li::ValuesFcn([cc, rowOf, columnOf](Vector& values, double, const Vector& y) {
                for (std::size_t k = 0; k < rowOf.size(); ++k) {
                    const std::size_t i = rowOf[k], j = columnOf[k], p = j / 2;
                    const double u = y[2 * p], v = y[2 * p + 1];
                    double value = cc;  // a neighbour
                    if (i / 2 == p) {
                        const bool du = j % 2 == 0, fu = i % 2 == 0;
                        if (fu && du) value = 2.0 * u * v - 4.4;
                        if (!fu && du) value = 3.4 - 2.0 * u * v;
                        if (fu && !du) value = u * u;
                        if (!fu && !du) value = -u * u;
                        if (i == j) value -= 4.0 * cc;
                    }
                    values[k] = value;
                }
                return 0;
            }),
            pattern);
        return eq;
    }

    ks::InitialConditions initialConditions() const
    {
        ks::InitialConditions ic{0.0, Vector(n), Vector(n)};
        for (std::size_t j = 0; j < N; ++j)
            for (std::size_t i = 0; i < N; ++i) {
                const double x = double(i) / double(N), yy = double(j) / double(N);
                ic.y0[2 * (j * N + i)] = 22.0 * yy * std::pow(1.0 - yy, 1.5);
                ic.y0[2 * (j * N + i) + 1] = 27.0 * x * std::pow(1.0 - x, 1.5);
            }
        rhs(ic.yp0, ic.y0);
        return ic;
    }

    std::size_t N, n;
    double c;
};

TEST(SparseLuVariableNdf, AGridProblemOnUmfpackMatchesKluAllocatesNothingAndItsCloneContinuesBitForBit)
{
    const Brusselator2d problem(8);
    const double rtol = 1e-6, tEnd = 1.0;
    Vector end[2];
    for (SparseLu lu : BOTH) {
        ScopedSparseLu imposed(lu);
        const std::size_t umfpack = SparseLuChoice::umfpackFactorisations();
        ks::VariableNdf ndf(problem.equations(rtol), false);
        ndf.relTol(rtol);
        ndf.reset(problem.initialConditions());
        // The steps after reset allocate nothing, the first factorisation included (reset does not
        // know the direction, so the first step factorises the iteration matrix).
        const std::size_t analyses = MatrixFactorCounts::analyses();
        std::size_t allocations;
        {
            allocation_counter::Scope scope;
            while (ndf.timeRange().second < 0.5) ndf.step(tEnd);
            allocations = scope.count();
        }
        EXPECT_EQ(allocations, 0u) << luName(lu);
        EXPECT_EQ(MatrixFactorCounts::analyses() - analyses, 1u) << luName(lu);  // one pattern
        // Half way, a clone; both go on to the end.
        boost::shared_ptr<ks::Solver> clone = ndf.clone();
        while (ndf.timeRange().second != tEnd) ndf.step(tEnd);
        while (clone->timeRange().second != tEnd) clone->step(tEnd);
        EXPECT_TRUE(sameBits(ndf.state(), clone->state())) << luName(lu);
        EXPECT_EQ(SparseLuChoice::umfpackFactorisations() > umfpack, lu == SparseLu::Umfpack) << luName(lu);
        end[lu == SparseLu::Umfpack ? 1 : 0] = ndf.state();
    }
    // The two LUs differ only by round-off, and so do the integrations.
    EXPECT_LT(relativeDifference(end[1], end[0]), 1e-10);
}

}  // namespace
