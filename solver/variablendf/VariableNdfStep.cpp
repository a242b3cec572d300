// VariableNdf: prediction, the simplified Newton iteration with its recovery, the step with
// its error test, and the choice of the next step size and order.
//
// One step of order k solves, for the correction d of the prediction
//   ypred = y + dif[0] + ... + dif[k-1],
// the corrector
//   Mtnew (psi + d) = hs invGa[k-1] f(tnew, ypred + d),   psi = invGa[k-1] sum_j G[j] dif[j],
// with the iteration matrix M - hs invGa[k-1] J + dM/dy held factorised by miter. The
// correction d is the backward difference of order k+1 at the new point, so
// erconst[k-1] wnorm(d) estimates the local error of the formula of order k.
// (Cf. Shampine and Reichelt, SIAM J. Sci. Comput. 18 (1997), and Hairer and Wanner,
// Springer Ser. Comput. Math. 14 (2nd ed. 1996), ch. IV.8, on the Newton iteration and its
// convergence-rate test.)
#include "tarsk/kernel/solver/VariableNdf.hpp"

#include <algorithm>
#include <cmath>

#include "IntegratorSupport.hpp"
#include "FixedOrder.hpp"
#include "StiffSupport.hpp"
#include "WeightedNorm.hpp"
#include "linearly_implicit/Miter.hpp"
#include "tarsk/kernel/solver/Exception.hpp"

