/*
 * Builds initial value problems M y' = f(t, y) with known end values, packed as Problem records
 * that a test can integrate and compare. A builder joins stateless callbacks for f, its Jacobian
 * and, where there is one, the mass matrix into li::Equations, then adds start values, slopes, the
 * reference and tolerances. Between them the builders use several forms of input: dense values,
 * values for a sparse pattern, a whole matrix, constant matrices and masses that vary with time or
 * state. The formulas are derived by hand, so a change to f must be carried into its Jacobian,
 * start slope and end values.
 */
#pragma once
// Stiff test problems with exact or reference solutions, for the tests of the stiff
// integrators. Each builder returns a problem record with its start point, end time and the
// solution at the end time. Reference values are the end values recorded for the same problem
// in the project's shared table of reference solutions (published test-set values, or values
// computed at tight tolerance by independent integrators).
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include <tarsk/kernel/solver.hpp>

namespace ndf_test_problems {

namespace ks = tarsk::kernel::solver;
namespace li = tarsk::kernel::solver::linearly_implicit;
using ks::CompressedMatrix;
using ks::DenseMatrix;
using ks::Matrix;
using ks::Vector;

// The four vectors have one entry per equation, in the same component order as f. The builders
// fill all fields, since t0 and tEnd have no defaults.
struct Problem {
    std::string name;
    li::Equations equations;
    double t0;
    double tEnd;
    std::vector<double> y0;
    // Slope at t0, which must satisfy M y' = f at the start values; the builders give it
    // explicitly or compute it from f.
    std::vector<double> yp0;
    std::vector<double> yEnd;  // exact or reference solution at tEnd
    std::vector<double> absTol;  // per component, scaled by the test's tolerance factor
};

// Copies element by element; an empty input gives an empty Vector.
inline Vector toVector(const std::vector<double>& v)
{
    Vector out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i];
    return out;
}

inline ks::InitialConditions initialConditions(const Problem& p)
{
    ks::InitialConditions ic;
    ic.t0 = p.t0;
    ic.y0 = toVector(p.y0);
    ic.yp0 = toVector(p.yp0);
    return ic;
}

// Writes column-major values of a dense n by n matrix.
inline void setDense(Vector& values, std::size_t n, std::size_t i, std::size_t j, double v) { values[i + j * n] = v; }

// ---------------------------------------------------------------------------------------------
// Robertson kinetics on [0, 1e5].

inline int robertsonF(Vector& out, double, const Vector& y)
{
    // The three rates add up to zero, so y[0] + y[1] + y[2] keeps its start value 1; the DAE form
    // below uses this as its third equation.
    out[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
    out[1] = 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] * y[1];
    out[2] = 3e7 * y[1] * y[1];
    return 0;
}

// Writes all nine entries, the zeros included, so nothing depends on what v held before. Storage
// is by columns: row 1, column 2 goes to v[1 + 2 * 3] = v[7].
inline int robertsonJacobianDense(Vector& v, double, const Vector& y)
{
    const std::size_t n = 3;
    setDense(v, n, 0, 0, -0.04);
    setDense(v, n, 1, 0, 0.04);
    setDense(v, n, 2, 0, 0.0);
    setDense(v, n, 0, 1, 1e4 * y[2]);
    setDense(v, n, 1, 1, -1e4 * y[2] - 6e7 * y[1]);
    setDense(v, n, 2, 1, 6e7 * y[1]);
    setDense(v, n, 0, 2, 1e4 * y[1]);
    setDense(v, n, 1, 2, -1e4 * y[1]);
    setDense(v, n, 2, 2, 0.0);
    return 0;
}

