#include "tarsk/kernel/solver/TrapezoidRule.hpp"

#include <algorithm>
#include <cmath>

#include "IntegratorSupport.hpp"
#include "StiffSupport.hpp"
#include "VectorOps.hpp"
#include "linearly_implicit/Miter.hpp"
#include "tarsk/kernel/solver/Exception.hpp"

namespace tarsk {
namespace kernel {
namespace solver {

using support::begin;
using support::copyInto;
using support::zeroFill;

namespace {

// The initial step. The first step is a backward Euler step, whose local error is about
// h^2 |y''| / 2 = h^2 |DD| with DD the second divided difference of the solution. From the
// history, h = 1 / (1.43 sqrt(e / relTol)) with e the weighted |DD| keeps that error at about
// relTol / 1.43^2, 1 / 1.43 being about the 0.7 safety factor of the step-size rules. From the
// slope alone, h = sqrt(relTol) / (1.43 r) with r the weighted |y'| lets the solution move by
// about 0.7 sqrt(relTol) of its scale. Either way h never exceeds hmax, and is clamped to the
// step bounds (hmin wins when it exceeds hmax).
constexpr double INITIAL_STEP_FACTOR = 1.43;

}  // namespace

double TrapezoidRule::initialStepMeasure(const Vector& v) const
{
    // A zero entry measures nothing, whatever its scale (a zero scale would make it 0/0); a
    // NaN entry makes the measure NaN, so that the caller can tell it is unusable.
    if (n == 0) return 0.0;  // an empty system has nothing to measure
    if (normControl_) {
        const double size = norm2(v);
        if (!(size != 0.0)) return size;  // 0 or NaN
        return size / std::max(norm2(y), threshold(0));
    }
    const double* x = begin(v);
    const double* y0 = begin(y);
    double m = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::fabs(x[i]);
        if (std::isnan(a)) return a;
        if (a == 0.0) continue;
        const double r = a / std::max(threshold(i), std::fabs(y0[i]));
        if (r > m) m = r;
    }
    return m;
}

void TrapezoidRule::secondDividedDifference(Vector& out) const
{
    const double q0 = (t - t1) * (t - t2);
    const double q1 = (t1 - t) * (t1 - t2);
    const double q2 = (t2 - t) * (t2 - t1);
    const double* y0 = begin(y);
    const double* ya = begin(y1);
    const double* yb = begin(y2);
    double* o = begin(out);
    for (std::size_t i = 0; i < n; ++i) o[i] = y0[i] / q0 + ya[i] / q1 + yb[i] / q2;
}

void TrapezoidRule::reset(const InitialConditions& ic)
{
    if (ic.y0.size() != n || ic.yp0.size() != n) support::raise<Tarsk::Solver::InitialConditionsIncorrectSize>();
    support::checkTime(ic.t0, true);

    const bool continuing = formula != -1;
    formula = 0;
    t = ic.t0;
    copyInto(y, ic.y0);
    updateAbsTol();
    const double hmin = computeMinStep();
    const double hmax = maxStepSize_;

    const double* yp0 = begin(ic.yp0);
    // The step of an estimate rh: hmax unless rh asks for less, then clamped to [hmin, hmax]
    // (hmin wins when it exceeds hmax).
    auto fromEstimate = [hmin, hmax](double rh) {
        double h = hmax;
        if (rh * hmax > 1.0) h = 1.0 / rh;
        return std::max(hmin, std::min(h, hmax));
    };
    // Whether h * yp0 stays finite wherever yp0 is finite.
    auto scalesFinitely = [this, yp0](double h) {
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isfinite(yp0[i]) && !std::isfinite(h * yp0[i])) return false;
        }
        return true;
    };

    double h = hmax;
    if (stepSize_ != INVALID_STEPSIZE && !continuing) {
        h = std::max(hmin, std::min(stepSize_, hmax));  // the host's request
    } else {
        // A usable history has three distinct, set times and a finite measure. A history
        // estimate so large that h * yp0 overflows (a straight-line history under an
        // unbounded maximum step, with a non-zero slope) is not usable either: the slope's
        // estimate keeps h * yp0 finite.
        bool fromHistory = false;
        if (stepSize_ != INVALID_STEPSIZE && t1 != INVALID_TIME && t2 != INVALID_TIME && t != t1 && t != t2 &&
            t1 != t2) {
            secondDividedDifference(work);
            const double e = initialStepMeasure(work);
            if (std::isfinite(e)) {
                h = fromEstimate(std::sqrt(e / relTol_) * INITIAL_STEP_FACTOR);
                fromHistory = scalesFinitely(h);
            }
        }
        if (!fromHistory) h = fromEstimate((initialStepMeasure(ic.yp0) / std::sqrt(relTol_)) * INITIAL_STEP_FACTOR);
    }
    stepSize_ = h;

    // z = hs * yp0; a zero slope entry stays zero also for an unbounded step.
    double* zs = begin(z);
    for (std::size_t i = 0; i < n; ++i) zs[i] = yp0[i] == 0.0 ? yp0[i] : h * yp0[i];
    if (tdir != INVALID_DIRECTION) {
        for (std::size_t i = 0; i < n; ++i) zs[i] *= tdir;
    }

    evaluateMassMatrix(M, t, y);
    Mtnew = M;
    Mcurrent = true;
    // A constant identity mass (no mass given) makes Mtnew znew the vector itself; a constant
    // mass stays as reset leaves it.
    identityMass = linearly_implicit::massSpecKind(equations.getMass()).first == linearly_implicit::MassKind::Constant &&
                   support::isStoredIdentity(Mtnew, n);
    evaluateJacobianMatrix(t, y);
    Jcurrent = true;
    // The storage of the first iteration matrix, so that the first step allocates nothing.
    miter->prepare(M, J, dMv);
    if (tdir != INVALID_DIRECTION) {
        evaluateMvJacobianMatrix(t, y, z);
        formIterationMatrix(h);
        hMiter = h;
    }

    rate = 0.0;
    havrate = false;
    newtonFailures = 0;
    tprev = tcur = t;
    copyInto(yprev, y);
    copyInto(yState, y);
    copyInto(ynewRaw, y);
    copyInto(d0, ic.yp0);
    copyInto(d1, ic.yp0);
    zeroFill(slopeEnd);
    slopeKnown = false;
    resetDone = true;
}

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
