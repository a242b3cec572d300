// A problem whose initial slope is zero: an RC low-pass filter driven by v(t) = sin(pi t / T),
//   y' = (v(t) - y) / tau,  y(0) = 0,
// so y'(0) = 0, and v vanishes again at t = T. Its solution is
//   y(t) = (sin(w t) - w tau cos(w t) + w tau exp(-t / tau)) / (1 + (w tau)^2),  w = pi / T.
// With the defaults the first step is as long as the maximum step (the largest double): it
// lands on T in one step and is accepted with y = 0. Either remedy gives the solution. The
// program fails unless all three behave so.
#include <cmath>
#include <cstddef>
#include <cstdio>

#include <tarsk/kernel/solver.hpp>

namespace ks = tarsk::kernel::solver;
namespace li = tarsk::kernel::solver::linearly_implicit;

int main()
{
    // README: begin problem
    // y' = (sin(pi t / T) - y) / tau, y(0) = 0: the slope y'(0) is 0.
    const double pi = 3.14159265358979323846, T = 1e-3, tau = 1e-4;
    li::Equations eq;
    eq.numEquations = std::size_t(1);
    eq.f = li::ValuesFcn([=](ks::Vector& out, double t, const ks::Vector& y) {
        out[0] = (std::sin(pi * t / T) - y[0]) / tau;
        return 0;
    });
    eq.jacobian = li::JacobianSpec(ks::Matrix(ks::DenseMatrix(1, 1, -1.0 / tau)));  // constant
    const ks::InitialConditions start{0.0, ks::Vector(1, 0.0), ks::Vector(1, 0.0)};

    ks::VariableNdf plain(eq, false);
    plain.reset(start);  // zero slope: the first step is maxStepSize() = DBL_MAX long,
    plain.step(T);       // so one step lands on T, and is accepted: y(T) = 0, no error
    // README: end
    const bool plainWrong = plain.timeRange() == std::make_pair(0.0, T) && std::fabs(plain.state()[0]) < 1e-12;

    // README: begin remedies
    ks::VariableNdf first(eq, false);
    first.stepSize(1e-7);  // remedy 1: the first step, set before reset
    first.reset(start);
    ks::VariableNdf bounded(eq, false);
    bounded.maxStepSize(T / 10);  // remedy 2: a maximum step suited to the problem
    bounded.reset(start);
    for (ks::VariableNdf* s : {&first, &bounded})
        while (s->timeRange().second != T) s->step(T);
    // README: end

    const double w = pi / T;
    const double wt = w * tau;
    const double exact = (std::sin(w * T) - wt * std::cos(w * T) + wt * std::exp(-T / tau)) / (1.0 + wt * wt);
    const double errorFirst = std::fabs(first.state()[0] - exact);
    const double errorBounded = std::fabs(bounded.state()[0] - exact);
    std::printf("zero initial slope: y(T) = %.6e exact, %.6e with the defaults (one step), %.6e with stepSize, "
                "%.6e with maxStepSize\n",
                exact, plain.state()[0], first.state()[0], bounded.state()[0]);
    // The default tolerances are relTol 1e-3 and absTol 1e-6; y(T) is about 0.29.
    const bool ok = plainWrong && errorFirst <= 1e-2 * exact && errorBounded <= 1e-2 * exact;
    std::puts(ok ? "ok" : "FAIL");
    return ok ? 0 : 1;
}
