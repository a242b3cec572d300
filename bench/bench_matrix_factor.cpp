// Factorisation and solve times of MatrixFactor on the 2-D five-point Laplacian (10^4 and 10^5
// unknowns) and on the iteration matrices I - gamma J of the 1-D (n = 10^4) and 2-D (n = 32768)
// Brusselators, a fresh factorisation against a refactorisation that keeps the ordering, with
// the LU MatrixFactor chooses for each (BM_SparseLuChoice: the estimates of KLU's AMD analysis
// it chooses by, and the choice; counter umfpack 1 where UMFPACK is taken); KLU's orderings (AMD, COLAMD and, where METIS is there, nested dissection on
// A + A^T) fresh and refactorised, and UMFPACK on the same matrices with their fill; LAPACK on a
// dense well-conditioned matrix, with uBLAS's own dense LU as the dense peer.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <dlfcn.h>

#include <suitesparse/klu.h>
#ifdef VNTARSK_BENCH_UMFPACK
#include <suitesparse/umfpack.h>
#endif
#ifdef VNTARSK_BENCH_METIS
#include <metis.h>
#endif

#include <benchmark/benchmark.h>
#include <boost/numeric/ublas/lu.hpp>
#include <boost/numeric/ublas/matrix.hpp>

#include "tarsk/kernel/util/Matrix.hpp"
#include "tarsk/kernel/util/MatrixFactor.hpp"
#include "tarsk/kernel/util/Vector.hpp"
#include "StiffProblems.hpp"
#include "TestMatrices.hpp"
#include "tarsk/kernel/util/MatrixFactorTesting.hpp"

extern "C" {
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
             const int* ipiv, double* b, const int* ldb, int* info, std::size_t transLength);
}

