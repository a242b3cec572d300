// What the three integrators share at the edges of floating point: the minimum step at large
// times, attempts that would end at an infinite time, a tout closer than the minimum step, and
// the weighted norms under a zero or NaN absolute tolerance. Each table runs over ExplicitRk,
// VariableNdf (NDF and BDF) and TrapezoidRule.
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IntegratorSupport.hpp"
#include "TestVectors.hpp"
#include "tarsk/kernel/solver.hpp"

namespace ks = tarsk::kernel::solver;
namespace ku = tarsk::kernel::util;
namespace li = tarsk::kernel::solver::linearly_implicit;
namespace support = tarsk::kernel::solver::support;

namespace {

using test_vectors::Inf;
using test_vectors::NaN;
using test_vectors::eps;
using test_vectors::vec;

constexpr double big = std::numeric_limits<double>::max();

// ---------------------------------------------------------------------------------------------
// The shared rules

TEST(IntegratorSupport, MinimumStepIsSixteenEpsTimesTimeAndFiniteForEveryTime)
{
    const double sixteenEps = 16.0 * eps;
    for (double t : {0.0, 1.0, -3.7, 0.789, 1e-300, 4.9e-324, 1e300, big / 16.0, 1.5e307, -1.5e307, big, -big}) {
        SCOPED_TRACE(t);
        const double hmin = support::effectiveMinStep(0.0, t);
        EXPECT_EQ(hmin, sixteenEps * std::fabs(t));
        EXPECT_TRUE(std::isfinite(hmin));
        // The same number as 16 |t| eps wherever that does not overflow.
        if (std::fabs(t) * 16.0 <= big) {
            EXPECT_EQ(hmin, (std::fabs(t) * 16.0) * eps);
        }
    }
    EXPECT_EQ(support::effectiveMinStep(0.25, 1.5e307), 0.25);  // a setting is taken as it is
}

TEST(IntegratorSupport, AnAttemptAdvancesOnlyToAFiniteTimeOtherThanItsStart)
{
    struct Case {
        double t, hs;
        bool advances;
    };
    const Case cases[] = {
        {0.0, big, true},      {1.0, -1.0, true},   {1.0, eps, true},      {0.0, 4.9e-324, true},
        {big, big, false},     {1e308, 1e308, false}, {-1e308, -big, false}, {1.0, 0.0, false},
        {1.0, NaN, false},     {1.0, Inf, false},   {1.0, -Inf, false},    {1.0, 1e-17, false},
        {1e20, 1e3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.t << " + " << c.hs);
        EXPECT_EQ(support::attemptAdvances(c.t, c.hs), c.advances);
    }
}

TEST(IntegratorSupport, GrowingAStepSaturatesAtTheLargestDouble)
{
    EXPECT_EQ(support::grownStep(3.0, 5.0), 15.0);
    EXPECT_EQ(support::grownStep(big / 4.0, 2.0), big / 2.0);
    EXPECT_EQ(support::grownStep(big / 2.0, 5.0), big);
    EXPECT_EQ(support::grownStep(big, 2.0), big);
    EXPECT_EQ(support::grownStep(big, 0.5), big * 0.5);
    EXPECT_EQ(support::dividedStep(3.0, 0.1), 3.0 / 0.1);
    EXPECT_EQ(support::dividedStep(big / 4.0, 0.5), big / 2.0);
    EXPECT_EQ(support::dividedStep(big / 2.0, 0.1), big);
    EXPECT_EQ(support::dividedStep(big, 2.0), big / 2.0);
    EXPECT_TRUE(std::isnan(support::dividedStep(1.0, NaN)));  // a NaN proposal stays NaN
}

// ---------------------------------------------------------------------------------------------
// The three integrators

struct Integrator {
    const char* name;
    const char* ns;  // the namespace of its message identifiers
    std::function<std::unique_ptr<ks::Solver>(const li::Equations&)> make;
    std::function<double(const ks::Solver&)> stepSize;
};

template <class S>
double stepSizeOf(const ks::Solver& s)
{
    return dynamic_cast<const S&>(s).stepSize();
}

const std::vector<Integrator>& integrators()
{
    static const std::vector<Integrator> all = {
        {"ExplicitRk", "EXPLICITRK",
         [](const li::Equations& eq) { return std::unique_ptr<ks::Solver>(new ks::ExplicitRk(eq)); },
         stepSizeOf<ks::ExplicitRk>},
        {"NDF", "VARIABLENDF",
         [](const li::Equations& eq) { return std::unique_ptr<ks::Solver>(new ks::VariableNdf(eq, false)); },
         stepSizeOf<ks::VariableNdf>},
        {"BDF", "VARIABLENDF",
         [](const li::Equations& eq) { return std::unique_ptr<ks::Solver>(new ks::VariableNdf(eq, true)); },
         stepSizeOf<ks::VariableNdf>},
        {"TrapezoidRule", "TRAPEZOIDRULE",
         [](const li::Equations& eq) { return std::unique_ptr<ks::Solver>(new ks::TrapezoidRule(eq)); },
         stepSizeOf<ks::TrapezoidRule>},
    };
    return all;
}

std::string toleranceNotMet(const Integrator& integrator)
{
    return std::string("Tarsk:") + integrator.ns + ":IntegrationToleranceNotMet";
}

// The identifier of what the action throws, "" when it returns.
std::string thrownBy(const std::function<void()>& action)
{
    try {
        action();
    } catch (const ku::BaseException& e) {
        return e.identifier();
    } catch (const std::exception& e) {
        return std::string("other exception: ") + e.what();
    }
    return "";
}

// y_i' = lambda_i y_i with its constant Jacobian, and optionally constant absolute tolerances.
li::Equations linear(const std::vector<double>& lambda, const std::vector<double>& absTol = {})
{
    const std::size_t n = lambda.size();
    li::Equations eq;
    eq.numEquations = n;
    eq.f = li::ValuesFcn([lambda](ks::Vector& out, double, const ks::Vector& y) {
        for (std::size_t i = 0; i < lambda.size(); ++i) out[i] = lambda[i] * y[i];
        return 0;
    });
    ku::DenseMatrix J(n, n, 0.0);
    for (std::size_t i = 0; i < n; ++i) J(i, i) = lambda[i];
    eq.jacobian = li::JacobianSpec(ku::Matrix(J));
    if (!absTol.empty()) {
        eq.absTol = li::AbsTolFcn([absTol](ks::Vector& a, double, const ks::Vector&) {
            for (std::size_t i = 0; i < absTol.size(); ++i) a[i] = absTol[i];
        });
    }
    return eq;
}

// y' = 1: every integrator is exact on the straight line y = y0 + (t - t0).
li::Equations unitSlope()
{
    li::Equations eq;
    eq.numEquations = std::size_t(1);
    eq.f = li::ValuesFcn([](ks::Vector& out, double, const ks::Vector&) {
        out[0] = 1.0;
        return 0;
    });
    eq.jacobian = li::JacobianSpec(ku::Matrix(ku::DenseMatrix(1, 1, 0.0)));
    return eq;
}

ks::InitialConditions initial(double t0, const ks::Vector& y0, const ks::Vector& yp0) { return {t0, y0, yp0}; }

void setNormControl(ks::Solver& s, bool on)
{
    ku::ParameterSet settings;
    settings.set("NormControl", on);
    s.set(settings);
}

// Everything a host can read of the last accepted step.
struct Snapshot {
    std::pair<double, double> range;
    std::vector<double> state, middle, middleSlope;

