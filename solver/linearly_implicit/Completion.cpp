#include "linearly_implicit/Completion.hpp"

#include <cstddef>

#include "tarsk/kernel/solver/Exception.hpp"
#include "tarsk/res/MessageIds.hpp"

namespace tarsk {
namespace kernel {
namespace solver {
namespace linearly_implicit {

Equations completeStiffEquations(Equations equations)
{
    if (!equations.hasMass()) {
        const std::size_t n = boost::get<std::size_t>(equations.numEquations);
        CompressedMatrix identity(n, n, n);
        for (std::size_t i = 0; i < n; ++i) identity.push_back(i, i, 1.0);
        equations.mass = MassSpec(Matrix(identity));
        // A dM/dy given without a mass belongs to no mass matrix: the zero below replaces it.
        equations.mvJacobian = Unset();
    }
    if (!equations.hasJacobian()) {
        Tarsk::Solver::NoJacobianSpecification id;
        throw util::Exception<Tarsk::Solver::NoJacobianSpecification>(id);
    }
    if (!equations.hasMvJacobian()) {
        const std::size_t n = boost::get<std::size_t>(equations.numEquations);
        equations.mvJacobian = MvJacobianSpec(Matrix(CompressedMatrix(n, n, 0)));
    }
    return equations;
}

}  // namespace linearly_implicit
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
