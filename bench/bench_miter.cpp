// Forming, factorising and solving with the iteration matrix I - h*J, compared with calling
// the factorisation libraries directly on the same matrix (KLU for the compressed 2-D
// Laplacian, LAPACK dgetrf/dgetrs for a dense one). Repeated updates keep the ordering of the
// first; the Fresh variants start a new Miter every time (an analysis per update) to show the
// gain, on the Laplacian and on the 2-D Brusselator (128 x 128, n = 32768).
#include <cstddef>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <klu.h>

#include "StiffProblems.hpp"
#include "linearly_implicit/Miter.hpp"
#include "tarsk/kernel/util/MatrixFactorTesting.hpp"
#include "TestMatrices.hpp"

extern "C" {
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda, const int* ipiv,
             double* b, const int* ldb, int* info);
}

namespace {

using test_matrices::compressedIdentity;
using test_matrices::laplacian2d;

using tarsk::kernel::solver::linearly_implicit::Equations;
using tarsk::kernel::solver::linearly_implicit::Miter;
using tarsk::kernel::util::CompressedMatrix;
using tarsk::kernel::util::DenseMatrix;
using tarsk::kernel::util::Matrix;
using tarsk::kernel::util::MatrixFactorCounts;
using tarsk::kernel::util::Vector;

const double H = 0.01;

// A diagonally dominant dense matrix with every entry stored.
DenseMatrix denseJacobian(std::size_t n)
{
    DenseMatrix m(n, n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) m(i, j) = i == j ? -double(n) : 1.0 / double(1 + i + j);
    return m;
}

Equations problemOfSize(std::size_t n)
{
    Equations eq;
    eq.numEquations = n;
    return eq;
}

// Times Miter::update(1, M, -H, J, 1, C) followed by one solve.
void updateAndSolve(benchmark::State& state, std::size_t n, const Matrix& M, const Matrix& J, const Matrix& C)
{
    Miter miter(problemOfSize(n));
    Vector x(n), b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = 1.0;
    // The first update orders the matrix; the timed ones refactorise.
    miter.update(1.0, M, -H, J, 1.0, C);
    const std::size_t c0 = MatrixFactorCounts::creates();
    const std::size_t a0 = MatrixFactorCounts::analyses();
    for (auto _ : state) {
        miter.update(1.0, M, -H, J, 1.0, C);
        benchmark::DoNotOptimize(miter.solve(x, b));
    }
    state.counters["n"] = double(n);
    state.counters["factorisations"] =
        benchmark::Counter(double(MatrixFactorCounts::creates() - c0), benchmark::Counter::kAvgIterations);
    state.counters["analyses"] =
        benchmark::Counter(double(MatrixFactorCounts::analyses() - a0), benchmark::Counter::kAvgIterations);
}

// The same with a new Miter, hence a new ordering, for every update.
void freshUpdateAndSolve(benchmark::State& state, std::size_t n, const Matrix& M, const Matrix& J, const Matrix& C)
{
    Vector x(n), b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = 1.0;
    const std::size_t a0 = MatrixFactorCounts::analyses();
    for (auto _ : state) {
        Miter miter(problemOfSize(n));
        miter.update(1.0, M, -H, J, 1.0, C);
        benchmark::DoNotOptimize(miter.solve(x, b));
    }
    state.counters["n"] = double(n);
    state.counters["analyses"] =
        benchmark::Counter(double(MatrixFactorCounts::analyses() - a0), benchmark::Counter::kAvgIterations);
}

void BM_MiterCompressed(benchmark::State& state)
{
    const std::size_t k = std::size_t(state.range(0));
    const std::size_t n = k * k;
    const Matrix M = compressedIdentity(n);
    const Matrix J = laplacian2d(k, k, -4.0, 1.0);
    const Matrix C = CompressedMatrix(n, n);
    updateAndSolve(state, n, M, J, C);
}

void BM_MiterCompressedFresh(benchmark::State& state)
{
    const std::size_t k = std::size_t(state.range(0));
    const std::size_t n = k * k;
    const Matrix M = compressedIdentity(n);
    const Matrix J = laplacian2d(k, k, -4.0, 1.0);
    const Matrix C = CompressedMatrix(n, n);
    freshUpdateAndSolve(state, n, M, J, C);
}

// The Jacobian of the 2-D Brusselator at its initial state, compressed.
Matrix brusselator2dJacobian(const stiff_problems::Problem& p)
{
    std::vector<double> jac(p.jacobianValues());
    p.jacobian(p.t0, p.y0.data(), jac.data());
    CompressedMatrix a(p.n, p.n, p.rows.size());
    for (std::size_t j = 0; j < p.n; ++j)
        for (std::size_t k = p.columnStarts[j]; k < p.columnStarts[j + 1]; ++k) a.push_back(p.rows[k], j, jac[k]);
    return Matrix(a);
}

void BM_MiterBrusselator2d(benchmark::State& state)
{
    const stiff_problems::Brusselator2d p(128);
    const Matrix J = brusselator2dJacobian(p);
    if (state.range(0) == 0) {
        updateAndSolve(state, p.n, compressedIdentity(p.n), J, CompressedMatrix(p.n, p.n));
    } else {
        freshUpdateAndSolve(state, p.n, compressedIdentity(p.n), J, CompressedMatrix(p.n, p.n));
    }
}

// Forming the combination alone: a stand-in factor takes the matrix without factorising it.
class NoFactor : public tarsk::kernel::util::MatrixFactor {
public:
    void solve(Vector&, const Vector&) override {}
};

void BM_MiterFormOnly(benchmark::State& state)
{
    const std::size_t k = std::size_t(state.range(0));
    const std::size_t n = k * k;
    const Matrix M = compressedIdentity(n);
    const Matrix J = laplacian2d(k, k, -4.0, 1.0);
    const Matrix C = CompressedMatrix(n, n);
    Miter miter(problemOfSize(n));
    tarsk::kernel::util::ScopedFactorOverride override(
        [](Matrix&) { return std::unique_ptr<tarsk::kernel::util::MatrixFactor>(new NoFactor); });
    for (auto _ : state) {
        miter.update(1.0, M, -H, J, 1.0, C);
        benchmark::ClobberMemory();
    }
    state.counters["n"] = double(n);
}

// The same matrix, formed once outside the loop, analysed, factorised and solved by KLU itself.
void BM_KluDirect(benchmark::State& state)
{
    const std::size_t k = std::size_t(state.range(0));
    const std::size_t n = k * k;
    const CompressedMatrix J = laplacian2d(k, k, -4.0, 1.0);
    std::vector<int> ptr(n + 1), idx(J.nnz());
    std::vector<double> val(J.nnz());
    for (std::size_t j = 0; j <= n; ++j) ptr[j] = int(J.index1_data()[j]);
    for (std::size_t p = 0; p < J.nnz(); ++p) {
        idx[p] = int(J.index2_data()[p]);
        val[p] = -H * J.value_data()[p];
    }
    // Every diagonal entry is stored: add the identity in place.
    for (std::size_t j = 0; j < n; ++j)
        for (int p = ptr[j]; p < ptr[j + 1]; ++p)
            if (std::size_t(idx[p]) == j) val[p] += 1.0;
    std::vector<double> x(n);
    klu_common common;
    klu_defaults(&common);
    for (auto _ : state) {
        klu_symbolic* symbolic = klu_analyze(int(n), ptr.data(), idx.data(), &common);
        klu_numeric* numeric = klu_factor(ptr.data(), idx.data(), val.data(), symbolic, &common);
        for (std::size_t i = 0; i < n; ++i) x[i] = 1.0;
        klu_solve(symbolic, numeric, int(n), 1, x.data(), &common);
        benchmark::DoNotOptimize(x.data());
        klu_free_numeric(&numeric, &common);
        klu_free_symbolic(&symbolic, &common);
    }
    state.counters["n"] = double(n);
}

void BM_MiterDense(benchmark::State& state)
{
    const std::size_t n = std::size_t(state.range(0));
    const Matrix M = compressedIdentity(n);
    const Matrix J = denseJacobian(n);
    const Matrix C = CompressedMatrix(n, n);
    updateAndSolve(state, n, M, J, C);
}

void BM_LapackDirect(benchmark::State& state)
{
    const int n = int(state.range(0));
    const DenseMatrix J = denseJacobian(std::size_t(n));
    const std::size_t order = std::size_t(n);
    std::vector<double> a(order * order), x(order);
    std::vector<int> pivots(order);
    for (auto _ : state) {
        for (std::size_t p = 0; p < a.size(); ++p) a[p] = -H * J.data()[p];
        for (int i = 0; i < n; ++i) a[std::size_t(i) * std::size_t(n + 1)] += 1.0;
        int info = 0;
        dgetrf_(&n, &n, a.data(), &n, pivots.data(), &info);
        for (int i = 0; i < n; ++i) x[std::size_t(i)] = 1.0;
        const int one = 1;
        dgetrs_("N", &n, &one, a.data(), &n, pivots.data(), x.data(), &n, &info);
        benchmark::DoNotOptimize(x.data());
    }
    state.counters["n"] = double(n);
}

}  // namespace

// k = 100 and 316 give n = 10^4 and about 10^5.
BENCHMARK(BM_MiterCompressed)->Arg(100)->Arg(316)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MiterCompressedFresh)->Arg(100)->Arg(316)->Unit(benchmark::kMillisecond);
// 0: repeated updates of one Miter; 1: a new Miter per update.
BENCHMARK(BM_MiterBrusselator2d)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MiterFormOnly)->Arg(100)->Arg(316)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KluDirect)->Arg(100)->Arg(316)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MiterDense)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LapackDirect)->Arg(100)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
