#pragma once
// Trapezoidal-rule integrator for linearly implicit problems M(t, y) y' = f(t, y): one
// backward Euler step after every reset (and after three Newton failures of a trapezoidal
// step), the trapezoidal rule otherwise, simplified Newton iterations with the iteration
// matrix M - gamma hs J + dM/dy, error estimates from divided differences of the history and
// cubic Hermite dense output.
#include <cstddef>
#include <limits>
#include <memory>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "tarsk/kernel/solver/Export.hpp"
#include "tarsk/kernel/solver/Solver.hpp"
#include "tarsk/kernel/solver/linearly_implicit/Equations.hpp"
#include "tarsk/kernel/util/Matrix.hpp"
#include "tarsk/kernel/util/ObjectInfo.hpp"

namespace tarsk {
namespace kernel {
namespace solver {

namespace linearly_implicit {
class Miter;
}

struct TrapezoidRuleTestAccess;

// Usage: construct on a problem that gives a Jacobian (a missing mass is the identity,
// a missing dM/dy zero), configure (typed setters or Object::set), reset with the initial
// time, state and slope, then call step(tout) until timeRange().second == tout. A reset
// without restart continues the integration: it keeps the direction and takes its initial
// step from the history. Every step allocates nothing: all work vectors are sized at
// construction.
class VNTARSK_SOLVER_API TrapezoidRule : public Solver {
public:
    explicit TrapezoidRule(const linearly_implicit::Equations& equations);
    ~TrapezoidRule() override;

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
    // false: every component weighed with its own absolute tolerance; true: one weight from
    // the first absolute tolerance and norms of the solution.
    bool normControl() const;
    void normControl(bool on);
    // Largest step magnitude; zero or NaN throws InvalidMaxStepSize.
    double maxStepSize() const;
    void maxStepSize(double h);
    // Smallest step magnitude; 0 (or NaN) means 16 eps |t|.
    double minStepSize() const;
    void minStepSize(double h);
    // Before the first reset: the requested initial step (+infinity lets reset choose);
    // afterwards the step size in use. Zero or NaN throws InvalidStepSize.
    double stepSize() const;
    void stepSize(double h);

private:
    friend struct TrapezoidRuleTestAccess;

    TrapezoidRule(const TrapezoidRule& other);
    TrapezoidRule& operator=(const TrapezoidRule&) = delete;

    // BDF1_GAMMA while formula is 0 (backward Euler), otherwise TRAP_GAMMA.
    double formulaGamma() const;
    // BDF1_POWER while formula is 0, otherwise TRAP_POWER.
    double formulaPower() const;
    // minStepSize when set, else 16 eps |t|.
    double computeMinStep() const;
    // Refreshes absTol (and scaleFloor) from the problem's callback at (t, y); throws
    // AbsTolIncorrectSize when the callback leaves a size other than n or 1.
    void updateAbsTol();
    void projectSolution(Vector& y, double t) const;

    // Evaluations into the work matrices that throw the integrator's own identifier on a
    // failed evaluation (a non-zero status, or a result that is not n by n). A Matrix-form
    // callable that leaves a malformed matrix (failing or throwing) has the previous one put back.
    // evaluateMassStatus returns the status instead of throwing (for the Newton iteration).
    int evaluateMassStatus(util::Matrix& out, double t, const Vector& y);
    void evaluateMassMatrix(util::Matrix& out, double t, const Vector& y);  // UnableToEvaluateMassMatrix
    void evaluateJacobianMatrix(double t, const Vector& y);                 // into J; UnableToEvaluateJacobian
    void evaluateMvJacobianMatrix(double t, const Vector& y, const Vector& v);  // into dMv; UnableToEvaluateMvJacobian
    // miter->update(1.0, M, -(formulaGamma() * tdir * h), J, 1.0, dMv).
    void formIterationMatrix(double h);

    // Weight threshold absTol[i] / relTol of component i (scaleFloor[i]).
    double threshold(std::size_t i) const;
    // reset's measure of v (the slope or the second divided difference) against y:
    // max_i |v_i| / max(threshold(i), |y_i|), or with norm control
    // ||v||_2 / max(||y||_2, threshold(0)).
    double initialStepMeasure(const Vector& v) const;
    // Second divided difference through (t, y), (t1, y1), (t2, y2), componentwise, into out.
    void secondDividedDifference(Vector& out) const;
    // The absolute tolerances divided by the relative tolerance, kept in step with both.
    void updateScaleFloor();

    // Stores the end values and slopes of the step just accepted (h its magnitude), before
    // ynew is projected and the history moves on.
    void updateInterpolationData(double h);

    // Step machinery (TrapezoidRuleStep.cpp).
    void NewtonIterations(double t, const Vector& y, double h, bool& failed);
    void updateZandMiter(double h);
    void evaluateFormula(double& h, double dist, bool& failed);

    // 2-norm and maximum norm over the n entries of a vector (a NaN entry gives NaN).
    static double norm2(const Vector& v);
    static double normInf(const Vector& v);

    static constexpr double TRAP_GAMMA = 0.5;
    static constexpr double BDF1_GAMMA = 1.0;
    static constexpr double TRAP_POWER = 1.0 / 3.0;
    static constexpr double BDF1_POWER = 0.5;
    static constexpr double INVALID_DIRECTION = 0.0;
    static constexpr int NO_ERROR = 0;
    static constexpr std::size_t INVALID_ORDER = 0;
    static constexpr double DOUBLE_MAX = std::numeric_limits<double>::max();
    static constexpr double DOUBLE_EPS = std::numeric_limits<double>::epsilon();
    static constexpr double INVALID_TIME = -std::numeric_limits<double>::infinity();
    static constexpr double INVALID_STEPSIZE = std::numeric_limits<double>::infinity();

    linearly_implicit::Equations equations;  // completed: mass, Jacobian and dM/dy present
    bool resetDone;
    double relTol_;
    Vector absTol;
    bool autoAbsTol_;
    bool normControl_;
    double maxStepSize_;
    double minStepSize_;
    double stepSize_;  // always a magnitude
    util::ObjectInfo info;
    int formula;  // -1 no history since construction or restart, 0 backward Euler, 1 trapezoidal
    double tdir;
    double t;
    double tnew;
    Vector y;
    Vector ynew;
    double t1;  // history: the point before t
    double t2;  // history: the point before t1
    Vector y1;
    Vector y2;
    Vector z;     // hs y'(t), hs = tdir * hMiter
    Vector znew;  // hs y'(tnew), the Newton unknown
    bool Jcurrent;
    bool Mcurrent;
    util::Matrix M;
    util::Matrix Mtnew;
    util::Matrix J;
    util::Matrix dMv;
    std::unique_ptr<linearly_implicit::Miter> miter;  // held, never null
    Vector rhs;
    Vector del;
    std::size_t newtonFailures;
    bool havrate;
    double rate;
    double hMiter;
    double tprev;
    double tcur;
    Vector yprev;
    Vector yState;
    Vector ynewRaw;
    Vector d0;        // scaled slope at tprev
    Vector d1;        // scaled slope at tcur
    Vector slopeEnd;  // unscaled slope at tcur
    bool slopeKnown;

    // Scratch and cached data beyond the integration state.
    std::size_t n;       // number of equations at construction
    Vector absTolWork;   // the vector handed to the absolute-tolerance callback
    Vector scaleFloor;   // absTol[i] / relTol_
    Vector work;         // scratch of n entries (divided differences)
    util::Matrix matrixBackup;  // a work matrix before a Matrix-form evaluation
    bool identityMass;   // the mass is constant and the stored identity (set by reset)
};

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
