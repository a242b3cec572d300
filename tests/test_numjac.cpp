// The forward-difference Jacobian NumJac: accuracy against analytic Jacobians, the number of
// function calls with and without a sparsity pattern, status and input handling, copies.
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tarsk/kernel/util/Matrix.hpp"
#include "tarsk/kernel/util/NumJac.hpp"
#include "tarsk/kernel/util/Vector.hpp"

namespace {

using tarsk::kernel::util::CompressedMatrix;
using tarsk::kernel::util::NumJac;
using tarsk::kernel::util::Vector;

// A fully coupled nonlinear function: f_i = sum_j a_ij sin(y_j) + y_i^3 + y_i exp(y_{i+1}).
struct Coupled {
    std::size_t n;
    int* calls;
    // The remainder runs from 0 to 6, so a coefficient lies between -2.5 and 3.5 and is never
    // zero: a(0, 0) = -2.5 and a(1, 2) = 0.5 + 13 % 7 - 3 = 3.5. Every sine term therefore reaches
    // every row.
    static double a(std::size_t i, std::size_t j) { return 0.5 + double((3 * i + 5 * j) % 7) - 3.0; }
    int operator()(Vector& out, double t, const Vector& y) const
    {
        // The count goes through a pointer because this operator is const and the functor is
        // handed over by value; every copy adds to the test's own counter.
        ++*calls;
        for (std::size_t i = 0; i < n; ++i) {
            double s = 0.0;
            for (std::size_t j = 0; j < n; ++j) s += a(i, j) * std::sin(y(j));
            out(i) = s + y(i) * y(i) * y(i) + y(i) * std::exp(y((i + 1) % n)) + t;
        }
        return 0;
    }
    double jacobian(std::size_t i, std::size_t j, const Vector& y) const
    {
        double v = a(i, j) * std::cos(y(j));
        const std::size_t next = (i + 1) % n;
        if (i == j) v += 3.0 * y(i) * y(i) + std::exp(y(next));
        if (j == next) v += y(i) * std::exp(y(next));
        return v;
    }
};

// A tridiagonal nonlinear function: f_i = y_{i-1} y_i - y_i^2 + sin(y_{i+1}).
struct Banded {
    std::size_t n;
    int* calls;
    int operator()(Vector& out, double, const Vector& y) const
    {
        ++*calls;
        for (std::size_t i = 0; i < n; ++i) {
            double v = -y(i) * y(i);
            if (i > 0) v += y(i - 1) * y(i);
            if (i + 1 < n) v += std::sin(y(i + 1));
            out(i) = v;
        }
        return 0;
    }
    double jacobian(std::size_t i, std::size_t j, const Vector& y) const
    {
        if (j + 1 == i) return y(i);
        if (j == i) return (i > 0 ? y(i - 1) : 0.0) - 2.0 * y(i);
        if (j == i + 1) return std::cos(y(i + 1));
        return 0.0;
    }
};

CompressedMatrix tridiagonalPattern(std::size_t n)
{
    // push_back only appends, so the entries have to come in storage order: column after column
    // with rows increasing. The zeros are stored all the same and mark positions; there are 3n - 2
    // of them for n >= 1, such as 7 for n = 3.
    CompressedMatrix p(n, n);
    for (std::size_t j = 0; j < n; ++j) {
        if (j > 0) p.push_back(j - 1, j, 0.0);
        p.push_back(j, j, 0.0);
        if (j + 1 < n) p.push_back(j + 1, j, 0.0);
    }
    return p;
}

// A point with zero, negative, small and large components.
Vector testPoint(std::size_t n)
{
    Vector y(n);
    const double samples[] = {0.0, -0.7, 1.3, 1e-9, 4.0, -2.5, 0.25, 30.0};
    // The samples repeat every eight components, slightly stretched so that repeats differ: y(1) =
    // -0.7 * 1.001 and y(9) = -0.7 * 1.009. The 30.0 stays exact, and the 0.0 remains zero
    // whatever the factor.
    for (std::size_t i = 0; i < n; ++i) y(i) = samples[i % 8] * (i % 8 == 7 ? 1.0 : 1.0 + 1e-3 * double(i));
    return y;
}

TEST(NumJac, DenseMatchesAnalyticJacobianWithNPlusOneCalls)
{
    const std::size_t n = 7;
    int calls = 0;
    const Coupled f{n, &calls};
    NumJac numjac(NumJac::Function(f), n);
    Vector y = testPoint(n);
    y(6) = 1.5;  // keep exp moderate
    Vector values(n * n, -99.0);
    ASSERT_EQ(numjac(values, 0.5, y), 0);
    EXPECT_EQ(calls, int(n + 1));
    EXPECT_EQ(numjac.evaluationsPerJacobian(), n + 1);
    double scale = 0.0, err = 0.0;
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) {
            const double exact = f.jacobian(i, j, y);
            scale = std::max(scale, std::fabs(exact));
            err = std::max(err, std::fabs(values(i + j * n) - exact));  // column by column
        }
    // The worst absolute error is measured against the largest entry, so a tiny entry is not held
    // to a relative accuracy of its own.
    EXPECT_LE(err / scale, 1e-6);
}

