// Stiff benchmark: this library's stiff integrators and SUNDIALS CVODE (BDF, Newton, dense
// direct solver or KLU; on the sparse problems CVODE runs with its default KLU ordering,
// COLAMD, and as CVODE-AMD with AMD, the ordering of MatrixFactor's KLU) on the same right-hand
// sides, analytic Jacobians and tolerances:
// Robertson, Van der Pol (mu = 1000), HIRES, OREGO, the 1-D Brusselator (N = 500, 5000) and
// the 2-D Brusselator (128 x 128), rtol = 1e-4 ... 1e-8, absolute tolerances rtol * scale.
//
// Each run reports steps, f and Jacobian evaluations, factorisations (CVODE: linear solver
// set-ups), the end error against the reference, max_i |y_i - ref_i| / (|ref_i| + scale_i),
// and its time (the fastest repetition). After the runs, for every problem and integrator of
// ours: the ratio of its time to CVODE's at equal achieved error (log time interpolated
// linearly in log error between CVODE's tolerances, extrapolated beyond them and marked so)
// and the ratio of time per step. The counter umfpack_factorisations says how many of ours went
// to UMFPACK (MatrixFactor's LU for patterns of high fill, here the 2-D Brusselator); run the
// binary through bench/run_with_openblas.sh to measure it over OpenBLAS.
//
// The reference values are read from reference_solutions.json: --references=PATH, else the
// environment's VNTARSK_REFERENCE_SOLUTIONS, else the file found at configure time.
// The CVODE part is built only when CMake finds CVODE (see bench/CMakeLists.txt):
//   bash bench/build_sundials.sh && cmake -S . -B build && cmake --build build -j4 &&
//   build/bench/bench_stiff [--benchmark_filter=HIRES] [--references=PATH]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>

#include <benchmark/benchmark.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "AllocationCounter.hpp"
#include "StiffEquations.hpp"
#include "StiffProblems.hpp"
#include "tarsk/kernel/solver/Solver.hpp"
#include "tarsk/kernel/solver/linearly_implicit/Equations.hpp"
#include "tarsk/kernel/util/MatrixFactorTesting.hpp"

#if __has_include(<tarsk/kernel/solver/VariableNdf.hpp>)
#include "tarsk/kernel/solver/VariableNdf.hpp"
#define VNTARSK_BENCH_VARIABLENDF 1
#endif
#if __has_include(<tarsk/kernel/solver/TrapezoidRule.hpp>)
#include "tarsk/kernel/solver/TrapezoidRule.hpp"
#define VNTARSK_BENCH_TRAPEZOIDRULE 1
#endif

#ifdef VNTARSK_BENCH_CVODE
#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_config.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>
#endif

#ifndef VNTARSK_REFERENCE_SOLUTIONS
#define VNTARSK_REFERENCE_SOLUTIONS ""
#endif

namespace {

using stiff_problems::Problem;
namespace ls = tarsk::kernel::solver::linearly_implicit;
using tarsk::kernel::solver::InitialConditions;
using tarsk::kernel::solver::Solver;
using tarsk::kernel::util::MatrixFactorCounts;
using tarsk::kernel::util::Vector;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const std::vector<double> RTOLS = {1e-4, 1e-5, 1e-6, 1e-7, 1e-8};

struct Result {
    std::size_t steps = 0;
    std::size_t fevals = 0;
    std::size_t jevals = 0;
    std::size_t factorisations = 0;
    std::size_t umfpack = 0;   // of the factorisations of ours, those by UMFPACK
    std::size_t analyses = 0;  // orderings of compressed matrices (not known for CVODE)
    std::size_t allocations = 0;  // operator new calls in the steps after reset (ours only)
    double error = NaN;
    double seconds = NaN;
    std::string failure;
};

// The fastest repetition of each run, by problem, integrator and tolerance.
std::map<std::string, std::map<std::string, std::map<double, Result, std::greater<double>>>> results;

// ---------------------------------------------------------------------------------------------
// Reference values.

std::string referencePath;
boost::property_tree::ptree references;
bool referencesLoaded = false;

void loadReferences()
{
    if (!referencesLoaded) {
        referencesLoaded = true;
        try {
            boost::property_tree::read_json(referencePath, references);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_stiff: cannot read the references '%s': %s\n", referencePath.c_str(),
                         e.what());
        }
    }
}