namespace {

using test_matrices::laplacian2d;

using tarsk::kernel::util::CompressedMatrix;
using tarsk::kernel::util::DenseMatrix;
using tarsk::kernel::util::Matrix;
using tarsk::kernel::util::MatrixFactor;
using tarsk::kernel::util::MatrixFactorCounts;
using tarsk::kernel::util::SparseLu;
using tarsk::kernel::util::SparseLuChoice;
using tarsk::kernel::util::Vector;

DenseMatrix randomDense(std::size_t n)
{
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    DenseMatrix a(n, n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) a(i, j) = dist(gen) + (i == j ? double(n) : 0.0);
    return a;
}

// I - gamma J at the initial state of a Brusselator, J its analytic Jacobian.
CompressedMatrix iterationMatrix(const stiff_problems::Problem& p, double gamma)
{
    std::vector<double> jac(p.jacobianValues());
    p.jacobian(p.t0, p.y0.data(), jac.data());
    CompressedMatrix a(p.n, p.n, p.rows.size());
    for (std::size_t j = 0; j < p.n; ++j)
        for (std::size_t k = p.columnStarts[j]; k < p.columnStarts[j + 1]; ++k)
            a.push_back(p.rows[k], j, (p.rows[k] == j ? 1.0 : 0.0) - gamma * jac[k]);
    return a;
}

// The sparse matrices by argument: 0 -> Laplacian 100 x 100, 1 -> Laplacian 250 x 400,
// 2 -> 1-D Brusselator N = 5000, 3 -> 2-D Brusselator 128 x 128.
Matrix sparseFor(const benchmark::State& state)
{
    switch (state.range(0)) {
    case 0: return Matrix(laplacian2d(100, 100));
    case 1: return Matrix(laplacian2d(250, 400));
    case 2: return Matrix(iterationMatrix(stiff_problems::Brusselator1d(5000), 1e-3));
    default: return Matrix(iterationMatrix(stiff_problems::Brusselator2d(128), 1e-2));
    }
}

void BM_SparseFactor(benchmark::State& state)
{
    Matrix a = sparseFor(state);
    std::size_t factorisations = 0;
    for (auto _ : state) {
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(a);
        benchmark::DoNotOptimize(factor.get());
        ++factorisations;
    }
    state.counters["n"] = double(boost::get<CompressedMatrix>(a).size1());
    state.counters["factorisations"] = double(factorisations);
    state.counters["umfpack"] = SparseLuChoice::of(*MatrixFactor::create(a)) == SparseLu::Umfpack ? 1.0 : 0.0;
}
BENCHMARK(BM_SparseFactor)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The same matrices refactorised with the ordering of a first factorisation kept.
void BM_SparseRefactor(benchmark::State& state)
{
    Matrix a = sparseFor(state);
    std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(a);
    const std::size_t analyses = MatrixFactorCounts::analyses();
    for (auto _ : state) {
        MatrixFactor::refactor(factor, a);
        benchmark::DoNotOptimize(factor.get());
    }
    state.counters["n"] = double(boost::get<CompressedMatrix>(a).size1());
    state.counters["analyses"] = double(MatrixFactorCounts::analyses() - analyses);
    state.counters["umfpack"] = SparseLuChoice::of(*factor) == SparseLu::Umfpack ? 1.0 : 0.0;
}
BENCHMARK(BM_SparseRefactor)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The compressed arrays of a matrix as SuiteSparse takes them.
struct Csc {
    explicit Csc(const CompressedMatrix& a) : n(SuiteSparse_long(a.size1())), p(a.size1() + 1), i(a.nnz()), x(a.nnz())
    {
        for (std::size_t j = 0; j <= a.size1(); ++j)
            p[j] = SuiteSparse_long(j < a.filled1() ? a.index1_data()[j] : a.nnz());
        for (std::size_t k = 0; k < a.nnz(); ++k) {
            i[k] = SuiteSparse_long(a.index2_data()[k]);
            x[k] = a.value_data()[k];
        }
    }
    SuiteSparse_long n;
    std::vector<SuiteSparse_long> p, i;
    std::vector<double> x;
};

// The choice of MatrixFactor's LU for each matrix, timed (it is KLU's AMD analysis), with the
// estimates it is made from: fill = (lnz + unz - n) / nnz(A) and flops per entry of L and U.
void BM_SparseLuChoice(benchmark::State& state)
{
    Matrix a = sparseFor(state);
    const CompressedMatrix& c = boost::get<CompressedMatrix>(a);
    SparseLu lu = SparseLu::Klu;
    for (auto _ : state) {
        lu = SparseLuChoice::chosenFor(c);
        benchmark::DoNotOptimize(lu);
    }
    Csc m(c);
    klu_l_common common;
    klu_l_defaults(&common);
    klu_l_symbolic* symbolic = klu_l_analyze(m.n, m.p.data(), m.i.data(), &common);
    state.counters["n"] = double(m.n);
    state.counters["est_fill"] = (symbolic->lnz + symbolic->unz - double(m.n)) / double(m.x.size());
    state.counters["flops_per_entry"] = symbolic->est_flops / (symbolic->lnz + symbolic->unz);
    state.counters["umfpack"] = lu == SparseLu::Umfpack ? 1.0 : 0.0;
    klu_l_free_symbolic(&symbolic, &common);
}
BENCHMARK(BM_SparseLuChoice)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

#ifdef VNTARSK_BENCH_METIS
// KLU's user ordering: METIS nested dissection of the graph of B + B^T, B the block KLU hands
// over (the whole matrix without BTF), diagonal left out. Returns 0 on failure, as KLU wants.
SuiteSparse_long metisOrder(SuiteSparse_long n, SuiteSparse_long* bp, SuiteSparse_long* bi,
                            SuiteSparse_long* perm, klu_l_common*)
{
    if (n == 1) {
        perm[0] = 0;
        return 1;
    }
    // Off-diagonal entries of B and of B^T, by column, then sorted and made unique.
    std::vector<std::vector<idx_t>> adjacency(static_cast<std::size_t>(n));
    for (SuiteSparse_long j = 0; j < n; ++j)
        for (SuiteSparse_long k = bp[j]; k < bp[j + 1]; ++k) {
            const SuiteSparse_long i = bi[k];
            if (i == j) continue;
            adjacency[std::size_t(j)].push_back(idx_t(i));
            adjacency[std::size_t(i)].push_back(idx_t(j));
        }
    std::vector<idx_t> xadj(std::size_t(n) + 1, 0), adjncy;
    for (std::size_t j = 0; j < std::size_t(n); ++j) {
        std::vector<idx_t>& column = adjacency[j];
        std::sort(column.begin(), column.end());
        column.erase(std::unique(column.begin(), column.end()), column.end());
        adjncy.insert(adjncy.end(), column.begin(), column.end());
        xadj[j + 1] = idx_t(adjncy.size());
    }
    idx_t nv = idx_t(n);
    std::vector<idx_t> order(static_cast<std::size_t>(n)), inverse(static_cast<std::size_t>(n));
    idx_t options[METIS_NOPTIONS];
    METIS_SetDefaultOptions(options);
    options[METIS_OPTION_NUMBERING] = 0;
    if (METIS_NodeND(&nv, xadj.data(), adjncy.data(), nullptr, options, order.data(), inverse.data()) != METIS_OK)
        return 0;
    // order[k] is the vertex put in position k, the column order KLU takes.
    for (std::size_t k = 0; k < std::size_t(n); ++k) perm[k] = SuiteSparse_long(order[k]);
    return 1;
}
#endif

// A KLU setup with the ordering of range(1): 0 AMD, 1 COLAMD, 3 METIS (KLU's user ordering).
void setOrdering(klu_l_common& common, int ordering)
{
    klu_l_defaults(&common);
    common.ordering = ordering;
#ifdef VNTARSK_BENCH_METIS
    if (ordering == 3) common.user_order = metisOrder;
#endif
}

double kluFill(const klu_l_numeric* numeric, const Csc& m)
{
    return numeric == nullptr ? 0.0 : double(numeric->lnz + numeric->unz - m.n) / double(m.x.size());
}

#ifdef VNTARSK_BENCH_METIS
#define VNTARSK_BENCH_ORDERINGS {0, 1, 3}
#else
#define VNTARSK_BENCH_ORDERINGS {0, 1}
#endif

// KLU's analysis and factorisation with the ordering of range(1); fill is nnz(L + U) / nnz(A).
void BM_KluOrdering(benchmark::State& state)
{
    Matrix a = sparseFor(state);
    Csc m(boost::get<CompressedMatrix>(a));
    klu_l_common common;
    setOrdering(common, int(state.range(1)));
    double fill = 0.0;
    for (auto _ : state) {
        klu_l_symbolic* symbolic = klu_l_analyze(m.n, m.p.data(), m.i.data(), &common);
        klu_l_numeric* numeric = klu_l_factor(m.p.data(), m.i.data(), m.x.data(), symbolic, &common);
        fill = kluFill(numeric, m);
        klu_l_free_numeric(&numeric, &common);
        klu_l_free_symbolic(&symbolic, &common);
    }
    state.counters["n"] = double(m.n);
    state.counters["fill"] = fill;
}
BENCHMARK(BM_KluOrdering)->ArgsProduct({{0, 1, 2, 3}, VNTARSK_BENCH_ORDERINGS})->Unit(benchmark::kMillisecond);

// KLU's refactorisation with the ordering and pivots of a first factorisation kept.
void BM_KluOrderingRefactor(benchmark::State& state)
{
    Matrix a = sparseFor(state);
    Csc m(boost::get<CompressedMatrix>(a));
    klu_l_common common;
    setOrdering(common, int(state.range(1)));
    klu_l_symbolic* symbolic = klu_l_analyze(m.n, m.p.data(), m.i.data(), &common);
    klu_l_numeric* numeric = klu_l_factor(m.p.data(), m.i.data(), m.x.data(), symbolic, &common);
    if (numeric == nullptr) {
        state.SkipWithError("klu_l_factor failed");
        klu_l_free_symbolic(&symbolic, &common);
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(klu_l_refactor(m.p.data(), m.i.data(), m.x.data(), symbolic, numeric, &common));
    state.counters["n"] = double(m.n);
    state.counters["fill"] = kluFill(numeric, m);
    klu_l_free_numeric(&numeric, &common);
    klu_l_free_symbolic(&symbolic, &common);
}
BENCHMARK(BM_KluOrderingRefactor)->ArgsProduct({{0, 1, 2, 3}, VNTARSK_BENCH_ORDERINGS})->Unit(benchmark::kMillisecond);

// One solve with KLU's factors for the ordering of range(1) (b = 1, the right-hand side copied in).
void BM_KluOrderingSolve(benchmark::State& state)
{
    Matrix a = sparseFor(state);
    Csc m(boost::get<CompressedMatrix>(a));
    klu_l_common common;
    setOrdering(common, int(state.range(1)));
    klu_l_symbolic* symbolic = klu_l_analyze(m.n, m.p.data(), m.i.data(), &common);
    klu_l_numeric* numeric = klu_l_factor(m.p.data(), m.i.data(), m.x.data(), symbolic, &common);
    if (numeric == nullptr) {
        state.SkipWithError("klu_l_factor failed");
        klu_l_free_symbolic(&symbolic, &common);
        return;
    }
    std::vector<double> x(std::size_t(m.n));
    for (auto _ : state) {
        std::fill(x.begin(), x.end(), 1.0);
        klu_l_solve(symbolic, numeric, m.n, 1, x.data(), &common);
        benchmark::DoNotOptimize(x.data());
    }
    state.counters["n"] = double(m.n);
    klu_l_free_numeric(&numeric, &common);
    klu_l_free_symbolic(&symbolic, &common);
}
BENCHMARK(BM_KluOrderingSolve)->ArgsProduct({{0, 1, 2, 3}, VNTARSK_BENCH_ORDERINGS})->Unit(benchmark::kMillisecond);

#ifdef VNTARSK_BENCH_UMFPACK
// UMFPACK (multifrontal, over whichever BLAS is loaded: see the "blas" context line):
// analysis and factorisation (range(1) = 0), or the factorisation alone on the kept analysis
// (range(1) = 1); range(2) its ordering, 0 its default (AMD on these patterns), 1 METIS (through
// CHOLMOD). The counter "ordering" is the one UMFPACK used (1 AMD/COLAMD, 3 METIS).
void BM_Umfpack(benchmark::State& state)
{
    Matrix a = sparseFor(state);
    Csc m(boost::get<CompressedMatrix>(a));
    const bool keepAnalysis = state.range(1) != 0;
    double control[UMFPACK_CONTROL], info[UMFPACK_INFO];
    umfpack_dl_defaults(control);
    if (state.range(2) != 0) control[UMFPACK_ORDERING] = UMFPACK_ORDERING_METIS;
    void* symbolic = nullptr;
    if (keepAnalysis) umfpack_dl_symbolic(m.n, m.n, m.p.data(), m.i.data(), m.x.data(), &symbolic, control, info);
    double fill = 0.0;
    for (auto _ : state) {
        if (!keepAnalysis) umfpack_dl_symbolic(m.n, m.n, m.p.data(), m.i.data(), m.x.data(), &symbolic, control, info);
        void* numeric = nullptr;
        umfpack_dl_numeric(m.p.data(), m.i.data(), m.x.data(), symbolic, &numeric, control, nullptr);
        SuiteSparse_long lnz = 0, unz = 0, rows = 0, cols = 0, udiag = 0;
        umfpack_dl_get_lunz(&lnz, &unz, &rows, &cols, &udiag, numeric);
        fill = double(lnz + unz - m.n) / double(m.x.size());
        umfpack_dl_free_numeric(&numeric);
        if (!keepAnalysis) umfpack_dl_free_symbolic(&symbolic);
    }
    if (keepAnalysis) umfpack_dl_free_symbolic(&symbolic);
    state.counters["n"] = double(m.n);
    state.counters["fill"] = fill;
    state.counters["ordering"] = info[UMFPACK_ORDERING_USED];
}
BENCHMARK(BM_Umfpack)->ArgsProduct({{0, 1, 2, 3}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// One solve with UMFPACK's factors (ordering of range(1) as above), without iterative refinement
// as KLU's solve, and with the work arrays given so that it allocates nothing.
void BM_UmfpackSolve(benchmark::State& state)
{
    Matrix a = sparseFor(state);
    Csc m(boost::get<CompressedMatrix>(a));
    double control[UMFPACK_CONTROL];
    umfpack_dl_defaults(control);
    if (state.range(1) != 0) control[UMFPACK_ORDERING] = UMFPACK_ORDERING_METIS;
    control[UMFPACK_IRSTEP] = 0;
    void* symbolic = nullptr;
    void* numeric = nullptr;
    umfpack_dl_symbolic(m.n, m.n, m.p.data(), m.i.data(), m.x.data(), &symbolic, control, nullptr);
    umfpack_dl_numeric(m.p.data(), m.i.data(), m.x.data(), symbolic, &numeric, control, nullptr);
    const std::size_t n = std::size_t(m.n);
    std::vector<double> b(n, 1.0), x(n), w(5 * n);
    std::vector<SuiteSparse_long> wi(n);
    for (auto _ : state) {
        umfpack_dl_wsolve(UMFPACK_A, m.p.data(), m.i.data(), m.x.data(), x.data(), b.data(), numeric, control,
                          nullptr, wi.data(), w.data());
        benchmark::DoNotOptimize(x.data());
    }
    state.counters["n"] = double(m.n);
    umfpack_dl_free_numeric(&numeric);
    umfpack_dl_free_symbolic(&symbolic);
}
BENCHMARK(BM_UmfpackSolve)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);
#endif

void BM_SparseSolve(benchmark::State& state)
{
    Matrix a = sparseFor(state);
    const std::size_t n = boost::get<CompressedMatrix>(a).size1();
    std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(a);
    Vector b(n, 1.0), x(n);
    for (auto _ : state) {
        factor->solve(x, b);
        benchmark::DoNotOptimize(x.data().begin());
    }
    state.counters["n"] = double(n);
    state.counters["umfpack"] = SparseLuChoice::of(*factor) == SparseLu::Umfpack ? 1.0 : 0.0;
}
BENCHMARK(BM_SparseSolve)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_DenseFactor(benchmark::State& state)
{
    Matrix a(randomDense(std::size_t(state.range(0))));
    for (auto _ : state) {
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(a);
        benchmark::DoNotOptimize(factor.get());
    }
}
BENCHMARK(BM_DenseFactor)->Arg(3)->Arg(8)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// The same matrix factorised again in the factor's own storage (no allocation).
void BM_DenseRefactor(benchmark::State& state)
{
    Matrix a(randomDense(std::size_t(state.range(0))));
    std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(a);
    for (auto _ : state) {
        MatrixFactor::refactor(factor, a);
        benchmark::DoNotOptimize(factor.get());
    }
}
BENCHMARK(BM_DenseRefactor)->Arg(3)->Arg(8)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// Small dense systems: LU with partial pivoting written out, to see what LAPACK's call costs.
void BM_PeerInlineSmallLu(benchmark::State& state)
{
    const std::size_t n = std::size_t(state.range(0));
    const DenseMatrix a = randomDense(n);
    std::vector<double> lu(n * n), x(n);
    std::vector<std::size_t> piv(n);
    for (auto _ : state) {
        std::copy(a.data().begin(), a.data().begin() + n * n, lu.begin());
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t p = k;
            for (std::size_t i = k + 1; i < n; ++i)
                if (std::fabs(lu[i + k * n]) > std::fabs(lu[p + k * n])) p = i;
            piv[k] = p;
            if (p != k)
                for (std::size_t j = 0; j < n; ++j) std::swap(lu[k + j * n], lu[p + j * n]);
            const double inv = 1.0 / lu[k + k * n];
            for (std::size_t i = k + 1; i < n; ++i) lu[i + k * n] *= inv;
            for (std::size_t j = k + 1; j < n; ++j)
                for (std::size_t i = k + 1; i < n; ++i) lu[i + j * n] -= lu[i + k * n] * lu[k + j * n];
        }
        // One solve with b = 1.
        for (std::size_t i = 0; i < n; ++i) x[i] = 1.0;
        for (std::size_t k = 0; k < n; ++k) {
            std::swap(x[k], x[piv[k]]);
            for (std::size_t i = k + 1; i < n; ++i) x[i] -= lu[i + k * n] * x[k];
        }
        for (std::size_t k = n; k-- > 0;) {
            x[k] /= lu[k + k * n];
            for (std::size_t i = 0; i < k; ++i) x[i] -= lu[i + k * n] * x[k];
        }
        benchmark::DoNotOptimize(x.data());
    }
}
BENCHMARK(BM_PeerInlineSmallLu)->Arg(3)->Arg(8)->Arg(10)->Unit(benchmark::kMicrosecond);

// MatrixFactor's path for the same: refactorisation in place and one solve.
void BM_DenseRefactorAndSolve(benchmark::State& state)
{
    const std::size_t n = std::size_t(state.range(0));
    Matrix a(randomDense(n));
    std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(a);
    Vector b(n, 1.0), x(n);
    for (auto _ : state) {
        MatrixFactor::refactor(factor, a);
        factor->solve(x, b);
        benchmark::DoNotOptimize(x.data().begin());
    }
}
BENCHMARK(BM_DenseRefactorAndSolve)->Arg(3)->Arg(8)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_DenseSolve(benchmark::State& state)
{
    const std::size_t n = std::size_t(state.range(0));
    Matrix a(randomDense(n));
    std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(a);
    Vector b(n, 1.0), x(n);
    for (auto _ : state) {
        factor->solve(x, b);
        benchmark::DoNotOptimize(x.data().begin());
    }
}
BENCHMARK(BM_DenseSolve)->Arg(3)->Arg(8)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// Small dense orders: MatrixFactor's factorisation in its own storage and its solve (written
// out up to order 16, LAPACK above) beside LAPACK's dgetrf and dgetrs called directly on the
// same matrix, which give the same numbers; the cut-off between the two is chosen from these.
void BM_SmallDenseFactor(benchmark::State& state)
{
    Matrix a(randomDense(std::size_t(state.range(0))));
    std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(a);
    for (auto _ : state) {
        MatrixFactor::refactor(factor, a);
        benchmark::DoNotOptimize(factor.get());
    }
}
BENCHMARK(BM_SmallDenseFactor)->Arg(3)->Arg(8)->Arg(12)->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kNanosecond);

void BM_LapackDgetrf(benchmark::State& state)
{
    const int n = int(state.range(0));
    const DenseMatrix a = randomDense(std::size_t(n));
    std::vector<double> lu(static_cast<std::size_t>(n * n));
    std::vector<int> pivots(static_cast<std::size_t>(n));
    for (auto _ : state) {
        std::copy(a.data().begin(), a.data().begin() + n * n, lu.begin());
        int info = 0;
        dgetrf_(&n, &n, lu.data(), &n, pivots.data(), &info);
        benchmark::DoNotOptimize(lu.data());
    }
}
BENCHMARK(BM_LapackDgetrf)->Arg(3)->Arg(8)->Arg(12)->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kNanosecond);

