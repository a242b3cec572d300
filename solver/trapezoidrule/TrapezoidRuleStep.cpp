// The stepping machinery of TrapezoidRule: the simplified Newton iteration, the prediction with
// its recovery ladder, the refresh of the scaled slope and the iteration matrix, and step with
// its error estimate, step-size selection, formula switch and acceptance.
#include "tarsk/kernel/solver/TrapezoidRule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "IntegratorSupport.hpp"
#include "StiffSupport.hpp"
#include "VectorOps.hpp"
#include "linearly_implicit/Evaluation.hpp"
#include "linearly_implicit/MatrixOps.hpp"
#include "linearly_implicit/Miter.hpp"
#include "tarsk/kernel/solver/Exception.hpp"

namespace tarsk {
namespace kernel {
namespace solver {

using linearly_implicit::CompressedMatrix;
using linearly_implicit::DenseMatrix;
using util::Matrix;

namespace {

using support::begin;
using support::copyInto;

inline void scale(Vector& v, double factor)
{
    double* x = begin(v);
    for (std::size_t i = 0; i < v.size(); ++i) x[i] *= factor;
}

// |num| / w as a term of a weighted maximum norm. A zero numerator is a zero term also at a
// zero weight (a component that is exactly zero with a zero absolute tolerance has no error);
// a NaN weight (a NaN absolute tolerance) makes every term NaN, zero or not.
inline double ratio(double num, double w)
{
    const double a = std::fabs(num);
    return a == 0.0 && !std::isnan(w) ? 0.0 : a / w;
}

// The running maximum of the terms; a NaN term makes the result NaN, which stays.
inline void takeMax(double& m, double term)
{
    if (term > m || std::isnan(term)) m = std::isnan(m) ? m : term;
}

// out = A x over the stored structure of A (dense column-major or compressed by columns).
void multiply(const Matrix& A, const double* __restrict x, double* __restrict out, std::size_t n)
{
    std::fill(out, out + n, 0.0);
    if (const DenseMatrix* d = boost::get<DenseMatrix>(&A)) {
        const double* a = d->data().begin();
        for (std::size_t j = 0; j < n; ++j) {
            const double xj = x[j];
            const double* column = a + j * n;
            for (std::size_t i = 0; i < n; ++i) out[i] += column[i] * xj;
        }
        return;
    }
    const CompressedMatrix& c = boost::get<CompressedMatrix>(A);
    const std::size_t stored = c.nnz();
    if (stored == 0) return;
    // Only the first filled1() column pointers are set; the columns after them are empty.
    const std::size_t* ptr = &c.index1_data()[0];
    const std::size_t filled = c.filled1();
    const std::size_t* rows = &c.index2_data()[0];
    const double* values = &c.value_data()[0];
    auto start = [&](std::size_t j) { return j < filled ? ptr[j] : stored; };
    for (std::size_t j = 0; j < n; ++j) {
        const double xj = x[j];
        const std::size_t end = start(j + 1);
        for (std::size_t k = start(j); k < end; ++k) out[rows[k]] += values[k] * xj;
    }
}

// to = from. Matrices of one kind and one stored layout (the mass work matrices shaped from
// the same record) exchange their values in place; anything else is assigned whole.
void copyMatrix(Matrix& to, const Matrix& from)
{
    const DenseMatrix* fd = boost::get<DenseMatrix>(&from);
    DenseMatrix* td = boost::get<DenseMatrix>(&to);
    if (fd != nullptr && td != nullptr && fd->size1() == td->size1() && fd->size2() == td->size2() &&
        fd->data().size() == td->data().size()) {
        std::copy(fd->data().begin(), fd->data().end(), td->data().begin());
        return;
    }
    const CompressedMatrix* fc = boost::get<CompressedMatrix>(&from);
    CompressedMatrix* tc = boost::get<CompressedMatrix>(&to);
    if (fc != nullptr && tc != nullptr && fc->size1() == tc->size1() && fc->size2() == tc->size2() &&
        fc->nnz() == tc->nnz() && fc->filled1() == tc->filled1() &&
        std::equal(fc->index1_data().begin(), fc->index1_data().begin() + fc->filled1(),
                   tc->index1_data().begin()) &&
        std::equal(fc->index2_data().begin(), fc->index2_data().begin() + fc->nnz(), tc->index2_data().begin())) {
        std::copy(fc->value_data().begin(), fc->value_data().begin() + fc->nnz(), tc->value_data().begin());
        return;
    }
    to = from;
}

// z *= hsNew / hsOld. A quotient that overflows or underflows (a fallback from a small step to
// an unbounded one) is applied as (z / hsOld) hsNew instead, which keeps a zero entry zero
// rather than 0 * inf = NaN.
void rescale(Vector& z, double hsNew, double hsOld)
{
    const double factor = hsNew / hsOld;
    if (std::isfinite(factor) && factor != 0.0) {
        scale(z, factor);
        return;
    }
    double* x = begin(z);
    for (std::size_t i = 0; i < z.size(); ++i) x[i] = x[i] == 0.0 ? x[i] : (x[i] / hsOld) * hsNew;
}

inline bool finiteNonzero(double x) { return x != 0.0 && std::isfinite(x); }

// An attempt of the step size h from t in direction tdir must move t to a finite time.
void requireAdvance(double t, double tdir, double h)
{
    if (!(h > 0.0) || !support::attemptAdvances(t, tdir * h)) {
        support::raise<Tarsk::TRAPEZOIDRULE::IntegrationToleranceNotMet>();
    }
}

inline double integerPower(double x, int k)
{
    double p = 1.0;
    for (int i = 0; i < k; ++i) p *= x;
    return p;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Newton iteration

void TrapezoidRule::NewtonIterations(double tstart, const Vector& ystart, double h, bool& failed)
{
    const double tol = 0.5 * relTol_;
    const double hs = tdir * h;
    const double gamma = formula != 0 ? TRAP_GAMMA : BDF1_GAMMA;
    const double tn = tstart + hs;
    const double* y0 = begin(ystart);
    const double* floor = begin(scaleFloor);

    // Corrections below minnrm count as converged: a few units of rounding of the prediction.
    double s = 0.0;
    if (n > 0) {
        if (normControl_) {
            s = ratio(normInf(ynew), std::max(floor[0], norm2(ystart)));
        } else {
            const double* yn = begin(ynew);
            for (std::size_t i = 0; i < n; ++i) {
                const double r = ratio(yn[i], std::max(floor[i], std::fabs(y0[i])));
                if (r > s) s = r;
            }
        }
    }
    const double minnrm = 100.0 * DOUBLE_EPS * s;
    const double ynorm = normControl_ ? norm2(ystart) : 0.0;

    const linearly_implicit::MassSpec& mass = equations.getMass();
    const int massKind = linearly_implicit::massSpecKind(mass).first;
    const linearly_implicit::ValuesFcn& f = boost::get<linearly_implicit::ValuesFcn>(equations.f);

    bool havrateW = havrate;
    double rateW = rate;
    failed = false;
    try {
        if (massKind == linearly_implicit::MassKind::TimeDependent && evaluateMassStatus(Mtnew, tn, ynew) != NO_ERROR) {
            throw SolverInternalException();
        }
        double oldnrm = 0.0;
        for (int iter = 1; iter <= 5; ++iter) {
            if (massKind == linearly_implicit::MassKind::StateDependent &&
                evaluateMassStatus(Mtnew, tn, ynew) != NO_ERROR) {
                throw SolverInternalException();
            }
            int status;
            {
                support::SizeGuard guard(rhs, n);
                status = f(rhs, tn, ynew);
                // A derivative function that resized its output failed.
                if (rhs.size() != n && status == NO_ERROR) status = -1;
            }
            if (status != NO_ERROR) throw SolverInternalException();

            // del = hs f - Mtnew znew (with the identity, 0 + znew, as the product over the
            // stored diagonal rounds it), then solved in place.
            const double* r = begin(rhs);
            double* d = begin(del);
            if (identityMass) {
                const double* z = begin(znew);
                for (std::size_t i = 0; i < n; ++i) d[i] = hs * r[i] - (0.0 + z[i]);
            } else {
                multiply(Mtnew, begin(znew), d, n);
                for (std::size_t i = 0; i < n; ++i) d[i] = hs * r[i] - d[i];
            }
            if (miter->solveInPlace(del) != 0) throw SolverInternalException();

            // The updates, the norm of the correction and its finiteness in one pass; a
            // correction with an infinity or NaN fails the iteration (inf - inf and NaN - NaN
            // are NaN, finite - finite is 0).
            double* zn = begin(znew);
            double* yn = begin(ynew);
            double finite = 0.0;
            double newnrm = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double di = d[i];
                finite += di - di;
                zn[i] += di;
                const double yi = yn[i] + gamma * di;
                yn[i] = yi;
                const double w = normControl_ ? std::max(std::max(floor[0], ynorm), std::fabs(yi))
                                              : std::max(std::max(floor[i], std::fabs(y0[i])), std::fabs(yi));
                const double term = ratio(di, w);
                if (term > newnrm) newnrm = term;
            }
            if (finite != 0.0) throw SolverInternalException();

            bool converged = false;
            bool diverged = false;
            if (newnrm <= minnrm) {
                converged = true;
            } else if (iter == 1) {
                if (havrateW) {
                    const double errit = newnrm * rateW / (1.0 - rateW);
                    converged = errit <= 0.1 * tol;
                } else {
                    rateW = 0.0;
                }
            } else if (newnrm > 0.9 * oldnrm) {
                diverged = true;
            } else {
                rateW = std::max(0.9 * rateW, newnrm / oldnrm);
                havrateW = true;
                const double errit = newnrm * rateW / (1.0 - rateW);
                if (errit <= tol) {
                    converged = true;
                } else if (iter == 5 || errit * integerPower(rateW, 5 - iter) > tol) {
                    diverged = true;
                }
            }
            if (converged || diverged) {
                havrate = havrateW;
                rate = rateW;
                failed = diverged;
                return;
            }
            oldnrm = newnrm;
        }
        // Iteration 5 always decides; a loop that ends without a decision has not converged.
        havrate = havrateW;
        rate = rateW;
        failed = true;
    } catch (const SolverInternalException&) {
        havrate = false;
        rate = 0.0;
        failed = true;
    }
}

// ---------------------------------------------------------------------------------------------
// Scaled slope and iteration matrix, prediction and recovery

void TrapezoidRule::updateZandMiter(double h)
{
    const double hsNew = tdir * h;
    const double hsOld = tdir * hMiter;
    if (!(hsNew == hsOld)) rescale(z, hsNew, hsOld);
    formIterationMatrix(h);
    hMiter = h;
}

void TrapezoidRule::evaluateFormula(double& h, double dist, bool& failed)
{
    failed = false;
    const double tstart = t;
    for (;;) {
        const double* y0 = begin(y);
        const double* zs = begin(z);
        double* yn = begin(ynew);
        double* zn = begin(znew);
        if (formula == 0) {
            for (std::size_t i = 0; i < n; ++i) {
                yn[i] = y0[i] + zs[i];
                zn[i] = zs[i];
            }
        } else {
            // The quadratic through the last three points, at the new time.
            const double tn = tstart + tdir * h;
            double L0 = (tn - t1) * (tn - t2) / ((tstart - t2) * (tstart - t1));
            double L1 = (tn - t2) * (tn - tstart) / ((t1 - t2) * (t1 - tstart));
            double L2 = (tn - t1) * (tn - tstart) / ((t2 - t1) * (t2 - tstart));
            if (!(std::isfinite(L0) && std::isfinite(L1) && std::isfinite(L2))) {
                // The products of time differences overflow (or underflow) at extreme step
                // sizes: the same weights from the differences relative to h.
                const double a = (tn - t1) / h, b = (tn - t2) / h, c = (tn - tstart) / h;
                const double d02 = (tstart - t2) / h, d01 = (tstart - t1) / h, d12 = (t1 - t2) / h;
                L0 = a * b / (d02 * d01);
                L1 = b * c / (d12 * -d01);
                L2 = a * c / (-d12 * -d02);
            }
            const double* ya = begin(y1);
            const double* yb = begin(y2);
            for (std::size_t i = 0; i < n; ++i) {
                yn[i] = (L0 * y0[i] + L1 * ya[i]) + L2 * yb[i];
                zn[i] = 2.0 * (yn[i] - y0[i]) - zs[i];
            }
        }

        bool newtonFailed = false;
        NewtonIterations(tstart, y, h, newtonFailed);
        if (!newtonFailed) return;
        failed = true;
        ++newtonFailures;

        if (!Jcurrent || !Mcurrent) {
            // Refresh what is stale, at the start point of the step, before any cut.
            if (!Jcurrent) {
                evaluateJacobianMatrix(tstart, y);
                Jcurrent = true;
            }
            if (!Mcurrent) {
                evaluateMassMatrix(M, tstart, y);
                Mcurrent = true;
                evaluateMvJacobianMatrix(tstart, y, z);
            }
        } else {
            const double hmin = computeMinStep();
            if (h <= hmin) support::raise<Tarsk::TRAPEZOIDRULE::IntegrationToleranceNotMet>();
            double hnext;
            if (newtonFailures == 3 && formula == 1) {
                // Back to backward Euler, with the step that the weighted second divided
                // difference of the history allows: with q = sqrt(err h^2 / relTol), the step
                // 0.7 h / q = 0.7 / sqrt(err / relTol), at most hmax, cut to dist and raised
                // to hmin. It is formed as h (0.7 / q) against hmax, never as hmax / h, which
                // overflows for a small h under a large hmax.
                formula = 0;
                secondDividedDifference(work);
                const double* dd = begin(work);
                const double* floor = begin(scaleFloor);
                double err = 0.0;
                for (std::size_t i = 0; i < n; ++i) {
                    const double w = std::max(normControl_ ? floor[0] : floor[i], std::fabs(y0[i]));
                    takeMax(err, ratio(dd[i], w));
                }
                const double q = std::sqrt(err * h * h / relTol_);
                double allowed = maxStepSize_;
                if (q > 0.0) {
                    const double fromHistory = h * (0.7 / q);
                    if (fromHistory < allowed) allowed = fromHistory;
                }
                hnext = std::max(hmin, std::min(allowed, dist));
            } else {
                hnext = std::max(hmin, 0.3 * h);
            }
            // The retry, like every attempt, must move t to a finite time.
            requireAdvance(tstart, tdir, hnext);
            h = hnext;
        }
        updateZandMiter(h);
        havrate = false;
    }
}

// ---------------------------------------------------------------------------------------------
// step

void TrapezoidRule::step(double tout)
{
    if (!resetDone) support::raise<Tarsk::TRAPEZOIDRULE::StepWithoutReset>();
    support::checkTime(tout, false);
    if (tout == t) support::raise<Tarsk::TRAPEZOIDRULE::StepSize0>();
    const double dir = t > tout ? -1.0 : 1.0;
    if (tdir == INVALID_DIRECTION) {
        // First step after construction or restart: reset scaled z without a direction.
        tdir = dir;
        scale(z, tdir);
        evaluateMvJacobianMatrix(t, y, z);
        formIterationMatrix(stepSize_);
        hMiter = stepSize_;
    } else if (dir != tdir) {
        support::raise<Tarsk::TRAPEZOIDRULE::StepInconsistentDirection>();
    } else if (hMiter == INVALID_STEPSIZE) {
        // A first-step set-up that an earlier call could not finish; z is already signed.
        evaluateMvJacobianMatrix(t, y, z);
        formIterationMatrix(stepSize_);
        hMiter = stepSize_;
    }
    if (autoAbsTol_) updateAbsTol();

    const double hmax = maxStepSize_;
    const double hmin = computeMinStep();
    const double dist = std::fabs(tout - t);
    if (dist < 1.1 * stepSize_ && dist <= hmin + hmax) stepSize_ = dist;
    double h = std::min(stepSize_, hmax);
    stepSize_ = h;
    if (h != hMiter) {
        updateZandMiter(h);
        havrate = false;
    }
    newtonFailures = 0;
    // The rate estimate the first attempt starts from, kept for a projection that throws.
    const bool havrateFirst = havrate;
    const double rateFirst = rate;

    const double* floor = begin(scaleFloor);
    bool rejected = false;
    bool newtonFailed = false;
    bool landing = false;
    double err = 0.0;
    for (;;) {
        // A step that cannot advance t to a finite time is a failure, never an accepted step.
        requireAdvance(t, tdir, h);
        evaluateFormula(h, dist, newtonFailed);
        requireAdvance(t, tdir, h);
        landing = h == dist;

        const double* y0 = begin(y);
        const double* yn = begin(ynew);
        double W = 0.0;
        if (normControl_) W = std::max(std::max(n > 0 ? floor[0] : 0.0, norm2(y)), norm2(ynew));
        auto weight = [&](std::size_t i) {
            return normControl_ ? W : std::max(std::max(floor[i], std::fabs(y0[i])), std::fabs(yn[i]));
        };
        err = 0.0;
        if (formula == 0) {
            const double* zs = begin(z);
            const double* zn = begin(znew);
            for (std::size_t i = 0; i < n; ++i) takeMax(err, ratio(zn[i] - zs[i], weight(i)));
            err = 0.5 * err;
        } else {
            // The third divided difference through tn, t, t1, t2; 0.5 h^3 times it estimates
            // the local error.
            const double tn = landing ? tout : t + dir * h;
            double dn = (tn - t2) * (tn - t1) * (tn - t);
            double e0 = (t - t2) * (t - tn) * (t - t1);
            double e1 = (t1 - t) * (t1 - tn) * (t1 - t2);
            double e2 = (t2 - t1) * (t2 - t) * (t2 - tn);
            // Where these products or h^3 overflow or underflow (extreme step sizes), the
            // denominators are formed from the differences relative to h, which takes h^3 in.
            const bool inRange = finiteNonzero(dn) && finiteNonzero(e0) && finiteNonzero(e1) && finiteNonzero(e2) &&
                                 finiteNonzero(0.5 * h * h * h);
            if (!inRange) {
                const double a = (tn - t2) / h, b = (tn - t1) / h, c = (tn - t) / h;
                const double d02 = (t - t2) / h, d01 = (t - t1) / h, d12 = (t1 - t2) / h;
                dn = a * b * c;
                e0 = d02 * -c * d01;
                e1 = -d01 * -b * d12;
                e2 = -d12 * -d02 * -a;
            }
            const double* ya = begin(y1);
            const double* yb = begin(y2);
            for (std::size_t i = 0; i < n; ++i) {
                const double v = y0[i] / e0 + yn[i] / dn + ya[i] / e1 + yb[i] / e2;
                takeMax(err, ratio(v, weight(i)));
            }
            err = inRange ? 0.5 * h * h * h * err : 0.5 * err;
        }
        if (err <= relTol_) break;  // a NaN estimate is a rejection

        if (h <= hmin) support::raise<Tarsk::TRAPEZOIDRULE::IntegrationToleranceNotMet>();
        rejected = true;
        const double factor = std::isnan(err) ? 0.1 : std::max(0.1, 0.7 * std::pow(relTol_ / err, formulaPower()));
        h = std::max(hmin, h * factor);
        updateZandMiter(h);
        havrate = false;
    }

    // Acceptance. The projection runs first, on a copy of ynew, so that a projection callback
    // that throws leaves the last accepted step (its interpolation data included) as it was,
    // with the rate estimate of the first attempt: the next call then repeats this step as it
    // would have been made. The interpolation data take the solution before projection.
    tnew = landing ? tout : t + tdir * h;
    const bool projected = equations.projection.which() != 0;
    if (projected) {
        copyInto(work, ynew);
        try {
            projectSolution(work, tnew);
        } catch (...) {
            havrate = havrateFirst;
            rate = rateFirst;
            throw;
        }
    }

    // The midpoint of the step; halved first where the sum of two large times overflows.
    double midpoint = (tnew + t) * 0.5;
    if (!std::isfinite(midpoint)) midpoint = tnew * 0.5 + t * 0.5;
    const bool noMidpoint = midpoint == t || midpoint == tnew;
    // After a backward Euler step whose double would overflow, the trapezoidal rule goes on at
    // h with an iteration matrix of its own, factorised before anything of this step is
    // written, so that a throwing factorisation leaves the last accepted step as it was.
    const bool keepStep = formula == 0 && !noMidpoint && !(h <= DOUBLE_MAX / 2.0);
    if (keepStep) {
        formula = 1;
        try {
            formIterationMatrix(h);
        } catch (...) {
            formula = 0;
            havrate = havrateFirst;
            rate = rateFirst;
            throw;
        }
        formula = 0;
    }

    updateInterpolationData(h);
    if (projected) copyInto(ynew, work);
    tprev = t;
    copyInto(yprev, y);
    tcur = tnew;
    copyInto(yState, ynew);

    if (formula == 0 && noMidpoint) {
        // A step of an ulp or two has no midpoint between its ends, and the history no third
        // point: the next step is backward Euler again, at twice the step (it rescales z and
        // refactorises, hMiter staying with this one). (t, y) is the only earlier point.
        t1 = t;
        copyInto(y1, y);
        t2 = INVALID_TIME;
        copyInto(z, znew);
        h = 2.0 * h;
    } else if (formula == 0) {
        // The midpoint of the backward Euler step stands in for the missing history point.
        // gamma h is the same for backward Euler at h and the trapezoidal rule at 2h, so the
        // factorisation stays; z and hMiter move to the doubled step.
        t1 = midpoint;
        const double* y0 = begin(y);
        const double* yn = begin(ynew);
        double* ya = begin(y1);
        for (std::size_t i = 0; i < n; ++i) ya[i] = 0.5 * (y0[i] + yn[i]);
        t2 = t;
        y2.swap(y);  // y is given ynew below
        formula = 1;
        if (!keepStep) {
            const double* zn = begin(znew);
            double* zs = begin(z);
            for (std::size_t i = 0; i < n; ++i) zs[i] = zn[i] * 2.0;
            h = 2.0 * h;
            hMiter = h;
        } else {
            copyInto(z, znew);  // at h, whose iteration matrix is formed above
        }
    } else {
        // The history moves by swaps; y is given ynew below, and znew is formed afresh by the
        // next prediction.
        t2 = t1;
        y2.swap(y1);
        t1 = t;
        y1.swap(y);
        z.swap(znew);
        if (!rejected && !newtonFailed) {
            // r = min(hmax / h, 0.7 / q), clamped to [0.2, 5]; where hmax / h would overflow
            // (a small h under a large hmax) it is DOUBLE_MAX, which the clamp takes to 5.
            const double q = std::pow(err / relTol_, TRAP_POWER);
            double r = h >= 1.0 || hmax <= DOUBLE_MAX * h ? hmax / h : DOUBLE_MAX;
            if (r * q > 0.7) r = 0.7 / q;
            r = std::min(5.0, std::max(0.2, r));
            if (std::fabs(r - 1.0) > 0.2) h = support::grownStep(h, r);
        }
    }
    stepSize_ = h;
    t = tnew;
    y.swap(ynew);  // ynew is formed afresh by the next prediction
    // A landing on a tout closer than the minimum step leaves a step below it, which no
    // rejection could cut: the next step starts from the minimum step (z and hMiter stay with
    // h, and the next step rescales).
    if (landing) stepSize_ = std::max(stepSize_, computeMinStep());

    Jcurrent = linearly_implicit::isConstant(equations.getJacobian());
    const linearly_implicit::MassSpec& mass = equations.getMass();
    const int massKind = linearly_implicit::massSpecKind(mass).first;
    if (massKind == linearly_implicit::MassKind::TimeDependent) {
        copyMatrix(M, Mtnew);
    } else if (massKind == linearly_implicit::MassKind::StateDependent) {
        Mcurrent = false;
    }
}

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