TEST(NumJac, TridiagonalPatternOfOrderThousandCostsFourCalls)
{
    const std::size_t n = 1000;
    int calls = 0;
    const Banded f{n, &calls};
    const CompressedMatrix pattern = tridiagonalPattern(n);
    NumJac numjac(NumJac::Function(f), n, pattern);
    // Column j touches rows j - 1 to j + 1 and column j + 3 touches j + 2 to j + 4, so columns
    // with the same j % 3 can be perturbed together. Three groups plus the base call give 4,
    // whether n is 50 or 1000. The count is known before a Jacobian is computed.
    EXPECT_EQ(numjac.evaluationsPerJacobian(), 4u);
    const Vector y = testPoint(n);
    Vector values(pattern.nnz(), -99.0);
    ASSERT_EQ(numjac(values, 0.0, y), 0);
    EXPECT_EQ(calls, 4);

    // Stored entries in storage order: column by column, increasing rows.
    double scale = 0.0, err = 0.0;
    std::size_t k = 0;
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = (j > 0 ? j - 1 : 0); i <= std::min(j + 1, n - 1); ++i, ++k) {
            const double exact = f.jacobian(i, j, y);
            scale = std::max(scale, std::fabs(exact));
            err = std::max(err, std::fabs(values(k) - exact));
        }
    }
    ASSERT_EQ(k, values.size());
    EXPECT_LE(err / scale, 1e-6);
}

TEST(NumJac, BandedWithoutPatternMatchesToo)
{
    const std::size_t n = 12;
    int calls = 0;
    const Banded f{n, &calls};
    NumJac numjac(NumJac::Function(f), n);
    const Vector y = testPoint(n);
    Vector values(n * n);
    ASSERT_EQ(numjac(values, 0.0, y), 0);
    EXPECT_EQ(calls, int(n + 1));
    double scale = 0.0, err = 0.0;
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) {
            scale = std::max(scale, std::fabs(f.jacobian(i, j, y)));
            err = std::max(err, std::fabs(values(i + j * n) - f.jacobian(i, j, y)));
        }
    EXPECT_LE(err / scale, 1e-6);
}