    explicit Snapshot(const ks::Solver& s) : range(s.timeRange())
    {
        state.assign(s.state().begin(), s.state().end());
        if (range.first != range.second) {
            const double tm = range.first + 0.5 * (range.second - range.first);
            ks::Vector out;
            s.interpolate(tm, out, 0);
            middle.assign(out.begin(), out.end());
            s.interpolate(tm, out, 1);
            middleSlope.assign(out.begin(), out.end());
        }
    }
    bool operator==(const Snapshot& o) const
    {
        return range == o.range && state == o.state && middle == o.middle && middleSlope == o.middleSlope;
    }
};

TEST(IntegratorLimits, AStepThatWouldEndAtAnInfiniteTimeThrowsAndKeepsTheLastStep)
{
    // y' = -y from y = 0 with a zero slope: the initial step is the maximum step, DOUBLE_MAX.
    struct Case {
        const char* name;
        double t0, tout;
        int acceptedSteps;  // steps that end at a finite time before the one that would not
    };
    const Case cases[] = {
        {"0 to DOUBLE_MAX, then DOUBLE_MAX to +inf", 0.0, Inf, 1},
        {"from a large time", 1e308, Inf, 0},
        {"from a large negative time backwards", -1e308, -Inf, 0},
    };
    for (const Integrator& integrator : integrators()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << integrator.name << ": " << c.name);
            auto s = integrator.make(linear({-1.0}));
            s->reset(initial(c.t0, vec({0.0}), vec({0.0})));
            double t = c.t0;
            for (int k = 0; k < c.acceptedSteps; ++k) {
                ASSERT_EQ(thrownBy([&] { s->step(c.tout); }), "");
                ASSERT_TRUE(std::isfinite(s->timeRange().second));
                ASSERT_NE(s->timeRange().second, t);
                t = s->timeRange().second;
            }
            if (c.acceptedSteps == 1) {
                EXPECT_EQ(t, big);
            }
            const Snapshot before(*s);
            for (int attempt = 0; attempt < 2; ++attempt) {
                EXPECT_EQ(thrownBy([&] { s->step(c.tout); }), toleranceNotMet(integrator));
                EXPECT_TRUE(Snapshot(*s) == before);
            }
        }
    }
}

