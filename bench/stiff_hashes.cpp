// Bit-for-bit check of the stiff integrators: a hash of everything a caller can read after
// every step, so that a change meant to leave every computed number as it was can be checked
// by comparing this program's output before and after it.
//
// For each problem of the stiff benchmark (bench/StiffProblems.hpp; the 2-D Brusselator is
// left out, it takes too long for a check), for VariableNdf with the NDFs and the BDFs and
// for TrapezoidRule, at rtol = 1e-4 ... 1e-8, the run hashes after every step the bytes of
// timeRange(), state(), and interpolate at the midpoint of the step, orders 0 and 1. One line
// per run gives the hash and the number of steps:
//   problem integrator rtol steps hash
// With --clone-every=N the run continues, every N steps, from a clone of the integrator (its
// hashes then show that a clone continues as its source would). --filter=TEXT keeps the runs
// whose "problem integrator" contains TEXT.
//   build/bench/stiff_hashes > after.txt && diff before.txt after.txt
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "StiffEquations.hpp"
#include "StiffProblems.hpp"
#include "tarsk/kernel/solver/Solver.hpp"
#include "tarsk/kernel/solver/TrapezoidRule.hpp"
#include "tarsk/kernel/solver/VariableNdf.hpp"
#include "tarsk/kernel/solver/linearly_implicit/Equations.hpp"

namespace {

using stiff_problems::Problem;
namespace ls = tarsk::kernel::solver::linearly_implicit;
using tarsk::kernel::solver::InitialConditions;
using tarsk::kernel::solver::Solver;
using tarsk::kernel::util::Vector;

// 64-bit FNV-1a over bytes.
struct Hash {
    std::uint64_t value = 14695981039346656037ull;
    void add(const void* data, std::size_t bytes)
    {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < bytes; ++i) {
            value ^= p[i];
            value *= 1099511628211ull;
        }
    }
    void add(double x) { add(&x, sizeof x); }
    void add(const Vector& v)
    {
        const std::size_t size = v.size();
        add(&size, sizeof size);
        if (size != 0) add(&v[0], size * sizeof(double));
    }
};

boost::shared_ptr<Solver> make(const std::string& name, const ls::Equations& eq, double rtol)
{
    if (name == "TrapezoidRule") {
        auto s = boost::shared_ptr<tarsk::kernel::solver::TrapezoidRule>(new tarsk::kernel::solver::TrapezoidRule(eq));
        s->relTol(rtol);
        return s;
    }
    auto s = boost::shared_ptr<tarsk::kernel::solver::VariableNdf>(
        new tarsk::kernel::solver::VariableNdf(eq, name == "VariableNdf-BDF"));
    s->relTol(rtol);
    return s;
}

void run(const Problem& p, const std::string& name, double rtol, std::size_t cloneEvery)
{
    std::size_t fevals = 0, jevals = 0;
    const ls::Equations eq = stiff_problems::equationsOf(p, rtol, fevals, jevals);
    Hash hash;
    std::size_t steps = 0;
    std::string failure;
    try {
        boost::shared_ptr<Solver> s = make(name, eq, rtol);
        InitialConditions ic{p.t0, Vector(p.n), Vector(p.n)};
        for (std::size_t i = 0; i < p.n; ++i) ic.y0[i] = p.y0[i];
        p.f(p.t0, &ic.y0[0], &ic.yp0[0]);
        s->reset(ic);
        Vector out(p.n);
        while (s->timeRange().second != p.tEnd) {
            if (cloneEvery != 0 && steps != 0 && steps % cloneEvery == 0) s = s->clone();
            s->step(p.tEnd);
            ++steps;
            const std::pair<double, double> range = s->timeRange();
            hash.add(range.first);
            hash.add(range.second);
            hash.add(s->state());
            const double mid = range.first + 0.5 * (range.second - range.first);
            s->interpolate(mid, out, 0);
            hash.add(out);
            s->interpolate(mid, out, 1);
            hash.add(out);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    std::printf("%-14s %-16s %.0e %8zu %016" PRIx64 "%s%s\n", p.name.c_str(), name.c_str(), rtol, steps, hash.value,
                failure.empty() ? "" : " failed: ", failure.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    std::size_t cloneEvery = 0;
    std::string filter;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--clone-every=", 14) == 0) {
            cloneEvery = std::strtoul(argv[i] + 14, nullptr, 10);
        } else if (std::strncmp(argv[i], "--filter=", 9) == 0) {
            filter = argv[i] + 9;
        } else {
            std::fprintf(stderr, "usage: %s [--clone-every=N] [--filter=TEXT]\n", argv[0]);
            return 2;
        }
    }
    const std::vector<std::string> integrators = {"VariableNdf-NDF", "VariableNdf-BDF", "TrapezoidRule"};
    const std::vector<double> rtols = {1e-4, 1e-5, 1e-6, 1e-7, 1e-8};
    for (const std::shared_ptr<Problem>& p : stiff_problems::all()) {
        if (p->name.compare(0, 7, "Bruss2D") == 0) continue;
        for (const std::string& name : integrators) {
            if (!filter.empty() && (p->name + " " + name).find(filter) == std::string::npos) continue;
            for (double rtol : rtols) run(*p, name, rtol, cloneEvery);
        }
    }
    return 0;
}