// The stored entries of robertsonPattern, column by column.
inline int robertsonJacobianSparse(Vector& v, double, const Vector& y)
{
    // The index is the position of the entry's push_back in robertsonPattern, so the two functions
    // must change together: v[3] is the fourth push, row 1, column 1. The zero entries (2, 0) and
    // (2, 2) are not stored, which leaves seven of nine.
    v[0] = -0.04;
    v[1] = 0.04;
    v[2] = 1e4 * y[2];
    v[3] = -1e4 * y[2] - 6e7 * y[1];
    v[4] = 6e7 * y[1];
    v[5] = 1e4 * y[1];
    v[6] = -1e4 * y[1];
    return 0;
}

// Only the positions matter here; the zeros are placeholders for the values that
// robertsonJacobianSparse supplies. Entries are pushed column by column, with rows ascending.
inline CompressedMatrix robertsonPattern()
{
    CompressedMatrix p(3, 3, 7);
    p.push_back(0, 0, 0.0);
    p.push_back(1, 0, 0.0);
    p.push_back(0, 1, 0.0);
    p.push_back(1, 1, 0.0);
    p.push_back(2, 1, 0.0);
    p.push_back(0, 2, 0.0);
    p.push_back(1, 2, 0.0);
    return p;
}

// Reference: rober_1e5 of the shared table (computed, about 12 digits).
inline Problem robertson(bool compressed)
{
    Problem p;
    p.name = compressed ? "Robertson, compressed Jacobian" : "Robertson, dense Jacobian";
    p.equations.numEquations = std::size_t(3);
    p.equations.f = li::ValuesFcn(&robertsonF);
    // Only the form of the Jacobian differs; f, the start and the reference are shared, so both
    // variants have to reach the same end values.
    if (compressed) {
        p.equations.jacobian = li::JacobianSpec(li::ValuesFcn(&robertsonJacobianSparse), robertsonPattern());
    } else {
        p.equations.jacobian = li::JacobianSpec(li::ValuesFcn(&robertsonJacobianDense));
    }
    p.t0 = 0.0;
    p.tEnd = 1e5;
    p.y0 = {1.0, 0.0, 0.0};
    // f at (1, 0, 0): only the 0.04 * y[0] terms are nonzero.
    p.yp0 = {-0.04, 0.04, 0.0};
    p.yEnd = {0.01786592114209986, 7.274751468436496e-08, 0.9821340061103832};
    // The second component ends near 7e-8 while the others end near 0.018 and 0.98, so it gets a
    // much smaller tolerance.
    p.absTol = {1e-2, 1e-6, 1e-2};
    return p;
}

// Robertson as an index-1 DAE with the singular constant mass diag(1, 1, 0) and the
// conservation law as its third equation. Reference: rober_dae of the shared table.
inline int robertsonDaeF(Vector& out, double, const Vector& y)
{
    out[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
    out[1] = 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] * y[1];
    // A constraint, not a rate: its mass row is zero, so the integrator must keep this residual at
    // 0. The start satisfies it, 1 + 0 + 0 - 1 = 0.
    out[2] = y[0] + y[1] + y[2] - 1.0;
    return 0;
}

// The first two rows are those of the plain kinetics; the last is the gradient of the constraint,
// 1 in each column.
inline int robertsonDaeJacobian(Vector& v, double, const Vector& y)
{
    const std::size_t n = 3;
    setDense(v, n, 0, 0, -0.04);
    setDense(v, n, 1, 0, 0.04);
    setDense(v, n, 2, 0, 1.0);
    setDense(v, n, 0, 1, 1e4 * y[2]);
    setDense(v, n, 1, 1, -1e4 * y[2] - 6e7 * y[1]);
    setDense(v, n, 2, 1, 1.0);
    setDense(v, n, 0, 2, 1e4 * y[1]);
    setDense(v, n, 1, 2, -1e4 * y[1]);
    setDense(v, n, 2, 2, 1.0);
    return 0;
}