TEST(IntegratorLimits, ALargeTimeHasAFiniteMinimumStepAndIntegrates)
{
    // At t0 = 1.5e307 the minimum step is 16 eps t0 = 5.3e292. Where the slope asks for less
    // (y' = 1 from 0), the initial step is that minimum step. y' = -y / tau with tau = 1e306
    // is integrated over two time constants in steps of about 1e304.
    const double t0 = 1.5e307;
    const double hmin = (16.0 * eps) * t0;
    const double tau = 1e306;
    for (const Integrator& integrator : integrators()) {
        SCOPED_TRACE(integrator.name);
        {
            auto s = integrator.make(unitSlope());
            s->reset(initial(t0, vec({0.0}), vec({1.0})));
            EXPECT_EQ(integrator.stepSize(*s), hmin);
        }
        auto s = integrator.make(linear({-1.0 / tau}));
        s->reset(initial(t0, vec({1.0}), vec({-1.0 / tau})));
        const double tout = t0 + 2.0 * tau;
        int steps = 0;
        while (s->timeRange().second != tout && steps < 10000) {
            ASSERT_EQ(thrownBy([&] { s->step(tout); }), "") << "after " << steps << " steps";
            ++steps;
        }
        ASSERT_EQ(s->timeRange().second, tout);
        EXPECT_GE(steps, 2);
        EXPECT_NEAR(s->state()[0], std::exp(-2.0), 1e-2);
    }
}

TEST(IntegratorLimits, AToutCloserThanTheMinimumStepIsReachedAndTheIntegrationGoesOn)
{
    // y' = -y, y = exp(t0 - t). The first step lands on a tout closer than the minimum step;
    // the next one is at least the minimum step long, and the integration reaches t0 + 1.
    struct Case {
        double t0;
        bool oneUlp;  // tout one ulp ahead, else a quarter of the minimum step ahead
    };
    const Case cases[] = {{0.789, true}, {1.0, true}, {0.3, true}, {1e-12, true}, {5.0, true},
                          {-2.0, true},  {1.0, false}, {7.5, false}};
    for (const Integrator& integrator : integrators()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << integrator.name << " t0 = " << c.t0 << (c.oneUlp ? " one ulp" : " hmin/4"));
            auto s = integrator.make(linear({-1.0}));
            s->reset(initial(c.t0, vec({1.0}), vec({-1.0})));
            const double hmin0 = (16.0 * eps) * std::fabs(c.t0);
            const double near = c.oneUlp ? std::nextafter(c.t0, Inf) : c.t0 + 0.25 * hmin0;
            ASSERT_EQ(thrownBy([&] { s->step(near); }), "");
            ASSERT_EQ(s->timeRange(), std::make_pair(c.t0, near));
            const double tout = c.t0 + 1.0;
            ASSERT_EQ(thrownBy([&] { s->step(tout); }), "");
            const auto range = s->timeRange();
            EXPECT_GE(range.second, range.first + (16.0 * eps) * std::fabs(range.first));
            int steps = 0;
            while (s->timeRange().second != tout && steps < 10000) {
                ASSERT_EQ(thrownBy([&] { s->step(tout); }), "") << "after " << steps << " steps";
                ++steps;
            }
            ASSERT_EQ(s->timeRange().second, tout);
            EXPECT_NEAR(s->state()[0], std::exp(-1.0), 1e-2);
        }
    }
}

