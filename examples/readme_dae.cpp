// A differential-algebraic problem with a constant singular mass: Robertson's chemical
// kinetics with the conservation law y1 + y2 + y3 = 1 as its third, algebraic, equation,
// integrated by VariableNdf to t = 1e5 with a finite-difference Jacobian. The program fails
// unless the end value agrees with the reference solution "rober_dae" of the shared set (computed
// at tight tolerance by independent integrators, about 10 significant digits).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

#include <tarsk/kernel/solver.hpp>

namespace ks = tarsk::kernel::solver;
namespace li = tarsk::kernel::solver::linearly_implicit;

int main()
{
    const double reference[3] = {0.01786592114209996, 7.274751468436525e-08, 0.9821340061103854};
    // README: begin dae
    // M y' = f(y) with M = diag(1, 1, 0): two differential equations and one algebraic.
    li::Equations eq;
    eq.numEquations = std::size_t(3);
    eq.f = li::ValuesFcn([](ks::Vector& out, double, const ks::Vector& y) {
        out[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
        out[1] = 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] * y[1];
        out[2] = y[0] + y[1] + y[2] - 1.0;  // 0 = y1 + y2 + y3 - 1
        return 0;
    });
    ks::CompressedMatrix mass(3, 3, 2);  // dense: ks::DenseMatrix m(3, 3, 0.0); m(0, 0) = m(1, 1) = 1.0;
    mass.push_back(0, 0, 1.0);
    mass.push_back(1, 1, 1.0);
    eq.mass = li::MassSpec(ks::Matrix(mass));
    li::NumJacHelper::create(eq);  // after eq.f: it copies f
    // Absolute tolerances: write all n entries of the vector you are handed.
    eq.absTol = li::AbsTolFcn([](ks::Vector& atol, double, const ks::Vector&) {
        atol[0] = 1e-8;
        atol[1] = 1e-14;  // y2 stays below 4e-5
        atol[2] = 1e-8;
    });

    ks::VariableNdf ndf(eq, false);
    ndf.relTol(1e-6);
    ks::Vector y0(3, 0.0), yp0(3, 0.0);  // consistent: y0 satisfies 0 = f3, yp0 = y'(0)
    y0[0] = 1.0;
    yp0[0] = -0.04;
    yp0[1] = 0.04;
    ndf.reset(ks::InitialConditions{0.0, y0, yp0});
    while (ndf.timeRange().second != 1e5) ndf.step(1e5);
    // README: end

    double error = 0.0;
    for (int i = 0; i < 3; ++i) {
        error = std::max(error, std::fabs(ndf.state()[i] - reference[i]) / std::fabs(reference[i]));
    }
    std::printf("Robertson DAE at t = 1e5: y = (%.10e, %.10e, %.10e), largest relative error %.2e\n",
                ndf.state()[0], ndf.state()[1], ndf.state()[2], error);
    // A global error within a small multiple of the relative tolerance 1e-6.
    const bool ok = error <= 1e-4;
    std::puts(ok ? "ok" : "FAIL");
    return ok ? 0 : 1;
}
