#include "UmfpackFactor.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include <suitesparse/klu.h>
#include <suitesparse/umfpack.h>

#include "CompressedColumns.hpp"
#include "tarsk/kernel/util/MatrixFactorTesting.hpp"

namespace tarsk {
namespace kernel {
namespace util {
namespace detail {

namespace {

// The choice between the two LUs, measured over the reference BLAS on the iteration matrices
// of the 1-D and 2-D Brusselators and on 2-D and 3-D Laplacians (bench_matrix_factor): a
// refactorisation by UMFPACK with METIS costs less than KLU's refactorisation with its pivots
// kept once the AMD analysis predicts, per entry of L and U, about 150 to 200 flops, and the
// patterns that get there fill in at least four times. Below, and on every pattern of little
// fill (banded, circuit-like, small), KLU stays.
constexpr double MIN_FILL = 4.0;
constexpr double MIN_FLOPS_PER_ENTRY = 200.0;

// The LU a ScopedSparseLu imposes: -1 none, otherwise a SparseLu.
std::atomic<int> imposedLu(-1);
std::atomic<std::size_t> umfpackCount(0);

// UMFPACK keeps the analysis (the column ordering of the pattern by METIS on A + A^T, its
// elimination tree and frontal matrices) apart from the numeric factorisation, so a matrix of
// the same pattern is refactorised without ordering it again. Each numeric factorisation
// chooses its pivots afresh (threshold partial pivoting, preferring the diagonal), so no pivot
// sequence outlives the matrix it was chosen for: a refactorisation is as sound as a first
// factorisation, and a copy that analyses the same pattern and factorises the same values is
// the same factor bit for bit (the analysis reads only the pattern, and both steps are
// deterministic).
class UmfpackFactor : public MatrixFactor {
public:
    explicit UmfpackFactor(const CompressedMatrix& a) : UmfpackFactor(a.size1(), a.filled2(), false)
    {
        takePattern(a);
        analyse();
    }
    // Storage for a matrix of order n with at most capacity stored entries, analysed and
    // factorised by factoriseReserved; until then solve reports a failed factorisation.
    UmfpackFactor(std::size_t order, std::size_t capacity) : UmfpackFactor(order, capacity, true) {}

    bool factoriseReserved(const CompressedMatrix& a)
    {
        if (!pending || a.size1() != n || a.filled2() > rows.capacity() || a.filled2() > values.capacity())
            return false;
        pending = false;
        takePattern(a);
        analyse();
        return true;
    }

    ~UmfpackFactor() override
    {
        if (numeric != nullptr) umfpack_dl_free_numeric(&numeric);
        if (symbolic != nullptr) umfpack_dl_free_symbolic(&symbolic);
    }

    void solve(Vector& x, const Vector& b) override
    {
        beginSolve(n, x, b);
        if (failed) reportFactorFailed();
        // UMFPACK solves out of place: b goes to rhs.
        std::copy(x.data().begin(), x.data().begin() + n, rhs.begin());
        const SuiteSparse_long status =
            umfpack_dl_wsolve(UMFPACK_A, pointers.data(), rows.data(), values.data(), x.data().begin(), rhs.data(),
                              numeric, control, nullptr, workIndices.data(), work.data());
        if (status != UMFPACK_OK) reportSolveFailed();
    }

protected:
    std::unique_ptr<MatrixFactor> copy() const override
    {
        return std::unique_ptr<MatrixFactor>(new UmfpackFactor(*this));
    }

    bool refactorInPlace(const Matrix& matrix) override
    {
        const CompressedMatrix* a = boost::get<CompressedMatrix>(&matrix);
        if (a == nullptr || a->size1() != n) return false;
        if (pending) return factoriseReserved(*a);
        if (symbolic == nullptr || !samePattern(*a)) return false;
        std::copy(a->value_data().begin(), a->value_data().begin() + values.size(), values.begin());
        countRefactorisation();
        factorise();
        return true;
    }

private:
    // The copy analyses the source's pattern and factorises the values of its latest
    // factorisation.
    UmfpackFactor(const UmfpackFactor& other) : UmfpackFactor(other.n, other.rows.capacity(), other.pending)
    {
        pointers = other.pointers;
        rows = other.rows;
        values = other.values;
        if (!pending) analyse();
    }

    // The members of a factor of order n with room for capacity stored entries, nothing
    // analysed or factorised.
    UmfpackFactor(std::size_t order, std::size_t capacity, bool reserved)
        : MatrixFactor(),
          n(order),
          pointers(n + 1),
          rows(),
          values(),
          rhs(n),
          workIndices(n),
          work(n),
          symbolic(nullptr),
          numeric(nullptr),
          failed(true),
          pending(reserved)
    {
        setControl();
        rows.reserve(capacity);
        values.reserve(capacity);
    }

    // Takes a's pattern and values (within the reserved capacity, if any).
    void takePattern(const CompressedMatrix& a)
    {
        const std::size_t stored = a.filled2();
        rows.resize(stored);
        values.resize(stored);
        // Column pointers in full: uBLAS leaves those after filled1() unset (empty columns).
        for (std::size_t j = 0; j <= n; ++j) pointers[j] = columnStart(a, j);
        std::copy(a.index2_data().begin(), a.index2_data().begin() + stored, rows.begin());
        std::copy(a.value_data().begin(), a.value_data().begin() + stored, values.begin());
    }

    void setControl()
    {
        umfpack_dl_defaults(control);
        control[UMFPACK_ORDERING] = UMFPACK_ORDERING_METIS;
        // The grid patterns this factor is chosen for are structurally symmetric or nearly so:
        // order A + A^T and prefer diagonal pivots.
        control[UMFPACK_STRATEGY] = UMFPACK_STRATEGY_SYMMETRIC;
        // No iterative refinement, as KLU's solve; the work array is then n entries.
        control[UMFPACK_IRSTEP] = 0;
    }