std::vector<double> referenceFor(const Problem& p)
{
    loadReferences();
    std::vector<double> ref;
    const auto entry = references.get_child_optional(p.referenceKey);
    if (!entry) return ref;
    auto values = entry->get_child_optional("y_ref");
    if (!values) values = entry->get_child_optional("y");
    if (!values) return ref;
    for (const auto& v : *values) ref.push_back(std::strtod(v.second.data().c_str(), nullptr));
    if (ref.size() != p.n) ref.clear();
    return ref;
}

double endError(const Problem& p, const double* y)
{
    const std::vector<double> ref = referenceFor(p);
    if (ref.empty()) return NaN;
    double e = 0.0;
    for (std::size_t i = 0; i < p.n; ++i) {
        const double d = std::fabs(y[i] - ref[i]) / (std::fabs(ref[i]) + p.scale[i]);
        if (!(d <= e)) e = d;  // NaN propagates
    }
    return e;
}

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
// This library's integrators, through the abstract Solver interface.

std::vector<std::string> ourIntegrators()
{
    std::vector<std::string> names;
#ifdef VNTARSK_BENCH_VARIABLENDF
    names.push_back("VariableNdf-NDF");
    names.push_back("VariableNdf-BDF");
#endif
#ifdef VNTARSK_BENCH_TRAPEZOIDRULE
    names.push_back("TrapezoidRule");
#endif
    return names;
}

// The one place that knows the integrators' constructors and setters.
std::unique_ptr<Solver> makeIntegrator(const std::string& name, const ls::Equations& eq, double rtol)
{
#ifdef VNTARSK_BENCH_VARIABLENDF
    if (name == "VariableNdf-NDF" || name == "VariableNdf-BDF") {
        std::unique_ptr<tarsk::kernel::solver::VariableNdf> s(
            new tarsk::kernel::solver::VariableNdf(eq, name == "VariableNdf-BDF"));
        s->relTol(rtol);
        return std::unique_ptr<Solver>(std::move(s));
    }
#endif
#ifdef VNTARSK_BENCH_TRAPEZOIDRULE
    if (name == "TrapezoidRule") {
        std::unique_ptr<tarsk::kernel::solver::TrapezoidRule> s(new tarsk::kernel::solver::TrapezoidRule(eq));
        s->relTol(rtol);
        return std::unique_ptr<Solver>(std::move(s));
    }
#endif
    (void)eq;
    (void)rtol;
    return nullptr;
}

Result runOurs(const std::string& name, const Problem& p, double rtol)
{
    Result r;
    std::size_t fevals = 0, jevals = 0;
    const ls::Equations eq = stiff_problems::equationsOf(p, rtol, fevals, jevals);

    const std::size_t factors0 = MatrixFactorCounts::creates();
    const std::size_t analyses0 = MatrixFactorCounts::analyses();
    const std::size_t umfpack0 = tarsk::kernel::util::SparseLuChoice::umfpackFactorisations();
    const auto start = std::chrono::steady_clock::now();
    try {
        std::unique_ptr<Solver> s = makeIntegrator(name, eq, rtol);
        if (!s) {
            r.failure = "not built";
            return r;
        }
        InitialConditions ic{p.t0, Vector(p.n), Vector(p.n)};
        std::copy(p.y0.begin(), p.y0.end(), ic.y0.data().begin());
        p.f(p.t0, &ic.y0[0], &ic.yp0[0]);
        s->reset(ic);
        const std::size_t allocations0 = allocation_counter::allocationCount();
        while (s->timeRange().second != p.tEnd) {
            s->step(p.tEnd);
            ++r.steps;
        }
        r.allocations = allocation_counter::allocationCount() - allocations0;
        r.seconds = seconds(start);
        r.error = endError(p, &s->state()[0]);
    } catch (const std::exception& e) {
        r.failure = e.what();
    }
    r.fevals = fevals;
    r.jevals = jevals;
    r.factorisations = MatrixFactorCounts::creates() - factors0;
    r.analyses = MatrixFactorCounts::analyses() - analyses0;
    r.umfpack = tarsk::kernel::util::SparseLuChoice::umfpackFactorisations() - umfpack0;
    return r;
}

// ---------------------------------------------------------------------------------------------
// The CVODE peer.

#ifdef VNTARSK_BENCH_CVODE
const char* const CVODE_BUILD = VNTARSK_BENCH_CVODE_BUILD;

