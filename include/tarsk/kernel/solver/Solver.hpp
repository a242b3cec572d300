#pragma once
#include <cstddef>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "tarsk/kernel/solver/Export.hpp"
#include "tarsk/kernel/util/Object.hpp"
#include "tarsk/kernel/util/Vector.hpp"

namespace tarsk {
namespace kernel {
namespace solver {

using util::Vector;

// The initial time, state and slope y'(t0) handed to reset.
struct InitialConditions {
    double t0;
    Vector y0;
    Vector yp0;
};

// The integrator interface. Construct an integrator on a problem, configure it, reset it with
// the initial conditions, then step towards output times and read state(), timeRange() and
// interpolate().
class VNTARSK_SOLVER_API Solver : public util::Object {
public:
    Solver();
    Solver(const Solver&) = default;
    ~Solver() override;
    // Copies nothing: integrators are copied only by clone.
    Solver& operator=(const Solver&);

    // A deep copy in the current state. The default throws MissingCloneFunction.
    virtual boost::shared_ptr<Solver> clone() const;
    virtual void restart() = 0;
    virtual void reset(const InitialConditions& initialConditions) = 0;
    virtual void step(double tout) = 0;
    // The solution (order 0) or its derivative (order 1) at t within the last step. The
    // default throws MissingInterpolateFunction.
    virtual void interpolate(double t, Vector& out, std::size_t derivativeOrder) const;
    virtual std::pair<double, double> timeRange() const = 0;
    virtual const Vector& state() const = 0;
    virtual std::size_t numEquations() const = 0;
};

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
