#pragma once
// Variable-order integrator for M(t, y) y' = f(t, y): numerical differentiation formulas of
// orders 1 to 5 (or, by a constructor flag, backward differentiation formulas) on backward
// differences scaled to the current step, corrected by a simplified Newton iteration with the
// iteration matrix M - h invGa[k-1] J + dM/dy, with error control, order and step-size
// selection, and dense output from the differences of the last step.
#include <cstddef>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "tarsk/kernel/solver/Export.hpp"
#include "tarsk/kernel/solver/Solver.hpp"
#include "tarsk/kernel/solver/linearly_implicit/Equations.hpp"
#include "tarsk/kernel/util/ObjectInfo.hpp"

namespace tarsk {
namespace kernel {
namespace solver {

namespace linearly_implicit {
class Miter;
}

struct VariableNdfTestAccess;

// Usage: construct on a problem with a Jacobian (a missing mass is the identity, a missing
// dM/dy zero), configure (typed setters or Object::set), reset with the initial time, state
// and slope, then call step(tout) until timeRange().second == tout. All work vectors are sized
// at construction; the work matrices take their shape from the problem's records once.
class VNTARSK_SOLVER_API VariableNdf : public Solver {
public:
    // useBdf selects the backward differentiation formulas instead of the NDFs. Throws
    // Exception<Tarsk::Solver::NoJacobianSpecification> for a problem without a Jacobian.
    VariableNdf(const linearly_implicit::Equations& equations, bool useBdf);
    ~VariableNdf() override;

    const util::ObjectInfo& getInfo() const override;
    boost::shared_ptr<Solver> clone() const override;
    void restart() override;
    void reset(const InitialConditions& initialConditions) override;
    void step(double tout) override;
    void interpolate(double t, Vector& out, std::size_t derivativeOrder) const override;
    std::pair<double, double> timeRange() const override;
    const Vector& state() const override;
    std::size_t numEquations() const override;

    // Relative tolerance; the setter stores the magnitude and rejects one below 100 eps (or
    // NaN) with RelTolTooSmall.
    double relTol() const;
    void relTol(double r);
    // Refresh the absolute tolerances from the problem's callback before every step.
    bool autoAbsTol() const;
    void autoAbsTol(bool on);
    // false: weights per component (maximum norm); true: 2-norm of the whole vector.
    bool normControl() const;
    void normControl(bool on);
    // Largest step magnitude; zero or NaN throws InvalidMaxStepSize.
    double maxStepSize() const;
    void maxStepSize(double h);
    // Smallest step magnitude; 0 (or NaN) means 16 eps |t|.
    double minStepSize() const;
    void minStepSize(double h);
    // Before the first reset: the requested initial step (+infinity lets reset choose);
    // afterwards the step in use or proposed. Zero or NaN throws InvalidStepSize.
    double stepSize() const;
    void stepSize(double h);
    // Highest order, 1 to 5 (InvalidMaxOrder otherwise). Put in force by a reset made before
    // the first step of an integration (after construction or restart).
    std::size_t maxOrder() const;
    void maxOrder(std::size_t order);

private:
    friend struct VariableNdfTestAccess;

    VariableNdf(const VariableNdf& other);
    VariableNdf& operator=(const VariableNdf&) = delete;

    // Configuration services.
    void applyMaxOrder();
    double computeMinStep() const;
    void updateAbsTol();
    void projectSolution(Vector& y, double t) const;

    // Weights, weighted norm, rescaling of the differences and the iteration matrix.
    void updateInvwt(const Vector& a, const Vector& b);
    // The start of a Newton call: ynew = ypred, difkp1 = 0, the weights of y0 and ypred (as
    // updateInvwt), and returns wnorm(ypred).
    double startNewton(const Vector& y0);
    // weightFloor from absTol and relTol_.
    void updateWeightFloor();
    double wnorm(const Vector& x) const;
    void updateDifMiter(double absh, std::size_t k);

    // Prediction, Newton iteration, step-size and order selection.
    void NewtonIterations(double t, const Vector& y, double absh, std::size_t k, bool& converged, bool& tooSlow);
    void evaluateFormula(std::size_t k, double& absh, bool& stepReduced);
    void computeNextHK(double& absh, std::size_t& k, double err);
    // The acceptance of a step of order k at tnew: the new state, differences and
    // interpolation data, without and with a projection of the solution.
    void acceptUnprojected(std::size_t k);
    void acceptProjected(std::size_t k);

