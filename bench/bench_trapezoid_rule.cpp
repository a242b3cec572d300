// TrapezoidRule on two stiff problems: Van der Pol with mu = 1000 (dense, analytic Jacobian,
// t in [0, 3000]) and heat conduction y' = -L y with the five-point Laplacian on a grid
// (compressed constant Jacobian, factorised by KLU). Counters: accepted steps, f evaluations,
// factorisations and solves per integration, and for Van der Pol the error against the
// reference y(3000) of vdpol_mu1000 in the shared reference solutions.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>

#include <benchmark/benchmark.h>

#include "TestMatrices.hpp"
#include "tarsk/kernel/solver.hpp"
#include "tarsk/kernel/solver/TrapezoidRule.hpp"
#include "tarsk/kernel/util/MatrixFactorTesting.hpp"

namespace {

namespace ks = tarsk::kernel::solver;
namespace ku = tarsk::kernel::util;
namespace li = tarsk::kernel::solver::linearly_implicit;

// Measures whole integrations and reports their average cost. Each benchmark sets up its equations
// once, then every timed iteration builds a fresh TrapezoidRule, resets it and steps it to the end
// time. The counters of f calls, factorisations and solves run on across iterations, so each run
// reads them before reset and adds the difference to a Totals. After the loop, report divides
// these sums by the iteration count.
struct Totals {
    double steps = 0, fEvals = 0, factorisations = 0, solves = 0;
};

void report(benchmark::State& state, const Totals& t)
{
    const double runs = double(state.iterations());
    state.counters["steps"] = t.steps / runs;
    state.counters["f evals"] = t.fEvals / runs;
    state.counters["factorisations"] = t.factorisations / runs;
    state.counters["solves"] = t.solves / runs;
}

void BM_VanDerPol(benchmark::State& state)
{
    const double mu = 1000.0;
    const double tend = 3000.0;
    const double reference[2] = {-1.5106069367448147, 0.0011783800007294978};
    const double rtol = std::pow(10.0, -double(state.range(0)));
    // The lambda captures by value, so the count lives behind a pointer that its copies and this
    // function share.
    auto fEvals = std::make_shared<long>(0);
    li::Equations eq;
    eq.numEquations = std::size_t(2);
    eq.f = li::ValuesFcn([mu, fEvals](ks::Vector& out, double, const ks::Vector& y) {
        ++*fEvals;
        out[0] = y[1];
        out[1] = mu * (1.0 - y[0] * y[0]) * y[1] - y[0];
        return 0;
    });
    eq.jacobian = li::JacobianSpec(li::ValuesFcn([mu](ks::Vector& v, double, const ks::Vector& y) {
        // Values go column by column: v[1] is the derivative of out[1] by y[0], v[2] that of
        // out[0] by y[1]. At the start point (2, 0) they are 0, -1, 1, -3000.
        v[0] = 0.0;
        v[1] = -2.0 * mu * y[0] * y[1] - 1.0;
        v[2] = 1.0;
        v[3] = mu * (1.0 - y[0] * y[0]);
        return 0;
    }));
    // Follows rtol: argument 3 gives rtol 1e-3 and atol 1e-6.
    const double atol = 1e-3 * rtol;
    eq.absTol = li::AbsTolFcn([atol](ks::Vector& a, double, const ks::Vector&) { std::fill(a.begin(), a.end(), atol); });
    ks::Vector y0(2), yp0(2);
    y0[0] = 2.0;
    y0[1] = 0.0;
    // Must equal f at y0: 1000 * (1 - 4) * 0 - 2 = -2.
    yp0[0] = 0.0;
    yp0[1] = -2.0;

    Totals totals;
    double error = 0.0;
    for (auto _ : state) {
        ks::TrapezoidRule solver(eq);
        solver.relTol(rtol);
        // Read after construction, so work done by the constructor is timed but not counted.
        const std::size_t c0 = ku::MatrixFactorCounts::creates();
        const std::size_t s0 = ku::MatrixFactorCounts::solves();
        const long f0 = *fEvals;
        solver.reset({0.0, y0, yp0});
        // The exact comparison relies on the last step ending on tend itself, not on a rounded
        // neighbour.
        while (solver.timeRange().second != tend) {
            solver.step(tend);
            totals.steps += 1;
        }
        totals.fEvals += double(*fEvals - f0);
        totals.factorisations += double(ku::MatrixFactorCounts::creates() - c0);
        totals.solves += double(ku::MatrixFactorCounts::solves() - s0);
        // Cleared per run, so the reported error is that of the last run, not a sum or an average.
        error = 0.0;
        for (int i = 0; i < 2; ++i) {
            // The added 1e-3 tempers the small second component: its denominator is about 0.0022
            // instead of 0.0012.
            error = std::max(error, std::fabs(solver.state()[i] - reference[i]) / (std::fabs(reference[i]) + 1e-3));
        }
        benchmark::DoNotOptimize(solver.state()[0]);
    }
    report(state, totals);
    state.counters["error"] = error;
}
BENCHMARK(BM_VanDerPol)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_SparseHeat(benchmark::State& state)
{
    const std::size_t side = std::size_t(state.range(0));
    const ku::CompressedMatrix L = test_matrices::laplacian2d(side, side, -4.0, 1.0);  // the discrete Laplacian
    const std::size_t n = L.size1();
    // One over the squared grid spacing 1 / (side + 1); side 32 gives 33 * 33 = 1089.
    const double scale = double((side + 1) * (side + 1));
    ku::CompressedMatrix A = L;
    for (std::size_t k = 0; k < A.nnz(); ++k) A.value_data()[k] *= scale;
    auto fEvals = std::make_shared<long>(0);
    li::Equations eq;
    eq.numEquations = n;
    eq.f = li::ValuesFcn([A, n, fEvals](ks::Vector& out, double, const ks::Vector& y) {
        ++*fEvals;
        // The loop below adds into out, so old contents must go first.
        std::fill(out.begin(), out.end(), 0.0);
        for (std::size_t j = 0; j < n; ++j) {
            // index1 bounds the entries of column j and index2 holds their rows, so y[j] is
            // scattered down its column.
            for (std::size_t k = A.index1_data()[j]; k < A.index1_data()[j + 1]; ++k) {
                out[A.index2_data()[k]] += A.value_data()[k] * y[j];
            }
        }
        return 0;
    });
    // The same scaled A as in f; being constant, it is passed as a matrix rather than a function.
    eq.jacobian = li::JacobianSpec(ku::Matrix(A));
    ks::Vector y0(n);
    for (std::size_t j = 0; j < side; ++j)
        for (std::size_t i = 0; i < side; ++i)
            y0[j * side + i] = std::sin(M_PI * double(i + 1) / double(side + 1)) * std::sin(M_PI * double(j + 1) / double(side + 1));
    ks::Vector yp0(n);
    // Taking the slope from f keeps it consistent with y0. This call raises the count before any
    // f0 is read, so it stays out of the totals.
    li::ValuesFcn f = eq.getF();
    f(yp0, 0.0, y0);

    Totals totals;
    for (auto _ : state) {
        ks::TrapezoidRule solver(eq);
        solver.relTol(1e-4);
        const std::size_t c0 = ku::MatrixFactorCounts::creates();
        const std::size_t s0 = ku::MatrixFactorCounts::solves();
        const long f0 = *fEvals;
        solver.reset({0.0, y0, yp0});
        while (solver.timeRange().second != 0.05) {
            solver.step(0.05);
            totals.steps += 1;
        }
        totals.fEvals += double(*fEvals - f0);
        totals.factorisations += double(ku::MatrixFactorCounts::creates() - c0);
        totals.solves += double(ku::MatrixFactorCounts::solves() - s0);
        benchmark::DoNotOptimize(solver.state()[0]);
    }
    report(state, totals);
}
BENCHMARK(BM_SparseHeat)->Arg(32)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
