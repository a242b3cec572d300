#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "AllocationCounter.hpp"
#include "CommonSettings.hpp"
#include "tarsk/kernel/solver.hpp"
#include "tarsk/kernel/util/MatrixFactorTesting.hpp"

namespace ks = tarsk::kernel::solver;
namespace ku = tarsk::kernel::util;
namespace li = tarsk::kernel::solver::linearly_implicit;

namespace tarsk {
namespace kernel {
namespace solver {

// Reaches the private state of an integrator.
class ExplicitRkTestAccess {
public:
    static double t(const ExplicitRk& s) { return s.t; }
    static double tdir(const ExplicitRk& s) { return s.tdir; }
    static const Vector& absTol(const ExplicitRk& s) { return s.absTol; }
    static const Vector& K(const ExplicitRk& s, std::size_t j) { return s.K[j]; }
    static const Vector& Kprev(const ExplicitRk& s, std::size_t j) { return s.Kprev[j]; }
    static const Vector& yprev(const ExplicitRk& s) { return s.yprev; }
    static const Vector& err(const ExplicitRk& s) { return s.err; }
    static double computeMinStep(const ExplicitRk& s) { return s.computeMinStep(); }
    static double minStep(double tcur, double minStepSize)
    {
        li::Equations eq;
        eq.numEquations = std::size_t(1);
        ExplicitRk s(eq);
        s.minStepSize(minStepSize);
        s.t = tcur;
        return s.computeMinStep();
    }

    // The tableau, for checks of its consistency.
    static const double* A() { return ExplicitRk::A; }
    static const double* row(std::size_t s)
    {
        static const double* const rows[] = {nullptr,        ExplicitRk::B1, ExplicitRk::B2, ExplicitRk::B3,
                                             ExplicitRk::B4, ExplicitRk::B5, ExplicitRk::B6};
        return rows[s];
    }
    static const double* E() { return ExplicitRk::E; }
    static const double* BI(std::size_t k)
    {
        return k == 2 ? ExplicitRk::BI2 : k == 3 ? ExplicitRk::BI3 : ExplicitRk::BI4;
    }
};

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk

using Access = ks::ExplicitRkTestAccess;

namespace {

constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double eps = std::numeric_limits<double>::epsilon();

ks::Vector vec(std::initializer_list<double> values)
{
    ks::Vector v(values.size());
    std::copy(values.begin(), values.end(), v.begin());
    return v;
}

// A problem of n equations with the given derivative; calls counts the derivative calls.
struct Problem {
    li::Equations eq;
    std::shared_ptr<int> calls = std::make_shared<int>(0);

