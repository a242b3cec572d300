#include "tarsk/kernel/solver/ExplicitRk.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/lexical_cast.hpp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "IntegratorSupport.hpp"
#include "ParameterBinding.hpp"
#include "linearly_implicit/ExplicitAdaptor.hpp"
#include "tarsk/kernel/solver/Exception.hpp"
#include "tarsk/kernel/solver/Parameters.hpp"

namespace tarsk {
namespace kernel {
namespace solver {

using linearly_implicit::Equations;
using linearly_implicit::ValuesFcn;

namespace {

std::size_t sizeOf(const Equations& equations) { return boost::get<std::size_t>(equations.numEquations); }

using support::text;

inline double* begin(Vector& v) { return v.data().begin(); }
inline const double* begin(const Vector& v) { return v.data().begin(); }

// Element-wise copy into existing storage (sizes are equal by construction). A plain loop:
// at a few components a library call costs more than the copy.
inline void copyInto(Vector& to, const Vector& from)
{
    const double* __restrict src = begin(from);
    double* __restrict dst = begin(to);
    const std::size_t m = from.size();
    for (std::size_t i = 0; i < m; ++i) dst[i] = src[i];
}

inline void zeroFill(Vector& v) { std::fill(begin(v), begin(v) + v.size(), 0.0); }

// The 2-norm; the sum of squares is recomputed with scaling when it overflows.
double norm2(const double* v, std::size_t n)
{
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += v[i] * v[i];
    if (sum <= std::numeric_limits<double>::max()) return std::sqrt(sum);
    double scale = 0.0;
    for (std::size_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(v[i]));
    if (!(scale <= std::numeric_limits<double>::max())) return scale;  // an infinity or a NaN
    sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = v[i] / scale;
        sum += x * x;
    }
    return scale * std::sqrt(sum);
}

// ys = y + hs * (B[0] K[0] + ... + B[S-1] K[S-1]), summed in stage order. The sum over the
// stages is unrolled at compile time so that coefficients and row pointers stay in registers,
// and components are taken in pairs, which the compiler packs into vector instructions (each
// component is still computed by the same operations in the same order).
template <std::size_t... J>
void stageArgument(std::index_sequence<J...>, double* __restrict ys, const double* __restrict y, double hs,
                   const double* B, const std::vector<Vector>& K, std::size_t n)
{
    const double b[] = {B[J]...};
    const double* __restrict k[] = {K[J].data().begin()...};
    // The sum starts from its first term rather than from 0 + first term, which differs only
    // in the sign of a zero.
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
        double acc0 = b[0] * k[0][i];
        double acc1 = b[0] * k[0][i + 1];
        ((J > 0 ? (void)(acc0 += b[J] * k[J][i], acc1 += b[J] * k[J][i + 1]) : (void)0), ...);
        ys[i] = y[i] + hs * acc0;
        ys[i + 1] = y[i + 1] + hs * acc1;
    }
    for (; i < n; ++i) {
        double acc = b[0] * k[0][i];
        ((J > 0 ? (void)(acc += b[J] * k[J][i]) : (void)0), ...);
        ys[i] = y[i] + hs * acc;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction, copy, configuration

ExplicitRk::ExplicitRk(const Equations& problem)
    : Solver(),
      equations(linearly_implicit::makeExplicit(Equations(problem))),
      resetDone(false),
      relTol_(0.0),
      absTol(sizeOf(equations), 0.0),
      autoAbsTol_(false),
      normControl_(false),
      maxStepSize_(DOUBLE_MAX),
      minStepSize_(0.0),
      stepSize_(INVALID_STEPSIZE),
      info(),
      tdir(INVALID_DIRECTION),
      t(INVALID_TIME),
      tnew(INVALID_TIME),
      tstage(INVALID_TIME),
      y(sizeOf(equations), 0.0),
      ynew(sizeOf(equations), 0.0),
      ystage(sizeOf(equations), 0.0),
      err(sizeOf(equations), 0.0),
      K(NSTAGES, Vector(sizeOf(equations), 0.0)),
      tprev(INVALID_TIME),
      tcur(INVALID_TIME),
      yprev(sizeOf(equations), 0.0),
      yState(sizeOf(equations), 0.0),
      Kprev(NSTAGES, Vector(sizeOf(equations), 0.0)),
      n(sizeOf(equations)),
      absTolWork(sizeOf(equations), 0.0),
      scaleFloor(sizeOf(equations), 0.0),
      absTolNaN(false)
{
    relTol_ = 1e-3;
    std::fill(begin(absTol), begin(absTol) + n, 1e-6);
    updateScaleFloor();
}

ExplicitRk::ExplicitRk(const ExplicitRk& other)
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
      tdir(other.tdir),
      t(other.t),
      tnew(other.tnew),
      tstage(other.tstage),
      y(other.y),
      ynew(other.ynew),
      ystage(other.ystage),
      err(other.err),
      K(other.K),
      tprev(other.tprev),
      tcur(other.tcur),
      yprev(other.yprev),
      yState(other.yState),
      Kprev(other.Kprev),
      n(other.n),
      absTolWork(other.absTolWork),
      scaleFloor(other.scaleFloor),
      absTolNaN(other.absTolNaN)
{
}

ExplicitRk::~ExplicitRk() = default;

boost::shared_ptr<Solver> ExplicitRk::clone() const { return boost::shared_ptr<Solver>(new ExplicitRk(*this)); }

const util::ObjectInfo& ExplicitRk::getInfo() const
{
    static util::ObjectInfo description;
    static bool filled = false;
    if (filled) return description;
    filled = true;
    addBinding<ExplicitRk, double>(description, Parameters::relTolKey_s, &ExplicitRk::relTol, &ExplicitRk::relTol);
    addBinding<ExplicitRk, bool>(description, Parameters::autoAbsTolKey_s, &ExplicitRk::autoAbsTol,
                                 &ExplicitRk::autoAbsTol);
    addBinding<ExplicitRk, bool>(description, Parameters::normControlKey_s, &ExplicitRk::normControl,
                                 &ExplicitRk::normControl);
    addBinding<ExplicitRk, double>(description, Parameters::minStepSizeKey_s, &ExplicitRk::minStepSize,
                                   &ExplicitRk::minStepSize);
    addBinding<ExplicitRk, double>(description, Parameters::maxStepSizeKey_s, &ExplicitRk::maxStepSize,
                                   &ExplicitRk::maxStepSize);
    addBinding<ExplicitRk, double>(description, Parameters::stepSizeKey_s, &ExplicitRk::stepSize,
                                   &ExplicitRk::stepSize);
    return description;
}

double ExplicitRk::relTol() const { return relTol_; }

void ExplicitRk::relTol(double r)
{
    if (!support::relTolAccepted(r)) {
        support::raise<Tarsk::EXPLICITRK::RelTolTooSmall>(text(r), text(support::RELTOL_BOUND));
    }
    relTol_ = std::fabs(r);
    updateScaleFloor();
}

bool ExplicitRk::autoAbsTol() const { return autoAbsTol_; }
void ExplicitRk::autoAbsTol(bool on) { autoAbsTol_ = on; }
bool ExplicitRk::normControl() const { return normControl_; }
void ExplicitRk::normControl(bool on) { normControl_ = on; }

double ExplicitRk::maxStepSize() const { return maxStepSize_; }

void ExplicitRk::maxStepSize(double h)
{
    if (!support::stepSettingAccepted(h)) support::raise<Tarsk::EXPLICITRK::InvalidMaxStepSize>();
    maxStepSize_ = std::fabs(h);
}

double ExplicitRk::minStepSize() const { return minStepSize_; }
void ExplicitRk::minStepSize(double h) { minStepSize_ = support::minStepSetting(h); }

double ExplicitRk::stepSize() const { return stepSize_; }

void ExplicitRk::stepSize(double h)
{
    if (!support::stepSettingAccepted(h)) support::raise<Tarsk::EXPLICITRK::InvalidStepSize>();
    stepSize_ = std::fabs(h);
}

std::size_t ExplicitRk::numEquations() const { return sizeOf(equations); }
std::pair<double, double> ExplicitRk::timeRange() const { return std::make_pair(tprev, tcur); }
const Vector& ExplicitRk::state() const { return yState; }

void ExplicitRk::restart()
{
    stepSize_ = INVALID_STEPSIZE;
    tdir = INVALID_DIRECTION;
    t = tnew = tstage = INVALID_TIME;
    zeroFill(y);
    zeroFill(ynew);
    zeroFill(ystage);
    zeroFill(err);
    tprev = tcur = INVALID_TIME;
    zeroFill(yprev);
    zeroFill(yState);
    for (std::size_t j = 0; j < NSTAGES; ++j) {
        zeroFill(K[j]);
        zeroFill(Kprev[j]);
    }
    resetDone = false;
}

// ---------------------------------------------------------------------------------------------
// Small private members

double ExplicitRk::computeMinStep() const
{
    return support::effectiveMinStep(minStepSize_, t);
}

void ExplicitRk::updateAbsTol()
{
    switch (support::refreshAbsTol(equations, absTol, absTolWork, t, y)) {
    case support::AbsTolUpdate::NoCallback: return;
    case support::AbsTolUpdate::Updated: break;
    case support::AbsTolUpdate::IncorrectSize: support::raise<Tarsk::EXPLICITRK::AbsTolIncorrectSize>();
    }
    updateScaleFloor();
}

void ExplicitRk::updateScaleFloor()
{
    const double* atol = begin(absTol);
    double* lowScale = begin(scaleFloor);
    bool nan = false;
    for (std::size_t i = 0; i < n; ++i) {
        lowScale[i] = atol[i] / relTol_;
        nan = nan || std::isnan(atol[i]);
    }
    absTolNaN = nan;
}

void ExplicitRk::projectSolution(Vector& v, double time) const
{
    if (equations.hasProjection()) support::projectInPlace(equations, v, time, n);
}

int ExplicitRk::explicitDerivativeFcn(Vector& yp, double time, const Vector& state)
{
    return boost::get<ValuesFcn>(equations.f)(yp, time, state);
}

inline bool ExplicitRk::advances(double h, double time, double direction)
{
    return h > 0.0 && support::attemptAdvances(time, direction * h);
}

void ExplicitRk::throwToleranceNotMet(double hmin) const
{
    Tarsk::EXPLICITRK::IntegrationToleranceNotMet id(text(stepSize_), text(hmin));
    throw util::Exception<Tarsk::EXPLICITRK::IntegrationToleranceNotMet>(id);
}

// ---------------------------------------------------------------------------------------------
// reset and step

void ExplicitRk::reset(const InitialConditions& ic)
{
    if (ic.y0.size() != n || ic.yp0.size() != n) {
        Tarsk::Solver::InitialConditionsIncorrectSize id;
        throw util::Exception<Tarsk::Solver::InitialConditionsIncorrectSize>(id);
    }
    support::checkTime(ic.t0, true);
    for (std::size_t j = 0; j < NSTAGES; ++j) zeroFill(K[j]);
    t = ic.t0;
    copyInto(y, ic.y0);
    copyInto(K[FIRST], ic.yp0);
    updateAbsTol();
    const double hmin = computeMinStep();

    // A step kept from an earlier integration (or requested by the host) is used only when it
    // advances from t0; one left at 0 by a failure falls back to the estimate from the slope.
    double h = INVALID_STEPSIZE;
    if (stepSize_ != INVALID_STEPSIZE) h = std::max(hmin, std::min(stepSize_, maxStepSize_));
    if (!advances(h, t, 1.0) && !advances(h, t, -1.0)) {
        const double* yp0 = begin(K[FIRST]);
        const double* y0 = begin(y);
        double rh;
        if (normControl_) {
            // An empty system has no slope to measure.
            rh = n == 0 ? 0.0 : norm2(yp0, n) / std::max(norm2(y0, n), scaleFloor[0]);
        } else {
            rh = 0.0;
            const double* lowScale = begin(scaleFloor);
            for (std::size_t i = 0; i < n; ++i) {
                const double r = std::fabs(yp0[i]) / std::max(std::fabs(y0[i]), lowScale[i]);
                if (r > rh) rh = r;
            }
        }
        rh = rh / (0.8 * std::pow(relTol_, POW));
        h = maxStepSize_;
        if (rh * maxStepSize_ > 1.0) h = 1.0 / rh;
        h = std::max(hmin, h);
    }
    stepSize_ = h;

    tprev = tcur = ic.t0;
    copyInto(yprev, y);
    copyInto(yState, y);
    for (std::size_t j = 0; j < NSTAGES; ++j) copyInto(Kprev[j], K[j]);
    copyInto(Kprev[LAST], K[FIRST]);
    resetDone = true;
    tdir = INVALID_DIRECTION;
}

int ExplicitRk::evaluateStage(std::size_t s, const double* B)
{
    switch (s) {
    case 1: return evaluateStageOf<1>(B);
    case 2: return evaluateStageOf<2>(B);
    case 3: return evaluateStageOf<3>(B);
    case 4: return evaluateStageOf<4>(B);
    case 5: return evaluateStageOf<5>(B);
    default: return evaluateStageOf<6>(B);
    }
}

template <std::size_t S>
inline int ExplicitRk::evaluateStageOf(const double* B)
{
    const double hs = tdir * stepSize_;
    tstage = hs * A[S] + t;
    stageArgument(std::make_index_sequence<S>(), begin(ystage), begin(y), hs, B, K, n);
    int status;
    {
        // A derivative function that resized its output failed: its size is restored (also
        // when it threw) so that no loop reads past the end, and the step recovers as from any
        // failed evaluation.
        support::SizeGuard guard(K[S], n);
        status = boost::get<ValuesFcn>(equations.f)(K[S], tstage, ystage);
        if (K[S].size() != n && status == NO_ERROR) status = -1;
    }
    return status;
}

void ExplicitRk::evaluateFormula(bool& failed)
{
    for (;;) {
        // An attempt that cannot move t (a step of 0, NaN or infinity, or one lost in the
        // rounding of t) would be accepted with a zero error and repeated for ever; one that
        // would end at an infinite time would leave the integrator there.
        if (!advances(stepSize_, t, tdir)) throwToleranceNotMet(computeMinStep());
        try {
            // Stages 1 to 6 in order; the first that fails ends the pass.
            if (evaluateStageOf<1>(B1) != NO_ERROR || evaluateStageOf<2>(B2) != NO_ERROR ||
                evaluateStageOf<3>(B3) != NO_ERROR || evaluateStageOf<4>(B4) != NO_ERROR ||
                evaluateStageOf<5>(B5) != NO_ERROR || evaluateStageOf<6>(B6) != NO_ERROR) {
                throw SolverInternalException();
            }
            return;
        } catch (const SolverInternalException&) {
            failed = true;
            reduceStepSize(0.5 * stepSize_);
        }
    }
}

void ExplicitRk::reduceStepSize(double hnew)
{
    const double hmin = computeMinStep();
    if (hmin < stepSize_) {
        stepSize_ = std::max(hmin, hnew);
    } else {
        throwToleranceNotMet(hmin);
    }
}

namespace {

// The error estimate e_i = E[0] K[0]_i + E[2] K[2]_i + ... + E[6] K[6]_i, summed in this order
// (stage 1 has zero weight and is skipped), written to err; the error norm is formed in the
// same pass. Components are taken in pairs for the error sum, which the compiler packs into
// vector instructions (each component is computed by the same operations in the same order).
struct ErrorTerms {
    const double* __restrict k0;
    const double* __restrict k2;
    const double* __restrict k3;
    const double* __restrict k4;
    const double* __restrict k5;
    const double* __restrict k6;
    double w0, w2, w3, w4, w5, w6;

    ErrorTerms(const double* E, const std::vector<Vector>& K)
        : k0(K[0].data().begin()),
          k2(K[2].data().begin()),
          k3(K[3].data().begin()),
          k4(K[4].data().begin()),
          k5(K[5].data().begin()),
          k6(K[6].data().begin()),
          w0(E[0]),
          w2(E[2]),
          w3(E[3]),
          w4(E[4]),
          w5(E[5]),
          w6(E[6])
    {
    }
    double operator()(std::size_t i) const
    {
        double a = w0 * k0[i];
        a += w2 * k2[i];
        a += w3 * k3[i];
        a += w4 * k4[i];
        a += w5 * k5[i];
        a += w6 * k6[i];
        return a;
    }
};

// Scale of component i in the maximum norm: max(|y0_i|, |y1_i|, lowScale_i).
inline double maxScale(double y0, double y1, double lowScale)
{
    const double a = std::fabs(y0);
    const double b = std::fabs(y1);
    const double ab = a > b ? a : b;
    return ab > lowScale ? ab : lowScale;
}

// Maximum norm: the largest |e_i| / max(|y0_i|, |y1_i|, lowScale_i), starting from 0. The NaN
// of a 0/0 ratio (zero error and zero scale) is skipped, since r > m is false for it; a
// component of e or y1 that is not finite makes the result NaN (0 times it is NaN). Even and
// odd components keep their own maximum, so that the compiler can pack the pairs; the larger
// of the two is the maximum over all components, whatever the order.
double maxNormPass(const ErrorTerms& terms, double* __restrict e, const double* __restrict y0,
                   const double* __restrict y1, const double* __restrict lowScale, std::size_t n)
{
    double m0 = 0.0, m1 = 0.0;
    double nonFinite0 = 0.0, nonFinite1 = 0.0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // The same operations on pairs: maxpd(a, b) is a > b ? a : b, also for NaN and zeros.
    {
        const __m128d zero = _mm_setzero_pd();
        const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
        __m128d m = zero;
        __m128d nonFinite = zero;
        for (; i + 1 < n; i += 2) {
            const __m128d a = _mm_set_pd(terms(i + 1), terms(i));
            _mm_storeu_pd(e + i, a);
            const __m128d v1 = _mm_loadu_pd(y1 + i);
            nonFinite = _mm_add_pd(nonFinite, _mm_add_pd(_mm_mul_pd(zero, a), _mm_mul_pd(zero, v1)));
            const __m128d ab = _mm_max_pd(_mm_and_pd(_mm_loadu_pd(y0 + i), absMask), _mm_and_pd(v1, absMask));
            const __m128d scale = _mm_max_pd(ab, _mm_loadu_pd(lowScale + i));
            m = _mm_max_pd(_mm_div_pd(_mm_and_pd(a, absMask), scale), m);
        }
        double lanes[2];
        _mm_storeu_pd(lanes, m);
        m0 = lanes[0];
        m1 = lanes[1];
        _mm_storeu_pd(lanes, nonFinite);
        nonFinite0 = lanes[0];
        nonFinite1 = lanes[1];
    }
#else
    for (; i + 1 < n; i += 2) {
        const double a0 = terms(i);
        const double a1 = terms(i + 1);
        e[i] = a0;
        e[i + 1] = a1;
        nonFinite0 += 0.0 * a0 + 0.0 * y1[i];
        nonFinite1 += 0.0 * a1 + 0.0 * y1[i + 1];
        const double r0 = std::fabs(a0) / maxScale(y0[i], y1[i], lowScale[i]);
        const double r1 = std::fabs(a1) / maxScale(y0[i + 1], y1[i + 1], lowScale[i + 1]);
        m0 = r0 > m0 ? r0 : m0;
        m1 = r1 > m1 ? r1 : m1;
    }
#endif
    if (i < n) {
        const double a0 = terms(i);
        e[i] = a0;
        nonFinite0 += 0.0 * a0 + 0.0 * y1[i];
        const double r0 = std::fabs(a0) / maxScale(y0[i], y1[i], lowScale[i]);
        m0 = r0 > m0 ? r0 : m0;
    }
    if (nonFinite0 + nonFinite1 != 0.0) return std::numeric_limits<double>::quiet_NaN();
    return m1 > m0 ? m1 : m0;
}

// 2-norm: fills e and returns ||e||, with ||y0|| and ||y1|| in n0 and n1; the sums of squares
// run in component order. NaN when a component of e or y1 is not finite.
double twoNormPass(const ErrorTerms& terms, double* __restrict e, const double* __restrict y0,
                   const double* __restrict y1, std::size_t n, double& n0, double& n1)
{
    double se = 0.0, s0 = 0.0, s1 = 0.0;
    double nonFinite = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = terms(i);
        e[i] = a;
        nonFinite += 0.0 * a + 0.0 * y1[i];
        se += a * a;
        s0 += y0[i] * y0[i];
        s1 += y1[i] * y1[i];
    }
    if (nonFinite != 0.0) return std::numeric_limits<double>::quiet_NaN();
    // A sum that overflowed is recomputed with scaling.
    const double big = std::numeric_limits<double>::max();
    n0 = s0 <= big ? std::sqrt(s0) : norm2(y0, n);
    n1 = s1 <= big ? std::sqrt(s1) : norm2(y1, n);
    return se <= big ? std::sqrt(se) : norm2(e, n);
}

}  // namespace

double ExplicitRk::errorNorm()
{
    const double* y0 = begin(y);
    const double* y1 = begin(ynew);
    double* e = begin(err);
    const ErrorTerms terms(E, K);
    // A component of err or ynew that is not finite, or an absolute tolerance that is NaN,
    // makes the estimate NaN: a rejection.
    if (absTolNaN) return std::numeric_limits<double>::quiet_NaN();
    if (!normControl_) return maxNormPass(terms, e, y0, y1, begin(scaleFloor), n);
    if (n == 0) return 0.0;
    double n0 = 0.0, n1 = 0.0;
    const double en = twoNormPass(terms, e, y0, y1, n, n0, n1);
    // A zero error is exact whatever the scale; this keeps a zero scale (zero absolute
    // tolerance at a zero solution) from turning it into 0/0, as the maximum norm does.
    if (en == 0.0) return 0.0;
    const double scale = std::max(std::max(n0, n1), scaleFloor[0]);
    return en / scale;
}

void ExplicitRk::step(double tout)
{
    if (!resetDone) {
        Tarsk::EXPLICITRK::StepWithoutReset id;
        throw util::Exception<Tarsk::EXPLICITRK::StepWithoutReset>(id);
    }
    if (std::isnan(tout)) support::checkTime(tout, false);
    if (tout == t) {
        Tarsk::EXPLICITRK::StepSize0 id;
        throw util::Exception<Tarsk::EXPLICITRK::StepSize0>(id);
    }
    const double d = t > tout ? -1.0 : 1.0;
    if (tdir == INVALID_DIRECTION) {
        tdir = d;
    } else if (d != tdir) {
        Tarsk::EXPLICITRK::StepInconsistentDirection id;
        throw util::Exception<Tarsk::EXPLICITRK::StepInconsistentDirection>(id);
    }
    if (autoAbsTol_) updateAbsTol();

    double& h = stepSize_;
    const double dist = std::fabs(tout - t);
    bool landing = false;
    if (1.1 * h > dist && dist <= maxStepSize_) {
        h = dist;
        landing = true;
    }
    h = std::min(h, maxStepSize_);

    bool failed = false;
    double errh;
    for (;;) {
        evaluateFormula(failed);
        if (landing && !failed) {
            tstage = tout;
            h = std::fabs(tout - t);
        }
        tnew = tstage;
        ynew.swap(ystage);  // the argument of stage 6 is the new solution
        errh = errorNorm() * h;
        if (errh <= relTol_) break;  // a NaN estimate is a rejection

        const double hmin = computeMinStep();
        if (hmin >= h) throwToleranceNotMet(hmin);
        if (!failed) {
            const double factor = std::isnan(errh) ? 0.1 : std::max(0.1, 0.8 * std::pow(relTol_ / errh, POW));
            h = std::max(hmin, h * factor);
            failed = true;
        } else {
            h = std::max(hmin, 0.5 * h);
        }
    }

    projectSolution(ynew, tnew);
    // Acceptance. The vectors of the previous step are no longer needed, so storage is
    // exchanged instead of copied: yprev takes y, Kprev takes K, y takes ynew.
    tprev = t;
    tcur = tnew;
    yprev.swap(y);
    copyInto(yState, ynew);
    K.swap(Kprev);
    if (!failed) {
        const double temp = 1.25 * std::pow(errh / relTol_, POW);
        if (temp > 0.2) {
            h = support::dividedStep(h, temp);
        } else {
            h = support::grownStep(h, 5.0);
        }
    }
    t = tnew;
    // A landing on a tout closer than the minimum step leaves a step below it, which no
    // rejection could cut: the next step starts from the minimum step.
    if (landing && !failed) h = std::max(h, computeMinStep());
    y.swap(ynew);
    copyInto(K[FIRST], Kprev[LAST]);
}

// ---------------------------------------------------------------------------------------------
// Dense output

void ExplicitRk::interpolate(double time, Vector& out, std::size_t derivativeOrder) const
{
    if (derivativeOrder > 1) {
        Tarsk::EXPLICITRK::InterpolateInvalidDerivativeOrder id(text(derivativeOrder), text(time));
        throw util::Exception<Tarsk::EXPLICITRK::InterpolateInvalidDerivativeOrder>(id);
    }
    if (!resetDone) {
        Tarsk::EXPLICITRK::InterpolateWithoutReset id(text(time));
        throw util::Exception<Tarsk::EXPLICITRK::InterpolateWithoutReset>(id);
    }
    if (out.size() != n) out.resize(n, false);
    if (time == tprev || tprev == tcur) {
        copyInto(out, derivativeOrder == 0 ? yprev : Kprev[FIRST]);
        return;
    }
    if (time == tcur) {
        copyInto(out, derivativeOrder == 0 ? yState : Kprev[LAST]);
        return;
    }

    const double s = (time - tprev) / (tcur - tprev);
    const double* k0 = begin(Kprev[0]);
    const double* k2 = begin(Kprev[2]);
    const double* k3 = begin(Kprev[3]);
    const double* k4 = begin(Kprev[4]);
    const double* k5 = begin(Kprev[5]);
    const double* k6 = begin(Kprev[6]);
    double* o = begin(out);
    // X.K: the stage sum of a coefficient table, stage 1 (zero weight) skipped.
    auto dot = [&](const double* X, double m, std::size_t i) {
        double sum = 0.0;
        sum += (m * X[0]) * k0[i];
        sum += (m * X[2]) * k2[i];
        sum += (m * X[3]) * k3[i];
        sum += (m * X[4]) * k4[i];
        sum += (m * X[5]) * k5[i];
        sum += (m * X[6]) * k6[i];
        return sum;
    };
    if (derivativeOrder == 0) {
        const double dt = time - tprev;
        const double* yp = begin(yprev);
        for (std::size_t i = 0; i < n; ++i) {
            double v = 0.0;
            v = (v + dot(BI4, 1.0, i)) * s;
            v = (v + dot(BI3, 1.0, i)) * s;
            v = (v + dot(BI2, 1.0, i)) * s;
            v = v + k0[i];
            v = dt * v;
            o[i] = v + yp[i];
        }
        projectSolution(out, time);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            double v = 0.0;
            v = (v + dot(BI4, 4.0, i)) * s;
            v = (v + dot(BI3, 3.0, i)) * s;
            v = (v + dot(BI2, 2.0, i)) * s;
            o[i] = v + k0[i];
        }
    }
}

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