inline Problem robertsonDae()
{
    Problem p;
    p.name = "Robertson DAE, singular mass";
    p.equations.numEquations = std::size_t(3);
    p.equations.f = li::ValuesFcn(&robertsonDaeF);
    p.equations.jacobian = li::JacobianSpec(li::ValuesFcn(&robertsonDaeJacobian));
    // Only two diagonal entries are stored. The missing third one leaves a zero row, which makes
    // the mass singular and the third equation algebraic.
    CompressedMatrix mass(3, 3, 2);
    mass.push_back(0, 0, 1.0);
    mass.push_back(1, 1, 1.0);
    p.equations.mass = li::MassSpec(Matrix(mass));
    p.t0 = 0.0;
    p.tEnd = 1e5;
    p.y0 = {1.0, 0.0, 0.0};
    // The slopes also satisfy the differentiated constraint: -0.04 + 0.04 + 0 = 0.
    p.yp0 = {-0.04, 0.04, 0.0};
    // Agrees with the end values of robertson() except in the last digits, as both forms have the
    // same solution.
    p.yEnd = {0.01786592114209996, 7.274751468436525e-08, 0.9821340061103854};
    p.absTol = {1e-2, 1e-6, 1e-2};
    return p;
}

// ---------------------------------------------------------------------------------------------
// Van der Pol, mu = 1000, unscaled, on [0, 3000]. Reference: vdpol_mu1000 of the shared table.

constexpr double VDP_MU = 1000.0;

// The second-order equation y'' = mu (1 - y^2) y' - y as a system, with y[1] holding the
// derivative of y[0].
inline int vanDerPolF(Vector& out, double, const Vector& y)
{
    out[0] = y[1];
    out[1] = VDP_MU * (1.0 - y[0] * y[0]) * y[1] - y[0];
    return 0;
}

// This callback receives the matrix itself and replaces it with a dense one, instead of filling a
// value array. At the start (2, 0) the second row is -1 and 1000 * (1 - 4) = -3000, which shows
// the stiffness.
inline int vanDerPolJacobian(Matrix& m, double, const Vector& y)
{
    DenseMatrix j(2, 2);
    j(0, 0) = 0.0;
    j(0, 1) = 1.0;
    j(1, 0) = -2.0 * VDP_MU * y[0] * y[1] - 1.0;
    j(1, 1) = VDP_MU * (1.0 - y[0] * y[0]);
    m = j;
    return 0;
}

inline Problem vanDerPol()
{
    Problem p;
    p.name = "Van der Pol mu = 1000";
    p.equations.numEquations = std::size_t(2);
    p.equations.f = li::ValuesFcn(&vanDerPolF);
    p.equations.jacobian = li::JacobianSpec(li::MatrixFcn(&vanDerPolJacobian));
    p.t0 = 0.0;
    p.tEnd = 3000.0;
    p.y0 = {2.0, 0.0};
    // From f at (2, 0): the damping term vanishes with y[1] = 0, leaving -y[0] = -2.
    p.yp0 = {0.0, -2.0};
    p.yEnd = {-1.5106069367448147, 0.0011783800007294978};
    p.absTol = {1.0, 1e-3};
    return p;
}

// ---------------------------------------------------------------------------------------------
// HIRES on [0, 321.8122]. Reference: the published HIRES end values of the shared table.

inline int hiresF(Vector& o, double, const Vector& y)
{
    o[0] = -1.71 * y[0] + 0.43 * y[1] + 8.32 * y[2] + 0.0007;
    o[1] = 1.71 * y[0] - 8.75 * y[1];
    o[2] = -10.03 * y[2] + 0.43 * y[3] + 0.035 * y[4];
    o[3] = 8.32 * y[1] + 1.71 * y[2] - 1.12 * y[3];
    o[4] = -1.745 * y[4] + 0.43 * y[5] + 0.43 * y[6];
    o[5] = -280.0 * y[5] * y[7] + 0.69 * y[3] + 1.71 * y[4] - 0.43 * y[5] + 0.69 * y[6];
    o[6] = 280.0 * y[5] * y[7] - 1.81 * y[6];
    // Needs o[6] from the line before. The opposite rates keep y[6] + y[7] at its start value
    // 0.0057, which the last two reference values also add up to.
    o[7] = -o[6];
    return 0;
}

