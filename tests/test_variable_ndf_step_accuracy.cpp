// Integrations of stiff problems with exact or reference solutions by VariableNdf: the error
// at the end time falls with the tolerance and stays within a small multiple of it, for NDF
// and BDF, dense and compressed Jacobians, constant, time- and state-dependent mass.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NdfTestProblems.hpp"
#include "tarsk/kernel/solver.hpp"
#include "tarsk/kernel/solver/VariableNdf.hpp"
#include "tarsk/kernel/util/MatrixFactorTesting.hpp"

namespace ks = tarsk::kernel::solver;
namespace ku = tarsk::kernel::util;
namespace li = tarsk::kernel::solver::linearly_implicit;
namespace tp = ndf_test_problems;

namespace {

struct Outcome {
    double error;  // max over i of |y_i - ref_i| / (atol_i + rtol |ref_i|)
    std::size_t steps;
    std::size_t maxOrder;
};

Outcome integrate(const tp::Problem& p, bool bdf, double rtol)
{
    const std::size_t n = p.y0.size();
    std::vector<double> atol(n);
    for (std::size_t i = 0; i < n; ++i) atol[i] = p.absTol[i] * rtol;
    ks::Vector atolVector = tp::toVector(atol);
    tp::Problem copy = p;
    copy.equations.absTol = li::AbsTolFcn([atolVector](ks::Vector& a, double, const ks::Vector&) {
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = atolVector[i];
    });
    ks::VariableNdf solver(copy.equations, bdf);
    solver.relTol(rtol);
    solver.reset(tp::initialConditions(p));
    Outcome run{0.0, 0, 0};
    while (solver.timeRange().second != p.tEnd) {
        solver.step(p.tEnd);
        ++run.steps;
        if (run.steps > 200000) break;
    }
    EXPECT_EQ(solver.timeRange().second, p.tEnd) << p.name;
    const ks::Vector& y = solver.state();
    for (std::size_t i = 0; i < n; ++i) {
        const double e = std::fabs(y[i] - p.yEnd[i]) / (atol[i] + rtol * std::fabs(p.yEnd[i]));
        run.error = std::max(run.error, e);
    }
    return run;
}

struct Case {
    tp::Problem (*make)();
    double looseTol;
    double tightTol;
    double bound;  // the largest error allowed, in units of the tolerance
};

tp::Problem robertsonDense() { return tp::robertson(false); }
tp::Problem robertsonSparse() { return tp::robertson(true); }

class VariableNdfAccuracy : public ::testing::TestWithParam<std::tuple<int, bool>> {
};

// The oscillating problems (the two with a mass matrix) accumulate the local errors of some 50
// to 200 steps in their phase, so their bound is larger.
const Case cases[] = {
    {&robertsonDense, 1e-4, 1e-7, 30.0},   {&robertsonSparse, 1e-4, 1e-7, 30.0},
    {&tp::robertsonDae, 1e-4, 1e-7, 30.0}, {&tp::vanDerPol, 1e-4, 1e-7, 30.0},
    {&tp::hires, 1e-4, 1e-7, 30.0},        {&tp::linearStiff, 1e-4, 1e-8, 30.0},
    {&tp::timeDependentMass, 1e-3, 1e-6, 300.0}, {&tp::stateDependentMass, 1e-4, 1e-7, 100.0},
};

TEST_P(VariableNdfAccuracy, ErrorFallsWithTheToleranceAndStaysNearIt)
{
    const Case& c = cases[std::get<0>(GetParam())];
    const bool bdf = std::get<1>(GetParam());
    const tp::Problem p = c.make();
    const Outcome loose = integrate(p, bdf, c.looseTol);
    const Outcome tight = integrate(p, bdf, c.tightTol);
    SCOPED_TRACE(p.name + (bdf ? " BDF" : " NDF"));
    // The error is measured in units of the tolerance: a global error of a few tolerances is
    // what local error control gives on these problems.
    EXPECT_LT(loose.error, c.bound);
    EXPECT_LT(tight.error, c.bound);
    // In absolute terms the tight run is more accurate by a large factor.
    EXPECT_LT(tight.error * c.tightTol, 0.1 * loose.error * c.looseTol);
    EXPECT_GT(tight.steps, loose.steps);
}

INSTANTIATE_TEST_SUITE_P(Problems, VariableNdfAccuracy,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(sizeof(cases) / sizeof(cases[0]))),
                                            ::testing::Bool()));

}  // namespace
