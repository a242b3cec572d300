#include "tarsk/kernel/solver/Solver.hpp"

#include "tarsk/kernel/solver/Exception.hpp"

namespace tarsk {
namespace kernel {
namespace solver {

Solver::Solver() = default;
Solver::~Solver() = default;

Solver& Solver::operator=(const Solver&) { return *this; }

boost::shared_ptr<Solver> Solver::clone() const
{
    Tarsk::Solver::MissingCloneFunction id;
    throw util::Exception<Tarsk::Solver::MissingCloneFunction>(id);
}

void Solver::interpolate(double, Vector&, std::size_t) const
{
    Tarsk::Solver::MissingInterpolateFunction id;
    throw util::Exception<Tarsk::Solver::MissingInterpolateFunction>(id);
}

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
