// What a host relies on when it writes a problem, through the public interface of the three
// integrators: when the absolute-tolerance callback runs and what it is handed, the first step
// and the step requests, what a values-form callable is handed, the status of f, the start of
// a differential-algebraic problem, the finite-difference Jacobian, a failed reset, and the
// minimum step at large times.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tarsk/kernel/solver.hpp"

namespace {

namespace ks = tarsk::kernel::solver;
namespace ku = tarsk::kernel::util;
namespace li = tarsk::kernel::solver::linearly_implicit;

const double Inf = std::numeric_limits<double>::infinity();

// How each integrator is made, and its own exception for a step that cannot be made.
template <class S>
struct Kind;

template <>
struct Kind<ks::ExplicitRk> {
    typedef ku::Exception<Tarsk::EXPLICITRK::IntegrationToleranceNotMet> ToleranceNotMet;
    static const bool stiff = false;
    static std::unique_ptr<ks::ExplicitRk> make(const li::Equations& eq) { return std::make_unique<ks::ExplicitRk>(eq); }
};

template <>
struct Kind<ks::VariableNdf> {
    typedef ku::Exception<Tarsk::VARIABLENDF::IntegrationToleranceNotMet> ToleranceNotMet;
    static const bool stiff = true;
    static std::unique_ptr<ks::VariableNdf> make(const li::Equations& eq)
    {
        return std::make_unique<ks::VariableNdf>(eq, false);
    }
};

template <>
struct Kind<ks::TrapezoidRule> {
    typedef ku::Exception<Tarsk::TRAPEZOIDRULE::IntegrationToleranceNotMet> ToleranceNotMet;
    static const bool stiff = true;
    static std::unique_ptr<ks::TrapezoidRule> make(const li::Equations& eq)
    {
        return std::make_unique<ks::TrapezoidRule>(eq);
    }
};

ks::Vector filled(std::size_t n, double value) { return ks::Vector(n, value); }

ks::InitialConditions start(double t0, const ks::Vector& y0, const ks::Vector& yp0)
{
    return ks::InitialConditions{t0, y0, yp0};
}

// y' = -y / tau, with its constant Jacobian.
li::Equations decay(std::size_t n, double tau = 1.0)
{
    li::Equations eq;
    eq.numEquations = n;
    eq.f = li::ValuesFcn([n, tau](ks::Vector& out, double, const ks::Vector& y) {
        for (std::size_t i = 0; i < n; ++i) out[i] = -y[i] / tau;
        return 0;
    });
    ks::DenseMatrix J(n, n, 0.0);
    for (std::size_t i = 0; i < n; ++i) J(i, i) = -1.0 / tau;
    eq.jacobian = li::JacobianSpec(ks::Matrix(J));
    return eq;
}

template <class S>
class HostUsage : public ::testing::Test {
};

typedef ::testing::Types<ks::ExplicitRk, ks::VariableNdf, ks::TrapezoidRule> Integrators;
TYPED_TEST_SUITE(HostUsage, Integrators);

// ---------------------------------------------------------------------------------------------
// The problem

TYPED_TEST(HostUsage, ProblemIsCopiedAtConstruction)
{
    li::Equations eq = decay(1);
    auto s = Kind<TypeParam>::make(eq);
    eq.f = li::ValuesFcn([](ks::Vector& out, double, const ks::Vector&) {
        out[0] = 0.0;
        return 0;
    });
    s->relTol(1e-6);
    s->reset(start(0.0, filled(1, 1.0), filled(1, -1.0)));
    while (s->timeRange().second != 1.0) s->step(1.0);
    EXPECT_NEAR(s->state()[0], std::exp(-1.0), 1e-4);
}

TYPED_TEST(HostUsage, SlopeOfResetEntersTheFirstStep)
{
    // With the same first step, a slope of the wrong sign gives another first solution.
    double first[2];
    for (int wrong = 0; wrong < 2; ++wrong) {
        auto s = Kind<TypeParam>::make(decay(1));
        s->stepSize(0.01);
        s->reset(start(0.0, filled(1, 1.0), filled(1, wrong ? 1.0 : -1.0)));
        s->step(1.0);
        first[wrong] = s->state()[0];
    }
    EXPECT_NEAR(first[0], std::exp(-0.01), 1e-4);
    EXPECT_NE(first[1], first[0]);
}

// ---------------------------------------------------------------------------------------------
// Absolute tolerances

TYPED_TEST(HostUsage, AbsTolCallbackSeesTheCurrentTolerancesAtResetAndBeforeStepsOnlyWithAutoAbsTol)
{
    li::Equations eq = decay(2);
    std::vector<std::vector<double>> seen;
    eq.absTol = li::AbsTolFcn([&seen](ks::Vector& atol, double, const ks::Vector&) {
        seen.push_back({atol[0], atol[1]});
        atol[0] = 1e-7;
        atol[1] = 2e-7;
    });
    auto s = Kind<TypeParam>::make(eq);
    s->reset(start(0.0, filled(2, 1.0), filled(2, -1.0)));
    ASSERT_EQ(seen.size(), 1u);
    // Before any callback the tolerances are 1e-6 in every entry.
    EXPECT_EQ(seen[0], std::vector<double>({1e-6, 1e-6}));
    for (int i = 0; i < 3; ++i) s->step(10.0);
    EXPECT_EQ(seen.size(), 1u);

    s->autoAbsTol(true);
    for (int i = 0; i < 3; ++i) s->step(10.0);
    ASSERT_EQ(seen.size(), 4u);
    // Each call is handed the tolerances in force, here those the previous call wrote.
    EXPECT_EQ(seen[3], std::vector<double>({1e-7, 2e-7}));
}

// ---------------------------------------------------------------------------------------------
// The first step and step requests

TYPED_TEST(HostUsage, ZeroSlopeMakesTheFirstStepAsLongAsTheMaximumStep)
{
    for (double hmax : {DBL_MAX, 0.5}) {
        auto s = Kind<TypeParam>::make(decay(2));
        EXPECT_EQ(s->maxStepSize(), DBL_MAX);
        if (hmax != DBL_MAX) s->maxStepSize(hmax);
        s->reset(start(0.0, filled(2, 0.0), filled(2, 0.0)));
        EXPECT_EQ(s->stepSize(), hmax);
    }
}

TYPED_TEST(HostUsage, StepRequestBeforeTheFirstResetIsTheFirstStep)
{
    auto s = Kind<TypeParam>::make(decay(1));
    s->stepSize(1e-3);
    s->reset(start(0.0, filled(1, 0.0), filled(1, 0.0)));
    EXPECT_EQ(s->stepSize(), 1e-3);
    s->step(1.0);
    EXPECT_EQ(s->timeRange(), std::make_pair(0.0, 1e-3));

    // A later reset continues the integration: the stiff integrators take their step from the
    // history and ignore a request; after restart a request is the first step again.
    s->stepSize(1e-5);
    s->reset(start(0.0, filled(1, 1.0), filled(1, -1.0)));
    if (Kind<TypeParam>::stiff) {
        EXPECT_NE(s->stepSize(), 1e-5);
    } else {
        EXPECT_EQ(s->stepSize(), 1e-5);
    }
    s->restart();
    s->stepSize(1e-5);
    s->reset(start(0.0, filled(1, 1.0), filled(1, -1.0)));
    EXPECT_EQ(s->stepSize(), 1e-5);
}

TYPED_TEST(HostUsage, StepSizeSetBetweenStepsIsTheNextStep)
{
    auto s = Kind<TypeParam>::make(decay(1));
    s->relTol(1e-6);
    s->reset(start(0.0, filled(1, 1.0), filled(1, -1.0)));
    for (int i = 0; i < 5; ++i) s->step(100.0);
    const double h = s->stepSize() / 4.0;
    const double t = s->timeRange().second;
    s->stepSize(h);
    s->step(100.0);
    EXPECT_EQ(s->timeRange(), std::make_pair(t, t + h));
    EXPECT_NEAR(s->state()[0], std::exp(-(t + h)), 1e-4);

    // A tiny step is taken as it is; the steps then grow again, by at most tenfold a step.
    const double tiny = 1e-9;
    s->stepSize(tiny);
    double t0 = s->timeRange().second;
    s->step(100.0);
    EXPECT_EQ(s->timeRange(), std::make_pair(t0, t0 + tiny));
    double last = tiny;
    for (int i = 0; i < 60; ++i) {
        s->step(100.0);
        const double width = s->timeRange().second - s->timeRange().first;
        EXPECT_LE(width, 10.0 * last * (1.0 + 1e-6)) << i;
        last = width;
    }
    EXPECT_GT(last, 1e4 * tiny);
    EXPECT_NEAR(s->state()[0], std::exp(-s->timeRange().second), 1e-4);
}

// ---------------------------------------------------------------------------------------------
// A failed derivative evaluation

TYPED_TEST(HostUsage, FailedEvaluationOfFIsRetriedWithASmallerStep)
{
    li::Equations eq = decay(1);
    const li::ValuesFcn f = eq.getF();
    int failures = 0;
    // f fails beyond t = 0.25.
    eq.f = li::ValuesFcn([f, &failures](ks::Vector& out, double t, const ks::Vector& y) {
        if (t > 0.25) {
            ++failures;
            return 1;
        }
        return f(out, t, y);
    });
    auto s = Kind<TypeParam>::make(eq);
    s->relTol(1e-2);
    s->stepSize(1.0);
    s->reset(start(0.0, filled(1, 1.0), filled(1, -1.0)));
    s->step(1.0);
    EXPECT_GT(failures, 0);
    EXPECT_EQ(s->timeRange().first, 0.0);
    EXPECT_GT(s->timeRange().second, 0.0);
    EXPECT_LE(s->timeRange().second, 0.25);
}

TEST(ExplicitRkHostUsage, FailedMassEvaluationIsAFailedEvaluationOfF)
{
    li::Equations eq = decay(1);
    int failures = 0;
    // M(t) = 2 fails beyond t = 0.25.
    eq.mass = li::MassSpec(li::TimeValuesFcn([&failures](ks::Vector& m, double t) {
        m[0] = 2.0;
        if (t > 0.25) {
            ++failures;
            return 1;
        }
        return 0;
    }));
    ks::ExplicitRk s(eq);
    s.relTol(1e-2);
    s.stepSize(1.0);
    s.reset(start(0.0, filled(1, 1.0), filled(1, -0.5)));
    s.step(1.0);
    EXPECT_GT(failures, 0);
    EXPECT_GT(s.timeRange().second, 0.0);
    EXPECT_LE(s.timeRange().second, 0.25);
}

// ---------------------------------------------------------------------------------------------
// A failed reset

TYPED_TEST(HostUsage, AfterAFailedResetTheLastStepIsShownButTheNextStepStartsFromTheFailedReset)
{
    li::Equations eq = decay(1);
    bool fail = false;
    eq.absTol = li::AbsTolFcn([&fail](ks::Vector&, double, const ks::Vector&) {
        if (fail) throw std::runtime_error("absolute tolerances unavailable");
    });
    auto s = Kind<TypeParam>::make(eq);
    s->reset(start(0.0, filled(1, 1.0), filled(1, -1.0)));
    s->step(1.0);
    const std::pair<double, double> last = s->timeRange();
    const double y = s->state()[0];

    fail = true;
    EXPECT_THROW(s->reset(start(5.0, filled(1, 3.0), filled(1, -3.0))), std::runtime_error);
    EXPECT_EQ(s->timeRange(), last);
    EXPECT_EQ(s->state()[0], y);

    fail = false;
    s->step(6.0);
    EXPECT_EQ(s->timeRange().first, 5.0);

    // Resetting again gives a clean start.
    s->relTol(1e-6);
    s->reset(start(5.0, filled(1, 3.0), filled(1, -3.0)));
    while (s->timeRange().second != 6.0) s->step(6.0);
    EXPECT_NEAR(s->state()[0], 3.0 * std::exp(-1.0), 1e-3);
}

// ---------------------------------------------------------------------------------------------
// The minimum step at large times

TYPED_TEST(HostUsage, AutomaticMinimumStepIsSixteenRoundingUnitsOfTheTime)
{
    auto s = Kind<TypeParam>::make(decay(1));
    s->stepSize(1e-3);
    s->reset(start(1e15, filled(1, 1.0), filled(1, -1.0)));
    // The request is raised to 16 eps |t| = 1e15 * 2^-48, about 3.55.
    EXPECT_EQ(s->stepSize(), 1e15 * (16.0 * DBL_EPSILON));
    EXPECT_NEAR(s->stepSize(), 3.5527136788005009, 1e-15);
}

TYPED_TEST(HostUsage, OrdinaryProblemAtALargeTimeNeedsAShiftedOriginOrASmallerMinimumStep)
{
    // y' = -y needs steps shorter than 16 rounding units of t = 1e15 (one unit is 0.125).
    const double t0 = 1e15;
    {
        auto s = Kind<TypeParam>::make(decay(1));
        s->reset(start(t0, filled(1, 1.0), filled(1, -1.0)));
        EXPECT_THROW(s->step(t0 + 1.0), typename Kind<TypeParam>::ToleranceNotMet);
        EXPECT_EQ(s->timeRange(), std::make_pair(t0, t0));
    }
    {
        // The same problem with the time origin shifted to t0.
        auto s = Kind<TypeParam>::make(decay(1));
        s->reset(start(0.0, filled(1, 1.0), filled(1, -1.0)));
        while (s->timeRange().second != 1.0) s->step(1.0);
        EXPECT_NEAR(s->state()[0], std::exp(-1.0), 1e-2);
    }
    {
        // y' = -y / 20 with steps of a few rounding units once the minimum step allows them.
        auto s = Kind<TypeParam>::make(decay(1, 20.0));
        s->minStepSize(0.25);
        s->reset(start(t0, filled(1, 1.0), filled(1, -0.05)));
        while (s->timeRange().second != t0 + 20.0) s->step(t0 + 20.0);
        EXPECT_NEAR(s->state()[0], std::exp(-1.0), 1e-2);
    }
}

// ---------------------------------------------------------------------------------------------
// Values-form callables (the stiff integrators)

template <class S>
class StiffHostUsage : public ::testing::Test {
};

typedef ::testing::Types<ks::VariableNdf, ks::TrapezoidRule> StiffIntegrators;
TYPED_TEST_SUITE(StiffHostUsage, StiffIntegrators);

TYPED_TEST(StiffHostUsage, ValuesFormJacobianIsHandedWhatTheLastEvaluationLeft)
{
    const std::size_t n = 3;
    // Dense: n * n entries, column by column. With a pattern: its stored entries in compressed-
    // column order; a pattern made with values of its own hands those over first.
    ks::CompressedMatrix diagonal(n, n, n);
    for (std::size_t i = 0; i < n; ++i) diagonal.push_back(i, i, 7.0);
    struct Case {
        ks::CompressedMatrix pattern;
        std::size_t entries;
        double before;
    };
    const Case cases[] = {{ks::CompressedMatrix(), n * n, 0.0}, {diagonal, n, 7.0}};
    for (const Case& c : cases) {
        li::Equations eq = decay(n);
        std::vector<std::vector<double>> seen;
        int calls = 0;
        eq.jacobian = li::JacobianSpec(li::ValuesFcn([&](ks::Vector& v, double, const ks::Vector&) {
            seen.push_back(std::vector<double>(v.begin(), v.end()));
            ++calls;
            // Writes only the diagonal: for a dense Jacobian the other entries keep what they
            // held, which is why a callable writes every entry.
            for (std::size_t j = 0; j < n; ++j) v[c.pattern.nnz() == 0 ? j * n + j : j] = -1.0 * calls;
            return 0;
        }), c.pattern);
        auto s = Kind<TypeParam>::make(eq);
        s->reset(start(0.0, filled(n, 1.0), filled(n, -1.0)));
        s->reset(start(0.0, filled(n, 1.0), filled(n, -1.0)));
        ASSERT_EQ(seen.size(), 2u);
        ASSERT_EQ(seen[0].size(), c.entries);
        for (double x : seen[0]) EXPECT_EQ(x, c.before);
        std::vector<double> written(c.entries, 0.0);
        for (std::size_t j = 0; j < n; ++j) written[c.pattern.nnz() == 0 ? j * n + j : j] = -1.0;
        EXPECT_EQ(seen[1], written);
    }
}

// ---------------------------------------------------------------------------------------------
// Differential-algebraic problems: y1' = -y1, 0 = y2 - sin(10 t), M = diag(1, 0).

li::Equations algebraicSine()
{
    li::Equations eq;
    eq.numEquations = std::size_t(2);
    eq.f = li::ValuesFcn([](ks::Vector& out, double t, const ks::Vector& y) {
        out[0] = -y[0];
        out[1] = y[1] - std::sin(10.0 * t);
        return 0;
    });
    ks::CompressedMatrix mass(2, 2, 1);
    mass.push_back(0, 0, 1.0);
    eq.mass = li::MassSpec(ks::Matrix(mass));
    ks::DenseMatrix J(2, 2, 0.0);
    J(0, 0) = -1.0;
    J(1, 1) = 1.0;
    eq.jacobian = li::JacobianSpec(ks::Matrix(J));
    return eq;
}

ks::Vector pair(double a, double b)
{
    ks::Vector v(2);
    v[0] = a;
    v[1] = b;
    return v;
}

TYPED_TEST(StiffHostUsage, ConsistentStartNeedsNoExactSlopeAndAnInconsistentOneIsNotCorrected)
{
    // From t = 1 the consistent start is y = (1, sin 10), y' = (-1, 10 cos 10).
    const double t0 = 1.0;
    const double y2 = std::sin(10.0);
    for (const ks::Vector& yp0 : {pair(-1.0, 10.0 * std::cos(10.0)), pair(0.0, 0.0)}) {
        auto s = Kind<TypeParam>::make(algebraicSine());
        s->relTol(1e-6);
        s->reset(start(t0, pair(1.0, y2), yp0));
        while (s->timeRange().second != t0 + 1.0) s->step(t0 + 1.0);
        EXPECT_NEAR(s->state()[0], std::exp(-1.0), 1e-4);
        EXPECT_NEAR(s->state()[1], std::sin(10.0 * (t0 + 1.0)), 1e-8);
    }
    auto s = Kind<TypeParam>::make(algebraicSine());
    s->relTol(1e-6);
    s->reset(start(t0, pair(1.0, y2 + 0.5), pair(-1.0, 10.0 * std::cos(10.0))));
    EXPECT_THROW(s->step(t0 + 1.0), typename Kind<TypeParam>::ToleranceNotMet);
}

TYPED_TEST(StiffHostUsage, AlgebraicComponentsTakePartInTheErrorTest)
{
    // The algebraic component varies fast and the differential one slowly: a loose absolute
    // tolerance on the algebraic one alone lets the steps grow.
    std::size_t steps[2] = {0, 0};
    for (int loose = 0; loose < 2; ++loose) {
        li::Equations eq = algebraicSine();
        const double atol2 = loose ? 1e6 : 1e-6;
        eq.absTol = li::AbsTolFcn([atol2](ks::Vector& atol, double, const ks::Vector&) {
            atol[0] = 1e-6;
            atol[1] = atol2;
        });
        auto s = Kind<TypeParam>::make(eq);
        s->relTol(1e-6);
        s->reset(start(0.0, pair(1.0, 0.0), pair(-1.0, 10.0)));
        while (s->timeRange().second != 1.0) {
            s->step(1.0);
            ++steps[loose];
        }
        EXPECT_NEAR(s->state()[1], std::sin(10.0), 1e-8);
    }
    EXPECT_LT(2 * steps[1], steps[0]);
}

TYPED_TEST(StiffHostUsage, DenseAndCompressedConstantMassesGiveTheSameSolution)
{
    li::Equations compressed = algebraicSine();
    li::Equations dense = algebraicSine();
    ks::DenseMatrix m(2, 2, 0.0);
    m(0, 0) = 1.0;
    dense.mass = li::MassSpec(ks::Matrix(m));
    auto a = Kind<TypeParam>::make(compressed);
    auto b = Kind<TypeParam>::make(dense);
    for (ks::Solver* s : {static_cast<ks::Solver*>(a.get()), static_cast<ks::Solver*>(b.get())}) {
        s->reset(start(0.0, pair(1.0, 0.0), pair(-1.0, 10.0)));
        while (s->timeRange().second != 1.0) s->step(1.0);
    }
    EXPECT_NEAR(a->state()[0], b->state()[0], 1e-12);
    EXPECT_NEAR(a->state()[1], b->state()[1], 1e-12);
    EXPECT_NEAR(a->state()[0], std::exp(-1.0), 1e-2);
}

// ---------------------------------------------------------------------------------------------
// The finite-difference Jacobian

TEST(NumJacHelperUse, CopiesFAndCostsOneCallPerColumnGroupPlusOne)
{
    const std::size_t n = 10;
    int calls = 0;
    // A tridiagonal f: u_i' = u_{i-1} - 2 u_i^2 + u_{i+1}.
    auto tridiagonal = [n, &calls](ks::Vector& out, double, const ks::Vector& u) {
        ++calls;
        for (std::size_t i = 0; i < n; ++i)
            out[i] = (i > 0 ? u[i - 1] : 0.0) - 2.0 * u[i] * u[i] + (i + 1 < n ? u[i + 1] : 0.0);
        return 0;
    };
    ks::CompressedMatrix pattern(n, n, 3 * n - 2);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = j > 0 ? j - 1 : 0; i < std::min(j + 2, n); ++i) pattern.push_back(i, j, 0.0);

