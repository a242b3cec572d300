// A stiff problem with a values-form Jacobian and a sparsity pattern: the heat equation
// u_t = u_xx on (0, 1), u = 0 at both ends, on N interior points x_i = i / (N + 1). From
// u_i(0) = sin(pi x_i) the semi-discrete solution is exactly
//   u_i(t) = sin(pi x_i) exp(-lambda t),  lambda = 4 (N + 1)^2 sin^2(pi / (2 (N + 1))),
// since that vector is an eigenvector of the second-difference matrix, whose eigenvalues reach
// -4 (N + 1)^2: the problem is stiff. The program fails unless VariableNdf reproduces it, and
// shows how a host counts what a run did.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

#include <tarsk/kernel/solver.hpp>

namespace ks = tarsk::kernel::solver;
namespace li = tarsk::kernel::solver::linearly_implicit;

int main()
{
    // README: begin problem
    // u' = c tridiag(1, -2, 1) u with c = (N + 1)^2: the heat equation on N interior points.
    const std::size_t N = 100;
    const double c = (N + 1.0) * (N + 1.0);
    li::Equations eq;
    eq.numEquations = N;
    eq.f = li::ValuesFcn([=](ks::Vector& out, double, const ks::Vector& u) {
        for (std::size_t i = 0; i < N; ++i)
            out[i] = c * ((i > 0 ? u[i - 1] : 0.0) - 2.0 * u[i] + (i + 1 < N ? u[i + 1] : 0.0));
        return 0;
    });
    // The pattern: its stored positions, pushed column by column, rows increasing.
    ks::CompressedMatrix pattern(N, N, 3 * N - 2);
    for (std::size_t j = 0; j < N; ++j)
        for (std::size_t i = j > 0 ? j - 1 : 0; i < std::min(j + 2, N); ++i) pattern.push_back(i, j, 0.0);
    // The Jacobian writes every stored entry, in the pattern's order, at every call.
    eq.jacobian = li::JacobianSpec(li::ValuesFcn([=](ks::Vector& v, double, const ks::Vector&) {
        std::size_t k = 0;
        for (std::size_t j = 0; j < N; ++j)
            for (std::size_t i = j > 0 ? j - 1 : 0; i < std::min(j + 2, N); ++i) v[k++] = i == j ? -2.0 * c : c;
        return 0;
    }), pattern);
    // README: end

    // README: begin count
    // The library counts nothing: wrap the callables, and count the calls of step.
    std::size_t fCalls = 0, jacobianCalls = 0, steps = 0;
    eq.f = li::ValuesFcn([&fCalls, f = eq.getF()](ks::Vector& out, double t, const ks::Vector& y) {
        ++fCalls;
        return f(out, t, y);
    });
    li::JacobianSpec& jac = eq.getJacobian();  // the pattern stays
    jac.value = li::ValuesFcn([&jacobianCalls, j = boost::get<li::ValuesFcn>(jac.value)](
                                  ks::Vector& v, double t, const ks::Vector& y) {
        ++jacobianCalls;
        return j(v, t, y);
    });
    // README: end

    // README: begin solve
    const double pi = 3.14159265358979323846, tEnd = 0.1;
    ks::VariableNdf ndf(eq, false);  // copies eq: later changes to eq do not reach it
    ndf.relTol(1e-6);
    ks::Vector u0(N), up0(N);
    for (std::size_t i = 0; i < N; ++i) u0[i] = std::sin(pi * (i + 1.0) / (N + 1.0));
    eq.getF()(up0, 0.0, u0);  // y'(t0) = f(t0, y0)
    ndf.reset(ks::InitialConditions{0.0, u0, up0});
    while (ndf.timeRange().second != tEnd) {
        ndf.step(tEnd);
        ++steps;
    }
    // README: end

    const double s = std::sin(pi / (2.0 * (N + 1.0)));
    const double lambda = 4.0 * c * s * s;
    double error = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
        const double exact = std::sin(pi * (i + 1.0) / (N + 1.0)) * std::exp(-lambda * tEnd);
        error = std::max(error, std::fabs(ndf.state()[i] - exact));
    }
    std::printf("heat equation, N = %zu: %zu steps, %zu f calls, %zu Jacobian calls, max error %.2e\n", N, steps,
                fCalls, jacobianCalls, error);
    // The global error stays within a small multiple of the tolerances (relTol 1e-6, absTol 1e-6).
    const bool ok = error <= 1e-4 && steps > 0 && fCalls >= steps && jacobianCalls >= 1;
    std::puts(ok ? "ok" : "FAIL");
    return ok ? 0 : 1;
}
