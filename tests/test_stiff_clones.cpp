// Clones of the stiff integrators continue bit for bit as their source, also on compressed
// iteration matrices whose factorisation keeps pivots from an earlier matrix.
#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarsk/kernel/solver.hpp"
#include "tarsk/kernel/solver/TrapezoidRule.hpp"
#include "tarsk/kernel/solver/VariableNdf.hpp"

namespace ks = tarsk::kernel::solver;
namespace ku = tarsk::kernel::util;
namespace li = tarsk::kernel::solver::linearly_implicit;

namespace {

typedef std::function<boost::shared_ptr<ks::Solver>(const li::Equations&)> Make;

struct Integrator {
    const char* name;
    Make make;
};

std::vector<Integrator> integrators()
{
    return {{"NDF", [](const li::Equations& e) { return boost::shared_ptr<ks::Solver>(new ks::VariableNdf(e, false)); }},
            {"BDF", [](const li::Equations& e) { return boost::shared_ptr<ks::Solver>(new ks::VariableNdf(e, true)); }},
            {"TrapezoidRule",
             [](const li::Equations& e) { return boost::shared_ptr<ks::Solver>(new ks::TrapezoidRule(e)); }}};
}

ku::CompressedMatrix fullPattern(std::size_t n)
{
    ku::CompressedMatrix p(n, n, n * n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) p.push_back(i, j, 0.0);
    return p;
}

ks::Vector vector(std::initializer_list<double> values)
{
    ks::Vector v(values.size());
    std::size_t i = 0;
    for (double x : values) v[i++] = x;
    return v;
}

bool sameBits(const ks::Vector& x, const ks::Vector& y)
{
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!(x[i] == y[i] || (std::isnan(x[i]) && std::isnan(y[i])))) return false;
        if (std::signbit(x[i]) != std::signbit(y[i])) return false;
    }
    return true;
}

// The outcome of one step: the identifier of what it threw, or "" and the state, time range
// and the interpolated value and slope at the middle of the step.
struct Outcome {
    std::string thrown;
    std::pair<double, double> range;
    ks::Vector state, middle, slope;
};

Outcome stepOf(ks::Solver& s, double tout)
{
    Outcome o;
    try {
        s.step(tout);
    } catch (const ku::BaseException& e) {
        o.thrown = e.identifier();
        return o;
    }
    o.range = s.timeRange();
    o.state = s.state();
    const double mid = 0.5 * (o.range.first + o.range.second);
    s.interpolate(mid, o.middle, 0);
    s.interpolate(mid, o.slope, 1);
    return o;
}

// Clones the integration before each of its steps and compares the clone's next step with
// the source's; the steps that differed, or -1 for none, with the number of steps made.
struct Comparison {
    int firstDifference = -1;
    int steps = 0;
};

Comparison cloneBeforeEveryStep(ks::Solver& source, double tEnd, int maxSteps)
{
    Comparison c;
    for (; c.steps < maxSteps && source.timeRange().second != tEnd; ++c.steps) {
        boost::shared_ptr<ks::Solver> copy = source.clone();
        const Outcome a = stepOf(source, tEnd);
        const Outcome b = stepOf(*copy, tEnd);
        const bool same = a.thrown == b.thrown && a.range == b.range && sameBits(a.state, b.state) &&
                          sameBits(a.middle, b.middle) && sameBits(a.slope, b.slope);
        if (!same) {
            c.firstDifference = c.steps;
            return c;
        }
        if (!a.thrown.empty()) break;
    }
    return c;
}

// M(t) y' = f(t, y) with M(t) = [[exp(-r t), 1], [1, b]] (compressed, values form) and a
// nonlinear f: as exp(-r t) decays, the iteration matrix's best pivot in the first column
// moves from the diagonal to the second row.
li::Equations decayingMassProblem(double r, double b, double w)
{
    li::Equations eq;
    eq.numEquations = std::size_t(2);
    eq.f = li::ValuesFcn([w](ks::Vector& out, double t, const ks::Vector& y) {
        out[0] = -y[0] + 0.3 * y[1] * y[1] + std::cos(w * t);
        out[1] = -0.5 * y[1] + 0.4 * std::sin(y[0]);
        return 0;
    });
    eq.jacobian = li::JacobianSpec(li::ValuesFcn([](ks::Vector& v, double, const ks::Vector& y) {
                                       v[0] = -1.0;
                                       v[1] = 0.4 * std::cos(y[0]);
                                       v[2] = 0.6 * y[1];
                                       v[3] = -0.5;
                                       return 0;
                                   }),
                                   fullPattern(2));
    eq.mass = li::MassSpec(li::TimeValuesFcn([r, b](ks::Vector& v, double t) {
                               v[0] = std::exp(-r * t);
                               v[1] = 1.0;
                               v[2] = 1.0;
                               v[3] = b;
                               return 0;
                           }),
                           fullPattern(2));
    return eq;
}

