// TrapezoidRule against known solutions: the global error at the end of an integration falls
// with the tolerance, for linear problems, stiff kinetics (an ODE and its index-1 DAE form with
// a singular mass), a time-dependent mass and a state-dependent mass with its dM/dy.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TrapezoidStepTesting.hpp"

using namespace trapezoid_testing;

namespace {

struct Outcome {
    double error = 0.0;  // largest |y_i - ref_i| / (|ref_i| + floor)
    int steps = 0;
};

// Integrates to tend at relative tolerance rtol and absolute tolerance atol (set through the
// callback), and measures the end value against ref.
Outcome integrate(li::Equations eq, const ks::Vector& y0, const ks::Vector& yp0, double tend, double rtol,
              double atol, const std::vector<double>& ref, double floor)
{
    eq.absTol = li::AbsTolFcn([atol](ks::Vector& tol, double, const ks::Vector&) {
        std::fill(tol.begin(), tol.end(), atol);
    });
    ks::TrapezoidRule s(eq);
    s.relTol(rtol);
    s.reset(initial(0.0, y0, yp0));
    Outcome run;
    while (s.timeRange().second != tend) {
        s.step(tend);
        ++run.steps;
        if (run.steps > 2000000) break;
    }
    for (std::size_t i = 0; i < ref.size(); ++i) {
        run.error = std::max(run.error, std::fabs(s.state()[i] - ref[i]) / (std::fabs(ref[i]) + floor));
    }
    return run;
}

struct Case {
    std::string name;
    li::Equations eq;
    ks::Vector y0;
    ks::Vector yp0;
    double tend;
    std::vector<double> ref;
    double floor;           // absolute floor of the error measure
    double atolOverRtol;    // atol = rtol * this
    std::vector<double> tolerances;
    double loosestBound;    // error allowed at the loosest tolerance
};

li::Equations withNumJac(li::Equations eq)
{
    li::NumJacHelper::create(eq);
    return eq;
}

// Robertson kinetics.
int robertson(ks::Vector& out, double, const ks::Vector& y)
{
    out[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
    out[1] = 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] * y[1];
    out[2] = 3e7 * y[1] * y[1];
    return 0;
}

int robertsonJacobian(ks::Vector& v, double, const ks::Vector& y)
{
    // Dense, column-major.
    v[0] = -0.04;
    v[1] = 0.04;
    v[2] = 0.0;
    v[3] = 1e4 * y[2];
    v[4] = -1e4 * y[2] - 6e7 * y[1];
    v[5] = 6e7 * y[1];
    v[6] = 1e4 * y[1];
    v[7] = -1e4 * y[1];
    v[8] = 0.0;
    return 0;
}

// The algebraic form: the third equation is y1 + y2 + y3 = 1 with a zero row of the mass.
int robertsonDae(ks::Vector& out, double, const ks::Vector& y)
{
    out[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
    out[1] = 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] * y[1];
    out[2] = y[0] + y[1] + y[2] - 1.0;
    return 0;
}

int robertsonDaeJacobian(ks::Vector& v, double t, const ks::Vector& y)
{
    robertsonJacobian(v, t, y);
    v[2] = 1.0;
    v[5] = 1.0;
    v[8] = 1.0;
    return 0;
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    {
        Problem p = exponential(-1.0);
        all.push_back({"y' = -y", p.eq, vec({1.0}), vec({-1.0}), 2.0, {std::exp(-2.0)}, 0.0, 1e-3,
                       {1e-3, 1e-5, 1e-7}, 1e-2});
    }
    {
        // y1' = y2, y2' = -y1 from (1, 0): (cos t, -sin t).
        li::Equations eq;
        eq.numEquations = std::size_t(2);
        eq.f = li::ValuesFcn([](ks::Vector& out, double, const ks::Vector& y) {
            out[0] = y[1];
            out[1] = -y[0];
            return 0;
        });
        eq.jacobian = li::JacobianSpec(ku::Matrix(dense(2, 2, {0.0, 1.0, -1.0, 0.0})));
        all.push_back({"rotation", eq, vec({1.0, 0.0}), vec({0.0, -1.0}), 5.0, {std::cos(5.0), -std::sin(5.0)}, 1.0,
                       1e-3, {1e-3, 1e-5, 1e-7}, 5e-2});
    }
    {
        // Robertson to t = 1e5; reference rober_1e5 of reference_solutions.json.
        li::Equations eq;
        eq.numEquations = std::size_t(3);
        eq.f = li::ValuesFcn(robertson);
        eq.jacobian = li::JacobianSpec(li::ValuesFcn(robertsonJacobian));
        const ks::Vector y0 = vec({1.0, 0.0, 0.0});
        all.push_back({"Robertson", eq, y0, slopeOf(eq, 0.0, y0), 1e5,
                       {0.01786592114209986, 7.274751468436496e-08, 0.9821340061103832}, 1e-9, 1e-6,
                       {1e-3, 1e-5}, 5e-2});
    }
    {
        // The same kinetics as an index-1 DAE with the singular mass diag(1, 1, 0); reference
        // rober_dae of reference_solutions.json.
        li::Equations eq;
        eq.numEquations = std::size_t(3);
        eq.f = li::ValuesFcn(robertsonDae);
        eq.jacobian = li::JacobianSpec(li::ValuesFcn(robertsonDaeJacobian));
        eq.mass = li::MassSpec(ku::Matrix(dense(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 0})));
        all.push_back({"Robertson DAE", eq, vec({1.0, 0.0, 0.0}), vec({-0.04, 0.04, 0.0}), 1e5,
                       {0.01786592114209996, 7.274751468436525e-08, 0.9821340061103854}, 1e-9, 1e-6,
                       {1e-3, 1e-5}, 5e-2});
    }
    {
        // Time-dependent full mass (tdmass of reference_solutions.json): y = (cos t, sin t,
        // exp(-t/5)), f = M(t) g(y).
        auto mass = [](double t, double* m) {  // row-major 3 by 3
            const double v[9] = {1.0 + 0.5 * std::sin(t), 0.5 * std::cos(t), 0.25,
                                 -0.5 * std::cos(t), 1.0 + 0.5 * std::cos(t), 0.25 * std::sin(2.0 * t),
                                 -0.25, -0.25 * std::sin(2.0 * t), 2.0 - std::exp(-t)};
            std::copy(v, v + 9, m);
        };
        li::Equations eq;
        eq.numEquations = std::size_t(3);
        eq.f = li::ValuesFcn([mass](ks::Vector& out, double t, const ks::Vector& y) {
            double m[9];
            mass(t, m);
            const double r = y[0] * y[0] + y[1] * y[1];
            const double g[3] = {-y[1] * r, y[0] * r, -0.2 * y[2] * r};
            for (int i = 0; i < 3; ++i) out[i] = m[3 * i] * g[0] + m[3 * i + 1] * g[1] + m[3 * i + 2] * g[2];
            return 0;
        });
        eq.mass = li::MassSpec(li::TimeValuesFcn([mass](ks::Vector& values, double t) {
            double m[9];
            mass(t, m);
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 3; ++i) values[3 * j + i] = m[3 * i + j];
            return 0;
        }));
        all.push_back({"time-dependent mass", withNumJac(eq), vec({1.0, 0.0, 1.0}), vec({0.0, 1.0, -0.2}), 10.0,
                       {-0.8390715290764524, -0.5440211108893698, 0.1353352832366127}, 1e-3, 1e-3,
                       {1e-3, 1e-5}, 5e-2});
    }
    {
        // State-dependent mass M(y) = diag(1 + y1^2, 1), f = M(y) (-y2, y1): y = (cos t, sin t);
        // d(M(y) v)/dy = [[2 y1 v1, 0], [0, 0]].
        li::Equations eq;
        eq.numEquations = std::size_t(2);
        eq.f = li::ValuesFcn([](ks::Vector& out, double, const ks::Vector& y) {
            out[0] = (1.0 + y[0] * y[0]) * -y[1];
            out[1] = y[0];
            return 0;
        });
        eq.mass = li::MassSpec(li::ValuesFcn([](ks::Vector& values, double, const ks::Vector& y) {
            values[0] = 1.0 + y[0] * y[0];
            values[1] = 0.0;
            values[2] = 0.0;
            values[3] = 1.0;
            return 0;
        }));
        eq.mvJacobian = li::MvJacobianSpec(
            li::MvValuesFcn([](ks::Vector& values, double, const ks::Vector& y, const ks::Vector& v) {
                values[0] = 2.0 * y[0] * v[0];
                values[1] = 0.0;
                values[2] = 0.0;
                values[3] = 0.0;
                return 0;
            }));
        all.push_back({"state-dependent mass", withNumJac(eq), vec({1.0, 0.0}), vec({0.0, 1.0}), 6.0,
                       {std::cos(6.0), std::sin(6.0)}, 1.0, 1e-3, {1e-3, 1e-5, 1e-7}, 5e-2});
    }
    return all;
}

TEST(TrapezoidRuleAccuracy, TheErrorAtTheEndFallsWithTheTolerance)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::vector<Outcome> runs;
        for (double rtol : c.tolerances) {
            runs.push_back(integrate(c.eq, c.y0, c.yp0, c.tend, rtol, rtol * c.atolOverRtol, c.ref, c.floor));
        }
        EXPECT_LT(runs.front().error, c.loosestBound);
        for (std::size_t k = 1; k < runs.size(); ++k) {
            SCOPED_TRACE(c.tolerances[k]);
            EXPECT_LT(runs[k].error, 0.5 * runs[k - 1].error);
            EXPECT_GT(runs[k].steps, runs[k - 1].steps);
        }
    }
}

}  // namespace