int cvodeRhs(sunrealtype t, N_Vector y, N_Vector dy, void* data)
{
    static_cast<const Problem*>(data)->f(t, N_VGetArrayPointer(y), N_VGetArrayPointer(dy));
    return 0;
}

int cvodeDenseJac(sunrealtype t, N_Vector y, N_Vector, SUNMatrix J, void* data, N_Vector, N_Vector, N_Vector)
{
    static_cast<const Problem*>(data)->jacobian(t, N_VGetArrayPointer(y), SUNDenseMatrix_Data(J));
    return 0;
}

int cvodeSparseJac(sunrealtype t, N_Vector y, N_Vector, SUNMatrix J, void* data, N_Vector, N_Vector, N_Vector)
{
    const Problem& p = *static_cast<const Problem*>(data);
    // CVODE zeroes the matrix, structure included, before it asks for the Jacobian.
    sunindextype* pointers = SUNSparseMatrix_IndexPointers(J);
    sunindextype* rows = SUNSparseMatrix_IndexValues(J);
    for (std::size_t j = 0; j <= p.n; ++j) pointers[j] = sunindextype(p.columnStarts[j]);
    for (std::size_t k = 0; k < p.rows.size(); ++k) rows[k] = sunindextype(p.rows[k]);
    p.jacobian(t, N_VGetArrayPointer(y), SUNSparseMatrix_Data(J));
    return 0;
}

// amd: KLU ordered by AMD (as this library's MatrixFactor orders it) instead of CVODE's default COLAMD.
Result runCvode(const Problem& p, double rtol, bool amd)
{
    Result r;
    const auto start = std::chrono::steady_clock::now();
    SUNContext ctx = nullptr;
    SUNContext_Create(nullptr, &ctx);
    const sunindextype n = sunindextype(p.n);
    N_Vector y = N_VNew_Serial(n, ctx);
    N_Vector atol = N_VNew_Serial(n, ctx);
    for (std::size_t i = 0; i < p.n; ++i) {
        NV_Ith_S(y, i) = p.y0[i];
        NV_Ith_S(atol, i) = rtol * p.scale[i];
    }
    void* mem = CVodeCreate(CV_BDF, ctx);
    SUNMatrix A = p.sparse ? SUNSparseMatrix(n, n, sunindextype(p.rows.size()), CSC_MAT, ctx)
                           : SUNDenseMatrix(n, n, ctx);
    SUNLinearSolver solver = p.sparse ? SUNLinSol_KLU(y, A, ctx) : SUNLinSol_Dense(y, A, ctx);
    int flag = CVodeInit(mem, cvodeRhs, p.t0, y);
    if (flag == CV_SUCCESS && p.sparse && amd) flag = SUNLinSol_KLUSetOrdering(solver, 0);
    if (flag == CV_SUCCESS) flag = CVodeSVtolerances(mem, rtol, atol);
    if (flag == CV_SUCCESS) flag = CVodeSetUserData(mem, const_cast<Problem*>(&p));
    if (flag == CV_SUCCESS) flag = CVodeSetLinearSolver(mem, solver, A);
    if (flag == CV_SUCCESS) flag = CVodeSetJacFn(mem, p.sparse ? cvodeSparseJac : cvodeDenseJac);
    if (flag == CV_SUCCESS) flag = CVodeSetMaxNumSteps(mem, 10000000);
    if (flag == CV_SUCCESS) flag = CVodeSetStopTime(mem, p.tEnd);
    sunrealtype t = p.t0;
    if (flag == CV_SUCCESS) flag = CVode(mem, p.tEnd, y, &t, CV_NORMAL);
    if (flag >= 0) {
        r.seconds = seconds(start);
        r.error = endError(p, N_VGetArrayPointer(y));
    } else {
        r.failure = "CVode returned " + std::to_string(flag);
    }
    long steps = 0, fevals = 0, jevals = 0, setups = 0;
    CVodeGetNumSteps(mem, &steps);
    CVodeGetNumRhsEvals(mem, &fevals);
    CVodeGetNumJacEvals(mem, &jevals);
    CVodeGetNumLinSolvSetups(mem, &setups);
    r.steps = std::size_t(steps);
    r.fevals = std::size_t(fevals);
    r.jevals = std::size_t(jevals);
    r.factorisations = std::size_t(setups);
    CVodeFree(&mem);
    SUNLinSolFree(solver);
    SUNMatDestroy(A);
    N_VDestroy(atol);
    N_VDestroy(y);
    SUNContext_Free(&ctx);
    return r;
}
#endif

