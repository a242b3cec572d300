// ExplicitRk against Boost.Odeint's controlled Dormand-Prince 5(4) stepper on the same
// right-hand sides and tolerances: Arenstorf (n = 4), Pleiades (n = 28) and 50000 uncoupled
// oscillators (n = 100000), each at relative = absolute tolerance 1e-6, ..., 1e-10 (the
// benchmark argument is the exponent; Odeint also runs at 1e-11 for the comparison below). Each iteration integrates the whole interval with an
// integrator object made once (ExplicitRk: restart and reset; Odeint: the same stepper object,
// passed by reference as its users pass a sized stepper).
//
// Counters: steps (accepted steps), fevals, factorisations (none: the problems have no mass
// matrix), time_per_step, allocs_per_step (operator new calls made while stepping, after reset)
// and err (largest deviation of the end value from the exact or the published reference
// solution).
//
// After the runs, a table compares the two at equal achieved error: for each ExplicitRk run,
// Odeint's CPU time per solve is interpolated at the same end error, linearly in log time
// against log error between the two Odeint tolerances whose errors bracket it (marked '*'
// where the error lies outside Odeint's range and the nearest pair is extended). With
// --benchmark_repetitions the fastest repetition of each run is used.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/numeric/odeint.hpp>
#include <boost/ref.hpp>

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
    static constexpr const char* name = "Arenstorf";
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
    static constexpr const char* name = "Pleiades";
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
    static constexpr const char* name = "Oscillators";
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

// The published end value of Pleiades at t = 3 (Bari IVP test set, PLEI).
const double pleiadesReference[28] = {
    0.3706139143970502e+000,  0.3237284092057233e+001,  -0.3222559032418324e+001, 0.6597091455775310e+000,
    0.3425581707156584e+000,  0.1562172101400631e+001,  -0.7003092922212495e+000, -0.3943437585517392e+001,
    -0.3271380973972550e+001, 0.5225081843456543e+001,  -0.2590612434977470e+001, 0.1198213693392275e+001,
    -0.2429682344935824e+000, 0.1091449240428980e+001,  0.3417003806314313e+001,  0.1354584501625501e+001,
    -0.2590065597810775e+001, 0.2025053734714242e+001,  -0.1155815100160448e+001, -0.8072988170223021e+000,
    0.5952396354208710e+000,  -0.3741244961234010e+001, 0.3773459685750630e+000,  0.9386858869551073e+000,
    0.3667922227200571e+000,  -0.3474046353808490e+000, 0.2344915448180937e+001,  -0.1947020434263292e+001};

double toleranceOf(const benchmark::State& state) { return std::pow(10.0, -double(state.range(0))); }

template <class Rhs>
double referenceError(const double* y)
{
    // Arenstorf returns to its start after one period; the oscillators have x = cos(w t);
    // Pleiades is compared with its published end value.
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
        std::copy(pleiadesReference, pleiadesReference + 28, ref.begin());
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
    const double tol = toleranceOf(state);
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
    eq.absTol = li::AbsTolFcn([tol](ks::Vector& a, double, const ks::Vector&) {
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = tol;
    });
    ks::ExplicitRk solver(eq);
    solver.relTol(tol);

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
    const double tol = toleranceOf(state);
    const std::size_t n = Rhs::size();
    Rhs rhs;
    std::size_t fevals = 0;
    auto system = [&rhs, &fevals](const State& x, State& dxdt, double t) {
        ++fevals;
        rhs(x.data(), dxdt.data(), t);
    };
    auto stepper = odeint::make_controlled(tol, tol, odeint::runge_kutta_dopri5<State>());
    State x0(n);
    Rhs::initial(x0.data());
    const double tend = Rhs::tend();
    const double dt0 = 1e-3;

    // One integration to size the stepper's internal vectors, as ExplicitRk sizes its own at
    // construction. The stepper is passed by reference, so no solve copies it.
    {
        State x = x0;
        odeint::integrate_adaptive(boost::ref(stepper), system, x, 0.0, tend, dt0);
    }
    State x(n);
    double steps = 0.0, allocs = 0.0;
    fevals = 0;
    for (auto _ : state) {
        x = x0;
        stepper.reset();
        allocation_counter::Scope scope;
        std::size_t taken = odeint::integrate_adaptive(boost::ref(stepper), system, x, 0.0, tend, dt0);
        allocs += double(scope.count());
        steps += double(taken);
    }
    report(state, steps, double(fevals), 0.0, allocs, referenceError<Rhs>(x.data()));
}

// ---------------------------------------------------------------------------------------------
// Time at equal achieved error

struct Point {
    double tol = 0.0;
    double err = 0.0;
    double cpu = 0.0;  // seconds per solve, the fastest repetition
    double timePerStep = 0.0;
    double steps = 0.0;
};

double timeUnitSeconds(benchmark::TimeUnit unit)
{
    switch (unit) {
    case benchmark::kNanosecond: return 1e-9;
    case benchmark::kMicrosecond: return 1e-6;
    case benchmark::kMillisecond: return 1e-3;
    default: return 1.0;
    }
}