    Problem(std::size_t n, std::function<int(ks::Vector&, double, const ks::Vector&)> f)
    {
        eq.numEquations = n;
        auto counter = calls;
        eq.f = li::ValuesFcn([f, counter](ks::Vector& out, double t, const ks::Vector& y) {
            ++*counter;
            return f(out, t, y);
        });
    }
};

ks::InitialConditions initial(double t0, const ks::Vector& y0, const ks::Vector& yp0) { return {t0, y0, yp0}; }

// y' = c (constant slope): every stage derivative is c and the step is exact.
Problem constantSlope(double c = 1.0)
{
    return Problem(1, [c](ks::Vector& out, double, const ks::Vector&) {
        out[0] = c;
        return 0;
    });
}

// y' = lambda y.
Problem exponential(double lambda)
{
    return Problem(1, [lambda](ks::Vector& out, double, const ks::Vector& y) {
        out[0] = lambda * y[0];
        return 0;
    });
}

// y1' = w y2, y2' = -w y1.
Problem rotation(double w)
{
    return Problem(2, [w](ks::Vector& out, double, const ks::Vector& y) {
        out[0] = w * y[1];
        out[1] = -w * y[0];
        return 0;
    });
}

// The restricted three-body problem of Arenstorf; its solution is periodic.
constexpr double arenstorfMu = 0.012277471;
constexpr double arenstorfPeriod = 17.0652165601579625588917206249;

int arenstorfRhs(ks::Vector& out, double, const ks::Vector& y)
{
    const double mu = arenstorfMu;
    const double mup = 1.0 - mu;
    const double r1 = std::pow((y[0] + mu) * (y[0] + mu) + y[1] * y[1], 1.5);
    const double r2 = std::pow((y[0] - mup) * (y[0] - mup) + y[1] * y[1], 1.5);
    out[0] = y[2];
    out[1] = y[3];
    out[2] = y[0] + 2.0 * y[3] - mup * (y[0] + mu) / r1 - mu * (y[0] - mup) / r2;
    out[3] = y[1] - 2.0 * y[2] - mup * y[1] / r1 - mu * y[1] / r2;
    return 0;
}

ks::Vector arenstorfStart() { return vec({0.994, 0.0, 0.0, -2.00158510637908252240537862224}); }

ks::Vector slope(li::ValuesFcn f, double t, const ks::Vector& y)
{
    ks::Vector yp(y.size());
    f(yp, t, y);
    return yp;
}

// Steps until tout; returns the number of steps.
int integrate(ks::Solver& s, double tout)
{
    int steps = 0;
    while (s.timeRange().second != tout) {
        s.step(tout);
        ++steps;
    }
    return steps;
}

double maxAbsDiff(const ks::Vector& a, const ks::Vector& b)
{
    double d = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

// Sets the absolute tolerance of every component to tol through the problem's callback.
void setAbsTol(li::Equations& eq, double tol)
{
    eq.absTol = li::AbsTolFcn([tol](ks::Vector& a, double, const ks::Vector&) {
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = tol;
    });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Object, tables and configuration

TEST(ExplicitRkObject, NewObjectHasTheDefaultSettings)
{
    Problem p = rotation(1.0);
    ks::ExplicitRk s(p.eq);
    EXPECT_EQ(s.relTol(), 1e-3);
    EXPECT_EQ(s.maxStepSize(), std::numeric_limits<double>::max());
    EXPECT_EQ(s.minStepSize(), 0.0);
    EXPECT_EQ(s.stepSize(), Inf);
    EXPECT_FALSE(s.autoAbsTol());
    EXPECT_FALSE(s.normControl());
    EXPECT_EQ(s.timeRange(), std::make_pair(-Inf, -Inf));
    EXPECT_EQ(s.numEquations(), 2u);
    ASSERT_EQ(Access::absTol(s).size(), 2u);
    for (double a : Access::absTol(s)) EXPECT_EQ(a, 1e-6);
    EXPECT_EQ(s.state().size(), 2u);
    EXPECT_EQ(*p.calls, 0);
}

TEST(ExplicitRkObject, ConstructionWithoutSizeThrowsBadGet)
{
    li::Equations eq;
    EXPECT_THROW(ks::ExplicitRk s(eq), boost::bad_get);
}

TEST(ExplicitRkObject, TableauIsConsistent)
{
    // Each coupling row sums to its node, the solution weights to 1, the error weights to 0,
    // and the continuous extension reproduces the solution weights at s = 1.
    for (std::size_t s = 1; s <= 6; ++s) {
        double sum = 0.0;
        for (std::size_t j = 0; j < s; ++j) sum += Access::row(s)[j];
        EXPECT_NEAR(sum, Access::A()[s], 4 * eps) << "stage " << s;
    }
    double esum = 0.0;
    for (std::size_t j = 0; j < 7; ++j) esum += Access::E()[j];
    EXPECT_NEAR(esum, 0.0, 4 * eps);
    // Fourth-order weights of the embedded solution.
    const double bstar[7] = {5179.0 / 57600.0, 0.0, 7571.0 / 16695.0, 393.0 / 640.0, -92097.0 / 339200.0,
                             187.0 / 2100.0, 1.0 / 40.0};
    for (std::size_t j = 0; j < 7; ++j) {
        const double weight = j < 6 ? Access::row(6)[j] : 0.0;
        const double ext = (j == 0 ? 1.0 : 0.0) + Access::BI(2)[j] + Access::BI(3)[j] + Access::BI(4)[j];
        EXPECT_NEAR(ext, weight, 16 * eps) << "stage " << j;
        EXPECT_NEAR(Access::E()[j], weight - bstar[j], 4 * eps) << "stage " << j;
    }
}

TEST(ExplicitRkObject, SettersStoreMagnitudesAndRejectInvalidValues)
{
    Problem p = constantSlope();
    ks::ExplicitRk s(p.eq);
    s.relTol(-1e-4);
    EXPECT_EQ(s.relTol(), 1e-4);
    s.relTol(100 * eps);
    EXPECT_EQ(s.relTol(), 100 * eps);
    s.relTol(1e-4);
    for (double r : {1e-15, -1e-20, 0.0, NaN}) {
        EXPECT_THROW(s.relTol(r), ku::Exception<Tarsk::EXPLICITRK::RelTolTooSmall>) << r;
        EXPECT_EQ(s.relTol(), 1e-4);
    }

    s.maxStepSize(-2.0);
    EXPECT_EQ(s.maxStepSize(), 2.0);
    for (double h : {0.0, -0.0, NaN}) {
        EXPECT_THROW(s.maxStepSize(h), ku::Exception<Tarsk::EXPLICITRK::InvalidMaxStepSize>) << h;
        EXPECT_EQ(s.maxStepSize(), 2.0);
    }

    s.stepSize(-0.5);
    EXPECT_EQ(s.stepSize(), 0.5);
    for (double h : {0.0, -0.0, NaN}) {
        EXPECT_THROW(s.stepSize(h), ku::Exception<Tarsk::EXPLICITRK::InvalidStepSize>) << h;
        EXPECT_EQ(s.stepSize(), 0.5);
    }

    s.minStepSize(-1e-3);
    EXPECT_EQ(s.minStepSize(), 1e-3);
    s.minStepSize(NaN);
    EXPECT_EQ(s.minStepSize(), 0.0);

    s.autoAbsTol(true);
    s.normControl(true);
    EXPECT_TRUE(s.autoAbsTol());
    EXPECT_TRUE(s.normControl());
}

TEST(ExplicitRkObject, RelTolTooSmallCarriesTheValueAndTheBound)
{
    Problem p = constantSlope();
    ks::ExplicitRk s(p.eq);
    try {
        s.relTol(-1e-20);
        FAIL() << "no exception";
    } catch (const ku::Exception<Tarsk::EXPLICITRK::RelTolTooSmall>& e) {
        EXPECT_EQ(e.identifier(), "Tarsk:EXPLICITRK:RelTolTooSmall");
        EXPECT_NE(e.message().find(boost::lexical_cast<std::string>(-1e-20)), std::string::npos) << e.message();
        EXPECT_NE(e.message().find(boost::lexical_cast<std::string>(100 * eps)), std::string::npos) << e.message();
        EXPECT_NE(e.message().find("-9.9999999999999995e-21"), std::string::npos) << e.message();
    }
}

TEST(ExplicitRkObject, MinimumStepIsTheSettingOrSixteenEpsTimesTime)
{
    EXPECT_EQ(Access::minStep(1e6, 0.0), 16 * eps * 1e6);
    EXPECT_EQ(Access::minStep(-1e6, 0.0), 16 * eps * 1e6);
    EXPECT_EQ(Access::minStep(0.0, 0.0), 0.0);
    EXPECT_EQ(Access::minStep(1e6, 1e-3), 1e-3);
}

TEST(ExplicitRkObject, DescriptionBindsSixKeysInOrder)
{
    Problem p = constantSlope();
    ks::ExplicitRk a(p.eq);
    ks::ExplicitRk b(p.eq);
    const ku::ObjectInfo& info = a.getInfo();
    EXPECT_EQ(&info, &b.getInfo());
    ASSERT_EQ(info.numParameters(), 6u);
    const ku::ParameterInfoBase* keys[] = {ks::Parameters::relTolKey_s,      ks::Parameters::autoAbsTolKey_s,
                                           ks::Parameters::normControlKey_s, ks::Parameters::minStepSizeKey_s,
                                           ks::Parameters::maxStepSizeKey_s, ks::Parameters::stepSizeKey_s};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(info.parameter(i).key(), keys[i]) << i;
    EXPECT_EQ(info.findParameter(ks::Parameters::maxOrderKey_s), nullptr);
}

TEST(ExplicitRkObject, ParameterSetReachesTheSettersAndSkipsMaxOrder)
{
    Problem p = constantSlope();
    ks::ExplicitRk s(p.eq);
    s.set(common_settings::sharedParameterSet());
    common_settings::expectSharedSettingsApplied(s);

    ku::ParameterSet bad;
    bad.set("RelativeTolerance", 0.0);
    EXPECT_THROW(s.set(bad), ku::Exception<Tarsk::EXPLICITRK::RelTolTooSmall>);
    EXPECT_EQ(s.relTol(), 1e-6);
}

// ---------------------------------------------------------------------------------------------
// Absolute tolerance callback

TEST(ExplicitRkAbsTol, CallbackResultIsTakenSpreadOrRejected)
{
    struct Case {
        std::size_t size;
        bool ok;
    };
    for (Case c : {Case{3, true}, Case{1, true}, Case{4, false}, Case{0, false}}) {
        Problem p(3, [](ks::Vector& out, double, const ks::Vector&) {
            out[0] = out[1] = out[2] = 0.0;
            return 0;
        });
        std::vector<double> seen;
        p.eq.absTol = li::AbsTolFcn([&seen, c](ks::Vector& a, double t, const ks::Vector& y) {
            seen = {a[0], t, y[0]};
            a.resize(c.size);
            for (std::size_t i = 0; i < c.size; ++i) a[i] = 1e-8 * double(i + 1);
        });
        ks::ExplicitRk s(p.eq);
        if (c.ok) {
            s.reset(initial(2.0, vec({5.0, 0, 0}), vec({0, 0, 0})));
            for (std::size_t i = 0; i < 3; ++i)
                EXPECT_EQ(Access::absTol(s)[i], c.size == 1 ? 1e-8 : 1e-8 * double(i + 1));
        } else {
            EXPECT_THROW(s.reset(initial(2.0, vec({5.0, 0, 0}), vec({0, 0, 0}))),
                         ku::Exception<Tarsk::EXPLICITRK::AbsTolIncorrectSize>);
            for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(Access::absTol(s)[i], 1e-6);
            EXPECT_THROW(s.step(3.0), ku::Exception<Tarsk::EXPLICITRK::StepWithoutReset>);
        }
        // The callback sees the previous tolerances and the new time and state.
        EXPECT_EQ(seen, (std::vector<double>{1e-6, 2.0, 5.0}));
    }
}

TEST(ExplicitRkAbsTol, StepRefreshesOnlyWithAutoAbsTol)
{
    Problem p = exponential(-1.0);
    int calls = 0;
    double lastT = NaN;
    p.eq.absTol = li::AbsTolFcn([&](ks::Vector&, double t, const ks::Vector&) {
        ++calls;
        lastT = t;
    });
    ks::ExplicitRk s(p.eq);
    s.reset(initial(0.0, vec({1.0}), vec({-1.0})));
    EXPECT_EQ(calls, 1);
    s.step(1.0);
    EXPECT_EQ(calls, 1);
    s.autoAbsTol(true);
    const double t = s.timeRange().second;
    s.step(1.0);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(lastT, t);
}

// ---------------------------------------------------------------------------------------------
// reset

TEST(ExplicitRkReset, InitialStepFromTheSlopeOrTheRequest)
{
    struct Case {
        const char* name;
        double maxStep;
        double request;  // 0: none
        bool normControl;
        ks::Vector y0, yp0;
        double expected;
        double rtol = 0.0;     // 0: the default 1e-3
        double minStep = 0.0;  // 0: automatic
    };
    const double rtol = 1e-3;
    const double denom = 0.8 * std::pow(rtol, 0.2);
    const double denom6 = 0.8 * std::pow(1e-6, 0.2);
    const Case cases[] = {
        {"zero slope", 0.0, 0.0, false, vec({1.0, 2.0}), vec({0.0, 0.0}), std::numeric_limits<double>::max()},
        {"zero slope, max step", 0.1, 0.0, false, vec({1.0, 2.0}), vec({0.0, 0.0}), 0.1},
        {"request wins over slope", 0.0, 1e-3, false, vec({1.0, 2.0}), vec({50.0, 7.0}), 1e-3},
        {"request clamped", 1e-4, 1e-3, false, vec({1.0, 2.0}), vec({0.0, 0.0}), 1e-4},
        // rh = max(3/max(1, 1e-3), 4/max(2, 1e-3)) = 3
        {"max norm", 0.0, 0.0, false, vec({1.0, 2.0}), vec({3.0, 4.0}), 1.0 / (3.0 / denom)},
        // rh = |(3,4)| / max(|(0,0)|, 1e-6/1e-3) = 5000
        {"2-norm", 0.0, 0.0, true, vec({0.0, 0.0}), vec({3.0, 4.0}), 1.0 / (5.0 / 1e-3 / denom)},
        // slope-based step longer than the maximum step
        {"slope step clamped", 1e-3, 0.0, false, vec({1.0, 2.0}), vec({3.0, 4.0}), 1e-3},
        // the relative tolerance set after construction moves the floor 1e-6/relTol to 1:
        // rh = max(3/max(0, 1), 4/max(0, 1)) = 4, and in the 2-norm 5/max(0, 1) = 5
        {"floor follows relTol", 0.0, 0.0, false, vec({0.0, 0.0}), vec({3.0, 4.0}), 1.0 / (4.0 / denom6), 1e-6},
        {"2-norm floor follows relTol", 0.0, 0.0, true, vec({0.0, 0.0}), vec({3.0, 4.0}), 1.0 / (5.0 / denom6),
         1e-6},
        // the minimum step wins over the estimate and over a smaller request
        {"minimum step over the estimate", 0.0, 0.0, false, vec({1.0, 2.0}), vec({3.0, 4.0}), 0.5, 0.0, 0.5},
        {"minimum step over the request", 0.0, 1e-3, false, vec({1.0, 2.0}), vec({3.0, 4.0}), 0.5, 0.0, 0.5},
    };
    for (const Case& c : cases) {
        Problem p = rotation(1.0);
        ks::ExplicitRk s(p.eq);
        if (c.maxStep != 0.0) s.maxStepSize(c.maxStep);
        if (c.request != 0.0) s.stepSize(c.request);
        if (c.rtol != 0.0) s.relTol(c.rtol);
        if (c.minStep != 0.0) s.minStepSize(c.minStep);
        s.normControl(c.normControl);
        s.reset(initial(0.0, c.y0, c.yp0));
        EXPECT_DOUBLE_EQ(s.stepSize(), c.expected) << c.name;
        EXPECT_EQ(*p.calls, 0) << c.name;
    }
}

TEST(ExplicitRkReset, StateAndDenseOutputDescribeTheInitialPoint)
{
    Problem p = rotation(1.0);
    ks::ExplicitRk s(p.eq);
    s.reset(initial(0.5, vec({1.0, 2.0}), vec({3.0, 4.0})));
    EXPECT_EQ(s.timeRange(), std::make_pair(0.5, 0.5));
    EXPECT_EQ(s.state()[0], 1.0);
    EXPECT_EQ(s.state()[1], 2.0);
    for (double t : {0.5, -1e9, 7.0}) {
        ks::Vector out;
        s.interpolate(t, out, 0);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], 1.0);
        EXPECT_EQ(out[1], 2.0);
        s.interpolate(t, out, 1);
        EXPECT_EQ(out[0], 3.0);
        EXPECT_EQ(out[1], 4.0);
    }
    EXPECT_EQ(Access::Kprev(s, 6)[0], 3.0);
    EXPECT_EQ(Access::Kprev(s, 3)[0], 0.0);
}

TEST(ExplicitRkReset, WrongSizesAreRejectedBeforeAnythingChanges)
{
    Problem p = rotation(1.0);
    int absTolCalls = 0;
    p.eq.absTol = li::AbsTolFcn([&](ks::Vector&, double, const ks::Vector&) { ++absTolCalls; });
    ks::ExplicitRk s(p.eq);
    EXPECT_THROW(s.reset(initial(0.0, vec({1.0}), vec({0.0, 0.0}))),
                 ku::Exception<Tarsk::Solver::InitialConditionsIncorrectSize>);
    EXPECT_THROW(s.reset(initial(0.0, vec({1.0, 0.0}), vec({0.0, 0.0, 1.0}))),
                 ku::Exception<Tarsk::Solver::InitialConditionsIncorrectSize>);
    EXPECT_EQ(absTolCalls, 0);
    EXPECT_EQ(Access::t(s), -Inf);
    EXPECT_THROW(s.step(1.0), ku::Exception<Tarsk::EXPLICITRK::StepWithoutReset>);

    // After a completed integration a bad reset leaves the integrator as it was.
    s.reset(initial(0.0, vec({1.0, 0.0}), vec({0.0, -1.0})));
    s.step(0.5);
    const auto range = s.timeRange();
    const ks::Vector state = s.state();
    EXPECT_THROW(s.reset(initial(9.0, vec({1.0}), vec({0.0}))),
                 ku::Exception<Tarsk::Solver::InitialConditionsIncorrectSize>);
    EXPECT_EQ(s.timeRange(), range);
    EXPECT_EQ(maxAbsDiff(s.state(), state), 0.0);
    EXPECT_EQ(Access::t(s), range.second);
}

TEST(ExplicitRkReset, RestartForgetsTheStepAndKeepsTheSettings)
{
    Problem p = exponential(-2.0);
    p.eq.absTol = li::AbsTolFcn([](ks::Vector& a, double, const ks::Vector&) { a[0] = 1e-9; });
    ks::ExplicitRk s(p.eq);
    s.relTol(1e-5);
    s.maxStepSize(0.5);
    s.reset(initial(0.0, vec({1.0}), vec({-2.0})));
    integrate(s, 1.0);
    s.restart();
    EXPECT_EQ(s.stepSize(), Inf);
    EXPECT_EQ(s.timeRange(), std::make_pair(-Inf, -Inf));
    EXPECT_EQ(s.relTol(), 1e-5);
    EXPECT_EQ(s.maxStepSize(), 0.5);
    EXPECT_EQ(Access::absTol(s)[0], 1e-9);
    EXPECT_EQ(s.state()[0], 0.0);
    EXPECT_THROW(s.step(2.0), ku::Exception<Tarsk::EXPLICITRK::StepWithoutReset>);
    ks::Vector out(1);
    EXPECT_THROW(s.interpolate(0.0, out, 0), ku::Exception<Tarsk::EXPLICITRK::InterpolateWithoutReset>);

    // The next reset chooses the step from the slope again, as a new object would.
    ks::ExplicitRk fresh(p.eq);
    fresh.relTol(1e-5);
    fresh.maxStepSize(0.5);
    fresh.reset(initial(1.0, vec({1.0}), vec({-2.0})));
    s.reset(initial(1.0, vec({1.0}), vec({-2.0})));
    EXPECT_EQ(s.stepSize(), fresh.stepSize());
}

TEST(ExplicitRkReset, ResetWithoutRestartKeepsTheStepAndFreesTheDirection)
{
    Problem p = exponential(1.0);
    ks::ExplicitRk s(p.eq);
    s.reset(initial(0.0, vec({1.0}), vec({1.0})));
    integrate(s, 1.0);
    const double h = s.stepSize();
    s.reset(initial(1.0, s.state(), vec({s.state()[0]})));
    EXPECT_EQ(s.stepSize(), h);
    EXPECT_EQ(Access::tdir(s), 0.0);
    integrate(s, 0.0);
    EXPECT_EQ(s.timeRange().second, 0.0);
    EXPECT_NEAR(s.state()[0], 1.0, 1e-2);
}

// ---------------------------------------------------------------------------------------------
// step

TEST(ExplicitRkStep, ChecksComeInOrder)
{
    Problem p = constantSlope();
    ks::ExplicitRk s(p.eq);
    EXPECT_THROW(s.step(-Inf), ku::Exception<Tarsk::EXPLICITRK::StepWithoutReset>);  // tout == t
    s.stepSize(1.0);
    s.reset(initial(0.0, vec({0.0}), vec({1.0})));
    EXPECT_THROW(s.step(0.0), ku::Exception<Tarsk::EXPLICITRK::StepSize0>);
    s.step(1.0);
    EXPECT_EQ(s.timeRange().second, 1.0);
    EXPECT_THROW(s.step(1.0), ku::Exception<Tarsk::EXPLICITRK::StepSize0>);
    EXPECT_THROW(s.step(0.5), ku::Exception<Tarsk::EXPLICITRK::StepInconsistentDirection>);
    EXPECT_EQ(s.timeRange(), std::make_pair(0.0, 1.0));
    EXPECT_EQ(*p.calls, 6);

    // Backwards, a tout equal to t would also fail the direction test (t > tout is false):
    // the equality is reported first. A NaN tout is refused before both.
    s.reset(initial(1.0, vec({0.0}), vec({1.0})));
    s.step(0.0);
    EXPECT_EQ(s.timeRange(), std::make_pair(1.0, 0.0));
    EXPECT_THROW(s.step(0.0), ku::Exception<Tarsk::EXPLICITRK::StepSize0>);
    EXPECT_THROW(s.step(0.5), ku::Exception<Tarsk::EXPLICITRK::StepInconsistentDirection>);
    EXPECT_THROW(s.step(NaN), ku::Exception<Tarsk::Solver::InvalidTime>);
    EXPECT_EQ(s.timeRange(), std::make_pair(1.0, 0.0));
    EXPECT_EQ(*p.calls, 12);
}

TEST(ExplicitRkStep, LandsOnlyWhenTheStepWouldAlmostReachTout)
{
    struct Case {
        double h, maxStep, tout, end;
    };
    // 1.1 h must exceed the distance strictly, and the distance must not exceed the maximum step.
    for (Case c : {Case{1.0, 0.0, 1.05, 1.05}, Case{1.0, 0.0, 1.1, 1.0}, Case{0.49, 0.5, 0.52, 0.49},
                   Case{0.49, 0.5, 0.5, 0.5}, Case{1.0, 0.0, -1.05, -1.05}, Case{1.0, 0.0, -1.1, -1.0}}) {
        Problem p = constantSlope(2.0);
        ks::ExplicitRk s(p.eq);
        if (c.maxStep != 0.0) s.maxStepSize(c.maxStep);
        s.stepSize(c.h);
        s.reset(initial(0.0, vec({0.0}), vec({2.0})));
        s.step(c.tout);
        EXPECT_EQ(s.timeRange(), std::make_pair(0.0, c.end)) << c.tout;
        EXPECT_DOUBLE_EQ(s.state()[0], 2.0 * c.end) << c.tout;
        EXPECT_EQ(*p.calls, 6);
        // A zero error estimate proposes five times the step taken.
        EXPECT_EQ(s.stepSize(), 5.0 * std::fabs(c.end)) << c.tout;
    }
}

TEST(ExplicitRkStep, ZeroSlopeTakesTheWholeIntervalAtOnce)
{
    Problem p = constantSlope(0.0);
    ks::ExplicitRk s(p.eq);
    s.reset(initial(0.0, vec({3.0}), vec({0.0})));
    EXPECT_EQ(s.stepSize(), std::numeric_limits<double>::max());
    s.step(123.0);
    EXPECT_EQ(s.timeRange(), std::make_pair(0.0, 123.0));
}

TEST(ExplicitRkStep, EmptySystemLandsAtOnceInBothNorms)
{
    for (bool normControl : {false, true}) {
        Problem p(0, [](ks::Vector&, double, const ks::Vector&) { return 0; });
        ks::ExplicitRk s(p.eq);
        s.normControl(normControl);
        s.reset(initial(0.0, ks::Vector(0), ks::Vector(0)));
        s.step(2.0);
        EXPECT_EQ(s.timeRange(), std::make_pair(0.0, 2.0)) << normControl;
        ks::Vector out(3);
        s.interpolate(1.0, out, 0);
        EXPECT_EQ(out.size(), 0u);
    }
}

TEST(ExplicitRkStep, ZeroErrorAtAZeroScaleIsAcceptedInBothNorms)
{
    // y' = 0 from y = 0 with zero absolute tolerance: every error and every scale is zero, and
    // the exact step must be accepted, not rejected down to the minimum step.
    for (bool normControl : {false, true}) {
        Problem p(2, [](ks::Vector& out, double, const ks::Vector&) {
            out[0] = out[1] = 0.0;
            return 0;
        });
        setAbsTol(p.eq, 0.0);
        ks::ExplicitRk s(p.eq);
        s.normControl(normControl);
        s.reset(initial(0.0, vec({0.0, 0.0}), vec({0.0, 0.0})));
        s.step(2.0);
        EXPECT_EQ(s.timeRange(), std::make_pair(0.0, 2.0)) << normControl;
        EXPECT_EQ(*p.calls, 6) << normControl;
        EXPECT_EQ(s.state()[0], 0.0);
    }
}

namespace {

// The scaled error errh = nrm * h of the step just taken, from the error estimate, the old and
// new solutions and the absolute tolerances left by that step (no projection).
double errhOfLastStep(const ks::ExplicitRk& s, double h)
{
    const ks::Vector& e = Access::err(s);
    const ks::Vector& y0 = Access::yprev(s);
    const ks::Vector& y1 = s.state();
    const ks::Vector& atol = Access::absTol(s);
    if (s.normControl()) {
        double se = 0.0, s0 = 0.0, s1 = 0.0;
        for (std::size_t i = 0; i < e.size(); ++i) {
            se += e[i] * e[i];
            s0 += y0[i] * y0[i];
            s1 += y1[i] * y1[i];
        }
        return std::sqrt(se) / std::max(std::max(std::sqrt(s0), std::sqrt(s1)), atol[0] / s.relTol()) * h;
    }
    double m = 0.0;
    for (std::size_t i = 0; i < e.size(); ++i) {
        const double scale = std::max(std::max(std::fabs(y0[i]), std::fabs(y1[i])), atol[i] / s.relTol());
        m = std::max(m, std::fabs(e[i]) / scale);
    }
    return m * h;
}

// An integrator of p from t = 0 with the first step h, far from any landing.
std::unique_ptr<ks::ExplicitRk> startAt(Problem& p, const ks::Vector& y0, double h, double rtol, bool normControl)
{
    auto s = std::make_unique<ks::ExplicitRk>(p.eq);
    s->relTol(rtol);
    s->normControl(normControl);
    s->stepSize(h);
    s->reset(initial(0.0, y0, slope(p.eq.getF(), 0.0, y0)));
    return s;
}

// errh of a first attempt with step h: one step accepted under a loose tolerance. The
// stages do not depend on the tolerance, and a zero absolute tolerance keeps the relative
// one out of the norm, so a strict integrator's first attempt has exactly this estimate.
double errhOfAttempt(Problem& p, const ks::Vector& y0, double h, bool normControl)
{
    auto s = startAt(p, y0, h, 0.5, normControl);
    const int before = *p.calls;
    s->step(1e6);
    EXPECT_EQ(*p.calls - before, 6);
    EXPECT_EQ(s->timeRange().second, h);
    return errhOfLastStep(*s, h);
}

}  // namespace

TEST(ExplicitRkStep, StepSizesFollowTheErrorEstimate)
{
    // y' = -y with zero absolute tolerance. The tolerance of each case places errh where the
    // rule is to be seen.
    Problem p = exponential(-1.0);
    setAbsTol(p.eq, 0.0);
    const ks::Vector y0 = vec({1.0});
    const double h0 = 0.5;
    const double e0 = errhOfAttempt(p, y0, h0, false);

    // Accepted at the first attempt: temp = 1.25 (errh/relTol)^(1/5), the proposal h/temp, or
    // 5 h when temp is at most 0.2.
    for (double temp : {1.2, 1.0, 0.5, 0.22, 0.15, 0.05}) {
        const double rtol = e0 / std::pow(temp / 1.25, 5.0);
        auto s = startAt(p, y0, h0, rtol, false);
        const int before = *p.calls;
        s->step(1e6);
        ASSERT_EQ(*p.calls - before, 6) << temp;
        const double t = 1.25 * std::pow(e0 / rtol, 0.2);
        EXPECT_DOUBLE_EQ(s->stepSize(), t > 0.2 ? h0 / t : 5.0 * h0) << temp;
    }

    // Rejected: the first rejection takes max(0.1, 0.8 (relTol/errh)^(1/5)) h, later ones
    // halve; the step taken is kept as the next proposal.
    struct Rejection {
        const char* name;
        double rtol;
        std::vector<double> steps;  // the attempts after the first
    };
    const double e01 = errhOfAttempt(p, y0, 0.1 * h0, false);
    const double f3 = 0.8 * std::pow(1.0 / 3.0, 0.2);
    const Rejection cases[] = {
        {"factor from the estimate", e0 / 3.0, {f3 * h0}},
        {"factor floor 0.1", e01, {0.1 * h0}},
        {"then halving", e01 / 10.0, {0.1 * h0, 0.05 * h0}},
    };
    for (const Rejection& c : cases) {
        for (std::size_t k = 0; k + 1 < c.steps.size(); ++k) {
            ASSERT_GT(errhOfAttempt(p, y0, c.steps[k], false), c.rtol) << c.name;
        }
        ASSERT_LE(errhOfAttempt(p, y0, c.steps.back(), false), c.rtol) << c.name;
        auto s = startAt(p, y0, h0, c.rtol, false);
        const int before = *p.calls;
        s->step(1e6);
        EXPECT_EQ(*p.calls - before, 6 * int(1 + c.steps.size())) << c.name;
        EXPECT_DOUBLE_EQ(s->timeRange().second, c.steps.back()) << c.name;
        EXPECT_DOUBLE_EQ(s->stepSize(), c.steps.back()) << c.name;
    }
}

TEST(ExplicitRkStep, MaximumAndTwoNormDecideOnTheirOwnScales)
{
    // y1 = 10 stays constant, y2 = e^-t carries all the error. The maximum norm measures it
    // against |y2| (about 1), the 2-norm against |y| (about 10), so a tolerance between the
    // two estimates rejects under one norm and accepts under the other. y decays, so the old
    // solution sets both scales.
    Problem p(2, [](ks::Vector& out, double, const ks::Vector& y) {
        out[0] = 0.0;
        out[1] = -y[1];
        return 0;
    });
    setAbsTol(p.eq, 0.0);
    const ks::Vector y0 = vec({10.0, 1.0});
    const double h = 0.5;
    const double eMax = errhOfAttempt(p, y0, h, false);
    const double eTwo = errhOfAttempt(p, y0, h, true);
    ASSERT_GT(eMax, 5.0 * eTwo);
    const double rtol = std::sqrt(eMax * eTwo);

    auto two = startAt(p, y0, h, rtol, true);
    int before = *p.calls;
    two->step(1e6);
    EXPECT_EQ(*p.calls - before, 6);
    EXPECT_DOUBLE_EQ(two->stepSize(), h / (1.25 * std::pow(eTwo / rtol, 0.2)));

    const double h1 = h * std::max(0.1, 0.8 * std::pow(rtol / eMax, 0.2));
    ASSERT_LE(errhOfAttempt(p, y0, h1, false), rtol);
    auto max = startAt(p, y0, h, rtol, false);
    before = *p.calls;
    max->step(1e6);
    EXPECT_EQ(*p.calls - before, 12);
    EXPECT_DOUBLE_EQ(max->stepSize(), h1);
}

TEST(ExplicitRkStep, NoAcceptedStepExceedsTheMaximumStep)
{
    // An exact problem proposes five times every step; each step is cut back to the maximum.
    Problem p = constantSlope(1.0);
    ks::ExplicitRk s(p.eq);
    s.stepSize(0.01);
    s.maxStepSize(0.3);
    s.reset(initial(0.0, vec({0.0}), vec({1.0})));
    int steps = 0;
    while (s.timeRange().second != 3.0) {
        s.step(3.0);
        ++steps;
        EXPECT_LE(s.timeRange().second - s.timeRange().first, 0.3 * (1.0 + 4.0 * eps)) << steps;
    }
    EXPECT_EQ(steps, 12);  // 0.01, 0.05, 0.25, then nine of at most 0.3 for the remaining 2.69
}

TEST(ExplicitRkStep, AfterARejectionTheStepTakenIsKept)
{
    // A landing first attempt that fails the error test ends short of tout with the reduced step.
    Problem p = exponential(-1.0);
    ks::ExplicitRk s(p.eq);
    s.relTol(1e-8);
    s.stepSize(1.0);
    s.reset(initial(0.0, vec({1.0}), vec({-1.0})));
    s.step(1.0);
    EXPECT_GT(*p.calls, 6);
    const auto range = s.timeRange();
    EXPECT_LT(range.second, 1.0);
    EXPECT_EQ(s.stepSize(), range.second - range.first);
    EXPECT_NEAR(s.state()[0], std::exp(-range.second), 1e-6);
}

TEST(ExplicitRkStep, OneStepOfTheLinearTestEquationAppliesTheStabilityPolynomial)
{
    // For y' = lambda y one step multiplies y by 1 + z + z^2/2 + z^3/6 + z^4/24 + z^5/120 + z^6/600.
    auto R = [](std::complex<double> z) {
        return 1.0 + z + z * z / 2.0 + std::pow(z, 3) / 6.0 + std::pow(z, 4) / 24.0 + std::pow(z, 5) / 120.0 +
               std::pow(z, 6) / 600.0;
    };
    for (double z : {-0.5, 0.3, -1.0, -2.0}) {
        Problem p = exponential(z);
        ks::ExplicitRk s(p.eq);
        s.relTol(0.5);
        s.stepSize(1.0);
        s.maxStepSize(1.0);
        s.reset(initial(0.0, vec({1.0}), vec({z})));
        s.step(10.0);
        ASSERT_EQ(*p.calls, 6) << z;
        EXPECT_NEAR(s.state()[0], R(z).real(), 8 * eps * std::fabs(R(z).real()) + 8 * eps) << z;
    }
    // A rotation is the complex case z = i w h.
    for (double w : {0.5, 1.5}) {
        Problem p = rotation(w);
        ks::ExplicitRk s(p.eq);
        s.relTol(0.5);
        s.stepSize(1.0);
        s.maxStepSize(1.0);
        s.reset(initial(0.0, vec({1.0, 0.0}), vec({0.0, -w})));
        s.step(10.0);
        ASSERT_EQ(*p.calls, 6) << w;
        // y1 + i y2 = exp(-i w t) for this rotation.
        const std::complex<double> r = R(std::complex<double>(0.0, -w));
        EXPECT_NEAR(s.state()[0], r.real(), 16 * eps) << w;
        EXPECT_NEAR(s.state()[1], r.imag(), 16 * eps) << w;
    }
}

TEST(ExplicitRkStep, FailingDerivativeEndsInToleranceNotMetAndChangesNothing)
{
    for (double minStep : {0.0, 1e-3}) {
        bool fail = false;
        Problem p(2, [&fail](ks::Vector& out, double, const ks::Vector& y) {
            out[0] = y[1];
            out[1] = -y[0];
            return fail ? 7 : 0;
        });
        ks::ExplicitRk s(p.eq);
        s.minStepSize(minStep);
        s.reset(initial(1.0, vec({1.0, 0.0}), vec({0.0, -1.0})));
        s.step(2.0);
        const auto range = s.timeRange();
        const ks::Vector state = s.state();
        const double t = Access::t(s);
        const double tmid = 0.5 * (range.first + range.second);
        ks::Vector mid0, mid1;
        s.interpolate(tmid, mid0, 0);
        s.interpolate(tmid, mid1, 1);
        fail = true;
        const int before = *p.calls;
        // Attempts by the rule: the step is halved, never below hmin, until it cannot shrink.
        const double hmin = Access::computeMinStep(s);
        double h = s.stepSize();
        if (1.1 * h > 3.0) h = 3.0;
        int attempts = 1;
        while (hmin < h) {
            h = std::max(hmin, 0.5 * h);
            ++attempts;
        }
        try {
            s.step(5.0);
            FAIL() << "no exception";
        } catch (const ku::Exception<Tarsk::EXPLICITRK::IntegrationToleranceNotMet>& e) {
            EXPECT_EQ(s.stepSize(), h);
            EXPECT_NE(e.message().find(boost::lexical_cast<std::string>(s.stepSize())), std::string::npos)
                << e.message();
            EXPECT_NE(e.message().find(boost::lexical_cast<std::string>(hmin)), std::string::npos) << e.message();
        }
        // Each failed attempt stops at its first stage.
        EXPECT_EQ(*p.calls - before, attempts);
        EXPECT_EQ(s.timeRange(), range);
        EXPECT_EQ(maxAbsDiff(s.state(), state), 0.0);
        EXPECT_EQ(Access::t(s), t);
        // The dense output still answers for the last accepted step.
        ks::Vector out;
        s.interpolate(tmid, out, 0);
        EXPECT_EQ(maxAbsDiff(out, mid0), 0.0);
        s.interpolate(tmid, out, 1);
        EXPECT_EQ(maxAbsDiff(out, mid1), 0.0);
        // The integrator goes on from the last accepted step once the derivative works again.
        fail = false;
        s.minStepSize(0.0);
        s.stepSize(0.1);
        s.step(5.0);
        EXPECT_EQ(s.timeRange().first, range.second);
    }
}

TEST(ExplicitRkStep, FailedEvaluationHalvesTheStepAndSuppressesTheProposal)
{
    int calls = 0;
    Problem p(1, [&calls](ks::Vector& out, double, const ks::Vector&) {
        ++calls;
        out[0] = 1.0;
        return calls == 3 ? 1 : 0;  // the third stage of the first attempt fails
    });
    ks::ExplicitRk s(p.eq);
    s.stepSize(1.0);
    s.reset(initial(0.0, vec({0.0}), vec({1.0})));
    s.step(1.0);  // would land, but the failure cancels landing
    EXPECT_EQ(calls, 3 + 6);
    EXPECT_EQ(s.timeRange(), std::make_pair(0.0, 0.5));
    EXPECT_EQ(s.stepSize(), 0.5);
}

TEST(ExplicitRkStep, NonFiniteEstimateIsRejected)
{
    // The derivative is not finite beyond the threshold: the first rejection takes 0.1 h, later
    // ones halve.
    struct Case {
        double bad;        // NaN or infinity
        double threshold;  // stages beyond it are not finite
        double end;
    };
    for (Case c : {Case{NaN, 0.5, 0.1}, Case{Inf, 0.5, 0.1}, Case{NaN, 0.07, 0.05}, Case{-Inf, 0.03, 0.025}}) {
        Problem p(1, [c](ks::Vector& out, double t, const ks::Vector&) {
            out[0] = t > c.threshold ? c.bad : 1.0;
            return 0;
        });
        ks::ExplicitRk s(p.eq);
        s.stepSize(1.0);
        s.reset(initial(0.0, vec({0.0}), vec({1.0})));
        s.step(1.0);
        EXPECT_EQ(s.timeRange(), std::make_pair(0.0, c.end)) << c.threshold;
        EXPECT_DOUBLE_EQ(s.state()[0], c.end);
        EXPECT_EQ(s.stepSize(), c.end);
    }
    // Always NaN: the step shrinks to the minimum and the step fails.
    Problem p(1, [](ks::Vector& out, double, const ks::Vector&) {
        out[0] = NaN;
        return 0;
    });
    ks::ExplicitRk s(p.eq);
    s.minStepSize(1e-6);
    s.reset(initial(0.0, vec({0.0}), vec({1.0})));
    EXPECT_THROW(s.step(1.0), ku::Exception<Tarsk::EXPLICITRK::IntegrationToleranceNotMet>);
    EXPECT_EQ(s.timeRange(), std::make_pair(0.0, 0.0));
}

TEST(ExplicitRkStep, ProjectionShapesStateAndNextStart)
{
    // The rotation keeps |y| = 1; the projection normalises after every step.
    Problem p = rotation(1.0);
    int projections = 0;
    p.eq.projection = li::ProjectionFcn([&projections](ks::Vector& y, double) {
        ++projections;
        const double r = std::hypot(y[0], y[1]);
        y[0] /= r;
        y[1] /= r;
    });
    ks::ExplicitRk s(p.eq);
    s.relTol(1e-2);
    s.reset(initial(0.0, vec({1.0, 0.0}), vec({0.0, -1.0})));
    const int steps = integrate(s, 10.0);
    EXPECT_EQ(projections, steps);
    EXPECT_NEAR(std::hypot(s.state()[0], s.state()[1]), 1.0, 4 * eps);

    // The next step starts from the projected point.
    const auto range = s.timeRange();
    ks::Vector out;
    s.interpolate(range.second, out, 0);
    EXPECT_EQ(maxAbsDiff(out, s.state()), 0.0);
    EXPECT_EQ(projections, steps);  // the end point is not projected again
    s.interpolate(0.5 * (range.first + range.second), out, 0);
    EXPECT_EQ(projections, steps + 1);
    EXPECT_NEAR(std::hypot(out[0], out[1]), 1.0, 4 * eps);
    s.interpolate(0.5 * (range.first + range.second), out, 1);
    EXPECT_EQ(projections, steps + 1);
}

TEST(ExplicitRkStep, CallbacksThatResizeTheirVectorsAreCaught)
{
    {
        // A derivative function that resizes its output is a failed evaluation.
        Problem p(2, [](ks::Vector& out, double, const ks::Vector&) {
            out.resize(3);
            out[0] = out[1] = out[2] = 0.0;
            return 0;
        });
        ks::ExplicitRk s(p.eq);
        s.minStepSize(1e-3);
        s.reset(initial(0.0, vec({1.0, 1.0}), vec({0.0, 0.0})));
        EXPECT_THROW(s.step(1.0), ku::Exception<Tarsk::EXPLICITRK::IntegrationToleranceNotMet>);
        EXPECT_EQ(Access::K(s, 3).size(), 2u);
    }
    {
        Problem p = rotation(1.0);
        p.eq.projection = li::ProjectionFcn([](ks::Vector& y, double) { y.resize(1); });
        ks::ExplicitRk s(p.eq);
        s.reset(initial(0.0, vec({1.0, 0.0}), vec({0.0, -1.0})));
        EXPECT_THROW(s.step(1.0), std::length_error);
        EXPECT_EQ(s.timeRange(), std::make_pair(0.0, 0.0));
        EXPECT_EQ(s.state().size(), 2u);
    }
}

// ---------------------------------------------------------------------------------------------
// Limits of the step size: the minimum step and steps that cannot advance

namespace {

struct Guarded : std::runtime_error {
    Guarded() : std::runtime_error("the test's call limit") {}
};

}  // namespace

TEST(ExplicitRkLimits, StepsThatCannotShrinkOrAdvanceFail)
{
    // Each case ends in IntegrationToleranceNotMet with the step it had reached, and leaves
    // the last accepted state. A derivative that throws Guarded after many calls stops a rule
    // that would otherwise never give up.
    enum Kind { Status, NotANumber, Exact };
    struct Case {
        const char* name;
        Kind kind;      // the derivative fails for t > t0 (by status or NaN), or is exact
        double slope;   // the exact derivative's constant, and the initial slope
        double t0;
        double minStep;  // 0: automatic
        double maxStep;  // 0: the default
        double request;  // 0: none
        double tout;
        double finalStep;  // the step left by the failure
        int calls;         // derivative calls of the failing step (-1: not counted)
    };
    const Case cases[] = {
        // At h = hmin exactly, a rejection and a failed evaluation both throw at once.
        {"rejection at the minimum step", NotANumber, 1.0, 0.0, 0.25, 0.0, 0.25, 1.0, 0.25, 6},
        {"failed evaluation at the minimum step", Status, 1.0, 0.0, 0.25, 0.0, 0.25, 1.0, 0.25, 1},
        // Above it, the step is cut once more to hmin first.
        {"rejection above the minimum step", NotANumber, 1.0, 0.0, 0.25, 0.0, 0.5, 1.0, 0.25, 12},
        // At t = 0 the automatic minimum is 0: repeated cuts end at a step of 0 (the stages
        // of the smallest steps round to t = 0 and succeed, so the calls are not counted).
        {"cuts down to zero by failed evaluations", Status, 1.0, 0.0, 0.0, 0.0, 1.0, 10.0, 0.0, -1},
        {"cuts down to zero by rejections", NotANumber, 1.0, 0.0, 0.0, 0.0, 1.0, 10.0, 0.0, -1},
        // A step too small to change t.
        {"step lost in the rounding of t", Exact, 1.0, 1e20, 1.0, 1.0, 0.0, 2e20, 1.0, 0},
        // An infinite step: no maximum, no slope, and an infinite tout.
        {"infinite step", Exact, 0.0, 0.0, 0.0, Inf, 0.0, Inf, Inf, 0},
    };
    for (const Case& c : cases) {
        const double t0 = c.t0;
        const Kind kind = c.kind;
        const double k = c.slope;
        auto calls = std::make_shared<int>(0);
        Problem p(1, [t0, kind, k, calls](ks::Vector& out, double t, const ks::Vector&) {
            if (++*calls > 20000) throw Guarded();
            out[0] = k;
            if (t > t0 && kind == Status) return 1;
            if (t > t0 && kind == NotANumber) out[0] = NaN;
            return 0;
        });
        ks::ExplicitRk s(p.eq);
        if (c.minStep != 0.0) s.minStepSize(c.minStep);
        if (c.maxStep != 0.0) s.maxStepSize(c.maxStep);
        if (c.request != 0.0) s.stepSize(c.request);
        s.reset(initial(t0, vec({2.0}), vec({k})));
        const double hmin = Access::computeMinStep(s);
        try {
            s.step(c.tout);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const ku::Exception<Tarsk::EXPLICITRK::IntegrationToleranceNotMet>& e) {
            EXPECT_EQ(s.stepSize(), c.finalStep) << c.name;
            const std::string expected = "Tarsk:EXPLICITRK:IntegrationToleranceNotMet";
            EXPECT_EQ(e.identifier(), expected) << c.name;
            EXPECT_NE(e.message().find(boost::lexical_cast<std::string>(c.finalStep)), std::string::npos)
                << c.name << ": " << e.message();
            EXPECT_NE(e.message().find(boost::lexical_cast<std::string>(hmin)), std::string::npos)
                << c.name << ": " << e.message();
        }
        if (c.calls >= 0) {
            EXPECT_EQ(*p.calls, c.calls) << c.name;
        }
        EXPECT_EQ(s.timeRange(), std::make_pair(t0, t0)) << c.name;
        EXPECT_EQ(s.state()[0], 2.0) << c.name;
        // A further step fails in the same way, at once, instead of repeating a zero step.
        const int before = *p.calls;
        EXPECT_THROW(s.step(c.tout), ku::Exception<Tarsk::EXPLICITRK::IntegrationToleranceNotMet>) << c.name;
        if (c.finalStep == 0.0 || c.finalStep == Inf || c.kind == Exact) {
            EXPECT_EQ(*p.calls, before) << c.name;
        }
    }
}

TEST(ExplicitRkLimits, InitialStepOfZeroFailsInTheStep)
{
    // Zero absolute tolerance at y0 = 0 with a slope makes the estimate 1/inf = 0.
    Problem p = constantSlope(1.0);
    setAbsTol(p.eq, 0.0);
    ks::ExplicitRk s(p.eq);
    s.reset(initial(0.0, vec({0.0}), vec({1.0})));
    EXPECT_EQ(s.stepSize(), 0.0);
    EXPECT_THROW(s.step(1.0), ku::Exception<Tarsk::EXPLICITRK::IntegrationToleranceNotMet>);
    EXPECT_EQ(s.timeRange(), std::make_pair(0.0, 0.0));
    EXPECT_EQ(*p.calls, 0);
}

TEST(ExplicitRkLimits, ResetNeverKeepsAStepThatCannotAdvance)
{
    bool fail = true;
    Problem p(1, [&fail](ks::Vector& out, double t, const ks::Vector& y) {
        out[0] = -y[0];
        return fail && t > 0.0 ? 1 : 0;
    });
    ks::ExplicitRk s(p.eq);
    s.reset(initial(0.0, vec({1.0}), vec({-1.0})));
    EXPECT_THROW(s.step(1.0), ku::Exception<Tarsk::EXPLICITRK::IntegrationToleranceNotMet>);
    EXPECT_EQ(s.stepSize(), 0.0);

    // Without restart the next reset falls back to the estimate from the slope, as a new
    // integrator would choose it, and the integration goes on.
    fail = false;
    ks::ExplicitRk fresh(p.eq);
    fresh.reset(initial(0.0, vec({1.0}), vec({-1.0})));
    s.reset(initial(0.0, vec({1.0}), vec({-1.0})));
    EXPECT_EQ(s.stepSize(), fresh.stepSize());
    EXPECT_GT(s.stepSize(), 0.0);
    integrate(s, 1.0);
    EXPECT_NEAR(s.state()[0], std::exp(-1.0), 1e-4);

    // A kept step that is lost in the rounding of t0 falls back too; a usable one is kept.
    s.minStepSize(1.0);
    s.stepSize(1.0);
    s.reset(initial(1e20, vec({1.0}), vec({0.0})));
    EXPECT_EQ(s.stepSize(), std::numeric_limits<double>::max());
    s.stepSize(1e5);
    s.reset(initial(1e20, vec({1.0}), vec({0.0})));
    EXPECT_EQ(s.stepSize(), 1e5);
}

TEST(ExplicitRkLimits, TimesThatAreNotNumbersAreRefused)
{
    Problem p = exponential(-1.0);
    ks::ExplicitRk s(p.eq);
    for (double t0 : {NaN, Inf, -Inf}) {
        try {
            s.reset(initial(t0, vec({1.0}), vec({-1.0})));
            ADD_FAILURE() << t0;
        } catch (const ku::Exception<Tarsk::Solver::InvalidTime>& e) {
            EXPECT_NE(e.message().find(boost::lexical_cast<std::string>(t0)), std::string::npos) << e.message();
        }
        EXPECT_THROW(s.step(1.0), ku::Exception<Tarsk::EXPLICITRK::StepWithoutReset>) << t0;
    }
    s.reset(initial(0.0, vec({1.0}), vec({-1.0})));
    s.step(0.5);
    const auto range = s.timeRange();
    const double h = s.stepSize();
    EXPECT_THROW(s.reset(initial(NaN, vec({5.0}), vec({-5.0}))), ku::Exception<Tarsk::Solver::InvalidTime>);
    EXPECT_EQ(s.timeRange(), range);
    EXPECT_EQ(Access::t(s), range.second);
    EXPECT_EQ(s.stepSize(), h);
    EXPECT_EQ(Access::K(s, 0)[0], -s.state()[0]);

    // A NaN tout is refused in either direction, before the direction is fixed.
    s.reset(initial(1.0, vec({1.0}), vec({-1.0})));
    const int before = *p.calls;
    EXPECT_THROW(s.step(NaN), ku::Exception<Tarsk::Solver::InvalidTime>);
    EXPECT_EQ(Access::tdir(s), 0.0);
    EXPECT_EQ(*p.calls, before);
    s.step(0.0);  // backwards is still open
    EXPECT_EQ(Access::tdir(s), -1.0);
    EXPECT_THROW(s.step(NaN), ku::Exception<Tarsk::Solver::InvalidTime>);

    // An infinite tout stays allowed.
    ks::ExplicitRk u(p.eq);
    u.maxStepSize(0.5);
    u.reset(initial(0.0, vec({1.0}), vec({-1.0})));
    u.step(-Inf);
    EXPECT_LT(u.timeRange().second, 0.0);
}

TEST(ExplicitRkLimits, NaNAbsoluteToleranceRejectsEveryStep)
{
    // y' = -10 y: with the tolerance of one component NaN, no error is small enough, in either
    // norm and whichever component it is.
    for (bool normControl : {false, true}) {
        for (std::size_t bad : {0u, 1u}) {
            Problem p(2, [](ks::Vector& out, double, const ks::Vector& y) {
                out[0] = -10.0 * y[0];
                out[1] = -10.0 * y[1];
                return 0;
            });
            p.eq.absTol = li::AbsTolFcn([bad](ks::Vector& a, double, const ks::Vector&) {
                a[0] = a[1] = 1e-6;
                a[bad] = NaN;
            });
            ks::ExplicitRk s(p.eq);
            s.normControl(normControl);
            s.reset(initial(0.0, vec({1.0, 1.0}), vec({-10.0, -10.0})));
            EXPECT_THROW(integrate(s, 10.0), ku::Exception<Tarsk::EXPLICITRK::IntegrationToleranceNotMet>)
                << normControl << bad;
            EXPECT_EQ(s.timeRange(), std::make_pair(0.0, 0.0)) << normControl << bad;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Callables that misbehave

TEST(ExplicitRkCallbacks, MisbehavingCallablesLeaveAWorkingIntegrator)
{
    // Each callable misbehaves once, in the second step. The throw passes through and leaves
    // the first step's state; a resize or a NaN that returned is a failed evaluation or a
    // rejection that the step recovers from. Every vector keeps its 4 entries, and the next
    // steps integrate y' = -y correctly.
    enum Where { F, Projection, AbsTol };
    enum What { Throws, ShrinksAndThrows, GrowsAndThrows, Shrinks, Grows, NotANumber };
    struct Case {
        const char* name;
        Where where;
        What what;
        bool passesThrough;  // the step throws (std::runtime_error, or std::length_error)
        bool lengthError;
    };
    const Case cases[] = {
        {"f throws", F, Throws, true, false},
        {"f shrinks and throws", F, ShrinksAndThrows, true, false},
        {"f grows and throws", F, GrowsAndThrows, true, false},
        {"f shrinks", F, Shrinks, false, false},
        {"f grows", F, Grows, false, false},
        {"f gives NaN", F, NotANumber, false, false},
        {"projection shrinks and throws", Projection, ShrinksAndThrows, true, false},
        {"projection grows and throws", Projection, GrowsAndThrows, true, false},
        {"projection shrinks", Projection, Shrinks, true, true},
        {"absolute tolerance shrinks and throws", AbsTol, ShrinksAndThrows, true, false},
        {"absolute tolerance grows and throws", AbsTol, GrowsAndThrows, true, false},
    };
    const std::size_t n = 4;
    for (const Case& c : cases) {
        auto armed = std::make_shared<bool>(false);
        // Misbehaves on its first call once armed, then disarms.
        auto misbehave = [armed, c](ks::Vector& v, Where where) {
            if (!*armed || c.where != where) return;
            *armed = false;
            switch (c.what) {
            case Throws: throw std::runtime_error("callable");
            case ShrinksAndThrows: v.resize(1); throw std::runtime_error("callable");
            case GrowsAndThrows: v.resize(9); throw std::runtime_error("callable");
            case Shrinks: v.resize(1); break;
            case Grows: v.resize(9); break;
            case NotANumber: v[2] = NaN; break;
            }
        };
        // f writes its 4 entries first: a vector left short by an earlier call would be
        // overrun here (seen by the sanitizers).
        Problem p(n, [misbehave](ks::Vector& out, double, const ks::Vector& y) {
            for (std::size_t i = 0; i < 4; ++i) out[i] = -y[i];
            misbehave(out, F);
            return 0;
        });
        p.eq.projection = li::ProjectionFcn([misbehave](ks::Vector& y, double) { misbehave(y, Projection); });
        p.eq.absTol = li::AbsTolFcn([misbehave](ks::Vector& a, double, const ks::Vector&) {
            for (std::size_t i = 0; i < a.size(); ++i) a[i] = 1e-10;
            misbehave(a, AbsTol);
        });
        ks::ExplicitRk s(p.eq);
        s.relTol(1e-8);
        s.autoAbsTol(true);
        const ks::Vector y0 = vec({1.0, 2.0, 3.0, 4.0});
        s.reset(initial(0.0, y0, vec({-1.0, -2.0, -3.0, -4.0})));
        s.step(1.0);
        const auto range = s.timeRange();
        const ks::Vector state = s.state();
        *armed = true;
        if (!c.passesThrough) {
            s.step(1.0);
            EXPECT_EQ(s.timeRange().first, range.second) << c.name;
        } else if (c.lengthError) {
            EXPECT_THROW(s.step(1.0), std::length_error) << c.name;
        } else {
            EXPECT_THROW(s.step(1.0), std::runtime_error) << c.name;
        }
        EXPECT_FALSE(*armed) << c.name;
        if (c.passesThrough) {
            EXPECT_EQ(s.timeRange(), range) << c.name;
            EXPECT_EQ(maxAbsDiff(s.state(), state), 0.0) << c.name;
        }
        for (std::size_t j = 0; j < 7; ++j) {
            EXPECT_EQ(Access::K(s, j).size(), n) << c.name << " K" << j;
            EXPECT_EQ(Access::Kprev(s, j).size(), n) << c.name << " Kprev" << j;
        }
        EXPECT_EQ(Access::absTol(s).size(), n) << c.name;
        EXPECT_EQ(s.state().size(), n) << c.name;
        integrate(s, 1.0);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(s.state()[i], y0[i] * std::exp(-1.0), 1e-7) << c.name;
    }
}

TEST(ExplicitRkStep, CloneContinuesBitForBitAndIndependently)
{
    Problem p(4, arenstorfRhs);
    ks::ExplicitRk s(p.eq);
    s.relTol(1e-7);
    s.reset(initial(0.0, arenstorfStart(), slope(li::ValuesFcn(arenstorfRhs), 0.0, arenstorfStart())));
    for (int i = 0; i < 10; ++i) s.step(arenstorfPeriod);
    boost::shared_ptr<ks::Solver> c = s.clone();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->timeRange(), s.timeRange());
    for (int i = 0; i < 50; ++i) {
        s.step(arenstorfPeriod);
        c->step(arenstorfPeriod);
        ASSERT_EQ(c->timeRange(), s.timeRange()) << i;
        for (std::size_t k = 0; k < 4; ++k) ASSERT_EQ(c->state()[k], s.state()[k]) << i;
    }
    ks::Vector a, b;
    const double tm = 0.3 * s.timeRange().first + 0.7 * s.timeRange().second;
    s.interpolate(tm, a, 0);
    c->interpolate(tm, b, 0);
    EXPECT_EQ(maxAbsDiff(a, b), 0.0);
    c->restart();
    s.step(arenstorfPeriod);
    EXPECT_THROW(c->step(arenstorfPeriod), ku::Exception<Tarsk::EXPLICITRK::StepWithoutReset>);
}

// ---------------------------------------------------------------------------------------------
// Dense output

TEST(ExplicitRkInterpolate, ChecksComeInOrderAndCarryTheirTexts)
{
    Problem p = constantSlope();
    ks::ExplicitRk s(p.eq);
    ks::Vector out(1, 9.0);
    try {
        s.interpolate(0.5, out, 2);
        FAIL();
    } catch (const ku::Exception<Tarsk::EXPLICITRK::InterpolateInvalidDerivativeOrder>& e) {
        EXPECT_NE(e.message().find("2"), std::string::npos);
        EXPECT_NE(e.message().find("0.5"), std::string::npos);
    }
    try {
        s.interpolate(0.25, out, 0);
        FAIL();
    } catch (const ku::Exception<Tarsk::EXPLICITRK::InterpolateWithoutReset>& e) {
        EXPECT_NE(e.message().find("0.25"), std::string::npos) << e.message();
    }
    EXPECT_EQ(out[0], 9.0);
}

TEST(ExplicitRkInterpolate, EndsReturnTheStoredVectors)
{
    Problem p = rotation(2.0);
    ks::ExplicitRk s(p.eq);
    s.reset(initial(0.0, vec({1.0, 0.0}), vec({0.0, -2.0})));
    s.step(1.0);
    s.step(1.0);
    const auto range = s.timeRange();
    ks::Vector out;
    s.interpolate(range.second, out, 0);
    EXPECT_EQ(out[0], s.state()[0]);
    EXPECT_EQ(out[1], s.state()[1]);
    s.interpolate(range.second, out, 1);
    ks::Vector expected = slope(li::ValuesFcn(p.eq.getF()), range.second, s.state());
    EXPECT_EQ(out[0], expected[0]);
    EXPECT_EQ(out[1], expected[1]);
    s.interpolate(range.first, out, 0);
    EXPECT_EQ(maxAbsDiff(out, Access::yprev(s)), 0.0);
    s.interpolate(range.first, out, 1);
    EXPECT_EQ(maxAbsDiff(out, Access::Kprev(s, 0)), 0.0);
}

TEST(ExplicitRkInterpolate, OutIsResizedInEveryBranch)
{
    Problem p = rotation(1.0);
    ks::ExplicitRk s(p.eq);
    s.reset(initial(0.0, vec({1.0, 0.0}), vec({0.0, -1.0})));
    s.step(1.0);
    const auto range = s.timeRange();
    for (double t : {range.first, range.second, 0.5 * (range.first + range.second)}) {
        for (std::size_t order : {0u, 1u}) {
            for (std::size_t size : {0u, 1u, 5u}) {
                ks::Vector out(size, 0.0);
                s.interpolate(t, out, order);
                EXPECT_EQ(out.size(), 2u);
            }
        }
    }
}

TEST(ExplicitRkInterpolate, ExtensionIsExactForPolynomialsOfDegreeFour)
{
    // y' = 4 t^3 has the solution t^4, which the degree-4 extension reproduces, also backwards;
    // beyond the step the same polynomial is evaluated (rounding grows with s^4 there).
    Problem p(1, [](ks::Vector& out, double t, const ks::Vector&) {
        out[0] = 4.0 * t * t * t;
        return 0;
    });
    for (double dir : {1.0, -1.0}) {
        ks::ExplicitRk s(p.eq);
        s.relTol(0.1);
        s.stepSize(0.5);
        const double t0 = 0.5 * dir;
        s.reset(initial(t0, vec({std::pow(t0, 4)}), vec({4.0 * std::pow(t0, 3)})));
        s.step(dir * 2.0);
        const auto range = s.timeRange();
        ASSERT_EQ(range.second, dir * 1.0);
        for (double frac : {0.1, 0.25, 0.5, 0.9, 1.5}) {
            const double t = range.first + frac * (range.second - range.first);
            const double tol = frac < 1.0 ? 16 * eps : 1e-12;
            ks::Vector out;
            s.interpolate(t, out, 0);
            EXPECT_NEAR(out[0], std::pow(t, 4), tol * std::max(1.0, std::pow(t, 4))) << t;
            s.interpolate(t, out, 1);
            EXPECT_NEAR(out[0], 4.0 * std::pow(t, 3), 4 * tol * std::max(1.0, std::fabs(std::pow(t, 3)))) << t;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Exceptions reach the host as their own types

namespace {

template <class Id>
bool caughtAsOwnType(const std::function<void()>& action)
{
    try {
        action();
    } catch (const ku::Exception<Id>& e) {
        return e.identifier().rfind("Tarsk:EXPLICITRK:", 0) == 0;
    } catch (...) {
        return false;
    }
    return false;
}

// Handlers of the stiff integrators' namespaces must not catch ExplicitRk's conditions.
#define NOT_CAUGHT_BY_OTHERS(NAME)                                                              \
    [](const std::function<void()>& action) {                                                  \
        try {                                                                                  \
            action();                                                                          \
        } catch (const ku::Exception<Tarsk::VARIABLENDF::NAME>&) {                             \
            return false;                                                                      \
        } catch (const ku::Exception<Tarsk::TRAPEZOIDRULE::NAME>&) {                           \
            return false;                                                                      \
        } catch (const ku::Exception<Tarsk::EXPLICITRK::NAME>&) {                              \
            return true;                                                                       \
        }                                                                                      \
        return false;                                                                          \
    }

}  // namespace

TEST(ExplicitRkExceptions, EachConditionHasItsOwnType)
{
    Problem good = rotation(1.0);
    Problem failing(2, [](ks::Vector&, double, const ks::Vector&) { return 1; });
    failing.eq.absTol = li::AbsTolFcn([](ks::Vector& a, double, const ks::Vector&) { a.resize(3); });
    auto fresh = [&] { return std::make_shared<ks::ExplicitRk>(good.eq); };
    auto ready = [&] {
        auto s = fresh();
        s->reset(initial(0.0, vec({1.0, 0.0}), vec({0.0, -1.0})));
        return s;
    };
    ks::Vector out(2);
    struct Row {
        const char* name;
        std::function<void()> action;
        bool ownType;
        bool notOthers;
    };
    const std::vector<Row> rows = {
#define ROW(NAME, ACTION)                                                                 \
    {#NAME, ACTION, caughtAsOwnType<Tarsk::EXPLICITRK::NAME>(ACTION), NOT_CAUGHT_BY_OTHERS(NAME)(ACTION)}
        ROW(StepWithoutReset, [&] { fresh()->step(1.0); }),
        ROW(StepSize0, [&] { ready()->step(0.0); }),
        ROW(StepInconsistentDirection,
            [&] {
                auto s = ready();
                s->step(1.0);
                s->step(-1.0);
            }),
        ROW(IntegrationToleranceNotMet,
            [&] {
                Problem f(2, [](ks::Vector&, double, const ks::Vector&) { return 1; });
                ks::ExplicitRk s(f.eq);
                s.minStepSize(0.1);
                s.reset(initial(0.0, vec({1.0, 0.0}), vec({0.0, 0.0})));
                s.step(1.0);
            }),
        ROW(InterpolateInvalidDerivativeOrder, [&] { ready()->interpolate(0.0, out, 2); }),
        ROW(InterpolateWithoutReset, [&] { fresh()->interpolate(0.0, out, 0); }),
        ROW(RelTolTooSmall, [&] { fresh()->relTol(0.0); }),
        ROW(InvalidMaxStepSize, [&] { fresh()->maxStepSize(0.0); }),
        ROW(InvalidStepSize, [&] { fresh()->stepSize(0.0); }),
        ROW(AbsTolIncorrectSize,
            [&] {
                ks::ExplicitRk s(failing.eq);
                s.reset(initial(0.0, vec({1.0, 0.0}), vec({0.0, 0.0})));
            }),
#undef ROW
    };
    EXPECT_EQ(rows.size(), 10u);
    for (const Row& r : rows) {
        EXPECT_TRUE(r.ownType) << r.name;
        EXPECT_TRUE(r.notOthers) << r.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Accuracy against exact solutions

namespace {

struct ExactCase {
    const char* name;
    Problem problem;
    ks::Vector y0;
    double tend;
    std::function<ks::Vector(double)> exact;
};

double globalError(ExactCase& c, double tol)
{
    li::Equations eq = c.problem.eq;
    setAbsTol(eq, tol);
    ks::ExplicitRk s(eq);
    s.relTol(tol);
    ks::Vector yp0 = slope(c.problem.eq.getF(), 0.0, c.y0);
    s.reset(initial(0.0, c.y0, yp0));
    integrate(s, c.tend);
    const ks::Vector e = c.exact(c.tend);
    double err = 0.0;
    for (std::size_t i = 0; i < e.size(); ++i) err = std::max(err, std::fabs(s.state()[i] - e[i]) / std::max(1.0, std::fabs(e[i])));
    return err;
}

}  // namespace

TEST(ExplicitRkAccuracy, GlobalErrorFallsWithTheTolerance)
{
    std::vector<ExactCase> cases;
    // y' = A y with A = [[-1, 2], [0, -3]]: y1 = (y1(0) + y2(0)) e^-t - y2(0) e^-3t, y2 = y2(0) e^-3t.
    cases.push_back({"linear system",
                     Problem(2,
                             [](ks::Vector& out, double, const ks::Vector& y) {
                                 out[0] = -y[0] + 2.0 * y[1];
                                 out[1] = -3.0 * y[1];
                                 return 0;
                             }),
                     vec({1.0, 1.0}), 5.0,
                     [](double t) { return vec({2.0 * std::exp(-t) - std::exp(-3.0 * t), std::exp(-3.0 * t)}); }});
    cases.push_back({"harmonic oscillator", rotation(1.0), vec({1.0, 0.0}), 20.0,
                     [](double t) { return vec({std::cos(t), -std::sin(t)}); }});
    cases.push_back({"Arenstorf period", Problem(4, arenstorfRhs), arenstorfStart(), arenstorfPeriod,
                     [](double) { return arenstorfStart(); }});
    for (ExactCase& c : cases) {
        double previous = Inf;
        for (double tol : {1e-5, 1e-7, 1e-9, 1e-11}) {
            const double e = globalError(c, tol);
            EXPECT_LT(e, previous) << c.name << " tol " << tol;
            // Local error control: the global error stays within a modest multiple of the
            // tolerance. The Arenstorf orbit passes close to a body twice per period, where
            // errors are amplified about ten thousand times.
            EXPECT_LT(e, (c.name[0] == 'A' ? 2e4 : 50.0) * tol) << c.name << " tol " << tol;
            previous = e;
        }
    }
}

TEST(ExplicitRkAccuracy, NormControlAlsoConverges)
{
    Problem p = rotation(1.0);
    double previous = Inf;
    for (double tol : {1e-5, 1e-8, 1e-11}) {
        setAbsTol(p.eq, tol);
        ks::ExplicitRk s(p.eq);
        s.normControl(true);
        s.relTol(tol);
        s.reset(initial(0.0, vec({1.0, 0.0}), vec({0.0, -1.0})));
        integrate(s, 10.0);
        const double e = std::max(std::fabs(s.state()[0] - std::cos(10.0)), std::fabs(s.state()[1] + std::sin(10.0)));
        EXPECT_LT(e, previous);
        EXPECT_LT(e, 50.0 * tol);
        previous = e;
    }
}

// ---------------------------------------------------------------------------------------------
// Mass-matrix problems through the explicit form

TEST(ExplicitRkMass, ConstantMassIsFactorisedOnceAndSolvedCorrectly)
{
    // M y' = M A y with a constant non-diagonal M has the solution of y' = A y.
    Problem p(2, [](ks::Vector& out, double, const ks::Vector& y) {
        const double a0 = y[1], a1 = -y[0];  // rotation
        out[0] = 2.0 * a0 + 1.0 * a1;
        out[1] = 1.0 * a0 + 3.0 * a1;
        return 0;
    });
    ku::DenseMatrix m(2, 2);
    m(0, 0) = 2.0;
    m(0, 1) = 1.0;
    m(1, 0) = 1.0;
    m(1, 1) = 3.0;
    li::MassSpec mass;
    mass.value = ku::Matrix(m);
    p.eq.mass = mass;
    setAbsTol(p.eq, 1e-9);
    ks::ExplicitRk s(p.eq);
    s.relTol(1e-9);
    s.reset(initial(0.0, vec({1.0, 0.0}), vec({0.0, -1.0})));
    const std::size_t before = ku::MatrixFactorCounts::creates();
    const int steps = integrate(s, 5.0);
    EXPECT_GT(steps, 10);
    EXPECT_EQ(ku::MatrixFactorCounts::creates() - before, 1u);
    EXPECT_NEAR(s.state()[0], std::cos(5.0), 1e-7);
    EXPECT_NEAR(s.state()[1], -std::sin(5.0), 1e-7);

    // A clone factorises the mass once for itself and then follows its source bit for bit.
    s.reset(initial(5.0, s.state(), vec({s.state()[1], -s.state()[0]})));
    s.step(6.0);
    boost::shared_ptr<ks::Solver> c = s.clone();
    const std::size_t beforeClone = ku::MatrixFactorCounts::creates();
    integrate(s, 6.0);
    integrate(*c, 6.0);
    EXPECT_EQ(ku::MatrixFactorCounts::creates() - beforeClone, 1u);
    EXPECT_EQ(c->state()[0], s.state()[0]);
    EXPECT_EQ(c->state()[1], s.state()[1]);
}

TEST(ExplicitRkMass, SingularConstantMassReachesTheHostAsTheFactorisationsException)
{
    Problem p = rotation(1.0);
    ku::DenseMatrix m(2, 2, 0.0);
    m(0, 0) = 1.0;  // the second row and column are zero
    p.eq.mass = li::MassSpec(ku::Matrix(m));
    ks::ExplicitRk s(p.eq);
    s.reset(initial(0.0, vec({1.0, 0.0}), vec({0.0, -1.0})));
    try {
        s.step(1.0);
        FAIL() << "no exception";
    } catch (const Vantreo::System::SimpleException& e) {
        EXPECT_EQ(e.identifier(), "Korvane:sparseLUfactor:factorFailed");
    }
    EXPECT_EQ(s.timeRange(), std::make_pair(0.0, 0.0));
    EXPECT_EQ(s.state()[0], 1.0);
}

TEST(ExplicitRkMass, DerivativeThatResizesItsOutputIsAFailedEvaluation)
{
    // M = diag(2, 2), f = M (-y). f shrinks or grows its output once, returning or throwing:
    // the evaluation fails and the step recovers, or the throw passes through; the following
    // steps integrate correctly.
    struct Case {
        const char* name;
        std::size_t size;
        bool throws;
    };
    for (const Case& c : {Case{"shrinks", 1, false}, Case{"grows", 5, false}, Case{"shrinks and throws", 1, true},
                          Case{"grows and throws", 5, true}}) {
        auto armed = std::make_shared<bool>(false);
        Problem p(2, [armed, c](ks::Vector& out, double, const ks::Vector& y) {
            if (*armed) {
                *armed = false;
                out.resize(c.size);
                for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.0;
                if (c.throws) throw std::runtime_error("f");
                return 0;
            }
            out[0] = -2.0 * y[0];
            out[1] = -2.0 * y[1];
            return 0;
        });
        ku::DenseMatrix m(2, 2, 0.0);
        m(0, 0) = m(1, 1) = 2.0;
        p.eq.mass = li::MassSpec(ku::Matrix(m));
        setAbsTol(p.eq, 1e-10);
        ks::ExplicitRk s(p.eq);
        s.relTol(1e-8);
        s.reset(initial(0.0, vec({1.0, 2.0}), vec({-1.0, -2.0})));
        s.step(1.0);
        const auto range = s.timeRange();
        *armed = true;
        if (c.throws) {
            EXPECT_THROW(s.step(1.0), std::runtime_error) << c.name;
            EXPECT_EQ(s.timeRange(), range) << c.name;
        } else {
            s.step(1.0);
            EXPECT_EQ(s.timeRange().first, range.second) << c.name;
        }
        integrate(s, 1.0);
        EXPECT_NEAR(s.state()[0], std::exp(-1.0), 1e-7) << c.name;
        EXPECT_NEAR(s.state()[1], 2.0 * std::exp(-1.0), 1e-7) << c.name;
    }
}

TEST(ExplicitRkMass, TimeDependentMassFollowsTheExactSolution)
{
    // M(t) = [[1 + t, t], [0, 2]], y = (e^-t, cos t): f = M(t) y'.
    Problem p(2, [](ks::Vector& out, double t, const ks::Vector& y) {
        const double d0 = -y[0];
        const double d1 = -std::sin(t);
        out[0] = (1.0 + t) * d0 + t * d1;
        out[1] = 2.0 * d1;
        return 0;
    });
    li::MassSpec mass;
    mass.value = li::TimeValuesFcn([](ks::Vector& v, double t) {
        v[0] = 1.0 + t;  // column-major: (0,0), (1,0), (0,1), (1,1)
        v[1] = 0.0;
        v[2] = t;
        v[3] = 2.0;
        return 0;
    });
    p.eq.mass = mass;
    double previous = Inf;
    for (double tol : {1e-5, 1e-8, 1e-11}) {
        setAbsTol(p.eq, tol);
        ks::ExplicitRk s(p.eq);
        s.relTol(tol);
        s.reset(initial(0.0, vec({1.0, 1.0}), vec({-1.0, 0.0})));
        integrate(s, 3.0);
        const double e = std::max(std::fabs(s.state()[0] - std::exp(-3.0)), std::fabs(s.state()[1] - std::cos(3.0)));
        EXPECT_LT(e, previous);
        EXPECT_LT(e, 50.0 * tol);
        previous = e;
    }
}

// ---------------------------------------------------------------------------------------------
// No allocation after reset

TEST(ExplicitRkAllocation, StepAndInterpolateAllocateNothing)
{
    for (bool normControl : {false, true}) {
        // A derivative that fails now and then, and is not finite now and then, so that failed
        // evaluations and rejections are exercised too.
        int calls = 0;
        Problem p(4, [&calls](ks::Vector& out, double t, const ks::Vector& y) {
            ++calls;
            arenstorfRhs(out, t, y);
            if (calls % 97 == 0) return 3;
            if (calls % 101 == 0) out[1] = NaN;
            return 0;
        });
        p.eq.absTol = li::AbsTolFcn([](ks::Vector& a, double, const ks::Vector&) { a[0] = 1e-9; });
        p.eq.projection = li::ProjectionFcn([](ks::Vector&, double) {});
        ks::ExplicitRk s(p.eq);
        s.normControl(normControl);
        s.autoAbsTol(true);
        s.relTol(1e-8);
        s.reset(initial(0.0, arenstorfStart(), slope(li::ValuesFcn(arenstorfRhs), 0.0, arenstorfStart())));
        ks::Vector out(4);
        allocation_counter::Scope scope;
        int steps = 0;
        while (s.timeRange().second != arenstorfPeriod) {
            s.step(arenstorfPeriod);
            s.interpolate(0.5 * (s.timeRange().first + s.timeRange().second), out, 0);
            s.interpolate(0.5 * (s.timeRange().first + s.timeRange().second), out, 1);
            ++steps;
        }
        EXPECT_EQ(scope.count(), 0u) << normControl;
        EXPECT_GT(steps, 100);
        EXPECT_GT(calls, 6 * steps);  // some attempts failed
    }
}