// ---------------------------------------------------------------------------------------------
// Registration and the summary.

bool isPeer(const std::string& integrator) { return integrator.compare(0, 5, "CVODE") == 0; }

void record(const Problem& p, const std::string& integrator, double rtol, const Result& r)
{
    Result& best = results[p.name][integrator][rtol];
    if (!(best.seconds <= r.seconds)) best = r;  // keeps the fastest; replaces a NaN
}

void runBenchmark(benchmark::State& state, std::shared_ptr<Problem> p, std::string integrator, double rtol)
{
    Result last;
    for (auto _ : state) {
#ifdef VNTARSK_BENCH_CVODE
        last = isPeer(integrator) ? runCvode(*p, rtol, integrator == "CVODE-AMD") : runOurs(integrator, *p, rtol);
#else
        last = runOurs(integrator, *p, rtol);
#endif
        record(*p, integrator, rtol, last);
        if (!last.failure.empty()) {
            state.SkipWithError(last.failure.c_str());
            break;
        }
    }
    state.counters["steps"] = double(last.steps);
    state.counters["fevals"] = double(last.fevals);
    state.counters["jevals"] = double(last.jevals);
    state.counters["factorisations"] = double(last.factorisations);
    if (!isPeer(integrator) && p->sparse) {
        state.counters["analyses"] = double(last.analyses);
        state.counters["umfpack_factorisations"] = double(last.umfpack);
    }
    if (!isPeer(integrator)) state.counters["allocations"] = double(last.allocations);
    state.counters["error"] = last.error;
    state.counters["us_per_step"] = last.steps == 0 ? NaN : 1e6 * last.seconds / double(last.steps);
}

void registerAll()
{
    for (const std::shared_ptr<Problem>& p : stiff_problems::all()) {
        std::vector<std::string> integrators;
#ifdef VNTARSK_BENCH_CVODE
        integrators.push_back("CVODE");
        if (p->sparse) integrators.push_back("CVODE-AMD");
#endif
        for (const std::string& name : ourIntegrators()) integrators.push_back(name);
        for (const std::string& integrator : integrators) {
            for (double rtol : RTOLS) {
                char name[128];
                std::snprintf(name, sizeof name, "%s/%s/rtol:%.0e", p->name.c_str(), integrator.c_str(), rtol);
                benchmark::internal::Benchmark* b =
                    benchmark::RegisterBenchmark(name, runBenchmark, p, integrator, rtol);
                b->Unit(benchmark::kMillisecond);
                // The large problems run once per tolerance; the others repeat for a stable time.
                if (p->n > 5000) {
                    b->Iterations(1);
                } else {
                    b->MinTime(0.2);
                }
            }
        }
    }
}

// Time of `peer` at `error`: log time interpolated linearly in log error between its
// tolerances; outside the errors it reached, extrapolated from the nearest two (extrapolated
// set); NaN with fewer than two usable runs.
double peerTimeAt(const std::map<double, Result, std::greater<double>>& peer, double error, bool& extrapolated)
{
    std::vector<std::pair<double, double>> points;  // (log error, log time)
    for (const auto& run : peer) {
        if (run.second.failure.empty() && run.second.error > 0.0 && run.second.seconds > 0.0)
            points.push_back({std::log(run.second.error), std::log(run.second.seconds)});
    }
    std::sort(points.begin(), points.end());
    extrapolated = false;
    if (points.size() < 2 || !(error > 0.0)) return NaN;
    const double e = std::log(error);
    std::size_t i = 0;
    while (i + 2 < points.size() && e > points[i + 1].first) ++i;
    extrapolated = e < points.front().first || e > points.back().first;
    const double e0 = points[i].first, e1 = points[i + 1].first;
    const double w = e1 == e0 ? 0.0 : (e - e0) / (e1 - e0);
    return std::exp(points[i].second + w * (points[i + 1].second - points[i].second));
}