inline int hiresJacobian(Vector& v, double, const Vector& y)
{
    const std::size_t n = 8;
    // Clears all 64 entries first, because the lines below write only the nonzero ones.
    for (std::size_t i = 0; i < n * n; ++i) v[i] = 0.0;
    setDense(v, n, 0, 0, -1.71);
    setDense(v, n, 0, 1, 0.43);
    setDense(v, n, 0, 2, 8.32);
    setDense(v, n, 1, 0, 1.71);
    setDense(v, n, 1, 1, -8.75);
    setDense(v, n, 2, 2, -10.03);
    setDense(v, n, 2, 3, 0.43);
    setDense(v, n, 2, 4, 0.035);
    setDense(v, n, 3, 1, 8.32);
    setDense(v, n, 3, 2, 1.71);
    setDense(v, n, 3, 3, -1.12);
    setDense(v, n, 4, 4, -1.745);
    setDense(v, n, 4, 5, 0.43);
    setDense(v, n, 4, 6, 0.43);
    setDense(v, n, 5, 3, 0.69);
    setDense(v, n, 5, 4, 1.71);
    setDense(v, n, 5, 5, -280.0 * y[7] - 0.43);
    setDense(v, n, 5, 6, 0.69);
    setDense(v, n, 5, 7, -280.0 * y[5]);
    setDense(v, n, 6, 5, 280.0 * y[7]);
    setDense(v, n, 6, 6, -1.81);
    setDense(v, n, 6, 7, 280.0 * y[5]);
    // Row 7 is the negative of row 6, as o[7] = -o[6]; a change to one row must be made in the
    // other.
    setDense(v, n, 7, 5, -280.0 * y[7]);
    setDense(v, n, 7, 6, 1.81);
    setDense(v, n, 7, 7, -280.0 * y[5]);
    return 0;
}

inline Problem hires()
{
    Problem p;
    p.name = "HIRES";
    p.equations.numEquations = std::size_t(8);
    p.equations.f = li::ValuesFcn(&hiresF);
    p.equations.jacobian = li::JacobianSpec(li::ValuesFcn(&hiresJacobian));
    p.t0 = 0.0;
    p.tEnd = 321.8122;
    p.y0 = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0057};
    // The slope is evaluated from f, so it follows any change to the rates. Here only the first
    // two components are nonzero: -1.71 + 0.0007 = -1.7093 and 1.71.
    Vector y0 = toVector(p.y0), yp0(8);
    hiresF(yp0, 0.0, y0);
    p.yp0.assign(yp0.begin(), yp0.end());
    p.yEnd = {0.7371312573325668e-3, 0.1442485726316185e-3, 0.5888729740967575e-4, 0.1175651343283149e-2,
              0.2386356198831331e-2, 0.6238968252742796e-2, 0.2849998395185769e-2, 0.2850001604814231e-2};
    p.absTol.assign(8, 1e-4);
    return p;
}

// ---------------------------------------------------------------------------------------------
// Linear stiff system y' = A (y - g(t)) + g'(t), g = (sin t, cos t), A = [[-1e4, 1], [0, -10]],
// with the exact solution y = g and a constant Jacobian A.

inline int linearStiffF(Vector& out, double t, const Vector& y)
{
    // On the exact solution the differences y - g vanish and only g' = (cos t, -sin t) remains.
    // Away from it they are damped at the very different rates 1e4 and 10, the source of the
    // stiffness.
    const double g0 = std::sin(t), g1 = std::cos(t);
    out[0] = -1e4 * (y[0] - g0) + (y[1] - g1) + std::cos(t);
    out[1] = -10.0 * (y[1] - g1) - std::sin(t);
    return 0;
}

