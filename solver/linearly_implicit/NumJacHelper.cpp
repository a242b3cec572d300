#include "tarsk/kernel/solver/linearly_implicit/NumJacHelper.hpp"

#include <cstddef>

#include "tarsk/kernel/util/NumJac.hpp"

namespace tarsk {
namespace kernel {
namespace solver {
namespace linearly_implicit {

// The installed ValuesFcn holds its own copy of the NumJac object and calls it with the
// arguments it is given; every Jacobian evaluation works on a fresh copy of that function, so
// nothing one evaluation changes inside the evaluator reaches the next.

void NumJacHelper::create(Equations& problem)
{
    const std::size_t n = boost::get<std::size_t>(problem.numEquations);
    const ValuesFcn& f = problem.getF();
    const util::NumJac numJac(f, n);
    const ValuesFcn evaluator(numJac);
    JacobianSpec installed(evaluator, CompressedMatrix(0, 0));
    problem.jacobian = installed;
}

void NumJacHelper::create(Equations& problem, const CompressedMatrix& pattern)
{
    const std::size_t n = boost::get<std::size_t>(problem.numEquations);
    const ValuesFcn& f = problem.getF();
    const util::NumJac numJac(f, n, pattern);
    const ValuesFcn evaluator(numJac);
    JacobianSpec installed(evaluator, pattern);
    problem.jacobian = installed;
}

NumJacHelper& NumJacHelper::operator=(const NumJacHelper&) { return *this; }

}  // namespace linearly_implicit
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
