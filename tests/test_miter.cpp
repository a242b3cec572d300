/*
 * Exercises Miter, which forms a*A + b*B + c*C from compressed or dense terms, factorises it in
 * update and reuses that factorisation in solve, whose status is 0, 1 or 2. Some tests use the
 * real factor and compare numbers, while others install a ScopedFactorOverride for as long as a
 * scope lasts, to log factor lifetimes or to throw. MatrixFactorCounts is shared between tests, so
 * a test resets it or compares with a value read beforehand. Allocation checks read their counts
 * inside a Scope block that encloses just the call being measured.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "AllocationCounter.hpp"
#include "linearly_implicit/MatrixOps.hpp"
#include "linearly_implicit/Miter.hpp"
#include "tarsk/kernel/solver/Exception.hpp"
#include "tarsk/kernel/util/MatrixFactorTesting.hpp"
#include "vantreo/system/Exceptions.hpp"
#include "TestMatrices.hpp"

namespace tarsk {
namespace kernel {
namespace solver {
namespace linearly_implicit {

// Hands out the factor pointer, so a test can tell a kept factor from a replaced one, and runs the
// merge without the factorisation that update adds. hasFactor is not the same as isFactored: after
// prepare the pointer is set while isFactored is still false.
class MiterTestAccess {
public:
    static bool hasFactor(const Miter& m) { return m.factor != nullptr; }
    static const util::MatrixFactor* factor(const Miter& m) { return m.factor.get(); }
    static void formCompressed(Miter& m, double a, const CompressedMatrix& A, double b,
                               const CompressedMatrix& B, double c, const CompressedMatrix& C)
    {
        m.formCompressed(a, A, b, B, c, C);
    }
};

namespace {

using test_matrices::compressedIdentity;
using test_matrices::laplacian2d;

using util::MatrixFactor;
using util::MatrixFactorCounts;
using util::ScopedFactorOverride;
using Vantreo::System::SimpleException;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

struct Entry {
    std::size_t row;
    std::size_t col;
    double value;
};

// A compressed n by n matrix with the given entries, pushed in column order.
CompressedMatrix compressed(std::size_t n, std::vector<Entry> entries)
{
    // push_back only appends to the storage, so entries have to arrive by column and by ascending
    // row within a column. Sorting here lets callers list them in any order. Two entries for one
    // position are not added together.
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
        return std::tie(x.col, x.row) < std::tie(y.col, y.row);
    });
    CompressedMatrix m(n, n, entries.size());
    for (const Entry& e : entries) m.push_back(e.row, e.col, e.value);
    return m;
}

// The stored entries of a compressed matrix in storage order.
std::vector<Entry> storedEntries(const CompressedMatrix& m)
{
    std::vector<Entry> out;
    for (std::size_t j = 0; j < m.size2(); ++j) {
        // filled1 counts the column pointers written so far, which can be fewer than size2 + 1
        // when the last columns are empty. A column beyond them gets nnz for both ends and so an
        // empty range. With entries only in columns 0 and 1 of a 5 by 5 matrix, columns 2 to 4 add
        // nothing.
        const std::size_t begin = j < m.filled1() ? m.index1_data()[j] : m.nnz();
        const std::size_t end = j + 1 < m.filled1() ? m.index1_data()[j + 1] : m.nnz();
        for (std::size_t k = begin; k < end; ++k) out.push_back({m.index2_data()[k], j, m.value_data()[k]});
    }
    return out;
}

// numEquations has to be set before a Miter is built from the result; construction without it
// throws boost::bad_get.
Equations problemOfSize(std::size_t n)
{
    Equations eq;
    eq.numEquations = n;
    return eq;
}

Vector vec(std::initializer_list<double> values)
{
    Vector v(values.size());
    std::size_t i = 0;
    for (double x : values) v[i++] = x;
    return v;
}

// NaN is unequal to itself, so a pair of NaNs is matched explicitly. The plain comparison treats
// 0.0 and -0.0 as equal; where the sign of a zero matters, the test compares signbit as well.
bool sameDouble(double x, double y) { return (std::isnan(x) && std::isnan(y)) || x == y; }

// A factor whose solve copies b into x (the identity), recording its construction and
// destruction in a shared log.
class LoggingFactor : public MatrixFactor {
public:
    // The log is held by reference and written once more by the destructor, so it must be declared
    // before any Miter that owns such a factor, and thereby outlive it.
    LoggingFactor(std::vector<std::string>& log, int id) : log(log), id(id)
    {
        log.push_back("create " + std::to_string(id));
    }
    ~LoggingFactor() override { log.push_back("delete " + std::to_string(id)); }
    void solve(Vector& x, const Vector& b) override
    {
        for (std::size_t i = 0; i < b.size(); ++i) x[i] = b[i];
    }

private:
    std::vector<std::string>& log;
    int id;
};

// A factor whose solve throws whatever the test hands it.
template <class E>
class ThrowingFactor : public MatrixFactor {
public:
    // The error is kept by its exact type E and copied by each throw, so solve can be called
    // repeatedly and the code around it meets an E, not a sliced base object.
    explicit ThrowingFactor(E error) : error(error) {}
    void solve(Vector&, const Vector&) override { throw error; }

private:
    E error;
};

// Differs from its base only in type, which lets a catch clause show whether the dynamic type
// survived Miter::solve.
class DerivedSimpleException : public SimpleException {
public:
    DerivedSimpleException() : SimpleException("Test:derived:failure", "a derived failure") {}
};

TEST(MiterTest, SolveBeforeUpdateOrAfterClearThrowsAndLeavesXAlone)
{
    Miter miter(problemOfSize(2));
    // 7 and 8 differ from b, so a write to x before the exception would show.
    Vector x = vec({7.0, 8.0});
    const Vector b = vec({1.0, 2.0});
    EXPECT_THROW(miter.solve(x, b), util::Exception<Tarsk::Solver::MiterSolveWithoutUpdate>);
    EXPECT_EQ(x[0], 7.0);
    EXPECT_EQ(x[1], 8.0);

    const Matrix I = compressedIdentity(2);
    miter.update(1.0, I, 0.0, I, 0.0, I);
    EXPECT_EQ(miter.solve(x, b), 0);
    miter.clear();
    EXPECT_FALSE(miter.isFactored());
    x = vec({7.0, 8.0});
    EXPECT_THROW(miter.solve(x, b), util::Exception<Tarsk::Solver::MiterSolveWithoutUpdate>);
    EXPECT_EQ(x[0], 7.0);
    // The matrix survives clear.
    EXPECT_EQ(boost::get<CompressedMatrix>(miter.getMatrix()).nnz(), 2u);
}

TEST(MiterTest, ConstructionWithoutSizeThrowsBadGet)
{
    Equations eq;
    // The missing size is reported by the constructor, so the failure does not wait for the first
    // update.
    EXPECT_THROW(Miter miter(eq), boost::bad_get);
}

TEST(MiterTest, CompressedCombinationMergesStoredEntriesAndKeepsZeros)
{
    const std::size_t n = 4;
    // a*A + b*B + c*C with a = 1, b = -0.5, c = 2:
    //  (0,0): 1 - 0.5*2        = 0    cancels, stays stored
    //  (1,1): -0.0 + 0         = 0    a stored zero stays stored
    //  (2,1): 2*NaN            = NaN  stored
    //  (3,3): 1*Inf - 0.5*Inf  = NaN  stored
    //  (2,2): 1 + 2*0.25       = 1.5
    //  (0,3): -0.5*4           = -2
    //  (3,0): 2*3              = 6
    //  (1,0): 1*5 - 0.5*2 + 2*1= 6
    const CompressedMatrix A = compressed(n, {{0, 0, 1.0}, {1, 1, -0.0}, {2, 2, 1.0}, {3, 3, Inf}, {1, 0, 5.0}});
    const CompressedMatrix B = compressed(n, {{0, 0, 2.0}, {0, 3, 4.0}, {3, 3, Inf}, {1, 0, 2.0}});
    const CompressedMatrix C = compressed(n, {{2, 1, NaN}, {2, 2, 0.25}, {3, 0, 3.0}, {1, 0, 1.0}});

    // Only the combination is checked here, so a stand-in factor takes it.
    std::vector<std::string> log;
    ScopedFactorOverride override([&](Matrix&) -> std::unique_ptr<MatrixFactor> {
        return std::unique_ptr<MatrixFactor>(new LoggingFactor(log, 1));
    });
    Miter miter(problemOfSize(n));
    miter.update(1.0, A, -0.5, B, 2.0, C);
    // which() is 1 for the compressed alternative of Matrix and 0 for the dense one.
    ASSERT_EQ(miter.getMatrix().which(), 1);
    const CompressedMatrix& M = boost::get<CompressedMatrix>(miter.getMatrix());
    EXPECT_EQ(M.size1(), n);
    EXPECT_EQ(M.size2(), n);
    // The list follows the order of storedEntries, by column and then by row, so both can be
    // compared index by index. Eight positions are expected although two of them hold 0: the union
    // of the three patterns decides what is stored, not the resulting values.
    const std::vector<Entry> expected = {{0, 0, 0.0}, {1, 0, 6.0},  {3, 0, 6.0}, {1, 1, 0.0},
                                         {2, 1, NaN}, {2, 2, 1.5},  {0, 3, -2.0}, {3, 3, NaN}};
    const std::vector<Entry> got = storedEntries(M);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].row, expected[k].row) << "entry " << k;
        EXPECT_EQ(got[k].col, expected[k].col) << "entry " << k;
        EXPECT_TRUE(sameDouble(got[k].value, expected[k].value)) << "entry " << k << ": " << got[k].value;
    }
    // With n = 4 these are five pointers, one start per column and the final end, so index1_data
    // can be read for each column without the fallback in storedEntries.
    EXPECT_EQ(M.filled1(), n + 1);
}

TEST(MiterTest, CombinationOfMatricesBuiltByElementInsertionReadsTheirColumnsCorrectly)
{
    // Element insertion leaves the column pointers of trailing empty columns unset.
    const std::size_t n = 5;
    // After the two insertions columns 2, 3 and 4 of A are empty, and zero has no entry at all. A
    // merge that trusted index1_data for each column would read pointers that were never set. The
    // identity supplies one entry in each of those columns, so a wrong range there changes the
    // result.
    CompressedMatrix A(n, n);
    A(1, 0) = 2.0;
    A(0, 1) = 3.0;
    CompressedMatrix zero(n, n);
    Miter miter(problemOfSize(n));
    const Matrix I = compressedIdentity(n);
    miter.update(1.0, I, 1.0, A, 1.0, zero);
    const std::vector<Entry> got = storedEntries(boost::get<CompressedMatrix>(miter.getMatrix()));
    const std::vector<Entry> expected = {{0, 0, 1.0}, {1, 0, 2.0}, {0, 1, 3.0}, {1, 1, 1.0},
                                         {2, 2, 1.0}, {3, 3, 1.0}, {4, 4, 1.0}};
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].row, expected[k].row);
        EXPECT_EQ(got[k].col, expected[k].col);
        EXPECT_EQ(got[k].value, expected[k].value);
    }
}

TEST(MiterTest, ThreeEmptyCompressedTermsGiveAnEmptyCompressedMatrix)
{
    const std::size_t n = 3;
    const CompressedMatrix zero(n, n);
    std::vector<std::string> log;
    // 99 and -1 cannot come out of the callback here, so they would reveal that no factor was ever
    // requested.
    std::size_t seenStored = 99;
    int seenWhich = -1;
    ScopedFactorOverride override([&](Matrix& m) -> std::unique_ptr<MatrixFactor> {
        seenWhich = m.which();
        seenStored = boost::get<CompressedMatrix>(m).nnz();
        return std::unique_ptr<MatrixFactor>(new LoggingFactor(log, 1));
    });
    Miter miter(problemOfSize(n));
    miter.update(1.0, zero, -1.0, zero, 1.0, zero);
    EXPECT_EQ(seenWhich, 1);
    EXPECT_EQ(seenStored, 0u);
    EXPECT_TRUE(miter.isFactored());
}

TEST(MiterTest, OneDenseTermMakesTheCombinationDense)
{
    const std::size_t n = 3;
    DenseMatrix Bd(n, n);
    // Fills Bd with 1 to 9 down the columns, so the nine positions all differ and a transposed
    // read is noticed. For example, Bd(2, 1) = 1 + 2 + 3 = 6.
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) Bd(i, j) = double(1 + i + 3 * j);
    const Matrix I = compressedIdentity(n);
    const Matrix B = Bd;
    const Matrix zero = CompressedMatrix(n, n);
    const double a = 2.0, b = -0.25;

    // Whichever position holds the dense term, the result is dense and equals the sum.
    const std::vector<std::tuple<const Matrix*, const Matrix*, const Matrix*>> orders = {
        {&I, &B, &zero}, {&B, &I, &zero}, {&zero, &I, &B}};
    for (const auto& order : orders) {
        Miter miter(problemOfSize(n));
        miter.update(a, *std::get<0>(order), b, *std::get<1>(order), 1.0, *std::get<2>(order));
        ASSERT_EQ(miter.getMatrix().which(), 0);
        const DenseMatrix& M = boost::get<DenseMatrix>(miter.getMatrix());
        ASSERT_EQ(M.size1(), n);
        ASSERT_EQ(M.size2(), n);
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t i = 0; i < n; ++i) {
                auto term = [&](const Matrix* m, double coeff) {
                    if (m == &I) return i == j ? coeff : 0.0;
                    if (m == &B) return coeff * Bd(i, j);
                    return 0.0;
                };
                // Small integers times 2, -0.25 or 1 are exact in binary floating point, as are
                // their sums, so the comparison needs no tolerance.
                const double want = (term(std::get<0>(order), a) + term(std::get<1>(order), b)) +
                                    term(std::get<2>(order), 1.0);
                EXPECT_EQ(M(i, j), want) << i << "," << j;
            }
        }
    }
}

TEST(MiterTest, AddScaledAddsStoredEntriesOnly)
{
    Matrix dest = DenseMatrix(2, 2, 1.0);
    // The single stored entry changes a single element: d(1, 0) = 1 + 3*2 = 7.
    Miter::addScaled(3.0, compressed(2, {{1, 0, 2.0}}), dest);
    // d refers to the matrix inside dest, so it shows the effect of the later calls too. That
    // holds as long as dest keeps its dense alternative.
    const DenseMatrix& d = boost::get<DenseMatrix>(dest);
    EXPECT_EQ(d(0, 0), 1.0);
    EXPECT_EQ(d(1, 0), 7.0);
    EXPECT_EQ(d(0, 1), 1.0);
    EXPECT_EQ(d(1, 1), 1.0);
    // An infinite coefficient does not turn unstored entries into NaN.
    Miter::addScaled(Inf, CompressedMatrix(2, 2), dest);
    EXPECT_EQ(d(0, 0), 1.0);
    // A dense matrix whose array is shorter than its shape is refused, not read past its end.
    Matrix shortSource = DenseMatrix(2, 2, 1.0);
    // The array now has 3 elements while the shape still calls for 4. The mismatch is refused both
    // when the matrix is the source and when it is the destination, and the refused source leaves
    // dest unchanged.
    boost::get<DenseMatrix>(shortSource).data().resize(3);
    EXPECT_THROW(Miter::addScaled(1.0, shortSource, dest), std::invalid_argument);
    EXPECT_THROW(Miter::addScaled(1.0, dest, shortSource), std::invalid_argument);
    EXPECT_EQ(d(0, 0), 1.0);
}

TEST(MiterTest, SolvesCompressedAndDenseSystems)
{
    // (I + J) x = b with J the 1-D Laplacian stencil; x = (1, 2, 3, 4).
    const std::size_t n = 4;
    std::vector<Entry> lap;
    // The guards drop the neighbour that would lie outside the matrix in the first and last row. i
    // > 0 has to be tested before i - 1 is formed, since an unsigned 0 - 1 wraps around. For n = 4
    // this gives 4 + 6 = 10 entries.
    for (std::size_t i = 0; i < n; ++i) {
        lap.push_back({i, i, -2.0});
        if (i > 0) lap.push_back({i, i - 1, 1.0});
        if (i + 1 < n) lap.push_back({i, i + 1, 1.0});
    }
    const CompressedMatrix J = compressed(n, lap);
    const Vector xTrue = vec({1.0, 2.0, 3.0, 4.0});
    // (I - J) x: row i is 3 x_i - x_{i-1} - x_{i+1}.
    const Vector b = vec({3 * 1.0 - 2.0, 3 * 2.0 - 1.0 - 3.0, 3 * 3.0 - 2.0 - 4.0, 3 * 4.0 - 3.0});

    DenseMatrix Jd(n, n, 0.0);
    for (const Entry& e : lap) Jd(e.row, e.col) = e.value;
    const std::vector<std::pair<Matrix, const char*>> forms = {{Matrix(J), "compressed"}, {Matrix(Jd), "dense"}};
    for (const auto& form : forms) {
        Miter miter(problemOfSize(n));
        // The coefficient -1 gives 3 on the diagonal and -1 beside it, with b = (1, 2, 3, 9). The
        // first and third terms are compressed in both runs, so the dense run also covers a
        // combination of mixed forms.
        miter.update(1.0, compressedIdentity(n), -1.0, form.first, 1.0, CompressedMatrix(n, n));
        Vector x(n);
        ASSERT_EQ(miter.solve(x, b), 0) << form.second;
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], xTrue[i], 1e-12) << form.second;
    }
}

TEST(MiterTest, SolveStatusFollowsTheSolution)
{
    struct Case {
        const char* name;
        std::vector<double> b;
        int status;
    };
    const double big = std::numeric_limits<double>::max();
    const std::vector<Case> cases = {
        {"finite", {1.0, -2.0, 3.0}, 0},
        {"largest finite", {big, -big, 0.0}, 0},
        {"positive infinity", {1.0, Inf, 2.0}, 2},
        {"negative infinity", {-Inf, 1.0, 2.0}, 2},
        {"NaN last", {1.0, 2.0, NaN}, 2},
    };
    Miter miter(problemOfSize(3));
    const Matrix I = compressedIdentity(3);
    // With the identity the solution is b itself, so each case picks the solution directly. The
    // largest finite value must still count as finite: a check based on a sum of squares would
    // overflow to infinity and give 2.
    miter.update(1.0, I, 0.0, I, 0.0, I);
    for (const Case& c : cases) {
        Vector b(3);
        for (std::size_t i = 0; i < 3; ++i) b[i] = c.b[i];
        Vector x(3);
        EXPECT_EQ(miter.solve(x, b), c.status) << c.name;
    }
}

TEST(MiterTest, ZeroOrderSystemFactorsAndSolves)
{
    Miter miter(problemOfSize(0));
    const Matrix empty = CompressedMatrix(0, 0);
    miter.update(1.0, empty, 1.0, empty, 1.0, empty);
    Vector x(0), b(0);
    // An empty system counts as solved, not as singular, although its matrix stores nothing.
    EXPECT_EQ(miter.solve(x, b), 0);
}

TEST(MiterTest, SingularMatrixGivesStatusOneFromTheRealFactor)
{
    const std::size_t n = 3;
    const Matrix I = compressedIdentity(n);
    const Matrix zero = CompressedMatrix(n, n);
    Miter miter(problemOfSize(n));
    // I - I = 0: nothing is stored, the matrix is singular.
    miter.update(1.0, I, -1.0, I, 1.0, zero);
    Vector x(n), b = vec({1.0, 1.0, 1.0});
    // Singularity is reported by solve and not by update, which returns normally. isFactored stays
    // true as well, so it tells that update has run, not that the matrix can be solved with.
    EXPECT_EQ(miter.solve(x, b), 1);
    EXPECT_TRUE(miter.isFactored());
}

TEST(MiterTest, FactorExceptionsBecomeStatusOrAreThrownOnAsSimpleException)
{
    const std::size_t n = 2;
    const Matrix I = compressedIdentity(n);
    const Vector b = vec({1.0, 2.0});
    for (const char* id : {"Korvane:sparseLUfactor:factorFailed", "Korvane:sparseLUfactor:solveFailed"}) {
        // Built from an exception alone, the override lets update succeed and throws when solve is
        // called. The ThrowAt::Create argument used in a later test moves the exception into
        // update.
        ScopedFactorOverride override(SimpleException(id, "failed"));
        Miter miter(problemOfSize(n));
        miter.update(1.0, I, 0.0, I, 0.0, I);
        Vector x(n);
        EXPECT_EQ(miter.solve(x, b), 1) << id;
        EXPECT_TRUE(miter.isFactored());
    }
    {
        // Identifiers are compared whole and case-sensitively.
        for (const char* id : {"Korvane:sparseLUfactor:sizeMismatch", "korvane:sparseLUfactor:solveFailed",
                               "Korvane:sparseLUfactor:solveFailed "}) {
            ScopedFactorOverride override(SimpleException(id, "other failure"));
            Miter miter(problemOfSize(n));
            miter.update(1.0, I, 0.0, I, 0.0, I);
            Vector x(n);
            try {
                miter.solve(x, b);
                // Reached when solve returns normally, so a failure quietly turned into a status
                // fails the test here.
                ADD_FAILURE() << "no exception for " << id;
            } catch (const SimpleException& e) {
                EXPECT_EQ(e.identifier(), id);
                EXPECT_EQ(e.message(), "other failure");
            }
        }
    }
    {
        // A type derived from SimpleException leaves as a plain SimpleException copy.
        ScopedFactorOverride override([](Matrix&) -> std::unique_ptr<MatrixFactor> {
            return std::unique_ptr<MatrixFactor>(new ThrowingFactor<DerivedSimpleException>(DerivedSimpleException()));
        });
        Miter miter(problemOfSize(n));
        miter.update(1.0, I, 0.0, I, 0.0, I);
        Vector x(n);
        try {
            miter.solve(x, b);
            ADD_FAILURE() << "no exception";
        } catch (const DerivedSimpleException&) {
            // This handler has to stand before the one for the base class. After it, it could
            // never run, and a preserved derived type would pass unnoticed.
            ADD_FAILURE() << "the derived type was preserved";
        } catch (const SimpleException& e) {
            EXPECT_EQ(e.identifier(), "Test:derived:failure");
        }
    }
    {
        // Exceptions of other types pass through unchanged.
        ScopedFactorOverride override([](Matrix&) -> std::unique_ptr<MatrixFactor> {
            return std::unique_ptr<MatrixFactor>(
                new ThrowingFactor<std::runtime_error>(std::runtime_error("elsewhere")));
        });
        Miter miter(problemOfSize(n));
        miter.update(1.0, I, 0.0, I, 0.0, I);
        Vector x(n);
        EXPECT_THROW(miter.solve(x, b), std::runtime_error);
    }
}

TEST(MiterTest, SecondUpdateCreatesTheNewFactorBeforeDeletingTheOld)
{
    std::vector<std::string> log;
    int next = 0;
    ScopedFactorOverride override([&](Matrix&) -> std::unique_ptr<MatrixFactor> {
        // The number follows the order in which factors are requested, so the log tells which
        // object was destroyed and when.
        return std::unique_ptr<MatrixFactor>(new LoggingFactor(log, ++next));
    });
    const Matrix I = compressedIdentity(2);
    {
        // The block ends the Miter's life before the log is compared, which supplies the last
        // "delete 3".
        Miter miter(problemOfSize(2));
        miter.update(1.0, I, 0.0, I, 0.0, I);
        miter.update(2.0, I, 0.0, I, 0.0, I);
        miter.clear();
        miter.update(3.0, I, 0.0, I, 0.0, I);
    }
    // "create 2" ahead of "delete 1" means the old factor is still alive while the new one is
    // built, which is what allows a failed creation to leave it in place. After clear the order
    // turns round: "delete 2" comes first, and the third factor replaces nothing.
    const std::vector<std::string> expected = {"create 1", "create 2", "delete 1", "delete 2", "create 3",
                                               "delete 3"};
    EXPECT_EQ(log, expected);
}

TEST(MiterTest, ThrowingCreateKeepsThePreviousFactor)
{
    const Matrix I = compressedIdentity(2);
    Miter miter(problemOfSize(2));
    miter.update(1.0, I, 0.0, I, 0.0, I);
    const MatrixFactor* before = MiterTestAccess::factor(miter);
    {
        // The override ends with this block, so the solve below it runs on the real factor made
        // before.
        ScopedFactorOverride override(SimpleException("Test:create:failed", "no"),
                                      ScopedFactorOverride::ThrowAt::Create);
        EXPECT_THROW(miter.update(4.0, I, 0.0, I, 0.0, I), SimpleException);
    }
    EXPECT_EQ(MiterTestAccess::factor(miter), before);
    EXPECT_TRUE(miter.isFactored());
    // The new combination is in place, the old factor still solves (with the old matrix).
    EXPECT_EQ(storedEntries(boost::get<CompressedMatrix>(miter.getMatrix()))[0].value, 4.0);
    Vector x(2), b = vec({1.0, 2.0});
    // The matrix now holds 4*I, but the kept factor belongs to I, so x(1) is 2 and not 2/4 = 0.5.
    // After an update that threw, getMatrix and the factorisation therefore describe different
    // matrices until another update succeeds.
    EXPECT_EQ(miter.solve(x, b), 0);
    EXPECT_EQ(x[1], 2.0);
}

TEST(MiterTest, CopyOfFactoredMiterHasItsOwnFactorisation)
{
    const std::size_t n = 2;
    const Matrix twoI = compressed(n, {{0, 0, 2.0}, {1, 1, 2.0}});
    const Vector b = vec({2.0, 4.0});
    // Held by pointer so that the source can be destroyed before the copy is used.
    std::unique_ptr<Miter> source(new Miter(problemOfSize(n)));

    const std::size_t c0 = MatrixFactorCounts::creates();
    source->update(1.0, twoI, 0.0, twoI, 0.0, twoI);
    EXPECT_EQ(MatrixFactorCounts::creates(), c0 + 1);
    Miter copy(*source);
    // The copy factorises while it is being constructed, not at its first solve, so copying a
    // factored Miter has the cost of a factorisation.
    EXPECT_EQ(MatrixFactorCounts::creates(), c0 + 2);
    EXPECT_TRUE(copy.isFactored());
    EXPECT_NE(MiterTestAccess::factor(copy), MiterTestAccess::factor(*source));

    source->clear();
    source.reset();
    Vector x(n);
    // The source no longer exists, so a copy that shared its factor could not solve here. The
    // matrix is 2*I, which gives x = b/2 = (1, 2).
    ASSERT_EQ(copy.solve(x, b), 0);
    EXPECT_EQ(x[0], 1.0);
    EXPECT_EQ(x[1], 2.0);

    // A copy of an unfactored Miter stays unfactored and creates nothing.
    Miter fresh(problemOfSize(n));
    const std::size_t c1 = MatrixFactorCounts::creates();
    Miter freshCopy(fresh);
    EXPECT_EQ(MatrixFactorCounts::creates(), c1);
    EXPECT_FALSE(freshCopy.isFactored());
    EXPECT_THROW(freshCopy.solve(x, b), util::Exception<Tarsk::Solver::MiterSolveWithoutUpdate>);
}

TEST(MiterTest, CopyAfterARefactorisationWithKeptPivotsSolvesBitForBitAsItsSource)
{
    // The first matrix pivots on the second row of column 0; the second would pivot on the
    // diagonal if factorised afresh, and its refactorisation keeps the first one's pivots.
    const std::size_t n = 2;
    Miter source(problemOfSize(n));
    // The zero terms store all four positions, the same pattern as the first term, so the pattern
    // is identical in each update and the pivots can be kept.
    const Matrix zero = compressed(n, {{0, 0, 0.0}, {1, 0, 0.0}, {0, 1, 0.0}, {1, 1, 0.0}});
    source.update(1.0, compressed(n, {{0, 0, 1e-5}, {1, 0, 1.0}, {0, 1, 1.0}, {1, 1, 1.0}}), 0.0, zero, 0.0, zero);
    // Each row lists the entries (0,0), (1,0), (0,1), (1,1). In all three the diagonal entry of
    // column 0 is larger than the one below it, for instance 1.0 against 0.5, which is why a fresh
    // factorisation would choose another pivot than the kept one.
    const double second[][4] = {{1.0, 0.5, 1.0, 1.0}, {0.7, 0.3, 0.9, 1.3}, {1.1, 0.6, 0.2, 0.9}};
    for (const double* v : second) {
        source.update(1.0, compressed(n, {{0, 0, v[0]}, {1, 0, v[1]}, {0, 1, v[2]}, {1, 1, v[3]}}), 0.0, zero, 0.0,
                      zero);
        // A copy that simply factorised the matrix anew would pivot differently and could round
        // differently. The comparisons below are exact for that reason: a tolerance would hide the
        // difference.
        Miter copy(source);
        for (int k = 0; k < 20; ++k) {
            const Vector b = vec({std::sin(1.0 + k), std::cos(3.0 * k)});
            Vector x(n), y(n);
            ASSERT_EQ(source.solve(x, b), 0);
            ASSERT_EQ(copy.solve(y, b), 0);
            EXPECT_EQ(x[0], y[0]) << v[0] << " " << k;
            EXPECT_EQ(x[1], y[1]) << v[0] << " " << k;
        }
    }
}

TEST(MiterTest, EachUpdateFactorisesOnceAndSolvesReuseIt)
{
    const Matrix I = compressedIdentity(3);
    Miter miter(problemOfSize(3));
    const std::size_t c0 = MatrixFactorCounts::creates();
    const std::size_t s0 = MatrixFactorCounts::solves();
    for (int k = 1; k <= 3; ++k) {
        miter.update(double(k), I, 0.0, I, 0.0, I);
        Vector x(3), b = vec({1.0, 1.0, 1.0});
        for (int s = 0; s < 4; ++s) EXPECT_EQ(miter.solve(x, b), 0);
    }
    // creates grows with each update, even when the pattern stays the same, while a solve adds
    // nothing to it: 3 updates with 4 solves each give 3 and 12.
    EXPECT_EQ(MatrixFactorCounts::creates(), c0 + 3);
    EXPECT_EQ(MatrixFactorCounts::solves(), s0 + 12);
}

// max_i |((a I + b J) x - rhs)_i| for the compressed J.
double residual(double a, double b, const CompressedMatrix& J, const Vector& x, const Vector& rhs)
{
    std::vector<double> r(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) r[i] = a * x[i] - rhs[i];
    // Adds b*J(i, j)*x(j) to row i for the stored entries alone, so the dense matrix is never
    // formed.
    for (const Entry& e : storedEntries(J)) r[e.row] += b * e.value * x[e.col];
    double m = 0.0;
    for (double v : r) m = std::max(m, std::fabs(v));
    return m;
}

TEST(MiterTest, UpdatesOfOnePatternKeepTheOrderingAndAnotherPatternIsOrderedAgain)
{
    const std::size_t n = 100;
    const Matrix I = compressedIdentity(n);
    const Matrix J = laplacian2d(10, 10, -4.0, 1.0);
    const CompressedMatrix& cJ = boost::get<CompressedMatrix>(J);
    const Matrix zero = CompressedMatrix(n, n);
    Vector b(n), x(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::cos(double(i));
    Miter miter(problemOfSize(n));
    MatrixFactorCounts::reset();
    // I - h J for several h: one analysis, then refactorisations only.
    for (double h : {0.01, 0.1, 3.0, 0.5}) {
        // The diagonal of I - h*J is 1 + 4h and a row has at most four neighbours of -h, so for
        // positive h the matrix is strictly diagonally dominant and cannot be singular.
        miter.update(1.0, I, -h, J, 1.0, zero);
        ASSERT_EQ(miter.solve(x, b), 0) << h;
        // The tolerance grows with the largest absolute row sum, (1 + 4h) + 4h = 1 + 8h, which is
        // 25 for h = 3.
        EXPECT_LE(residual(1.0, -h, cJ, x, b), 1e-12 * (1.0 + 8.0 * h)) << h;
    }
    // creates includes the factorisations that reuse an ordering: the four updates split into one
    // analysis and three refactorisations.
    EXPECT_EQ(MatrixFactorCounts::creates(), 4u);
    EXPECT_EQ(MatrixFactorCounts::analyses(), 1u);
    EXPECT_EQ(MatrixFactorCounts::refactorisations(), 3u);

    // h = 0 makes every off-diagonal entry an exact 0, and a Jacobian whose stored values are
    // all 0 (as a Jacobian evaluated where some partial derivatives vanish) does the same: the
    // stored positions stay, so the pattern and its ordering are kept throughout.
    miter.update(1.0, I, 0.0, J, 1.0, zero);
    // The values are those of the identity although the neighbours remain stored, so x must equal
    // b exactly, without a tolerance.
    ASSERT_EQ(miter.solve(x, b), 0);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(x[i], b[i]);
    Matrix storedZeros = J;
    applyMatrixClear(storedZeros);
    miter.update(1.0, I, -0.2, storedZeros, 1.0, zero);
    ASSERT_EQ(miter.solve(x, b), 0);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(x[i], b[i]);
    miter.update(1.0, I, -0.2, J, 1.0, zero);
    ASSERT_EQ(miter.solve(x, b), 0);
    EXPECT_LE(residual(1.0, -0.2, cJ, x, b), 1e-12);
    EXPECT_EQ(MatrixFactorCounts::analyses(), 1u);
    // The three updates since the last check (h = 0, stored zeros, h = 0.2) raise this from 3 to
    // 6, with no further analysis.
    EXPECT_EQ(MatrixFactorCounts::refactorisations(), 6u);

    // Another pattern (the diagonal alone) is ordered afresh, and so is the full one after it.
    miter.update(1.0, I, -0.2, zero, 1.0, zero);
    ASSERT_EQ(miter.solve(x, b), 0);
    miter.update(1.0, I, -0.2, J, 1.0, zero);
    ASSERT_EQ(miter.solve(x, b), 0);
    EXPECT_LE(residual(1.0, -0.2, cJ, x, b), 1e-12);
    // The diagonal pattern and the return to the full one cost an analysis each, 1 + 2 = 3. Only
    // the latest pattern's ordering is held, so switching back and forth between two patterns
    // orders each time.
    EXPECT_EQ(MatrixFactorCounts::analyses(), 3u);
    EXPECT_EQ(MatrixFactorCounts::refactorisations(), 6u);
}

TEST(MiterTest, CheckedUpdatesGiveTheMatrixOfUpdateAlsoWhenATermChangesItsPattern)
{
    // updateChecked with kept patterns forms only the values through the map of the last merge;
    // a term with another pattern, announced or with another stored count, is merged afresh.
    // Every stage gives exactly the matrix that update forms from scratch.
    const std::size_t n = 9;
    const Matrix I = compressedIdentity(n);
    Matrix J = laplacian2d(3, 3, -4.0, 1.0);
    // The entries (0, 8) and (7, 1) lie outside the stencil of a 3 by 3 grid, so C widens the
    // merged pattern. The -0.0 puts the sign of a zero to the test as well.
    Matrix C = compressed(n, {{0, 8, -0.0}, {4, 4, 2.5}, {7, 1, -1.5}});
    const Matrix zero = CompressedMatrix(n, n);
    // Two patterns of one stored count.
    const Matrix P = compressed(n, {{0, 0, -4.0}, {3, 1, 1.0}, {1, 2, -0.0}});
    const Matrix Q = compressed(n, {{0, 0, -4.0}, {5, 1, 1.0}, {1, 2, -0.0}});
    struct Stage {
        const Matrix* B;
        const Matrix* C;
        double h;
        bool patternsKept;
    };
    // patternsKept compares a stage's terms with those of the stage before. The fourth stage
    // passes true although its C drops from three stored entries to none; there the different
    // count alone must lead to a new merge.
    const Stage stages[] = {{&J, &C, 0.1, false}, {&J, &C, 0.7, true}, {&J, &C, -0.0, true}, {&J, &zero, 0.3, true},
                            {&P, &zero, 0.3, false}, {&P, &zero, 2.0, true},  {&Q, &zero, 2.0, false},
                            {&J, &C, 0.5, false}};
    Miter miter(problemOfSize(n));
    for (const Stage& stage : stages) {
        SCOPED_TRACE(stage.h);
        miter.updateChecked(1.0, I, -stage.h, *stage.B, 1.0, *stage.C, stage.patternsKept);
        // A new Miter has no earlier merge to reuse, so its matrix serves as the reference.
        Miter fresh(problemOfSize(n));
        fresh.update(1.0, I, -stage.h, *stage.B, 1.0, *stage.C);
        const std::vector<Entry> got = storedEntries(boost::get<CompressedMatrix>(miter.getMatrix()));
        const std::vector<Entry> want = storedEntries(boost::get<CompressedMatrix>(fresh.getMatrix()));
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].row, want[k].row) << k;
            EXPECT_EQ(got[k].col, want[k].col) << k;
            EXPECT_EQ(got[k].value, want[k].value) << k;
            // The value comparison accepts 0.0 for -0.0, so the sign bits are compared separately
            // to make the two results identical.
            EXPECT_EQ(std::signbit(got[k].value), std::signbit(want[k].value)) << k;
        }
    }
}

TEST(MiterTest, SingularValuesOnTheKeptPatternGiveStatusOneUntilTheyAreRegularAgain)
{
    // Every entry stored: [[2, 1], [1, 2]] is regular, [[1, 1], [1, 1]] singular; both forms.
    const Matrix ones = compressed(2, {{0, 0, 1.0}, {0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 1.0}});
    DenseMatrix denseOnes(2, 2, 1.0);
    const Matrix I = compressedIdentity(2);
    const Matrix zero = CompressedMatrix(2, 2);
    for (const Matrix& term : {ones, Matrix(denseOnes)}) {
        Miter miter(problemOfSize(2));
        const Vector b = vec({3.0, 3.0});
        Vector x(2);
        MatrixFactorCounts::reset();
        miter.update(1.0, I, 1.0, term, 0.0, zero);
        EXPECT_EQ(miter.solve(x, b), 0);
        EXPECT_EQ(x[0], 1.0);
        miter.update(0.0, I, 1.0, term, 0.0, zero);
        EXPECT_EQ(miter.solve(x, b), 1);
        // The failed factorisation must leave nothing behind that spoils the next one, so regular
        // values on the same pattern solve again.
        miter.update(1.0, I, 1.0, term, 0.0, zero);
        EXPECT_EQ(miter.solve(x, b), 0);
        EXPECT_EQ(x[1], 1.0);
        // One ordering for the compressed form (the pattern is that of the ones throughout).
        EXPECT_EQ(MatrixFactorCounts::analyses(), boost::get<CompressedMatrix>(&term) ? 1u : 0u);
    }
}

TEST(MiterTest, UpdateOfTheHeldFormAndPatternAllocatesNothing)
{
    const std::size_t n = 64;
    const Matrix I = compressedIdentity(n);
    const Matrix J = laplacian2d(8, 8, -4.0, 1.0);
    DenseMatrix Jd(n, n, 0.0);
    for (const Entry& e : storedEntries(boost::get<CompressedMatrix>(J))) Jd(e.row, e.col) = e.value;
    for (const Matrix& term : {J, Matrix(Jd)}) {
        Miter miter(problemOfSize(n));
        // This first update may allocate, since it sets up the matrix and the factor; the
        // measurement starts after it.
        miter.update(1.0, I, -0.1, term, 0.0, I);
        std::size_t count;
        {
            allocation_counter::Scope scope;
            miter.update(1.0, I, -0.3, term, 0.0, I);
            // The count is copied out inside the block, so that the assertion and the vectors that
            // follow do not add to it.
            count = scope.count();
        }
        EXPECT_EQ(count, 0u);
        Vector x(n), b(n, 1.0);
        EXPECT_EQ(miter.solve(x, b), 0);
    }
    // Terms storing more entries together than the order squared (the merge stores at most
    // that many).
    const Matrix full = compressed(2, {{0, 0, 2.0}, {0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 2.0}});
    const Matrix I2 = compressedIdentity(2);
    Miter small(problemOfSize(2));
    // The terms store 2 + 4 + 2 = 8 entries together, while a matrix of order 2 has just 4
    // positions. The second update must manage with the storage held for those 4.
    small.update(1.0, I2, -0.1, full, 1.0, I2);
    std::size_t count;
    {
        allocation_counter::Scope scope;
        small.update(1.0, I2, -0.3, full, 1.0, I2);
        count = scope.count();
    }
    EXPECT_EQ(count, 0u);
}

TEST(MiterTest, APreparedUpdateAllocatesNothingAndIsTheFirstFactorisation)
{
    const std::size_t n = 64;
    const Matrix I = compressedIdentity(n);
    const Matrix J = laplacian2d(8, 8, -4.0, 1.0);
    DenseMatrix Jd(n, n, 0.0);
    for (const Entry& e : storedEntries(boost::get<CompressedMatrix>(J))) Jd(e.row, e.col) = e.value;
    const Vector b(n, 1.0);
    for (const Matrix& term : {J, Matrix(Jd)}) {
        const bool compressed = boost::get<CompressedMatrix>(&term) != nullptr;
        SCOPED_TRACE(compressed);
        Miter plain(problemOfSize(n));
        // Gives the reference solution of a Miter that was never prepared, to be matched exactly
        // further down.
        plain.update(1.0, I, -0.3, term, 0.0, I);
        Vector expected(n);
        ASSERT_EQ(plain.solve(expected, b), 0);

        Miter miter(problemOfSize(n));
        MatrixFactorCounts::reset();
        // prepare receives the terms without coefficients, so it can set up storage but has no
        // matrix values to factorise. The factor object exists afterwards, yet isFactored is false
        // and solve still throws.
        miter.prepare(I, term, I);
        EXPECT_FALSE(miter.isFactored());
        EXPECT_TRUE(MiterTestAccess::hasFactor(miter));
        Vector x(n);
        EXPECT_THROW(miter.solve(x, b), util::Exception<Tarsk::Solver::MiterSolveWithoutUpdate>);
        // A copy is prepared too, and unfactored.
        Miter copy(miter);
        EXPECT_FALSE(copy.isFactored());
        // Neither prepare nor the copy counts as a factorisation or an analysis; both are left to
        // the first update.
        EXPECT_EQ(MatrixFactorCounts::creates(), 0u);
        EXPECT_EQ(MatrixFactorCounts::analyses(), 0u);

        for (Miter* m : {&miter, &copy}) {
            std::size_t count;
            {
                allocation_counter::Scope scope;
                // For the prepared Miter and for its copy this is the first factorisation, and it
                // has to find its storage in place. The ordering is still computed here, which is
                // why the compressed form counts two analyses below, one for each object.
                m->update(1.0, I, -0.3, term, 0.0, I);
                count = scope.count();
            }
            EXPECT_EQ(count, 0u);
            ASSERT_EQ(m->solve(x, b), 0);
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(x[i], expected[i]) << i;
        }
        EXPECT_EQ(MatrixFactorCounts::creates(), 2u);
        EXPECT_EQ(MatrixFactorCounts::analyses(), compressed ? 2u : 0u);
        EXPECT_EQ(MatrixFactorCounts::refactorisations(), 0u);

        // Once factored, prepare keeps the matrix and the factorisation.
        const util::MatrixFactor* held = MiterTestAccess::factor(miter);
        // Three identities would call for a compressed diagonal matrix. In the dense run a prepare
        // that took effect would therefore change the form, and in both runs the pointer shows
        // whether the factor was replaced.
        miter.prepare(I, I, I);
        EXPECT_TRUE(miter.isFactored());
        EXPECT_EQ(MiterTestAccess::factor(miter), held);
        EXPECT_EQ(isCompressed(miter.getMatrix()), compressed);
    }
}

TEST(MiterTest, TermsOfAnotherShapeOrWithBrokenStorageAreRejected)
{
    Miter miter(problemOfSize(3));
    const Matrix I3 = compressedIdentity(3);
    const Matrix I2 = compressedIdentity(2);
    const Matrix dense2 = DenseMatrix(2, 2, 0.0);
    CompressedMatrix broken = compressedIdentity(3);
    // The shape and the stored count remain valid, so this is noticed only if the row indices
    // themselves are checked before they are used.
    broken.index2_data()[1] = 7;  // a row index out of range
    const Matrix brokenM = broken;
    EXPECT_THROW(miter.update(1.0, I3, 1.0, I2, 1.0, I3), std::invalid_argument);
    EXPECT_THROW(miter.update(1.0, I3, 1.0, dense2, 1.0, I3), std::invalid_argument);
    EXPECT_THROW(miter.update(1.0, I3, 1.0, I3, 1.0, brokenM), std::invalid_argument);
    // The rejected updates left no factorisation behind, so solve would still throw
    // MiterSolveWithoutUpdate.
    EXPECT_FALSE(miter.isFactored());
}

TEST(MiterTest, OwnMatrixAsATermIsReadBeforeItIsOverwritten)
{
    const std::size_t n = 2;
    Miter miter(problemOfSize(n));
    const Matrix I = compressedIdentity(n);
    const Matrix zero = CompressedMatrix(n, n);
    miter.update(3.0, I, 0.0, zero, 0.0, zero);
    // The first term is the matrix that this call overwrites. The expected value is 2*3 + 1 = 7 on
    // the diagonal; clearing or filling the result before the term is read would lose the 3.
    miter.update(2.0, miter.getMatrix(), 1.0, I, 0.0, zero);
    const std::vector<Entry> got = storedEntries(boost::get<CompressedMatrix>(miter.getMatrix()));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].value, 7.0);
    EXPECT_EQ(got[1].value, 7.0);
}

TEST(MiterTest, CompressedUpdateAllocatesNothingOfDenseSize)
{
    const std::size_t k = 100;
    const std::size_t n = k * k;
    const Matrix I = compressedIdentity(n);
    const Matrix J = laplacian2d(k, k, -4.0, 1.0);
    const Matrix zero = CompressedMatrix(n, n);
    Miter miter(problemOfSize(n));
    // With n = 10000 this is 10^8 doubles of 8 bytes, 800,000,000 bytes, so the limits below are
    // 8,000,000 bytes.
    const std::size_t denseBytes = n * n * sizeof(double);
    std::size_t largest, bytes;
    {
        allocation_counter::Scope scope;
        miter.update(1.0, I, -0.1, J, 1.0, zero);
        // The largest single request and the total are both limited, since many small allocations
        // could add up to a dense size unnoticed by the first figure.
        largest = scope.largest();
        bytes = scope.bytes();
    }
    EXPECT_LT(largest, denseBytes / 100);
    EXPECT_LT(bytes, denseBytes / 100);

    // Forming the same structure again reuses the held storage: no allocation at all.
    const CompressedMatrix& cI = boost::get<CompressedMatrix>(I);
    const CompressedMatrix& cJ = boost::get<CompressedMatrix>(J);
    const CompressedMatrix& cZ = boost::get<CompressedMatrix>(zero);
    std::size_t count;
    {
        allocation_counter::Scope scope;
        // Called directly so that the count covers the merge alone, without the factorisation that
        // update would add. The new coefficient -0.2 changes values but not positions.
        MiterTestAccess::formCompressed(miter, 1.0, cI, -0.2, cJ, 1.0, cZ);
        count = scope.count();
    }
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(boost::get<CompressedMatrix>(miter.getMatrix()).nnz(), cJ.nnz());

    Vector x(n), b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = 1.0;
    // formCompressed replaced the matrix only; this solve uses the factorisation made by the
    // update with -0.1.
    EXPECT_EQ(miter.solve(x, b), 0);
}

}  // namespace
}  // namespace linearly_implicit
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
