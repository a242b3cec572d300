// VariableNdf: the Newton iteration and its recovery, the step (direction, landing, error
// test, rejection, acceptance) and the choice of the next step size and order.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AllocationCounter.hpp"
#include "TestVectors.hpp"
#include "NdfTestProblems.hpp"
#include "linearly_implicit/Miter.hpp"
#include "linearly_implicit/MatrixOps.hpp"
#include "tarsk/kernel/solver.hpp"
#include "tarsk/kernel/solver/VariableNdf.hpp"
#include "tarsk/kernel/util/MatrixFactorTesting.hpp"

namespace ks = tarsk::kernel::solver;
namespace ku = tarsk::kernel::util;
namespace li = tarsk::kernel::solver::linearly_implicit;
namespace tp = ndf_test_problems;

namespace tarsk {
namespace kernel {
namespace solver {

// Reaches the private state of the integrator.
struct VariableNdfTestAccess {
    typedef VariableNdf S;
    static double& tdir(S& s) { return s.tdir; }
    static std::size_t& k(S& s) { return s.k; }
    static std::size_t& maxOrderInForce(S& s) { return s.maxOrderInForce; }
    static std::size_t& stepsSinceHKChange(S& s) { return s.stepsSinceHKChange; }
    static double hLast(const S& s) { return s.hLast; }
    static std::size_t kLast(const S& s) { return s.kLast; }
    static bool& havrate(S& s) { return s.havrate; }
    static double& rate(S& s) { return s.rate; }
    static bool& Jcurrent(S& s) { return s.Jcurrent; }
    static bool& Mcurrent(S& s) { return s.Mcurrent; }
    static Vector& dif(S& s, std::size_t j) { return s.dif[j]; }
    // The interpolation data in force (an unprojected step leaves them in dif and yState).
    static Vector& difInterp(S& s, std::size_t j) { return s.interpolationShared ? s.dif[j] : s.difInterp[j]; }
    static Vector& invwt(S& s) { return s.invwt; }
    static Vector& ypred(S& s) { return s.ypred; }
    static Vector& ynew(S& s) { return s.ynew; }
    static Vector& rhs(S& s) { return s.rhs; }
    static const Vector& ynewRaw(const S& s) { return s.interpolationShared ? s.yState : s.ynewRaw; }
    static double invGa(const S& s, std::size_t k) { return s.invGa[k - 1]; }
    static double erconst(const S& s, std::size_t k) { return s.erconst[k - 1]; }
    static const Matrix& iterationMatrix(const S& s) { return s.miter->getMatrix(); }
    static const Matrix& M(const S& s) { return s.M; }
    static double computeMinStep(const S& s) { return s.computeMinStep(); }

