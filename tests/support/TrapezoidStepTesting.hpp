#pragma once
// Shared pieces of the TrapezoidRule stepping tests: access to the integrator's private state
// and small problems whose callables count their calls and can be told to misbehave.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>

#include "TestVectors.hpp"
#include "linearly_implicit/MatrixOps.hpp"
#include "linearly_implicit/Miter.hpp"
#include "tarsk/kernel/solver.hpp"
#include "tarsk/kernel/solver/TrapezoidRule.hpp"

namespace tarsk {
namespace kernel {
namespace solver {

struct TrapezoidRuleTestAccess {
    static int& formula(TrapezoidRule& s) { return s.formula; }
    static double& tdir(TrapezoidRule& s) { return s.tdir; }
    static double& t(TrapezoidRule& s) { return s.t; }
    static double& t1(TrapezoidRule& s) { return s.t1; }
    static double& t2(TrapezoidRule& s) { return s.t2; }
    static Vector& y(TrapezoidRule& s) { return s.y; }
    static Vector& y1(TrapezoidRule& s) { return s.y1; }
    static Vector& y2(TrapezoidRule& s) { return s.y2; }
    static Vector& z(TrapezoidRule& s) { return s.z; }
    static Vector& znew(TrapezoidRule& s) { return s.znew; }
    static Vector& ynew(TrapezoidRule& s) { return s.ynew; }
    static Vector& rhs(TrapezoidRule& s) { return s.rhs; }
    static double& hMiter(TrapezoidRule& s) { return s.hMiter; }
    static bool& havrate(TrapezoidRule& s) { return s.havrate; }
    static double& rate(TrapezoidRule& s) { return s.rate; }
    static bool& Jcurrent(TrapezoidRule& s) { return s.Jcurrent; }
    static bool& Mcurrent(TrapezoidRule& s) { return s.Mcurrent; }
    static std::size_t& newtonFailures(TrapezoidRule& s) { return s.newtonFailures; }
    static const util::Matrix& M(TrapezoidRule& s) { return s.M; }
    static const util::Matrix& J(TrapezoidRule& s) { return s.J; }
    static const util::Matrix& Mtnew(TrapezoidRule& s) { return s.Mtnew; }
    static const linearly_implicit::Miter& miter(TrapezoidRule& s) { return *s.miter; }
    static void formIterationMatrix(TrapezoidRule& s, double h) { s.formIterationMatrix(h); }
    static void newton(TrapezoidRule& s, double h, bool& failed) { s.NewtonIterations(s.t, s.y, h, failed); }
};

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk

namespace trapezoid_testing {

namespace ks = tarsk::kernel::solver;
namespace ku = tarsk::kernel::util;
namespace li = tarsk::kernel::solver::linearly_implicit;
using Access = ks::TrapezoidRuleTestAccess;


using test_vectors::Inf;
using test_vectors::NaN;
using test_vectors::eps;
using test_vectors::vec;

inline ks::InitialConditions initial(double t0, const ks::Vector& y0, const ks::Vector& yp0)
{
    return {t0, y0, yp0};
}

inline ku::DenseMatrix dense(std::size_t rows, std::size_t cols, std::initializer_list<double> byRows)
{
    ku::DenseMatrix m(rows, cols, 0.0);
    auto it = byRows.begin();
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) m(i, j) = *it++;
    return m;
}

// How a callable behaves on its next calls.
enum class Misbehave { None, Status, Throw, WriteNaN, ResizeThenThrow, Resize };

struct CallableError : std::runtime_error {
    CallableError() : std::runtime_error("callable failed") {}
};

// What the callables share: call counts, and for each a misbehaviour with the number of calls
// it lasts (-1: until cleared).
struct Control {
    int fCalls = 0, jacCalls = 0, massCalls = 0, dmvCalls = 0, projCalls = 0, absTolCalls = 0;
    Misbehave f = Misbehave::None, jac = Misbehave::None, mass = Misbehave::None, dmv = Misbehave::None,
              proj = Misbehave::None, absTol = Misbehave::None;
    int fLeft = 0, jacLeft = 0, massLeft = 0, dmvLeft = 0, projLeft = 0, absTolLeft = 0;
    std::function<void(double)> onF;  // sees the time of every f call

    // True when this call misbehaves; the misbehaviour ends after its last call.
    static bool take(Misbehave& m, int& left)
    {
        if (m == Misbehave::None) return false;
        if (left > 0 && --left == 0) m = Misbehave::None;
        return true;
    }
    void clear()
    {
        f = jac = mass = dmv = proj = absTol = Misbehave::None;
    }
};

// Applies misbehaviour m to a values vector of a callable; returns the status to give.
inline int misbehave(Misbehave m, ks::Vector& v)
{
    switch (m) {
    case Misbehave::Status: return 1;
    case Misbehave::Throw: throw CallableError();
    case Misbehave::WriteNaN:
        std::fill(v.begin(), v.end(), NaN);
        return 0;
    case Misbehave::ResizeThenThrow:
        v.resize(v.size() + 3, false);
        throw CallableError();
    case Misbehave::Resize: v.resize(v.size() + 3, false); return 0;
    case Misbehave::None: break;
    }
    return 0;
}

typedef std::function<void(ks::Vector&, double, const ks::Vector&)> Rhs;
typedef std::function<void(ks::Vector&, double, const ks::Vector&)> JacValues;  // dense, column-major

// A problem whose f and Jacobian (values form, dense) come from plain functions; the callables
// count their calls in control and misbehave as it says.
struct Problem {
    li::Equations eq;
    std::shared_ptr<Control> control = std::make_shared<Control>();

