/*
 * Covers the solver's life outside the stepping itself: construction, copying, settings, restart,
 * and the evaluations and norms that reset and step call. Construction completes the equations
 * first and sizes the work vectors from them; after it, or after restart, step and interpolate
 * raise until reset has run. Both tolerances meet in scaleFloor, which is recomputed when relTol_
 * or absTol changes and which the error weights read. The mass matrix, Jacobian and Mv Jacobian
 * are evaluated into M or Mtnew, J and dMv, and formIterationMatrix joins M, J and dMv into the
 * matrix that the Newton iteration solves with.
 */
#include "tarsk/kernel/solver/TrapezoidRule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "IntegratorSupport.hpp"
#include "ParameterBinding.hpp"
#include "StiffSupport.hpp"
#include "VectorOps.hpp"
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

using support::begin;
using support::zeroFill;

namespace {

// The member initialisers size their vectors through this rather than through n, so they depend on
// equations being initialised before them, but not on n.
std::size_t sizeOf(const Equations& equations) { return boost::get<std::size_t>(equations.numEquations); }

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
      matrixBackup(),
      identityMass(false)
{
    // M and Mtnew start from the same mass record, so both get the same kind and layout and step
    // can later copy values from one to the other in place.
    linearly_implicit::initMassValue(equations.getMass(), M, n);
    linearly_implicit::initMassValue(equations.getMass(), Mtnew, n);
    linearly_implicit::initJacobianValue(equations.getJacobian(), J, n);
    linearly_implicit::initMvJacobianValue(equations.getMvJacobian(), dMv, n);
    // Both tolerances must be in place before updateScaleFloor divides by relTol_, which is still
    // 0 from the initialiser list. With these defaults each floor is 1e-6 / 1e-3 = 1e-3.
    relTol_ = 1e-3;
    std::fill(begin(absTol), begin(absTol) + n, 1e-6);
    updateScaleFloor();
}

// Takes over an integration in progress, with its history, slopes and rate estimate, so the copy
// can step on from the same point. It gets a Miter of its own; with a shared one, a
// refactorisation in one solver would change the matrix the other solves with.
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
      matrixBackup(),
      identityMass(other.identityMass)
{
}

TrapezoidRule::~TrapezoidRule() = default;

boost::shared_ptr<Solver> TrapezoidRule::clone() const
{
    return boost::shared_ptr<Solver>(new TrapezoidRule(*this));
}

// The table is static and filled on the first call. One table serves all instances because the
// bindings are made from member function pointers, not from an object. Each overloaded name is
// passed twice, and the parameter types of addBinding pick the getter and the setter.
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
    // A refused value raises before relTol_ or scaleFloor is touched.
    if (!support::relTolAccepted(r)) support::raise<Tarsk::TRAPEZOIDRULE::RelTolTooSmall>();
    relTol_ = std::fabs(r);
    updateScaleFloor();
}

bool TrapezoidRule::autoAbsTol() const { return autoAbsTol_; }
// The flag governs step alone: reset refreshes the absolute tolerance whether it is on or off.
void TrapezoidRule::autoAbsTol(bool on) { autoAbsTol_ = on; }
bool TrapezoidRule::normControl() const { return normControl_; }
// When on, the acceptance test in step weighs errors by the 2-norm of the whole solution, and
// entry 0 of scaleFloor stands for all components.
void TrapezoidRule::normControl(bool on) { normControl_ = on; }

double TrapezoidRule::maxStepSize() const { return maxStepSize_; }

void TrapezoidRule::maxStepSize(double h)
{
    if (!support::stepSettingAccepted(h)) support::raise<Tarsk::TRAPEZOIDRULE::InvalidMaxStepSize>();
    // Step sizes are kept as magnitudes; the direction lives in tdir and is multiplied in where a
    // signed step is needed.
    maxStepSize_ = std::fabs(h);
}

double TrapezoidRule::minStepSize() const { return minStepSize_; }
void TrapezoidRule::minStepSize(double h) { minStepSize_ = support::minStepSetting(h); }

// Besides a host's request this is the solver's own proposal: reset and step overwrite it, so
// after a step it reads as the size the next one will try.
double TrapezoidRule::stepSize() const { return stepSize_; }

// A request is honoured by the first reset after construction or restart, within the step bounds.
// A later reset without restart derives the step from the history or the slope instead.
void TrapezoidRule::stepSize(double h)
{
    if (!support::stepSettingAccepted(h)) support::raise<Tarsk::TRAPEZOIDRULE::InvalidStepSize>();
    stepSize_ = std::fabs(h);
}

std::size_t TrapezoidRule::numEquations() const { return sizeOf(equations); }
// The pair is in order of integration, so the first time is the larger one when integrating
// backwards. After reset both are the initial time.
std::pair<double, double> TrapezoidRule::timeRange() const { return std::make_pair(tprev, tcur); }
// This is the solution after projection; the interpolant is built on the unprojected ynewRaw. The
// reference is to a member that the next step, reset or restart overwrites.
const Vector& TrapezoidRule::state() const { return yState; }

// Returns to the state before the first reset but keeps the tolerances and the step bounds. A
// requested step size is dropped, so it must be set again before reset.
void TrapezoidRule::restart()
{
    stepSize_ = INVALID_STEPSIZE;
    // A reset alone keeps the direction, and step raises when tout lies the other way; clearing it
    // here lets the next step choose.
    tdir = INVALID_DIRECTION;
    t = tnew = t1 = t2 = tprev = tcur = INVALID_TIME;
    // hMiter is the step size the iteration matrix was formed for, so it becomes invalid together
    // with the cleared miter.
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
    // The value -1 tells reset that this is a fresh start and not a continuation.
    formula = -1;
    resetDone = false;
    slopeKnown = false;
    identityMass = false;
}

