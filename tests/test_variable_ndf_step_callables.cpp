// VariableNdf with misbehaving callables: each failure of f, the mass, the Jacobian, dM/dy, the
// projection or the absolute-tolerance callback inside a step is either recovered from or
// reaches the host as the promised exception, leaves the last accepted step in place, and the
// integration goes on once the callable behaves again.
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NdfTestProblems.hpp"
#include "tarsk/kernel/solver.hpp"
#include "tarsk/kernel/solver/VariableNdf.hpp"

namespace ks = tarsk::kernel::solver;
namespace ku = tarsk::kernel::util;
namespace li = tarsk::kernel::solver::linearly_implicit;
namespace tp = ndf_test_problems;

namespace {

enum class Who { F, Mass, Jacobian, MvJacobian, Projection, AbsTol };
enum class How { Status, Throw, NaN, Resize, ResizeThrow };
enum class Expect { Accepted, Runtime, LengthError, UnableJacobian, UnableMvJacobian, NotMet, AbsTolSize };

struct Faults {
    Who who = Who::F;
    How how = How::Status;
    int remaining = 0;   // misbehaving calls left
    int fFailures = 0;   // extra status failures of f, to reach the Newton recovery
};

// Acts out the fault on v when it is this callable's turn; returns the status to give.
int misbehave(Faults& faults, Who who, ks::Vector& v, bool& acted)
{
    acted = false;
    if (faults.who != who || faults.remaining <= 0) return 0;
    --faults.remaining;
    acted = true;
    switch (faults.how) {
    case How::Status: return 1;
    case How::Throw: throw std::runtime_error("callable failed");
    case How::NaN:
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::numeric_limits<double>::quiet_NaN();
        return 0;
    case How::Resize: v.resize(v.size() + 3); return 0;
    case How::ResizeThrow: v.resize(v.size() + 3); throw std::runtime_error("callable failed after resizing");
    }
    return 0;
}

// The state-dependent mass problem with every callable routed through the faults.
li::Equations faultyProblem(const std::shared_ptr<Faults>& faults)
{
    li::Equations eq = tp::stateDependentMass().equations;
    eq.f = li::ValuesFcn([faults](ks::Vector& out, double t, const ks::Vector& y) {
        if (faults->fFailures > 0) {
            --faults->fFailures;
            return 1;
        }
        tp::sdMassF(out, t, y);
        bool acted;
        return misbehave(*faults, Who::F, out, acted);
    });
    eq.mass = li::MassSpec(li::ValuesFcn([faults](ks::Vector& v, double t, const ks::Vector& y) {
        tp::sdMass(v, t, y);
        bool acted;
        return misbehave(*faults, Who::Mass, v, acted);
    }));
    eq.jacobian = li::JacobianSpec(li::ValuesFcn([faults](ks::Vector& v, double t, const ks::Vector& y) {
        tp::sdMassJacobian(v, t, y);
        bool acted;
        return misbehave(*faults, Who::Jacobian, v, acted);
    }));
    eq.mvJacobian = li::MvJacobianSpec(
        li::MvValuesFcn([faults](ks::Vector& v, double t, const ks::Vector& y, const ks::Vector& w) {
            tp::sdMassMv(v, t, y, w);
            bool acted;
            return misbehave(*faults, Who::MvJacobian, v, acted);
        }));
    eq.projection = li::ProjectionFcn([faults](ks::Vector& y, double) {
        bool acted;
        misbehave(*faults, Who::Projection, y, acted);
    });
    eq.absTol = li::AbsTolFcn([faults](ks::Vector& a, double, const ks::Vector&) {
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = 1e-6;
        bool acted;
        misbehave(*faults, Who::AbsTol, a, acted);
    });
    return eq;
}

Expect stepOutcome(ks::VariableNdf& s, double tout)
{
    try {
        s.step(tout);
        return Expect::Accepted;
    } catch (const ku::Exception<Tarsk::VARIABLENDF::UnableToEvaluateJacobian>&) {
        return Expect::UnableJacobian;
    } catch (const ku::Exception<Tarsk::VARIABLENDF::UnableToEvaluateMvJacobian>&) {
        return Expect::UnableMvJacobian;
    } catch (const ku::Exception<Tarsk::VARIABLENDF::IntegrationToleranceNotMet>&) {
        return Expect::NotMet;
    } catch (const ku::Exception<Tarsk::VARIABLENDF::AbsTolIncorrectSize>&) {
        return Expect::AbsTolSize;
    } catch (const std::length_error&) {
        return Expect::LengthError;
    } catch (const std::runtime_error&) {
        return Expect::Runtime;
    }
}

TEST(VariableNdfCallables, EachFailureIsRecoveredOrReachesTheHostAndTheNextStepWorks)
{
    struct Case {
        Who who;
        How how;
        bool viaRecovery;  // f fails once first, so that the step refreshes J, M and dM/dy
        Expect expect;
    };
    const Case cases[] = {
        {Who::F, How::Status, false, Expect::Accepted},
        {Who::F, How::Throw, false, Expect::Runtime},
        {Who::F, How::NaN, false, Expect::Accepted},
        {Who::F, How::Resize, false, Expect::Accepted},
        {Who::F, How::ResizeThrow, false, Expect::Runtime},
        {Who::Mass, How::Status, false, Expect::Accepted},
        {Who::Mass, How::Throw, false, Expect::Runtime},
        {Who::Mass, How::NaN, false, Expect::Accepted},
        {Who::Mass, How::Resize, false, Expect::Accepted},
        {Who::Mass, How::ResizeThrow, false, Expect::Runtime},
        {Who::Jacobian, How::Status, true, Expect::UnableJacobian},
        {Who::Jacobian, How::Throw, true, Expect::Runtime},
        {Who::Jacobian, How::NaN, true, Expect::NotMet},
        {Who::Jacobian, How::Resize, true, Expect::UnableJacobian},
        {Who::Jacobian, How::ResizeThrow, true, Expect::Runtime},
        {Who::MvJacobian, How::Status, true, Expect::UnableMvJacobian},
        {Who::MvJacobian, How::Throw, true, Expect::Runtime},
        {Who::MvJacobian, How::NaN, true, Expect::NotMet},
        {Who::MvJacobian, How::Resize, true, Expect::UnableMvJacobian},
        {Who::MvJacobian, How::ResizeThrow, true, Expect::Runtime},
        {Who::Projection, How::Throw, false, Expect::Runtime},
        {Who::Projection, How::Resize, false, Expect::LengthError},
        {Who::Projection, How::ResizeThrow, false, Expect::Runtime},
        {Who::AbsTol, How::Throw, false, Expect::Runtime},
        {Who::AbsTol, How::Resize, false, Expect::AbsTolSize},
        {Who::AbsTol, How::ResizeThrow, false, Expect::Runtime},
        // NaN tolerances make every error norm NaN: each attempt is rejected.
        {Who::AbsTol, How::NaN, false, Expect::NotMet},
    };
    const double tEnd = 10.0;
    for (std::size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
        const Case& cs = cases[c];
        SCOPED_TRACE("case " + std::to_string(c));
        auto faults = std::make_shared<Faults>();
        ks::VariableNdf s(faultyProblem(faults), false);
        s.autoAbsTol(true);
        s.reset(tp::initialConditions(tp::stateDependentMass()));
        for (int i = 0; i < 5; ++i) s.step(tEnd);
        const std::pair<double, double> range = s.timeRange();
        const ks::Vector state = s.state();
        ks::Vector midpoint(2);
        s.interpolate(0.5 * (range.first + range.second), midpoint, 0);

        faults->who = cs.who;
        faults->how = cs.how;
        faults->remaining = 1;
        faults->fFailures = cs.viaRecovery ? 1 : 0;
        EXPECT_EQ(stepOutcome(s, tEnd), cs.expect);
        EXPECT_EQ(s.state().size(), 2u);
        if (cs.expect != Expect::Accepted) {
            // The last accepted step is still what the integrator reports.
            EXPECT_EQ(s.timeRange(), range);
            EXPECT_EQ(s.state()[0], state[0]);
            EXPECT_EQ(s.state()[1], state[1]);
            ks::Vector again(2);
            s.interpolate(0.5 * (range.first + range.second), again, 0);
            EXPECT_EQ(again[0], midpoint[0]);
            EXPECT_EQ(again[1], midpoint[1]);
        } else {
            EXPECT_GT(s.timeRange().second, range.second);
            EXPECT_TRUE(std::isfinite(s.state()[0]) && std::isfinite(s.state()[1]));
        }

        // The callable behaves again: the integration goes on. A Jacobian or dM/dy that
        // wrote NaN stays in the iteration matrix until a reset takes new ones.
        faults->remaining = 0;
        faults->fFailures = 0;
        if (cs.expect == Expect::NotMet) {
            ks::InitialConditions restartPoint;
            restartPoint.t0 = s.timeRange().second;
            restartPoint.y0 = s.state();
            restartPoint.yp0 = ks::Vector(2);
            restartPoint.yp0[0] = -s.state()[1];
            restartPoint.yp0[1] = s.state()[0];
            s.reset(restartPoint);
        }
        const double before = s.timeRange().second;
        EXPECT_EQ(stepOutcome(s, tEnd), Expect::Accepted);
        EXPECT_GT(s.timeRange().second, before);
        while (s.timeRange().second != tEnd) s.step(tEnd);
        EXPECT_NEAR(s.state()[0], std::cos(tEnd), 1e-2);
        EXPECT_NEAR(s.state()[1], std::sin(tEnd), 1e-2);
    }
}

TEST(VariableNdfCallables, AFailedDmDyAtTheFirstStepIsRetriedByTheNextStep)
{
    auto faults = std::make_shared<Faults>();
    ks::VariableNdf s(faultyProblem(faults), true);
    s.reset(tp::initialConditions(tp::stateDependentMass()));
    faults->who = Who::MvJacobian;
    faults->how = How::Status;
    faults->remaining = 1;
    EXPECT_EQ(stepOutcome(s, 1.0), Expect::UnableMvJacobian);
    EXPECT_EQ(s.timeRange().second, 0.0);
    // A backward step is now against the fixed direction.
    EXPECT_THROW(s.step(-1.0), ku::Exception<Tarsk::VARIABLENDF::StepInconsistentDirection>);
    // The next step repeats the set-up: the same first step as an integrator that never failed.
    s.step(1.0);
    auto clean = std::make_shared<Faults>();
    ks::VariableNdf t(faultyProblem(clean), true);
    t.reset(tp::initialConditions(tp::stateDependentMass()));
    t.step(1.0);
    EXPECT_EQ(s.timeRange(), t.timeRange());
    EXPECT_EQ(s.state()[0], t.state()[0]);
    EXPECT_EQ(s.state()[1], t.state()[1]);
}

// A Matrix-form Jacobian or mass that leaves a matrix of another shape fails the evaluation; the
// matrix held before stays in place, so the integration goes on once the callable behaves again.
TEST(VariableNdfCallables, AMatrixFormCallableThatLeavesAnotherShapeLeavesAUsableMatrix)
{
    struct Case {
        const char* name;
        bool jacobian;  // else the mass
    };
    for (const Case c : {Case{"Jacobian", true}, Case{"mass", false}}) {
        SCOPED_TRACE(c.name);
        auto malformed = std::make_shared<bool>(false);
        auto fFailures = std::make_shared<int>(0);
        li::Equations eq;
        eq.numEquations = std::size_t(1);
        eq.f = li::ValuesFcn([fFailures](ks::Vector& out, double, const ks::Vector& y) {
            out[0] = -y[0];
            if (*fFailures > 0) {
                --*fFailures;
                return 1;
            }
            return 0;
        });
        if (c.jacobian) {
            eq.jacobian = li::JacobianSpec(li::MatrixFcn([malformed](ku::Matrix& m, double, const ks::Vector&) {
                m = *malformed ? ku::DenseMatrix(2, 2, 0.0) : ku::DenseMatrix(1, 1, -1.0);
                return 0;
            }));
        } else {
            eq.jacobian = li::JacobianSpec(ku::Matrix(ku::DenseMatrix(1, 1, -1.0)));
            eq.mass = li::MassSpec(li::MatrixFcn([malformed](ku::Matrix& m, double, const ks::Vector&) {
                m = *malformed ? ku::DenseMatrix(3, 1, 1.0) : ku::DenseMatrix(1, 1, 1.0);
                return 0;
            }));
        }
        ks::VariableNdf s(eq, false);
        ks::Vector y0(1, 1.0), yp0(1, -1.0);
        s.reset(ks::InitialConditions{0.0, y0, yp0});
        for (int i = 0; i < 3; ++i) s.step(10.0);
        const std::pair<double, double> range = s.timeRange();
        *malformed = true;
        *fFailures = 1;  // a Newton failure, so that the step refreshes its matrices
        if (c.jacobian) {
            EXPECT_THROW(s.step(10.0), ku::Exception<Tarsk::VARIABLENDF::UnableToEvaluateJacobian>);
        } else {
            // The state-dependent mass fails inside every Newton iteration: the step is cut to hmin.
            EXPECT_THROW(s.step(10.0), ku::Exception<Tarsk::VARIABLENDF::IntegrationToleranceNotMet>);
        }
        EXPECT_EQ(s.timeRange(), range);
        *malformed = false;
        s.maxStepSize(0.5 * (range.second - range.first));  // a new step size: a new iteration matrix
        ASSERT_NO_THROW(s.step(10.0));
        EXPECT_EQ(s.timeRange().first, range.second);
        EXPECT_NEAR(s.state()[0], std::exp(-s.timeRange().second), 1e-2);
    }
}

// What a host reads of the last accepted step: its range, its state, and the interpolant and
// its derivative at three interior points.
std::vector<double> hostView(const ks::VariableNdf& s)
{
    const std::pair<double, double> range = s.timeRange();
    std::vector<double> v = {range.first, range.second};
    v.insert(v.end(), s.state().begin(), s.state().end());
    ks::Vector out;
    for (double fraction : {0.25, 0.5, 0.75}) {
        for (std::size_t order : {0u, 1u}) {
            s.interpolate(range.first + fraction * (range.second - range.first), out, order);
            v.insert(v.end(), out.begin(), out.end());
        }
    }
    return v;
}

TEST(VariableNdfCallables, AProjectionThatThrowsKeepsTheLastStepAndItsRetryEqualsARunWithoutIt)
{
    // The retried step starts from the rate estimate that the failed one started from, so it
    // continues exactly as a run whose projection never threw.
    for (bool bdf : {false, true}) {
        for (int failing : {0, 1, 2, 5, 8}) {
            SCOPED_TRACE(testing::Message() << (bdf ? "BDF" : "NDF") << ", failing step " << failing);
            auto throwNext = std::make_shared<bool>(false);
            tp::Problem plain = tp::vanDerPol();
            tp::Problem faulty = tp::vanDerPol();
            plain.equations.projection = li::ProjectionFcn([](ks::Vector&, double) {});
            faulty.equations.projection = li::ProjectionFcn([throwNext](ks::Vector&, double) {
                if (!*throwNext) return;
                *throwNext = false;
                throw std::runtime_error("projection failed");
            });
            ks::VariableNdf a(plain.equations, bdf), b(faulty.equations, bdf);
            a.reset(tp::initialConditions(plain));
            b.reset(tp::initialConditions(faulty));
            for (int k = 0; k < 20; ++k) {
                if (k == failing) {
                    const std::vector<double> before = hostView(b);
                    *throwNext = true;
                    EXPECT_THROW(b.step(plain.tEnd), std::runtime_error);
                    EXPECT_EQ(hostView(b), before);
                }
                a.step(plain.tEnd);
                b.step(plain.tEnd);
                ASSERT_EQ(hostView(a), hostView(b)) << "step " << k;
                ASSERT_EQ(a.stepSize(), b.stepSize()) << "step " << k;
            }
        }
    }
}

}  // namespace
