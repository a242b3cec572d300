/*
 * Holds the coefficients, settings, weighted norm, reset and dense output of a variable-order
 * stiff integrator that describes the solution by backward differences in dif. reset turns an
 * initial state and slope into order-1 data: the step, dif[0], the mass matrix and the Jacobian.
 * From dif, formPsiAndPrediction derives psi and ypred, startNewton seeds the iteration and its
 * weights, and updateDifMiter carries dif and the iteration matrix over to another step size or
 * order. interpolate reads either its own copies or, while interpolationShared is set, dif and
 * yState themselves, so reset and updateDifMiter call unshareInterpolation before they overwrite
 * dif. reset has to succeed once before interpolate may be called.
 */
#include "tarsk/kernel/solver/VariableNdf.hpp"

#include <algorithm>
#include <cmath>

#include "IntegratorSupport.hpp"
#include "ParameterBinding.hpp"
#include "FixedOrder.hpp"
#include "StiffSupport.hpp"
#include "WeightedNorm.hpp"
#include "linearly_implicit/Completion.hpp"
#include "linearly_implicit/Evaluation.hpp"
#include "linearly_implicit/MatrixOps.hpp"
#include "linearly_implicit/Miter.hpp"
#include "tarsk/kernel/solver/Exception.hpp"
#include "tarsk/kernel/solver/Parameters.hpp"