// ---------------------------------------------------------------------------------------------
// Small private members

double TrapezoidRule::formulaGamma() const { return formula == 0 ? BDF1_GAMMA : TRAP_GAMMA; }
// A rejected step is multiplied by max(0.1, 0.7 (relTol_ / err)^power). Formula 0 is backward
// Euler; other values, the unset -1 included, give the trapezoidal constant.
double TrapezoidRule::formulaPower() const { return formula == 0 ? BDF1_POWER : TRAP_POWER; }

double TrapezoidRule::computeMinStep() const
{
    // The result depends on t, so a value taken before t moves must not be reused; step asks again
    // after landing on tout.
    return support::effectiveMinStep(minStepSize_, t);
}

// The refresh is made at the current t and y, which is why reset stores the initial conditions
// before calling this.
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
    double* lowScale = begin(scaleFloor);
    // The floor is the solution size below which the absolute tolerance rules: err / max(floor,
    // |y|) <= relTol_ means err <= max(absTol, relTol_ |y|). With 1e-6 and 1e-3, y = 0.5 allows
    // 5e-4, while y = 1e-5 allows 1e-6.
    for (std::size_t i = 0; i < n; ++i) lowScale[i] = atol[i] / relTol_;
}

double TrapezoidRule::threshold(std::size_t i) const { return scaleFloor[i]; }

void TrapezoidRule::projectSolution(Vector& v, double time) const
{
    support::projectInPlace(equations, v, time, n);
}


// Reports failure as a status, so that the Newton iteration can treat a bad mass matrix at a trial
// point as non-convergence and retry, possibly with a smaller step. evaluateMassMatrix raises
// instead, for the start point of a step, where no retry would help.
int TrapezoidRule::evaluateMassStatus(Matrix& out, double time, const Vector& state)
{
    const linearly_implicit::MassSpec& record = equations.getMass();
    return support::keepWellFormed(linearly_implicit::hasFixedStructure(record), out, matrixBackup, n,
                          [&] { return linearly_implicit::evaluateMass(record, out, time, state, n); });
}

void TrapezoidRule::evaluateMassMatrix(Matrix& out, double time, const Vector& state)
{
    if (evaluateMassStatus(out, time, state) != NO_ERROR) {
        support::raise<Tarsk::TRAPEZOIDRULE::UnableToEvaluateMassMatrix>();
    }
}

// Callers set Jcurrent only after this returns, so a raise does not mark a failed J as current.
void TrapezoidRule::evaluateJacobianMatrix(double time, const Vector& state)
{
    const linearly_implicit::JacobianSpec& record = equations.getJacobian();
    const int status = support::keepWellFormed(linearly_implicit::hasFixedStructure(record), J, matrixBackup, n, [&] {
        return linearly_implicit::evaluateJacobian(record, J, time, state, n);
    });
    if (status != NO_ERROR) support::raise<Tarsk::TRAPEZOIDRULE::UnableToEvaluateJacobian>();
}

// Callers pass z, the slope already scaled by the signed step, so dMv enters the iteration matrix
// with weight 1 while J is multiplied by gamma tdir h. That is why the first evaluation waits
// until tdir is known.
void TrapezoidRule::evaluateMvJacobianMatrix(double time, const Vector& state, const Vector& v)
{
    const linearly_implicit::MvJacobianSpec& record = equations.getMvJacobian();
    const int status = support::keepWellFormed(linearly_implicit::hasFixedStructure(record), dMv, matrixBackup, n, [&] {
        return linearly_implicit::evaluateMvJacobian(record, dMv, time, state, v, n);
    });
    if (status != NO_ERROR) support::raise<Tarsk::TRAPEZOIDRULE::UnableToEvaluateMvJacobian>();
}

// Forms M - gamma tdir h J + dMv. Gamma follows formula, so formula must be set first, and the
// caller records h in hMiter itself.
void TrapezoidRule::formIterationMatrix(double h)
{
    // The terms are the results of checked evaluations.
    miter->updateChecked(1.0, M, -(formulaGamma() * tdir * h), J, 1.0, dMv, support::fixedStructures(equations));
}

double TrapezoidRule::norm2(const Vector& v)
{
    const double* x = begin(v);
    const std::size_t size = v.size();
    double sum = 0.0;
    for (std::size_t i = 0; i < size; ++i) sum += x[i] * x[i];
    // A sum below the smallest normal number has lost digits, so it takes the scaled path too, as
    // does a zero sum.
    if (sum <= DOUBLE_MAX && sum >= std::numeric_limits<double>::min()) return std::sqrt(sum);
    // Overflow, underflow, an infinity or a NaN: scale by the largest magnitude.
    const double scale = normInf(v);
    // The negated comparison also catches NaN. Zero, infinity and NaN are returned as they are,
    // since dividing by them would give no usable ratio.
    if (!(scale <= DOUBLE_MAX) || scale == 0.0) return scale;
    sum = 0.0;
    for (std::size_t i = 0; i < size; ++i) {
        const double r = x[i] / scale;
        sum += r * r;
    }
    // For (3e200, 4e200) the squares overflow; scaled by 4e200 the ratios are 0.75 and 1, their
    // squares sum to 1.5625, and the result is 1.25 * 4e200 = 5e200.
    return scale * std::sqrt(sum);
}

double TrapezoidRule::normInf(const Vector& v)
{
    const double* x = begin(v);
    double m = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double a = std::fabs(x[i]);
        // A NaN fails the comparison below and would be skipped, so it is returned at once; norm2
        // relies on this to pass it on.
        if (std::isnan(a)) return a;
        if (a > m) m = a;
    }
    return m;
}

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
