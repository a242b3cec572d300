// The stiff demo's problem, Van der Pol's equation with mu = 1000, and its reference solution.
#include "demo_stiff.hpp"

#include <algorithm>
#include <cmath>

namespace ks = tarsk::kernel::solver;
namespace li = tarsk::kernel::solver::linearly_implicit;

namespace stiff_demo {
namespace {

constexpr double mu = 1000.0;

// y(3000): the entry "vdpol_mu1000" of the shared reference solutions (computed at tight
// tolerance by independent integrators that agree to about 11 significant digits).
constexpr double reference[2] = {-1.5106069367448147, 0.0011783800007294978};

}  // namespace

li::Equations vanDerPol(const std::shared_ptr<Counts>& counts, bool finiteDifferences)
{
    li::Equations eq;
    eq.numEquations = std::size_t(2);
    eq.f = li::ValuesFcn([counts](ks::Vector& out, double, const ks::Vector& y) {
        ++counts->f;
        out[0] = y[1];
        out[1] = mu * (1.0 - y[0] * y[0]) * y[1] - y[0];
        return 0;
    });
    if (finiteDifferences) {
        li::NumJacHelper::create(eq);
        // Count the evaluations of the installed finite-difference Jacobian.
        const li::ValuesFcn numerical = boost::get<li::ValuesFcn>(eq.getJacobian().value);
        eq.jacobian = li::JacobianSpec(li::ValuesFcn([counts, numerical](ks::Vector& v, double t, const ks::Vector& y) {
            ++counts->jacobian;
            return numerical(v, t, y);
        }));
    } else {
        // Values of the dense 2 by 2 Jacobian, column by column.
        eq.jacobian = li::JacobianSpec(li::ValuesFcn([counts](ks::Vector& v, double, const ks::Vector& y) {
            ++counts->jacobian;
            v[0] = 0.0;
            v[1] = -2.0 * mu * y[0] * y[1] - 1.0;
            v[2] = 1.0;
            v[3] = mu * (1.0 - y[0] * y[0]);
            return 0;
        }));
    }
    return eq;
}

ks::InitialConditions vanDerPolStart()
{
    ks::InitialConditions ic;
    ic.t0 = 0.0;
    ic.y0 = ks::Vector(2);
    ic.y0[0] = 2.0;
    ic.y0[1] = 0.0;
    ic.yp0 = ks::Vector(2);
    ic.yp0[0] = 0.0;
    ic.yp0[1] = -2.0;
    return ic;
}

double errorAtEnd(const ks::Vector& y)
{
    double error = 0.0;
    for (int i = 0; i < 2; ++i) {
        error = std::max(error, std::fabs(y[i] - reference[i]) / (std::fabs(reference[i]) + 1e-3));
    }
    return error;
}

}  // namespace stiff_demo
