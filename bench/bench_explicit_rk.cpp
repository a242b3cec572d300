// ExplicitRk against Boost.Odeint's controlled Dormand-Prince 5(4) stepper on the same
// right-hand sides and tolerances: Arenstorf (n = 4), Pleiades (n = 28) and 50000 uncoupled
// oscillators (n = 100000). Each iteration integrates the whole interval with an integrator
// object made once (ExplicitRk: restart and reset; Odeint: the same stepper object again).
//
// Counters: steps (accepted steps), fevals, factorisations (none: the problems have no mass
// matrix), time_per_step, allocs_per_step (operator new calls made while stepping, after reset)
// and err (deviation from the reference solution; 0 for Pleiades, which has no closed form).
#include <cmath>
#include <cstddef>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/numeric/odeint.hpp>

#include "../tests/support/AllocationCounter.hpp"
#include "tarsk/kernel/solver.hpp"
#include "tarsk/kernel/util/MatrixFactorTesting.hpp"

namespace ks = tarsk::kernel::solver;
namespace li = tarsk::kernel::solver::linearly_implicit;
namespace odeint = boost::numeric::odeint;

namespace {

// ---------------------------------------------------------------------------------------------
// Right-hand sides on raw storage, shared by both integrators.

struct Arenstorf {
    static constexpr double mu = 0.012277471;
    static constexpr double period = 17.0652165601579625588917206249;
    static std::size_t size() { return 4; }
    static double tend() { return period; }
    static void initial(double* y)
    {
        y[0] = 0.994;
        y[1] = 0.0;
        y[2] = 0.0;
        y[3] = -2.00158510637908252240537862224;
    }
    void operator()(const double* y, double* dy, double) const
    {
        const double mup = 1.0 - mu;
        const double a = (y[0] + mu) * (y[0] + mu) + y[1] * y[1];
        const double b = (y[0] - mup) * (y[0] - mup) + y[1] * y[1];
        const double r1 = a * std::sqrt(a);
        const double r2 = b * std::sqrt(b);
        dy[0] = y[2];
        dy[1] = y[3];
        dy[2] = y[0] + 2.0 * y[3] - mup * (y[0] + mu) / r1 - mu * (y[0] - mup) / r2;
        dy[3] = y[1] - 2.0 * y[2] - mup * y[1] / r1 - mu * y[1] / r2;
    }
};

// Seven bodies in the plane with masses 1 to 7: positions x (0..6), y (7..13), velocities
// (14..20), (21..27).
struct Pleiades {
    static std::size_t size() { return 28; }
    static double tend() { return 3.0; }
    static void initial(double* y)
    {
        const double v[28] = {3, 3, -1, -3, 2, -2, 2, 3, -3, 2, 0, 0, -4, 4,
                              0, 0, 0,  0,  0, 1.75, -1.5, 0, 0, 0, -1.25, 1, 0, 0};
        for (int i = 0; i < 28; ++i) y[i] = v[i];
    }
    void operator()(const double* y, double* dy, double) const
    {
        const double* x = y;
        const double* yy = y + 7;
        for (int i = 0; i < 14; ++i) dy[i] = y[14 + i];
        double* ax = dy + 14;
        double* ay = dy + 21;
        for (int i = 0; i < 7; ++i) ax[i] = ay[i] = 0.0;
        for (int i = 0; i < 7; ++i) {
            for (int j = i + 1; j < 7; ++j) {
                const double dx = x[j] - x[i];
                const double dyy = yy[j] - yy[i];
                const double r2 = dx * dx + dyy * dyy;
                const double r3 = r2 * std::sqrt(r2);
                const double mi = i + 1.0;
                const double mj = j + 1.0;
                ax[i] += mj * dx / r3;
                ay[i] += mj * dyy / r3;
                ax[j] -= mi * dx / r3;
                ay[j] -= mi * dyy / r3;
            }
        }
    }
};

// Uncoupled oscillators x'' = -w^2 x with w between 1 and 2; state (x0, v0, x1, v1, ...).
struct Oscillators {
    static std::size_t size() { return 100000; }
    static double tend() { return 2.0; }
    static double omega(std::size_t k) { return 1.0 + double(k) / double(size() / 2); }
    static void initial(double* y)
    {
        for (std::size_t k = 0; k < size() / 2; ++k) {
            y[2 * k] = 1.0;
            y[2 * k + 1] = 0.0;
        }
    }
    std::vector<double> w2;
    Oscillators() : w2(size() / 2)
    {
        for (std::size_t k = 0; k < w2.size(); ++k) w2[k] = omega(k) * omega(k);
    }
    void operator()(const double* y, double* dy, double) const
    {
        const std::size_t m = w2.size();
        const double* w = w2.data();
        for (std::size_t k = 0; k < m; ++k) {
            dy[2 * k] = y[2 * k + 1];
            dy[2 * k + 1] = -w[k] * y[2 * k];
        }
    }
};

constexpr double relTol = 1e-8;
constexpr double absTol = 1e-8;

template <class Rhs>
double referenceError(const double* y)
{
    // Arenstorf returns to its start after one period; the oscillators have x = cos(w t);
    // Pleiades has no closed form and reports 0.
    std::vector<double> ref(Rhs::size());
    if constexpr (std::is_same<Rhs, Arenstorf>::value) {
        Rhs::initial(ref.data());
    } else if constexpr (std::is_same<Rhs, Oscillators>::value) {
        for (std::size_t k = 0; k < Rhs::size() / 2; ++k) {
            const double w = Oscillators::omega(k);
            ref[2 * k] = std::cos(w * Rhs::tend());
            ref[2 * k + 1] = -w * std::sin(w * Rhs::tend());
        }
    } else {
        return 0.0;
    }
    double e = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i) e = std::max(e, std::fabs(y[i] - ref[i]));
    return e;
}