inline Problem linearStiff()
{
    Problem p;
    p.name = "linear stiff system";
    p.equations.numEquations = std::size_t(2);
    p.equations.f = li::ValuesFcn(&linearStiffF);
    // Passed as a constant matrix, not a callback, so its entries must repeat the coefficients in
    // linearStiffF.
    DenseMatrix a(2, 2);
    a(0, 0) = -1e4;
    a(0, 1) = 1.0;
    a(1, 0) = 0.0;
    a(1, 1) = -10.0;
    p.equations.jacobian = li::JacobianSpec(Matrix(a));
    p.t0 = 0.0;
    p.tEnd = 10.0;
    p.y0 = {0.0, 1.0};
    p.yp0 = {1.0, 0.0};
    p.yEnd = {std::sin(10.0), std::cos(10.0)};
    p.absTol = {1.0, 1.0};
    return p;
}

// ---------------------------------------------------------------------------------------------
// Time-dependent full mass with the exact solution (cos t, sin t, exp(-t/5)); tdmass of the
// shared table.

inline void tdMassValues(double t, double m[3][3])
{
    // The single source of the mass for tdMass, tdMassF and tdMassJacobian, which must agree on
    // it. Opposite off-diagonal entries cancel in x'Mx, and the diagonal stays at 0.5 or more for
    // t >= 0, so the matrix is never singular there. At t = 0 its rows are (1, 0.5, 0.25), (-0.5,
    // 1.5, 0) and (-0.25, 0, 1).
    m[0][0] = 1.0 + 0.5 * std::sin(t);
    m[0][1] = 0.5 * std::cos(t);
    m[0][2] = 0.25;
    m[1][0] = -0.5 * std::cos(t);
    m[1][1] = 1.0 + 0.5 * std::cos(t);
    m[1][2] = 0.25 * std::sin(2.0 * t);
    m[2][0] = -0.25;
    m[2][1] = -0.25 * std::sin(2.0 * t);
    m[2][2] = 2.0 - std::exp(-t);
}

inline int tdMass(Vector& v, double t)
{
    double m[3][3];
    tdMassValues(t, m);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) setDense(v, 3, i, j, m[i][j]);
    return 0;
}

// Forms f = M(t) g(y), so the mass cancels and y' = g(y). On the exact solution r = cos^2 + sin^2
// = 1, which reduces g to (-y[1], y[0], -0.2 * y[2]), the derivatives of cos t, sin t and
// exp(-t/5).
inline int tdMassF(Vector& out, double t, const Vector& y)
{
    const double r = y[0] * y[0] + y[1] * y[1];
    const double g[3] = {-y[1] * r, y[0] * r, -0.2 * y[2] * r};
    double m[3][3];
    tdMassValues(t, m);
    for (std::size_t i = 0; i < 3; ++i) out[i] = m[i][0] * g[0] + m[i][1] * g[1] + m[i][2] * g[2];
    return 0;
}

inline int tdMassJacobian(Vector& v, double t, const Vector& y)
{
    const double r = y[0] * y[0] + y[1] * y[1];
    // r itself depends on y[0] and y[1], so the product rule adds terms: the derivative of -y[1] *
    // r by y[1] is -r - 2 * y[1]^2. Treating r as the constant 1 would give a wrong Jacobian.
    const double dg[3][3] = {{-2.0 * y[0] * y[1], -r - 2.0 * y[1] * y[1], 0.0},
                             {r + 2.0 * y[0] * y[0], 2.0 * y[0] * y[1], 0.0},
                             {-0.4 * y[2] * y[0], -0.4 * y[2] * y[1], -0.2 * r}};
    double m[3][3];
    tdMassValues(t, m);
    // M depends on t alone, so the Jacobian of f is the product of M and dg.
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            setDense(v, 3, i, j, m[i][0] * dg[0][j] + m[i][1] * dg[1][j] + m[i][2] * dg[2][j]);
    return 0;
}