// A linear f = A y with an irregular sparsity: grouping must never mix two columns that
// share a row, whatever the structure; columns without entries cost nothing.
TEST(NumJac, IrregularPatternRecoversEveryStoredEntry)
{
    const std::size_t n = 40;
    CompressedMatrix a(n, n);
    for (std::size_t j = 0; j < n; ++j) {
        // Columns 4, 13, 22 and 31 stay empty. Each of the other 36 has an entry in row 0 through
        // i == 0, so no two of them may be grouped.
        if (j % 9 == 4) continue;  // empty column
        for (std::size_t i = 0; i < n; ++i)
            if ((i * 7 + j * 3) % 11 == 0 || i == (j * 5) % n || i == 0) a(i, j) = 1.0 + double(i) - 0.5 * double(j);
    }
    int calls = 0;
    auto f = [&a, &calls, n](Vector& out, double, const Vector& y) {
        ++calls;
        for (std::size_t i = 0; i < n; ++i) out(i) = 0.0;
        for (auto c = a.begin2(); c != a.end2(); ++c)
            for (auto e = c.begin(); e != c.end(); ++e) out(e.index1()) += *e * y(e.index2());
        return 0;
    };
    CompressedMatrix pattern = a;
    NumJac numjac{NumJac::Function(f), n, pattern};
    Vector values(pattern.nnz());
    // Around y = 0 every difference holds one product a_ij * del_j, so a column perturbed
    // together with another that shares a row shows at once.
    ASSERT_EQ(numjac(values, 0.0, Vector(n, 0.0)), 0);
    EXPECT_EQ(std::size_t(calls), numjac.evaluationsPerJacobian());
    // With 36 columns that all share row 0, the cost is 1 + 36 = 37 calls; staying below 41
    // depends entirely on skipping the four empty columns.
    EXPECT_LT(numjac.evaluationsPerJacobian(), n + 1);
    // f is linear and zero at the origin, so the difference quotient has no truncation error and
    // the tolerance only has to cover rounding. The pattern is a copy of a, hence position k means
    // the same entry in both.
    for (std::size_t k = 0; k < values.size(); ++k)
        EXPECT_NEAR(values(k), a.value_data()[k], 1e-12 * (1.0 + std::fabs(a.value_data()[k]))) << k;
}

TEST(NumJac, PatternWithoutStoredEntriesMeansDense)
{
    const std::size_t n = 3;
    int calls = 0;
    const Banded f{n, &calls};
    // The dimensions of a pattern without entries do not matter: even 7 x 7 is accepted for n = 3,
    // whereas a pattern with entries has to be n x n.
    for (std::size_t size : {0u, 3u, 7u}) {
        NumJac numjac(NumJac::Function(f), n, CompressedMatrix(size, size));
        Vector values(n * n, -99.0);
        calls = 0;
        ASSERT_EQ(numjac(values, 0.0, testPoint(n)), 0) << size;
        EXPECT_EQ(calls, 4);
        EXPECT_NEAR(values(4), f.jacobian(1, 1, testPoint(n)), 1e-6);
    }
}

TEST(NumJac, ReturnsTheNonZeroStatusOfF)
{
    const std::size_t n = 4;
    // Call 1 is the evaluation at the unperturbed point, call 3 one with a perturbed column; in
    // both cases the dense variant must stop right there.
    for (int failingCall : {1, 3}) {
        int calls = 0;
        auto f = [&calls, failingCall](Vector& out, double, const Vector& y) {
            ++calls;
            for (std::size_t i = 0; i < out.size(); ++i) out(i) = y(i);
            return calls == failingCall ? 5 : 0;
        };
        NumJac dense(NumJac::Function(f), n);
        Vector values(n * n);
        EXPECT_EQ(dense(values, 0.0, testPoint(n)), 5);
        EXPECT_EQ(calls, failingCall);
        calls = 0;
        NumJac banded(NumJac::Function(f), n, tridiagonalPattern(n));
        Vector bandValues(tridiagonalPattern(n).nnz());
        EXPECT_EQ(banded(bandValues, 0.0, testPoint(n)), 5);
        // After a failure the next Jacobian starts from the unperturbed point again.
        calls = 100;
        Vector again(n * n);
        ASSERT_EQ(dense(again, 0.0, testPoint(n)), 0);
        EXPECT_NEAR(again(0), 1.0, 1e-7);
        EXPECT_NEAR(again(1), 0.0, 1e-7);
    }
}

