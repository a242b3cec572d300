#include "tarsk/kernel/solver/TrapezoidRule.hpp"

#include "IntegratorSupport.hpp"
#include "VectorOps.hpp"
#include "tarsk/kernel/solver/Exception.hpp"

namespace tarsk {
namespace kernel {
namespace solver {

using support::begin;
using support::copyInto;

// Dense output: on each accepted step the cubic Hermite interpolant in s = (t - tprev) / H
// through yprev with scaled slope d0 at s = 0 and ynewRaw with scaled slope d1 at s = 1
// (scaled slopes are hs y'). The start slope of a step is the end slope of the step before;
// the end slope is the secant of a backward Euler step, or, after a trapezoidal step, the
// derivative at tnew of the quadratic through the last three points. That slope is exact for
// a quadratic solution, which the interpolant then reproduces once its start slope is exact.

void TrapezoidRule::updateInterpolationData(double h)
{
    const double hs = h * tdir;
    copyInto(ynewRaw, ynew);
    const double* yn = begin(ynew);
    const double* y0 = begin(y);
    double* s = begin(slopeEnd);
    double* a0 = begin(d0);
    double* a1 = begin(d1);
    if (!slopeKnown) {
        // The first step after reset: the secant, so the interpolant is a straight line.
        for (std::size_t i = 0; i < n; ++i) {
            s[i] = (yn[i] - y0[i]) / hs;
            a0[i] = hs * s[i];
            a1[i] = a0[i];
        }
        slopeKnown = true;
        return;
    }
    for (std::size_t i = 0; i < n; ++i) a0[i] = hs * s[i];
    if (formula == 0) {
        for (std::size_t i = 0; i < n; ++i) s[i] = (yn[i] - y0[i]) / hs;
    } else {
        // The derivative at tnew of the quadratic through (t1, y1), (t, y), (tnew, ynew).
        const double a = (tnew - t) / ((t1 - t) * (t1 - tnew));
        const double b = (tnew - t1) / ((t - t1) * (t - tnew));
        const double c = 1.0 / (tnew - t1) + 1.0 / (tnew - t);
        const double* ya = begin(y1);
        for (std::size_t i = 0; i < n; ++i) s[i] = (a * ya[i] + b * y0[i]) + c * yn[i];
    }
    for (std::size_t i = 0; i < n; ++i) a1[i] = hs * s[i];
}

void TrapezoidRule::interpolate(double time, Vector& out, std::size_t derivativeOrder) const
{
    if (derivativeOrder > 1) support::raise<Tarsk::TRAPEZOIDRULE::InterpolateInvalidDerivativeOrder>();
    if (!resetDone) support::raise<Tarsk::TRAPEZOIDRULE::InterpolateWithoutReset>();
    if (out.size() != n) out.resize(n, false);
    double* o = begin(out);
    const double H = tcur - tprev;

    if (time == tprev || tprev == tcur) {
        if (derivativeOrder == 0) {
            copyInto(out, yprev);
        } else if (tprev == tcur) {
            copyInto(out, d0);
        } else {
            const double* a0 = begin(d0);
            for (std::size_t i = 0; i < n; ++i) o[i] = a0[i] / H;
        }
        return;
    }
    if (time == tcur) {
        if (derivativeOrder == 0) {
            copyInto(out, yState);
        } else {
            const double* a1 = begin(d1);
            for (std::size_t i = 0; i < n; ++i) o[i] = a1[i] / H;
        }
        return;
    }

    // Cubic Hermite interpolant in s through (yprev, d0) at s = 0 and (ynewRaw, d1) at s = 1.
    const double s = (time - tprev) / H;
    const double* yp = begin(yprev);
    const double* yr = begin(ynewRaw);
    const double* a0 = begin(d0);
    const double* a1 = begin(d1);
    if (derivativeOrder == 0) {
        for (std::size_t i = 0; i < n; ++i) {
            const double delta = yr[i] - yp[i];
            const double c2 = 3.0 * (delta - a0[i]) - (a1[i] - a0[i]);
            const double c3 = (a1[i] - a0[i]) - 2.0 * (delta - a0[i]);
            o[i] = ((c3 * s + c2) * s + a0[i]) * s + yp[i];
        }
        projectSolution(out, time);
    } else {
        const double invH = 1.0 / H;
        for (std::size_t i = 0; i < n; ++i) {
            const double delta = yr[i] - yp[i];
            const double c2 = 3.0 * (delta - a0[i]) - (a1[i] - a0[i]);
            const double c3 = (a1[i] - a0[i]) - 2.0 * (delta - a0[i]);
            o[i] = ((2.0 * c2 + (3.0 * s) * c3) * s + a0[i]) * invH;
        }
    }
}

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