TEST(IntegratorLimits, AZeroSolutionWithAZeroAbsoluteToleranceIntegrates)
{
    // Every error term of y = 0 is 0/0 or 0 * inf with a zero absolute tolerance: it counts 0.
    struct Case {
        const char* name;
        std::vector<double> lambda, y0;
    };
    const Case cases[] = {
        {"y = 0", {-1.0, -2.0}, {0.0, 0.0}},
        {"one component 0", {-1.0, -2.0}, {0.0, 1.0}},
        {"y' = 0 at y = 0", {0.0, 0.0}, {0.0, 0.0}},
    };
    for (const Integrator& integrator : integrators()) {
        for (bool normControl : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message() << integrator.name << (normControl ? " norm control, " : ", ") << c.name);
                auto s = integrator.make(linear(c.lambda, {0.0, 0.0}));
                setNormControl(*s, normControl);
                ks::Vector y0 = vec({c.y0[0], c.y0[1]});
                ks::Vector yp0 = vec({c.lambda[0] * c.y0[0], c.lambda[1] * c.y0[1]});
                s->reset(initial(0.0, y0, yp0));
                int steps = 0;
                while (s->timeRange().second != 1.0 && steps < 10000) {
                    ASSERT_EQ(thrownBy([&] { s->step(1.0); }), "") << "after " << steps << " steps";
                    ++steps;
                }
                ASSERT_EQ(s->timeRange().second, 1.0);
                EXPECT_EQ(s->state()[0], 0.0);
                EXPECT_NEAR(s->state()[1], c.y0[1] * std::exp(c.lambda[1]), 1e-2);
            }
        }
    }
}

TEST(IntegratorLimits, ANaNAbsoluteToleranceFailsEveryErrorTest)
{
    // A NaN tolerance makes the error norm NaN, a rejection, also where the component's error
    // is exactly 0; the step ends in IntegrationToleranceNotMet with nothing accepted. Under
    // norm control only the first tolerance enters the norm.
    struct Case {
        const char* name;
        std::vector<double> lambda, absTol;
        bool normControl;
    };
    const Case cases[] = {
        {"first tolerance NaN", {-1.0, -1.0}, {NaN, 1e-6}, false},
        {"second tolerance NaN", {-1.0, -1.0}, {1e-6, NaN}, false},
        {"NaN tolerance on a constant component", {-1.0, 0.0}, {1e-6, NaN}, false},
        {"first tolerance NaN, norm control", {-1.0, -1.0}, {NaN, 1e-6}, true},
        {"first tolerance NaN on a constant solution, norm control", {0.0, 0.0}, {NaN, 1e-6}, true},
    };
    for (const Integrator& integrator : integrators()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << integrator.name << ": " << c.name);
            auto s = integrator.make(linear(c.lambda, c.absTol));
            setNormControl(*s, c.normControl);
            s->reset(initial(0.0, vec({1.0, 1.0}), vec({c.lambda[0], c.lambda[1]})));
            EXPECT_EQ(thrownBy([&] { s->step(5.0); }), toleranceNotMet(integrator));
            EXPECT_EQ(s->timeRange(), std::make_pair(0.0, 0.0));
        }
    }
}

}  // namespace
