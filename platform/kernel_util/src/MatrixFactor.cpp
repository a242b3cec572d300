#include "tarsk/kernel/util/MatrixFactor.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <suitesparse/klu.h>

#include "tarsk/kernel/util/MatrixCheck.hpp"
#include "CompressedColumns.hpp"
#include "UmfpackFactor.hpp"
#include "tarsk/kernel/util/MatrixFactorTesting.hpp"
#include "SmallDenseLu.hpp"
#include "vantreo/system/Exceptions.hpp"

extern "C" {
// LAPACK (Fortran calling convention; the trailing length belongs to the character argument).
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
             const int* ipiv, double* b, const int* ldb, int* info, std::size_t transLength);
}

namespace tarsk {
namespace kernel {
namespace util {

namespace {

using Vantreo::System::SimpleException;

std::atomic<std::size_t> createCount(0);

// Solve counts, kept per thread: each thread's count is written by that thread only, so that
// counting a solve is a plain load and store (no locked add); solves() sums the counts of the
// running threads and those of the threads that have ended.
std::mutex tallyMutex;
struct SolveTally;
SolveTally* tallies = nullptr;    // the running threads' counts (under tallyMutex)
std::size_t endedThreadSolves = 0;  // under tallyMutex

struct SolveTally {
    SolveTally()
    {
        const std::lock_guard<std::mutex> lock(tallyMutex);
        next = tallies;
        if (next != nullptr) next->previous = this;
        tallies = this;
    }
    ~SolveTally()
    {
        const std::lock_guard<std::mutex> lock(tallyMutex);
        endedThreadSolves += count.load(std::memory_order_relaxed);
        if (previous != nullptr) previous->next = next;
        if (next != nullptr) next->previous = previous;
        if (tallies == this) tallies = next;
    }
    SolveTally(const SolveTally&) = delete;
    SolveTally& operator=(const SolveTally&) = delete;

