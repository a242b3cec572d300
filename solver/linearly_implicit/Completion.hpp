#pragma once
// Completion of a problem for the stiff integrators.
#include "tarsk/kernel/solver/linearly_implicit/Equations.hpp"

namespace tarsk {
namespace kernel {
namespace solver {
namespace linearly_implicit {

// Returns the problem with every matrix record present: a missing mass becomes the
// constant compressed identity (and then any given dM/dy is dropped), a missing dM/dy the
// constant compressed n by n zero. Throws Exception<Tarsk::Solver::NoJacobianSpecification>
// when no Jacobian is given, boost::bad_get when a default is needed and numEquations is
// unset.
Equations completeStiffEquations(Equations equations);

}  // namespace linearly_implicit
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
