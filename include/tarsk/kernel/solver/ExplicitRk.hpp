#pragma once
// Explicit Runge-Kutta integrator: the Dormand-Prince 5(4) pair with first-same-as-last stage
// reuse, error control in the maximum norm or the 2-norm, and dense output of degree 4.
#include <cstddef>
#include <limits>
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

class ExplicitRkTestAccess;

// Integrates y' = f(t, y). A problem with a mass matrix M(t, y) y' = f(t, y) is turned into
// y' = M^-1 f once, at construction; the integrator then calls only the derivative function,
// the absolute-tolerance callback and the projection callback of its own copy of the problem.
//
// Usage: construct on a problem, configure (typed setters or Object::set), reset with the
// initial time, state and slope, then call step(tout) until timeRange().second == tout.
// Every step allocates nothing: all work vectors are sized at construction.
class VNTARSK_SOLVER_API ExplicitRk : public Solver {
public:
    explicit ExplicitRk(const linearly_implicit::Equations& equations);
    ~ExplicitRk() override;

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
    // false: error per component (maximum norm); true: 2-norm of the whole error vector.
    bool normControl() const;
    void normControl(bool on);
    // Largest step magnitude; zero or NaN throws InvalidMaxStepSize.
    double maxStepSize() const;
    void maxStepSize(double h);
    // Smallest step magnitude; 0 (or NaN) means 16 eps |t|.
    double minStepSize() const;
    void minStepSize(double h);
    // Before reset: the requested initial step (+infinity lets reset choose); afterwards the
    // step proposed for the next call. Zero or NaN throws InvalidStepSize.
    double stepSize() const;
    void stepSize(double h);

private:
    friend class ExplicitRkTestAccess;

    ExplicitRk(const ExplicitRk& other);
    ExplicitRk& operator=(const ExplicitRk&) = delete;

    double computeMinStep() const;
    // True when a step of magnitude h is finite and non-zero and moves time in the direction.
    static bool advances(double h, double time, double direction);
    void updateAbsTol();
    void updateScaleFloor();
    void projectSolution(Vector& y, double t) const;
    int explicitDerivativeFcn(Vector& yp, double t, const Vector& y);
    int evaluateStage(std::size_t s, const double* B);
    template <std::size_t S>
    int evaluateStageOf(const double* B);
    void evaluateFormula(bool& failed);
    void reduceStepSize(double hnew);
    // Error norm of the attempt under way (fills err); NaN when err or ynew is not finite.
    double errorNorm();
    [[noreturn]] void throwToleranceNotMet(double hmin) const;

    static constexpr std::size_t NSTAGES = 7;
    static constexpr std::size_t FIRST = 0;
    static constexpr std::size_t LAST = 6;
    static constexpr int NO_ERROR = 0;
    static constexpr double POW = 0.2;
    static constexpr double INVALID_DIRECTION = 0.0;
    static constexpr double DOUBLE_MAX = std::numeric_limits<double>::max();
    static constexpr double DOUBLE_EPS = std::numeric_limits<double>::epsilon();
    static constexpr double INVALID_STEPSIZE = std::numeric_limits<double>::infinity();
    static constexpr double INVALID_TIME = -std::numeric_limits<double>::infinity();

    // Dormand-Prince 5(4) tableau: nodes, coupling rows, error weights (fifth minus fourth
    // order) and the coefficients of s^2, s^3, s^4 of the continuous extension.
    static constexpr double A[NSTAGES] = {0.0, 1.0 / 5.0, 3.0 / 10.0, 4.0 / 5.0, 8.0 / 9.0, 1.0, 1.0};
    static constexpr double B1[1] = {1.0 / 5.0};
    static constexpr double B2[2] = {3.0 / 40.0, 9.0 / 40.0};
    static constexpr double B3[3] = {44.0 / 45.0, -56.0 / 15.0, 32.0 / 9.0};
    static constexpr double B4[4] = {19372.0 / 6561.0, -25360.0 / 2187.0, 64448.0 / 6561.0, -212.0 / 729.0};
    static constexpr double B5[5] = {9017.0 / 3168.0, -355.0 / 33.0, 46732.0 / 5247.0, 49.0 / 176.0,
                                     -5103.0 / 18656.0};
    static constexpr double B6[6] = {35.0 / 384.0, 0.0, 500.0 / 1113.0, 125.0 / 192.0, -2187.0 / 6784.0,
                                     11.0 / 84.0};
    static constexpr double E[NSTAGES] = {71.0 / 57600.0,      0.0,          -71.0 / 16695.0, 71.0 / 1920.0,
                                          -17253.0 / 339200.0, 22.0 / 525.0, -1.0 / 40.0};
    static constexpr double BI2[NSTAGES] = {-183.0 / 64.0,    0.0,          1500.0 / 371.0, -125.0 / 32.0,
                                            9477.0 / 3392.0, -11.0 / 7.0, 3.0 / 2.0};
    static constexpr double BI3[NSTAGES] = {37.0 / 12.0,    0.0,         -1000.0 / 159.0, 125.0 / 12.0,
                                            -729.0 / 106.0, 11.0 / 3.0, -4.0};
    static constexpr double BI4[NSTAGES] = {-145.0 / 128.0,    0.0,          1000.0 / 371.0, -375.0 / 64.0,
                                            25515.0 / 6784.0, -55.0 / 28.0, 5.0 / 2.0};

    linearly_implicit::Equations equations;  // the problem in explicit form
    bool resetDone;
    double relTol_;
    Vector absTol;
    bool autoAbsTol_;
    bool normControl_;
    double maxStepSize_;
    double minStepSize_;
    double stepSize_;  // h, always a magnitude
    util::ObjectInfo info;
    double tdir;
    double t;
    double tnew;
    double tstage;
    Vector y;
    Vector ynew;
    Vector ystage;
    Vector err;
    std::vector<Vector> K;
    double tprev;
    double tcur;
    Vector yprev;
    Vector yState;
    std::vector<Vector> Kprev;

    // Scratch and cached data beyond the integration state.
    std::size_t n;        // number of equations at construction
    Vector absTolWork;    // the vector handed to the absolute-tolerance callback
    Vector scaleFloor;    // absTol[i] / relTol_, kept in step with both
    bool absTolNaN;       // an entry of absTol is NaN: every error estimate is NaN
};

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