    // Prepares the first iteration matrix without a step: direction +1, psi and the
    // prediction for order 1 and the step size h.
    static void prepareFirstAttempt(S& s, double h)
    {
        s.tdir = 1.0;
        s.setUpIterationMatrix(h);
        s.formPsi(1);
        for (std::size_t i = 0; i < s.n; ++i) s.ypred[i] = s.y[i] + s.dif[0][i];
    }
    static void newton(S& s, double absh, bool& converged, bool& tooSlow)
    {
        s.NewtonIterations(s.t, s.y, absh, s.k, converged, tooSlow);
    }
    static void evaluateFormula(S& s, double& absh, bool& stepReduced) { s.evaluateFormula(s.k, absh, stepReduced); }
    static void computeNextHK(S& s, double& absh, std::size_t& k, double err) { s.computeNextHK(absh, k, err); }
};

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk

using Access = ks::VariableNdfTestAccess;

namespace {

using test_vectors::vec;

ks::InitialConditions ic(double t0, std::initializer_list<double> y0, std::initializer_list<double> yp0)
{
    ks::InitialConditions c;
    c.t0 = t0;
    c.y0 = vec(y0);
    c.yp0 = vec(yp0);
    return c;
}

ku::Matrix dense1(double v)
{
    ku::DenseMatrix m(1, 1);
    m(0, 0) = v;
    return m;
}

// y' = lambda y with a constant Jacobian.
li::Equations linearScalar(double lambda)
{
    li::Equations eq;
    eq.numEquations = std::size_t(1);
    eq.f = li::ValuesFcn([lambda](ks::Vector& out, double, const ks::Vector& y) {
        out[0] = lambda * y[0];
        return 0;
    });
    eq.jacobian = li::JacobianSpec(dense1(lambda));
    return eq;
}

template <class Id>
bool throwsId(const std::function<void()>& action)
{
    try {
        action();
    } catch (const ku::Exception<Id>&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The first step: the closed form of the order-1 formula on y' = lambda y.

TEST(VariableNdfStepFirst, EqualsTheClosedFormOfTheOrderOneFormula)
{
    // With M = 1 and J = lambda the corrector is linear and the Newton iteration solves it
    // exactly: with the predictor ypred = 1 + hs lambda and psi = invGa hs lambda,
    //   d = invGa (hs lambda)^2 / (1 - invGa hs lambda),   y1 = ypred + d.
    const double lambda = -2.0, h = 0.01;
    for (bool bdf : {false, true}) {
        for (double tout : {1.0, -1.0}) {
            ks::VariableNdf s(linearScalar(lambda), bdf);
            s.stepSize(h);
            s.reset(ic(0.0, {1.0}, {lambda}));
            s.step(tout);
            const double hs = tout > 0 ? h : -h;
            const double g = Access::invGa(s, 1);
            const double z = hs * lambda;
            const double expected = 1.0 + z + g * z * z / (1.0 - g * z);
            SCOPED_TRACE(std::string(bdf ? "BDF" : "NDF") + (tout > 0 ? " forward" : " backward"));
            EXPECT_NEAR(s.state()[0], expected, 1e-15);
            EXPECT_EQ(s.timeRange().first, 0.0);
            EXPECT_EQ(s.timeRange().second, hs);
            if (bdf) {
                EXPECT_NEAR(s.state()[0], 1.0 / (1.0 - z), 1e-15);  // backward Euler
            }
            // The iteration matrix 1 - hs invGa lambda: the coefficient of J is positive
            // backwards.
            EXPECT_DOUBLE_EQ(boost::get<ku::DenseMatrix>(Access::iterationMatrix(s))(0, 0), 1.0 - hs * g * lambda);
        }
    }
}

TEST(VariableNdfStepFirst, FixesTheDirection)
{
    ks::VariableNdf s(linearScalar(-1.0), false);
    s.reset(ic(0.0, {1.0}, {-1.0}));
    s.step(-1.0);
    EXPECT_EQ(Access::tdir(s), -1.0);
    EXPECT_TRUE(throwsId<Tarsk::VARIABLENDF::StepInconsistentDirection>([&] { s.step(1.0); }));
    // A continuing reset keeps the direction.
    s.reset(ic(0.0, {1.0}, {-1.0}));
    EXPECT_TRUE(throwsId<Tarsk::VARIABLENDF::StepInconsistentDirection>([&] { s.step(1.0); }));
    s.restart();
    s.reset(ic(0.0, {1.0}, {-1.0}));
    s.step(1.0);
    EXPECT_EQ(Access::tdir(s), 1.0);
}

TEST(VariableNdfStepChecks, ComeInOrderAndChangeNothing)
{
    ks::VariableNdf s(linearScalar(-1.0), false);
    EXPECT_TRUE(throwsId<Tarsk::VARIABLENDF::StepWithoutReset>([&] { s.step(1.0); }));
    s.reset(ic(0.0, {1.0}, {-1.0}));
    EXPECT_TRUE(throwsId<Tarsk::Solver::InvalidTime>([&] { s.step(std::nan("")); }));
    EXPECT_TRUE(throwsId<Tarsk::VARIABLENDF::StepSize0>([&] { s.step(0.0); }));
    EXPECT_EQ(Access::tdir(s), 0.0);  // none of them fixed the direction
    s.step(std::numeric_limits<double>::infinity());
    EXPECT_GT(s.timeRange().second, 0.0);
}

// ---------------------------------------------------------------------------------------------
// Landing and the maximum step, on y' = 0 (every step is accepted with a zero error).

li::Equations zeroProblem()
{
    li::Equations eq;
    eq.numEquations = std::size_t(1);
    eq.f = li::ValuesFcn([](ks::Vector& out, double, const ks::Vector&) {
        out[0] = 0.0;
        return 0;
    });
    eq.jacobian = li::JacobianSpec(dense1(0.0));
    return eq;
}

TEST(VariableNdfStepLanding, StretchesOntoToutOnlyWithinTenPercentAndTheMaximumStep)
{
    struct Case {
        double h, hmax, hmin, tout, tNew;
    };
    const Case cases[] = {
        {1.0, 10.0, 0.0, 1.05, 1.05},  // within 10 %: lands exactly
        {1.0, 10.0, 0.0, 1.09, 1.09},
        {1.0, 10.0, 0.0, 1.1, 1.0},    // 1.1 h == dist: strict test, no landing
        {1.0, 10.0, 0.0, 0.5, 0.5},    // shorter than the step
        {1.0, 1.0, 0.1, 1.05, 1.0},    // dist > hmax: a step of hmax, short of tout
        {2.0, 1.0, 0.5, 1.4, 1.0},     // hmax < dist <= hmin + hmax: a step of hmax
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tout);
        ks::VariableNdf s(zeroProblem(), false);
        s.stepSize(c.h);
        s.maxStepSize(c.hmax);
        s.minStepSize(c.hmin);
        s.reset(ic(0.0, {1.0}, {0.0}));
        s.step(c.tout);
        EXPECT_EQ(s.timeRange().second, c.tNew);
    }
}

TEST(VariableNdfStepLanding, TheStepAfterTheMaximumStepLandsOnTheRest)
{
    ks::VariableNdf s(zeroProblem(), false);
    s.stepSize(1.0);
    s.maxStepSize(1.0);
    s.minStepSize(0.1);
    s.reset(ic(0.0, {1.0}, {0.0}));
    s.step(1.05);
    EXPECT_EQ(s.timeRange().second, 1.0);
    s.step(1.05);
    EXPECT_EQ(s.timeRange().first, 1.0);
    EXPECT_EQ(s.timeRange().second, 1.05);
}

TEST(VariableNdfStepLanding, ANewtonCutClearsTheLanding)
{
    // The first Newton attempt fails; with a constant (current) Jacobian the step is cut by 0.3
    // and ends short of tout.
    auto calls = std::make_shared<int>(0);
    li::Equations eq = zeroProblem();
    eq.f = li::ValuesFcn([calls](ks::Vector& out, double, const ks::Vector&) {
        out[0] = 0.0;
        return (*calls)++ == 0 ? 1 : 0;
    });
    ks::VariableNdf s(eq, false);
    s.stepSize(1.0);
    s.reset(ic(0.0, {1.0}, {0.0}));
    s.step(1.05);
    EXPECT_EQ(s.timeRange().second, 0.3 * 1.05);
    EXPECT_EQ(s.stepSize(), 0.3 * 1.05);  // no change proposed in the first steps
}

// ---------------------------------------------------------------------------------------------
// Newton iteration, on M = 1, J = 0 with a programmed f: the iteration matrix is 1, so the
// correction of iteration i is c f_i - difkp1 (psi = 0 from a zero slope), and f can make it
// any chosen value.

struct ProgrammedF {
    std::vector<double> corrections;  // NaN entry: return status 1
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    double c = 1.0;                   // hs invGa[0]
    double ypred = 1.0;

    int operator()(ks::Vector& out, double, const ks::Vector& y) const
    {
        const std::size_t i = static_cast<std::size_t>((*calls)++);
        const double target = i < corrections.size() ? corrections[i] : 0.0;
        if (std::isnan(target)) return 1;
        out[0] = (target + (y[0] - ypred)) / c;
        return 0;
    }
};

TEST(VariableNdfNewton, RateTestsDecideEachIteration)
{
    const double relTol = 1e-3, tol = 0.5 * relTol;
    const double nan = std::nan("");
    const double a = 10.0 * tol;
    struct Case {
        const char* what;
        std::vector<double> corrections;
        bool havrate;
        double rate;
        bool converged;
        int calls;
        bool havrateAfter;
        double rateAfter;
    };
    const Case cases[] = {
        {"exact prediction: minnrm in iteration 1 keeps the rate", {0.0}, true, 0.3, true, 1, true, 0.3},
        {"a stored rate converges in iteration 1 at errit <= 0.1 tol", {0.04 * tol}, true, 0.5, true, 1, true, 0.5},
        {"a stored rate above 0.1 tol goes on", {0.2 * tol, 0.0}, true, 0.5, true, 2, true, 0.5},
        {"rate 0.5, errit > 4 tol fails in iteration 2", {20.0 * tol, 10.0 * tol}, false, 0.0, false, 2, true, 0.5},
        {"rate 0.5, tol < errit <= 4 tol goes on", {4.0 * tol, 2.0 * tol, 0.0}, false, 0.0, true, 3, true, 0.5},
        {"rate 0.5, 4 tol < errit <= 8 tol: rate^2 left fails in iteration 2", {12.0 * tol, 6.0 * tol, 0.0}, false,
         0.0, false, 2, true, 0.5},
        {"rate 0.5 in iteration 3, 2 tol < errit <= 4 tol: rate^1 left fails", {24.0 * tol, 6.0 * tol, 3.0 * tol, 0.0},
         false, 0.0, false, 3, true, 0.5},
        {"rate 0.25 in iteration 2 leaves 2 tol rate^2 below tol: goes on", {24.0 * tol, 6.0 * tol, 0.0}, false, 0.0,
         true, 3, true, 0.25},
        {"a ratio above 0.9 diverges", {a, 0.95 * a}, false, 0.0, false, 2, false, 0.0},
        {"iteration 4 ends the call, failed", {a, 0.3 * a, 0.15 * a, 0.1275 * a}, false, 0.0, false, 4, true, 0.85},
        {"iteration 4 ends the call, converged", {a, 0.3 * a, 0.15 * a, 0.015 * a}, false, 0.0, true, 4, true, 0.45},
        {"a failing f is a failed iteration", {a, nan}, true, 0.3, false, 2, false, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double h = 0.01;
        ProgrammedF f;
        f.corrections = c.corrections;
        f.c = h;  // BDF: invGa[0] = 1
        li::Equations eq = zeroProblem();
        eq.f = li::ValuesFcn(f);
        ks::VariableNdf s(eq, true);
        s.relTol(relTol);
        s.stepSize(h);
        s.reset(ic(0.0, {1.0}, {0.0}));
        Access::prepareFirstAttempt(s, h);
        Access::havrate(s) = c.havrate;
        Access::rate(s) = c.rate;
        *f.calls = 0;
        bool converged = false, tooSlow = false;
        Access::newton(s, h, converged, tooSlow);
        EXPECT_EQ(converged, c.converged);
        EXPECT_EQ(tooSlow, !c.converged);
        EXPECT_EQ(*f.calls, c.calls);
        EXPECT_EQ(Access::havrate(s), c.havrateAfter);
        EXPECT_NEAR(Access::rate(s), c.rateAfter, 1e-12);
    }
}

// ---------------------------------------------------------------------------------------------
// Newton recovery.

struct CountingJacobian {
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    int operator()(ks::Vector& v, double, const ks::Vector&) const
    {
        ++*calls;
        v[0] = 0.0;
        return 0;
    }
};

TEST(VariableNdfRecovery, AStaleJacobianIsRefreshedWithoutACut)
{
    ProgrammedF f;
    f.corrections = {std::nan("")};  // the first attempt fails, the second converges
    const double h = 0.01;
    f.c = h;
    li::Equations eq = zeroProblem();
    eq.f = li::ValuesFcn(f);
    CountingJacobian jac;
    eq.jacobian = li::JacobianSpec(li::ValuesFcn(jac));
    ks::VariableNdf s(eq, true);
    s.stepSize(h);
    s.reset(ic(0.0, {1.0}, {0.0}));
    Access::prepareFirstAttempt(s, h);
    Access::Jcurrent(s) = false;
    *f.calls = 0;
    *jac.calls = 0;
    ku::MatrixFactorCounts::reset();
    double absh = h;
    bool reduced = true;
    Access::evaluateFormula(s, absh, reduced);
    EXPECT_FALSE(reduced);
    EXPECT_EQ(absh, h);
    EXPECT_EQ(*jac.calls, 1);
    EXPECT_TRUE(Access::Jcurrent(s));
    EXPECT_EQ(ku::MatrixFactorCounts::creates(), 1u);  // rebuilt for the same step
    EXPECT_FALSE(Access::havrate(s));
}

TEST(VariableNdfRecovery, ACurrentJacobianCutsTheStepByPointThreeNotBelowHmin)
{
    const double hmin = 1e-3;
    struct Case {
        double absh;
        double expected;
    };
    const Case cases[] = {{10.0 * hmin, 0.3 * (10.0 * hmin)}, {2.0 * hmin, hmin}};
    for (const Case& c : cases) {
        ProgrammedF f;
        f.corrections = {std::nan("")};
        f.c = c.expected;  // the second attempt runs with the cut step
        li::Equations eq = zeroProblem();
        eq.f = li::ValuesFcn(f);
        ks::VariableNdf s(eq, true);
        s.minStepSize(hmin);
        s.stepSize(c.absh);
        s.reset(ic(0.0, {1.0}, {0.0}));
        Access::prepareFirstAttempt(s, c.absh);
        ASSERT_TRUE(Access::Jcurrent(s));
        Access::stepsSinceHKChange(s) = 5;
        *f.calls = 0;
        double absh = c.absh;
        bool reduced = false;
        Access::evaluateFormula(s, absh, reduced);
        EXPECT_TRUE(reduced);
        EXPECT_EQ(absh, c.expected);
        EXPECT_EQ(Access::hLast(s), c.expected);
        EXPECT_EQ(Access::stepsSinceHKChange(s), 0u);
    }
}

TEST(VariableNdfRecovery, AFailureAtHminThrows)
{
    const double hmin = 1e-3;
    li::Equations eq = zeroProblem();
    eq.f = li::ValuesFcn([](ks::Vector&, double, const ks::Vector&) { return 1; });
    ks::VariableNdf s(eq, true);
    s.minStepSize(hmin);
    s.stepSize(hmin);
    s.reset(ic(0.0, {1.0}, {0.0}));
    Access::prepareFirstAttempt(s, hmin);
    double absh = hmin;
    bool reduced = false;
    EXPECT_TRUE(throwsId<Tarsk::VARIABLENDF::IntegrationToleranceNotMet>(
        [&] { Access::evaluateFormula(s, absh, reduced); }));
    EXPECT_EQ(absh, hmin);
    // Through step: the state of the last accepted step stays.
    EXPECT_TRUE(throwsId<Tarsk::VARIABLENDF::IntegrationToleranceNotMet>([&] { s.step(1.0); }));
    EXPECT_EQ(s.timeRange().second, 0.0);
    EXPECT_EQ(s.state()[0], 1.0);
}

// ---------------------------------------------------------------------------------------------
// Error test and rejection, on y' = F (constant): the Newton iteration gives d = hs F - psi,
// so with y0 = 1 and a zero slope the error estimate is erconst[0] |h F| exactly.

TEST(VariableNdfRejection, FirstRejectionAtOrderOneThenHalving)
{
    const double relTol = 1e-3, h0 = 0.01;
    const double F = 4.0 * relTol / h0;  // BDF, erconst[0] = 1/2: err = 2 relTol at h0
    li::Equations eq = zeroProblem();
    eq.f = li::ValuesFcn([F](ks::Vector& out, double, const ks::Vector&) {
        out[0] = F;
        return 0;
    });
    ks::VariableNdf s(eq, true);
    s.relTol(relTol);
    s.stepSize(h0);
    s.reset(ic(0.0, {1.0}, {0.0}));
    s.step(1.0);
    // First rejection: h0 0.833 (1/2)^(1/2), err 1.18 relTol; the second halves: err 0.59.
    const double h1 = h0 * (0.833 * std::pow(0.5, 0.5));
    const double h2 = 0.5 * h1;
    EXPECT_NEAR(s.timeRange().second, h2, 1e-15);
    EXPECT_NEAR(s.state()[0], 1.0 + h2 * F, 1e-14);
}

TEST(VariableNdfRejection, ABetterLowerOrderIsTakenWithAtMostTheRejectedStep)
{
    // Order 2 on y' = 0 with dif[1] = D: the correction is -D (err = erconst[1] |D| / |ypred|),
    // while dif[1] + difkp1 = 0 makes the order-1 estimate 0, whose step would be unbounded.
    const double relTol = 1e-3, h0 = 0.01, D = 24.0 * relTol;
    ks::VariableNdf s(zeroProblem(), true);
    s.relTol(relTol);
    s.stepSize(h0);
    s.reset(ic(0.0, {1.0}, {0.0}));
    Access::k(s) = 2;
    Access::dif(s, 1)[0] = D;
    s.step(1.0);
    EXPECT_EQ(s.timeRange().second, h0);  // capped at the rejected step size
    EXPECT_EQ(Access::k(s), 1u);
    EXPECT_EQ(Access::kLast(s), 1u);
}

TEST(VariableNdfRejection, AtHminThrowsIntegrationToleranceNotMet)
{
    li::Equations eq = zeroProblem();
    eq.f = li::ValuesFcn([](ks::Vector& out, double, const ks::Vector&) {
        out[0] = 1e6;
        return 0;
    });
    ks::VariableNdf s(eq, true);
    s.minStepSize(0.01);
    s.stepSize(0.01);
    s.reset(ic(0.0, {1.0}, {0.0}));
    EXPECT_TRUE(throwsId<Tarsk::VARIABLENDF::IntegrationToleranceNotMet>([&] { s.step(1.0); }));
    EXPECT_EQ(s.timeRange().second, 0.0);
}

// y' = F for t > T and 0 before, with a zero Jacobian: from y = 1 with a zero slope an attempt
// of order 1 and size h > T has the correction invGa[0] h F exactly (the weight is 1), and one
// with h <= T has none.
li::Equations stepInTime(double F, double T)
{
    li::Equations eq = zeroProblem();
    eq.f = li::ValuesFcn([F, T](ks::Vector& out, double t, const ks::Vector&) {
        out[0] = t > T ? F : 0.0;
        return 0;
    });
    return eq;
}

TEST(VariableNdfRejection, TheFirstCutIsTheOrderOneFactorBoundedBelowByPointOneAndRaisedToHmin)
{
    // First rejection at order 1: h = max(hmin, h0 max(0.1, 0.833 (relTol/err)^(1/2))), and the
    // retry (below T) is accepted with a zero error.
    const double h0 = 1.0, F = 1.0, T = 0.5;
    struct Case {
        const char* what;
        bool bdf;
        double relTol, hmin;
    };
    const Case cases[] = {
        {"the factor 0.1 bounds the cut", true, 1e-3, 0.0},
        {"a cut below hmin is raised to hmin", true, 1e-3, 0.25},
        {"above the bound, BDF", true, 1.0 / 16.0, 0.0},
        {"above the bound, NDF", false, 1.0 / 16.0, 0.0},
        {"above the bound and above hmin", false, 1.0 / 16.0, 0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ks::VariableNdf s(stepInTime(F, T), c.bdf);
        s.relTol(c.relTol);
        s.minStepSize(c.hmin);
        s.stepSize(h0);
        s.reset(ic(0.0, {1.0}, {0.0}));
        s.step(50.0);
        const double err = Access::erconst(s, 1) * (Access::invGa(s, 1) * h0 * F);
        ASSERT_GT(err, c.relTol);
        const double q = 0.833 * std::pow(c.relTol / err, 1.0 / 2.0);
        const double expected = std::max(c.hmin, h0 * std::max(0.1, q));
        ASSERT_LE(expected, T);
        EXPECT_NEAR(s.timeRange().second, expected, 1e-15);
        EXPECT_EQ(s.state()[0], 1.0);
        EXPECT_EQ(Access::k(s), 1u);
    }
}

TEST(VariableNdfRejection, TheLowerOrderCandidateHasItsOwnBiasAndExponent)
{
    // BDF of order 2 on y' = F from y = 1 with dif[0] = 0 and dif[1] = D: the correction is
    // d = invGa[1] h F - D (psi = D), so err = erconst[1] |d| and the order-1 estimate is
    // erconst[0] |dif[1] + d| = erconst[0] invGa[1] h F. With hopt = h max(0.1, 0.833
    // (relTol/err)^(1/3)) and hkm1 = h max(0.1, 0.769 (relTol/errkm1)^(1/2)), the order drops
    // when hkm1 > hopt, to a step of at most h.
    const double relTol = 1e-3, h = 0.01;
    struct Case {
        const char* what;
        double F, D;
        bool drops;
    };
    const Case cases[] = {
        {"order 1 wins below the rejected step", 0.192, -0.02272, true},
        {"order 2 keeps its step; the second rejection halves it", 1.2, 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double F = c.F;
        li::Equations eq = zeroProblem();
        eq.f = li::ValuesFcn([F](ks::Vector& out, double, const ks::Vector&) {
            out[0] = F;
            return 0;
        });
        ks::VariableNdf s(eq, true);
        s.relTol(relTol);
        s.stepSize(h);
        s.reset(ic(0.0, {1.0}, {0.0}));
        Access::k(s) = 2;
        Access::dif(s, 1)[0] = c.D;
        s.step(1.0);

        const double a = Access::invGa(s, 2) * h * F;
        const double err = Access::erconst(s, 2) * std::fabs(a - c.D);
        const double errkm1 = Access::erconst(s, 1) * a;
        const double hopt = h * std::max(0.1, 0.833 * std::pow(relTol / err, 1.0 / 3.0));
        const double hkm1 = h * std::max(0.1, 0.769 * std::pow(relTol / errkm1, 1.0 / 2.0));
        ASSERT_GT(err, relTol);
        ASSERT_EQ(hkm1 > hopt, c.drops);
        if (c.drops) {
            ASSERT_LT(hkm1, h);
            // The retry at order 1: erconst[0] hkm1 F is within the tolerance.
            ASSERT_LE(Access::erconst(s, 1) * hkm1 * F, relTol);
            EXPECT_NEAR(s.timeRange().second, hkm1, 1e-15);
            EXPECT_EQ(Access::k(s), 1u);
        } else {
            // The retry at order 2 and hopt: erconst[1] invGa[1] hopt F is still too large.
            ASSERT_GT(Access::erconst(s, 2) * Access::invGa(s, 2) * hopt * F, relTol);
            EXPECT_NEAR(s.timeRange().second, 0.5 * hopt, 1e-15);
            EXPECT_EQ(Access::k(s), 2u);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Order and step-size choice after acceptance, on prepared differences with unit weights.

TEST(VariableNdfNextHK, WaitsForKPlusTwoStepsAndPrefersTheCurrentThenTheLowerOrder)
{
    const double relTol = 1e-3;
    ks::VariableNdf s(zeroProblem(), false);
    s.relTol(relTol);
    s.reset(ic(0.0, {1.0}, {0.0}));
    Access::maxOrderInForce(s) = 5;
    Access::invwt(s)[0] = 1.0;
    auto setDif = [&](std::size_t j, double v) { Access::dif(s, j)[0] = v; };
    for (std::size_t j = 0; j < 7; ++j) setDif(j, 0.0);

    struct Case {
        const char* what;
        std::size_t k, counter;
        double err;
        double difKm1, difKp1;  // dif[k-1] and dif[k+1]
        double absh;            // expected
        std::size_t kNext;
        std::size_t counterAfter;
    };
    const double big = 1.0;
    const Case cases[] = {
        {"c < k + 2: nothing changes", 1, 1, 0.0, 0.0, 0.0, 1.0, 1, 2},
        {"c = k + 2, err 0: tenfold, the current order wins the tie", 1, 2, 0.0, 0.0, 0.0, 10.0, 1, 3},
        {"lowering beats raising in a tie", 2, 10, big, 0.0, 0.0, 10.0, 1, 7},
        {"raising when it alone is better", 2, 10, big, big, 0.0, 10.0, 3, 7},
        {"k = maxOrderInForce never raises", 5, 10, big, big, 0.0, 1.0, 5, 7},
        {"k = 1 never lowers", 1, 10, big, 0.0, big, 1.0, 1, 7},
        {"no gain: the step never shrinks", 3, 10, big, big, big, 1.0, 3, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t j = 0; j < 7; ++j) setDif(j, 0.0);
        setDif(c.k - 1, c.difKm1);
        setDif(c.k + 1, c.difKp1);
        Access::stepsSinceHKChange(s) = c.counter;
        double absh = 1.0;
        std::size_t k = c.k;
        Access::computeNextHK(s, absh, k, c.err);
        EXPECT_DOUBLE_EQ(absh, c.absh);
        EXPECT_EQ(k, c.kNext);
        EXPECT_EQ(Access::stepsSinceHKChange(s), c.counterAfter);
    }
}

TEST(VariableNdfNextHK, EachCandidateHasItsOwnBiasAndExponent)
{
    // BDF (erconst[p-1] = 1/(p+1)) with unit weights, k = 2 and err = relTol, so hopt =
    // absh/1.2: h_p = absh / (bias_p (est_p/relTol)^(1/(p+1))) with biases 1.3 for k-1 and 1.4
    // for k+1, est_{k-1} = dif[1]/2 and est_{k+1} = dif[3]/4.
    const double relTol = 1e-3;
    ks::VariableNdf s(zeroProblem(), true);
    s.relTol(relTol);
    s.reset(ic(0.0, {1.0}, {0.0}));
    Access::maxOrderInForce(s) = 5;
    Access::invwt(s)[0] = 1.0;
    struct Case {
        const char* what;
        double estKm1, estKp1;  // in units of relTol
        std::size_t kNext;
    };
    const Case cases[] = {
        {"order k-1 wins", 1.0 / 4.0, 100.0, 1},
        {"order k+1 wins", 100.0, 1.0 / 16.0, 3},
        {"order k-1 wins, another ratio", 1.0 / 9.0, 1.0, 1},
        {"order k+1 wins, another ratio", 1.0, 1.0 / 81.0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t j = 0; j < 7; ++j) Access::dif(s, j)[0] = 0.0;
        Access::dif(s, 1)[0] = 2.0 * c.estKm1 * relTol;
        Access::dif(s, 3)[0] = 4.0 * c.estKp1 * relTol;
        Access::stepsSinceHKChange(s) = 10;
        double absh = 1.0;
        std::size_t k = 2;
        Access::computeNextHK(s, absh, k, relTol);
        const double estKm1 = Access::dif(s, 1)[0] * Access::erconst(s, 1);
        const double estKp1 = Access::dif(s, 3)[0] * Access::erconst(s, 3);
        const double hopt = 1.0 / 1.2;
        const double hkm1 = 1.0 / std::max(0.1, 1.3 * std::pow(estKm1 / relTol, 1.0 / 2.0));
        const double hkp1 = 1.0 / std::max(0.1, 1.4 * std::pow(estKp1 / relTol, 1.0 / 4.0));
        const double expected = c.kNext == 1 ? hkm1 : hkp1;
        ASSERT_GT(expected, hopt);
        ASSERT_GT(expected, c.kNext == 1 ? hkp1 : hkm1);
        EXPECT_DOUBLE_EQ(absh, expected);
        EXPECT_EQ(k, c.kNext);
    }
}

TEST(VariableNdfNextHK, NothingChangesInTheFirstTwoStepsAfterReset)
{
    ks::VariableNdf s(linearScalar(-1.0), false);
    s.relTol(1e-6);
    s.stepSize(1e-3);
    s.reset(ic(0.0, {1.0}, {-1.0}));
    s.step(1.0);
    EXPECT_EQ(s.stepSize(), 1e-3);
    EXPECT_EQ(Access::k(s), 1u);
    s.step(1.0);
    EXPECT_EQ(s.stepSize(), 1e-3);
    EXPECT_EQ(Access::k(s), 1u);
    s.step(1.0);
    EXPECT_TRUE(s.stepSize() != 1e-3 || Access::k(s) != 1u);
}

TEST(VariableNdfNextHK, TheOrderRisesOnASmoothProblemAtATightTolerance)
{
    for (bool bdf : {false, true}) {
        li::Equations eq = linearScalar(-1.0);
        eq.absTol = li::AbsTolFcn([](ks::Vector& a, double, const ks::Vector&) {
            a.resize(1);
            a[0] = 1e-12;
        });
        ks::VariableNdf s(eq, bdf);
        s.relTol(1e-8);
        s.reset(ic(0.0, {1.0}, {-1.0}));
        std::size_t highest = 0;
        while (s.timeRange().second != 10.0) {
            s.step(10.0);
            highest = std::max(highest, Access::k(s));
        }
        EXPECT_GE(highest, 4u);
        EXPECT_NEAR(s.state()[0], std::exp(-10.0), 1e-8);
    }
}

// ---------------------------------------------------------------------------------------------
// Acceptance: projected and unprojected differences.

TEST(VariableNdfAcceptance, DifferencesFollowTheProjectedSolutionAndInterpolationTheRawOne)
{
    for (bool project : {false, true}) {
        li::Equations eq = linearScalar(-1.0);
        if (project) {
            eq.projection = li::ProjectionFcn([](ks::Vector& y, double) { y[0] = y[0] + 1e-3; });
        }
        ks::VariableNdf s(eq, false);
        s.reset(ic(0.0, {1.0}, {-1.0}));
        s.step(1.0);
        s.step(1.0);
        const std::size_t k = Access::k(s);
        const double shift = s.state()[0] - Access::ynewRaw(s)[0];
        EXPECT_NEAR(shift, project ? 1e-3 : 0.0, 1e-15);
        // The projection moves every difference of order up to k+1 by the shift.
        for (std::size_t j = 0; j <= k; ++j) {
            EXPECT_NEAR(Access::dif(s, j)[0] - Access::difInterp(s, j)[0], shift, 1e-15) << j;
        }
        // Interpolation at the ends returns the stored solutions exactly.
        const ks::Vector previous = s.state();
        s.step(1.0);
        ks::Vector out(1);
        s.interpolate(s.timeRange().second, out, 0);
        EXPECT_EQ(out[0], s.state()[0]);
        s.interpolate(s.timeRange().first, out, 0);
        EXPECT_EQ(out[0], previous[0]);
    }
}

TEST(VariableNdfAcceptance, ATimeDependentMassIsCarriedToTheNewTimeAndAStateDependentOneGoesStale)
{
    {
        tp::Problem p = tp::timeDependentMass();
        ks::VariableNdf s(p.equations, false);
        s.reset(tp::initialConditions(p));
        s.step(1.0);
        ks::Vector m(9);
        tp::tdMass(m, s.timeRange().second);
        const ku::DenseMatrix& M = boost::get<ku::DenseMatrix>(Access::M(s));
        for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(M.data()[i], m[i]) << i;
        EXPECT_TRUE(Access::Mcurrent(s));
    }
    {
        tp::Problem p = tp::stateDependentMass();
        ks::VariableNdf s(p.equations, false);
        s.reset(tp::initialConditions(p));
        s.step(1.0);
        EXPECT_FALSE(Access::Mcurrent(s));
        EXPECT_FALSE(Access::Jcurrent(s));
    }
}

// ---------------------------------------------------------------------------------------------
// Steps that cannot advance end in IntegrationToleranceNotMet.

TEST(VariableNdfStepCannotAdvance, AStepThatLeavesTUnchangedIsNotAccepted)
{
    // f fails unless the step has vanished against t: the cuts go on until t + hs == t.
    for (double t0 : {1.0, 0.0}) {
        SCOPED_TRACE(t0);
        li::Equations eq = zeroProblem();
        eq.f = li::ValuesFcn([t0](ks::Vector& out, double t, const ks::Vector&) {
            out[0] = 0.0;
            return t == t0 ? 0 : 1;
        });
        ks::VariableNdf s(eq, true);
        s.minStepSize(1e-320);
        if (t0 == 0.0) s.minStepSize(0.0);  // hmin = 16 eps |t| = 0: the step underflows to 0
        s.stepSize(0.1);
        s.reset(ic(t0, {1.0}, {0.0}));
        EXPECT_TRUE(throwsId<Tarsk::VARIABLENDF::IntegrationToleranceNotMet>([&] { s.step(t0 + 1.0); }));
        EXPECT_EQ(s.timeRange().second, t0);
    }
}

TEST(VariableNdfStepCannotAdvance, AnInfiniteStepIsNotAttempted)
{
    ks::VariableNdf s(zeroProblem(), false);
    s.maxStepSize(std::numeric_limits<double>::infinity());
    s.reset(ic(0.0, {1.0}, {0.0}));  // a zero slope: the initial step is hmax
    EXPECT_TRUE(throwsId<Tarsk::VARIABLENDF::IntegrationToleranceNotMet>(
        [&] { s.step(std::numeric_limits<double>::infinity()); }));
    EXPECT_EQ(s.timeRange().second, 0.0);
}

// ---------------------------------------------------------------------------------------------
// Copies, cost of a step, sparse problems.

TEST(VariableNdfClone, ContinuesBitForBit)
{
    tp::Problem p = tp::robertson(false);
    ks::VariableNdf s(p.equations, false);
    s.reset(tp::initialConditions(p));
    for (int i = 0; i < 20; ++i) s.step(p.tEnd);
    boost::shared_ptr<ks::Solver> c = s.clone();
    for (int i = 0; i < 50; ++i) {
        s.step(p.tEnd);
        c->step(p.tEnd);
        ASSERT_EQ(s.timeRange(), c->timeRange());
        for (std::size_t j = 0; j < 3; ++j) ASSERT_EQ(s.state()[j], c->state()[j]);
    }
}

TEST(VariableNdfCost, AStepWithUnchangedSizeAndOrderCostsNoFactorisationAndNoAllocation)
{
    // A constant Jacobian with the identity mass, a compressed Jacobian, a time-dependent mass.
    for (int which : {0, 1, 2}) {
        const bool compressed = which == 1;
        tp::Problem p = which == 0 ? tp::linearStiff() : which == 1 ? tp::robertson(true) : tp::timeDependentMass();
        std::shared_ptr<int> jacobianCalls = std::make_shared<int>(0);
        if (which == 2) {
            p.equations.jacobian = li::JacobianSpec(
                li::ValuesFcn([jacobianCalls](ks::Vector& v, double t, const ks::Vector& y) {
                    ++*jacobianCalls;
                    return tp::tdMassJacobian(v, t, y);
                }));
        }
        if (compressed) {
            p.equations.jacobian = li::JacobianSpec(
                li::ValuesFcn([jacobianCalls](ks::Vector& v, double t, const ks::Vector& y) {
                    ++*jacobianCalls;
                    return tp::robertsonJacobianSparse(v, t, y);
                }),
                tp::robertsonPattern());
        }
        ks::VariableNdf s(p.equations, false);
        s.reset(tp::initialConditions(p));
        int checked = 0;
        for (int i = 0; i < 300 && s.timeRange().second != p.tEnd; ++i) {
            const double h = s.stepSize();
            const std::size_t k = Access::k(s);
            const bool unchanged = h == Access::hLast(s) && k == Access::kLast(s);
            ku::MatrixFactorCounts::reset();
            *jacobianCalls = 0;
            allocation_counter::Scope scope;
            s.step(p.tEnd);
            const std::size_t allocations = scope.count();
            // No rejection, cut or Jacobian refresh in the step: it kept (h, k) throughout.
            if (unchanged && *jacobianCalls == 0 && Access::kLast(s) == k && Access::hLast(s) == h) {
                ++checked;
                EXPECT_EQ(ku::MatrixFactorCounts::creates(), 0u);
                EXPECT_EQ(allocations, 0u);
            }
        }
        EXPECT_GT(checked, 20);
    }
}

TEST(VariableNdfCost, TheFirstStepAfterResetAllocatesNothing)
{
    // The first iteration matrix and its factor get their storage in reset: the first step
    // allocates nothing, for a dense and a compressed Jacobian, after construction, in a clone
    // made after reset, and after a restart. The compressed form is ordered once.
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed);
        tp::Problem p = tp::robertson(compressed);
        ks::VariableNdf s(p.equations, false);
        s.reset(tp::initialConditions(p));
        boost::shared_ptr<ks::Solver> c = s.clone();
        for (ks::Solver* solver : {static_cast<ks::Solver*>(&s), c.get()}) {
            ku::MatrixFactorCounts::reset();
            std::size_t allocations;
            {
                allocation_counter::Scope scope;
                solver->step(p.tEnd);
                allocations = scope.count();
            }
            EXPECT_EQ(allocations, 0u);
            EXPECT_GE(ku::MatrixFactorCounts::creates(), 1u);
            EXPECT_EQ(ku::MatrixFactorCounts::analyses(), compressed ? 1u : 0u);
        }
        EXPECT_EQ(s.timeRange(), c->timeRange());
        for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(s.state()[j], c->state()[j]);

        s.restart();
        s.reset(tp::initialConditions(p));
        std::size_t allocations;
        {
            allocation_counter::Scope scope;
            s.step(p.tEnd);
            allocations = scope.count();
        }
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(s.timeRange(), c->timeRange());
    }
}

TEST(VariableNdfCost, ACompressedProblemIsFactorisedAsACompressedMatrix)
{
    tp::Problem p = tp::robertson(true);
    ks::VariableNdf s(p.equations, true);
    s.reset(tp::initialConditions(p));
    for (int i = 0; i < 30; ++i) {
        s.step(p.tEnd);
        ASSERT_TRUE(li::isCompressed(Access::iterationMatrix(s)));
    }
    // The dense Jacobian gives the same integration.
    tp::Problem q = tp::robertson(false);
    ks::VariableNdf d(q.equations, true);
    d.reset(tp::initialConditions(q));
    for (int i = 0; i < 30; ++i) d.step(q.tEnd);
    EXPECT_FALSE(li::isCompressed(Access::iterationMatrix(d)));
    EXPECT_NEAR(d.state()[0], s.state()[0], 1e-9);
}

// ---------------------------------------------------------------------------------------------
// Each condition of the integrator reaches the host as its own exception type.

template <class Id>
std::pair<std::string, bool> condition(const std::function<void()>& action)
{
    bool ok = false;
    std::string name;
    try {
        action();
    } catch (const ku::Exception<Id>& e) {
        ok = true;
        name = e.identifier();
    } catch (...) {
    }
    return {name, ok};
}

TEST(VariableNdfConditions, EachReachesTheHostAsItsOwnType)
{
    namespace V = Tarsk::VARIABLENDF;
    auto fresh = [] { return std::make_shared<ks::VariableNdf>(linearScalar(-1.0), false); };
    auto ready = [&] {
        auto s = fresh();
        s->reset(ic(0.0, {1.0}, {-1.0}));
        return s;
    };
    auto failing = [](int which) {
        li::Equations eq = linearScalar(-1.0);
        auto fail = [](ks::Vector&, double, const ks::Vector&) { return 1; };
        if (which == 0) eq.mass = li::MassSpec(li::ValuesFcn(fail));
        if (which == 1) eq.jacobian = li::JacobianSpec(li::ValuesFcn(fail));
        if (which == 2) {
            eq.mass = li::MassSpec(li::ValuesFcn([](ks::Vector& v, double, const ks::Vector&) {
                v[0] = 1.0;
                return 0;
            }));
            eq.mvJacobian = li::MvJacobianSpec(
                li::MvValuesFcn([](ks::Vector&, double, const ks::Vector&, const ks::Vector&) { return 1; }));
        }
        if (which == 3) {
            eq.absTol = li::AbsTolFcn([](ks::Vector& a, double, const ks::Vector&) { a.resize(2); });
        }
        return std::make_shared<ks::VariableNdf>(eq, false);
    };
    const std::vector<std::pair<std::string, bool>> results = {
        condition<V::StepWithoutReset>([&] { fresh()->step(1.0); }),
        condition<V::StepSize0>([&] { ready()->step(0.0); }),
        condition<V::StepInconsistentDirection>([&] {
            auto s = ready();
            s->step(1.0);
            s->step(-1.0);
        }),
        condition<V::IntegrationToleranceNotMet>([&] {
            li::Equations eq = linearScalar(-1.0);
            eq.f = li::ValuesFcn([](ks::Vector&, double, const ks::Vector&) { return 1; });
            ks::VariableNdf s(eq, false);
            s.reset(ic(1.0, {1.0}, {-1.0}));
            s.step(2.0);
        }),
        condition<V::InterpolateInvalidDerivativeOrder>([&] {
            ks::Vector out(1);
            fresh()->interpolate(0.0, out, 2);
        }),
        condition<V::InterpolateWithoutReset>([&] {
            ks::Vector out(1);
            fresh()->interpolate(0.0, out, 0);
        }),
        condition<V::RelTolTooSmall>([&] { fresh()->relTol(1e-20); }),
        condition<V::InvalidMaxStepSize>([&] { fresh()->maxStepSize(0.0); }),
        condition<V::InvalidStepSize>([&] { fresh()->stepSize(0.0); }),
        condition<V::AbsTolIncorrectSize>([&] { failing(3)->reset(ic(0.0, {1.0}, {-1.0})); }),
        condition<V::UnableToEvaluateMassMatrix>([&] { failing(0)->reset(ic(0.0, {1.0}, {-1.0})); }),
        condition<V::UnableToEvaluateJacobian>([&] { failing(1)->reset(ic(0.0, {1.0}, {-1.0})); }),
        condition<V::UnableToEvaluateMvJacobian>([&] {
            auto s = failing(2);
            s->reset(ic(0.0, {1.0}, {-1.0}));
            s->step(1.0);
        }),
        condition<V::InvalidMaxOrder>([&] { fresh()->maxOrder(6); }),
    };
    const char* const names[] = {"StepWithoutReset",
                                 "StepSize0",
                                 "StepInconsistentDirection",
                                 "IntegrationToleranceNotMet",
                                 "InterpolateInvalidDerivativeOrder",
                                 "InterpolateWithoutReset",
                                 "RelTolTooSmall",
                                 "InvalidMaxStepSize",
                                 "InvalidStepSize",
                                 "AbsTolIncorrectSize",
                                 "UnableToEvaluateMassMatrix",
                                 "UnableToEvaluateJacobian",
                                 "UnableToEvaluateMvJacobian",
                                 "InvalidMaxOrder"};
    ASSERT_EQ(results.size(), 14u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_TRUE(results[i].second) << names[i];
        EXPECT_EQ(results[i].first, std::string("Tarsk:VARIABLENDF:") + names[i]);
    }
}

}  // namespace