namespace tarsk {
namespace kernel {
namespace solver {

using linearly_implicit::Equations;

namespace {

// Newton iteration.
constexpr int MAX_NEWTON_ITERATIONS = 4;
constexpr double NEWTON_TOL_FACTOR = 0.5;      // the iteration aims at 0.5 relTol
constexpr double MINNRM_FACTOR = 100.0;        // a correction below 100 eps |ypred| has converged
constexpr double FIRST_ITERATION_FACTOR = 0.1; // with an old rate, iteration 1 must reach 0.1 tol
constexpr double RATE_LIMIT = 0.9;             // a ratio above 0.9 diverges; the rate decays by 0.9

// Newton recovery: a cut by 0.3, not below hmin.
constexpr double NEWTON_CUT = 0.3;

// Landing: a step within 10 % of the remaining distance is stretched onto tout.
constexpr double LANDING_STRETCH = 1.1;

// Error-test rejection: h_p = absh * max(0.1, bias_p (relTol / est_p)^(1/(p+1))).
constexpr double REJECT_BIAS = 0.833;
constexpr double REJECT_BIAS_KM1 = 0.769;
constexpr double REJECT_HALVING = 0.5;

// After acceptance: h_p = absh / max(0.1, bias_p (est_p / relTol)^(1/(p+1))).
constexpr double ACCEPT_BIAS = 1.2;
constexpr double ACCEPT_BIAS_KM1 = 1.3;
constexpr double ACCEPT_BIAS_KP1 = 1.4;

// No step-size factor goes below 0.1 (at a rejection) or above 10 (after acceptance).
constexpr double FACTOR_BOUND = 0.1;

inline double* begin(Vector& v) { return v.data().begin(); }
inline const double* begin(const Vector& v) { return v.data().begin(); }

inline void copyInto(Vector& to, const Vector& from) { std::copy(begin(from), begin(from) + from.size(), begin(to)); }

inline void zeroFill(Vector& v) { std::fill(begin(v), begin(v) + v.size(), 0.0); }

// out = a + b.
inline void sumInto(Vector& out, const Vector& a, const Vector& b, std::size_t n)
{
    double* o = begin(out);
    const double* pa = begin(a);
    const double* pb = begin(b);
    for (std::size_t i = 0; i < n; ++i) o[i] = pa[i] + pb[i];
}

// out = a - b.
inline void differenceInto(Vector& out, const Vector& a, const Vector& b, std::size_t n)
{
    double* o = begin(out);
    const double* pa = begin(a);
    const double* pb = begin(b);
    for (std::size_t i = 0; i < n; ++i) o[i] = pa[i] - pb[i];
}

// to += from.
inline void addInto(Vector& to, const Vector& from, std::size_t n)
{
    double* o = begin(to);
    const double* p = begin(from);
    for (std::size_t i = 0; i < n; ++i) o[i] += p[i];
}

// The step-size factor of a rejection: q, but at least 0.1; a q that is NaN (an estimate that
// is NaN) also takes the smallest factor.
inline double rejectionFactor(double q) { return q >= FACTOR_BOUND ? q : FACTOR_BOUND; }

// The divisor of a step-size proposal after acceptance: q, but at least 0.1. A q that is NaN
// stays NaN, so that its candidate never wins a comparison.
inline double proposalDivisor(double q) { return FACTOR_BOUND > q ? FACTOR_BOUND : q; }

// The differences at the new point from the correction dk of order K: d[K+1] = dk - d[K],
// d[K] = dk and d[j] += d[j+1] for j below K, entry by entry.
template <std::size_t K>
void acceptDifferences(std::size_t n, const double* dk, double* const* d)
{
    for (std::size_t i = 0; i < n; ++i) {
        double v = dk[i];
        d[K + 1][i] = v - d[K][i];
        d[K][i] = v;
#pragma GCC unroll 8
        for (std::size_t m = 0; m < K; ++m) {
            const std::size_t j = K - 1 - m;
            v = d[j][i] + v;
            d[j][i] = v;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Newton iteration

void VariableNdf::NewtonIterations(double t0, const Vector& y0, double absh, std::size_t order, bool& converged,
                                   bool& tooSlow)
{
    const double tol = NEWTON_TOL_FACTOR * relTol_;
    const double hs = tdir * absh;
    const double c = hs * invGa[order - 1];
    const double tn = t0 + hs;

    // The weights stay fixed for the whole call.
    const double minnrm = (MINNRM_FACTOR * DOUBLE_EPS) * startNewton(y0);

    const int massKind = linearly_implicit::massSpecKind(equations.getMass()).first;
    tooSlow = false;
    try {
        if (massKind == linearly_implicit::MassKind::TimeDependent) {
            if (massStatus(Mtnew, tn, ynew) != NO_ERROR) throw SolverInternalException();
        }
        bool havrateW = havrate;
        double rateW = rate;
        double oldnrm = 0.0;
        for (int iteration = 1; iteration <= MAX_NEWTON_ITERATIONS; ++iteration) {
            if (massKind == linearly_implicit::MassKind::StateDependent) {
                if (massStatus(Mtnew, tn, ynew) != NO_ERROR) throw SolverInternalException();
            }
            if (evaluateF(rhs, tn, ynew) != NO_ERROR) throw SolverInternalException();
            const double* r = begin(rhs);
            double* d = begin(del);
            // del = c f - Mtnew (psi + difkp1), the product in the matrix's stored form; with
            // the identity, 0 + (psi + difkp1) as that product rounds it. The solve then works
            // in place.
            if (identityMass) {
                const double* ps = begin(psi);
                const double* dk = begin(difkp1);
                for (std::size_t i = 0; i < n; ++i) d[i] = c * r[i] - (0.0 + (ps[i] + dk[i]));
            } else {
                sumInto(psiPlusDifkp1, psi, difkp1, n);
                support::multiply(Mtnew, psiPlusDifkp1, massProduct);
                const double* mp = begin(massProduct);
                for (std::size_t i = 0; i < n; ++i) d[i] = c * r[i] - mp[i];
            }
            if (miter->solveInPlace(del) != NO_ERROR) throw SolverInternalException();
            // The norm of the correction, difkp1 += del and ynew = ypred + difkp1 in one pass;
            // a correction with an infinity or NaN fails the iteration (inf - inf and NaN - NaN
            // are NaN, finite - finite is 0).
            double newnrm;
            if (normControl_) {
                double finite = 0.0;
                for (std::size_t i = 0; i < n; ++i) finite += d[i] - d[i];
                if (finite != 0.0) throw SolverInternalException();
                newnrm = wnorm(del);
                addInto(difkp1, del, n);
                sumInto(ynew, ypred, difkp1, n);
            } else {
                const double* w = begin(invwt);
                const double* yp = begin(ypred);
                double* dk = begin(difkp1);
                double* yn = begin(ynew);
                double finite = 0.0;
                newnrm = 0.0;
                for (std::size_t i = 0; i < n; ++i) {
                    const double di = d[i];
                    finite += di - di;
                    variablendf::wnormTake(newnrm, variablendf::wnormTerm(di, w[i]));
                    const double sum = dk[i] + di;
                    dk[i] = sum;
                    yn[i] = yp[i] + sum;
                }
                if (finite != 0.0) throw SolverInternalException();
            }

            bool done = false;
            bool success = false;
            if (newnrm <= minnrm) {
                done = success = true;
            } else if (iteration == 1) {
                if (havrateW) {
                    const double errit = newnrm * rateW / (1.0 - rateW);
                    if (errit <= FIRST_ITERATION_FACTOR * tol) done = success = true;
                } else {
                    rateW = 0.0;
                }
            } else if (newnrm > RATE_LIMIT * oldnrm) {
                done = true;
            } else {
                const double ratio = newnrm / oldnrm;
                const double decayed = RATE_LIMIT * rateW;
                rateW = decayed > ratio ? decayed : ratio;
                havrateW = true;
                const double errit = newnrm * rateW / (1.0 - rateW);
                if (errit <= tol) {
                    done = success = true;
                } else if (iteration == MAX_NEWTON_ITERATIONS) {
                    done = true;
                } else {
                    // The error left after the remaining iterations at this rate (an integer
                    // power: rate^2 after iteration 2, rate after iteration 3).
                    double remaining = errit;
                    for (int i = iteration; i < MAX_NEWTON_ITERATIONS; ++i) remaining *= rateW;
                    if (remaining > tol) done = true;
                }
            }
            if (done) {
                havrate = havrateW;
                rate = rateW;
                if (success) {
                    converged = true;
                } else {
                    tooSlow = true;
                }
                return;
            }
            oldnrm = newnrm;
        }
    } catch (const SolverInternalException&) {
        havrate = false;
        rate = 0.0;
        converged = false;
        tooSlow = true;
    }
}

void VariableNdf::evaluateFormula(std::size_t order, double& absh, bool& stepReduced)
{
    stepReduced = false;
    bool converged = false;
    for (;;) {
        formPsiAndPrediction(order);

        bool tooSlow = false;
        NewtonIterations(t, y, absh, order, converged, tooSlow);
        if (tooSlow) {
            // The cheaper remedy first: a Jacobian (and stale mass data) at the start point at
            // the same step size; once the Jacobian is current, a cut of the step.
            const double hmin = computeMinStep();
            if (!Jcurrent) {
                evaluateJacobianMatrix(t, y);
                Jcurrent = true;
                if (!Mcurrent) {
                    evaluateMassMatrix(M, t, y);
                    Mcurrent = true;
                    evaluateMvJacobianMatrix(t, y, psi);
                }
            } else if (hmin < absh) {
                const double cut = hmin > NEWTON_CUT * absh ? hmin : NEWTON_CUT * absh;
                // The retry, like every attempt, must move t (a minimum step set below the
                // rounding of t allows cuts that do not).
                if (!support::attemptAdvances(t, tdir * cut)) {
                    support::raise<Tarsk::VARIABLENDF::IntegrationToleranceNotMet>();
                }
                absh = cut;
                stepsSinceHKChange = 0;
                stepReduced = true;
            } else {
                support::raise<Tarsk::VARIABLENDF::IntegrationToleranceNotMet>();
            }
            updateDifMiter(absh, order);
            havrate = false;
        }
        if (converged) return;
    }
}

// ---------------------------------------------------------------------------------------------
// Step-size and order selection after acceptance

// Tries orders k-1, k, k+1 once k+2 steps have been accepted at the same (h, k), when
// dif[k+1] is a true difference of order k+2:
//   h_p = absh / max(0.1, bias_p (est_p / relTol)^(1/(p+1))),
// with est_k = err, est_{k-1} = erconst[k-2] wnorm(dif[k-1]), est_{k+1} = erconst[k]
// wnorm(dif[k+1]). The comparisons are strict: the current order wins a tie and lowering beats
// raising. The step never shrinks here and grows at most tenfold (and to no more than
// DOUBLE_MAX).
void VariableNdf::computeNextHK(double& absh, std::size_t& order, double err)
{
    const std::size_t c = std::min(stepsSinceHKChange + 1, maxOrderInForce + 2);
    if (c >= order + 2) {
        double q = ACCEPT_BIAS * std::pow(err / relTol_, 1.0 / static_cast<double>(order + 1));
        double hopt = support::dividedStep(absh, proposalDivisor(q));
        std::size_t kopt = order;
        if (order > 1) {
            const double est = wnorm(dif[order - 1]) * erconst[order - 2];
            q = ACCEPT_BIAS_KM1 * std::pow(est / relTol_, 1.0 / static_cast<double>(order));
            const double hkm1 = support::dividedStep(absh, proposalDivisor(q));
            if (hkm1 > hopt) {
                hopt = hkm1;
                kopt = order - 1;
            }
        }
        if (order < maxOrderInForce) {
            const double est = wnorm(dif[order + 1]) * erconst[order];
            q = ACCEPT_BIAS_KP1 * std::pow(est / relTol_, 1.0 / static_cast<double>(order + 2));
            const double hkp1 = support::dividedStep(absh, proposalDivisor(q));
            if (hkp1 > hopt) {
                hopt = hkp1;
                kopt = order + 1;
            }
        }
        if (hopt > absh) {
            absh = hopt;
            order = kopt;
        }
    }
    stepsSinceHKChange = c;
}

// ---------------------------------------------------------------------------------------------
// step

namespace {

// A step that cannot advance t is a failure: a step size of 0, NaN or infinity, one that would
// end at an infinite time, or, unless the step lands on tout, one that leaves t unchanged
// (t + hs == t).
bool cannotAdvance(double time, double hs, bool landing)
{
    if (support::attemptAdvances(time, hs)) return false;
    return !(landing && hs != 0.0 && std::isfinite(hs) && std::isfinite(time + hs));
}

}  // namespace

void VariableNdf::step(double tout)
{
    if (!resetDone) support::raise<Tarsk::VARIABLENDF::StepWithoutReset>();
    support::checkTime(tout, false);
    if (tout == t) support::raise<Tarsk::VARIABLENDF::StepSize0>();
    const double dir = t > tout ? -1.0 : 1.0;

    // First step after construction or restart: fix the direction, give the slope of reset
    // its sign and build the first iteration matrix. When that set-up was ended by a failed
    // dM/dy evaluation, the next call repeats it (the direction and sign are already in
    // place) instead of rescaling the differences from hLast = +infinity.
    if (tdir == INVALID_DIRECTION) {
        tdir = dir;
        double* d0 = begin(dif[0]);
        for (std::size_t i = 0; i < n; ++i) d0[i] = d0[i] * dir;
        setUpIterationMatrix(stepSize_);
    } else if (dir != tdir) {
        support::raise<Tarsk::VARIABLENDF::StepInconsistentDirection>();
    } else if (hLast == INVALID_STEPSIZE) {
        setUpIterationMatrix(stepSize_);
    }

    if (autoAbsTol_) updateAbsTol();
    const double hmax = maxStepSize_;
    const double hmin = computeMinStep();

    // Landing: within 10 % of the remaining distance the step is stretched onto tout, unless
    // the maximum step forbids it; then the step is limited to hmax.
    double h = stepSize_;
    const double dist = std::fabs(tout - t);
    bool landing = false;
    if (LANDING_STRETCH * h > dist && dist <= hmin + hmax) {
        h = dist;
        landing = true;
    }
    if (!(hmax > h)) {
        if (hmax < h) landing = false;
        h = hmax;
    }
    stepSize_ = h;

    double absh = h;
    std::size_t order = k;
    if (cannotAdvance(t, tdir * absh, landing)) support::raise<Tarsk::VARIABLENDF::IntegrationToleranceNotMet>();
    if (absh != hLast || order != kLast) {
        updateDifMiter(absh, order);
        stepsSinceHKChange = 0;
        havrate = false;
    }

    // The rate estimate the first attempt starts from, kept for a projection that throws.
    const bool havrateFirst = havrate;
    const double rateFirst = rate;

    // Attempts until the error test passes. A NaN estimate is a rejection.
    bool firstFailure = true;
    double err;
    for (;;) {
        bool stepReduced = false;
        evaluateFormula(order, absh, stepReduced);
        if (stepReduced) landing = false;
        if (cannotAdvance(t, tdir * absh, landing)) support::raise<Tarsk::VARIABLENDF::IntegrationToleranceNotMet>();

        err = wnorm(difkp1) * erconst[order - 1];
        if (err <= relTol_) break;

        if (hmin >= absh) support::raise<Tarsk::VARIABLENDF::IntegrationToleranceNotMet>();
        if (firstFailure) {
            // h_p = absh * max(0.1, bias_p (relTol / est_p)^(1/(p+1))) for p = k and, when
            // k > 1, p = k-1 with est_{k-1} = erconst[k-2] wnorm(dif[k-1] + difkp1), the
            // difference of order k at the new point. A better lower order is taken, but
            // never with a step larger than the one rejected.
            firstFailure = false;
            double q = REJECT_BIAS * std::pow(relTol_ / err, 1.0 / static_cast<double>(order + 1));
            double hopt = absh * rejectionFactor(q);
            if (order > 1) {
                sumInto(difSum, dif[order - 1], difkp1, n);
                const double errkm1 = wnorm(difSum) * erconst[order - 2];
                q = REJECT_BIAS_KM1 * std::pow(relTol_ / errkm1, 1.0 / static_cast<double>(order));
                const double hkm1 = absh * rejectionFactor(q);
                if (hkm1 > hopt) {
                    hopt = hkm1 <= absh ? hkm1 : absh;
                    --order;
                }
            }
            absh = hopt;
        } else {
            absh = REJECT_HALVING * absh;
        }
        if (hmin > absh) absh = hmin;
        if (cannotAdvance(t, tdir * absh, false)) support::raise<Tarsk::VARIABLENDF::IntegrationToleranceNotMet>();
        updateDifMiter(absh, order);
        stepsSinceHKChange = 0;
        havrate = false;
        landing = false;
    }

    // Acceptance. The projection runs first, on ynew only, so that a projection callback that
    // throws leaves the data of the last accepted step (the interpolation data included) as
    // they were, with the rate estimate of the first attempt: the next call then repeats this
    // step as it would have been made.
    tnew = landing ? tout : absh * tdir + t;
    const bool projected = equations.projection.which() != 0;
    if (!projected) {
        acceptUnprojected(order);
    } else {
        try {
            acceptProjected(order);
        } catch (...) {
            havrate = havrateFirst;
            rate = rateFirst;
            throw;
        }
    }

    computeNextHK(absh, order, err);
    // A landing on a tout closer than the minimum step leaves a step below it, which no
    // rejection could cut: the next step starts from the minimum step.
    if (landing) {
        const double hminNew = computeMinStep();
        if (hminNew > absh) absh = hminNew;
    }
    stepSize_ = absh;
    k = order;

    // The Jacobian of a constant record stays current; a time-dependent mass was evaluated at
    // tnew by the Newton iteration; a state-dependent one is stale.
    Jcurrent = linearly_implicit::isConstant(equations.getJacobian());
    const int massKind = linearly_implicit::massSpecKind(equations.getMass()).first;
    if (massKind == linearly_implicit::MassKind::TimeDependent) {
        M = Mtnew;
    } else if (massKind == linearly_implicit::MassKind::StateDependent) {
        Mcurrent = false;
    }
}

void VariableNdf::acceptUnprojected(std::size_t order)
{
    // ynew is ypred + difkp1 from the last iteration. The new differences at tnew, in one
    // pass with the operations of acceptProjected: dif[k+1] = difkp1 - dif[k], dif[k] = difkp1
    // and dif[j] += dif[j+1] for j below k. They are also the interpolation data, which
    // interpolate then reads from dif (and ynewRaw from yState).
    kSaved = order;
    double* d[MAXORDER + 2];
    for (std::size_t j = 0; j <= order + 1; ++j) d[j] = begin(dif[j]);
    const double* dk = begin(difkp1);
    const std::size_t count = n;
    variablendf::withOrder(order, [&](auto K) { acceptDifferences<decltype(K)::value>(count, dk, d); });
    interpolationShared = true;

    tOld = t;
    yOld.swap(y);
    tNew = tnew;
    y.swap(ynew);  // ynew is formed afresh by the next Newton call
    copyInto(yState, y);
    t = tnew;
}

void VariableNdf::acceptProjected(std::size_t order)
{
    sumInto(ynew, ypred, difkp1, n);
    projectSolution(ynew, tnew);
    sumInto(ynewRaw, ypred, difkp1, n);  // the unprojected solution, for interpolation
    kSaved = order;
    // rhs: the correction of the step, the projected one.
    differenceInto(rhs, ynew, ypred, n);

    // New differences at tnew: dif[k] is the correction, dif[k+1] its change from the old
    // dif[k], and dif[j] += dif[j+1] for j below k. difInterp takes the same update with the
    // unprojected correction.
    for (std::size_t j = 0; j < dif.size(); ++j) copyInto(difInterp[j], dif[j]);
    differenceInto(difInterp[order + 1], difkp1, difInterp[order], n);
    copyInto(difInterp[order], difkp1);
    differenceInto(dif[order + 1], rhs, dif[order], n);
    copyInto(dif[order], rhs);
    for (std::size_t j = order; j-- > 0;) {
        addInto(dif[j], dif[j + 1], n);
        addInto(difInterp[j], difInterp[j + 1], n);
    }

    tOld = t;
    copyInto(yOld, y);
    tNew = tnew;
    copyInto(yState, ynew);
    t = tnew;
    copyInto(y, ynew);
}

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