TEST(NumJac, RefusesInputsThatDoNotFitWithoutTouchingValues)
{
    const std::size_t n = 3;
    int calls = 0;
    const Banded f{n, &calls};
    struct Case {
        const char* name;
        CompressedMatrix pattern;
        std::size_t values;
        std::size_t ySize;
    };
    CompressedMatrix unordered = tridiagonalPattern(n);
    // This turns the row indices of column 0 from 0, 1 into 1, 0, which breaks the increasing
    // order while the number of entries stays right.
    std::swap(unordered.index2_data()[0], unordered.index2_data()[1]);
    const Case cases[] = {
        {"pattern larger than n", tridiagonalPattern(4), tridiagonalPattern(4).nnz(), n},
        {"pattern smaller than n", tridiagonalPattern(2), tridiagonalPattern(2).nnz(), n},
        {"pattern with unordered rows", unordered, unordered.nnz(), n},
        {"too few values", tridiagonalPattern(n), tridiagonalPattern(n).nnz() - 1, n},
        {"too many values", tridiagonalPattern(n), n * n, n},
        {"y of another size", tridiagonalPattern(n), tridiagonalPattern(n).nnz(), n + 1},
    };
    for (const Case& c : cases) {
        calls = 0;
        // Construction accepts even a bad pattern; the refusal comes as a status from the call,
        // before f is evaluated.
        NumJac numjac(NumJac::Function(f), n, c.pattern);
        // The values live inside a larger buffer whose guard entries must stay untouched.
        std::vector<double> buffer(c.values + 2, -7.0);
        Vector values;
        // values uses the inner part of buffer as its storage, leaving one guard at each end.
        // buffer is declared first, so it outlives values.
        values.data().resize(c.values, buffer.data() + 1);
        EXPECT_NE(numjac(values, 0.0, testPoint(c.ySize)), 0) << c.name;
        EXPECT_EQ(calls, 0) << c.name;
        for (double v : buffer) EXPECT_EQ(v, -7.0) << c.name;
    }
    NumJac dense(NumJac::Function(f), n);
    Vector wrong(n * n + 1);
    EXPECT_NE(dense(wrong, 0.0, testPoint(n)), 0);
}

TEST(NumJac, FunctionThatResizesItsResultFails)
{
    // f reports success but shrinks its result from 3 components to 2, so the size has to be
    // checked after the call and not just the status.
    auto f = [](Vector& out, double, const Vector&) {
        out.resize(2);
        return 0;
    };
    NumJac numjac(NumJac::Function(f), 3);
    Vector values(9);
    EXPECT_EQ(numjac(values, 0.0, Vector(3, 1.0)), NumJac::INVALID_INPUT);
}

TEST(NumJac, CopyKeepsFunctionAndPatternOfItsOwn)
{
    const std::size_t n = 50;
    int calls = 0;
    std::unique_ptr<NumJac> copy;
    {
        // Both objects live on the heap and are destroyed before the copy runs; the original also
        // goes at the end of this block. The copy must therefore hold nothing that points into
        // them.
        std::unique_ptr<CompressedMatrix> pattern(new CompressedMatrix(tridiagonalPattern(n)));
        std::unique_ptr<NumJac::Function> fn(new NumJac::Function(Banded{n, &calls}));
        NumJac original(*fn, n, *pattern);
        copy.reset(new NumJac(original));
        pattern.reset();
        fn.reset();
    }
    const Vector y = testPoint(n);
    Vector values(tridiagonalPattern(n).nnz());
    ASSERT_EQ((*copy)(values, 0.0, y), 0);
    EXPECT_EQ(calls, 4);
    const Banded exact{n, &calls};
    EXPECT_NEAR(values(0), exact.jacobian(0, 0, y), 1e-6);

    // The target starts as a dense problem with 2 equations, so assignment has to replace size,
    // function and pattern together; the 148 values fit only the order-50 band.
    NumJac assigned(NumJac::Function(Banded{2, &calls}), 2);
    assigned = *copy;
    copy.reset();
    calls = 0;
    ASSERT_EQ(assigned(values, 0.0, y), 0);
    EXPECT_EQ(calls, 4);
}

TEST(NumJac, ZeroEquations)
{
    int calls = 0;
    // Without columns only the base call remains: 0 + 1 = 1.
    NumJac numjac(NumJac::Function(Banded{0, &calls}), 0);
    Vector values(0);
    EXPECT_EQ(numjac(values, 0.0, Vector(0)), 0);
    EXPECT_EQ(calls, 1);
}

}  // namespace