inline Problem timeDependentMass()
{
    Problem p;
    p.name = "time-dependent full mass";
    p.equations.numEquations = std::size_t(3);
    p.equations.f = li::ValuesFcn(&tdMassF);
    p.equations.mass = li::MassSpec(li::TimeValuesFcn(&tdMass));
    p.equations.jacobian = li::JacobianSpec(li::ValuesFcn(&tdMassJacobian));
    p.t0 = 0.0;
    p.tEnd = 10.0;
    p.y0 = {1.0, 0.0, 1.0};
    p.yp0 = {0.0, 1.0, -0.2};
    p.yEnd = {std::cos(10.0), std::sin(10.0), std::exp(-2.0)};
    p.absTol = {1.0, 1.0, 1.0};
    return p;
}

// ---------------------------------------------------------------------------------------------
// State-dependent mass M(y) = diag(1 + y1^2, 1 + y2^2), f = M(y) (-y2, y1): the exact solution
// from (1, 0) is (cos t, sin t). d(M(y) v)/dy = diag(2 y1 v1, 2 y2 v2).

inline int sdMass(Vector& v, double, const Vector& y)
{
    // Both diagonal entries are at least 1, so the mass is invertible for any finite state.
    setDense(v, 2, 0, 0, 1.0 + y[0] * y[0]);
    setDense(v, 2, 1, 0, 0.0);
    setDense(v, 2, 0, 1, 0.0);
    setDense(v, 2, 1, 1, 1.0 + y[1] * y[1]);
    return 0;
}

inline int sdMassF(Vector& out, double, const Vector& y)
{
    out[0] = -(1.0 + y[0] * y[0]) * y[1];
    out[1] = (1.0 + y[1] * y[1]) * y[0];
    return 0;
}

// Derivative of f alone; how the mass changes with y is supplied separately by sdMassMv.
inline int sdMassJacobian(Vector& v, double, const Vector& y)
{
    setDense(v, 2, 0, 0, -2.0 * y[0] * y[1]);
    setDense(v, 2, 1, 0, 1.0 + y[1] * y[1]);
    setDense(v, 2, 0, 1, -(1.0 + y[0] * y[0]));
    setDense(v, 2, 1, 1, 2.0 * y[1] * y[0]);
    return 0;
}

// Derivative of M(y) w by y with w held fixed. For y = (0.6, 0.8) and w = (-0.8, 0.6) the diagonal
// is -0.96 and 0.96.
inline int sdMassMv(Vector& v, double, const Vector& y, const Vector& w)
{
    setDense(v, 2, 0, 0, 2.0 * y[0] * w[0]);
    setDense(v, 2, 1, 0, 0.0);
    setDense(v, 2, 0, 1, 0.0);
    setDense(v, 2, 1, 1, 2.0 * y[1] * w[1]);
    return 0;
}

inline Problem stateDependentMass()
{
    Problem p;
    p.name = "state-dependent mass";
    p.equations.numEquations = std::size_t(2);
    p.equations.f = li::ValuesFcn(&sdMassF);
    p.equations.mass = li::MassSpec(li::ValuesFcn(&sdMass));
    p.equations.jacobian = li::JacobianSpec(li::ValuesFcn(&sdMassJacobian));
    p.equations.mvJacobian = li::MvJacobianSpec(li::MvValuesFcn(&sdMassMv));
    p.t0 = 0.0;
    p.tEnd = 10.0;
    p.y0 = {1.0, 0.0};
    // Consistent with the mass at the start: M = diag(2, 1) times (0, 1) gives (0, 1), which is f
    // at (1, 0).
    p.yp0 = {0.0, 1.0};
    p.yEnd = {std::cos(10.0), std::sin(10.0)};
    p.absTol = {1.0, 1.0};
    return p;
}

}  // namespace ndf_test_problems
