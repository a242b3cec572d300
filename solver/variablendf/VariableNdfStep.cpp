// Placeholder definitions of the step members of VariableNdf, so that the class links while
// the step is being written; each throws std::logic_error. This file is replaced whole.
#include <stdexcept>

#include "tarsk/kernel/solver/VariableNdf.hpp"

namespace tarsk {
namespace kernel {
namespace solver {

void VariableNdf::step(double) { throw std::logic_error("VariableNdf::step is not available yet"); }

void VariableNdf::NewtonIterations(double, const Vector&, double, std::size_t, bool&, bool&)
{
    throw std::logic_error("VariableNdf::NewtonIterations is not available yet");
}

void VariableNdf::evaluateFormula(std::size_t, double&, bool&)
{
    throw std::logic_error("VariableNdf::evaluateFormula is not available yet");
}

void VariableNdf::computeNextHK(double&, std::size_t&, double)
{
    throw std::logic_error("VariableNdf::computeNextHK is not available yet");
}

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