    // Shared pieces of reset, step and the Newton recovery.
    // psi = sum over j < k of (invGa[k-1] G[j]) dif[j].
    void formPsi(std::size_t k);
    // formPsi(k) and the prediction ypred = y + dif[0] + ... + dif[k-1].
    void formPsiAndPrediction(std::size_t k);
    // Copies the interpolation data out of dif and yState while they are shared.
    void unshareInterpolation();
    // Once the direction is known: psi for the order in force, dM/dy at (t, y, psi), the
    // iteration matrix for the signed step tdir*h, then hLast = h and kLast = k. Throws
    // UnableToEvaluateMvJacobian (hLast, kLast and miter untouched).
    void setUpIterationMatrix(double h);
    // Mass into out, Jacobian into J, dM/dy into dMv at the given point; a non-zero status or
    // a result that is not n by n throws UnableToEvaluateMassMatrix, UnableToEvaluateJacobian,
    // UnableToEvaluateMvJacobian.
    void evaluateMassMatrix(Matrix& out, double t, const Vector& y);
    void evaluateJacobianMatrix(double t, const Vector& y);
    void evaluateMvJacobianMatrix(double t, const Vector& y, const Vector& v);
    // The mass, Jacobian and dM/dy statuses without throwing (0 on success).
    int massStatus(Matrix& out, double t, const Vector& y);
    // f(out, t, y); an out that comes back resized is restored to n entries (also when f
    // throws), and a call that returned then counts as failed (-1 unless f already failed).
    int evaluateF(Vector& out, double t, const Vector& y);

    static constexpr std::size_t MAXORDER = 5;
    static constexpr double INVALID_DIRECTION = 0.0;
    static constexpr std::size_t INVALID_ORDER = 0;
    static constexpr int NO_ERROR = 0;
    static constexpr double DOUBLE_MAX = std::numeric_limits<double>::max();
    static constexpr double DOUBLE_EPS = std::numeric_limits<double>::epsilon();
    static constexpr double INVALID_TIME = -std::numeric_limits<double>::infinity();
    static constexpr double INVALID_STEPSIZE = std::numeric_limits<double>::infinity();

    // G[k-1] = 1 + 1/2 + ... + 1/k.
    static constexpr double G[MAXORDER] = {1.0, 3.0 / 2.0, 11.0 / 6.0, 25.0 / 12.0, 137.0 / 60.0};
    static constexpr double ALPHA_NDF[MAXORDER] = {-0.185, -1.0 / 9.0, -0.0823, -0.0415, 0.0};
    static constexpr double ALPHA_BDF[MAXORDER] = {0.0, 0.0, 0.0, 0.0, 0.0};
    // Row k-1: (-1)^j C(k, j) for j = 1..k, zeros after.
    static constexpr double DIFU[MAXORDER][MAXORDER] = {{-1.0, 0.0, 0.0, 0.0, 0.0},
                                                        {-2.0, 1.0, 0.0, 0.0, 0.0},
                                                        {-3.0, 3.0, -1.0, 0.0, 0.0},
                                                        {-4.0, 6.0, -4.0, 1.0, 0.0},
                                                        {-5.0, 10.0, -10.0, 5.0, -1.0}};

    Vector invGa;    // 5: 1 / ((1 - alpha[k-1]) G[k-1])
    Vector erconst;  // 5: alpha[k-1] G[k-1] + 1/(k+1)
    linearly_implicit::Equations equations;  // completed copy: mass, Jacobian, dM/dy present
    bool resetDone;
    std::size_t maxOrderInForce;
    std::size_t maxOrder_;
    double relTol_;
    Vector absTol;
    bool autoAbsTol_;
    bool normControl_;
    double maxStepSize_;
    double minStepSize_;
    double stepSize_;  // a magnitude
    util::ObjectInfo info;
    double tdir;
    double t;
    double tnew;
    Vector y;
    Vector ynew;
    double hLast;  // INVALID_STEPSIZE until an iteration matrix is built
    std::size_t k;
    std::size_t kLast;
    std::size_t stepsSinceHKChange;
    bool havrate;
    double rate;
    bool Jcurrent;
    bool Mcurrent;
    Matrix M;
    Matrix Mtnew;
    Matrix J;
    Matrix dMv;
    // The iteration matrix holder. It lives behind a pointer so that this public header does
    // not need the library's internal Miter type; it is never null.
    std::unique_ptr<linearly_implicit::Miter> miter;
    Vector psi;
    Vector invwt;
    Vector ypred;
    Vector rhs;
    Vector del;
    Vector difkp1;
    std::vector<Vector> dif;  // MAXORDER + 2 differences, dif[j] of order j+1
    double tOld;
    double tNew;
    Vector yOld;
    Vector yState;
    Vector ynewRaw;
    std::size_t kSaved;
    std::vector<Vector> difInterp;  // MAXORDER + 2, unprojected

    // Scratch and cached data beyond the integration state, all sized at construction.
    std::size_t n;           // number of equations
    Vector absTolWork;       // the vector handed to the absolute-tolerance callback
    Vector psiPlusDifkp1;    // psi + difkp1 in the Newton residual
    Vector massProduct;      // Mtnew (psi + difkp1)
    Vector difSum;           // dif[k-1] + difkp1 for the order-drop estimate of a rejection
    Matrix matrixBackup;     // a work matrix before a Matrix-form evaluation
    Vector weightFloor;      // absTol[i] / relTol_, the floor of the weights
    bool identityMass;       // the mass is constant and the stored identity (set by reset)
    // After an unprojected step the interpolation data equal dif and yState: difInterp and
    // ynewRaw are not written, and interpolate reads those instead.
    bool interpolationShared;
};

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
