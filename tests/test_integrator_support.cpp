// What the three integrators share at the edges of floating point: the minimum step, the test
// that an attempt advances to a finite time, the step-size growth that saturates, and the
// weighted norms under a zero or NaN absolute tolerance. Each table runs over ExplicitRk,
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

ks::InitialConditions initial(double t0, const ks::Vector& y0, const ks::Vector& yp0) { return {t0, y0, yp0}; }

void setNormControl(ks::Solver& s, bool on)
{
    ku::ParameterSet settings;
    settings.set("NormControl", on);
    s.set(settings);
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