TEST(StiffClones, ContinueBitForBitWhileTheCompressedIterationMatrixChangesItsPivots)
{
    std::mt19937 gen(20261231u);
    std::uniform_real_distribution<double> rate(2.0, 12.0), diagonal(0.98, 0.995), frequency(1.0, 20.0);
    for (int trial = 0; trial < 12; ++trial) {
        const double r = rate(gen), b = diagonal(gen), w = frequency(gen);
        const li::Equations eq = decayingMassProblem(r, b, w);
        // The true slope: M(0) yp0 = f(0, y0).
        const ks::Vector y0 = vector({0.5, -0.2});
        ks::Vector f0(2);
        eq.getF()(f0, 0.0, y0);
        const double det = b - 1.0;
        const ks::Vector yp0 = vector({(b * f0[0] - f0[1]) / det, (f0[1] - f0[0]) / det});
        for (const Integrator& integrator : integrators()) {
            SCOPED_TRACE(std::string(integrator.name) + " r = " + std::to_string(r) + " b = " + std::to_string(b) +
                         " w = " + std::to_string(w));
            boost::shared_ptr<ks::Solver> s = integrator.make(eq);
            s->reset(ks::InitialConditions{0.0, y0, yp0});
            const Comparison c = cloneBeforeEveryStep(*s, 5.0, 3000);
            EXPECT_EQ(c.firstDifference, -1) << "after " << c.steps << " steps";
            EXPECT_GT(c.steps, 10);
        }
    }
}

// y' = f(t, y) with a compressed Jacobian of a nonlinear f close to -I, started with a zero
// slope: the first step size is the largest one, and the first iteration matrix is factorised
// before the landing shortens the step.
li::Equations nearIdentityProblem(std::mt19937& gen)
{
    std::uniform_real_distribution<double> coupling(-0.5, 0.5);
    std::vector<double> c(9);
    for (double& x : c) x = coupling(gen);
    li::Equations eq;
    eq.numEquations = std::size_t(3);
    eq.f = li::ValuesFcn([c](ks::Vector& out, double t, const ks::Vector& y) {
        for (std::size_t i = 0; i < 3; ++i) {
            out[i] = -y[i] + std::sin(t + double(i));
            for (std::size_t j = 0; j < 3; ++j) out[i] += c[3 * i + j] * 0.1 * y[j] * y[j];
        }
        return 0;
    });
    eq.jacobian = li::JacobianSpec(li::ValuesFcn([c](ks::Vector& v, double, const ks::Vector& y) {
                                       for (std::size_t j = 0; j < 3; ++j)
                                           for (std::size_t i = 0; i < 3; ++i)
                                               v[3 * j + i] = (i == j ? -1.0 : 0.0) + c[3 * i + j] * 0.2 * y[j];
                                       return 0;
                                   }),
                                   fullPattern(3));
    return eq;
}

TEST(StiffClones, ContinueBitForBitFromAZeroSlopeWithACompressedJacobian)
{
    std::mt19937 gen(17u);
    std::uniform_real_distribution<double> start(-1.0, 1.0);
    for (int trial = 0; trial < 12; ++trial) {
        const li::Equations eq = nearIdentityProblem(gen);
        const ks::Vector y0 = vector({start(gen), start(gen), start(gen)});
        for (const Integrator& integrator : integrators()) {
            SCOPED_TRACE(std::string(integrator.name) + " trial " + std::to_string(trial));
            boost::shared_ptr<ks::Solver> s = integrator.make(eq);
            s->reset(ks::InitialConditions{0.0, y0, vector({0.0, 0.0, 0.0})});
            const Comparison c = cloneBeforeEveryStep(*s, 10.0, 3000);
            EXPECT_EQ(c.firstDifference, -1) << "after " << c.steps << " steps";
        }
    }
}

}  // namespace