void report(benchmark::State& state, double steps, double fevals, double factorisations, double allocs, double err)
{
    const double iters = double(state.iterations());
    state.counters["steps"] = steps / iters;
    state.counters["fevals"] = fevals / iters;
    state.counters["factorisations"] = factorisations / iters;
    state.counters["time_per_step"] =
        benchmark::Counter(steps / iters, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_step"] = steps > 0 ? allocs / steps : 0.0;
    state.counters["err"] = err;
}

// ---------------------------------------------------------------------------------------------

template <class Rhs>
void BM_ExplicitRk(benchmark::State& state)
{
    const std::size_t n = Rhs::size();
    Rhs rhs;
    std::size_t fevals = 0;
    li::Equations eq;
    eq.numEquations = n;
    eq.f = li::ValuesFcn([&rhs, &fevals](ks::Vector& out, double t, const ks::Vector& y) {
        ++fevals;
        rhs(y.data().begin(), out.data().begin(), t);
        return 0;
    });
    eq.absTol = li::AbsTolFcn([](ks::Vector& a, double, const ks::Vector&) {
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = absTol;
    });
    ks::ExplicitRk solver(eq);
    solver.relTol(relTol);

    ks::InitialConditions ic{0.0, ks::Vector(n), ks::Vector(n)};
    Rhs::initial(ic.y0.data().begin());
    rhs(ic.y0.data().begin(), ic.yp0.data().begin(), 0.0);
    const double tend = Rhs::tend();

    double steps = 0.0, allocs = 0.0;
    fevals = 0;
    const std::size_t creates = tarsk::kernel::util::MatrixFactorCounts::creates();
    for (auto _ : state) {
        solver.restart();
        solver.reset(ic);
        allocation_counter::Scope scope;
        while (solver.timeRange().second != tend) {
            solver.step(tend);
            steps += 1.0;
        }
        allocs += double(scope.count());
    }
    report(state, steps, double(fevals), double(tarsk::kernel::util::MatrixFactorCounts::creates() - creates), allocs,
           referenceError<Rhs>(solver.state().data().begin()));
}

template <class Rhs>
void BM_Odeint(benchmark::State& state)
{
    typedef std::vector<double> State;
    const std::size_t n = Rhs::size();
    Rhs rhs;
    std::size_t fevals = 0;
    auto system = [&rhs, &fevals](const State& x, State& dxdt, double t) {
        ++fevals;
        rhs(x.data(), dxdt.data(), t);
    };
    auto stepper = odeint::make_controlled(absTol, relTol, odeint::runge_kutta_dopri5<State>());
    State x0(n);
    Rhs::initial(x0.data());
    const double tend = Rhs::tend();
    const double dt0 = 1e-3;

    // One integration to size the stepper's internal vectors, as ExplicitRk sizes its own at
    // construction.
    {
        State x = x0;
        odeint::integrate_adaptive(stepper, system, x, 0.0, tend, dt0);
    }
    State x(n);
    double steps = 0.0, allocs = 0.0;
    fevals = 0;
    for (auto _ : state) {
        x = x0;
        stepper.reset();
        allocation_counter::Scope scope;
        std::size_t taken = odeint::integrate_adaptive(stepper, system, x, 0.0, tend, dt0);
        allocs += double(scope.count());
        steps += double(taken);
    }
    report(state, steps, double(fevals), 0.0, allocs, referenceError<Rhs>(x.data()));
}

}  // namespace

BENCHMARK_TEMPLATE(BM_ExplicitRk, Arenstorf)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Odeint, Arenstorf)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_ExplicitRk, Pleiades)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Odeint, Pleiades)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_ExplicitRk, Oscillators)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Odeint, Oscillators)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
