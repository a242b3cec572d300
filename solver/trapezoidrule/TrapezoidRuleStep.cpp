// Placeholder definitions of the stepping members, so that the library links until the step
// machinery is written. Each throws std::logic_error.
#include "tarsk/kernel/solver/TrapezoidRule.hpp"

#include <stdexcept>

namespace tarsk {
namespace kernel {
namespace solver {

void TrapezoidRule::step(double) { throw std::logic_error("TrapezoidRule::step is not available yet"); }

void TrapezoidRule::NewtonIterations(double, const Vector&, double, bool&)
{
    throw std::logic_error("TrapezoidRule::NewtonIterations is not available yet");
}

void TrapezoidRule::updateZandMiter(double) { throw std::logic_error("TrapezoidRule::updateZandMiter is not available yet"); }

void TrapezoidRule::evaluateFormula(double&, double, bool&)
{
    throw std::logic_error("TrapezoidRule::evaluateFormula is not available yet");
}

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
