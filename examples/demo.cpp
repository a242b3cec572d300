// Demonstration of the integrators: first the explicit Runge-Kutta integrator ExplicitRk.
//
// 1. The Arenstorf orbit, a periodic solution of the restricted three-body problem: after one
//    period the solution returns to its start point, so the global error is known exactly.
// 2. A problem with a time-dependent mass matrix, M(t) y' = f(t, y), with
//    M(t) = [[1 + t^2, t], [t, 1]] (determinant 1) and f(t, y) = M(t) (y2, -y1), whose
//    solution from y(0) = (1, 0) is y = (cos t, -sin t).
//
// For each problem and tolerance (relative and absolute tolerance alike) the demo prints the
// accepted steps, the derivative evaluations and the maximum error at the final time. The dense
// output of one Arenstorf run is written as CSV to the current directory.
//
// 3. The stiff Van der Pol oscillator (mu = 1000) integrated by the stiff integrators
//    VariableNdf and TrapezoidRule (demo_*.cpp), against the reference solution at t = 3000.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include <tarsk/kernel/solver.hpp>

#include "demo_stiff.hpp"

namespace ks = tarsk::kernel::solver;
namespace li = tarsk::kernel::solver::linearly_implicit;

namespace {

constexpr double arenstorfMu = 0.012277471;
constexpr double arenstorfPeriod = 17.0652165601579625588917206249;

ks::Vector arenstorfStart()
{
    ks::Vector y(4);
    y[0] = 0.994;
    y[1] = 0.0;
    y[2] = 0.0;
    y[3] = -2.00158510637908252240537862224;
    return y;
}

int arenstorf(ks::Vector& out, double, const ks::Vector& y)
{
    const double mu = arenstorfMu;
    const double mup = 1.0 - mu;
    const double a = (y[0] + mu) * (y[0] + mu) + y[1] * y[1];
    const double b = (y[0] - mup) * (y[0] - mup) + y[1] * y[1];
    const double r1 = a * std::sqrt(a);
    const double r2 = b * std::sqrt(b);
    out[0] = y[2];
    out[1] = y[3];
    out[2] = y[0] + 2.0 * y[3] - mup * (y[0] + mu) / r1 - mu * (y[0] - mup) / r2;
    out[3] = y[1] - 2.0 * y[2] - mup * y[1] / r1 - mu * y[1] / r2;
    return 0;
}

// f(t, y) = M(t) (y2, -y1).
int massRhs(ks::Vector& out, double t, const ks::Vector& y)
{
    const double d0 = y[1];
    const double d1 = -y[0];
    out[0] = (1.0 + t * t) * d0 + t * d1;
    out[1] = t * d0 + d1;
    return 0;
}

// The values of M(t), column by column.
int massValues(ks::Vector& values, double t)
{
    values[0] = 1.0 + t * t;
    values[1] = t;
    values[2] = t;
    values[3] = 1.0;
    return 0;
}

struct Result {
    int steps = 0;
    long evaluations = 0;
    double error = 0.0;
};

// Integrates eq from (t0, y0, yp0) to tend with the given tolerance. When csv is open, the dense
// output is written at 20 points inside every step.
Result run(li::Equations eq, const ks::InitialConditions& ic, double tend, double tol, const ks::Vector& exact,
           std::ofstream* csv)
{
    Result result;
    // Count the derivative evaluations by wrapping f.
    const li::ValuesFcn f = eq.getF();
    long* counter = &result.evaluations;
    eq.f = li::ValuesFcn([f, counter](ks::Vector& out, double t, const ks::Vector& y) {
        ++*counter;
        return f(out, t, y);
    });
    eq.absTol = li::AbsTolFcn([tol](ks::Vector& a, double, const ks::Vector&) {
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = tol;
    });

    ks::ExplicitRk solver(eq);
    solver.relTol(tol);
    solver.reset(ic);
    ks::Vector out(solver.numEquations());
    if (csv) *csv << "t,y1,y2,y1',y2'\n";
    while (solver.timeRange().second != tend) {
        solver.step(tend);
        ++result.steps;
        if (csv) {
            const std::pair<double, double> range = solver.timeRange();
            for (int k = 1; k <= 20; ++k) {
                const double t = range.first + (range.second - range.first) * k / 20.0;
                solver.interpolate(t, out, 0);
                char line[160];
                std::snprintf(line, sizeof line, "%.10f,%.12e,%.12e,%.12e,%.12e\n", t, out[0], out[1], out[2], out[3]);
                *csv << line;
            }
        }
    }
    for (std::size_t i = 0; i < exact.size(); ++i)
        result.error = std::max(result.error, std::fabs(solver.state()[i] - exact[i]));
    return result;
}

void printRow(const std::string& problem, double tol, const Result& r)
{
    std::printf("%-22s %8.0e %8d %10ld %12.3e\n", problem.c_str(), tol, r.steps, r.evaluations, r.error);
}

}  // namespace

int main()
{
    try {
        std::printf("ExplicitRk (Dormand-Prince 5(4)), relative tolerance = absolute tolerance = tol\n\n");
        std::printf("%-22s %8s %8s %10s %12s\n", "problem", "tol", "steps", "f evals", "error");
        std::printf("%-22s %8s %8s %10s %12s\n", "-------", "---", "-----", "-------", "-----");

        li::Equations orbit;
        orbit.numEquations = std::size_t(4);
        orbit.f = li::ValuesFcn(arenstorf);
        ks::InitialConditions orbitStart{0.0, arenstorfStart(), ks::Vector(4)};
        arenstorf(orbitStart.yp0, 0.0, orbitStart.y0);
        const std::string csvName = "arenstorf_dense_output.csv";
        const double csvTol = 1e-8;
        for (double tol : {1e-4, 1e-6, 1e-8, 1e-10}) {
            std::ofstream csv;
            if (tol == csvTol) csv.open(csvName);
            if (tol == csvTol && !csv) throw std::runtime_error("cannot write " + csvName);
            printRow("Arenstorf orbit", tol,
                     run(orbit, orbitStart, arenstorfPeriod, tol, arenstorfStart(), csv.is_open() ? &csv : nullptr));
        }

        li::Equations massProblem;
        massProblem.numEquations = std::size_t(2);
        massProblem.f = li::ValuesFcn(massRhs);
        li::MassSpec mass;
        mass.value = li::TimeValuesFcn(massValues);
        massProblem.mass = mass;
        ks::Vector y0(2);
        y0[0] = 1.0;
        y0[1] = 0.0;
        ks::Vector yp0(2);
        yp0[0] = 0.0;
        yp0[1] = -1.0;
        const double tend = 10.0;
        ks::Vector exact(2);
        exact[0] = std::cos(tend);
        exact[1] = -std::sin(tend);
        for (double tol : {1e-4, 1e-6, 1e-8, 1e-10})
            printRow("mass matrix M(t)", tol, run(massProblem, {0.0, y0, yp0}, tend, tol, exact, nullptr));

        std::printf("\nError: largest deviation from the exact solution at the final time (Arenstorf: one\n"
                    "period, back at the start point; mass-matrix problem: t = %g).\n", tend);
        std::printf("Dense output of the Arenstorf run with tol = %g (20 points per step): %s\n", csvTol,
                    (std::filesystem::current_path() / csvName).string().c_str());

        std::printf("\n");
        std::fflush(stdout);
        runVariableNdfDemo(std::cout);
        std::cout << "\n";
        runTrapezoidRuleDemo(std::cout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "demo failed: %s\n", e.what());
        return 1;
    }
}
