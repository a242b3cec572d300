/*
 * Supplies the base behaviour of integrators and the explicit instantiations of their exception
 * types. An integrator that does not override clone or interpolate gets a version that throws a
 * dedicated identifier, so a missing capability shows up when it is used, not when the class is
 * built. The instantiations follow the identifier groups, and a new identifier needs its own line
 * there.
 */
#include "tarsk/kernel/solver/Solver.hpp"

#include "tarsk/kernel/solver/Exception.hpp"

namespace tarsk {
namespace kernel {
namespace solver {

Solver::Solver() = default;
Solver::~Solver() = default;

// Copies nothing: the target keeps its base state, and a derived class's assignment has to
// transfer whatever it wants transferred.
Solver& Solver::operator=(const Solver&) { return *this; }

// The default for integrators without a copy operation. It never returns a null pointer; it
// throws.
boost::shared_ptr<Solver> Solver::clone() const
{
    Tarsk::Solver::MissingCloneFunction id;
    throw util::Exception<Tarsk::Solver::MissingCloneFunction>(id);
}

// The parameters are unnamed because none is used: the output vector is left untouched and the
// exception follows whatever the time or order.
void Solver::interpolate(double, Vector&, std::size_t) const
{
    Tarsk::Solver::MissingInterpolateFunction id;
    throw util::Exception<Tarsk::Solver::MissingInterpolateFunction>(id);
}

}  // namespace solver

namespace util {

// Every exception type of the library is instantiated here, so that the shared library exports
// the type information and virtual table of each one, whether or not a thrower is built in.
template class Exception<Tarsk::Solver::MissingCloneFunction>;
template class Exception<Tarsk::Solver::MissingInterpolateFunction>;
template class Exception<Tarsk::Solver::MiterSolveWithoutUpdate>;
template class Exception<Tarsk::Solver::NoJacobianSpecification>;
template class Exception<Tarsk::Solver::InitialConditionsIncorrectSize>;
// Identifiers of the same name in EXPLICITRK, VARIABLENDF and TRAPEZOIDRULE are distinct classes,
// so each gives a distinct exception type and needs its own instantiation.
template class Exception<Tarsk::EXPLICITRK::StepWithoutReset>;
template class Exception<Tarsk::EXPLICITRK::StepSize0>;
template class Exception<Tarsk::EXPLICITRK::StepInconsistentDirection>;
template class Exception<Tarsk::EXPLICITRK::IntegrationToleranceNotMet>;
template class Exception<Tarsk::EXPLICITRK::InterpolateInvalidDerivativeOrder>;
template class Exception<Tarsk::EXPLICITRK::InterpolateWithoutReset>;
template class Exception<Tarsk::EXPLICITRK::RelTolTooSmall>;
template class Exception<Tarsk::EXPLICITRK::InvalidMaxStepSize>;
template class Exception<Tarsk::EXPLICITRK::InvalidStepSize>;
template class Exception<Tarsk::EXPLICITRK::AbsTolIncorrectSize>;
// The stiff groups repeat the ten conditions of EXPLICITRK and add failures of the mass matrix,
// Jacobian and dM/dy evaluations.
template class Exception<Tarsk::VARIABLENDF::StepWithoutReset>;
template class Exception<Tarsk::VARIABLENDF::StepSize0>;
template class Exception<Tarsk::VARIABLENDF::StepInconsistentDirection>;
template class Exception<Tarsk::VARIABLENDF::IntegrationToleranceNotMet>;
template class Exception<Tarsk::VARIABLENDF::InterpolateInvalidDerivativeOrder>;
template class Exception<Tarsk::VARIABLENDF::InterpolateWithoutReset>;
template class Exception<Tarsk::VARIABLENDF::RelTolTooSmall>;
template class Exception<Tarsk::VARIABLENDF::InvalidMaxStepSize>;
template class Exception<Tarsk::VARIABLENDF::InvalidStepSize>;
template class Exception<Tarsk::VARIABLENDF::AbsTolIncorrectSize>;
// Has no counterpart in the TRAPEZOIDRULE group, which defines no such identifier.
template class Exception<Tarsk::VARIABLENDF::InvalidMaxOrder>;
template class Exception<Tarsk::VARIABLENDF::UnableToEvaluateMassMatrix>;
template class Exception<Tarsk::VARIABLENDF::UnableToEvaluateJacobian>;
template class Exception<Tarsk::VARIABLENDF::UnableToEvaluateMvJacobian>;
template class Exception<Tarsk::TRAPEZOIDRULE::StepWithoutReset>;
template class Exception<Tarsk::TRAPEZOIDRULE::StepSize0>;
template class Exception<Tarsk::TRAPEZOIDRULE::StepInconsistentDirection>;
template class Exception<Tarsk::TRAPEZOIDRULE::IntegrationToleranceNotMet>;
template class Exception<Tarsk::TRAPEZOIDRULE::InterpolateInvalidDerivativeOrder>;
template class Exception<Tarsk::TRAPEZOIDRULE::InterpolateWithoutReset>;
template class Exception<Tarsk::TRAPEZOIDRULE::RelTolTooSmall>;
template class Exception<Tarsk::TRAPEZOIDRULE::InvalidMaxStepSize>;
template class Exception<Tarsk::TRAPEZOIDRULE::InvalidStepSize>;
template class Exception<Tarsk::TRAPEZOIDRULE::AbsTolIncorrectSize>;
template class Exception<Tarsk::TRAPEZOIDRULE::UnableToEvaluateMassMatrix>;
template class Exception<Tarsk::TRAPEZOIDRULE::UnableToEvaluateJacobian>;
template class Exception<Tarsk::TRAPEZOIDRULE::UnableToEvaluateMvJacobian>;

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