// Keeps, for each problem and integrator, the fastest run at each tolerance.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    // problem -> integrator -> tolerance exponent -> point
    std::map<std::string, std::map<std::string, std::map<int, Point>>> points;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // Repetitions are reported one by one (the fastest is kept); when only their
            // aggregates are reported, the median stands for them.
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if ((r.run_type != Run::RT_Iteration && !median) || r.error_occurred || r.iterations == 0) continue;
            // Names look like "BM_ExplicitRk<Arenstorf>/8".
            const std::string name = r.run_name.function_name + "/" + r.run_name.args;
            const std::size_t lt = name.find('<'), gt = name.find('>'), slash = name.rfind('/');
            if (lt == std::string::npos || gt == std::string::npos || slash == std::string::npos) continue;
            const std::string integrator = name.substr(3, lt - 3);
            const std::string problem = name.substr(lt + 1, gt - lt - 1);
            const int exponent = std::stoi(name.substr(slash + 1));
            const double cpu = r.GetAdjustedCPUTime() * timeUnitSeconds(r.time_unit);
            Point& p = points[problem][integrator][exponent];
            if (p.cpu == 0.0 || cpu < p.cpu) {
                p.tol = std::pow(10.0, -exponent);
                p.cpu = cpu;
                p.err = r.counters.at("err").value;
                p.steps = r.counters.at("steps").value;
                p.timePerStep = p.steps > 0 ? cpu / p.steps : 0.0;
            }
        }
    }
};

// log time at log error err, from the points of one integrator ordered by tolerance.
double timeAtError(const std::map<int, Point>& points, double err, bool& extended)
{
    std::vector<Point> v;
    for (const auto& kv : points) {
        if (kv.second.err > 0.0) v.push_back(kv.second);
    }
    extended = true;
    if (v.size() < 2) return v.empty() ? 0.0 : v[0].cpu;
    std::sort(v.begin(), v.end(), [](const Point& a, const Point& b) { return a.err > b.err; });
    std::size_t k = 0;  // the pair (v[k], v[k + 1])
    for (std::size_t i = 0; i + 1 < v.size(); ++i) {
        if (err <= v[i].err && err >= v[i + 1].err) {
            k = i;
            extended = false;
            break;
        }
        if (err < v[i + 1].err) k = i;  // beyond the smallest error: the last pair
    }
    const double x0 = std::log(v[k].err), x1 = std::log(v[k + 1].err);
    const double y0 = std::log(v[k].cpu), y1 = std::log(v[k + 1].cpu);
    if (x1 == x0) return v[k].cpu;
    return std::exp(y0 + (y1 - y0) * (std::log(err) - x0) / (x1 - x0));
}

void printEqualErrorTable(const CollectingReporter& reporter)
{
    std::printf("\nExplicitRk against Odeint (CPU time per solve; ratio < 1: ExplicitRk faster)\n");
    std::printf("%-12s %6s %10s %10s %10s %10s %10s %10s %12s %10s\n", "problem", "tol", "rk err", "ode err",
                "rk us/st", "ode us/st", "rk ms", "ode ms", "ode ms @err", "ratio");
    for (const auto& problem : reporter.points) {
        const auto rk = problem.second.find("ExplicitRk");
        const auto ode = problem.second.find("Odeint");
        if (rk == problem.second.end() || ode == problem.second.end()) continue;
        for (const auto& kv : rk->second) {
            const Point& a = kv.second;
            const auto same = ode->second.find(kv.first);
            const Point b = same != ode->second.end() ? same->second : Point();
            bool extended = false;
            const double atError = timeAtError(ode->second, a.err, extended);
            std::printf("%-12s %6.0e %10.2e %10.2e %10.3f %10.3f %10.3f %10.3f %11.3f%s %10.3f\n",
                        problem.first.c_str(), a.tol, a.err, b.err, 1e6 * a.timePerStep, 1e6 * b.timePerStep,
                        1e3 * a.cpu, 1e3 * b.cpu, 1e3 * atError, extended ? "*" : " ",
                        atError > 0.0 ? a.cpu / atError : 0.0);
        }
    }
}

void tolerances(benchmark::internal::Benchmark* b)
{
    for (int exponent = 6; exponent <= 10; ++exponent) b->Arg(exponent);
}

// Odeint also at 1e-11, so that ExplicitRk's smallest errors lie inside its range.
void peerTolerances(benchmark::internal::Benchmark* b)
{
    for (int exponent = 6; exponent <= 11; ++exponent) b->Arg(exponent);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_ExplicitRk, Arenstorf)->Apply(tolerances)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Odeint, Arenstorf)->Apply(peerTolerances)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_ExplicitRk, Pleiades)->Apply(tolerances)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Odeint, Pleiades)->Apply(peerTolerances)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_ExplicitRk, Oscillators)->Apply(tolerances)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Odeint, Oscillators)->Apply(peerTolerances)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printEqualErrorTable(reporter);
    benchmark::Shutdown();
    return 0;
}
