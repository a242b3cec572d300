#include "tarsk/kernel/solver/TrapezoidRule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "IntegratorSupport.hpp"
#include "ParameterBinding.hpp"
#include "linearly_implicit/Completion.hpp"
#include "linearly_implicit/Evaluation.hpp"
#include "linearly_implicit/MatrixOps.hpp"
#include "linearly_implicit/Miter.hpp"
#include "tarsk/kernel/util/MatrixCheck.hpp"
#include "tarsk/kernel/solver/Exception.hpp"
#include "tarsk/kernel/solver/Parameters.hpp"

namespace tarsk {
namespace kernel {
namespace solver {

using linearly_implicit::Equations;
using linearly_implicit::Miter;
using util::Matrix;

namespace {

std::size_t sizeOf(const Equations& equations) { return boost::get<std::size_t>(equations.numEquations); }

inline double* begin(Vector& v) { return v.data().begin(); }
inline const double* begin(const Vector& v) { return v.data().begin(); }

// Element-wise copy into existing storage (sizes are equal by construction or checked).
inline void copyInto(Vector& to, const Vector& from)
{
    std::copy(begin(from), begin(from) + from.size(), begin(to));
}

inline void zeroFill(Vector& v) { std::fill(begin(v), begin(v) + v.size(), 0.0); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction, copy, configuration

TrapezoidRule::TrapezoidRule(const Equations& problem)
    : Solver(),
      equations(linearly_implicit::completeStiffEquations(Equations(problem))),
      resetDone(false),
      relTol_(0.0),
      absTol(sizeOf(equations), 0.0),
      autoAbsTol_(false),
      normControl_(false),
      maxStepSize_(DOUBLE_MAX),
      minStepSize_(0.0),
      stepSize_(INVALID_STEPSIZE),
      info(),
      formula(-1),
      tdir(INVALID_DIRECTION),
      t(INVALID_TIME),
      tnew(INVALID_TIME),
      y(sizeOf(equations), 0.0),
      ynew(sizeOf(equations), 0.0),
      t1(INVALID_TIME),
      t2(INVALID_TIME),
      y1(sizeOf(equations), 0.0),
      y2(sizeOf(equations), 0.0),
      z(sizeOf(equations), 0.0),
      znew(sizeOf(equations), 0.0),
      Jcurrent(false),
      Mcurrent(false),
      M(),
      Mtnew(),
      J(),
      dMv(),
      miter(new Miter(equations)),
      rhs(sizeOf(equations), 0.0),
      del(sizeOf(equations), 0.0),
      newtonFailures(0),
      havrate(false),
      rate(0.0),
      hMiter(INVALID_STEPSIZE),
      tprev(INVALID_TIME),
      tcur(INVALID_TIME),
      yprev(sizeOf(equations), 0.0),
      yState(sizeOf(equations), 0.0),
      ynewRaw(sizeOf(equations), 0.0),
      d0(sizeOf(equations), 0.0),
      d1(sizeOf(equations), 0.0),
      slopeEnd(sizeOf(equations), 0.0),
      slopeKnown(false),
      n(sizeOf(equations)),
      absTolWork(sizeOf(equations), 0.0),
      scaleFloor(sizeOf(equations), 0.0),
      work(sizeOf(equations), 0.0),
      matrixBackup()
{
    linearly_implicit::initMassValue(equations.getMass(), M, n);
    linearly_implicit::initMassValue(equations.getMass(), Mtnew, n);
    linearly_implicit::initJacobianValue(equations.getJacobian(), J, n);
    linearly_implicit::initMvJacobianValue(equations.getMvJacobian(), dMv, n);
    relTol_ = 1e-3;
    std::fill(begin(absTol), begin(absTol) + n, 1e-6);
    updateScaleFloor();
}

TrapezoidRule::TrapezoidRule(const TrapezoidRule& other)
    : Solver(other),
      equations(other.equations),
      resetDone(other.resetDone),
      relTol_(other.relTol_),
      absTol(other.absTol),
      autoAbsTol_(other.autoAbsTol_),
      normControl_(other.normControl_),
      maxStepSize_(other.maxStepSize_),
      minStepSize_(other.minStepSize_),
      stepSize_(other.stepSize_),
      info(),
      formula(other.formula),
      tdir(other.tdir),
      t(other.t),
      tnew(other.tnew),
      y(other.y),
      ynew(other.ynew),
      t1(other.t1),
      t2(other.t2),
      y1(other.y1),
      y2(other.y2),
      z(other.z),
      znew(other.znew),
      Jcurrent(other.Jcurrent),
      Mcurrent(other.Mcurrent),
      M(other.M),
      Mtnew(other.Mtnew),
      J(other.J),
      dMv(other.dMv),
      miter(new Miter(*other.miter)),
      rhs(other.rhs),
      del(other.del),
      newtonFailures(other.newtonFailures),
      havrate(other.havrate),
      rate(other.rate),
      hMiter(other.hMiter),
      tprev(other.tprev),
      tcur(other.tcur),
      yprev(other.yprev),
      yState(other.yState),
      ynewRaw(other.ynewRaw),
      d0(other.d0),
      d1(other.d1),
      slopeEnd(other.slopeEnd),
      slopeKnown(other.slopeKnown),
      n(other.n),
      absTolWork(other.absTolWork),
      scaleFloor(other.scaleFloor),
      work(other.work),
      matrixBackup()
{
}

TrapezoidRule::~TrapezoidRule() = default;

boost::shared_ptr<Solver> TrapezoidRule::clone() const
{
    return boost::shared_ptr<Solver>(new TrapezoidRule(*this));
}

const util::ObjectInfo& TrapezoidRule::getInfo() const
{
    static util::ObjectInfo description;
    static bool filled = false;
    if (filled) return description;
    filled = true;
    addBinding<TrapezoidRule, double>(description, Parameters::relTolKey_s, &TrapezoidRule::relTol,
                                      &TrapezoidRule::relTol);
    addBinding<TrapezoidRule, bool>(description, Parameters::autoAbsTolKey_s, &TrapezoidRule::autoAbsTol,
                                    &TrapezoidRule::autoAbsTol);
    addBinding<TrapezoidRule, bool>(description, Parameters::normControlKey_s, &TrapezoidRule::normControl,
                                    &TrapezoidRule::normControl);
    addBinding<TrapezoidRule, double>(description, Parameters::minStepSizeKey_s, &TrapezoidRule::minStepSize,
                                      &TrapezoidRule::minStepSize);
    addBinding<TrapezoidRule, double>(description, Parameters::maxStepSizeKey_s, &TrapezoidRule::maxStepSize,
                                      &TrapezoidRule::maxStepSize);
    addBinding<TrapezoidRule, double>(description, Parameters::stepSizeKey_s, &TrapezoidRule::stepSize,
                                      &TrapezoidRule::stepSize);
    return description;
}

double TrapezoidRule::relTol() const { return relTol_; }

void TrapezoidRule::relTol(double r)
{
    if (!support::relTolAccepted(r)) support::raise<Tarsk::TRAPEZOIDRULE::RelTolTooSmall>();
    relTol_ = std::fabs(r);
    updateScaleFloor();
}

bool TrapezoidRule::autoAbsTol() const { return autoAbsTol_; }
void TrapezoidRule::autoAbsTol(bool on) { autoAbsTol_ = on; }
bool TrapezoidRule::normControl() const { return normControl_; }
void TrapezoidRule::normControl(bool on) { normControl_ = on; }

double TrapezoidRule::maxStepSize() const { return maxStepSize_; }

void TrapezoidRule::maxStepSize(double h)
{
    if (!support::stepSettingAccepted(h)) support::raise<Tarsk::TRAPEZOIDRULE::InvalidMaxStepSize>();
    maxStepSize_ = std::fabs(h);
}

double TrapezoidRule::minStepSize() const { return minStepSize_; }
void TrapezoidRule::minStepSize(double h) { minStepSize_ = support::minStepSetting(h); }

double TrapezoidRule::stepSize() const { return stepSize_; }

void TrapezoidRule::stepSize(double h)
{
    if (!support::stepSettingAccepted(h)) support::raise<Tarsk::TRAPEZOIDRULE::InvalidStepSize>();
    stepSize_ = std::fabs(h);
}

std::size_t TrapezoidRule::numEquations() const { return sizeOf(equations); }
std::pair<double, double> TrapezoidRule::timeRange() const { return std::make_pair(tprev, tcur); }
const Vector& TrapezoidRule::state() const { return yState; }

void TrapezoidRule::restart()
{
    stepSize_ = INVALID_STEPSIZE;
    tdir = INVALID_DIRECTION;
    t = tnew = t1 = t2 = tprev = tcur = INVALID_TIME;
    hMiter = INVALID_STEPSIZE;
    for (Vector* v : {&y, &ynew, &y1, &y2, &z, &znew, &rhs, &del, &yprev, &yState, &ynewRaw, &d0, &d1, &slopeEnd}) {
        zeroFill(*v);
    }
    newtonFailures = 0;
    havrate = false;
    rate = 0.0;
    Jcurrent = false;
    Mcurrent = false;
    linearly_implicit::applyMatrixClear(M);
    linearly_implicit::applyMatrixClear(Mtnew);
    linearly_implicit::applyMatrixClear(J);
    linearly_implicit::applyMatrixClear(dMv);
    miter->clear();
    formula = -1;
    resetDone = false;
    slopeKnown = false;
}

// ---------------------------------------------------------------------------------------------
// Small private members

double TrapezoidRule::formulaGamma() const { return formula == 0 ? BDF1_GAMMA : TRAP_GAMMA; }
double TrapezoidRule::formulaPower() const { return formula == 0 ? BDF1_POWER : TRAP_POWER; }

double TrapezoidRule::computeMinStep() const
{
    return minStepSize_ != 0.0 ? minStepSize_ : (16.0 * DOUBLE_EPS) * std::fabs(t);
}

void TrapezoidRule::updateAbsTol()
{
    switch (support::refreshAbsTol(equations, absTol, absTolWork, t, y)) {
    case support::AbsTolUpdate::NoCallback: return;
    case support::AbsTolUpdate::Updated: break;
    case support::AbsTolUpdate::IncorrectSize: support::raise<Tarsk::TRAPEZOIDRULE::AbsTolIncorrectSize>();
    }
    updateScaleFloor();
}

void TrapezoidRule::updateScaleFloor()
{
    const double* atol = begin(absTol);
    double* floor = begin(scaleFloor);
    for (std::size_t i = 0; i < n; ++i) floor[i] = atol[i] / relTol_;
}

double TrapezoidRule::threshold(std::size_t i) const { return scaleFloor[i]; }

void TrapezoidRule::projectSolution(Vector& v, double time) const
{
    support::projectInPlace(equations, v, time, n);
}

namespace {

// Runs one evaluation into out. A Matrix-form callable shapes the matrix itself; when it leaves
// a malformed one, by a failed evaluation or by throwing, the matrix held before is put back,
// so that the work matrix stays usable for the iteration matrix once the callable behaves.
template <class Evaluate>
int keepWellFormed(bool fixedStructure, Matrix& out, Matrix& backup, std::size_t n, Evaluate evaluate)
{
    if (fixedStructure) return evaluate();
    backup = out;
    int status;
    try {
        status = evaluate();
    } catch (...) {
        if (!util::isWellFormed(out, n)) out.swap(backup);
        throw;
    }
    if (status != 0 && !util::isWellFormed(out, n)) out.swap(backup);
    return status;
}

}  // namespace

int TrapezoidRule::evaluateMassStatus(Matrix& out, double time, const Vector& state)
{
    const linearly_implicit::MassSpec& record = equations.getMass();
    return keepWellFormed(linearly_implicit::hasFixedStructure(record), out, matrixBackup, n,
                          [&] { return linearly_implicit::evaluateMass(record, out, time, state, n); });
}

void TrapezoidRule::evaluateMassMatrix(Matrix& out, double time, const Vector& state)
{
    if (evaluateMassStatus(out, time, state) != NO_ERROR) {
        support::raise<Tarsk::TRAPEZOIDRULE::UnableToEvaluateMassMatrix>();
    }
}

void TrapezoidRule::evaluateJacobianMatrix(double time, const Vector& state)
{
    const linearly_implicit::JacobianSpec& record = equations.getJacobian();
    const int status = keepWellFormed(linearly_implicit::hasFixedStructure(record), J, matrixBackup, n, [&] {
        return linearly_implicit::evaluateJacobian(record, J, time, state, n);
    });
    if (status != NO_ERROR) support::raise<Tarsk::TRAPEZOIDRULE::UnableToEvaluateJacobian>();
}

void TrapezoidRule::evaluateMvJacobianMatrix(double time, const Vector& state, const Vector& v)
{
    const linearly_implicit::MvJacobianSpec& record = equations.getMvJacobian();
    const int status = keepWellFormed(linearly_implicit::hasFixedStructure(record), dMv, matrixBackup, n, [&] {
        return linearly_implicit::evaluateMvJacobian(record, dMv, time, state, v, n);
    });
    if (status != NO_ERROR) support::raise<Tarsk::TRAPEZOIDRULE::UnableToEvaluateMvJacobian>();
}

void TrapezoidRule::formIterationMatrix(double h) { miter->update(1.0, M, -(formulaGamma() * tdir * h), J, 1.0, dMv); }

double TrapezoidRule::norm2(const Vector& v)
{
    const double* x = begin(v);
    const std::size_t size = v.size();
    double sum = 0.0;
    for (std::size_t i = 0; i < size; ++i) sum += x[i] * x[i];
    if (sum <= DOUBLE_MAX && sum >= std::numeric_limits<double>::min()) return std::sqrt(sum);
    // Overflow, underflow, an infinity or a NaN: scale by the largest magnitude.
    const double scale = normInf(v);
    if (!(scale <= DOUBLE_MAX) || scale == 0.0) return scale;
    sum = 0.0;
    for (std::size_t i = 0; i < size; ++i) {
        const double r = x[i] / scale;
        sum += r * r;
    }
    return scale * std::sqrt(sum);
}

double TrapezoidRule::normInf(const Vector& v)
{
    const double* x = begin(v);
    double m = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double a = std::fabs(x[i]);
        if (std::isnan(a)) return a;
        if (a > m) m = a;
    }
    return m;
}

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

// ---------------------------------------------------------------------------------------------
// reset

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
                h = fromEstimate(std::sqrt(e / relTol_) * 1.43);
                fromHistory = scalesFinitely(h);
            }
        }
        if (!fromHistory) h = fromEstimate((initialStepMeasure(ic.yp0) / std::sqrt(relTol_)) * 1.43);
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
    evaluateJacobianMatrix(t, y);
    Jcurrent = true;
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

// ---------------------------------------------------------------------------------------------
// Interpolation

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
