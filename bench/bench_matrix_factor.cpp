// Factorisation and solve times of MatrixFactor: KLU on the 2-D five-point Laplacian
// (10^4 and 10^5 unknowns), LAPACK on a dense well-conditioned matrix, with uBLAS's own
// dense LU as the peer for the dense case.
#include <cstddef>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>
#include <boost/numeric/ublas/lu.hpp>
#include <boost/numeric/ublas/matrix.hpp>

#include "tarsk/kernel/util/Matrix.hpp"
#include "tarsk/kernel/util/MatrixFactor.hpp"
#include "tarsk/kernel/util/Vector.hpp"
#include "TestMatrices.hpp"

namespace {

using test_matrices::laplacian2d;

using tarsk::kernel::util::CompressedMatrix;
using tarsk::kernel::util::DenseMatrix;
using tarsk::kernel::util::Matrix;
using tarsk::kernel::util::MatrixFactor;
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

// Grid of nx by ny from the argument: 0 -> 100 x 100, 1 -> 250 x 400.
Matrix laplacianFor(const benchmark::State& state)
{
    return state.range(0) == 0 ? Matrix(laplacian2d(100, 100)) : Matrix(laplacian2d(250, 400));
}

void BM_SparseFactor(benchmark::State& state)
{
    Matrix a = laplacianFor(state);
    std::size_t factorisations = 0;
    for (auto _ : state) {
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(a);
        benchmark::DoNotOptimize(factor.get());
        ++factorisations;
    }
    state.counters["n"] = double(boost::get<CompressedMatrix>(a).size1());
    state.counters["factorisations"] = double(factorisations);
}
BENCHMARK(BM_SparseFactor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SparseSolve(benchmark::State& state)
{
    Matrix a = laplacianFor(state);
    const std::size_t n = boost::get<CompressedMatrix>(a).size1();
    std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(a);
    Vector b(n, 1.0), x(n);
    for (auto _ : state) {
        factor->solve(x, b);
        benchmark::DoNotOptimize(x.data().begin());
    }
    state.counters["n"] = double(n);
}
BENCHMARK(BM_SparseSolve)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DenseFactor(benchmark::State& state)
{
    Matrix a(randomDense(std::size_t(state.range(0))));
    for (auto _ : state) {
        std::unique_ptr<MatrixFactor> factor = MatrixFactor::create(a);
        benchmark::DoNotOptimize(factor.get());
    }
}
BENCHMARK(BM_DenseFactor)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_DenseSolve)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_PeerUblasDenseFactor)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