    std::atomic<std::size_t> count{0};
    SolveTally* next = nullptr;
    SolveTally* previous = nullptr;
};

void countSolve()
{
    static thread_local SolveTally tally;
    tally.count.store(tally.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
std::atomic<std::size_t> analysisCount(0);
std::atomic<std::size_t> refactorCount(0);
std::atomic<const ScopedFactorOverride::Factory*> currentOverride(nullptr);

[[noreturn]] void throwSizeMismatch(const std::string& what)
{
    throw SimpleException("Korvane:sparseLUfactor:sizeMismatch", what);
}

[[noreturn]] void throwFactorFailed()
{
    throw SimpleException("Korvane:sparseLUfactor:factorFailed",
                          "The matrix could not be factorised: it is singular.");
}

[[noreturn]] void throwSolveFailed()
{
    throw SimpleException("Korvane:sparseLUfactor:solveFailed",
                          "The solve with the factorised matrix failed.");
}

// Checks the sizes of a solve with a factor of order n and puts b into x, where the solve
// works in place.
void prepareSolve(std::size_t n, Vector& x, const Vector& b)
{
    countSolve();
    if (b.size() != n || x.size() != n) {
        throwSizeMismatch("The right-hand side and the solution must have " + std::to_string(n) +
                          " entries; they have " + std::to_string(b.size()) + " and " +
                          std::to_string(x.size()) + ".");
    }
    if (x.data().begin() != b.data().begin()) {
        std::copy(b.data().begin(), b.data().begin() + n, x.data().begin());
    }
}

std::size_t orderOf(const Matrix& m)
{
    return boost::apply_visitor([](const auto& a) { return a.size1(); }, m);
}

// The factor of a 0 by 0 matrix: every solve is trivially exact.
class EmptyFactor : public MatrixFactor {
public:
    void solve(Vector& x, const Vector& b) override { prepareSolve(0, x, b); }

protected:
    std::unique_ptr<MatrixFactor> copy() const override
    {
        return std::unique_ptr<MatrixFactor>(new EmptyFactor());
    }
    bool refactorInPlace(const Matrix& matrix) override { return orderOf(matrix) == 0; }
};

// Tag of the constructors that make a factor's storage without factorising.
struct Unfactored {};

class DenseFactor : public MatrixFactor {
public:
    explicit DenseFactor(const DenseMatrix& a) : n(a.size1()), lu(n * n), pivots(n), failed(false)
    {
        factorise(a);
    }
    // Storage for a matrix of order n; until the first refactorisation, solve reports a
    // failed factorisation.
    DenseFactor(std::size_t order, Unfactored) : n(order), lu(n * n), pivots(n), failed(true) {}

    void solve(Vector& x, const Vector& b) override
    {
        prepareSolve(n, x, b);
        if (failed) throwFactorFailed();
        const int order = static_cast<int>(n);
        if (n <= SMALL_ORDER) {
            small_lu::solveWrittenOut(order, lu.data(), pivots.data(), x.data().begin());
            return;
        }
        const int one = 1;
        int info = 0;
        dgetrs_("N", &order, &one, lu.data(), &order, pivots.data(), x.data().begin(), &order, &info, 1);
        if (info != 0) throwSolveFailed();
    }

protected:
    // The LU factors and interchanges are the whole factorisation: a copy of them is exact.
    std::unique_ptr<MatrixFactor> copy() const override
    {
        return std::unique_ptr<MatrixFactor>(new DenseFactor(*this));
    }

    bool refactorInPlace(const Matrix& matrix) override
    {
        const DenseMatrix* a = boost::get<DenseMatrix>(&matrix);
        if (a == nullptr || a->size1() != n) return false;
        factorise(*a);
        return true;
    }

private:
    // Orders up to this one are factorised and solved by the written-out small_lu, larger
    // ones by LAPACK. Measured (bench_matrix_factor, -O2, reference LAPACK): the factorisation
    // takes a third of dgetrf's time at order 3 and 0.6 of it at 16, the solve 0.3 and 0.75 of
    // dgetrs's; the gain keeps shrinking above.
    static constexpr std::size_t SMALL_ORDER = 16;

    void factorise(const DenseMatrix& a)
    {
        if (n > static_cast<std::size_t>(INT_MAX) / (n == 0 ? 1 : n)) {
            failed = true;
            return;
        }
        std::copy(a.data().begin(), a.data().begin() + n * n, lu.begin());
        const int order = static_cast<int>(n);
        int info = 0;
        if (n <= SMALL_ORDER) {
            small_lu::factoriseWrittenOut(order, lu.data(), pivots.data(), info);
        } else {
            dgetrf_(&order, &order, lu.data(), &order, pivots.data(), &info);
        }
        // info > 0: an exactly zero pivot (singular); reported at solve.
        failed = info != 0;
    }

    std::size_t n;
    std::vector<double> lu;
    std::vector<int> pivots;
    bool failed;
};

// KLU keeps the ordering of its analysis (the symbolic object) apart from the numeric
// factorisation, so a matrix of the same pattern is refactorised without ordering it again:
// first with the pivots of the last factorisation (klu_refactor, no pivot search), and, when
// that meets a zero pivot or its pivots are no longer sound by the absolute tests below, once
// more with fresh pivoting on the kept ordering. Pivots chosen on values that are not all
// finite are never kept.
//
// A factorisation is a deterministic function of the pattern, the values of the last
// factorisation with a pivot search and, when it was refactorised since, the values of that
// refactorisation; the factor keeps both sets of values, so that a copy repeats the same calls
// and holds the same factorisation bit for bit.
class SparseFactor : public MatrixFactor {
public:
    explicit SparseFactor(const CompressedMatrix& a)
        : n(a.size1()),
          symbolic(nullptr),
          numeric(nullptr),
          pointers(n + 1),
          rows(),
          values(),
          pivotValues(),
          keepable(false),
          refactorised(false),
          pending(false),
          highFill(false)
    {
        klu_l_defaults(&common);
        analyse(a);
    }
    // Storage for a matrix of order n with at most capacity stored entries, analysed and
    // factorised by the first refactorisation; until then solve reports a failed factorisation.
    SparseFactor(std::size_t order, std::size_t capacity, Unfactored)
        : n(order), symbolic(nullptr), numeric(nullptr), pointers(n + 1), rows(), values(), pivotValues(),
          keepable(false), refactorised(false), pending(true), highFill(false)
    {
        klu_l_defaults(&common);
        rows.reserve(capacity);
        values.reserve(capacity);
        pivotValues.reserve(capacity);
        if (detail::mayPreferUmfpack(n)) spare = detail::reserveUmfpackFactor(n, capacity);
    }

    ~SparseFactor() override
    {
        if (numeric != nullptr) klu_l_free_numeric(&numeric, &common);
        if (symbolic != nullptr) klu_l_free_symbolic(&symbolic, &common);
    }

    void solve(Vector& x, const Vector& b) override
    {
        prepareSolve(n, x, b);
        if (numeric == nullptr) throwFactorFailed();
        const SuiteSparse_long order = static_cast<SuiteSparse_long>(n);
        if (!klu_l_solve(symbolic, numeric, order, 1, x.data().begin(), &common)) throwSolveFailed();
    }

protected:
    std::unique_ptr<MatrixFactor> copy() const override
    {
        return std::unique_ptr<MatrixFactor>(new SparseFactor(*this));
    }

    bool refactorInPlace(const Matrix& matrix) override
    {
        const CompressedMatrix* a = boost::get<CompressedMatrix>(&matrix);
        if (a == nullptr || a->size1() != n) return false;
        if (pending) {
            // The first factorisation of a reserved factor, in its storage when that suffices.
            if (a->filled2() > rows.capacity() || a->filled2() > values.capacity() ||
                a->filled2() > pivotValues.capacity()) {
                return false;
            }
            pending = false;
            analyse(*a);
            // A pattern of high fill is factorised by the UMFPACK factor reserved with this
            // one, which then takes its place (successor).
            if (highFill) return spare && detail::factoriseReserved(*spare, *a);
            spare.reset();
            return true;
        }
        if (symbolic == nullptr || !samePattern(*a)) return false;
        const double* in = values.empty() ? nullptr : &a->value_data()[0];
        bool finite = true;
        for (std::size_t k = 0; k < values.size(); ++k) {
            values[k] = in[k];
            finite = finite && std::isfinite(in[k]);
        }
        ++refactorCount;
        if (numeric != nullptr && keepable && finite &&
            klu_l_refactor(pointers.data(), rows.data(), values.data(), symbolic, numeric, &common) &&
            common.status == KLU_OK && keptPivotsSound()) {
            refactorised = true;
            return true;
        }
        factorWithPivoting();
        return true;
    }

private:
    // Kept pivots are sound when the refactorisation passes two absolute tests, on the
    // row-scaled matrix that KLU factorises:
    // - its pivot ratio min|u_kk| / max|u_kk| (klu_rcond) is at least eps^(2/3), the floor
    //   below which a pivot is lost in the rounding of the eliminations that formed it, so
    //   that the factorisation is taken as numerically singular and redone with a pivot search;
    // - its reciprocal pivot growth, min over columns of max|a_ij| / max|u_ij| (klu_rgrowth),
    //   is at least 1/10. The backward error of an LU solve is bounded by a multiple of
    //   eps times the growth, and a factorisation with a pivot search has a growth of at least
    //   about 1, so kept pivots that pass solve within about ten times the error bound of a
    //   fresh factorisation.
    // A test that fails, or a NaN (comparisons with it fail), redoes the factorisation.
    static constexpr double MIN_PIVOT_RATIO = 3.6668e-11;  // (2^-52)^(2/3) = 3.66685e-11, rounded down
    static constexpr double MIN_RECIPROCAL_GROWTH = 0.1;

    bool keptPivotsSound()
    {
        if (!klu_l_rcond(symbolic, numeric, &common) || !(common.rcond >= MIN_PIVOT_RATIO)) return false;
        if (!klu_l_rgrowth(pointers.data(), rows.data(), values.data(), symbolic, numeric, &common)) return false;
        return common.rgrowth >= MIN_RECIPROCAL_GROWTH;
    }

    // Repeats, on its own KLU objects, the calls that made other's factorisation.
    SparseFactor(const SparseFactor& other)
        : MatrixFactor(other),
          n(other.n),
          symbolic(nullptr),
          numeric(nullptr),
          pointers(other.pointers),
          rows(other.rows),
          values(other.values),
          pivotValues(other.pivotValues),
          keepable(other.keepable),
          refactorised(false),
          pending(other.pending),
          highFill(other.highFill)
    {
        klu_l_defaults(&common);
        if (pending) {
            rows.reserve(other.rows.capacity());
            values.reserve(other.values.capacity());
            pivotValues.reserve(other.pivotValues.capacity());
            if (other.spare) spare = detail::reserveUmfpackFactor(n, other.values.capacity());
            return;
        }
        if (other.symbolic == nullptr) return;
        symbolic = klu_l_analyze(static_cast<SuiteSparse_long>(n), pointers.data(), rows.data(), &common);
        if (symbolic == nullptr) return;
        numeric = klu_l_factor(pointers.data(), rows.data(), pivotValues.data(), symbolic, &common);
        if (numeric != nullptr && common.status != KLU_OK) klu_l_free_numeric(&numeric, &common);
        if (numeric != nullptr && other.refactorised) {
            klu_l_refactor(pointers.data(), rows.data(), values.data(), symbolic, numeric, &common);
            refactorised = true;
        }
    }

    // Takes a's pattern and values, orders the pattern and factorises with a pivot search; a
    // failed analysis leaves symbolic and numeric null, reported at solve.
    void analyse(const CompressedMatrix& a)
    {
        const std::size_t stored = a.filled2();
        rows.resize(stored);
        values.resize(stored);
        pivotValues.resize(stored);
        // Column pointers in full: uBLAS leaves those after filled1() unset (empty columns).
        for (std::size_t j = 0; j <= n; ++j) pointers[j] = detail::columnStart(a, j);
        std::copy(a.index2_data().begin(), a.index2_data().begin() + stored, rows.begin());
        std::copy(a.value_data().begin(), a.value_data().begin() + stored, values.begin());

        ++analysisCount;
        symbolic = klu_l_analyze(static_cast<SuiteSparse_long>(n), pointers.data(), rows.data(), &common);
        highFill = symbolic != nullptr &&
                   detail::prefersUmfpack(n, stored, symbolic->lnz, symbolic->unz, symbolic->est_flops);
        if (symbolic != nullptr && !highFill) factorWithPivoting();
    }

public:
    // Whether the analysis found the pattern better factorised by UMFPACK (nothing factorised).
    bool prefersUmfpack() const { return highFill; }

    std::unique_ptr<MatrixFactor> successor() override
    {
        return highFill ? std::move(spare) : std::unique_ptr<MatrixFactor>();
    }

private:
    bool samePattern(const CompressedMatrix& a) const { return detail::samePattern(a, n, pointers, rows); }

    // Numeric factorisation of values with a pivot search on the kept ordering; a singular
    // matrix leaves numeric null, reported at solve.
    void factorWithPivoting()
    {
        if (numeric != nullptr) klu_l_free_numeric(&numeric, &common);
        keepable = true;
        for (std::size_t k = 0; k < values.size(); ++k) {
            pivotValues[k] = values[k];
            keepable = keepable && std::isfinite(values[k]);
        }
        refactorised = false;
        numeric = klu_l_factor(pointers.data(), rows.data(), values.data(), symbolic, &common);
        if (numeric != nullptr && common.status != KLU_OK) klu_l_free_numeric(&numeric, &common);
    }

    std::size_t n;
    klu_l_common common;
    klu_l_symbolic* symbolic;
    klu_l_numeric* numeric;
    // The pattern of the analysis and the values of the latest factorisation, as KLU takes them.
    std::vector<SuiteSparse_long> pointers;
    std::vector<SuiteSparse_long> rows;
    std::vector<double> values;
    // The values of the latest factorisation with a pivot search, whose pivots numeric keeps.
    std::vector<double> pivotValues;
    // pivotValues are all finite: their pivots may be kept for a refactorisation.
    bool keepable;
    // numeric is pivotValues' factorisation refactorised with values (not values' own).
    bool refactorised;
    // Made by reserve and not analysed yet.
    bool pending;
    bool highFill;
    // Of a reserved factor of an order that UMFPACK may be chosen for: its reserved UMFPACK factor.
    std::unique_ptr<MatrixFactor> spare;
};

// A factor whose solve throws a given exception (test override).
class ThrowingFactor : public MatrixFactor {
public:
    explicit ThrowingFactor(const SimpleException& error) : error(error) {}
    void solve(Vector&, const Vector&) override
    {
        countSolve();
        throw error;
    }

protected:
    std::unique_ptr<MatrixFactor> copy() const override
    {
        return std::unique_ptr<MatrixFactor>(new ThrowingFactor(error));
    }

private:
    SimpleException error;
};

template <class M>
void checkSquare(const M& m)
{
    if (m.size1() != m.size2()) {
        throwSizeMismatch("Only a square matrix can be factorised; this one is " +
                          std::to_string(m.size1()) + " by " + std::to_string(m.size2()) + ".");
    }
}

template <class M>
void checkFactorisable(const M& m)
{
    checkSquare(m);
    if (!isWellFormed(m, m.size1())) {
        throw SimpleException("Korvane:sparseLUfactor:invalidMatrix",
                              "The matrix storage is inconsistent and cannot be factorised.");
    }
}

struct CheckVisitor : public boost::static_visitor<void> {
    template <class M>
    void operator()(const M& m) const
    {
        checkFactorisable(m);
    }
};

// A factor of a matrix already checked.
struct BuildVisitor : public boost::static_visitor<std::unique_ptr<MatrixFactor>> {
    std::unique_ptr<MatrixFactor> operator()(const DenseMatrix& m) const
    {
        if (m.size1() == 0) return std::unique_ptr<MatrixFactor>(new EmptyFactor());
        return std::unique_ptr<MatrixFactor>(new DenseFactor(m));
    }
    std::unique_ptr<MatrixFactor> operator()(const CompressedMatrix& m) const
    {
        if (m.size1() == 0) return std::unique_ptr<MatrixFactor>(new EmptyFactor());
        std::unique_ptr<SparseFactor> klu(new SparseFactor(m));
        if (klu->prefersUmfpack()) return detail::createUmfpackFactor(m);
        return std::unique_ptr<MatrixFactor>(std::move(klu));
    }
};

// The storage of a factor of a matrix of this form and order, unfactorised.
struct ReserveVisitor : public boost::static_visitor<std::unique_ptr<MatrixFactor>> {
    std::unique_ptr<MatrixFactor> operator()(const DenseMatrix& m) const
    {
        checkSquare(m);
        if (m.size1() == 0) return std::unique_ptr<MatrixFactor>(new EmptyFactor());
        return std::unique_ptr<MatrixFactor>(new DenseFactor(m.size1(), Unfactored()));
    }
    std::unique_ptr<MatrixFactor> operator()(const CompressedMatrix& m) const
    {
        checkSquare(m);
        if (m.size1() == 0) return std::unique_ptr<MatrixFactor>(new EmptyFactor());
        return std::unique_ptr<MatrixFactor>(new SparseFactor(m.size1(), m.nnz_capacity(), Unfactored()));
    }
};

}  // namespace

MatrixFactor::~MatrixFactor() = default;

std::unique_ptr<MatrixFactor> MatrixFactor::reserve(const Matrix& matrix)
{
    return boost::apply_visitor(ReserveVisitor(), matrix);
}

std::unique_ptr<MatrixFactor> MatrixFactor::create(Matrix& matrix)
{
    ++createCount;
    if (const ScopedFactorOverride::Factory* factory = currentOverride.load()) return (*factory)(matrix);
    boost::apply_visitor(CheckVisitor(), matrix);
    return boost::apply_visitor(BuildVisitor(), matrix);
}

void MatrixFactor::refactor(std::unique_ptr<MatrixFactor>& factor, Matrix& matrix)
{
    ++createCount;
    std::unique_ptr<MatrixFactor> fresh;
    if (const ScopedFactorOverride::Factory* factory = currentOverride.load()) {
        fresh = (*factory)(matrix);
    } else {
        boost::apply_visitor(CheckVisitor(), matrix);
        if (factor && factor->refactorInPlace(matrix)) {
            if (std::unique_ptr<MatrixFactor> next = factor->successor()) factor = std::move(next);
            return;
        }
        fresh = boost::apply_visitor(BuildVisitor(), matrix);
    }
    std::unique_ptr<MatrixFactor> old = std::move(factor);
    factor = std::move(fresh);
    old.reset();
}

bool MatrixFactor::refactorInPlace(const Matrix&) { return false; }

std::unique_ptr<MatrixFactor> MatrixFactor::clone() const
{
    std::unique_ptr<MatrixFactor> copied = copy();
    if (copied) ++createCount;
    return copied;
}

std::unique_ptr<MatrixFactor> MatrixFactor::copy() const { return std::unique_ptr<MatrixFactor>(); }

std::unique_ptr<MatrixFactor> MatrixFactor::successor() { return nullptr; }

namespace detail {
void countRefactorisation() { ++refactorCount; }
void beginSolve(std::size_t n, Vector& x, const Vector& b) { prepareSolve(n, x, b); }
void reportFactorFailed() { throwFactorFailed(); }
void reportSolveFailed() { throwSolveFailed(); }
}  // namespace detail

std::size_t MatrixFactorCounts::creates() { return createCount.load(); }
std::size_t MatrixFactorCounts::solves()
{
    const std::lock_guard<std::mutex> lock(tallyMutex);
    std::size_t sum = endedThreadSolves;
    for (const SolveTally* t = tallies; t != nullptr; t = t->next) sum += t->count.load(std::memory_order_relaxed);
    return sum;
}
std::size_t MatrixFactorCounts::analyses() { return analysisCount.load(); }
std::size_t MatrixFactorCounts::refactorisations() { return refactorCount.load(); }
void MatrixFactorCounts::reset()
{
    createCount = 0;
    {
        const std::lock_guard<std::mutex> lock(tallyMutex);
        endedThreadSolves = 0;
        for (SolveTally* t = tallies; t != nullptr; t = t->next) t->count.store(0, std::memory_order_relaxed);
    }
    analysisCount = 0;
    refactorCount = 0;
}

ScopedFactorOverride::ScopedFactorOverride(Factory factory)
    : factory(std::move(factory)), previous(currentOverride.load())
{
    currentOverride = &this->factory;
}

ScopedFactorOverride::ScopedFactorOverride(const SimpleException& error, ThrowAt where)
    : factory(), previous(currentOverride.load())
{
    if (where == ThrowAt::Create) {
        factory = [error](Matrix&) -> std::unique_ptr<MatrixFactor> { throw error; };
    } else {
        factory = [error](Matrix&) { return std::unique_ptr<MatrixFactor>(new ThrowingFactor(error)); };
    }
    currentOverride = &factory;
}

ScopedFactorOverride::~ScopedFactorOverride() { currentOverride = previous; }

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
