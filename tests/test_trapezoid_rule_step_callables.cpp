// TrapezoidRule and its host: every condition of the integrator reaches the host as its own
// exception type, and callables that misbehave (a failure status, a throw, NaN values, a
// resized argument) are recovered from or reported, leave a usable integrator behind and let
// the next step work.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TrapezoidStepTesting.hpp"
#include "tarsk/kernel/util/MatrixCheck.hpp"
#include "tarsk/kernel/util/MatrixFactorTesting.hpp"

using namespace trapezoid_testing;

namespace {

// A problem with every callable: y' = -y with a state-dependent identity mass, a zero dM/dy,
// an identity projection and an absolute-tolerance callback.
Problem fullProblem()
{
    // The caller constructs the integrator from p.eq and changes p.control afterwards, so a
    // misbehaviour can be switched on in callables that the integrator already holds. Each test
    // can therefore run its healthy phase first and then make one callable fail.
    Problem p = exponential(-1.0);
    p.identityStateMass();
    p.identityProjection();
    p.absTolCallback(1e-6);
    return p;
}

// Id is one of the condition tags of the TRAPEZOIDRULE namespace. Since the tag is part of the
// exception type, a handler for one condition does not catch another, which is what the table of
// conditions below relies on.
template <class Id>
struct Condition {
    // Returns true only if action throws the exception of exactly this Id, and then stores its
    // identifier. With no exception or a different one the result is false and identifier keeps
    // its old value.
    static bool raisedBy(const std::function<void()>& action, std::string& identifier)
    {
        try {
            action();
        } catch (const ku::Exception<Id>& e) {
            identifier = e.identifier();
            return true;
        } catch (...) {
            // A foreign exception becomes a plain false, so the row fails its own expectation and
            // the loop goes on to the remaining rows.
            return false;
        }
        return false;
    }
};

// Each row builds its own problem and integrator, provokes one condition and reports whether the
// matching type arrived. No state passes from row to row, so rows can be added or reordered
// freely.
TEST(TrapezoidRuleConditions, EachReachesTheHostAsItsOwnType)
{
    namespace T = Tarsk::TRAPEZOIDRULE;
    struct Row {
        // Also the last part of the expected identifier: the row StepSize0 must report
        // "Tarsk:TRAPEZOIDRULE:StepSize0". Renaming a row therefore changes what is checked.
        std::string name;
        std::function<bool(std::string&)> raised;
    };
    // Leaves the integrator without a reset, for conditions that arise before or during reset() or
    // in a setter.
    auto make = [](Problem& p) { return std::make_shared<ks::TrapezoidRule>(p.eq); };
    // Resets at t = 0 with y = 1 and y' = -1, which agrees with y' = -y. Misbehaviour arranged
    // after this call cannot disturb the reset.
    auto started = [](Problem& p) {
        auto s = std::make_shared<ks::TrapezoidRule>(p.eq);
        s->reset(initial(0.0, vec({1.0}), vec({-1.0})));
        return s;
    };
    const Row rows[] = {
        {"StepWithoutReset",
         [&](std::string& id) {
             Problem p = fullProblem();
             auto s = make(p);
             return Condition<T::StepWithoutReset>::raisedBy([&] { s->step(1.0); }, id);
         }},
        {"StepSize0",
         [&](std::string& id) {
             Problem p = fullProblem();
             auto s = started(p);
             // The integrator stands at t = 0 after its reset, so the target 0 leaves a step of
             // zero length.
             return Condition<T::StepSize0>::raisedBy([&] { s->step(0.0); }, id);
         }},
        {"StepInconsistentDirection",
         [&](std::string& id) {
             Problem p = fullProblem();
             auto s = started(p);
             // This step moves towards positive t. The target -1 of the next call lies behind it
             // and so contradicts the direction already taken.
             s->step(1.0);
             return Condition<T::StepInconsistentDirection>::raisedBy([&] { s->step(-1.0); }, id);
         }},
        {"IntegrationToleranceNotMet",
         [&](std::string& id) {
             Problem p = fullProblem();
             auto s = started(p);
             // A failing f makes the integrator cut its step again and again; this lower limit is
             // where the cutting ends and the condition is raised.
             s->minStepSize(1e-3);
             p.control->f = Misbehave::Status;
             p.control->fLeft = -1;
             return Condition<T::IntegrationToleranceNotMet>::raisedBy([&] { s->step(1.0); }, id);
         }},
        {"InterpolateInvalidDerivativeOrder",
         [&](std::string& id) {
             Problem p = fullProblem();
             auto s = started(p);
             ks::Vector out;
             // The second derivative is refused even though the integrator has been reset; orders
             // 0 and 1 are the ones hostView reads further down.
             return Condition<T::InterpolateInvalidDerivativeOrder>::raisedBy([&] { s->interpolate(0.0, out, 2); },
                                                                               id);
         }},
        {"InterpolateWithoutReset",
         [&](std::string& id) {
             Problem p = fullProblem();
             auto s = make(p);
             ks::Vector out;
             return Condition<T::InterpolateWithoutReset>::raisedBy([&] { s->interpolate(0.0, out, 0); }, id);
         }},
        {"RelTolTooSmall",
         [&](std::string& id) {
             Problem p = fullProblem();
             auto s = make(p);
             // 1e-20 is far below the spacing of doubles near 1, about 2.2e-16, so no computed
             // result could meet it.
             return Condition<T::RelTolTooSmall>::raisedBy([&] { s->relTol(1e-20); }, id);
         }},
        {"InvalidMaxStepSize",
         [&](std::string& id) {
             Problem p = fullProblem();
             auto s = make(p);
             return Condition<T::InvalidMaxStepSize>::raisedBy([&] { s->maxStepSize(0.0); }, id);
         }},
        {"InvalidStepSize",
         [&](std::string& id) {
             Problem p = fullProblem();
             auto s = make(p);
             return Condition<T::InvalidStepSize>::raisedBy([&] { s->stepSize(0.0); }, id);
         }},
        {"AbsTolIncorrectSize",
         [&](std::string& id) {
             Problem p = fullProblem();
             auto s = make(p);
             // Arranged between construction and reset(), because the exception is expected from
             // reset() itself. The mass and Jacobian rows below use the same order.
             p.control->absTol = Misbehave::Resize;
             p.control->absTolLeft = -1;
             return Condition<T::AbsTolIncorrectSize>::raisedBy(
                 [&] { s->reset(initial(0.0, vec({1.0}), vec({-1.0}))); }, id);
         }},
        {"UnableToEvaluateMassMatrix",
         [&](std::string& id) {
             Problem p = fullProblem();
             auto s = make(p);
             p.control->mass = Misbehave::Status;
             p.control->massLeft = -1;
             return Condition<T::UnableToEvaluateMassMatrix>::raisedBy(
                 [&] { s->reset(initial(0.0, vec({1.0}), vec({-1.0}))); }, id);
         }},
        {"UnableToEvaluateJacobian",
         [&](std::string& id) {
             Problem p = fullProblem();
             auto s = make(p);
             p.control->jac = Misbehave::Status;
             p.control->jacLeft = -1;
             return Condition<T::UnableToEvaluateJacobian>::raisedBy(
                 [&] { s->reset(initial(0.0, vec({1.0}), vec({-1.0}))); }, id);
         }},
        {"UnableToEvaluateMvJacobian",
         [&](std::string& id) {
             Problem p = fullProblem();
             // Unlike the mass and the Jacobian, dM/dy is expected to fail in the first step, so
             // the reset must already have succeeded when the misbehaviour is arranged.
             auto s = started(p);
             p.control->dmv = Misbehave::Status;
             p.control->dmvLeft = -1;
             return Condition<T::UnableToEvaluateMvJacobian>::raisedBy([&] { s->step(1.0); }, id);
         }},
    };
    // Guards against a row being dropped unnoticed; the number has to change together with the
    // table.
    EXPECT_EQ(sizeof(rows) / sizeof(rows[0]), 13u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string identifier;
        EXPECT_TRUE(row.raised(identifier));
        // If nothing matching was thrown, identifier is still empty and this expectation fails
        // along with the one before it.
        EXPECT_EQ(identifier, "Tarsk:TRAPEZOIDRULE:" + row.name);
    }
}

// ---------------------------------------------------------------------------------------------
// Misbehaving callables

enum class Outcome {
    Recovers,           // the step is accepted
    CallableThrows,     // the callable's own exception passes through
    LengthError,        // a projection that resized the solution and returned
    // Attempts kept failing until the step could not be cut further.
    ToleranceNotMet,
    MassFailed,
    JacobianFailed,
    MvJacobianFailed,
    AbsTolSize,
};

// Takes one step towards t = 10 whatever the outcome, so the caller can inspect the state that
// this single call left behind. The misbehaviour must be arranged before the call.
void expectOutcome(Outcome outcome, ks::TrapezoidRule& s)
{
    namespace T = Tarsk::TRAPEZOIDRULE;
    switch (outcome) {
    case Outcome::Recovers: EXPECT_NO_THROW(s.step(10.0)); break;
    case Outcome::CallableThrows: EXPECT_THROW(s.step(10.0), CallableError); break;
    case Outcome::LengthError: EXPECT_THROW(s.step(10.0), std::length_error); break;
    case Outcome::ToleranceNotMet: EXPECT_THROW(s.step(10.0), ku::Exception<T::IntegrationToleranceNotMet>); break;
    case Outcome::MassFailed: EXPECT_THROW(s.step(10.0), ku::Exception<T::UnableToEvaluateMassMatrix>); break;
    case Outcome::JacobianFailed: EXPECT_THROW(s.step(10.0), ku::Exception<T::UnableToEvaluateJacobian>); break;
    case Outcome::MvJacobianFailed:
        EXPECT_THROW(s.step(10.0), ku::Exception<T::UnableToEvaluateMvJacobian>);
        break;
    case Outcome::AbsTolSize: EXPECT_THROW(s.step(10.0), ku::Exception<T::AbsTolIncorrectSize>); break;
    }
}

// Each row takes two healthy steps, arranges a misbehaviour, takes one step with the expected
// outcome, checks what the integrator holds, and finally steps again with healthy callables.
TEST(TrapezoidRuleCallables, MisbehavingCallablesAreRecoveredFromOrReported)
{
    struct Row {
        const char* name;
        // Runs after the two healthy steps, so the failure strikes an integrator in mid-run and
        // not during its reset.
        std::function<void(Control&)> arrange;
        Outcome outcome;
    };
    // Sets a callable's kind of misbehaviour together with its count. With a count of 1 a retry
    // within the same step finds the callable healthy again, which is how a single status failure
    // of f can end in Recovers.
    auto once = [](Misbehave& which, int& left, Misbehave m) {
        which = m;
        left = 1;
    };
    // The count -1 does not run out, so retries fail as well: the same status failure of f now
    // ends in ToleranceNotMet.
    auto always = [](Misbehave& which, int& left, Misbehave m) {
        which = m;
        left = -1;
    };
    const Row rows[] = {
        {"f status once", [&](Control& c) { once(c.f, c.fLeft, Misbehave::Status); }, Outcome::Recovers},
        {"f status always", [&](Control& c) { always(c.f, c.fLeft, Misbehave::Status); }, Outcome::ToleranceNotMet},
        {"f throws", [&](Control& c) { once(c.f, c.fLeft, Misbehave::Throw); }, Outcome::CallableThrows},
        {"f writes NaN once", [&](Control& c) { once(c.f, c.fLeft, Misbehave::WriteNaN); }, Outcome::Recovers},
        {"f resizes and throws", [&](Control& c) { once(c.f, c.fLeft, Misbehave::ResizeThenThrow); },
         Outcome::CallableThrows},
        {"f resizes once", [&](Control& c) { once(c.f, c.fLeft, Misbehave::Resize); }, Outcome::Recovers},
        {"mass status once", [&](Control& c) { once(c.mass, c.massLeft, Misbehave::Status); }, Outcome::Recovers},
        {"mass status always", [&](Control& c) { always(c.mass, c.massLeft, Misbehave::Status); },
         Outcome::MassFailed},
        {"mass throws", [&](Control& c) { once(c.mass, c.massLeft, Misbehave::Throw); }, Outcome::CallableThrows},
        {"mass writes NaN once", [&](Control& c) { once(c.mass, c.massLeft, Misbehave::WriteNaN); },
         Outcome::Recovers},
        {"mass resizes its view once", [&](Control& c) { once(c.mass, c.massLeft, Misbehave::Resize); },
         Outcome::Recovers},
        {"mass resizes and throws", [&](Control& c) { once(c.mass, c.massLeft, Misbehave::ResizeThenThrow); },
         Outcome::CallableThrows},
        {"Jacobian status",
         [&](Control& c) {
             // The single failure of f makes the Newton iteration fail, which leads to a refresh
             // of the matrices. Without it the step could go on with the Jacobian it has and never
             // reach the faulty callable. The other Jacobian and dM/dy rows start the same way.
             once(c.f, c.fLeft, Misbehave::Status);
             always(c.jac, c.jacLeft, Misbehave::Status);
         },
         Outcome::JacobianFailed},
        {"Jacobian throws",
         [&](Control& c) {
             once(c.f, c.fLeft, Misbehave::Status);
             once(c.jac, c.jacLeft, Misbehave::Throw);
         },
         Outcome::CallableThrows},
        {"Jacobian resizes its view",
         [&](Control& c) {
             once(c.f, c.fLeft, Misbehave::Status);
             always(c.jac, c.jacLeft, Misbehave::Resize);
         },
         Outcome::JacobianFailed},
        {"dM/dy status",
         [&](Control& c) {
             // The refresh reaches dM/dy after the Jacobian and the mass, both healthy here, so
             // this row also shows that those two stay current.
             once(c.f, c.fLeft, Misbehave::Status);
             always(c.dmv, c.dmvLeft, Misbehave::Status);
         },
         Outcome::MvJacobianFailed},
        {"dM/dy resizes and throws",
         [&](Control& c) {
             once(c.f, c.fLeft, Misbehave::Status);
             once(c.dmv, c.dmvLeft, Misbehave::ResizeThenThrow);
         },
         Outcome::CallableThrows},
        {"projection throws", [&](Control& c) { once(c.proj, c.projLeft, Misbehave::Throw); },
         Outcome::CallableThrows},
        {"projection resizes and throws", [&](Control& c) { once(c.proj, c.projLeft, Misbehave::ResizeThenThrow); },
         Outcome::CallableThrows},
        {"projection resizes", [&](Control& c) { once(c.proj, c.projLeft, Misbehave::Resize); },
         Outcome::LengthError},
        {"absolute tolerance throws", [&](Control& c) { once(c.absTol, c.absTolLeft, Misbehave::Throw); },
         Outcome::CallableThrows},
        {"absolute tolerance of a wrong size", [&](Control& c) { once(c.absTol, c.absTolLeft, Misbehave::Resize); },
         Outcome::AbsTolSize},
        {"absolute tolerance resizes and throws",
         [&](Control& c) { once(c.absTol, c.absTolLeft, Misbehave::ResizeThenThrow); }, Outcome::CallableThrows},
        // NaN tolerances make every error estimate NaN: each attempt is rejected.
        {"absolute tolerance NaN", [&](Control& c) { once(c.absTol, c.absTolLeft, Misbehave::WriteNaN); },
         Outcome::ToleranceNotMet},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Problem p = fullProblem();
        ks::TrapezoidRule s(p.eq);
        s.autoAbsTol(true);
        // Gives the rows that fail on each attempt an early end: the cuts stop at 1e-6.
        s.minStepSize(1e-6);
        s.reset(initial(0.0, vec({1.0}), vec({-1.0})));
        // Two steps, because the first is backward Euler and the second trapezoidal. They also
        // leave an accepted step whose range and state can be compared after the failure.
        s.step(10.0);
        s.step(10.0);
        const auto range = s.timeRange();
        const double t = Access::t(s);
        // A copy, not a reference, so that it still holds the old state after the next call to
        // step().
        const ks::Vector y = s.state();

        row.arrange(*p.control);
        expectOutcome(row.outcome, s);

        // Every work vector keeps its size, the work matrices stay n by n.
        for (ks::Vector* v : {&Access::y(s), &Access::ynew(s), &Access::z(s), &Access::znew(s), &Access::rhs(s),
                              &Access::y1(s), &Access::y2(s)}) {
            // The problem has one equation, so any other size means that a callable's resize of
            // its argument was left in a work vector.
            EXPECT_EQ(v->size(), 1u);
        }
        EXPECT_TRUE(ku::isWellFormed(Access::M(s), 1));
        EXPECT_TRUE(ku::isWellFormed(Access::Mtnew(s), 1));
        // A refresh that succeeded before the failing one stays, with its flag.
        if (row.outcome == Outcome::MassFailed) {
            // The refresh takes the Jacobian first and the mass second. When the mass fails, the
            // fresh Jacobian is kept and marked current while the mass is not.
            EXPECT_TRUE(Access::Jcurrent(s));
            EXPECT_FALSE(Access::Mcurrent(s));
        }
        if (row.outcome == Outcome::MvJacobianFailed) {
            EXPECT_TRUE(Access::Jcurrent(s));
            EXPECT_TRUE(Access::Mcurrent(s));
        }
        if (row.outcome == Outcome::JacobianFailed) {
            // The Jacobian comes first in the refresh, so its failure leaves its own flag down.
            EXPECT_FALSE(Access::Jcurrent(s));
        }
        if (row.outcome == Outcome::Recovers) {
            // The recovered step must start exactly where the last accepted one ended; a gap or an
            // overlap would mean that a rejected attempt had moved the time.
            EXPECT_EQ(s.timeRange().first, range.second);
            EXPECT_GT(s.timeRange().second, range.second);
        } else {
            // The last accepted step stands.
            EXPECT_EQ(s.timeRange(), range);
            EXPECT_EQ(Access::t(s), t);
            EXPECT_EQ(s.state()[0], y[0]);
        }

        // With the callables behaving again, the next step works.
        p.control->clear();
        const double before = s.timeRange().second;
        ASSERT_NO_THROW(s.step(10.0));
        EXPECT_EQ(s.timeRange().first, before);
        EXPECT_GT(s.timeRange().second, before);
        // The exact solution is exp(-t). The bound is loose, but it would show NaN or stray values
        // from the misbehaving call that had found their way into the state.
        EXPECT_NEAR(s.state()[0], std::exp(-s.timeRange().second), 1e-2);
    }
}

// Here the callable owns the whole matrix and can replace it with one of another shape while still
// returning status 0, so the shape is the sole sign of failure.
TEST(TrapezoidRuleCallables, AMatrixFormCallableThatLeavesAnotherShapeFailsAndLeavesAUsableMatrix)
{
    struct Case {
        const char* name;
        bool jacobian;  // else the mass
    };
    for (const Case c : {Case{"Jacobian", true}, Case{"mass", false}}) {
        SCOPED_TRACE(c.name);
        // Shared with the lambda through a copied pointer, so flipping it later also reaches the
        // callable that the integrator holds.
        auto malformed = std::make_shared<bool>(false);
        Problem p = exponential(-1.0);
        if (c.jacobian) {
            p.eq.jacobian = li::JacobianSpec(li::MatrixFcn([malformed](ku::Matrix& m, double, const ks::Vector&) {
                // The healthy result is the 1 by 1 matrix -1, the derivative of -y; the malformed
                // one is 2 by 2 for a problem with one equation.
                m = *malformed ? ku::DenseMatrix(2, 2, 0.0) : ku::DenseMatrix(1, 1, -1.0);
                return 0;
            }));
        } else {
            p.eq.mass = li::MassSpec(li::MatrixFcn([malformed](ku::Matrix& m, double, const ks::Vector&) {
                // A 3 by 1 matrix is not even square, while the healthy mass is the 1 by 1
                // identity.
                m = *malformed ? ku::DenseMatrix(3, 1, 1.0) : ku::DenseMatrix(1, 1, 1.0);
                return 0;
            }));
        }
        ks::TrapezoidRule s(p.eq);
        s.reset(initial(0.0, vec({1.0}), vec({-1.0})));
        s.step(10.0);
        s.step(10.0);
        const auto range = s.timeRange();
        *malformed = true;
        p.control->f = Misbehave::Status;  // a Newton failure, so that the matrices are refreshed
        p.control->fLeft = 1;
        if (c.jacobian) {
            EXPECT_THROW(s.step(10.0), ku::Exception<Tarsk::TRAPEZOIDRULE::UnableToEvaluateJacobian>);
        } else {
            EXPECT_THROW(s.step(10.0), ku::Exception<Tarsk::TRAPEZOIDRULE::UnableToEvaluateMassMatrix>);
        }
        EXPECT_EQ(s.timeRange(), range);
        // The rejected shape must not stay behind in the work matrices, or the next step would
        // compute with it.
        EXPECT_TRUE(ku::isWellFormed(Access::J(s), 1));
        EXPECT_TRUE(ku::isWellFormed(Access::M(s), 1));
        EXPECT_TRUE(ku::isWellFormed(Access::Mtnew(s), 1));
        *malformed = false;
        p.control->clear();
        s.maxStepSize(0.5 * s.stepSize());  // a new step size: the iteration matrix is formed again
        ASSERT_NO_THROW(s.step(10.0));
        EXPECT_EQ(s.timeRange().first, range.second);
    }
}

// The identifier of a factorisation error decides its fate: the two sparseLUfactor errors count as
// a failed Newton iteration and lead to smaller steps, while any other one must reach the host
// unchanged.
TEST(TrapezoidRuleCallables, FailedSolvesAreNewtonFailuresAndOtherFactorisationErrorsPassThrough)
{
    struct Case {
        const char* identifier;
        bool newtonFailure;
    };
    for (const Case c : {Case{"Korvane:sparseLUfactor:factorFailed", true},
                         Case{"Korvane:sparseLUfactor:solveFailed", true}, Case{"Korvane:other", false}}) {
        SCOPED_TRACE(c.identifier);
        Problem p = exponential(-1.0);
        ks::TrapezoidRule s(p.eq);
        s.minStepSize(1e-6);
        s.reset(initial(0.0, vec({1.0}), vec({-1.0})));
        s.step(10.0);
        s.step(10.0);
        const auto range = s.timeRange();
        {
            // Factors made from here on fail in their solve; a new step size makes one at once.
            ku::ScopedFactorOverride failing(Vantreo::System::SimpleException(c.identifier, "failed"));
            // Halving the cap below the present step size forces a new iteration matrix. With the
            // old size the step could reuse factors made before the override and would not meet
            // the failure.
            s.maxStepSize(0.5 * s.stepSize());
            if (c.newtonFailure) {
                // Every attempt fails; the cuts end at the minimum step.
                EXPECT_THROW(s.step(10.0), ku::Exception<Tarsk::TRAPEZOIDRULE::IntegrationToleranceNotMet>);
                EXPECT_GT(p.control->jacCalls, 0);  // the ladder ran
            } else {
                // Written out instead of EXPECT_THROW because the identifier has to be compared
                // too: the type alone would not show that the original error came through.
                try {
                    s.step(10.0);
                    ADD_FAILURE() << "no exception";
                } catch (const Vantreo::System::SimpleException& e) {
                    EXPECT_EQ(e.identifier(), c.identifier);
                }
            }
        }
        EXPECT_EQ(s.timeRange(), range);
        // The override has ended, but factors made under it would still fail. Another change of
        // step size has them replaced by working ones.
        s.maxStepSize(0.25 * s.stepSize());
        ASSERT_NO_THROW(s.step(10.0));
        EXPECT_EQ(s.timeRange().first, range.second);
    }
}

TEST(TrapezoidRuleCallables, ACallableThatThrowsInTheNewtonIterationKeepsTheRateEstimate)
{
    // Calls the Newton iteration directly, so that the rate estimate can be read right after it,
    // before any retry logic of step() could change it.
    Problem p = fullProblem();
    ks::TrapezoidRule s(p.eq);
    s.reset(initial(0.0, vec({1.0}), vec({-1.0})));
    for (int k = 0; k < 3; ++k) s.step(10.0);
    // Planted values: 0.25 with its flag set is known in advance, so the checks do not depend on
    // what the three steps happened to leave.
    Access::havrate(s) = true;
    Access::rate(s) = 0.25;
    bool failed = false;
    p.control->f = Misbehave::Throw;
    p.control->fLeft = 1;
    EXPECT_THROW(Access::newton(s, s.stepSize(), failed), CallableError);
    EXPECT_TRUE(Access::havrate(s));
    EXPECT_EQ(Access::rate(s), 0.25);

    // A failure status, by contrast, is caught inside the iteration, which drops the estimate.
    p.control->f = Misbehave::Status;
    p.control->fLeft = 1;
    // No exception leaves this call; the failure is reported through the failed argument, and both
    // the flag and the rate are cleared.
    Access::newton(s, s.stepSize(), failed);
    EXPECT_TRUE(failed);
    EXPECT_FALSE(Access::havrate(s));
    EXPECT_EQ(Access::rate(s), 0.0);
}

// What a host reads of the last accepted step: its range, its state, and the interpolant and
// its derivative at three interior points.
std::vector<double> hostView(const ks::TrapezoidRule& s)
{
    const auto range = s.timeRange();
    // Everything goes into one flat vector so that two views can be compared with a plain ==,
    // without tolerance. For the two van der Pol components that is 2 times, 2 state values and 3
    // * 2 * 2 interpolated values, 16 numbers in all.
    std::vector<double> v = {range.first, range.second};
    v.insert(v.end(), s.state().begin(), s.state().end());
    ks::Vector out;
    for (double fraction : {0.25, 0.5, 0.75}) {
        // For a step from 1 to 3 the three points are 1.5, 2 and 2.5, clear of the end points, so
        // the interpolation data themselves are tested.
        const double t = range.first + fraction * (range.second - range.first);
        for (std::size_t order : {0u, 1u}) {
            s.interpolate(t, out, order);
            v.insert(v.end(), out.begin(), out.end());
        }
    }
    return v;
}

// Two integrators run in lockstep on the same problem, and one of them suffers a single throwing
// projection. Exact equality afterwards shows that the failed attempt left no trace in the
// solution, the interpolant or the step size.
TEST(TrapezoidRuleCallables, AProjectionThatThrowsKeepsTheLastStepAndItsRetryEqualsARunWithoutIt)
{
    // The projection runs before the interpolation data are written: when it throws, the host
    // still reads the last step as it was, and the retried step continues exactly as a run
    // whose projection never threw (the first step, backward Euler, and trapezoidal ones).
    for (int failing : {0, 1, 2, 5}) {
        SCOPED_TRACE(failing);
        Problem plain = vanDerPol(1.0);
        // The plain problem needs the projection as well, so that both runs go through the same
        // operations and may be compared bit for bit.
        plain.identityProjection();
        Problem faulty = vanDerPol(1.0);
        faulty.identityProjection();
        ks::TrapezoidRule a(plain.eq), b(faulty.eq);
        const ks::Vector y0 = vec({2.0, 0.0});
        a.reset(initial(0.0, y0, slopeOf(plain.eq, 0.0, y0)));
        b.reset(initial(0.0, y0, slopeOf(faulty.eq, 0.0, y0)));
        for (int k = 0; k < 12; ++k) {
            if (k == failing) {
                // For failing = 0 this view is taken straight after the reset, before any step has
                // been accepted.
                const std::vector<double> before = hostView(b);
                faulty.control->proj = Misbehave::Throw;
                faulty.control->projLeft = 1;
                // An extra call for b alone. It must advance nothing, since both integrators then
                // take step k together.
                EXPECT_THROW(b.step(20.0), CallableError);
                EXPECT_EQ(hostView(b), before);
            }
            a.step(20.0);
            b.step(20.0);
            ASSERT_EQ(hostView(a), hostView(b)) << "step " << k;
            // The step size is compared as well, because a changed one would not show in the views
            // until the following step.
            ASSERT_EQ(a.stepSize(), b.stepSize()) << "step " << k;
        }
    }
}

}  // namespace