    struct Case {
        bool withPattern;
        int calls;
        std::size_t entries;
    };
    // Dense: n + 1 calls. Tridiagonal: three groups of columns that share no row, plus one.
    for (const Case& c : {Case{false, int(n) + 1, n * n}, Case{true, 3 + 1, 3 * n - 2}}) {
        li::Equations eq;
        eq.numEquations = n;
        eq.f = li::ValuesFcn(tridiagonal);
        if (c.withPattern) {
            li::NumJacHelper::create(eq, pattern);
        } else {
            li::NumJacHelper::create(eq);
        }
        // The helper copied f: a later f does not reach the installed Jacobian.
        eq.f = li::ValuesFcn([](ks::Vector& out, double, const ks::Vector&) {
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.0;
            return 0;
        });
        const li::ValuesFcn jacobian = boost::get<li::ValuesFcn>(eq.getJacobian().value);
        ks::Vector u(n, 0.5), values(c.entries, 0.0);
        calls = 0;
        ASSERT_EQ(jacobian(values, 0.0, u), 0);
        EXPECT_EQ(calls, c.calls);
        // The diagonal entry of column 0 is -4 u_0 = -2.
        EXPECT_NEAR(values[0], -2.0, 1e-6);
    }
}

TEST(NumJacHelperUse, FailureOfFInTheJacobianIsAFailedJacobian)
{
    li::Equations eq = decay(2);
    eq.f = li::ValuesFcn([](ks::Vector&, double, const ks::Vector&) { return 1; });
    li::NumJacHelper::create(eq);
    for (bool bdf : {false, true}) {
        ks::VariableNdf ndf(eq, bdf);
        EXPECT_THROW(ndf.reset(start(0.0, filled(2, 1.0), filled(2, -1.0))),
                     ku::Exception<Tarsk::VARIABLENDF::UnableToEvaluateJacobian>);
    }
    ks::TrapezoidRule trap(eq);
    EXPECT_THROW(trap.reset(start(0.0, filled(2, 1.0), filled(2, -1.0))),
                 ku::Exception<Tarsk::TRAPEZOIDRULE::UnableToEvaluateJacobian>);
}

TEST(PatternUse, PositionsAreStoredByAssignmentInAnyOrderOrByPushBackInColumnOrder)
{
    const std::size_t n = 4;
    ks::CompressedMatrix assigned(n, n, 3 * n - 2), pushed(n, n, 3 * n - 2);
    for (std::size_t j = n; j-- > 0;)
        for (std::size_t i = std::min(j + 2, n); i-- > (j > 0 ? j - 1 : 0);) assigned(i, j) = 0.0;
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = j > 0 ? j - 1 : 0; i < std::min(j + 2, n); ++i) pushed.push_back(i, j, 0.0);
    ASSERT_EQ(assigned.nnz(), 3 * n - 2);
    ASSERT_EQ(pushed.nnz(), 3 * n - 2);
    for (std::size_t j = 0; j <= n; ++j) EXPECT_EQ(assigned.index1_data()[j], pushed.index1_data()[j]);
    for (std::size_t k = 0; k < 3 * n - 2; ++k) EXPECT_EQ(assigned.index2_data()[k], pushed.index2_data()[k]);
}

}  // namespace
