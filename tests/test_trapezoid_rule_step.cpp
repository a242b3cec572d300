// TrapezoidRule stepping: the backward Euler start and the switch to the doubled trapezoidal
// step, the exact arithmetic of the error test and of the step-size rules, landing, the
// recovery ladder with its fallback to backward Euler, the first-step set-up, refused and
// stalled steps, cloning, and the hot path (no factorisation, no allocation, sparse stays
// sparse).
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "AllocationCounter.hpp"
#include "TestMatrices.hpp"
#include "TrapezoidStepTesting.hpp"
#include "tarsk/kernel/util/MatrixFactorTesting.hpp"

using namespace trapezoid_testing;

namespace {

std::size_t creates() { return ku::MatrixFactorCounts::creates(); }

// ---------------------------------------------------------------------------------------------
// Backward Euler first, then the trapezoidal rule at twice the step

TEST(TrapezoidRuleStep, FirstStepIsBackwardEulerAndTheNextIsTrapezoidalAtTwiceTheStep)
{
    struct Case {
        double lambda;
        double tout;
    };
    for (const Case c : {Case{-1.0, 10.0}, Case{-1.0, -10.0}, Case{0.5, 10.0}}) {
        SCOPED_TRACE(c.lambda);
        SCOPED_TRACE(c.tout);
        Problem p = exponential(c.lambda);
        ks::TrapezoidRule s(p.eq);
        s.reset(initial(0.0, vec({1.0}), vec({c.lambda})));
        const double h = s.stepSize();
        const double dir = c.tout > 0 ? 1.0 : -1.0;

        s.step(c.tout);
        EXPECT_EQ(s.timeRange(), std::make_pair(0.0, dir * h));
        const double hs = dir * h;
        const double y1 = 1.0 / (1.0 - hs * c.lambda);
        EXPECT_NEAR(s.state()[0], y1, 1e-14);
        EXPECT_EQ(Access::formula(s), 1);
        EXPECT_EQ(s.stepSize(), 2.0 * h);
        EXPECT_EQ(Access::hMiter(s), 2.0 * h);

        // The doubled step needs no landing and is below hmax: the factorisation of the first
        // step serves it (gamma h is the same).
        const std::size_t before = creates();
        s.step(c.tout);
        EXPECT_EQ(creates(), before);
        const double hs2 = dir * 2.0 * h;
        EXPECT_EQ(s.timeRange().first, dir * h);
        EXPECT_EQ(s.timeRange().second, dir * h + hs2);
        EXPECT_NEAR(s.state()[0], y1 * (1.0 + 0.5 * hs2 * c.lambda) / (1.0 - 0.5 * hs2 * c.lambda), 1e-14);
    }
}

TEST(TrapezoidRuleStep, TheDoubledStepIsRebuiltWhenHmaxOrALandingCutsIt)
{
    // y0 = 1, yp0 = -1 and default tolerances give h0 = 1/(1.43/sqrt(1e-3)).
    const double h0 = 1.0 / (1.43 / std::sqrt(1e-3));
    struct Case {
        const char* name;
        double hmax;
        double tout;
        double secondStep;  // length of the second step
    };
    const Case cases[] = {
        {"free", 1.0, 10.0, 2.0 * h0},
        {"hmax", 1.5 * h0, 10.0, 1.5 * h0},
        {"landing", 1.0, 2.5 * h0, 1.5 * h0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Problem p = exponential(-1.0);
        ks::TrapezoidRule s(p.eq);
        s.maxStepSize(c.hmax);
        s.reset(initial(0.0, vec({1.0}), vec({-1.0})));
        ASSERT_DOUBLE_EQ(s.stepSize(), h0);
        s.step(c.tout);
        const double t1 = s.timeRange().second;
        const std::size_t before = creates();
        s.step(c.tout);
        EXPECT_EQ(creates() - before, std::string(c.name) == "free" ? 0u : 1u);
        EXPECT_NEAR(s.timeRange().second - t1, c.secondStep, 1e-15);
        if (std::string(c.name) == "landing") {
            EXPECT_EQ(s.timeRange().second, c.tout);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Exact error test and step-size rules
//
// A trapezoidal step from t = 0 with history (-1, 0), (-3, 0), y = 0, z = 0, h = 1, on
// y' = 2 t: the prediction is 0, the Newton iteration gives ynew = 1 exactly (znew = 2), and the
// third divided difference through 1, 0, -1, -3 is ynew/8, so err = 0.5 * 1^3 * (1/8) / 1 =
// 1/16 exactly (the weight is |ynew| = 1).

struct Engineered {
    Problem p = timeOnly([](double t) { return 2.0 * t; });
    ks::TrapezoidRule s;

    Engineered(double relTol, double hmax, double hminSetting = 0.0) : s(p.eq)
    {
        s.relTol(relTol);
        s.maxStepSize(hmax);
        s.minStepSize(hminSetting);
        s.stepSize(1.0);
        s.reset(initial(0.0, vec({0.0}), vec({0.0})));
        Access::formula(s) = 1;
        Access::t1(s) = -1.0;
        Access::t2(s) = -3.0;
        Access::y1(s)[0] = 0.0;
        Access::y2(s)[0] = 0.0;
    }
};

TEST(TrapezoidRuleStep, ErrorEqualToTheToleranceIsAcceptedAndShrinksACleanStepTo0_7)
{
    Engineered e(1.0 / 16.0, 100.0);
    e.s.step(50.0);
    EXPECT_EQ(e.s.timeRange(), std::make_pair(0.0, 1.0));
    EXPECT_EQ(e.s.state()[0], 1.0);
    EXPECT_EQ(e.s.stepSize(), 0.7);
}

TEST(TrapezoidRuleStep, GrowthRuleOfACleanTrapezoidalStep)
{
    // err = 1/16; q = (err/relTol)^(1/3); r = hmax/h, or 0.7/q when r q > 0.7; r clamped to
    // [0.2, 5]; the step changes only when |r - 1| > 0.2.
    const double big = 1e6;
    struct Case {
        double relTol;
        double hmax;
        double next;
    };
    const Case cases[] = {
        {1.0 / 16.0, big, 0.7},                      // q = 1: an accepted step shrinks
        {1.0 / 12.0, big, 0.7 / std::cbrt(0.75)},    // r = 0.770: below the dead band
        {1.0 / 10.0, big, 1.0},                      // r = 0.819: in the dead band
        {1.0 / 8.0, big, 1.0},                       // r = 0.882
        {1.0 / 4.0, big, 1.0},                       // r = 1.111
        {1.0 / 2.0, big, 1.4},                       // r = 0.7/0.5
        {1.0, big, 0.7 / std::cbrt(1.0 / 16.0)},     // r = 1.764
        {1048576.0, big, 5.0},                       // clamped to 5
        {1048576.0, 3.0, 3.0},                       // r = hmax/h
        {1048576.0, 1.2, 1.0},                       // r = 1.2: the edge of the dead band
        {1048576.0, 1.25, 1.25},
        {1.0 / 2.0, 1.1, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relTol);
        SCOPED_TRACE(c.hmax);
        Engineered e(c.relTol, c.hmax);
        e.s.step(50.0);
        ASSERT_EQ(e.s.timeRange(), std::make_pair(0.0, 1.0));
        EXPECT_NEAR(e.s.stepSize(), c.next, 1e-13);
    }
}

TEST(TrapezoidRuleStep, ErrorAboveTheToleranceIsRejectedAndTheRetriedStepIsKept)
{
    const double relTol = std::nextafter(1.0 / 16.0, 0.0);
    Engineered e(relTol, 100.0);
    // tout = 1 is landed on by the first attempt; the rejection cuts the step below it.
    e.s.step(1.0);
    const double h = 0.7 * std::cbrt(relTol * 16.0);
    EXPECT_NEAR(e.s.timeRange().second, h, 1e-15);
    EXPECT_LT(e.s.timeRange().second, 1.0);
    // The accepted attempt was not the first: its step size is proposed unchanged.
    EXPECT_EQ(e.s.stepSize(), e.s.timeRange().second);
    EXPECT_NEAR(e.s.state()[0], h * h, 1e-15);
}

TEST(TrapezoidRuleStep, RejectionAtTheMinimumStepThrowsAndKeepsTheLastAcceptedStep)
{
    Engineered e(std::nextafter(1.0 / 16.0, 0.0), 100.0, 1.0);
    EXPECT_THROW(e.s.step(50.0), ku::Exception<Tarsk::TRAPEZOIDRULE::IntegrationToleranceNotMet>);
    EXPECT_EQ(e.s.timeRange(), std::make_pair(0.0, 0.0));
    EXPECT_EQ(Access::t(e.s), 0.0);
    EXPECT_EQ(e.s.stepSize(), 1.0);
}

// A first (backward Euler) step of y' = G for t > T and 0 before, zero Jacobian, from y0 with a
// zero slope: an attempt of size h > T gives znew = h G and ynew = y0 + h G exactly, so the
// estimate is 0.5 |h G| over the weights of y0 and ynew; one of size h <= T has no error.
Problem stepInTime(const ks::Vector& G, double T)
{
    const std::size_t n = G.size();
    return Problem(
        n,
        [G, T, n](ks::Vector& out, double t, const ks::Vector&) {
            for (std::size_t i = 0; i < n; ++i) out[i] = t > T ? G[i] : 0.0;
        },
        [](ks::Vector& values, double, const ks::Vector&) { std::fill(values.begin(), values.end(), 0.0); });
}

double norm2(const ks::Vector& v)
{
    double sum = 0.0;
    for (double x : v) sum += x * x;
    return std::sqrt(sum);
}

TEST(TrapezoidRuleStep, ABackwardEulerRejectionFollowsItsEstimateAndFactor)
{
    // err = 0.5 max_i |h0 G_i| / w_i, w_i = max(absTol/relTol, |y0_i|, |ynew_i|), or under norm
    // control 0.5 ||h0 G||inf / max(absTol/relTol, ||y0||2, ||ynew||2); the retried step is
    // max(hmin, h0 max(0.1, 0.7 (relTol/err)^(1/2))).
    const double h0 = 1.0, T = 0.5, absTol = 1e-6;
    struct Case {
        const char* what;
        bool normControl;
        double relTol, hmin;
        std::vector<double> y0, G;
    };
    const Case cases[] = {
        {"the factor is at least 0.1", false, 1e-3, 0.0, {1.0, 0.0}, {1.0, 0.0}},
        {"a cut below hmin is raised to hmin", false, 1e-3, 0.25, {1.0, 0.0}, {1.0, 0.0}},
        {"above 0.1: the exponent 1/2 and the factor 0.5 of the estimate", false, 1.0 / 16.0, 0.0, {1.0, 0.0},
         {1.0, 0.0}},
        {"each component its own weight", false, 1.0 / 16.0, 0.0, {4.0, 0.5}, {-1.0, 1.0}},
        {"norm control: the 2-norm of y0 weighs", true, 1.0 / 40.0, 0.0, {3.0, 4.0}, {-1.0, 0.0}},
        {"norm control: the 2-norm of ynew weighs", true, 1.0 / 40.0, 0.0, {3.0, 4.0}, {1.0, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t n = c.y0.size();
        ks::Vector y0(n), G(n), ynew(n);
        for (std::size_t i = 0; i < n; ++i) {
            y0[i] = c.y0[i];
            G[i] = c.G[i];
            ynew[i] = y0[i] + h0 * G[i];
        }
        Problem p = stepInTime(G, T);
        ks::TrapezoidRule s(p.eq);
        s.relTol(c.relTol);
        s.normControl(c.normControl);
        s.minStepSize(c.hmin);
        s.stepSize(h0);
        s.reset(initial(0.0, y0, ks::Vector(n, 0.0)));
        s.step(50.0);

        double err = 0.0;
        if (c.normControl) {
            double num = 0.0;
            for (std::size_t i = 0; i < n; ++i) num = std::max(num, std::fabs(h0 * G[i]));
            err = 0.5 * num / std::max(std::max(absTol / c.relTol, norm2(y0)), norm2(ynew));
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                const double w = std::max(std::max(absTol / c.relTol, std::fabs(y0[i])), std::fabs(ynew[i]));
                err = std::max(err, 0.5 * std::fabs(h0 * G[i]) / w);
            }
        }
        ASSERT_GT(err, c.relTol);
        const double h1 = std::max(c.hmin, h0 * std::max(0.1, 0.7 * std::pow(c.relTol / err, 0.5)));
        ASSERT_LE(h1, T);
        EXPECT_NEAR(s.timeRange().second, h1, 1e-15);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(s.state()[i], y0[i]) << i;
        EXPECT_EQ(Access::formula(s), 1);
        EXPECT_NEAR(s.stepSize(), 2.0 * h1, 2e-15);
    }
}

// ---------------------------------------------------------------------------------------------
// Landing

TEST(TrapezoidRuleStep, LandingOnToutAndOrdinaryStepsBelowIt)
{
    // y' = 0: every attempt is accepted, so only the landing rule decides where a step ends.
    Problem p = timeOnly([](double) { return 0.0; });
    {
        SCOPED_TRACE("dist < 1.1 h and dist <= hmax: ends exactly on tout");
        ks::TrapezoidRule s(p.eq);
        s.stepSize(0.1);
        s.reset(initial(0.0, vec({1.0}), vec({0.0})));
        const double tout = 0.105;
        s.step(tout);
        EXPECT_EQ(s.timeRange().second, tout);
    }
    {
        SCOPED_TRACE("hmax < dist <= hmin + hmax: an ordinary step of hmax, then the rest");
        ks::TrapezoidRule s(p.eq);
        s.stepSize(1.0);
        s.maxStepSize(1.0);
        s.minStepSize(0.5);
        s.reset(initial(0.0, vec({1.0}), vec({0.0})));
        s.step(1.05);
        EXPECT_EQ(s.timeRange().second, 1.0);
        s.step(1.05);
        EXPECT_EQ(s.timeRange().second, 1.05);
    }
    {
        SCOPED_TRACE("dist >= 1.1 h: no landing");
        ks::TrapezoidRule s(p.eq);
        s.stepSize(0.1);
        s.reset(initial(0.0, vec({1.0}), vec({0.0})));
        s.step(0.12);
        EXPECT_EQ(s.timeRange().second, 0.1);
    }
    {
        SCOPED_TRACE("dist == 1.1 h exactly: the test is strict, no landing");
        ks::TrapezoidRule s(p.eq);
        s.stepSize(1.0);
        s.reset(initial(0.0, vec({1.0}), vec({0.0})));
        ASSERT_EQ(1.1 * 1.0, 1.1);
        s.step(1.1);
        EXPECT_EQ(s.timeRange().second, 1.0);
        EXPECT_EQ(s.stepSize(), 2.0);
    }
}

TEST(TrapezoidRuleStep, ALandingStepIsEstimatedAtTout)
{
    // A trapezoidal step from t = -0.7 onto tout = 0.1, where t + (tout - t) is not tout. On
    // y' = 0 with the history (-1.7, 100.01), (-2.7, 100.04) and y = 100, z = 0, the Newton iteration
    // ends after two iterations with a result that does not depend on the tolerance, and the
    // estimate is 0.5 h^3 |v| / max(|y|, |ynew|) with the third divided difference v through
    // tout, t, t1, t2. The two times differ by one rounding, which the cancellation in v (its
    // terms are about 1e4 times v) carries into err. The step is accepted exactly when
    // err <= relTol: with relTol = err it lands, with the next double below it is rejected.
    const double t = -0.7, t1 = -1.7, t2 = -2.7, tout = 0.1;
    const double y = 100.0, y1 = 100.01, y2 = 100.04;
    ASSERT_NE(t + std::fabs(tout - t), tout);
    auto integrator = [&](Problem& p, double relTol) {
        std::unique_ptr<ks::TrapezoidRule> s(new ks::TrapezoidRule(p.eq));
        s->relTol(relTol);
        s->stepSize(1.05);
        s->reset(initial(t, vec({y}), vec({0.0})));
        Access::formula(*s) = 1;
        Access::t1(*s) = t1;
        Access::t2(*s) = t2;
        Access::y1(*s)[0] = y1;
        Access::y2(*s)[0] = y2;
        return s;
    };
    Problem p = timeOnly([](double) { return 0.0; });
    auto first = integrator(p, 1.0);
    first->step(tout);
    ASSERT_EQ(first->timeRange().second, tout);
    const double yn = first->state()[0];

    const double h = std::fabs(tout - t), tn = tout;
    const double dn = (tn - t2) * (tn - t1) * (tn - t);
    const double e0 = (t - t2) * (t - tn) * (t - t1);
    const double e1 = (t1 - t) * (t1 - tn) * (t1 - t2);
    const double e2 = (t2 - t1) * (t2 - t) * (t2 - tn);
    const double v = y / e0 + yn / dn + y1 / e1 + y2 / e2;
    const double w = std::max(std::fabs(y), std::fabs(yn));
    const double err = 0.5 * h * h * h * (std::fabs(v) / w);
    ASSERT_GT(1e-6 / err, 0.0);
    ASSERT_LT(1e-6 / err, w);  // the absolute tolerance does not weigh

    auto atErr = integrator(p, err);
    atErr->step(tout);
    EXPECT_EQ(atErr->timeRange().second, tout);
    EXPECT_EQ(atErr->state()[0], yn);

    auto below = integrator(p, std::nextafter(err, 0.0));
    below->step(tout);
    EXPECT_LT(below->timeRange().second, tout);
}

// ---------------------------------------------------------------------------------------------
// Recovery ladder

// y' = 0 from y = 0 with a constant zero Jacobian and the identity mass: every estimate is 0
// and the history lies on a straight line. The steps are h0 = 0.1 (backward Euler), 0.2, then
// 1.0 (grown by 5).
struct Flat {
    Problem p = timeOnly([](double) { return 0.0; });
    std::vector<double> times;  // times of the f calls

    Flat() { p.eq.jacobian = li::JacobianSpec(ku::Matrix(ku::DenseMatrix(1, 1, 0.0))); }

    std::unique_ptr<ks::TrapezoidRule> start(double hmax, double hminSetting, int trapezoidalSteps)
    {
        std::unique_ptr<ks::TrapezoidRule> s(new ks::TrapezoidRule(p.eq));
        s->stepSize(0.1);
        s->maxStepSize(hmax);
        s->reset(initial(0.0, vec({0.0}), vec({0.0})));
        for (int k = 0; k <= trapezoidalSteps; ++k) s->step(100.0);
        s->minStepSize(hminSetting);
        auto& ts = times;
        p.control->onF = [&ts](double t) { ts.push_back(t); };
        return s;
    }
    void failF(int calls)
    {
        p.control->f = Misbehave::Status;
        p.control->fLeft = calls;
    }
};

TEST(TrapezoidRuleStep, NewtonFailuresCutTheStepAndTheThirdOfATrapezoidalStepFallsBackOnce)
{
    const double big = std::numeric_limits<double>::max();
    struct Case {
        const char* name;
        double hmax;
        int failures;
        std::vector<double> attempts;  // step sizes of the attempts that failed, then the accepted one
        int formulaAfter;
        double stepAfter;  // proposal for the next call
    };
    const double dist = 100.0 - 0.3;
    const Case cases[] = {
        {"one failure: cut by 0.3, no growth", big, 1, {1.0, 0.3}, 1, 0.3},
        {"third failure: back to backward Euler with min(hmax, dist) = dist", big, 3, {1.0, 0.3, 0.09, dist}, 1,
         2.0 * dist},
        {"third failure, hmax below dist", 2.0, 3, {1.0, 0.3, 0.09, 2.0}, 1, 4.0},
        {"fourth failure cuts by 0.3", big, 4, {1.0, 0.3, 0.09, dist, 0.3 * dist}, 1, 0.6 * dist},
        {"no second switch", big, 6, {1.0, 0.3, 0.09, dist, 0.3 * dist, 0.09 * dist, 0.027 * dist}, 1,
         0.054 * dist},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flat flat;
        auto s = flat.start(c.hmax, 0.0, 1);
        ASSERT_NEAR(Access::t(*s), 0.3, 1e-15);
        ASSERT_EQ(s->stepSize(), std::min(1.0, c.hmax));
        const double t = Access::t(*s);
        flat.times.clear();
        flat.failF(c.failures);
        s->step(100.0);
        ASSERT_GE(flat.times.size(), c.attempts.size());
        // Each failed attempt makes one f call; the accepted attempt starts with one at t + h.
        for (std::size_t k = 0; k < c.attempts.size(); ++k) {
            EXPECT_NEAR(flat.times[k] - t, c.attempts[k], 1e-12 * c.attempts[k]) << "attempt " << k;
        }
        EXPECT_NEAR(s->timeRange().second - t, c.attempts.back(), 1e-12 * c.attempts.back());
        if (c.attempts.back() == dist) {
            EXPECT_EQ(s->timeRange().second, 100.0);
        }
        EXPECT_EQ(Access::formula(*s), c.formulaAfter);
        EXPECT_NEAR(s->stepSize(), c.stepAfter, 1e-12 * c.stepAfter);
    }
}

TEST(TrapezoidRuleStep, NewtonFailuresOfABackwardEulerStepOnlyCut)
{
    Flat flat;
    std::unique_ptr<ks::TrapezoidRule> s(new ks::TrapezoidRule(flat.p.eq));
    s->stepSize(0.1);
    s->reset(initial(0.0, vec({0.0}), vec({0.0})));
    flat.failF(3);
    s->step(100.0);
    EXPECT_NEAR(s->timeRange().second, 0.1 * 0.3 * 0.3 * 0.3, 1e-17);
    EXPECT_NEAR(s->stepSize(), 2.0 * 0.1 * 0.027, 1e-17);
}

TEST(TrapezoidRuleStep, TheFallbackStepComesFromTheSecondDividedDifference)
{
    // A trapezoidal step from t = 0 with the history (-1, 1 + a), (-3, 1 + 9 a) and y = 1, on
    // y' = 0 with a constant Jacobian: three Newton failures cut h0 to 0.3 h0 and 0.09 h0, and
    // the third falls back to backward Euler with err = |DD| / max(absTol/relTol, |y|), q =
    // sqrt(err h^2 / relTol), r = hmax/h or 0.7/q when r q > 0.7, h = max(hmin, min(h r, dist)).
    const double relTol = 1e-3, big = std::numeric_limits<double>::max();
    struct Case {
        double a, hmax;
    };
    for (const Case c : {Case{1.96e-3, big}, Case{4.9e-4, big}, Case{1.96e-3, 0.3}, Case{1e-2, big}}) {
        SCOPED_TRACE(c.a);
        SCOPED_TRACE(c.hmax);
        Flat flat;
        ks::TrapezoidRule s(flat.p.eq);
        s.relTol(relTol);
        s.maxStepSize(c.hmax);
        s.stepSize(1.0);
        s.reset(initial(0.0, vec({1.0}), vec({0.0})));
        const double t = 0.0, t1 = -1.0, t2 = -3.0, y = 1.0, y1 = 1.0 + c.a, y2 = 1.0 + 9.0 * c.a;
        Access::formula(s) = 1;
        Access::t1(s) = t1;
        Access::t2(s) = t2;
        Access::y1(s)[0] = y1;
        Access::y2(s)[0] = y2;
        flat.failF(3);
        const double tout = 100.0;
        s.step(tout);

        const double h = std::min(1.0, c.hmax) * 0.3 * 0.3;
        const double dd = y / ((t - t2) * (t - t1)) + y1 / ((t1 - t2) * (t1 - t)) + y2 / ((t2 - t1) * (t2 - t));
        const double err = std::fabs(dd) / std::max(1e-6 / relTol, std::fabs(y));
        const double q = std::sqrt(err * h * h / relTol);
        double r = c.hmax / h;
        if (r * q > 0.7) r = 0.7 / q;
        const double expected = std::min(h * r, tout);
        EXPECT_NEAR(s.timeRange().second, expected, 1e-14 * expected);
        EXPECT_EQ(Access::formula(s), 1);  // the backward Euler step was accepted
        EXPECT_NEAR(s.stepSize(), 2.0 * expected, 2e-14 * expected);
    }
}

TEST(TrapezoidRuleStep, CutsStopAtTheMinimumStepAndAFailureThereThrows)
{
    struct Case {
        double hminSetting;
        int failuresBeforeThrow;
    };
    // 1.0 -> max(0.5, 0.3) = 0.5, whose failure throws; 1.0 -> 0.3 -> max(0.1, 0.09) = 0.1,
    // whose failure (the third of a trapezoidal step) throws instead of falling back.
    for (const Case c : {Case{0.5, 2}, Case{0.1, 3}}) {
        SCOPED_TRACE(c.hminSetting);
        Flat flat;
        auto s = flat.start(std::numeric_limits<double>::max(), c.hminSetting, 1);
        const auto range = s->timeRange();
        const double t = Access::t(*s);
        flat.times.clear();
        flat.failF(-1);
        EXPECT_THROW(s->step(100.0), ku::Exception<Tarsk::TRAPEZOIDRULE::IntegrationToleranceNotMet>);
        EXPECT_EQ(static_cast<int>(flat.times.size()), c.failuresBeforeThrow);
        EXPECT_NEAR(flat.times.back() - t, c.hminSetting, 1e-15);
        EXPECT_EQ(Access::formula(*s), 1);
        EXPECT_EQ(s->timeRange(), range);
        EXPECT_EQ(Access::t(*s), t);
        EXPECT_EQ(s->stepSize(), 1.0);  // the step size of the first attempt
        // The next step, with a working f, starts again from the step size of the failed
        // call's first attempt (z is rescaled from the last size tried).
        flat.p.control->clear();
        s->step(100.0);
        EXPECT_NEAR(s->timeRange().second - t, 1.0, 1e-15);
    }
}

// f fails once t > 1 on y' = 0. Every step towards +inf crosses 1, fails three times and falls
// back to backward Euler with the step the flat history allows, min(hmax, dist), which fails
// again and is cut by 0.3 until it stays below 1; each call gets closer to 1 until a cut reaches
// the minimum step. The calls of f are counted, and stopped by an exception of their own should
// the integration run away.
struct FailsBeyondOne {
    struct RunAway : std::runtime_error {
        RunAway() : std::runtime_error("f called without end") {}
    };
    li::Equations eq;
    std::shared_ptr<std::vector<double>> times = std::make_shared<std::vector<double>>();

    FailsBeyondOne()
    {
        eq.numEquations = std::size_t(1);
        auto ts = times;
        eq.f = li::ValuesFcn([ts](ks::Vector& out, double t, const ks::Vector&) {
            ts->push_back(t);
            if (ts->size() > 3000000) throw RunAway();
            out[0] = 0.0;
            return t > 1.0 ? 1 : 0;
        });
        eq.jacobian = li::JacobianSpec(ku::Matrix(ku::DenseMatrix(1, 1, 0.0)));
    }
};

TEST(TrapezoidRuleStep, TheFallbackToBackwardEulerIsBoundedByTheMaximumStepAndEnds)
{
    struct Case {
        const char* name;
        double hmax;
        double tout;
    };
    const Case cases[] = {
        {"default settings towards +inf", std::numeric_limits<double>::max(), Inf},
        {"a maximum step far below a finite tout", 1e300, std::numeric_limits<double>::max()},
    };
    for (const Case& c : cases) [&] {
        SCOPED_TRACE(c.name);
        FailsBeyondOne problem;
        ks::TrapezoidRule s(problem.eq);
        s.maxStepSize(c.hmax);
        s.reset(initial(0.0, vec({0.0}), vec({0.0})));
        bool ended = false;
        for (int call = 0; call < 1000 && !ended; ++call) {
            const double t = s.timeRange().second;
            const std::size_t first = problem.times->size();
            bool ranAway = false;
            try {
                s.step(c.tout);
            } catch (const ku::Exception<Tarsk::TRAPEZOIDRULE::IntegrationToleranceNotMet>&) {
                ended = true;
            } catch (const FailsBeyondOne::RunAway&) {
                ranAway = true;
            }
            // No attempt goes further than the maximum step.
            for (std::size_t k = first; k < problem.times->size(); ++k) {
                ASSERT_LE((*problem.times)[k] - t, c.hmax) << "call " << call;
            }
            ASSERT_FALSE(ranAway) << "call " << call;
            ASSERT_LE(s.timeRange().second, 1.0);
        }
        EXPECT_TRUE(ended);
        EXPECT_GT(s.timeRange().second, 1.0 - 1e-12);
    }();
}

TEST(TrapezoidRuleStep, AFallbackToAnUnboundedStepKeepsTheScaledSlopeFinite)
{
    // The flat history allows any step: from h = 0.09 the fallback goes to hmax = DOUBLE_MAX,
    // a rescaling of z by more than DOUBLE_MAX. z is 0 and stays 0, and the backward Euler step
    // of DOUBLE_MAX is taken.
    const double big = std::numeric_limits<double>::max();
    Flat flat;
    auto s = flat.start(big, 0.0, 1);
    const double t = Access::t(*s);
    flat.failF(3);
    flat.p.control->onF = [&flat](double) {
        if (flat.p.control->fCalls > 100000) throw std::runtime_error("f called without end");
    };
    ASSERT_NO_THROW(s->step(Inf));
    EXPECT_EQ(s->timeRange(), std::make_pair(t, t + big));
    EXPECT_EQ(s->state()[0], 0.0);
    EXPECT_EQ(Access::z(*s)[0], 0.0);
    // The doubled step would overflow: the trapezoidal rule goes on with a finite step.
    EXPECT_TRUE(std::isfinite(s->stepSize()));
    EXPECT_LE(s->stepSize(), big);
}

TEST(TrapezoidRuleStep, AFirstStepOneUlpAheadKeepsTheHistoryPointsApart)
{
    // The midpoint of a step of one ulp rounds onto one of its ends. The history then has no
    // third point, and the next step is backward Euler again; the integration goes on.
    for (double t0 : {0.789, 1.0, 0.3, 1e-12, 5.0}) {
        SCOPED_TRACE(t0);
        Problem p = exponential(-1.0);
        ks::TrapezoidRule s(p.eq);
        s.reset(initial(t0, vec({1.0}), vec({-1.0})));
        const double near = std::nextafter(t0, Inf);
        s.step(near);
        ASSERT_EQ(s.timeRange(), std::make_pair(t0, near));
        const double tout = t0 + 1.0;
        int steps = 0;
        while (s.timeRange().second != tout && steps < 10000) {
            ASSERT_NO_THROW(s.step(tout)) << "step " << steps;
            ++steps;
            // The history points that are set are distinct.
            const double t = Access::t(s), t1 = Access::t1(s), t2 = Access::t2(s);
            const double unset = -Inf;
            EXPECT_NE(t, t1);
            if (t2 != unset) {
                EXPECT_NE(t, t2);
                EXPECT_NE(t1, t2);
            }
            ASSERT_TRUE(std::isfinite(s.state()[0]));
        }
        ASSERT_EQ(s.timeRange().second, tout);
        EXPECT_NEAR(s.state()[0], std::exp(-1.0), 1e-2);
    }
}

TEST(TrapezoidRuleStep, TheHistoryMidpointOfAStepBetweenLargeTimesIsFinite)
{
    // t + tnew overflows for a backward Euler step from 1e308 to 1.7e308; its midpoint does not.
    Problem flat = timeOnly([](double) { return 0.0; });
    ks::TrapezoidRule s(flat.eq);
    s.reset(initial(1e308, vec({1.0}), vec({0.0})));
    s.step(1.7e308);
    ASSERT_EQ(s.timeRange(), std::make_pair(1e308, 1.7e308));
    EXPECT_EQ(Access::t1(s), 1.35e308);
    s.step(1.75e308);
    EXPECT_EQ(s.timeRange(), std::make_pair(1.7e308, 1.75e308));
    EXPECT_EQ(s.state()[0], 1.0);
}

TEST(TrapezoidRuleStep, AThrowingFactorisationAfterABackwardEulerStepTooLongToDoubleKeepsTheLastStep)
{
    // y' = 0 from a zero slope: the first step is the largest double, too long to double, so
    // its acceptance factorises the trapezoidal iteration matrix at that step. When that
    // factorisation throws, the step is not accepted, and the next call makes it.
    Problem p = exponential(0.0);
    ks::TrapezoidRule s(p.eq);
    s.reset(initial(0.0, vec({1.0}), vec({0.0})));
    const double inf = std::numeric_limits<double>::infinity();
    {
        ku::Matrix one(ku::DenseMatrix(1, 1, 1.0));
        auto first = std::make_shared<std::unique_ptr<ku::MatrixFactor>>(ku::MatrixFactor::create(one));
        int calls = 0;
        ku::ScopedFactorOverride failing([&calls, first](ku::Matrix&) -> std::unique_ptr<ku::MatrixFactor> {
            if (++calls == 1) return std::move(*first);
            throw Vantreo::System::SimpleException("Test:factor:failed", "no");
        });
        EXPECT_THROW(s.step(inf), Vantreo::System::SimpleException);
        EXPECT_EQ(calls, 2);
    }
    EXPECT_EQ(s.timeRange(), std::make_pair(0.0, 0.0));
    EXPECT_EQ(s.state()[0], 1.0);
    s.step(inf);
    EXPECT_EQ(s.timeRange(), std::make_pair(0.0, std::numeric_limits<double>::max()));
    EXPECT_EQ(s.state()[0], 1.0);
}

TEST(TrapezoidRuleStep, ANewtonFailureFirstRefreshesWhatIsNotCurrent)
{
    struct Case {
        const char* name;
        bool stateMass;
    };
    for (const Case c : {Case{"Jacobian and mass", true}, Case{"Jacobian only", false}}) {
        SCOPED_TRACE(c.name);
        Problem p = exponential(-1.0);
        if (c.stateMass) p.identityStateMass();
        ks::TrapezoidRule s(p.eq);
        s.reset(initial(0.0, vec({1.0}), vec({-1.0})));
        s.step(10.0);
        EXPECT_FALSE(Access::Jcurrent(s));
        EXPECT_EQ(Access::Mcurrent(s), !c.stateMass);
        const double h = s.stepSize();
        const double t = Access::t(s);
        const Control before = *p.control;
        const std::size_t factorisations = creates();
        p.control->f = Misbehave::Status;
        p.control->fLeft = 1;
        s.step(10.0);
        EXPECT_EQ(p.control->jacCalls - before.jacCalls, 1);
        EXPECT_EQ(p.control->dmvCalls - before.dmvCalls, c.stateMass ? 1 : 0);
        EXPECT_EQ(creates() - factorisations, 1u);  // one rebuild for the same h
        EXPECT_EQ(s.timeRange().second, t + h);     // no cut
        EXPECT_TRUE(Access::Jcurrent(s) == false);  // cleared again by the accepted step
        EXPECT_EQ(s.stepSize(), h);                 // a step with a Newton failure does not grow
    }
}

TEST(TrapezoidRuleStep, ANaNErrorEstimateIsARejectionByTheFactor0_1)
{
    // NaN absolute tolerances make every weight, and so every estimate, NaN.
    Problem p = exponential(-1.0);
    p.absTolCallback(1e-6);
    std::vector<double> times;
    p.control->onF = [&times](double t) {
        if (times.empty() || times.back() != t) times.push_back(t);
    };
    ks::TrapezoidRule s(p.eq);
    s.autoAbsTol(true);
    s.stepSize(0.01);
    s.minStepSize(1e-5);
    s.reset(initial(0.0, vec({1.0}), vec({-1.0})));
    times.clear();
    p.control->absTol = Misbehave::WriteNaN;
    p.control->absTolLeft = -1;
    EXPECT_THROW(s.step(10.0), ku::Exception<Tarsk::TRAPEZOIDRULE::IntegrationToleranceNotMet>);
    ASSERT_EQ(times.size(), 4u);
    EXPECT_NEAR(times[0], 1e-2, 1e-18);
    EXPECT_NEAR(times[1], 1e-3, 1e-18);
    EXPECT_NEAR(times[2], 1e-4, 1e-18);
    EXPECT_NEAR(times[3], 1e-5, 1e-18);  // raised to hmin, where the rejection throws
}

// ---------------------------------------------------------------------------------------------
// Newton iteration
//
// One backward Euler step of y' = -y from y = 1 with h = 0.01, started from the exact solution
// offset by e in ynew and znew. With the iteration matrix of h the first correction is -e and
// the second is zero; with the matrix of hw the error shrinks by rho = (hw - h)/(1 + hw) in
// every iteration, so the corrections are (1 - rho) e, rho (1 - rho) e, ...; hw = 1 + 2h gives
// rho = 1/2 and errit = newnrm from iteration 2 on.

TEST(TrapezoidRuleStep, NewtonIterationRateTests)
{
    const double h = 0.01;
    const double tol = 0.5e-3;
    struct Case {
        const char* name;
        double hw;
        bool havrate;
        double rate;
        double e;
        int failAtCall;  // 0: f never fails
        int calls;
        bool failed;
        bool havrateAfter;
    };
    const Case cases[] = {
        {"exact prediction: converged at once, estimate kept", h, true, 0.3, 0.0, 0, 1, false, true},
        {"no stored rate: at least two iterations", h, false, 0.0, 1e-4, 0, 2, false, false},
        {"stored rate, errit <= 0.1 tol in iteration 1", h, true, 0.5, 0.4 * tol / 5.0, 0, 1, false, true},
        {"stored rate, errit > 0.1 tol in iteration 1", h, true, 0.5, 0.6 * tol / 5.0, 0, 2, false, true},
        {"rate 0.5, errit > 8 tol in iteration 2: fails at once", 1.0 + 2.0 * h, false, 0.0, 40.0 * tol, 0, 2, true,
         true},
        {"rate 0.5, tol < errit <= 8 tol: goes on", 1.0 + 2.0 * h, false, 0.0, 6.0 * tol, 0, 3, false, true},
        {"a correction above 0.9 times the last fails", 19.0 + 20.0 * h, false, 0.0, 1e-4, 0, 2, true, false},
        {"f fails in iteration 3", 1.0 + 2.0 * h, false, 0.0, 6.0 * tol, 3, 3, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Problem p = exponential(-1.0);
        ks::TrapezoidRule s(p.eq);
        s.stepSize(h);
        s.reset(initial(0.0, vec({1.0}), vec({-1.0})));
        Access::tdir(s) = 1.0;
        Access::formIterationMatrix(s, c.hw);
        const double yExact = 1.0 / (1.0 + h);
        Access::ynew(s)[0] = yExact + c.e;
        Access::znew(s)[0] = (yExact - 1.0) + c.e;
        Access::havrate(s) = c.havrate;
        Access::rate(s) = c.rate;
        const int before = p.control->fCalls;
        if (c.failAtCall > 0) {
            p.control->onF = [&p, &c, before](double) {
                if (p.control->fCalls - before == c.failAtCall) {
                    p.control->f = Misbehave::Status;
                    p.control->fLeft = 1;
                }
            };
        }
        bool failed = !c.failed;
        Access::newton(s, h, failed);
        EXPECT_EQ(p.control->fCalls - before, c.calls);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(Access::havrate(s), c.havrateAfter);
        if (!c.failed) {
            EXPECT_NEAR(Access::ynew(s)[0], yExact, tol);
        }
        if (c.failAtCall > 0) {
            EXPECT_EQ(Access::rate(s), 0.0);
        }
        if (c.name == cases[0].name) {
            EXPECT_EQ(Access::rate(s), 0.3);
        }
    }
}

// Newton iteration with chosen corrections: a backward Euler iteration (gamma = 1) with a zero
// Jacobian and the identity mass has the iteration matrix 1, so the correction is hs f - znew;
// with znew = znew0 + (ynew - ynew0) an f of (c_i + znew0 + (ynew - ynew0)) / hs makes the
// correction of iteration i the chosen c_i. From y = 1 and ynew0 = 1 with negative corrections
// every weight is 1, so newnrm = |c_i|.
TEST(TrapezoidRuleStep, NewtonIterationDecisionsUpToTheFifthIteration)
{
    const double h = 0.01, tol = 0.5e-3;
    struct Case {
        const char* what;
        bool normControl;
        double ynew0;
        std::vector<double> corrections;  // in units of tol
        bool havrate;
        double rate;
        int calls;
        bool failed;
        double rateAfter;
    };
    const Case cases[] = {
        {"rate 0.5: errit reaches tol in iteration 5", false, 1.0, {-12, -6, -3, -1.5, -0.75}, false, 0.0, 5, false,
         0.5},
        {"rate 0.6 in iteration 5: errit above tol fails", false, 1.0, {-12, -6, -3, -1.5, -0.9}, false, 0.0, 5, true,
         0.6},
        {"rate 0.5, errit 6 tol in iteration 2: rate^3 left goes on", false, 1.0, {-12, -6, 0}, false, 0.0, 3, false,
         0.5},
        {"rate 0.5, errit 3 tol in iteration 3: rate^2 left goes on", false, 1.0, {-12, -6, -3, 0}, false, 0.0, 4,
         false, 0.5},
        {"rate 0.6, errit 3.6 tol in iteration 4: rate^1 left fails", false, 1.0, {-48, -12, -4, -2.4}, false, 0.0, 4,
         true, 0.6},
        {"the weight takes |ynew|: iteration 1 converges by the stored rate", false, 10.0, {-0.4}, true, 0.5, 1, false,
         0.5},
        {"the weight takes |ynew| under norm control too", true, 10.0, {-0.4}, true, 0.5, 1, false, 0.5},
        {"without the |ynew| scale the same correction would go on", false, 1.0, {-0.4, 0}, true, 0.5, 2, false, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto calls = std::make_shared<int>(0);
        std::vector<double> targets;
        for (double x : c.corrections) targets.push_back(x * tol);
        const double ynew0 = c.ynew0, hs = h;
        Problem p(
            1,
            [calls, targets, ynew0, hs](ks::Vector& out, double, const ks::Vector& y) {
                const std::size_t i = static_cast<std::size_t>((*calls)++);
                const double target = i < targets.size() ? targets[i] : 0.0;
                out[0] = (target + (0.0 + (y[0] - ynew0))) / hs;
            },
            [](ks::Vector& values, double, const ks::Vector&) { values[0] = 0.0; });
        ks::TrapezoidRule s(p.eq);
        s.normControl(c.normControl);
        s.stepSize(h);
        s.reset(initial(0.0, vec({1.0}), vec({0.0})));
        ASSERT_EQ(Access::formula(s), 0);
        Access::tdir(s) = 1.0;
        Access::formIterationMatrix(s, h);
        Access::ynew(s)[0] = ynew0;
        Access::znew(s)[0] = 0.0;
        Access::havrate(s) = c.havrate;
        Access::rate(s) = c.rate;
        *calls = 0;
        bool failed = !c.failed;
        Access::newton(s, h, failed);
        EXPECT_EQ(*calls, c.calls);
        EXPECT_EQ(failed, c.failed);
        EXPECT_TRUE(Access::havrate(s));
        EXPECT_NEAR(Access::rate(s), c.rateAfter, 1e-12);
    }
}

TEST(TrapezoidRuleStep, CurrencyFlagsAfterAnAcceptedStep)
{
    enum class Mass { Constant, TimeDependent, StateDependent };
    struct Case {
        const char* name;
        bool constantJacobian;
        Mass mass;
    };
    const Case cases[] = {
        {"constant Jacobian, constant mass", true, Mass::Constant},
        {"values-form Jacobian, time-dependent mass", false, Mass::TimeDependent},
        {"values-form Jacobian, state-dependent mass", false, Mass::StateDependent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // (1 + t) y' = -(1 + t) y for the time-dependent mass; y' = -y otherwise.
        Problem p = exponential(-1.0);
        if (c.constantJacobian) p.eq.jacobian = li::JacobianSpec(ku::Matrix(ku::DenseMatrix(1, 1, -1.0)));
        if (c.mass == Mass::TimeDependent) {
            p.eq.f = li::ValuesFcn([](ks::Vector& out, double t, const ks::Vector& y) {
                out[0] = -(1.0 + t) * y[0];
                return 0;
            });
            p.eq.jacobian = li::JacobianSpec(li::ValuesFcn([](ks::Vector& v, double t, const ks::Vector&) {
                v[0] = -(1.0 + t);
                return 0;
            }));
            p.eq.mass = li::MassSpec(li::TimeValuesFcn([](ks::Vector& v, double t) {
                v[0] = 1.0 + t;
                return 0;
            }));
        }
        if (c.mass == Mass::StateDependent) p.identityStateMass();
        ks::TrapezoidRule s(p.eq);
        s.reset(initial(0.0, vec({1.0}), vec({-1.0})));
        for (int k = 0; k < 3; ++k) {
            s.step(10.0);
            EXPECT_EQ(Access::Jcurrent(s), c.constantJacobian);
            EXPECT_EQ(Access::Mcurrent(s), c.mass != Mass::StateDependent);
            if (c.mass == Mass::TimeDependent) {
                // M is the mass at the new time, taken over from the Newton iteration.
                EXPECT_EQ(boost::get<ku::DenseMatrix>(Access::M(s))(0, 0), 1.0 + s.timeRange().second);
            }
        }
        if (c.constantJacobian) {
            EXPECT_EQ(p.control->jacCalls, 0);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The first-step set-up, refused and stalled steps

TEST(TrapezoidRuleStep, AFirstStepSetUpEndedByDMvIsRepeatedByTheNextStep)
{
    Problem p = exponential(-1.0);
    p.identityStateMass();
    ks::TrapezoidRule fresh(p.eq);
    fresh.reset(initial(0.0, vec({1.0}), vec({-1.0})));
    fresh.step(-10.0);

    ks::TrapezoidRule s(p.eq);
    s.reset(initial(0.0, vec({1.0}), vec({-1.0})));
    const double h = s.stepSize();
    p.control->dmv = Misbehave::Status;
    p.control->dmvLeft = 1;
    EXPECT_THROW(s.step(-10.0), ku::Exception<Tarsk::TRAPEZOIDRULE::UnableToEvaluateMvJacobian>);
    EXPECT_EQ(Access::tdir(s), -1.0);
    EXPECT_EQ(Access::z(s)[0], h);  // h * yp0 signed once
    EXPECT_EQ(Access::hMiter(s), std::numeric_limits<double>::infinity());
    EXPECT_THROW(s.step(10.0), ku::Exception<Tarsk::TRAPEZOIDRULE::StepInconsistentDirection>);
    s.step(-10.0);
    EXPECT_EQ(Access::z(s)[0], Access::z(fresh)[0]);
    EXPECT_EQ(s.timeRange(), fresh.timeRange());
    EXPECT_EQ(s.state()[0], fresh.state()[0]);
}

TEST(TrapezoidRuleStep, RefusedStepsChangeNothing)
{
    Problem p = exponential(-1.0);
    ks::TrapezoidRule s(p.eq);
    EXPECT_THROW(s.step(1.0), ku::Exception<Tarsk::TRAPEZOIDRULE::StepWithoutReset>);
    s.reset(initial(0.0, vec({1.0}), vec({-1.0})));
    const double h = s.stepSize();
    EXPECT_THROW(s.step(0.0), ku::Exception<Tarsk::TRAPEZOIDRULE::StepSize0>);
    EXPECT_THROW(s.step(NaN), ku::Exception<Tarsk::Solver::InvalidTime>);
    EXPECT_EQ(Access::tdir(s), 0.0);
    EXPECT_EQ(Access::z(s)[0], -h);
    EXPECT_EQ(s.stepSize(), h);
    EXPECT_EQ(s.timeRange(), std::make_pair(0.0, 0.0));
    s.step(Inf);  // an infinite tout is allowed: an ordinary step
    EXPECT_EQ(s.timeRange(), std::make_pair(0.0, h));
}

TEST(TrapezoidRuleStep, AStepThatCannotAdvanceThrows)
{
    Problem p = exponential(-1.0);
    {
        SCOPED_TRACE("t + h == t");
        ks::TrapezoidRule s(p.eq);
        s.minStepSize(1e-300);
        s.stepSize(1e-3);
        s.reset(initial(1e20, vec({1.0}), vec({-1.0})));
        EXPECT_THROW(s.step(2e20), ku::Exception<Tarsk::TRAPEZOIDRULE::IntegrationToleranceNotMet>);
        EXPECT_EQ(s.timeRange(), std::make_pair(1e20, 1e20));
    }
    {
        SCOPED_TRACE("an infinite step size");
        Problem flat = timeOnly([](double) { return 0.0; });
        ks::TrapezoidRule s(flat.eq);
        s.maxStepSize(Inf);
        s.reset(initial(0.0, vec({1.0}), vec({0.0})));
        ASSERT_EQ(s.stepSize(), Inf);
        EXPECT_THROW(s.step(Inf), ku::Exception<Tarsk::TRAPEZOIDRULE::IntegrationToleranceNotMet>);
        EXPECT_EQ(s.timeRange(), std::make_pair(0.0, 0.0));
        // A finite tout lands instead.
        s.step(1.0);
        EXPECT_EQ(s.timeRange(), std::make_pair(0.0, 1.0));
    }
}

TEST(TrapezoidRuleStep, AnEmptySystemSteps)
{
    for (bool normControl : {false, true}) {
        li::Equations eq;
        eq.numEquations = std::size_t(0);
        eq.f = li::ValuesFcn([](ks::Vector&, double, const ks::Vector&) { return 0; });
        eq.jacobian = li::JacobianSpec(ku::Matrix(ku::DenseMatrix(0, 0)));
        ks::TrapezoidRule s(eq);
        s.normControl(normControl);
        s.stepSize(0.5);
        s.reset(initial(0.0, ks::Vector(0), ks::Vector(0)));
        s.step(2.0);
        s.step(2.0);
        EXPECT_EQ(s.timeRange(), std::make_pair(0.5, 1.5));
    }
}

// ---------------------------------------------------------------------------------------------
// Clone, hot path

TEST(TrapezoidRuleStep, ACloneContinuesBitForBit)
{
    Problem p = vanDerPol(10.0);
    ks::TrapezoidRule s(p.eq);
    const ks::Vector y0 = vec({2.0, 0.0});
    s.reset(initial(0.0, y0, slopeOf(p.eq, 0.0, y0)));
    for (int k = 0; k < 15; ++k) s.step(20.0);
    boost::shared_ptr<ks::Solver> copy = s.clone();
    for (int k = 0; k < 40; ++k) {
        s.step(20.0);
        copy->step(20.0);
        ASSERT_EQ(s.timeRange(), copy->timeRange()) << k;
        ASSERT_EQ(s.state()[0], copy->state()[0]) << k;
        ASSERT_EQ(s.state()[1], copy->state()[1]) << k;
        ASSERT_EQ(s.stepSize(), boost::dynamic_pointer_cast<ks::TrapezoidRule>(copy)->stepSize()) << k;
    }
}

TEST(TrapezoidRuleStep, StepsOfUnchangedSizeNeitherFactoriseNorAllocate)
{
    Problem p = exponential(-1.0);
    ks::TrapezoidRule s(p.eq);
    s.maxStepSize(0.01);
    s.reset(initial(0.0, vec({1.0}), vec({-1.0})));
    for (int k = 0; k < 5; ++k) s.step(100.0);
    ASSERT_EQ(s.stepSize(), 0.01);
    const std::size_t factorisations = creates();
    const std::size_t solves = ku::MatrixFactorCounts::solves();
    allocation_counter::Scope scope;
    for (int k = 0; k < 20; ++k) s.step(100.0);
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_EQ(creates(), factorisations);
    EXPECT_GE(ku::MatrixFactorCounts::solves() - solves, 20u);
}

// y' = -L y with the five-point Laplacian on a 10 by 10 grid, a constant compressed Jacobian
// and the default (compressed identity) mass.
li::Equations laplacianProblem()
{
    const ku::CompressedMatrix L = test_matrices::laplacian2d(10, 10);
    const std::size_t n = L.size1();
    ku::CompressedMatrix minusL = L;
    for (std::size_t k = 0; k < minusL.nnz(); ++k) minusL.value_data()[k] = -minusL.value_data()[k];
    li::Equations eq;
    eq.numEquations = n;
    eq.f = li::ValuesFcn([minusL, n](ks::Vector& out, double, const ks::Vector& y) {
        std::fill(out.begin(), out.end(), 0.0);
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t k = minusL.index1_data()[j]; k < minusL.index1_data()[j + 1]; ++k) {
                out[minusL.index2_data()[k]] += minusL.value_data()[k] * y[j];
            }
        }
        return 0;
    });
    eq.jacobian = li::JacobianSpec(ku::Matrix(minusL));
    return eq;
}

ks::InitialConditions laplacianInitial(const li::Equations& eq)
{
    const std::size_t n = boost::get<std::size_t>(eq.numEquations);
    ks::Vector y0(n);
    for (std::size_t i = 0; i < n; ++i) y0[i] = std::sin(0.3 * double(i));
    return initial(0.0, y0, slopeOf(eq, 0.0, y0));
}

TEST(TrapezoidRuleStep, ASparseProblemStaysSparseAndAllocatesNothingPerStep)
{
    const li::Equations eq = laplacianProblem();
    ks::TrapezoidRule s(eq);
    s.maxStepSize(0.001);
    s.reset(laplacianInitial(eq));
    for (int k = 0; k < 5; ++k) s.step(1.0);
    EXPECT_TRUE(li::isCompressed(Access::miter(s).getMatrix()));
    ASSERT_EQ(s.stepSize(), 0.001);
    const std::size_t factorisations = creates();
    allocation_counter::Scope scope;
    for (int k = 0; k < 10; ++k) s.step(1.0);
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_EQ(creates(), factorisations);
}

TEST(TrapezoidRuleStep, TheFirstStepAfterResetAllocatesNothing)
{
    // The first iteration matrix and its factor get their storage in reset: the first step
    // allocates nothing, for a dense and a compressed Jacobian, after construction, in a clone
    // made after reset, and after a restart. It is still one factorisation (one ordering for
    // the compressed form).
    Problem dense = vanDerPol(10.0);
    const ks::Vector y0 = vec({2.0, 0.0});
    const li::Equations sparse = laplacianProblem();
    struct Case {
        const li::Equations& eq;
        ks::InitialConditions ic;
        bool compressed;
    };
    const Case cases[] = {{dense.eq, initial(0.0, y0, slopeOf(dense.eq, 0.0, y0)), false},
                          {sparse, laplacianInitial(sparse), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compressed);
        ks::TrapezoidRule s(c.eq);
        s.reset(c.ic);
        boost::shared_ptr<ks::Solver> copy = s.clone();
        for (ks::Solver* solver : {static_cast<ks::Solver*>(&s), copy.get()}) {
            ku::MatrixFactorCounts::reset();
            std::size_t allocations;
            {
                allocation_counter::Scope scope;
                solver->step(1.0);
                allocations = scope.count();
            }
            EXPECT_EQ(allocations, 0u);
            EXPECT_EQ(ku::MatrixFactorCounts::creates(), 1u);
            EXPECT_EQ(ku::MatrixFactorCounts::analyses(), c.compressed ? 1u : 0u);
            EXPECT_EQ(ku::MatrixFactorCounts::refactorisations(), 0u);
        }
        EXPECT_EQ(s.timeRange(), copy->timeRange());
        EXPECT_EQ(s.state()[0], copy->state()[0]);
        EXPECT_EQ(li::isCompressed(Access::miter(s).getMatrix()), c.compressed);

        s.restart();
        s.reset(c.ic);
        std::size_t allocations;
        {
            allocation_counter::Scope scope;
            s.step(1.0);
            allocations = scope.count();
        }
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(s.timeRange(), copy->timeRange());
    }
}

}  // namespace