namespace tarsk {
namespace kernel {
namespace solver {

using linearly_implicit::Equations;
using linearly_implicit::Miter;
using linearly_implicit::ValuesFcn;

// Out-of-class definitions of the constexpr tables, whose values stand with the class. Before
// C++17 they are needed as soon as a table is used through its address, as the constructor does
// when it points alpha at one of them. Entry order - 1 belongs to the given order.
constexpr double VariableNdf::G[MAXORDER];
constexpr double VariableNdf::ALPHA_NDF[MAXORDER];
constexpr double VariableNdf::ALPHA_BDF[MAXORDER];
constexpr double VariableNdf::DIFU[MAXORDER][MAXORDER];

namespace {

// boost::get throws if numEquations holds another type than std::size_t. The constructor calls
// this while it initializes members, and members are initialized in the order of their
// declaration, so equations has to be declared ahead of the vectors sized from it.
std::size_t sizeOf(const Equations& equations) { return boost::get<std::size_t>(equations.numEquations); }

// The pointer is good until the vector is resized or reallocated; the helpers below write into
// existing storage and leave it valid.
inline double* begin(Vector& v) { return v.data().begin(); }
inline const double* begin(const Vector& v) { return v.data().begin(); }

// Element-wise copy into existing storage of the same size.
inline void copyInto(Vector& to, const Vector& from)
{
    // The count is that of the source, and nothing is checked or resized here, so the target must
    // already have its full size.
    std::copy(begin(from), begin(from) + from.size(), begin(to));
}

inline void zeroFill(Vector& v) { std::fill(begin(v), begin(v) + v.size(), 0.0); }

// The 2-norm as a plain square root of the sum of squares, from index 0 upwards.
double plainNorm2(const Vector& v)
{
    // For example (3, 4) gives 5. An empty vector gives 0, and a NaN entry makes the result NaN.
    const double* x = begin(v);
    double sum = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) sum += x[i] * x[i];
    return std::sqrt(sum);
}

// max(p, q, w) of the weights: a NaN in p or q never becomes the maximum.
inline double weightMax(double p, double q, double w)
{
    // A comparison with NaN is false, so the ?: falls back to the other operand: p = NaN, q = 2, w
    // = 0.5 gives m = 2 and returns 2. A NaN in w does survive both comparisons, so swapping the
    // operands or using std::max would change which NaNs reach the weights.
    const double m = q > w ? q : w;
    return p > m ? p : m;
}

// psi = sum_j c[j] d[j] and ypred = y0 + sum_j d[j] over the K differences d, entry by entry
// with the sums from j = 0 upwards.
template <std::size_t K>
void psiAndPrediction(std::size_t n, const double* c, const double* const* d, const double* y0, double* psi,
                      double* ypred)
{
    // Worked entry with K = 2: c = (1, 1.5), d = (2, 1) and y0 = 10 give psi = 2 + 1.5 = 3.5 and
    // ypred = 10 + 2 + 1 = 13. With K = 0 psi is 0 and ypred is y0.
    for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        double pred = y0[i];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < K; ++j) {
            const double v = d[j][i];
            sum += c[j] * v;
            pred += v;
        }
        psi[i] = sum;
        ypred[i] = pred;
    }
}

// d[i] = P[i][i] d[i] + sum over j > i of P[i][j] d[j] for the K differences d, from the old
// differences, entry by entry.
template <std::size_t K, std::size_t M>
void rescaleDifferences(std::size_t n, const double (*P)[M], double* const* d)
{
    // Going through i upwards lets the update run in place: d[i] needs only itself and the d[j]
    // with j > i, which still hold their old values. A downward loop would mix new differences
    // into the sums. Entries of P below the diagonal are not read, and updateDifMiter leaves them
    // unset.
    for (std::size_t c = 0; c < n; ++c) {
#pragma GCC unroll 8
        for (std::size_t i = 0; i < K; ++i) {
            double v = P[i][i] * d[i][c];
#pragma GCC unroll 8
            for (std::size_t j = i + 1; j < K; ++j) v = v + P[i][j] * d[j][c];
            d[i][c] = v;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction, copy, restart

VariableNdf::VariableNdf(const Equations& problem, bool useBdf)
    : Solver(),
      invGa(MAXORDER, 0.0),
      erconst(MAXORDER, 0.0),
      equations(linearly_implicit::completeStiffEquations(Equations(problem))),
      resetDone(false),
      maxOrderInForce(INVALID_ORDER),
      maxOrder_(MAXORDER),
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
      y(sizeOf(equations), 0.0),
      ynew(sizeOf(equations), 0.0),
      hLast(INVALID_STEPSIZE),
      k(0),
      kLast(0),
      stepsSinceHKChange(0),
      havrate(false),
      rate(0.0),
      Jcurrent(false),
      Mcurrent(false),
      M(),
      Mtnew(),
      J(),
      dMv(),
      miter(new Miter(equations)),
      psi(sizeOf(equations), 0.0),
      invwt(sizeOf(equations), 0.0),
      ypred(sizeOf(equations), 0.0),
      rhs(sizeOf(equations), 0.0),
      del(sizeOf(equations), 0.0),
      difkp1(sizeOf(equations), 0.0),
      dif(),
      tOld(INVALID_TIME),
      tNew(INVALID_TIME),
      yOld(sizeOf(equations), 0.0),
      yState(sizeOf(equations), 0.0),
      ynewRaw(sizeOf(equations), 0.0),
      kSaved(0),
      difInterp(),
      n(sizeOf(equations)),
      absTolWork(sizeOf(equations), 0.0),
      psiPlusDifkp1(sizeOf(equations), 0.0),
      massProduct(sizeOf(equations), 0.0),
      difSum(sizeOf(equations), 0.0),
      matrixBackup(),
      weightFloor(sizeOf(equations), 0.0),
      identityMass(false),
      interpolationShared(false)
{
    linearly_implicit::initMassValue(equations.getMass(), M, n);
    linearly_implicit::initMassValue(equations.getMass(), Mtnew, n);
    linearly_implicit::initJacobianValue(equations.getJacobian(), J, n);
    linearly_implicit::initMvJacobianValue(equations.getMvJacobian(), dMv, n);

    // The two families differ only in alpha, which is used up here; later code sees it solely
    // through invGa and erconst.
    const double* alpha = useBdf ? ALPHA_BDF : ALPHA_NDF;
    for (std::size_t order = 1; order <= MAXORDER; ++order) {
        // With alpha = 0 and G = 1.5 at order 2, say, invGa is 1 / 1.5 = 0.667 and erconst is 0 +
        // 1/3 = 0.333. invGa scales psi and the Jacobian's share of the iteration matrix; reset
        // uses erconst[0] when it shortens a step.
        invGa[order - 1] = 1.0 / ((1.0 - alpha[order - 1]) * G[order - 1]);
        erconst[order - 1] = alpha[order - 1] * G[order - 1] + 1.0 / static_cast<double>(order + 1);
    }

    const Vector zeros(n, 0.0);
    // Both tables get their full length once. Orders change by using more or fewer of the vectors,
    // not by resizing, and the loops in restart and reset rely on this same count.
    dif.reserve(MAXORDER + 2);
    difInterp.reserve(MAXORDER + 2);
    for (std::size_t j = 0; j < MAXORDER + 2; ++j) {
        dif.push_back(zeros);
        difInterp.push_back(zeros);
    }

    // The tolerances must be set before updateWeightFloor, which divides by relTol_; the
    // initializer list left that at 0. These defaults give a floor of 1e-6 / 1e-3 = 1e-3 for each
    // entry.
    relTol_ = 1e-3;
    std::fill(begin(absTol), begin(absTol) + n, 1e-6);
    updateWeightFloor();
    autoAbsTol_ = false;
    normControl_ = false;
}

// Copies settings and integration state alike, so the copy can go on from the same point. The
// Miter is owned through a pointer and is therefore duplicated, not shared. info and matrixBackup
// start out empty. interpolationShared may be copied as it is because dif and yState, which it
// refers to, are copied too.
VariableNdf::VariableNdf(const VariableNdf& other)
    : Solver(other),
      invGa(other.invGa),
      erconst(other.erconst),
      equations(other.equations),
      resetDone(other.resetDone),
      maxOrderInForce(other.maxOrderInForce),
      maxOrder_(other.maxOrder_),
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
      y(other.y),
      ynew(other.ynew),
      hLast(other.hLast),
      k(other.k),
      kLast(other.kLast),
      stepsSinceHKChange(other.stepsSinceHKChange),
      havrate(other.havrate),
      rate(other.rate),
      Jcurrent(other.Jcurrent),
      Mcurrent(other.Mcurrent),
      M(other.M),
      Mtnew(other.Mtnew),
      J(other.J),
      dMv(other.dMv),
      miter(new Miter(*other.miter)),
      psi(other.psi),
      invwt(other.invwt),
      ypred(other.ypred),
      rhs(other.rhs),
      del(other.del),
      difkp1(other.difkp1),
      dif(other.dif),
      tOld(other.tOld),
      tNew(other.tNew),
      yOld(other.yOld),
      yState(other.yState),
      ynewRaw(other.ynewRaw),
      kSaved(other.kSaved),
      difInterp(other.difInterp),
      n(other.n),
      absTolWork(other.absTolWork),
      psiPlusDifkp1(other.psiPlusDifkp1),
      massProduct(other.massProduct),
      difSum(other.difSum),
      matrixBackup(),
      weightFloor(other.weightFloor),
      identityMass(other.identityMass),
      interpolationShared(other.interpolationShared)
{
}

VariableNdf::~VariableNdf() = default;

// The clone carries the running integration with it, not just the settings.
boost::shared_ptr<Solver> VariableNdf::clone() const { return boost::shared_ptr<Solver>(new VariableNdf(*this)); }

// Drops the integration but keeps the tolerances, step limits, norm control and maximum order. The
// invalid hLast makes the next reset treat the integration as new, and the cleared resetDone makes
// interpolate raise until then.
void VariableNdf::restart()
{
    // reset writes the step it chose into stepSize_, so without this line the next reset would
    // start from that old step instead of estimating one from the slope.
    stepSize_ = INVALID_STEPSIZE;
    tdir = INVALID_DIRECTION;
    t = tnew = INVALID_TIME;
    zeroFill(y);
    zeroFill(ynew);
    k = kLast = stepsSinceHKChange = 0;
    havrate = false;
    rate = 0.0;
    hLast = INVALID_STEPSIZE;
    Jcurrent = Mcurrent = false;
    linearly_implicit::applyMatrixClear(M);
    linearly_implicit::applyMatrixClear(Mtnew);
    linearly_implicit::applyMatrixClear(J);
    linearly_implicit::applyMatrixClear(dMv);
    miter->clear();
    zeroFill(psi);
    zeroFill(invwt);
    zeroFill(ypred);
    zeroFill(rhs);
    zeroFill(del);
    zeroFill(difkp1);
    for (std::size_t j = 0; j < MAXORDER + 2; ++j) {
        zeroFill(dif[j]);
        zeroFill(difInterp[j]);
    }
    tOld = tNew = INVALID_TIME;
    zeroFill(yOld);
    zeroFill(yState);
    zeroFill(ynewRaw);
    resetDone = false;
    kSaved = 0;
    identityMass = false;
    // dif and the interpolation copies are both zero by now, so nothing is left for
    // unshareInterpolation to save.
    interpolationShared = false;
}

// ---------------------------------------------------------------------------------------------
// Configuration

const util::ObjectInfo& VariableNdf::getInfo() const
{
    // One description serves all instances: the bindings hold pointers to the getter and setter
    // members, not the values of one object. It is filled on the first call, and the template
    // arguments pick the right overloads.
    static util::ObjectInfo description;
    static bool filled = false;
    if (filled) return description;
    filled = true;
    addBinding<VariableNdf, double>(description, Parameters::relTolKey_s, &VariableNdf::relTol,
                                    &VariableNdf::relTol);
    addBinding<VariableNdf, bool>(description, Parameters::autoAbsTolKey_s, &VariableNdf::autoAbsTol,
                                  &VariableNdf::autoAbsTol);
    addBinding<VariableNdf, bool>(description, Parameters::normControlKey_s, &VariableNdf::normControl,
                                  &VariableNdf::normControl);
    addBinding<VariableNdf, double>(description, Parameters::minStepSizeKey_s, &VariableNdf::minStepSize,
                                    &VariableNdf::minStepSize);
    addBinding<VariableNdf, double>(description, Parameters::maxStepSizeKey_s, &VariableNdf::maxStepSize,
                                    &VariableNdf::maxStepSize);
    addBinding<VariableNdf, double>(description, Parameters::stepSizeKey_s, &VariableNdf::stepSize,
                                    &VariableNdf::stepSize);
    addBinding<VariableNdf, std::size_t>(description, Parameters::maxOrderKey_s, &VariableNdf::maxOrder,
                                         &VariableNdf::maxOrder);
    return description;
}

double VariableNdf::relTol() const { return relTol_; }

void VariableNdf::relTol(double r)
{
    // The check precedes the assignment, so a rejected value leaves the old tolerance in force.
    if (!support::relTolAccepted(r)) support::raise<Tarsk::VARIABLENDF::RelTolTooSmall>();
    relTol_ = std::fabs(r);
    // weightFloor caches absTol / relTol_. If it were not formed again, startNewton would weigh
    // with the old tolerance while updateInvwt used the new one.
    updateWeightFloor();
}

bool VariableNdf::autoAbsTol() const { return autoAbsTol_; }
void VariableNdf::autoAbsTol(bool on) { autoAbsTol_ = on; }
bool VariableNdf::normControl() const { return normControl_; }
// Decides the layout of invwt: one weight per entry when off, a single weight in invwt[0] when on.
// After a change the weights have to be formed again before wnorm gives a meaningful result.
void VariableNdf::normControl(bool on) { normControl_ = on; }

double VariableNdf::maxStepSize() const { return maxStepSize_; }

void VariableNdf::maxStepSize(double h)
{
    if (!support::stepSettingAccepted(h)) support::raise<Tarsk::VARIABLENDF::InvalidMaxStepSize>();
    // Step settings are stored as magnitudes; the direction of integration is kept apart in tdir.
    maxStepSize_ = std::fabs(h);
}

double VariableNdf::minStepSize() const { return minStepSize_; }
void VariableNdf::minStepSize(double h) { minStepSize_ = support::minStepSetting(h); }

double VariableNdf::stepSize() const { return stepSize_; }

void VariableNdf::stepSize(double h)
{
    if (!support::stepSettingAccepted(h)) support::raise<Tarsk::VARIABLENDF::InvalidStepSize>();
    // reset takes this as the starting step, limits it to the allowed range and stores the result
    // back here.
    stepSize_ = std::fabs(h);
}

std::size_t VariableNdf::maxOrder() const { return maxOrder_; }

void VariableNdf::maxOrder(std::size_t order)
{
    if (order < 1 || order > MAXORDER) support::raise<Tarsk::VARIABLENDF::InvalidMaxOrder>();
    // reset copies this to maxOrderInForce only while hLast is invalid, so a reset that continues
    // an integration keeps the order limit it already had.
    maxOrder_ = order;
}

std::size_t VariableNdf::numEquations() const { return sizeOf(equations); }
// After reset both ends are equal; interpolate handles that as a single point.
std::pair<double, double> VariableNdf::timeRange() const { return std::make_pair(tOld, tNew); }
const Vector& VariableNdf::state() const { return yState; }

// ---------------------------------------------------------------------------------------------
// Small private services

void VariableNdf::applyMaxOrder() { maxOrderInForce = maxOrder_; }

double VariableNdf::computeMinStep() const
{
    // The result depends on the current t, so it has to be computed after t is set, as reset does.
    return support::effectiveMinStep(minStepSize_, t);
}

void VariableNdf::updateAbsTol()
{
    // Works from the members t and y, which must therefore be current before the call. The weight
    // floor is formed again only when the tolerances were in fact updated.
    const support::AbsTolUpdate update = support::refreshAbsTol(equations, absTol, absTolWork, t, y);
    if (update == support::AbsTolUpdate::IncorrectSize) support::raise<Tarsk::VARIABLENDF::AbsTolIncorrectSize>();
    if (update == support::AbsTolUpdate::Updated) updateWeightFloor();
}

void VariableNdf::projectSolution(Vector& v, double time) const { support::projectInPlace(equations, v, time, n); }

int VariableNdf::evaluateF(Vector& out, double time, const Vector& state)
{
    support::SizeGuard guard(out, n);
    int status = boost::get<ValuesFcn>(equations.f)(out, time, state);
    // restoreSize stands first in the condition so that it runs even when f reported an error. A
    // call that claims success but left the wrong size becomes status -1; an error status from f
    // is passed on as it is.
    if (support::restoreSize(out, n) && status == NO_ERROR) status = -1;
    return status;
}

// Returns the status instead of raising, for callers that can react to a failure;
// evaluateMassMatrix is the raising form. The backup matrix is shared with the two Jacobian
// evaluations, so they must not be nested.
int VariableNdf::massStatus(Matrix& out, double time, const Vector& state)
{
    const linearly_implicit::MassSpec& record = equations.getMass();
    return support::keepWellFormed(linearly_implicit::hasFixedStructure(record), out, matrixBackup, n,
                                   [&] { return linearly_implicit::evaluateMass(record, out, time, state, n); });
}

void VariableNdf::evaluateMassMatrix(Matrix& out, double time, const Vector& state)
{
    if (massStatus(out, time, state) != NO_ERROR) support::raise<Tarsk::VARIABLENDF::UnableToEvaluateMassMatrix>();
}

void VariableNdf::evaluateJacobianMatrix(double time, const Vector& state)
{
    const linearly_implicit::JacobianSpec& record = equations.getJacobian();
    const int status = support::keepWellFormed(linearly_implicit::hasFixedStructure(record), J, matrixBackup, n,
                                               [&] { return linearly_implicit::evaluateJacobian(record, J, time, state, n); });
    // The result goes straight into J, and Jcurrent is left for the caller to set, as reset does.
    if (status != NO_ERROR) support::raise<Tarsk::VARIABLENDF::UnableToEvaluateJacobian>();
}

// dMv belongs to one particular v. setUpIterationMatrix passes psi, so psi has to be formed first.
void VariableNdf::evaluateMvJacobianMatrix(double time, const Vector& state, const Vector& v)
{
    const linearly_implicit::MvJacobianSpec& record = equations.getMvJacobian();
    const int status = support::keepWellFormed(linearly_implicit::hasFixedStructure(record), dMv, matrixBackup, n, [&] {
        return linearly_implicit::evaluateMvJacobian(record, dMv, time, state, v, n);
    });
    if (status != NO_ERROR) support::raise<Tarsk::VARIABLENDF::UnableToEvaluateMvJacobian>();
}

// Forms psi as the sum of invGa[order - 1] * G[j] * dif[j] for j below order, which must lie in 1
// to MAXORDER. The coefficient c is multiplied out before it meets the difference, as in
// formPsiAndPrediction, so that both routes use the same operations.
void VariableNdf::formPsi(std::size_t order)
{
    double* p = begin(psi);
    std::fill(p, p + n, 0.0);
    for (std::size_t j = 0; j < order; ++j) {
        const double c = invGa[order - 1] * G[j];
        const double* d = begin(dif[j]);
        for (std::size_t i = 0; i < n; ++i) p[i] += c * d[i];
    }
}

void VariableNdf::formPsiAndPrediction(std::size_t order)
{
    // formPsi and ypred = y + dif[0] + ... + dif[order-1] in one pass, each entry with the
    // operations of the separate passes in their order.
    double c[MAXORDER];
    const double* d[MAXORDER];
    // Only the first order entries of c and d are filled, and the kernel with K = order reads no
    // others.
    for (std::size_t j = 0; j < order; ++j) {
        c[j] = invGa[order - 1] * G[j];
        d[j] = begin(dif[j]);
    }
    double* p = begin(psi);
    double* yp = begin(ypred);
    const double* y0 = begin(y);
    const std::size_t count = n;
    // The order has to lie in the range withOrder covers. For any other the kernel is not called,
    // and psi and ypred keep their former contents.
    variablendf::withOrder(order, [&](auto K) { psiAndPrediction<decltype(K)::value>(count, c, d, y0, p, yp); });
}

void VariableNdf::unshareInterpolation()
{
    // The data of the last accepted step were dif and yState; they are copied out before
    // dif changes in place.
    if (!interpolationShared) return;
    // interpolate sums over kSaved differences, so the higher ones need no copy.
    for (std::size_t j = 0; j < kSaved; ++j) copyInto(difInterp[j], dif[j]);
    copyInto(ynewRaw, yState);
    interpolationShared = false;
}

// Builds the iteration matrix for order k and step magnitude h from M, J and dMv. psi comes first
// because dMv is evaluated with it. tdir supplies the sign of the step, so it must be valid, which
// is why reset skips this call while the direction is unknown.
void VariableNdf::setUpIterationMatrix(double h)
{
    formPsi(k);
    evaluateMvJacobianMatrix(t, y, psi);
    // The terms are the results of checked evaluations.
    miter->updateChecked(1.0, M, -((h * tdir) * invGa[k - 1]), J, 1.0, dMv, support::fixedStructures(equations));
    // hLast and kLast record the step and order that dif and the matrix now belong to;
    // updateDifMiter measures the next change against them.
    hLast = h;
    kLast = k;
}

// ---------------------------------------------------------------------------------------------
// Weights, weighted norm, rescaling of the differences

void VariableNdf::updateInvwt(const Vector& a, const Vector& b)
{
    // Each weight is the reciprocal of the largest of |a|, |b| and absTol / relTol. With a = 2, b
    // = -4, absTol = 1e-6 and relTol = 1e-3 the floor is 0.001 and the weight 1/4. Under norm
    // control the 2-norms take the place of the entries, and only w[0] is nonzero.
    double* w = begin(invwt);
    std::fill(w, w + n, 0.0);
    // Without equations there is no w[0] or absTol[0] to access in the norm control branch.
    if (n == 0) return;
    if (!normControl_) {
        const double* pa = begin(a);
        const double* pb = begin(b);
        const double* atol = begin(absTol);
        for (std::size_t i = 0; i < n; ++i) {
            w[i] = 1.0 / weightMax(std::fabs(pa[i]), std::fabs(pb[i]), atol[i] / relTol_);
        }
    } else {
        w[0] = 1.0 / weightMax(plainNorm2(a), plainNorm2(b), absTol[0] / relTol_);
    }
}

// ypred must already hold the prediction and weightFloor the current tolerances. The weights left
// in invwt serve later wnorm calls until they are formed again.
double VariableNdf::startNewton(const Vector& y0)
{
    // ynew = ypred, difkp1 = 0, the weights of y0 and ynew, and minnrm's norm of ynew, in one
    // pass with the operations of updateInvwt and wnorm; atol / relTol comes from weightFloor.
    if (normControl_) {
        // The single weight needs the 2-norm of the whole prediction before anything can be
        // weighted, so this case cannot be done in one pass.
        copyInto(ynew, ypred);
        zeroFill(difkp1);
        updateInvwt(y0, ynew);
        return wnorm(ynew);
    }
    const double* pa = begin(y0);
    const double* pp = begin(ypred);
    const double* floor = begin(weightFloor);
    double* yn = begin(ynew);
    double* dk = begin(difkp1);
    double* w = begin(invwt);
    double result = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double p = pp[i];
        yn[i] = p;
        dk[i] = 0.0;
        const double wi = 1.0 / weightMax(std::fabs(pa[i]), std::fabs(p), floor[i]);
        w[i] = wi;
        variablendf::wnormTake(result, variablendf::wnormTerm(p, wi));
    }
    return result;
}

// Has to run after any change of relTol_ or absTol; the constructor, the relTol setter and
// updateAbsTol call it.
void VariableNdf::updateWeightFloor()
{
    // atol / relTol of the weights, formed once for all the steps at these tolerances.
    const double* atol = begin(absTol);
    double* floor = begin(weightFloor);
    for (std::size_t i = 0; i < n; ++i) floor[i] = atol[i] / relTol_;
}

// The terms follow wnormTerm (a zero entry counts 0, a NaN weight makes the norm NaN); under
// norm control likewise a zero vector counts 0 unless the weight is NaN, and a NaN entry makes
// the 2-norm NaN.
double VariableNdf::wnorm(const Vector& x) const
{
    if (normControl_) {
        if (n == 0) return 0.0;
        const double size = plainNorm2(x);
        // The zero test avoids 0 * inf = NaN when the weight is infinite; a NaN weight still gets
        // through as 0 * NaN. Ordinary case: x = (3, 4) with weight 0.1 gives 0.5.
        return size == 0.0 && !std::isnan(invwt[0]) ? 0.0 : size * invwt[0];
    }
    const double* px = begin(x);
    const double* w = begin(invwt);
    const std::size_t count = std::min(x.size(), n);
    double result = 0.0;
    for (std::size_t i = 0; i < count; ++i) variablendf::wnormTake(result, variablendf::wnormTerm(px[i], w[i]));
    return result;
}

// Carries the first order differences over from step hLast to step absh and forms the matrix to
// match. hLast must be valid, as it divides. tdir cancels in rho, so going from 0.2 to 0.1 gives
// rho = 0.5.
void VariableNdf::updateDifMiter(double absh, std::size_t order)
{
    const double h = tdir * absh;
    const double hOld = tdir * hLast;
    // The exact comparison skips the rescaling only when neither step nor order changed, in which
    // case dif already fits.
    if (!(h == hOld && order == kLast)) {
        const double rho = h / hOld;
        double R[MAXORDER][MAXORDER];
        double P[MAXORDER][MAXORDER];
        for (std::size_t i = 0; i < order; ++i) {
            for (std::size_t j = 0; j < order; ++j) {
                // The next loop turns each row into running products. For rho = 0.5 and order 2,
                // row 0 is (-0.5, 0.25) and becomes (-0.5, -0.125); row 1 is (-1, 0) and stays so.
                R[i][j] = (static_cast<double>(j) - static_cast<double>(i + 1) * rho) / static_cast<double>(j + 1);
            }
            for (std::size_t j = 1; j < order; ++j) R[i][j] = R[i][j - 1] * R[i][j];
        }
        for (std::size_t i = 0; i < order; ++i) {
            // Only the upper triangle of P is formed, and only the entries of DIFU up to its
            // diagonal enter. rescaleDifferences depends on this shape.
            for (std::size_t j = i; j < order; ++j) {
                double sum = 0.0;
                for (std::size_t m = 0; m <= i; ++m) sum += DIFU[i][m] * R[m][j];
                P[i][j] = sum;
            }
        }
        // dif[i] = P[i][i] dif[i] + sum over j > i of P[i][j] dif[j], from the old differences
        // (dif[j] for j > i is rewritten after dif[i]), in one pass over the entries.
        unshareInterpolation();
        double* d[MAXORDER];
        for (std::size_t i = 0; i < order; ++i) d[i] = begin(dif[i]);
        const std::size_t count = n;
        variablendf::withOrder(order, [&](auto K) { rescaleDifferences<decltype(K)::value>(count, P, d); });
    }
    // Stands outside the condition so that a newly evaluated M, J or dMv enters the matrix even at
    // an unchanged step and order. Unlike setUpIterationMatrix, this does not evaluate dMv again.
    miter->updateChecked(1.0, M, -(tdir * absh * invGa[order - 1]), J, 1.0, dMv, support::fixedStructures(equations));
    kLast = order;
    hLast = absh;
}

// ---------------------------------------------------------------------------------------------
// reset

void VariableNdf::reset(const InitialConditions& ic)
{
    // Initial data of the wrong size are rejected before any member changes.
    if (ic.y0.size() != n || ic.yp0.size() != n) {
        support::raise<Tarsk::Solver::InitialConditionsIncorrectSize>();
    }
    support::checkTime(ic.t0, true);

    // An invalid hLast marks a new integration, either the first one or one after restart.
    if (hLast == INVALID_STEPSIZE) applyMaxOrder();
    // A reset that throws part-way leaves the interpolation data of the last step as they were.
    unshareInterpolation();
    // The order matters: updateAbsTol and computeMinStep read t, updateAbsTol also reads y, and
    // the weights need the updated tolerances.
    t = ic.t0;
    copyInto(y, ic.y0);
    updateAbsTol();
    updateInvwt(y, y);

    const double hmin = computeMinStep();
    const double hmax = maxStepSize_;
    double h = stepSize_;
    if (h == INVALID_STEPSIZE) {
        // Estimate from the slope.
        const double* y0 = begin(ic.y0);
        const double* yp0 = begin(ic.yp0);
        double rh = 0.0;
        if (!normControl_) {
            const double* atol = begin(absTol);
            for (std::size_t i = 0; i < n; ++i) {
                const double floor = atol[i] / relTol_;
                const double wt = std::fabs(y0[i]) > floor ? std::fabs(y0[i]) : floor;
                const double r = std::fabs(yp0[i]) / wt;
                // A 0/0 ratio, from a zero slope on a zero entry with zero tolerance, is NaN and
                // fails this comparison, so it does not affect the step.
                if (r > rh) rh = r;
            }
        } else if (n > 0) {
            rh = plainNorm2(ic.yp0) / std::max(plainNorm2(ic.y0), absTol[0] / relTol_);
        }
        // Example: y0 = 1, yp0 = -2 and relTol = 1e-3 give a ratio of 2, then rh = 2 / (0.0316 *
        // 0.8) = 79, so h is about 0.0127 unless hmax is smaller. With a zero slope rh stays 0 and
        // h is hmax.
        rh = rh / (std::sqrt(relTol_) * 0.8);
        h = hmax;
        if (rh * hmax > 1.0) h = 1.0 / rh;
    } else if (hLast != INVALID_STEPSIZE) {
        // Continuing an integration: from the last step, shortened by the second difference.
        h = hLast;
        // Must come before dif is cleared below. Here h equals hLast, so the step shrinks only if
        // r > 1: e = 0.008, erconst[0] = 0.5 and relTol = 0.001 give r = 2 and half the last step.
        if (kLast > 1) {
            const double e = wnorm(dif[1]);
            const double r = std::sqrt(e * erconst[0] / relTol_);
            if (r * h > hLast) h = hLast / r;
        }
    }
    // The lower limit is applied last, so hmin wins if it exceeds hmax.
    const double m = hmax > h ? h : hmax;
    h = hmin > m ? hmin : m;
    stepSize_ = h;

    // The integration starts again at order 1, where the only difference needed is the first, step
    // times slope; the higher ones are zeroed.
    k = 1;
    {
        double* d0 = begin(dif[0]);
        const double* yp0 = begin(ic.yp0);
        if (std::isinf(h)) {
            // Only a zero slope leaves the step unbounded; its difference is zero, not inf * 0.
            for (std::size_t i = 0; i < n; ++i) d0[i] = yp0[i] == 0.0 ? 0.0 : h * yp0[i];
        } else {
            for (std::size_t i = 0; i < n; ++i) d0[i] = h * yp0[i];
        }
        // While the direction is unknown, dif[0] is left unsigned and the iteration matrix is not
        // formed.
        if (tdir != INVALID_DIRECTION) {
            for (std::size_t i = 0; i < n; ++i) d0[i] *= tdir;
        }
        for (std::size_t j = 1; j < MAXORDER + 2; ++j) zeroFill(dif[j]);
    }

    evaluateMassMatrix(M, t, y);
    Mtnew = M;
    Mcurrent = true;
    // A constant identity mass (no mass given) makes Mtnew (psi + difkp1) the sum itself; a
    // constant mass stays as reset leaves it.
    identityMass = linearly_implicit::massSpecKind(equations.getMass()).first == linearly_implicit::MassKind::Constant &&
                   support::isStoredIdentity(Mtnew, n);
    evaluateJacobianMatrix(t, y);
    Jcurrent = true;
    // The storage of the first iteration matrix, so that the first step allocates nothing.
    miter->prepare(M, J, dMv);

    // Comes after dif[0], M and J because the matrix is built from them.
    if (tdir != INVALID_DIRECTION) setUpIterationMatrix(h);

    rate = 0.0;
    havrate = false;
    stepsSinceHKChange = 0;
    // Equal ends make interpolate return the stored initial state or slope, so it does not divide
    // by a zero interval.
    tOld = tNew = t;
    copyInto(yOld, y);
    copyInto(yState, y);
    copyInto(ynewRaw, y);
    kSaved = k;
    for (std::size_t j = 0; j < MAXORDER + 2; ++j) copyInto(difInterp[j], dif[j]);
    // Must follow the copy loop. While tOld equals tNew, interpolate returns difInterp[0] as the
    // derivative, so it holds the slope itself here and not step times slope.
    copyInto(difInterp[0], ic.yp0);
    interpolationShared = false;
    // Set last, so that a first reset that throws leaves interpolate refusing to run.
    resetDone = true;
}

// ---------------------------------------------------------------------------------------------
// Dense output

void VariableNdf::interpolate(double time, Vector& out, std::size_t derivativeOrder) const
{
    if (derivativeOrder > 1) support::raise<Tarsk::VARIABLENDF::InterpolateInvalidDerivativeOrder>();
    if (!resetDone) support::raise<Tarsk::VARIABLENDF::InterpolateWithoutReset>();
    const double h = tNew - tOld;
    const std::size_t K = kSaved;
    if (out.size() != n) out.resize(n, false);
    // An unprojected step leaves its interpolation data in dif and yState.
    const std::vector<Vector>& difInterp = interpolationShared ? dif : this->difInterp;
    const Vector& ynewRaw = interpolationShared ? yState : this->ynewRaw;

    // Right after reset there is only one point, so the time argument is ignored.
    if (tOld == tNew) {
        copyInto(out, derivativeOrder == 0 ? yOld : difInterp[0]);
        return;
    }
    // At the exact ends the stored states are returned, free of the rounding and projection of the
    // general path.
    if (derivativeOrder == 0 && time == tOld) {
        copyInto(out, yOld);
        return;
    }
    if (derivativeOrder == 0 && time == tNew) {
        copyInto(out, yState);
        return;
    }

    // s is the position in units of the step: 0 at tNew and -1 at tOld.
    const double s = (time - tNew) / h;
    double* o = begin(out);
    std::fill(o, o + n, 0.0);
    if (derivativeOrder == 0) {
        double p = 1.0;
        for (std::size_t j = 0; j < K; ++j) {
            const double jd = static_cast<double>(j);
            // p becomes the product of (m + s) / (m + 1) for m = 0 to j. At s = -0.5 it is -0.5
            // and then -0.125; at s = -1 it is -1 and then 0, so the sum reduces to ynewRaw -
            // dif[0].
            p = p * ((jd + s) / (jd + 1.0));
            const double* d = begin(difInterp[j]);
            for (std::size_t i = 0; i < n; ++i) o[i] = o[i] + p * d[i];
        }
        const double* yr = begin(ynewRaw);
        for (std::size_t i = 0; i < n; ++i) o[i] = o[i] + yr[i];
        // The sum of the differences need not satisfy what the projection enforces, so the
        // interpolated state is projected as well.
        projectSolution(out, time);
    } else {
        double a = 1.0;
        double q = 1.0;
        copyInto(out, difInterp[0]);
        for (std::size_t i = 2; i <= K; ++i) {
            const double id = static_cast<double>(i);
            // q is the derivative with respect to s of the weight p used for the state, by the
            // product rule, and a is the previous weight divided by i. a must be updated before q.
            // At s = 0 a is 0 and q runs 1, 1/2, 1/3, so the slope at tNew is (d0 + d1/2 + d2/3 +
            // ...) / h.
            a = a * ((static_cast<double>(i - 2) + s) / id);
            q = ((static_cast<double>(i - 1) + s) / id) * q + a;
            const double* d = begin(difInterp[i - 1]);
            for (std::size_t c = 0; c < n; ++c) o[c] = o[c] + q * d[c];
        }
        // Turns the derivative in s into one in time; h carries the sign of the direction. The
        // derivative is not projected.
        for (std::size_t c = 0; c < n; ++c) o[c] = o[c] / h;
    }
}

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
