/*
 * Drives the trapezoid-rule integrator with small problems whose step sizes, matrices and
 * interpolants can be worked out by hand, and compares the results with those numbers. An accessor
 * struct hands out references to the private fields, so a test can read the state after a call or
 * write a state that would otherwise need real steps. Problems mostly start from a linear system,
 * get one or two callbacks replaced, and go through construction, settings, reset and then
 * interpolate. A step history is imitated by writing the fields directly or by accept, which moves
 * them on as an accepted step does. Most tests that look at continuing behaviour call reset twice,
 * because the first reset takes the step request and the second one the history or the slope.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "AllocationCounter.hpp"
#include "CommonSettings.hpp"
#include "TestVectors.hpp"
#include "TestMatrices.hpp"
#include "linearly_implicit/MatrixOps.hpp"
#include "linearly_implicit/Miter.hpp"
#include "tarsk/kernel/solver.hpp"
#include "tarsk/kernel/solver/TrapezoidRule.hpp"
#include "tarsk/kernel/util/MatrixFactorTesting.hpp"

namespace ks = tarsk::kernel::solver;
namespace ku = tarsk::kernel::util;
namespace li = tarsk::kernel::solver::linearly_implicit;

namespace tarsk {
namespace kernel {
namespace solver {

// Reaches the private state of the integrator.
struct TrapezoidRuleTestAccess {
    using T = TrapezoidRule;
    // The selected formula: -1 before a reset, 0 for backward Euler, which a reset selects, and 1
    // for the trapezoidal rule. The accessors return references, so tests write through them too.
    static int& formula(T& s) { return s.formula; }
    // The direction of integration, 1.0 or -1.0. It is 0.0 while unknown, and reset then builds no
    // iteration matrix.
    static double& tdir(T& s) { return s.tdir; }
    static double& t(T& s) { return s.t; }
    static double& tnew(T& s) { return s.tnew; }
    // The two history points (t1, y1) and (t2, y2), with t1 the more recent one. A time of -Inf
    // means that there is no such point yet.
    static double& t1(T& s) { return s.t1; }
    static double& t2(T& s) { return s.t2; }
    static double& tprev(T& s) { return s.tprev; }
    static double& tcur(T& s) { return s.tcur; }
    // The step size with which the iteration matrix was formed, or Inf while there is none.
    static double& hMiter(T& s) { return s.hMiter; }
    static double& rate(T& s) { return s.rate; }
    static bool& havrate(T& s) { return s.havrate; }
    static bool& resetDone(T& s) { return s.resetDone; }
    static bool& Jcurrent(T& s) { return s.Jcurrent; }
    static bool& Mcurrent(T& s) { return s.Mcurrent; }
    static bool& slopeKnown(T& s) { return s.slopeKnown; }
    static std::size_t& newtonFailures(T& s) { return s.newtonFailures; }
    static Vector& absTol(T& s) { return s.absTol; }
    static Vector& y(T& s) { return s.y; }
    static Vector& ynew(T& s) { return s.ynew; }
    static Vector& y1(T& s) { return s.y1; }
    static Vector& y2(T& s) { return s.y2; }
    static Vector& z(T& s) { return s.z; }
    static Vector& znew(T& s) { return s.znew; }
    static Vector& rhs(T& s) { return s.rhs; }
    static Vector& del(T& s) { return s.del; }
    static Vector& yprev(T& s) { return s.yprev; }
    static Vector& yState(T& s) { return s.yState; }
    // The end of the step before projection, while yState holds the projected one. Interior
    // interpolation runs to this value, and a query exactly at the end returns yState.
    static Vector& ynewRaw(T& s) { return s.ynewRaw; }
    // End slopes already multiplied by the step length H, so the derivative at the two ends is d0
    // / H and d1 / H.
    static Vector& d0(T& s) { return s.d0; }
    static Vector& d1(T& s) { return s.d1; }
    // The unscaled slope at the end of the last step, which the next step takes as its start
    // slope. It counts only while slopeKnown is true.
    static Vector& slopeEnd(T& s) { return s.slopeEnd; }
    static util::Matrix& M(T& s) { return s.M; }
    static util::Matrix& Mtnew(T& s) { return s.Mtnew; }
    static util::Matrix& J(T& s) { return s.J; }
    static util::Matrix& dMv(T& s) { return s.dMv; }
    static const linearly_implicit::Miter& miter(const T& s) { return *s.miter; }

    static double formulaGamma(const T& s) { return s.formulaGamma(); }
    static double formulaPower(const T& s) { return s.formulaPower(); }
    static double computeMinStep(const T& s) { return s.computeMinStep(); }
    static void updateInterpolationData(T& s, double h) { s.updateInterpolationData(h); }
    static double norm2(const Vector& v) { return T::norm2(v); }
    static double normInf(const Vector& v) { return T::normInf(v); }

    static double TRAP_GAMMA() { return T::TRAP_GAMMA; }
    static double BDF1_GAMMA() { return T::BDF1_GAMMA; }
    static double TRAP_POWER() { return T::TRAP_POWER; }
    static double BDF1_POWER() { return T::BDF1_POWER; }

    // What an accepted step does around the interpolation data: the new point is (tn, yn) of
    // magnitude |tn - t|; the history moves on as after a trapezoidal step (or, after a
    // backward Euler step, with the midpoint as the point before).
    static void accept(T& s, double tn, const Vector& yn)
    {
        // The magnitude has to be taken here, since s.t moves to the new time at the end.
        const double h = std::fabs(tn - s.t);
        s.tnew = tn;
        s.ynew = yn;
        // Must run before the projection, which changes ynew in place, so that the unprojected end
        // is what gets interpolated. It must also run before the history moves, because the end
        // slope of a trapezoidal step needs the old (t1, y1) and the formula that made the step.
        s.updateInterpolationData(h);
        s.projectSolution(s.ynew, s.tnew);
        s.tprev = s.t;
        s.yprev = s.y;
        s.tcur = s.tnew;
        s.yState = s.ynew;
        // A backward Euler step from 0.5 to 0.6 leaves t1 = 0.55 with the mean of the two
        // solutions and t2 = 0.5, so that two history points exist after a single step. The next
        // step is then trapezoidal.
        if (s.formula == 0) {
            s.t1 = 0.5 * (s.tnew + s.t);
            s.y1 = 0.5 * (s.y + s.ynew);
            s.t2 = s.t;
            s.y2 = s.y;
            s.formula = 1;
        } else {
            // The older point is overwritten first; the other order would put the same point into
            // both places.
            s.t2 = s.t1;
            s.y2 = s.y1;
            s.t1 = s.t;
            s.y1 = s.y;
        }
        // Last, because both branches above still read the old t and y.
        s.t = s.tnew;
        s.y = s.ynew;
    }
};

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk

using Access = ks::TrapezoidRuleTestAccess;

namespace {

constexpr double DMAX = std::numeric_limits<double>::max();

using test_vectors::Inf;
using test_vectors::NaN;
using test_vectors::eps;
using test_vectors::vec;

ks::InitialConditions initial(double t0, const ks::Vector& y0, const ks::Vector& yp0) { return {t0, y0, yp0}; }

// Copies the values into the matrix storage in the order given. std::copy does not check the
// target, so the list must hold no more than n * n values.
ku::DenseMatrix dense(std::size_t n, std::initializer_list<double> columnMajor)
{
    ku::DenseMatrix m(n, n);
    std::copy(columnMajor.begin(), columnMajor.end(), m.data().begin());
    return m;
}

// Gives a dense copy of either matrix form, so that a test can read an entry without knowing which
// form the integrator chose. The pointer form of boost::get returns null for the other form
// instead of throwing.
ku::DenseMatrix denseOf(const ku::Matrix& m)
{
    if (const ku::DenseMatrix* d = boost::get<ku::DenseMatrix>(&m)) return *d;
    const ku::CompressedMatrix& c = boost::get<ku::CompressedMatrix>(m);
    ku::DenseMatrix d(c.size1(), c.size2());
    // The loop below visits stored entries only, so the rest must be zero beforehand.
    std::fill(d.data().begin(), d.data().end(), 0.0);
    for (auto it1 = c.begin2(); it1 != c.end2(); ++it1) {
        for (auto it = it1.begin(); it != it1.end(); ++it) d(it.index1(), it.index2()) = *it;
    }
    return d;
}

// A problem of n equations y' = lambda y with a constant Jacobian lambda I.
li::Equations linear(std::size_t n, double lambda = -1.0)
{
    li::Equations eq;
    eq.numEquations = n;
    eq.f = li::ValuesFcn([lambda](ks::Vector& out, double, const ks::Vector& y) {
        // The length comes from y, so the same callback also serves the system of zero equations.
        for (std::size_t i = 0; i < y.size(); ++i) out[i] = lambda * y[i];
        return 0;
    });
    ku::DenseMatrix j(n, n);
    std::fill(j.data().begin(), j.data().end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) j(i, i) = lambda;
    eq.jacobian = li::JacobianSpec(ku::Matrix(j));
    return eq;
}

// Puts a ready integrator into the state of one that has accepted steps in direction dir:
// the direction is known and the history holds (ta, ya) and (tb, yb).
void giveHistory(ks::TrapezoidRule& s, double dir, double ta, const ks::Vector& ya, double tb, const ks::Vector& yb)
{
    // Leaves t and y alone: the caller follows with a reset that supplies the new point. That
    // reset sets the formula back to 0 but keeps the direction and both history points, and
    // estimates the step from them if they are usable.
    Access::formula(s) = 1;
    Access::tdir(s) = dir;
    Access::t1(s) = ta;
    Access::y1(s) = ya;
    Access::t2(s) = tb;
    Access::y2(s) = yb;
}

// Each error has its own identifier type, so an EXPECT_THROW with this alias tells one failure
// from another rather than accepting any exception of the library.
template <class Id>
using Ex = ku::Exception<Id>;
namespace TR = Tarsk::TRAPEZOIDRULE;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Object, constants and configuration

TEST(TrapezoidRuleObject, NewObjectHasTheDefaultSettingsAndAnEmptyHistory)
{
    ks::TrapezoidRule s(linear(2));
    EXPECT_EQ(s.relTol(), 1e-3);
    EXPECT_EQ(s.maxStepSize(), DMAX);
    EXPECT_EQ(s.minStepSize(), 0.0);
    // Inf stands for no step request. The default maximum step is the largest finite double
    // instead, so the two can be told apart.
    EXPECT_EQ(s.stepSize(), Inf);
    EXPECT_FALSE(s.autoAbsTol());
    EXPECT_FALSE(s.normControl());
    EXPECT_EQ(s.numEquations(), 2u);
    EXPECT_EQ(s.timeRange(), std::make_pair(-Inf, -Inf));
    EXPECT_EQ(s.state().size(), 2u);
    for (double a : Access::absTol(s)) EXPECT_EQ(a, 1e-6);
    EXPECT_EQ(Access::formula(s), -1);
    EXPECT_EQ(Access::tdir(s), 0.0);
    EXPECT_EQ(Access::t(s), -Inf);
    EXPECT_EQ(Access::t1(s), -Inf);
    EXPECT_EQ(Access::t2(s), -Inf);
    EXPECT_EQ(Access::hMiter(s), Inf);
    EXPECT_FALSE(Access::resetDone(s));
    EXPECT_FALSE(Access::Jcurrent(s));
    EXPECT_FALSE(Access::Mcurrent(s));
    EXPECT_FALSE(Access::miter(s).isFactored());
    // The missing mass is the compressed identity, the missing dM/dy the compressed zero.
    EXPECT_TRUE(li::isCompressed(Access::M(s)));
    EXPECT_TRUE(li::isCompressed(Access::Mtnew(s)));
    EXPECT_TRUE(li::isCompressed(Access::dMv(s)));
    EXPECT_EQ(boost::get<ku::CompressedMatrix>(Access::M(s)).nnz(), 2u);
    EXPECT_EQ(boost::get<ku::CompressedMatrix>(Access::dMv(s)).nnz(), 0u);
    // The Jacobian takes the form of its specification, and linear() supplies a dense one.
    EXPECT_FALSE(li::isCompressed(Access::J(s)));
}

TEST(TrapezoidRuleObject, ConstructionRefusesIncompleteProblems)
{
    // A missing Jacobian has an error of its own, while a missing size surfaces as the bad_get of
    // reading a variant that holds something else.
    li::Equations noJacobian = linear(1);
    noJacobian.jacobian = li::Unset();
    EXPECT_THROW(ks::TrapezoidRule s(noJacobian), Ex<Tarsk::Solver::NoJacobianSpecification>);
    li::Equations noSize = linear(1);
    noSize.numEquations = li::Unset();
    EXPECT_THROW(ks::TrapezoidRule s(noSize), boost::bad_get);
}

TEST(TrapezoidRuleObject, ConstantsSelectedByTheFormula)
{
    EXPECT_EQ(Access::TRAP_GAMMA(), 0.5);
    EXPECT_EQ(Access::BDF1_GAMMA(), 1.0);
    // The exponents are 1 / (order + 1): order 2 gives 1/3 and order 1 gives 1/2.
    EXPECT_EQ(Access::TRAP_POWER(), 1.0 / 3.0);
    EXPECT_EQ(Access::BDF1_POWER(), 0.5);
    ks::TrapezoidRule s(linear(1));
    struct Case {
        int formula;
        double gamma;
        double power;
    };
    // Only formula 0 selects the backward Euler constants. The value -1 of an integrator that was
    // never reset shares those of the trapezoidal rule.
    for (const Case& c : {Case{-1, 0.5, 1.0 / 3.0}, Case{0, 1.0, 0.5}, Case{1, 0.5, 1.0 / 3.0}}) {
        Access::formula(s) = c.formula;
        EXPECT_EQ(Access::formulaGamma(s), c.gamma) << c.formula;
        EXPECT_EQ(Access::formulaPower(s), c.power) << c.formula;
    }
}

TEST(TrapezoidRuleObject, SettersStoreMagnitudesAndRejectInvalidValues)
{
    ks::TrapezoidRule s(linear(1));
    s.relTol(-1e-3);
    EXPECT_EQ(s.relTol(), 1e-3);
    s.relTol(100.0 * eps);
    EXPECT_EQ(s.relTol(), 100.0 * eps);
    // The limit applies to the magnitude: 100 eps, about 2.2e-14, is still taken, while 1e-14 and
    // -1e-15 are too small. NaN must fail as well, so the check cannot rely on a plain "less than"
    // being true. A refused value leaves the earlier one in place.
    for (double bad : {1e-14, 0.0, -1e-15, NaN}) {
        EXPECT_THROW(s.relTol(bad), Ex<TR::RelTolTooSmall>) << bad;
        EXPECT_EQ(s.relTol(), 100.0 * eps);
    }

    s.maxStepSize(-2.0);
    EXPECT_EQ(s.maxStepSize(), 2.0);
    s.stepSize(-0.5);
    EXPECT_EQ(s.stepSize(), 0.5);
    // Zero of either sign and NaN are refused by both setters, while Inf is accepted further down:
    // as a maximum it means unbounded, as a step size no request.
    for (double bad : {0.0, -0.0, NaN}) {
        EXPECT_THROW(s.maxStepSize(bad), Ex<TR::InvalidMaxStepSize>) << bad;
        EXPECT_THROW(s.stepSize(bad), Ex<TR::InvalidStepSize>) << bad;
    }
    EXPECT_EQ(s.maxStepSize(), 2.0);
    EXPECT_EQ(s.stepSize(), 0.5);
    s.maxStepSize(Inf);
    s.stepSize(Inf);
    EXPECT_EQ(s.maxStepSize(), Inf);
    EXPECT_EQ(s.stepSize(), Inf);

    s.minStepSize(-1.0);
    EXPECT_EQ(s.minStepSize(), 1.0);
    // Unlike the other two step settings, NaN is not an error here but falls back to zero, the
    // default.
    s.minStepSize(NaN);
    EXPECT_EQ(s.minStepSize(), 0.0);
    s.autoAbsTol(true);
    s.normControl(true);
    EXPECT_TRUE(s.autoAbsTol());
    EXPECT_TRUE(s.normControl());
}

TEST(TrapezoidRuleObject, MinimumStepIsTheSettingOrSixteenEpsTimesTime)
{
    ks::TrapezoidRule s(linear(1));
    Access::t(s) = 1000.0;
    // Sixteen and eps are powers of two, so the product is exact and can be compared for equality.
    // For |t| = 1000 it is about 3.6e-12, and at t = 0 it vanishes, which leaves just the setting.
    EXPECT_EQ(Access::computeMinStep(s), 16000.0 * eps);
    Access::t(s) = -1000.0;
    EXPECT_EQ(Access::computeMinStep(s), 16000.0 * eps);
    Access::t(s) = 0.0;
    EXPECT_EQ(Access::computeMinStep(s), 0.0);
    s.minStepSize(1e-3);
    EXPECT_EQ(Access::computeMinStep(s), 1e-3);
}

TEST(TrapezoidRuleObject, DescriptionBindsSixKeysInOrderAndReachesTheSetters)
{
    ks::TrapezoidRule a(linear(1));
    ks::TrapezoidRule b(linear(2));
    const ku::ObjectInfo& info = a.getInfo();
    // The description is one object shared by all instances, hence the comparison of addresses and
    // not of contents.
    EXPECT_EQ(&info, &b.getInfo());
    ASSERT_EQ(info.numParameters(), 6u);
    const ku::ParameterInfoBase* keys[] = {ks::Parameters::relTolKey_s,      ks::Parameters::autoAbsTolKey_s,
                                           ks::Parameters::normControlKey_s, ks::Parameters::minStepSizeKey_s,
                                           ks::Parameters::maxStepSizeKey_s, ks::Parameters::stepSizeKey_s};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(info.parameter(i).key(), keys[i]) << i;
    // The order is fixed by the method, so there is no parameter for a maximum order.
    EXPECT_EQ(info.findParameter(ks::Parameters::maxOrderKey_s), nullptr);

    a.set(common_settings::sharedParameterSet());
    common_settings::expectSharedSettingsApplied(a);

    ku::ParameterSet bad;
    bad.set("RelativeTolerance", 0.0);
    EXPECT_THROW(a.set(bad), Ex<TR::RelTolTooSmall>);
    // The refused set leaves the value that the shared parameter set had put there, not the
    // default of 1e-3.
    EXPECT_EQ(a.relTol(), 1e-6);
}

TEST(TrapezoidRuleObject, AbsTolCallbackResultIsTakenSpreadOrRejected)
{
    struct Case {
        std::size_t size;  // entries the callback leaves
        bool accepted;
    };
    // For three equations a result of three entries is taken as it is and a single entry is spread
    // over all components. Any other size, including none, is refused.
    for (const Case& c : {Case{3, true}, Case{1, true}, Case{2, false}, Case{0, false}, Case{4, false}}) {
        li::Equations eq = linear(3);
        // NaN compares unequal to everything, so the check of the time fails if the callback was
        // never called.
        double seenT = NaN;
        ks::Vector seenY;
        eq.absTol = li::AbsTolFcn([&, c](ks::Vector& a, double t, const ks::Vector& y) {
            seenT = t;
            seenY = y;
            a.resize(c.size, false);
            for (std::size_t i = 0; i < c.size; ++i) a[i] = 1e-4 * double(i + 1);
        });
        ks::TrapezoidRule s(eq);
        if (c.accepted) {
            s.reset(initial(2.0, vec({1, 2, 3}), vec({0, 0, 0})));
            EXPECT_EQ(seenT, 2.0);
            EXPECT_EQ(seenY[2], 3.0);
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(Access::absTol(s)[i], c.size == 1 ? 1e-4 : 1e-4 * double(i + 1)) << c.size;
            }
        } else {
            EXPECT_THROW(s.reset(initial(2.0, vec({1, 2, 3}), vec({0, 0, 0}))), Ex<TR::AbsTolIncorrectSize>);
            // The refused result must not stay behind: the tolerances keep both their three
            // entries and their old values.
            for (double a : Access::absTol(s)) EXPECT_EQ(a, 1e-6) << c.size;
        }
        EXPECT_EQ(Access::absTol(s).size(), 3u);
    }
}

TEST(TrapezoidRuleObject, AbsTolCallbackThatThrowsChangesNothing)
{
    li::Equations eq = linear(3);
    eq.absTol = li::AbsTolFcn([](ks::Vector& a, double, const ks::Vector&) {
        // The callback spoils size and value before it throws, so the test fails if the stored
        // tolerances were exposed to it without being restored.
        a.resize(1, false);
        a[0] = 5.0;
        throw std::runtime_error("absTol");
    });
    ks::TrapezoidRule s(eq);
    EXPECT_THROW(s.reset(initial(0.0, vec({1, 2, 3}), vec({0, 0, 0}))), std::runtime_error);
    ASSERT_EQ(Access::absTol(s).size(), 3u);
    for (double a : Access::absTol(s)) EXPECT_EQ(a, 1e-6);
}

TEST(TrapezoidRuleObject, NormsPropagateNaNAndSurviveOverflowAndUnderflow)
{
    // Squaring 3e300 overflows and squaring 3e-300 underflows to zero, so a plain root of the sum
    // of squares would give Inf or 0. The norm has to scale to return 5e300 and 5e-300.
    const double big = 1e300;
    const double tiny = 1e-300;
    struct Case {
        ks::Vector v;
        double two;  // expected 2-norm
        double max;  // expected maximum norm
    };
    const Case cases[] = {
        {vec({3.0, -4.0}), 5.0, 4.0},
        {vec({3.0 * big, 4.0 * big}), 5.0 * big, 4.0 * big},
        {vec({3.0 * tiny, -4.0 * tiny}), 5.0 * tiny, 4.0 * tiny},
        {vec({0.0, 0.0}), 0.0, 0.0},
        {vec({1.0, -Inf}), Inf, Inf},
        {ks::Vector(0), 0.0, 0.0},
    };
    for (const Case& c : cases) {
        // The difference of two infinities is NaN, so the infinite case is compared for equality.
        if (std::isinf(c.two)) {
            EXPECT_EQ(Access::norm2(c.v), c.two);
        } else {
            EXPECT_NEAR(Access::norm2(c.v), c.two, 1e-15 * c.two) << c.two;
        }
        EXPECT_EQ(Access::normInf(c.v), c.max) << c.max;
    }
    // NaN is placed first, last and beside Inf, because a maximum built from ordinary comparisons
    // loses it in some of these orders. A lost NaN would make a broken solution look small.
    for (const ks::Vector& v : {vec({NaN, 1.0}), vec({1.0, NaN}), vec({Inf, NaN})}) {
        EXPECT_TRUE(std::isnan(Access::norm2(v)));
        EXPECT_TRUE(std::isnan(Access::normInf(v)));
    }
}

TEST(TrapezoidRuleObject, RestartForgetsTheIntegrationAndKeepsTheSettings)
{
    // A values-form Jacobian with a pattern: after restart the same entries are stored.
    li::Equations eq = linear(2);
    // Assigning zeros stores the two diagonal entries, and this pattern fixes which entries the
    // callback's v[0] and v[1] stand for.
    ku::CompressedMatrix pattern(2, 2);
    pattern(0, 0) = 0.0;
    pattern(1, 1) = 0.0;
    eq.jacobian = li::JacobianSpec(li::ValuesFcn([](ks::Vector& v, double, const ks::Vector&) {
                                       v[0] = -1.0;
                                       v[1] = -2.0;
                                       return 0;
                                   }),
                                   pattern);
    // Writes one entry only. The other keeps 1e-6, so the callback receives the current tolerances
    // and not an empty vector.
    eq.absTol = li::AbsTolFcn([](ks::Vector& a, double, const ks::Vector&) { a[0] = 1e-8; });
    ks::TrapezoidRule s(eq);
    s.relTol(1e-5);
    s.maxStepSize(0.5);
    s.stepSize(0.01);
    s.reset(initial(0.0, vec({1, 2}), vec({-1, -4})));
    // A second reset with a known direction is needed to get a factorised iteration matrix;
    // otherwise restart would have nothing to forget there.
    giveHistory(s, 1.0, -0.1, vec({1, 1}), -0.2, vec({1, 1}));
    s.reset(initial(0.0, vec({1, 2}), vec({-1, -4})));
    ASSERT_TRUE(Access::miter(s).isFactored());

    {
        // The inner block limits the count to restart itself, which must clear its vectors and
        // matrices in place.
        allocation_counter::Scope scope;
        s.restart();
        EXPECT_EQ(scope.count(), 0u);
    }
    // The step size counts as part of the integration and goes back to no request, while relTol
    // and maxStepSize are settings and survive.
    EXPECT_EQ(s.stepSize(), Inf);
    EXPECT_EQ(s.timeRange(), std::make_pair(-Inf, -Inf));
    EXPECT_EQ(Access::formula(s), -1);
    EXPECT_EQ(Access::tdir(s), 0.0);
    for (double* time : {&Access::t(s), &Access::tnew(s), &Access::t1(s), &Access::t2(s), &Access::tprev(s),
                         &Access::tcur(s)}) {
        EXPECT_EQ(*time, -Inf);
    }
    EXPECT_EQ(Access::hMiter(s), Inf);
    EXPECT_FALSE(Access::resetDone(s));
    EXPECT_FALSE(Access::slopeKnown(s));
    EXPECT_FALSE(Access::Jcurrent(s));
    EXPECT_FALSE(Access::Mcurrent(s));
    EXPECT_FALSE(Access::havrate(s));
    EXPECT_EQ(Access::rate(s), 0.0);
    EXPECT_EQ(Access::newtonFailures(s), 0u);
    EXPECT_FALSE(Access::miter(s).isFactored());
    for (ks::Vector* v : {&Access::y(s), &Access::ynew(s), &Access::y1(s), &Access::y2(s), &Access::z(s),
                          &Access::znew(s), &Access::rhs(s), &Access::del(s), &Access::yprev(s), &Access::yState(s),
                          &Access::ynewRaw(s), &Access::d0(s), &Access::d1(s), &Access::slopeEnd(s)}) {
        ASSERT_EQ(v->size(), 2u);
        EXPECT_EQ((*v)[0], 0.0);
        EXPECT_EQ((*v)[1], 0.0);
    }
    const ku::CompressedMatrix& j = boost::get<ku::CompressedMatrix>(Access::J(s));
    // The values are zeroed but the entries stay stored, since the next values callback writes
    // into exactly these places.
    EXPECT_EQ(j.nnz(), 2u);
    EXPECT_EQ(j(0, 0), 0.0);
    EXPECT_EQ(j(1, 1), 0.0);
    EXPECT_EQ(boost::get<ku::CompressedMatrix>(Access::M(s)).nnz(), 2u);
    EXPECT_EQ(s.relTol(), 1e-5);
    EXPECT_EQ(s.maxStepSize(), 0.5);
    EXPECT_EQ(Access::absTol(s)[0], 1e-8);
    EXPECT_EQ(Access::absTol(s)[1], 1e-6);
    ks::Vector out;
    EXPECT_THROW(s.interpolate(0.0, out, 0), Ex<TR::InterpolateWithoutReset>);

    // The next reset is a first one: the host's request, not the history.
    s.stepSize(0.05);
    // The direction is unknown again, so the matrix is evaluated but not factorised, and the
    // request of 0.05 passes unchanged because it lies below the maximum of 0.5.
    s.reset(initial(0.0, vec({1, 2}), vec({-1, -4})));
    EXPECT_EQ(s.stepSize(), 0.05);
    EXPECT_FALSE(Access::miter(s).isFactored());
    EXPECT_EQ(boost::get<ku::CompressedMatrix>(Access::J(s))(1, 1), -2.0);
}

TEST(TrapezoidRuleObject, CloneIsADeepCopyWithItsOwnFactorisation)
{
    ks::TrapezoidRule s(linear(2));
    s.reset(initial(0.0, vec({1, 2}), vec({-1, -2})));
    giveHistory(s, 1.0, -0.1, vec({1.1, 2.2}), -0.2, vec({1.2, 2.4}));
    s.reset(initial(0.0, vec({1, 2}), vec({-1, -2})));
    ASSERT_TRUE(Access::miter(s).isFactored());

    // The counter runs over the whole process, so only the increase counts. One new factor object
    // means the clone owns its factorisation instead of sharing the source's.
    const std::size_t creates = ku::MatrixFactorCounts::creates();
    boost::shared_ptr<ks::Solver> copy = s.clone();
    EXPECT_EQ(ku::MatrixFactorCounts::creates(), creates + 1);
    ks::TrapezoidRule& c = dynamic_cast<ks::TrapezoidRule&>(*copy);
    EXPECT_TRUE(Access::miter(c).isFactored());
    EXPECT_EQ(&c.getInfo(), &s.getInfo());
    EXPECT_EQ(c.stepSize(), s.stepSize());
    EXPECT_EQ(Access::formula(c), 0);
    EXPECT_EQ(Access::tdir(c), 1.0);
    EXPECT_EQ(Access::t1(c), -0.1);
    EXPECT_EQ(Access::y2(c)[1], 2.4);
    EXPECT_EQ(Access::z(c)[1], Access::z(s)[1]);

    // Independent storage.
    Access::y1(c)[0] = 99.0;
    // Setting, resetting and writing the copy must leave the source's history, time range and
    // state alone, which the checks below confirm.
    c.stepSize(0.125);
    c.reset(initial(5.0, vec({3, 4}), vec({0, 0})));
    EXPECT_EQ(Access::y1(s)[0], 1.1);
    EXPECT_EQ(s.timeRange(), std::make_pair(0.0, 0.0));
    EXPECT_EQ(s.state()[1], 2.0);
}

// ---------------------------------------------------------------------------------------------
// reset

TEST(TrapezoidRuleReset, FirstInitialStepFromTheSlopeOrTheRequest)
{
    struct Case {
        const char* what;
        double request;  // Inf: none
        double minStep;
        double maxStep;  // 0: default
        double yp0;
        double expected;
    };
    // With y0 = 1 and |yp0| = 1 the ratio is 1, so the reciprocal step is 1.43 / sqrt(1e-3), about
    // 45.22, and the step about 0.0221. The square root is the backward Euler exponent 1/2, as a
    // first step uses that formula.
    const double slope = 1.0 / (1.43 / std::sqrt(1e-3));
    const Case cases[] = {
        {"slope ratio 1", Inf, 0.0, 0.0, -1.0, slope},
        {"zero slope gives hmax", Inf, 0.0, 0.0, 0.0, DMAX},
        {"zero slope, finite hmax", Inf, 0.0, 3.0, 0.0, 3.0},
        {"slope step above hmax", Inf, 0.0, 0.01, -1.0, 0.01},
        {"slope step below hmin", Inf, 0.5, 0.0, -1.0, 0.5},
        {"request", 0.01, 0.0, 0.0, -1.0, 0.01},
        {"request above hmax", 0.5, 0.0, 0.25, -1.0, 0.25},
        {"request below hmin", 0.5, 1.0, 0.0, -1.0, 1.0},
        {"hmin above hmax", Inf, 2.0, 1.0, -1.0, 2.0},
        {"hmin above hmax, request", 1.5, 2.0, 1.0, -1.0, 2.0},
    };
    for (const Case& c : cases) {
        ks::TrapezoidRule s(linear(1));
        if (c.request != Inf) s.stepSize(c.request);
        s.minStepSize(c.minStep);
        // Zero stands for the default here because the setter refuses it. The cases with both
        // limits show that the minimum is applied last: with 2.0 against a maximum of 1.0 the step
        // is 2.0.
        if (c.maxStep != 0.0) s.maxStepSize(c.maxStep);
        s.reset(initial(0.0, vec({1.0}), vec({c.yp0})));
        EXPECT_DOUBLE_EQ(s.stepSize(), c.expected) << c.what;
    }
}

TEST(TrapezoidRuleReset, SlopeRatioWeighsEachComponentOrTheNorms)
{
    // Without norm control: max_i |yp0_i| / max(absTol_i / relTol, |y0_i|); with it:
    // ||yp0||_2 / max(||y0||_2, absTol_0 / relTol).
    struct Case {
        bool normControl;
        ks::Vector y0, yp0;
        double ratio;
    };
    const Case cases[] = {
        {false, vec({4.0, 0.0}), vec({2.0, 0.004}), 4.0},     // 0.004 / 1e-3 beats 2 / 4
        {false, vec({4.0, 0.0}), vec({2.0, 0.0}), 0.5},
        {true, vec({3.0, 4.0}), vec({6.0, 8.0}), 2.0},        // 10 / 5
        {true, vec({0.0, 0.0}), vec({3e-3, 4e-3}), 5.0},      // 5e-3 / 1e-3
    };
    // The floor absTol / relTol is 1e-6 / 1e-3 = 1e-3. In the first case the second component
    // gives 0.004 / 1e-3 = 4 against 2 / 4 = 0.5, so the step is 1 / (4 * 45.22), about 0.0055.
    for (const Case& c : cases) {
        ks::TrapezoidRule s(linear(2));
        s.normControl(c.normControl);
        s.reset(initial(1.0, c.y0, c.yp0));
        EXPECT_DOUBLE_EQ(s.stepSize(), 1.0 / (c.ratio / std::sqrt(1e-3) * 1.43)) << c.ratio;
    }
}

TEST(TrapezoidRuleReset, ZeroEntriesAtAZeroScaleMeasureNothing)
{
    // With zero absolute tolerances a zero slope at a zero solution counts as no slope.
    struct Case {
        ks::Vector y0, yp0;
        double expected;
    };
    const Case cases[] = {
        {vec({0.0, 1.0}), vec({0.0, 100.0}), 1.0 / (100.0 / std::sqrt(1e-3) * 1.43)},
        {vec({0.0, 0.0}), vec({0.0, 0.0}), DMAX},
    };
    // Both ways of measuring give the same numbers: the second component alone has ratio 100 / 1,
    // and so have the norms. A bare 0 / 0 from the first component would be NaN and spoil the
    // step.
    for (bool normControl : {false, true}) {
        for (const Case& c : cases) {
            li::Equations eq = linear(2);
            eq.absTol = li::AbsTolFcn([](ks::Vector& a, double, const ks::Vector&) { a[0] = a[1] = 0.0; });
            ks::TrapezoidRule s(eq);
            s.normControl(normControl);
            s.reset(initial(0.0, c.y0, c.yp0));
            EXPECT_DOUBLE_EQ(s.stepSize(), c.expected) << normControl;
        }
    }
}

TEST(TrapezoidRuleReset, EmptySystemIsReadyAtOnce)
{
    // With no components there is no slope to measure, so the step is the maximum one. The output
    // vector shrinks from three entries to none.
    for (bool normControl : {false, true}) {
        ks::TrapezoidRule s(linear(0));
        s.normControl(normControl);
        s.reset(initial(1.0, ks::Vector(0), ks::Vector(0)));
        EXPECT_EQ(s.stepSize(), DMAX);
        EXPECT_EQ(s.timeRange(), std::make_pair(1.0, 1.0));
        ks::Vector out(3);
        s.interpolate(2.0, out, 0);
        EXPECT_EQ(out.size(), 0u);
    }
}

TEST(TrapezoidRuleReset, ContinuingResetEstimatesFromTheHistoryWhateverTheRequest)
{
    // History on y = t^2: the second divided difference is 1, e = 1 / (1e-6 / 1e-3) = 1000,
    // rh = sqrt(1000 / 1e-3) * 1.43 = 1430.
    for (bool normControl : {false, true}) {
        ks::TrapezoidRule s(linear(1));
        s.normControl(normControl);
        // The first reset makes the integrator ready; the history is planted after it, and the
        // request of 0.5 must then be ignored by the second reset. The slopes between the points
        // are -0.4 and -0.1, and their difference over 0.3 gives the 1.
        s.reset(initial(-0.1, vec({0.01}), vec({-0.2})));
        giveHistory(s, 1.0, -0.1, vec({0.01}), -0.3, vec({0.09}));
        s.stepSize(0.5);
        s.reset(initial(0.0, vec({0.0}), vec({0.0})));
        EXPECT_NEAR(s.stepSize(), 1.0 / 1430.0, 1e-12 / 1430.0) << normControl;
        EXPECT_NEAR(s.stepSize(), 6.993e-4, 1e-7);
    }
    // History and new point on a straight line (exactly representable): DD = 0, h = hmax.
    for (double hmax : {DMAX, 0.75}) {
        // The times are binary fractions, so the divided difference is exactly zero and not a
        // rounding remainder. With slope 1 the scaled slope z equals the step even at the largest
        // double.
        ks::TrapezoidRule s(linear(1));
        s.maxStepSize(hmax);
        s.reset(initial(-0.25, vec({-0.25}), vec({1.0})));
        giveHistory(s, 1.0, -0.25, vec({-0.25}), -0.5, vec({-0.5}));
        s.reset(initial(0.0, vec({0.0}), vec({1.0})));
        EXPECT_EQ(s.stepSize(), hmax);
        EXPECT_EQ(Access::z(s)[0], hmax);
    }
}

TEST(TrapezoidRuleReset, UnboundedStepsKeepTheScaledSlopeFinite)
{
    // A straight-line history under a huge maximum step: h * yp0 would overflow, so the
    // slope's estimate is taken (ratio 4 / 1e-3); under a finite hmax the history's hmax stands.
    const double fromSlope = 1.0 / (4000.0 / std::sqrt(1e-3) * 1.43);
    struct Case {
        double hmax;
        double expected;
    };
    // The slope estimate is 1 / (4000 * 45.22), about 5.5e-6. With the largest double, 4 * h would
    // be infinite; with 0.75 the product is simply 3.
    for (const Case& c : {Case{DMAX, fromSlope}, Case{Inf, fromSlope}, Case{0.75, 0.75}}) {
        ks::TrapezoidRule s(linear(1));
        s.maxStepSize(c.hmax);
        s.reset(initial(-0.25, vec({-1.0}), vec({4.0})));
        giveHistory(s, 1.0, -0.25, vec({-1.0}), -0.5, vec({-2.0}));
        s.reset(initial(0.0, vec({0.0}), vec({4.0})));
        EXPECT_DOUBLE_EQ(s.stepSize(), c.expected) << c.hmax;
        EXPECT_DOUBLE_EQ(Access::z(s)[0], 4.0 * c.expected) << c.hmax;
    }
    // A zero slope under an unbounded maximum step: h is infinite and z stays zero.
    ks::TrapezoidRule s(linear(2));
    // Infinity times zero is NaN, so z cannot come from the bare product here.
    s.maxStepSize(Inf);
    s.reset(initial(0.0, vec({1.0, 2.0}), vec({0.0, 0.0})));
    EXPECT_EQ(s.stepSize(), Inf);
    EXPECT_EQ(Access::z(s)[0], 0.0);
    EXPECT_EQ(Access::z(s)[1], 0.0);
}

TEST(TrapezoidRuleReset, ContinuingResetWithoutUsableHistoryEstimatesFromTheSlope)
{
    // Equal times would divide by zero in the divided differences, and a history value that is Inf
    // or NaN would make the estimate useless. In each case the step must be the same as without
    // history.
    const double slope = 1.0 / (1.43 / std::sqrt(1e-3));  // y0 = 1, yp0 = -1
    struct Case {
        const char* what;
        double ta, tb;
        double t0;
        double ya;
    };
    const Case cases[] = {
        {"no accepted step yet", -Inf, -Inf, 0.0, 0.0},
        {"t0 equal to t1", -0.1, -0.3, -0.1, 0.0},
        {"t0 equal to t2", -0.1, -0.3, -0.3, 0.0},
        {"t1 equal to t2", -0.2, -0.2, 0.0, 0.0},
        {"history value not finite", -0.1, -0.3, 0.0, Inf},
        {"history value NaN", -0.1, -0.3, 0.0, NaN},
    };
    for (const Case& c : cases) {
        ks::TrapezoidRule s(linear(1));
        s.stepSize(0.5);
        s.reset(initial(1.0, vec({1.0}), vec({-1.0})));
        // The request is taken by the first reset only; the second ignores it even when no step
        // was accepted in between.
        EXPECT_EQ(s.stepSize(), 0.5);
        if (c.ta != -Inf) giveHistory(s, 1.0, c.ta, vec({c.ya}), c.tb, vec({0.0}));
        s.reset(initial(c.t0, vec({1.0}), vec({-1.0})));
        EXPECT_DOUBLE_EQ(s.stepSize(), slope) << c.what;
    }
}

TEST(TrapezoidRuleReset, KnownDirectionScalesTheSlopeAndBuildsTheIterationMatrix)
{
    // dM/dy is given so that its evaluation point is visible; M = I, J = -1 (one equation).
    li::Equations eq = linear(1);
    std::vector<double> seenV;
    eq.mvJacobian = li::MvJacobianSpec(li::MvValuesFcn(
        [&seenV](ks::Vector& v, double, const ks::Vector&, const ks::Vector& w) {
            // Records the vector at which dM/dy is asked for, which is expected to be z with its
            // sign.
            seenV.push_back(w[0]);
            v[0] = 0.25;
            return 0;
        }));
    eq.mass = li::MassSpec(ku::Matrix(dense(1, {2.0})));

    // New integrator: z = h yp0, no dM/dy, no iteration matrix.
    ks::TrapezoidRule s(eq);
    s.stepSize(0.01);
    s.reset(initial(0.0, vec({1.0}), vec({3.0})));
    EXPECT_EQ(Access::z(s)[0], 0.01 * 3.0);
    EXPECT_TRUE(seenV.empty());
    EXPECT_FALSE(Access::miter(s).isFactored());
    EXPECT_EQ(Access::hMiter(s), Inf);

    // Continuing with direction -1: z = -h yp0, dM/dy at z, M + h J + dMv factorised at once.
    giveHistory(s, -1.0, 0.1, vec({1.1}), 0.3, vec({1.3}));
    s.reset(initial(0.0, vec({1.0}), vec({3.0})));
    const double h = s.stepSize();
    EXPECT_EQ(Access::z(s)[0], -(h * 3.0));
    ASSERT_EQ(seenV.size(), 1u);
    EXPECT_EQ(seenV[0], -(h * 3.0));
    EXPECT_TRUE(Access::miter(s).isFactored());
    EXPECT_EQ(Access::hMiter(s), h);
    // The mass is 2, J is -1 and the callback adds 0.25. Backward Euler has gamma 1, so h enters
    // in full, and the direction -1 turns the usual minus before h J into a plus.
    EXPECT_DOUBLE_EQ(denseOf(Access::miter(s).getMatrix())(0, 0), 2.0 + h * -1.0 + 0.25);
    EXPECT_EQ(Access::formula(s), 0);
    EXPECT_EQ(Access::tdir(s), -1.0);
}

TEST(TrapezoidRuleReset, ReadyStateDescribesTheInitialPoint)
{
    ks::TrapezoidRule s(linear(2));
    // Leftovers of an earlier Newton iteration are planted so that the reset has something to
    // clear; a stale rate would otherwise carry over to the new problem.
    Access::rate(s) = 0.5;
    Access::havrate(s) = true;
    Access::newtonFailures(s) = 2;
    s.reset(initial(3.0, vec({1, 2}), vec({3, 4})));
    EXPECT_TRUE(Access::resetDone(s));
    EXPECT_EQ(Access::formula(s), 0);
    EXPECT_EQ(s.timeRange(), std::make_pair(3.0, 3.0));
    EXPECT_EQ(s.state()[0], 1.0);
    EXPECT_EQ(s.state()[1], 2.0);
    EXPECT_TRUE(Access::Jcurrent(s));
    EXPECT_TRUE(Access::Mcurrent(s));
    EXPECT_EQ(Access::rate(s), 0.0);
    EXPECT_FALSE(Access::havrate(s));
    EXPECT_EQ(Access::newtonFailures(s), 0u);
    // The given slope is not carried into the first step as a known end slope. It is still what a
    // derivative query returns below.
    EXPECT_FALSE(Access::slopeKnown(s));
    EXPECT_EQ(Access::slopeEnd(s)[1], 0.0);
    EXPECT_EQ(denseOf(Access::Mtnew(s))(1, 1), 1.0);
    EXPECT_EQ(denseOf(Access::J(s))(1, 1), -1.0);

    // A zero-length range: every t gives the initial point, and out takes n entries.
    for (double t : {3.0, 8.0, -1.0}) {
        ks::Vector out(5);
        s.interpolate(t, out, 0);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], 1.0);
        EXPECT_EQ(out[1], 2.0);
        ks::Vector slope;
        s.interpolate(t, slope, 1);
        ASSERT_EQ(slope.size(), 2u);
        EXPECT_EQ(slope[0], 3.0);
        EXPECT_EQ(slope[1], 4.0);
    }
}

TEST(TrapezoidRuleReset, InputsAreCheckedBeforeAnythingChanges)
{
    // The request of 0.01 must survive each refused reset, as must the -1 and -Inf of an
    // integrator that was never reset.
    ks::TrapezoidRule s(linear(2));
    s.stepSize(0.01);
    const ks::Vector two = vec({1, 2});
    struct Case {
        ks::InitialConditions ic;
        bool sizeError;
    };
    const Case cases[] = {
        {initial(0.0, vec({1}), two), true},
        {initial(0.0, two, vec({1, 2, 3})), true},
        {initial(NaN, two, two), false},
        {initial(Inf, two, two), false},
        {initial(-Inf, two, two), false},
    };
    for (const Case& c : cases) {
        if (c.sizeError) {
            EXPECT_THROW(s.reset(c.ic), Ex<Tarsk::Solver::InitialConditionsIncorrectSize>);
        } else {
            EXPECT_THROW(s.reset(c.ic), Ex<Tarsk::Solver::InvalidTime>);
        }
        EXPECT_EQ(Access::formula(s), -1);
        EXPECT_EQ(Access::t(s), -Inf);
        EXPECT_EQ(s.stepSize(), 0.01);
        EXPECT_FALSE(Access::resetDone(s));
    }
}

TEST(TrapezoidRuleReset, FailedEvaluationsLeaveTheEarlierStepsDone)
{
    // Listed in the order in which reset does its work. Each case checks that the stages before
    // the failing one are complete and the later ones untouched.
    enum Failing { AbsTol, Mass, MassShape, Jacobian, MvJacobian };
    for (Failing failing : {AbsTol, Mass, MassShape, Jacobian, MvJacobian}) {
        li::Equations eq = linear(1);
        eq.mass = li::MassSpec(li::ValuesFcn([failing](ks::Vector& v, double, const ks::Vector&) {
            v[0] = 4.0;
            return failing == Mass ? 1 : 0;
        }));
        if (failing == MassShape) {
            eq.mass = li::MassSpec(li::TimeMatrixFcn([](ku::Matrix& m, double) {
                // Reports success but has the wrong shape, which must count as a failed mass
                // evaluation like a nonzero status.
                m = ku::Matrix(ku::DenseMatrix(2, 2, 1.0));  // not 1 by 1
                return 0;
            }));
        }
        eq.jacobian = li::JacobianSpec(li::MatrixFcn([failing](ku::Matrix& m, double, const ks::Vector&) {
            m = ku::Matrix(dense(1, {-3.0}));
            return failing == Jacobian ? 2 : 0;
        }));
        eq.mvJacobian = li::MvJacobianSpec(li::MvMatrixFcn(
            [failing](ku::Matrix& m, double, const ks::Vector&, const ks::Vector&) {
                m = ku::Matrix(dense(1, {0.5}));
                return failing == MvJacobian ? 3 : 0;
            }));
        if (failing == AbsTol) {
            eq.absTol = li::AbsTolFcn([](ks::Vector& a, double, const ks::Vector&) { a.resize(2, false); });
        }
        ks::TrapezoidRule s(eq);
        s.stepSize(0.01);
        // Makes progress visible: the step size still reads 0.01 if reset stopped before choosing
        // the step and 0.02 if it stopped after.
        s.minStepSize(0.02);         // the chosen step is 0.02
        Access::tdir(s) = 1.0;       // so that every evaluation is reached
        const ks::InitialConditions ic = initial(1.0, vec({2.0}), vec({1.0}));

        switch (failing) {
        case AbsTol:
            // The tolerances come before the step choice but after the new point is stored, so t
            // and y have changed while z is still zero.
            EXPECT_THROW(s.reset(ic), Ex<TR::AbsTolIncorrectSize>);
            EXPECT_EQ(Access::formula(s), 0);
            EXPECT_EQ(Access::t(s), 1.0);
            EXPECT_EQ(Access::y(s)[0], 2.0);
            EXPECT_EQ(s.stepSize(), 0.01);
            EXPECT_EQ(Access::z(s)[0], 0.0);
            EXPECT_EQ(Access::absTol(s)[0], 1e-6);
            break;
        case Mass:
        case MassShape:
            // The step and z = 0.02 * 1 are done by now. Mtnew receives the mass only once the
            // evaluation has succeeded, so it still holds zero.
            EXPECT_THROW(s.reset(ic), Ex<TR::UnableToEvaluateMassMatrix>);
            EXPECT_EQ(s.stepSize(), 0.02);
            EXPECT_EQ(Access::z(s)[0], 0.02);
            EXPECT_FALSE(Access::Mcurrent(s));
            EXPECT_FALSE(Access::Jcurrent(s));
            if (failing == Mass) {
                EXPECT_EQ(denseOf(Access::M(s))(0, 0), 4.0);  // what the callable wrote
                EXPECT_EQ(denseOf(Access::Mtnew(s))(0, 0), 0.0);
            }
            break;
        case Jacobian:
            EXPECT_THROW(s.reset(ic), Ex<TR::UnableToEvaluateJacobian>);
            EXPECT_TRUE(Access::Mcurrent(s));
            EXPECT_EQ(denseOf(Access::Mtnew(s))(0, 0), 4.0);
            EXPECT_FALSE(Access::Jcurrent(s));
            break;
        case MvJacobian:
            // The Jacobian is already stored, but without dM/dy the iteration matrix cannot be
            // formed, so nothing is factorised.
            EXPECT_THROW(s.reset(ic), Ex<TR::UnableToEvaluateMvJacobian>);
            EXPECT_TRUE(Access::Jcurrent(s));
            EXPECT_EQ(denseOf(Access::J(s))(0, 0), -3.0);
            EXPECT_FALSE(Access::miter(s).isFactored());
            EXPECT_EQ(Access::hMiter(s), Inf);
            break;
        }
        // A new integrator stays not ready until a reset succeeds.
        EXPECT_FALSE(Access::resetDone(s));
        ks::Vector out;
        EXPECT_THROW(s.interpolate(1.0, out, 0), Ex<TR::InterpolateWithoutReset>);
        // The reported range comes from the last completed state, so the new t = 1 does not show
        // here.
        EXPECT_EQ(s.timeRange(), std::make_pair(-Inf, -Inf));
    }
}

TEST(TrapezoidRuleReset, MalformedMatrixFormResultsLeaveTheWorkMatrixUsable)
{
    enum Mode { Good, Malformed, FailedMalformed, Throws, FailedWellFormed };
    Mode mode = Good;
    li::Equations eq = linear(1);
    eq.jacobian = li::JacobianSpec(li::MatrixFcn([&mode](ku::Matrix& m, double, const ks::Vector&) {
        if (mode == Good) {
            m = ku::Matrix(dense(1, {-3.0}));
            return 0;
        }
        if (mode == FailedWellFormed) {
            m = ku::Matrix(dense(1, {7.0}));
            return 1;
        }
        // A 2 by 3 matrix cannot serve one equation, whether the callback reports success, reports
        // failure or throws after writing it.
        m = ku::Matrix(ku::DenseMatrix(2, 3, 1.0));
        if (mode == Throws) throw std::runtime_error("jacobian");
        return mode == Malformed ? 0 : 4;
    }));
    ks::TrapezoidRule s(eq);
    s.reset(initial(0.0, vec({1.0}), vec({-1.0})));
    for (Mode m : {Malformed, FailedMalformed, Throws}) {
        mode = m;
        if (m == Throws) {
            EXPECT_THROW(s.reset(initial(0.0, vec({1.0}), vec({-1.0}))), std::runtime_error);
        } else {
            EXPECT_THROW(s.reset(initial(0.0, vec({1.0}), vec({-1.0}))), Ex<TR::UnableToEvaluateJacobian>);
        }
        const ku::DenseMatrix j = denseOf(Access::J(s));
        ASSERT_EQ(j.size1(), 1u) << m;
        ASSERT_EQ(j.size2(), 1u) << m;
        // The former value comes back, not just the shape. Each mode of the loop therefore starts
        // from the same Jacobian.
        EXPECT_EQ(j(0, 0), -3.0) << m;
    }
    // A failure that leaves a well-formed matrix keeps what the callable wrote.
    mode = FailedWellFormed;
    EXPECT_THROW(s.reset(initial(0.0, vec({1.0}), vec({-1.0}))), Ex<TR::UnableToEvaluateJacobian>);
    EXPECT_EQ(denseOf(Access::J(s))(0, 0), 7.0);
}

TEST(TrapezoidRuleReset, ReadyIntegratorStaysReadyAfterAFailedReset)
{
    bool fail = false;
    li::Equations eq = linear(1);
    eq.jacobian = li::JacobianSpec(li::ValuesFcn([&fail](ks::Vector& v, double, const ks::Vector&) {
        v[0] = -1.0;
        return fail ? 1 : 0;
    }));
    ks::TrapezoidRule s(eq);
    s.reset(initial(0.0, vec({1.0}), vec({-1.0})));
    fail = true;
    EXPECT_THROW(s.reset(initial(2.0, vec({5.0}), vec({-1.0}))), Ex<TR::UnableToEvaluateJacobian>);
    EXPECT_TRUE(Access::resetDone(s));
    // The working time has already moved to 2 when the Jacobian fails, but the range and state
    // seen from outside still describe the first reset, so interpolation stays consistent.
    EXPECT_EQ(Access::t(s), 2.0);
    EXPECT_EQ(s.timeRange(), std::make_pair(0.0, 0.0));
    EXPECT_EQ(s.state()[0], 1.0);
    fail = false;
    s.reset(initial(2.0, vec({5.0}), vec({-1.0})));  // no history yet: from the slope again
    // The ratio is 1 / 5 = 0.2, which gives a step of about 0.11.
    EXPECT_DOUBLE_EQ(s.stepSize(), 1.0 / (0.2 / std::sqrt(1e-3) * 1.43));
}

// ---------------------------------------------------------------------------------------------
// Interpolation

TEST(TrapezoidRuleInterpolate, ChecksComeInOrderAndLeaveOutUntouched)
{
    ks::TrapezoidRule s(linear(2));
    ks::Vector out = vec({7.0});
    // The derivative order is checked before readiness: the same order 2 gives the same error
    // before and after the reset.
    EXPECT_THROW(s.interpolate(0.0, out, 2), Ex<TR::InterpolateInvalidDerivativeOrder>);
    EXPECT_THROW(s.interpolate(0.0, out, 0), Ex<TR::InterpolateWithoutReset>);
    EXPECT_THROW(s.interpolate(0.0, out, 1), Ex<TR::InterpolateWithoutReset>);
    s.reset(initial(0.0, vec({1, 2}), vec({3, 4})));
    EXPECT_THROW(s.interpolate(0.0, out, 2), Ex<TR::InterpolateInvalidDerivativeOrder>);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], 7.0);
}

TEST(TrapezoidRuleInterpolate, FirstStepIsAStraightLineInEitherDirection)
{
    for (double dir : {1.0, -1.0}) {
        ks::TrapezoidRule s(linear(1));
        // The initial slope of -5 disagrees with the step on purpose. With no known end slope, the
        // first step takes its secant 1 / 0.1 = 10 at both ends, so the cubic becomes a line.
        s.reset(initial(0.0, vec({0.0}), vec({-5.0})));
        Access::tdir(s) = dir;
        Access::accept(s, 0.1 * dir, vec({1.0}));
        EXPECT_TRUE(Access::slopeKnown(s));
        EXPECT_DOUBLE_EQ(Access::slopeEnd(s)[0], 10.0 * dir);
        ks::Vector out;
        s.interpolate(0.05 * dir, out, 0);
        EXPECT_DOUBLE_EQ(out[0], 0.5);
        s.interpolate(0.025 * dir, out, 0);
        EXPECT_DOUBLE_EQ(out[0], 0.25);
        for (double t : {0.0, 0.03, 0.1}) {
            s.interpolate(t * dir, out, 1);
            EXPECT_DOUBLE_EQ(out[0], 10.0 * dir) << t;
        }
    }
}

TEST(TrapezoidRuleInterpolate, CubicWithZeroEndSlopes)
{
    ks::TrapezoidRule s(linear(1));
    s.reset(initial(0.0, vec({0.0}), vec({0.0})));
    // Writes the interpolation fields directly. The start stays at t = 0 and y = 0 from the reset,
    // so H = 0.1; the raw and the projected end both have to be set, as interior and end queries
    // read different ones.
    Access::tcur(s) = 0.1;
    Access::ynewRaw(s)[0] = 1.0;
    Access::yState(s)[0] = 1.0;
    Access::d0(s)[0] = 0.0;
    Access::d1(s)[0] = 0.0;
    ks::Vector out;
    s.interpolate(0.05, out, 0);
    EXPECT_DOUBLE_EQ(out[0], 0.5);
    s.interpolate(0.05, out, 1);
    // At the middle the slope is 6 s (1 - s) / H = 1.5 / 0.1.
    EXPECT_DOUBLE_EQ(out[0], 15.0);
    // Beyond the step the same cubic 3 s^2 - 2 s^3 (at s = 2: -4, slope -12 / H).
    s.interpolate(0.2, out, 0);
    EXPECT_NEAR(out[0], -4.0, 1e-12);
    s.interpolate(0.2, out, 1);
    EXPECT_NEAR(out[0], -120.0, 1e-10);
    // The end points: stored vectors; the derivative is d0 / H and d1 / H.
    Access::d0(s)[0] = 0.2;
    Access::d1(s)[0] = 0.3;
    s.interpolate(0.0, out, 1);
    EXPECT_DOUBLE_EQ(out[0], 2.0);
    s.interpolate(0.1, out, 1);
    EXPECT_DOUBLE_EQ(out[0], 3.0);
}

TEST(TrapezoidRuleInterpolate, TrapezoidalStepReproducesAQuadratic)
{
    // y = t^2 + 1: with the exact start slope carried in and the end slope from the quadratic
    // through the last three points, the Hermite cubic is the quadratic itself.
    ks::TrapezoidRule s(linear(1));
    s.reset(initial(0.3, vec({1.09}), vec({0.6})));
    Access::tdir(s) = 1.0;
    // The formula decides how the end slope is found: 1 uses the quadratic through (t1, y1), the
    // start and the new point.
    Access::formula(s) = 1;
    Access::t1(s) = 0.2;
    Access::y1(s)[0] = 1.04;
    Access::slopeKnown(s) = true;
    Access::slopeEnd(s)[0] = 0.6;
    Access::accept(s, 0.5, vec({1.25}));
    // The secants are 0.5 and 0.8, their second difference is 0.3 / 0.3 = 1, and the end slope is
    // 0.8 + 0.2 * 1 = 1.
    EXPECT_NEAR(Access::slopeEnd(s)[0], 1.0, 1e-13);
    EXPECT_NEAR(Access::d0(s)[0], 0.2 * 0.6, 1e-15);
    EXPECT_NEAR(Access::d1(s)[0], 0.2 * 1.0, 1e-14);
    ks::Vector out;
    for (double t : {0.3, 0.35, 0.4, 0.47, 0.5}) {
        s.interpolate(t, out, 0);
        EXPECT_NEAR(out[0], t * t + 1.0, 1e-14) << t;
        s.interpolate(t, out, 1);
        EXPECT_NEAR(out[0], 2.0 * t, 1e-13) << t;
    }

    // A following backward Euler step starts from that slope and ends on its secant.
    Access::formula(s) = 0;
    Access::accept(s, 0.6, vec({1.36}));
    EXPECT_NEAR(Access::d0(s)[0], 0.1 * 1.0, 1e-14);
    // The secant is (1.36 - 1.25) / 0.1 = 1.1. The start slope stays the 1.0 left by the
    // trapezoidal step, which keeps the derivative continuous where the steps meet.
    EXPECT_NEAR(Access::slopeEnd(s)[0], 1.1, 1e-12);
    EXPECT_NEAR(Access::d1(s)[0], 0.11, 1e-13);
    s.interpolate(0.5, out, 1);
    EXPECT_NEAR(out[0], 1.0, 1e-12);  // continuous with the step before
}

TEST(TrapezoidRuleInterpolate, ProjectionOnlyForInteriorValues)
{
    li::Equations eq = linear(1);
    std::vector<double> projectedAt;
    eq.projection = li::ProjectionFcn([&projectedAt](ks::Vector& v, double t) {
        projectedAt.push_back(t);
        // An offset this large shows at once whether a value was projected not at all, once or
        // twice.
        v[0] += 100.0;
    });
    ks::TrapezoidRule s(eq);
    s.reset(initial(0.0, vec({0.0}), vec({1.0})));
    Access::tdir(s) = 1.0;
    Access::accept(s, 0.1, vec({1.0}));  // the acceptance projects the new solution once
    ASSERT_EQ(projectedAt.size(), 1u);
    EXPECT_EQ(Access::ynewRaw(s)[0], 1.0);
    EXPECT_EQ(s.state()[0], 101.0);

    ks::Vector out;
    s.interpolate(0.1, out, 0);
    EXPECT_EQ(out[0], 101.0);  // yState exactly
    s.interpolate(0.0, out, 0);
    EXPECT_EQ(out[0], 0.0);  // yprev exactly
    s.interpolate(0.05, out, 1);
    // The derivative query in the interior has not called the projection, and neither have the two
    // end points.
    EXPECT_EQ(projectedAt.size(), 1u);
    s.interpolate(0.05, out, 0);
    ASSERT_EQ(projectedAt.size(), 2u);
    EXPECT_EQ(projectedAt[1], 0.05);
    EXPECT_DOUBLE_EQ(out[0], 100.5);  // the line to the unprojected end, then projected
}

TEST(TrapezoidRuleInterpolate, ProjectionThatResizesIsCaught)
{
    li::Equations eq = linear(2);
    eq.projection = li::ProjectionFcn([](ks::Vector& v, double t) {
        // Resizes strictly inside the step only, so that accept, which projects at 0.1, still goes
        // through and the fault appears in interpolate.
        if (t > 0.0 && t < 0.1) v.resize(5, false);
    });
    ks::TrapezoidRule s(eq);
    s.reset(initial(0.0, vec({0.0, 0.0}), vec({1.0, 1.0})));
    Access::tdir(s) = 1.0;
    Access::accept(s, 0.1, vec({1.0, 1.0}));
    ks::Vector out;
    EXPECT_THROW(s.interpolate(0.05, out, 0), std::length_error);
    // The caller's vector comes back with one entry per equation, not with the five the callback
    // left.
    EXPECT_EQ(out.size(), 2u);
}

TEST(TrapezoidRuleInterpolate, EvaluationAllocatesNothing)
{
    ks::TrapezoidRule s(linear(3));
    s.reset(initial(0.0, vec({0, 1, 2}), vec({1, 1, 1})));
    Access::tdir(s) = 1.0;
    Access::accept(s, 0.1, vec({0.1, 1.1, 2.1}));
    // Sized in advance and before the count begins, because giving an empty vector its entries
    // would allocate. The times cover both ends, the interior and a point beyond the step.
    ks::Vector out(3);
    allocation_counter::Scope scope;
    for (double t : {0.0, 0.02, 0.1, 0.3}) {
        s.interpolate(t, out, 0);
        s.interpolate(t, out, 1);
    }
    EXPECT_EQ(scope.count(), 0u);
}