BENCHMARK(BM_DenseSolve)->Name("BM_SmallDenseSolve")->Arg(3)->Arg(8)->Arg(12)->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kNanosecond);

void BM_LapackDgetrs(benchmark::State& state)
{
    const int n = int(state.range(0));
    const DenseMatrix a = randomDense(std::size_t(n));
    std::vector<double> lu(a.data().begin(), a.data().begin() + n * n), x(static_cast<std::size_t>(n));
    std::vector<int> pivots(static_cast<std::size_t>(n));
    int info = 0;
    dgetrf_(&n, &n, lu.data(), &n, pivots.data(), &info);
    const int one = 1;
    for (auto _ : state) {
        std::fill(x.begin(), x.end(), 1.0);
        dgetrs_("N", &n, &one, lu.data(), &n, pivots.data(), x.data(), &n, &info, 1);
        benchmark::DoNotOptimize(x.data());
    }
}
BENCHMARK(BM_LapackDgetrs)->Arg(3)->Arg(8)->Arg(12)->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kNanosecond);

// Peer: uBLAS lu_factorize on the same dense matrix.
void BM_PeerUblasDenseFactor(benchmark::State& state)
{
    namespace ublas = boost::numeric::ublas;
    const std::size_t n = std::size_t(state.range(0));
    const ublas::matrix<double> a = randomDense(n);
    for (auto _ : state) {
        ublas::matrix<double> lu = a;
        ublas::permutation_matrix<std::size_t> pm(n);
        benchmark::DoNotOptimize(ublas::lu_factorize(lu, pm));
    }
}
BENCHMARK(BM_PeerUblasDenseFactor)->Arg(3)->Arg(8)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// Which library provides dgemm (the BLAS under UMFPACK and LAPACK), for the run's context.
std::string blasLibrary()
{
    void* symbol = dlsym(RTLD_DEFAULT, "dgemm_");
    Dl_info info;
    if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return "unknown";
    return info.dli_fname;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::AddCustomContext("blas", blasLibrary());
#ifdef VNTARSK_BENCH_METIS
    benchmark::AddCustomContext("klu_orderings", "0 AMD, 1 COLAMD, 3 METIS on A + A^T");
#else
    benchmark::AddCustomContext("klu_orderings", "0 AMD, 1 COLAMD (no METIS found)");
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