void printSummary()
{
    std::printf("\nStiff benchmark summary (fastest repetition of each run)\n");
#ifdef VNTARSK_BENCH_CVODE
    std::printf("CVODE build measured: %s; SUNDIALS %s\n", CVODE_BUILD, SUNDIALS_VERSION);
#else
    std::printf("CVODE: not built (no CVODE found at configure time)\n");
#endif
    if (ourIntegrators().empty()) std::printf("Integrators of this library: none of the stiff ones built yet\n");
    std::printf("error = max_i |y_i - ref_i| / (|ref_i| + scale_i); factorisations: CVODE's linear solver set-ups\n");
    std::printf("orders: analyses (orderings) among the compressed factorisations of this library\n");
    std::printf("allocs: heap allocations (operator new) in all steps after reset, this library only\n");
    std::printf("CVODE orders KLU by COLAMD (its default), CVODE-AMD by AMD (as MatrixFactor's KLU does)\n");
    std::printf("ratio at equal error: CVODE's time extrapolated where the error lies outside the errors it reached\n");
    for (const std::shared_ptr<Problem>& p : stiff_problems::all()) {
        const auto found = results.find(p->name);
        if (found == results.end()) continue;
        std::printf("\n%s (n = %zu, %s Jacobian)\n", p->name.c_str(), p->n, p->sparse ? "compressed" : "dense");
        std::printf("  %-16s %6s %8s %8s %7s %7s %8s %7s %10s %12s %11s\n", "integrator", "rtol", "steps", "f", "J",
                    "factors", "orders", "allocs", "error", "time ms", "us/step");
        for (const auto& integrator : found->second) {
            for (const auto& run : integrator.second) {
                const Result& r = run.second;
                if (!r.failure.empty()) {
                    std::printf("  %-16s %6.0e failed: %s\n", integrator.first.c_str(), run.first, r.failure.c_str());
                    continue;
                }
                const std::string orders =
                    isPeer(integrator.first) || !p->sparse ? std::string("-") : std::to_string(r.analyses);
                const std::string allocs = isPeer(integrator.first) ? std::string("-") : std::to_string(r.allocations);
                std::printf("  %-16s %6.0e %8zu %8zu %7zu %7zu %8s %7s %10.2e %12.3f %11.2f\n",
                            integrator.first.c_str(), run.first, r.steps, r.fevals, r.jevals, r.factorisations,
                            orders.c_str(), allocs.c_str(), r.error, 1e3 * r.seconds,
                            1e6 * r.seconds / double(r.steps));
            }
        }
        for (const auto& peer : found->second) {
            if (!isPeer(peer.first)) continue;
            for (const auto& integrator : found->second) {
                if (isPeer(integrator.first)) continue;
                std::printf("  %s / %s:", integrator.first.c_str(), peer.first.c_str());
                double logSum = 0.0;
                std::size_t count = 0;
                for (const auto& run : integrator.second) {
                    const Result& r = run.second;
                    const auto same = peer.second.find(run.first);
                    if (!r.failure.empty()) continue;
                    bool extrapolated = false;
                    const double atError = r.seconds / peerTimeAt(peer.second, r.error, extrapolated);
                    double perStep = NaN;
                    if (same != peer.second.end() && same->second.failure.empty())
                        perStep = (r.seconds / double(r.steps)) / (same->second.seconds / double(same->second.steps));
                    std::printf(" [rtol %.0e: at equal error %.2f%s, per step %.2f]", run.first, atError,
                                extrapolated ? " (extrapolated)" : "", perStep);
                    if (std::isfinite(atError)) {
                        logSum += std::log(atError);
                        ++count;
                    }
                }
                if (count > 0) std::printf("  geometric mean at equal error %.2f", std::exp(logSum / double(count)));
                std::printf("\n");
            }
        }
    }
}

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
    referencePath = VNTARSK_REFERENCE_SOLUTIONS;
    if (const char* env = std::getenv("VNTARSK_REFERENCE_SOLUTIONS")) referencePath = env;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--references=", 13) == 0) {
            referencePath = argv[i] + 13;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = int(args.size());
#ifdef VNTARSK_BENCH_CVODE
    benchmark::AddCustomContext("cvode", std::string(CVODE_BUILD) + "; SUNDIALS " + SUNDIALS_VERSION);
#else
    benchmark::AddCustomContext("cvode", "not built");
#endif
    benchmark::AddCustomContext("references", referencePath);
    benchmark::AddCustomContext("blas", blasLibrary());
    loadReferences();  // before the runs, so that no timed iteration reads the file
    registerAll();
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    return 0;
}
