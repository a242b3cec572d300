#pragma once
// A stiff benchmark problem as this library's Equations: f, the absolute tolerances rtol *
// scale and the analytic Jacobian (dense, or values form on the problem's pattern), counting
// the calls of f and of the Jacobian in fevals and jevals. The problem and the counters must
// outlive the equations.
#include <cstddef>

#include "StiffProblems.hpp"
#include "tarsk/kernel/solver/linearly_implicit/Equations.hpp"

namespace stiff_problems {

inline tarsk::kernel::solver::linearly_implicit::Equations equationsOf(const Problem& p, double rtol,
                                                                       std::size_t& fevals, std::size_t& jevals)
{
    namespace ls = tarsk::kernel::solver::linearly_implicit;
    using tarsk::kernel::util::CompressedMatrix;
    using tarsk::kernel::util::Vector;
    ls::Equations eq;
    eq.numEquations = p.n;
    eq.f = ls::ValuesFcn([&p, &fevals](Vector& dy, double t, const Vector& y) {
        ++fevals;
        p.f(t, &y[0], &dy[0]);
        return 0;
    });
    eq.absTol = ls::AbsTolFcn([&p, rtol](Vector& atol, double, const Vector&) {
        for (std::size_t i = 0; i < p.n; ++i) atol[i] = rtol * p.scale[i];
    });
    const ls::ValuesFcn jac([&p, &jevals](Vector& values, double t, const Vector& y) {
        ++jevals;
        p.jacobian(t, &y[0], &values[0]);
        return 0;
    });
    if (p.sparse) {
        CompressedMatrix pattern(p.n, p.n, p.rows.size());
        for (std::size_t j = 0; j < p.n; ++j)
            for (std::size_t k = p.columnStarts[j]; k < p.columnStarts[j + 1]; ++k) pattern.push_back(p.rows[k], j, 0.0);
        eq.jacobian = ls::JacobianSpec(jac, pattern);
    } else {
        eq.jacobian = ls::JacobianSpec(jac);
    }
    return eq;
}

}  // namespace stiff_problems
