/*
 * Implements the time check and the two user-callback runners that integrators share. Both runners
 * let the callback work on a vector it may resize, judge the size it left, and rely on SizeGuard
 * to restore it.
 */
#include "IntegratorSupport.hpp"

#include <algorithm>
#include <stdexcept>

namespace tarsk {
namespace kernel {
namespace solver {
namespace support {

using linearly_implicit::AbsTolFcn;
using linearly_implicit::Equations;
using linearly_implicit::ProjectionFcn;

void checkTime(double time, bool finiteOnly)
{
    if (std::isnan(time) || (finiteOnly && std::isinf(time))) raise<Tarsk::Solver::InvalidTime>(text(time));
}

AbsTolUpdate refreshAbsTol(const Equations& equations, Vector& absTol, Vector& work, double t, const Vector& y)
{
    const AbsTolFcn* callback = boost::get<AbsTolFcn>(&equations.absTol);
    if (callback == nullptr) return AbsTolUpdate::NoCallback;
    const std::size_t n = absTol.size();
    // The previous call's owner may have left work at another size, and the copy below needs n
    // entries.
    restoreSize(work, n);
    std::copy(absTol.data().begin(), absTol.data().end(), work.data().begin());
    {
        SizeGuard guard(work, n);
        (*callback)(work, t, y);
        // Tested inside the guard's scope, because afterwards the size is n again. With n = 3, a
        // result of one entry 1e-6 sets all three tolerances to 1e-6.
        if (work.size() == n) {
            std::copy(work.data().begin(), work.data().end(), absTol.data().begin());
        } else if (work.size() == 1) {
            std::fill(absTol.data().begin(), absTol.data().end(), work[0]);
        } else {
            return AbsTolUpdate::IncorrectSize;
        }
    }
    return AbsTolUpdate::Updated;
}

void projectInPlace(const Equations& equations, Vector& v, double t, std::size_t n)
{
    const ProjectionFcn* projection = boost::get<ProjectionFcn>(&equations.projection);
    if (projection == nullptr) return;
    {
        SizeGuard guard(v, n);
        (*projection)(v, t);
        // The size must be read before the guard restores it.
        if (v.size() == n) return;
    }
    throw std::length_error("the projection callback changed the size of the solution");
}

}  // namespace support
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