    Problem(std::size_t n, Rhs f, JacValues jac)
    {
        eq.numEquations = n;
        auto c = control;
        eq.f = li::ValuesFcn([f, c](ks::Vector& out, double t, const ks::Vector& y) {
            ++c->fCalls;
            if (c->onF) c->onF(t);
            Misbehave m = c->f;
            if (Control::take(c->f, c->fLeft)) {
                if (m == Misbehave::WriteNaN) {
                    f(out, t, y);
                    out[0] = NaN;
                    return 0;
                }
                return misbehave(m, out);
            }
            f(out, t, y);
            return 0;
        });
        eq.jacobian = li::JacobianSpec(li::ValuesFcn([jac, c](ks::Vector& values, double t, const ks::Vector& y) {
            ++c->jacCalls;
            Misbehave m = c->jac;
            if (Control::take(c->jac, c->jacLeft)) return misbehave(m, values);
            jac(values, t, y);
            return 0;
        }));
    }

    // A state-dependent mass in values form that is the identity (so the solution does not
    // change) with a zero dM/dy, both counting and misbehaving on demand.
    void identityStateMass()
    {
        const std::size_t n = boost::get<std::size_t>(eq.numEquations);
        auto c = control;
        eq.mass = li::MassSpec(li::ValuesFcn([n, c](ks::Vector& values, double, const ks::Vector&) {
            ++c->massCalls;
            Misbehave m = c->mass;
            if (Control::take(c->mass, c->massLeft)) return misbehave(m, values);
            std::fill(values.begin(), values.end(), 0.0);
            for (std::size_t i = 0; i < n; ++i) values[i * n + i] = 1.0;
            return 0;
        }));
        eq.mvJacobian = li::MvJacobianSpec(
            li::MvValuesFcn([c](ks::Vector& values, double, const ks::Vector&, const ks::Vector&) {
                ++c->dmvCalls;
                Misbehave m = c->dmv;
                if (Control::take(c->dmv, c->dmvLeft)) return misbehave(m, values);
                std::fill(values.begin(), values.end(), 0.0);
                return 0;
            }));
    }

    void identityProjection()
    {
        auto c = control;
        eq.projection = li::ProjectionFcn([c](ks::Vector& y, double) {
            ++c->projCalls;
            Misbehave m = c->proj;
            if (Control::take(c->proj, c->projLeft)) misbehave(m, y);
        });
    }

    void absTolCallback(double value)
    {
        auto c = control;
        eq.absTol = li::AbsTolFcn([c, value](ks::Vector& tol, double, const ks::Vector&) {
            ++c->absTolCalls;
            Misbehave m = c->absTol;
            if (Control::take(c->absTol, c->absTolLeft)) {
                if (m == Misbehave::Resize) {
                    tol.resize(tol.size() + 1, false);  // neither n entries nor one
                    return;
                }
                misbehave(m, tol);
                return;
            }
            std::fill(tol.begin(), tol.end(), value);
        });
    }
};

// y' = lambda y with its Jacobian.
inline Problem exponential(double lambda)
{
    return Problem(
        1, [lambda](ks::Vector& out, double, const ks::Vector& y) { out[0] = lambda * y[0]; },
        [lambda](ks::Vector& values, double, const ks::Vector&) { values[0] = lambda; });
}

// y' = g(t), independent of y (zero Jacobian).
inline Problem timeOnly(std::function<double(double)> g)
{
    return Problem(
        1, [g](ks::Vector& out, double t, const ks::Vector&) { out[0] = g(t); },
        [](ks::Vector& values, double, const ks::Vector&) { values[0] = 0.0; });
}

// Van der Pol, y1' = y2, y2' = mu (1 - y1^2) y2 - y1.
inline Problem vanDerPol(double mu)
{
    return Problem(
        2,
        [mu](ks::Vector& out, double, const ks::Vector& y) {
            out[0] = y[1];
            out[1] = mu * (1.0 - y[0] * y[0]) * y[1] - y[0];
        },
        [mu](ks::Vector& v, double, const ks::Vector& y) {
            // column-major: (0,0), (1,0), (0,1), (1,1)
            v[0] = 0.0;
            v[1] = -2.0 * mu * y[0] * y[1] - 1.0;
            v[2] = 1.0;
            v[3] = mu * (1.0 - y[0] * y[0]);
        });
}

inline ks::Vector slopeOf(const li::Equations& eq, double t, const ks::Vector& y)
{
    ks::Vector yp(y.size());
    li::ValuesFcn f = boost::get<li::ValuesFcn>(eq.f);
    f(yp, t, y);
    return yp;
}

}  // namespace trapezoid_testing