    // Orders the pattern (its values are not read) and factorises; a failed analysis leaves
    // symbolic null and the factor failed, reported at solve.
    void analyse()
    {
        const SuiteSparse_long order = static_cast<SuiteSparse_long>(n);
        if (umfpack_dl_symbolic(order, order, pointers.data(), rows.data(), nullptr, &symbolic, control, nullptr) !=
            UMFPACK_OK) {
            if (symbolic != nullptr) umfpack_dl_free_symbolic(&symbolic);
            symbolic = nullptr;
            return;
        }
        factorise();
    }

    // Numeric factorisation of values on the kept analysis. A matrix with an entry that is not
    // finite is not factorised, and a singular one (an exactly zero pivot) or one whose pivots
    // came out not a number leaves no factorisation: both are reported at solve.
    void factorise()
    {
        if (numeric != nullptr) umfpack_dl_free_numeric(&numeric);
        numeric = nullptr;
        failed = true;
        ++umfpackCount;
        for (double v : values) {
            if (!std::isfinite(v)) return;
        }
        double info[UMFPACK_INFO];
        const SuiteSparse_long status =
            umfpack_dl_numeric(pointers.data(), rows.data(), values.data(), symbolic, &numeric, control, info);
        if (status != UMFPACK_OK || std::isnan(info[UMFPACK_RCOND])) {
            if (numeric != nullptr) umfpack_dl_free_numeric(&numeric);
            numeric = nullptr;
            return;
        }
        failed = false;
    }

    bool samePattern(const CompressedMatrix& a) const { return detail::samePattern(a, n, pointers, rows); }

    std::size_t n;
    double control[UMFPACK_CONTROL];
    // The pattern of the analysis and the values of the latest factorisation, as UMFPACK takes them.
    std::vector<SuiteSparse_long> pointers;
    std::vector<SuiteSparse_long> rows;
    std::vector<double> values;
    // The right-hand side of a solve and UMFPACK's work arrays, so that a solve allocates nothing.
    std::vector<double> rhs;
    std::vector<SuiteSparse_long> workIndices;
    std::vector<double> work;
    void* symbolic;
    void* numeric;
    bool failed;
    // Made by reserve and not analysed yet.
    bool pending;
};

}  // namespace

bool prefersUmfpack(std::size_t n, std::size_t stored, double lnz, double unz, double flops)
{
    const int imposed = imposedLu.load();
    if (imposed >= 0) return imposed == static_cast<int>(SparseLu::Umfpack);
    if (stored == 0) return false;
    const double factors = lnz + unz;
    const double fill = (factors - static_cast<double>(n)) / static_cast<double>(stored);
    return fill >= MIN_FILL && flops >= MIN_FLOPS_PER_ENTRY * factors;
}

std::unique_ptr<MatrixFactor> createUmfpackFactor(const CompressedMatrix& a)
{
    return std::unique_ptr<MatrixFactor>(new UmfpackFactor(a));
}

bool mayPreferUmfpack(std::size_t n)
{
    const int imposed = imposedLu.load();
    if (imposed >= 0) return imposed == static_cast<int>(SparseLu::Umfpack);
    // The LU of a matrix of order n takes at most 2 n^3 / 3 flops for its n^2 entries.
    return 2.0 * static_cast<double>(n) >= 3.0 * MIN_FLOPS_PER_ENTRY;
}

std::unique_ptr<MatrixFactor> reserveUmfpackFactor(std::size_t n, std::size_t capacity)
{
    return std::unique_ptr<MatrixFactor>(new UmfpackFactor(n, capacity));
}

bool factoriseReserved(MatrixFactor& factor, const CompressedMatrix& a)
{
    UmfpackFactor* umfpack = dynamic_cast<UmfpackFactor*>(&factor);
    return umfpack != nullptr && umfpack->factoriseReserved(a);
}

}  // namespace detail

SparseLu SparseLuChoice::chosenFor(const CompressedMatrix& m)
{
    const std::size_t n = m.size1();
    if (n == 0) return SparseLu::Klu;
    const std::size_t stored = m.filled2();
    std::vector<SuiteSparse_long> pointers(n + 1), rows(stored);
    for (std::size_t j = 0; j <= n; ++j) pointers[j] = detail::columnStart(m, j);
    std::copy(m.index2_data().begin(), m.index2_data().begin() + stored, rows.begin());
    klu_l_common common;
    klu_l_defaults(&common);
    klu_l_symbolic* symbolic =
        klu_l_analyze(static_cast<SuiteSparse_long>(n), pointers.data(), rows.data(), &common);
    if (symbolic == nullptr) return SparseLu::Klu;
    const bool umfpack = detail::prefersUmfpack(n, stored, symbolic->lnz, symbolic->unz, symbolic->est_flops);
    klu_l_free_symbolic(&symbolic, &common);
    return umfpack ? SparseLu::Umfpack : SparseLu::Klu;
}

SparseLu SparseLuChoice::of(const MatrixFactor& factor)
{
    return dynamic_cast<const detail::UmfpackFactor*>(&factor) != nullptr ? SparseLu::Umfpack : SparseLu::Klu;
}

std::size_t SparseLuChoice::umfpackFactorisations() { return detail::umfpackCount.load(); }
void SparseLuChoice::reset() { detail::umfpackCount = 0; }

ScopedSparseLu::ScopedSparseLu(SparseLu lu) : previous(detail::imposedLu.load())
{
    detail::imposedLu = static_cast<int>(lu);
}

ScopedSparseLu::~ScopedSparseLu() { detail::imposedLu = previous; }

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
