/*
 * Exercises the adaptor that turns M y' = f(t, y) into an explicit right-hand side, and
 * makeExplicit, which puts it in the place of f. A call evaluates f, brings the mass matrix and
 * its factorisation up to date, and solves for yp; a failing f or mass leaves yp as it was. How
 * often the factorisation is renewed depends on the kind of mass: once if constant, on a change of
 * t if time-dependent, at every call if state-dependent. MatrixFactorCounts::creates() is a
 * running total, so the tests compare it with a value saved beforehand.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AllocationCounter.hpp"
#include "linearly_implicit/ExplicitAdaptor.hpp"
#include "tarsk/kernel/util/MatrixFactorTesting.hpp"
#include "vantreo/system/Exceptions.hpp"

namespace tarsk {
namespace kernel {
namespace solver {
namespace linearly_implicit {

// Reads the adaptor's internal state for the tests. It stands outside the unnamed namespace, so
// that a friend declaration elsewhere can name this same class.
class ExplicitAdaptorTestAccess {
public:
    static bool hasFactor(const ExplicitAdaptor& a) { return a.factor != nullptr; }
    static double lastTime(const ExplicitAdaptor& a) { return a.lastTime; }
    static const Matrix& massValue(const ExplicitAdaptor& a) { return a.massValue; }
    static std::size_t workSize(const ExplicitAdaptor& a) { return a.work.size(); }
};

namespace {

using util::MatrixFactorCounts;
using util::ScopedFactorOverride;
using Vantreo::System::SimpleException;
typedef ExplicitAdaptorTestAccess Access;

Vector vec(std::initializer_list<double> values)
{
    Vector v(values.size());
    std::size_t i = 0;
    for (double x : values) v[i++] = x;
    return v;
}

// f(t, y) = (2, 6): with M = (1 + t) diag(2, 3) the explicit form is (1, 2) / (1 + t).
int constantF(Vector& out, double, const Vector&)
{
    out[0] = 2.0;
    out[1] = 6.0;
    return 0;
}

// Entries are appended in storage order, as push_back requires. A zero passed here is still
// stored, so diag(0.0, 0.0) is a pattern with two entries and not an empty matrix.
CompressedMatrix diag(double d0, double d1)
{
    CompressedMatrix m(2, 2, 2);
    m.push_back(0, 0, d0);
    m.push_back(1, 1, d1);
    return m;
}

Equations problem(const MassSpec& mass)
{
    Equations eq;
    // The field is a variant that is read back as std::size_t, so the value is given exactly that
    // type.
    eq.numEquations = std::size_t(2);
    eq.f = ValuesFcn(&constantF);
    eq.mass = mass;
    return eq;
}

// Counts the calls of the mass callable through a shared counter (the callable itself is
// copied at every evaluation).
struct Calls {
    int count = 0;
};

struct TimeValuesMass {
    std::shared_ptr<Calls> calls;
    int operator()(Vector& values, double t)
    {
        ++calls->count;
        // Dense 2 by 2, column by column.
        values[0] = 2.0 * (1.0 + t);
        values[1] = 0.0;
        values[2] = 0.0;
        values[3] = 3.0 * (1.0 + t);
        return 0;
    }
};

// Fills two values only, because it is paired with the pattern diag(0.0, 0.0): the value array
// follows the stored entries, not the full 2 by 2 matrix.
struct StateValuesMass {
    std::shared_ptr<Calls> calls;
    int operator()(Vector& values, double t, const Vector&)
    {
        ++calls->count;
        values[0] = 2.0 * (1.0 + t);
        values[1] = 3.0 * (1.0 + t);
        return 0;
    }
};

TEST(ExplicitAdaptorTest, FactorisesAsOftenAsTheMassKindRequires)
{
    struct Case {
        const char* name;
        MassSpec mass;
        int massCalls;
        int creates;
        bool timeScaled;
    };
    auto timeCalls = std::make_shared<Calls>();
    auto stateCalls = std::make_shared<Calls>();
    // The three numbers follow from the times below. The time-dependent mass is evaluated at 0,
    // reused, evaluated at 1, reused, and evaluated again at 0 because the factor for 1 has
    // replaced the first one: 3 evaluations. The state-dependent mass is evaluated at all 5 calls,
    // and the constant one is factorised once without any callable.
    const std::vector<Case> cases = {
        {"constant", MassSpec(Matrix(diag(2.0, 3.0))), 0, 1, false},
        {"time-dependent", MassSpec(TimeValuesFcn(TimeValuesMass{timeCalls})), 3, 3, true},
        {"state-dependent", MassSpec(ValuesFcn(StateValuesMass{stateCalls}), diag(0.0, 0.0)), 5, 5, true},
    };
    // t = 0, 0, 1, 1, 0: only the last time is remembered.
    const std::vector<double> times = {0.0, 0.0, 1.0, 1.0, 0.0};
    for (const Case& c : cases) {
        timeCalls->count = 0;
        stateCalls->count = 0;
        ExplicitAdaptor adaptor(problem(c.mass));
        // Saved after construction, so the expected numbers cover the calls alone; the constant
        // mass is factorised by the first call and not by the constructor.
        const std::size_t c0 = MatrixFactorCounts::creates();
        for (double t : times) {
            Vector yp(2);
            const Vector y = vec({0.5, 0.5});
            ASSERT_EQ(adaptor(yp, t, y), 0) << c.name;
            // At t = 1 a scaled mass is diag(4, 6), so f = (2, 6) gives yp = (0.5, 1).
            const double scale = c.timeScaled ? 1.0 / (1.0 + t) : 1.0;
            EXPECT_DOUBLE_EQ(yp[0], 1.0 * scale) << c.name << " t=" << t;
            EXPECT_DOUBLE_EQ(yp[1], 2.0 * scale) << c.name << " t=" << t;
            // With a constant mass the recorded time stays at that of its single factorisation,
            // here 0, even when t moves on to 1.
            EXPECT_EQ(Access::lastTime(adaptor), c.massCalls == 0 ? 0.0 : t) << c.name;
        }
        EXPECT_EQ(MatrixFactorCounts::creates() - c0, std::size_t(c.creates)) << c.name;
        // Both counters were reset for this case and at most one of them can grow, so their sum is
        // the count for the mass in use.
        EXPECT_EQ(timeCalls->count + stateCalls->count, c.massCalls) << c.name;
    }
}

TEST(ExplicitAdaptorTest, StateDependentMassRefactorisesWithTAndYUnchanged)
{
    auto calls = std::make_shared<Calls>();
    ExplicitAdaptor adaptor(problem(MassSpec(ValuesFcn(StateValuesMass{calls}), diag(0.0, 0.0))));
    const std::size_t c0 = MatrixFactorCounts::creates();
    Vector yp(2);
    const Vector y = vec({1.0, 1.0});
    // Equal t and y still cost one evaluation and one factorisation per call. Reuse decided by t
    // alone would give wrong results once y changed, as this mass may depend on both.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(adaptor(yp, 0.25, y), 0);
    EXPECT_EQ(calls->count, 3);
    EXPECT_EQ(MatrixFactorCounts::creates() - c0, 3u);
}

TEST(ExplicitAdaptorTest, NaNTimeAlwaysRefactorisesATimeDependentMass)
{
    auto calls = std::make_shared<Calls>();
    ExplicitAdaptor adaptor(problem(MassSpec(TimeValuesFcn(TimeValuesMass{calls}))));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Vector yp(2);
    const Vector y = vec({0.0, 0.0});
    // NaN is unequal to itself, so the remembered time never matches and the second call evaluates
    // again. The statuses are ignored because the mass entries are NaN too; only the number of
    // evaluations matters.
    adaptor(yp, nan, y);
    adaptor(yp, nan, y);
    EXPECT_EQ(calls->count, 2);
}

TEST(ExplicitAdaptorTest, FailingFIsReturnedBeforeTheMassIsTouched)
{
    auto calls = std::make_shared<Calls>();
    Equations eq = problem(MassSpec(TimeValuesFcn(TimeValuesMass{calls})));
    int fStatus = 5;
    // The status is captured by reference, so a later change reaches the copies of f held by the
    // adaptors. The function writes its full result before it reports failure; that yp still holds
    // -1 afterwards shows that f wrote into a separate vector.
    eq.f = ValuesFcn([&](Vector& out, double t, const Vector& y) {
        constantF(out, t, y);
        return fStatus;
    });
    ExplicitAdaptor adaptor(eq);
    const std::size_t c0 = MatrixFactorCounts::creates();
    Vector yp = vec({-1.0, -1.0});
    const Vector y = vec({0.0, 0.0});
    EXPECT_EQ(adaptor(yp, 0.0, y), 5);
    EXPECT_EQ(calls->count, 0);
    EXPECT_EQ(yp[0], -1.0);
    EXPECT_EQ(yp[1], -1.0);
    EXPECT_FALSE(Access::hasFactor(adaptor));
    EXPECT_EQ(Access::lastTime(adaptor), ExplicitAdaptor::INVALID_TIME);
    EXPECT_EQ(MatrixFactorCounts::creates(), c0);

    // A constant mass is factorised once over all successful calls after a failed first one.
    Equations ceq = problem(MassSpec(Matrix(diag(2.0, 3.0))));
    ceq.f = eq.f;
    ExplicitAdaptor constant(ceq);
    fStatus = 3;
    EXPECT_EQ(constant(yp, 0.0, y), 3);
    fStatus = 0;
    const std::size_t c1 = MatrixFactorCounts::creates();
    for (double t : {0.0, 1.0, 2.0}) EXPECT_EQ(constant(yp, t, y), 0);
    // The failed call left nothing behind, the call at t = 0 factorises, and those at 1 and 2
    // reuse the result.
    EXPECT_EQ(MatrixFactorCounts::creates() - c1, 1u);
}

TEST(ExplicitAdaptorTest, FThatResizesItsOutputFailsAndLeavesTheSizeIntact)
{
    // f shrinks or grows the vector it is handed, returning or throwing; the evaluation fails
    // (or the throw passes through), and the next call with a well-behaved f is exact.
    struct Case {
        const char* name;
        std::size_t size;
        bool throws;
    };
    for (const Case& c : {Case{"shrinks", 1, false}, Case{"grows", 6, false}, Case{"shrinks and throws", 1, true},
                          Case{"grows and throws", 6, true}}) {
        bool misbehave = true;
        Equations eq = problem(MassSpec(Matrix(diag(2.0, 3.0))));
        // The flag is captured by reference so that the test can switch the adaptor's own copy of
        // f to good behaviour.
        eq.f = ValuesFcn([&misbehave, c](Vector& out, double t, const Vector& y) {
            if (misbehave) {
                out.resize(c.size);
                for (std::size_t i = 0; i < out.size(); ++i) out[i] = 1.0;
                if (c.throws) throw std::runtime_error("f");
                return 0;
            }
            return constantF(out, t, y);
        });
        ExplicitAdaptor adaptor(eq);
        Vector yp(2, 0.0);
        if (c.throws) {
            EXPECT_THROW(adaptor(yp, 0.0, vec({0.0, 0.0})), std::runtime_error) << c.name;
        } else {
            // f itself returned 0 here, so the -1 comes from the adaptor, which noticed the
            // changed size.
            EXPECT_EQ(adaptor(yp, 0.0, vec({0.0, 0.0})), -1) << c.name;
        }
        // The work vector is back at two elements even after a throw. Otherwise the next call
        // would hand f a vector of 1 or 6 elements.
        EXPECT_EQ(Access::workSize(adaptor), 2u) << c.name;
        EXPECT_EQ(yp.size(), 2u) << c.name;
        misbehave = false;
        ASSERT_EQ(adaptor(yp, 0.0, vec({0.0, 0.0})), 0) << c.name;
        EXPECT_DOUBLE_EQ(yp[0], 1.0) << c.name;
        EXPECT_DOUBLE_EQ(yp[1], 2.0) << c.name;
    }
}

TEST(ExplicitAdaptorTest, FailingMassLeavesTheCacheAndIsRetried)
{
    auto calls = std::make_shared<Calls>();
    int massStatus = 4;
    // Valid values are written even when the status reports failure, so the status alone must keep
    // them from being factorised.
    Equations eq = problem(MassSpec(TimeValuesFcn([&](Vector& values, double t) {
        TimeValuesMass{calls}(values, t);
        return massStatus;
    })));
    ExplicitAdaptor adaptor(eq);
    Vector yp = vec({-1.0, -1.0});
    const Vector y = vec({0.0, 0.0});
    EXPECT_EQ(adaptor(yp, 0.0, y), 4);
    EXPECT_EQ(yp[0], -1.0);
    EXPECT_FALSE(Access::hasFactor(adaptor));
    massStatus = 0;
    EXPECT_EQ(adaptor(yp, 0.0, y), 0);
    // The retry uses the same t = 0 and still evaluates the mass, because a failed evaluation does
    // not record its time.
    EXPECT_EQ(calls->count, 2);
    EXPECT_DOUBLE_EQ(yp[1], 2.0);

    // A failure at another time keeps the factorisation made at t = 0 ...
    massStatus = 9;
    EXPECT_EQ(adaptor(yp, 1.0, y), 9);
    EXPECT_EQ(Access::lastTime(adaptor), 0.0);
    // ... which still serves t = 0 without a new evaluation.
    massStatus = 0;
    EXPECT_EQ(adaptor(yp, 0.0, y), 0);
    // Two evaluations at t = 0 and the failed one at t = 1 make 3; the last call adds none.
    EXPECT_EQ(calls->count, 3);
}

TEST(ExplicitAdaptorTest, ThrowingFactorisationLeavesTheOldFactorAndTime)
{
    auto calls = std::make_shared<Calls>();
    ExplicitAdaptor adaptor(problem(MassSpec(TimeValuesFcn(TimeValuesMass{calls}))));
    Vector yp(2);
    const Vector y = vec({0.0, 0.0});
    ASSERT_EQ(adaptor(yp, 0.0, y), 0);
    {
        ScopedFactorOverride override(SimpleException("Test:create:failed", "no"),
                                      ScopedFactorOverride::ThrowAt::Create);
        EXPECT_THROW(adaptor(yp, 1.0, y), SimpleException);
    }
    // Factor and time must change together. If the time had moved to 1 before the factorisation
    // threw, the next call at t = 1 would solve with the factor made for t = 0.
    EXPECT_EQ(Access::lastTime(adaptor), 0.0);
    const std::size_t c0 = MatrixFactorCounts::creates();
    ASSERT_EQ(adaptor(yp, 0.0, y), 0);
    EXPECT_EQ(MatrixFactorCounts::creates(), c0);
    // A failing solve is not guarded either.
    {
        ScopedFactorOverride override(SimpleException("Korvane:sparseLUfactor:solveFailed", "no"));
        EXPECT_THROW(adaptor(yp, 2.0, y), SimpleException);
    }
}

TEST(ExplicitAdaptorTest, ValuesFormViewSizeFollowsThePattern)
{
    struct Case {
        const char* name;
        CompressedMatrix pattern;
        std::size_t viewSize;
    };
    CompressedMatrix full(2, 2, 3);
    full.push_back(0, 0, 0.0);
    full.push_back(1, 0, 0.0);
    full.push_back(1, 1, 0.0);
    // The number of stored entries decides: with none, the mass is dense and the callable gets 2 *
    // 2 = 4 values whatever shape the pattern has; with three, it gets 3.
    const std::vector<Case> cases = {
        {"no pattern", CompressedMatrix(0, 0), 4},
        {"pattern of another shape without entries", CompressedMatrix(7, 3), 4},
        {"three stored entries", full, 3},
    };
    for (const Case& c : cases) {
        std::size_t seen = 0;
        ExplicitAdaptor adaptor(problem(MassSpec(TimeValuesFcn([&](Vector& values, double) {
                                                    seen = values.size();
                                                    // M = I in either shape.
                                                    for (std::size_t k = 0; k < values.size(); ++k) values[k] = 0.0;
                                                    values[0] = 1.0;
                                                    values[values.size() - 1] = 1.0;
                                                    return 0;
                                                }),
                                                c.pattern)));
        Vector yp(2);
        ASSERT_EQ(adaptor(yp, 0.0, vec({0.0, 0.0})), 0) << c.name;
        EXPECT_EQ(seen, c.viewSize) << c.name;
        EXPECT_EQ(yp[0], 2.0) << c.name;
        EXPECT_EQ(yp[1], 6.0) << c.name;
    }
}

TEST(ExplicitAdaptorTest, MatrixFormMassSeesAnEmptyCompressedMatrixFirstThenWhatItLeft)
{
    struct Seen {
        int which;
        std::size_t rows, cols;
        double first;
    };
    // Shared, so that records made by copies of the callable reach the test.
    auto seen = std::make_shared<std::vector<Seen>>();
    MatrixFcn massFn = [seen](Matrix& m, double t, const Vector&) {
        Seen s{m.which(), 0, 0, 0.0};
        // The pointer form of get yields null for the other alternative, which selects the branch;
        // the reference form used there would throw instead.
        if (const DenseMatrix* d = boost::get<DenseMatrix>(&m)) {
            s.rows = d->size1();
            s.cols = d->size2();
            if (s.rows > 0) s.first = (*d)(0, 0);
        } else {
            const CompressedMatrix& c = boost::get<CompressedMatrix>(m);
            s.rows = c.size1();
            s.cols = c.size2();
            if (c.nnz() > 0) s.first = c.value_data()[0];
        }
        seen->push_back(s);
        // Alternate the forms: dense first, compressed next.
        if (seen->size() % 2 == 1) {
            DenseMatrix d(2, 2, 0.0);
            d(0, 0) = 2.0 * (1.0 + t);
            d(1, 1) = 3.0 * (1.0 + t);
            m = d;
        } else {
            m = diag(2.0 * (1.0 + t), 3.0 * (1.0 + t));
        }
        return 0;
    };
    ExplicitAdaptor adaptor(problem(MassSpec(massFn)));
    const Matrix& before = Access::massValue(adaptor);
    ASSERT_EQ(before.which(), 1);
    Vector yp(2);
    // The callable is handed the matrix that the previous call left. At t = 0 it sees an empty
    // compressed matrix and leaves dense diag(2, 3); at t = 1 it sees that first entry 2 and
    // leaves compressed diag(4, 6); at t = 3 it sees the 4.
    for (double t : {0.0, 1.0, 3.0}) {
        ASSERT_EQ(adaptor(yp, t, vec({0.0, 0.0})), 0);
        EXPECT_DOUBLE_EQ(yp[1], 2.0 / (1.0 + t));
    }
    ASSERT_EQ(seen->size(), 3u);
    EXPECT_EQ((*seen)[0].which, 1);
    EXPECT_EQ((*seen)[0].rows, 0u);
    EXPECT_EQ((*seen)[0].cols, 0u);
    EXPECT_EQ((*seen)[1].which, 0);
    EXPECT_EQ((*seen)[1].rows, 2u);
    EXPECT_EQ((*seen)[1].first, 2.0);
    EXPECT_EQ((*seen)[2].which, 1);
    EXPECT_EQ((*seen)[2].rows, 2u);
    EXPECT_EQ((*seen)[2].first, 4.0);
}

TEST(ExplicitAdaptorTest, FIsCalledInPlaceAndTheMassOnAFreshCopy)
{
    // Each functor counts its own calls in a member and writes that count into its result.
    struct CountingF {
        int calls = 0;
        int operator()(Vector& out, double, const Vector&)
        {
            ++calls;
            out[0] = 2.0 * calls;
            out[1] = 3.0 * calls;
            return 0;
        }
    };
    struct CountingMass {
        int calls = 0;
        int operator()(Vector& values, double, const Vector&)
        {
            ++calls;
            values[0] = double(calls);
            values[1] = double(calls);
            return 0;
        }
    };
    // Both functors carry state by value, so the results tell whether the stored object or a copy
    // ran. On the third call f writes (6, 9) and the mass, counting from its stored zero, gives 1
    // on the diagonal, so yp = (6, 9). A mass called in place would reach 3 and yield (2, 3) every
    // time.
    Equations eq = problem(MassSpec(ValuesFcn(CountingMass()), diag(0.0, 0.0)));
    eq.f = ValuesFcn(CountingF());
    ExplicitAdaptor adaptor(eq);
    Vector yp(2);
    for (int k = 1; k <= 3; ++k) {
        ASSERT_EQ(adaptor(yp, 0.0, vec({0.0, 0.0})), 0);
        // The mass always sees the stored state (1), f its own growing count.
        EXPECT_EQ(yp[0], 2.0 * k);
        EXPECT_EQ(yp[1], 3.0 * k);
    }
}

TEST(ExplicitAdaptorTest, CopyStartsWithAnEmptyCacheAndRefactorises)
{
    ExplicitAdaptor adaptor(problem(MassSpec(Matrix(diag(2.0, 3.0)))));
    Vector yp(2);
    const Vector y = vec({0.0, 0.0});
    ASSERT_EQ(adaptor(yp, 0.0, y), 0);
    // The copy is made from an adaptor that already has a factor, yet it starts without one.
    ExplicitAdaptor copy(adaptor);
    EXPECT_FALSE(Access::hasFactor(copy));
    EXPECT_EQ(Access::lastTime(copy), ExplicitAdaptor::INVALID_TIME);
    const std::size_t c0 = MatrixFactorCounts::creates();
    ASSERT_EQ(copy(yp, 0.0, y), 0);
    ASSERT_EQ(copy(yp, 0.0, y), 0);
    ASSERT_EQ(adaptor(yp, 0.0, y), 0);
    // The copy factorises on its first call and reuses that on its second; the original still has
    // its own factor.
    EXPECT_EQ(MatrixFactorCounts::creates() - c0, 1u);
    EXPECT_EQ(yp[1], 2.0);
}

TEST(ExplicitAdaptorTest, MassThatIsNotNByNFailsWithoutFactorising)
{
    struct Case {
        const char* name;
        MassSpec mass;
    };
    // The shape stays 2 by 2 and only an index is broken, so a comparison of sizes alone would let
    // this matrix through.
    CompressedMatrix badRows = diag(1.0, 1.0);
    badRows.index2_data()[1] = 5;  // row index out of range
    const std::vector<Case> cases = {
        {"constant 3 by 3", MassSpec(Matrix(DenseMatrix(3, 3, 0.0)))},
        {"constant with a row index out of range", MassSpec(Matrix(badRows))},
        {"Matrix form leaving 3 by 2", MassSpec(TimeMatrixFcn([](Matrix& m, double) {
             m = DenseMatrix(3, 2, 1.0);
             return 0;
         }))},
        {"Matrix form leaving broken storage", MassSpec(MatrixFcn([badRows](Matrix& m, double, const Vector&) {
             m = badRows;
             return 0;
         }))},
        {"values form replacing its view by fewer values", MassSpec(TimeValuesFcn([](Vector& values, double) {
             values = Vector(1, 1.0);
             return 0;
         }))},
    };
    for (const Case& c : cases) {
        ExplicitAdaptor adaptor(problem(c.mass));
        const std::size_t c0 = MatrixFactorCounts::creates();
        Vector yp = vec({-1.0, -1.0});
        EXPECT_NE(adaptor(yp, 0.0, vec({0.0, 0.0})), 0) << c.name;
        EXPECT_EQ(MatrixFactorCounts::creates(), c0) << c.name;
        EXPECT_EQ(yp[0], -1.0) << c.name;
        EXPECT_FALSE(Access::hasFactor(adaptor)) << c.name;
    }
}

TEST(ExplicitAdaptorTest, ValuesFormThatReplacedItsViewKeepsItsValues)
{
    // An expression assignment swaps storage into the view; the values are taken back.
    struct Assigning {
        static int mass(Vector& values, double)
        {
            const Vector m = vec({2.0, 0.0, 0.0, 3.0});
            // The values now lie in storage that the adaptor did not provide. Reading only its own
            // buffer would miss them; taken back, they form diag(2, 3) and give yp = (1, 2).
            values = 1.0 * m;
            return 0;
        }
    };
    ExplicitAdaptor adaptor(problem(MassSpec(TimeValuesFcn(&Assigning::mass))));
    Vector yp(2);
    ASSERT_EQ(adaptor(yp, 0.0, vec({0.0, 0.0})), 0);
    EXPECT_EQ(yp[0], 1.0);
    EXPECT_EQ(yp[1], 2.0);
}

TEST(ExplicitAdaptorTest, ConstructionNeedsFMassAndSizeInThatOrder)
{
    Equations eq;
    EXPECT_THROW(ExplicitAdaptor a(eq), boost::bad_get);
    // From here one field at a time is absent: first f, then the size. The get on the unset
    // variant throws bad_get.
    eq.mass = MassSpec(Matrix(diag(1.0, 1.0)));
    eq.numEquations = std::size_t(2);
    EXPECT_THROW(ExplicitAdaptor a(eq), boost::bad_get);  // no f
    eq.f = ValuesFcn(&constantF);
    eq.numEquations = Unset();
    EXPECT_THROW(ExplicitAdaptor a(eq), boost::bad_get);  // no size
    // An empty f fails when called.
    eq.numEquations = std::size_t(2);
    eq.f = ValuesFcn();
    ExplicitAdaptor adaptor(eq);
    Vector yp(2);
    EXPECT_THROW(adaptor(yp, 0.0, vec({0.0, 0.0})), boost::bad_function_call);
}

TEST(ExplicitAdaptorTest, ConstantMassCallsAllocateNothingOnceFactorised)
{
    ExplicitAdaptor adaptor(problem(MassSpec(Matrix(diag(2.0, 3.0)))));
    Vector yp(2);
    const Vector y = vec({0.0, 0.0});
    // The first call builds the factorisation and may allocate, so it runs before the counting
    // scope opens; y is built ahead for the same reason.
    ASSERT_EQ(adaptor(yp, 0.0, y), 0);
    std::size_t count;
    {
        allocation_counter::Scope scope;
        for (double t : {0.1, 0.2, 0.3}) adaptor(yp, t, y);
        // Copied out while the scope is open, and compared only after it has closed, so that
        // allocations by the test macros do not count.
        count = scope.count();
    }
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(yp[1], 2.0);
}

TEST(MakeExplicitTest, ProblemWithoutMassPassesUnchanged)
{
    Equations eq;
    eq.numEquations = std::size_t(2);
    eq.f = ValuesFcn(&constantF);
    eq.jacobian = JacobianSpec(Matrix(diag(1.0, 1.0)));
    eq.mvJacobian = MvJacobianSpec(Matrix(CompressedMatrix(2, 2)));
    const Equations out = makeExplicit(eq);
    EXPECT_FALSE(out.hasMass());
    EXPECT_TRUE(out.hasJacobian());
    EXPECT_TRUE(out.hasMvJacobian());
    // A non-null target shows that f is still the plain function pointer and has not been wrapped
    // in an adaptor.
    EXPECT_EQ(out.getF().target<int (*)(Vector&, double, const Vector&)>() != nullptr, true);
}

TEST(MakeExplicitTest, ProblemWithMassGetsTheExplicitForm)
{
    Equations eq = problem(MassSpec(Matrix(diag(2.0, 3.0))));
    eq.jacobian = JacobianSpec(Matrix(diag(1.0, 1.0)));
    eq.mvJacobian = MvJacobianSpec(Matrix(CompressedMatrix(2, 2)));
    int absTolCalls = 0, projectionCalls = 0;
    eq.absTol = AbsTolFcn([&](Vector&, double, const Vector&) { ++absTolCalls; });
    eq.projection = ProjectionFcn([&](Vector&, double) { ++projectionCalls; });

    Equations out = makeExplicit(eq);
    EXPECT_FALSE(out.hasMass());
    // Both matrix records describe f, while the new right-hand side is f multiplied by the inverse
    // of M and has other derivatives, so they are dropped. The tolerance and projection callables
    // do not depend on that form and are carried over.
    EXPECT_FALSE(out.hasJacobian());
    EXPECT_FALSE(out.hasMvJacobian());
    ASSERT_TRUE(out.hasAbsTol());
    ASSERT_TRUE(out.hasProjection());
    EXPECT_EQ(boost::get<std::size_t>(out.numEquations), 2u);
    Vector v(2);
    out.getAbsTol()(v, 0.0, v);
    out.getProjection()(v, 0.0);
    EXPECT_EQ(absTolCalls, 1);
    EXPECT_EQ(projectionCalls, 1);

    Vector yp(2);
    ASSERT_EQ(out.getF()(yp, 0.0, vec({0.0, 0.0})), 0);
    EXPECT_EQ(yp[0], 1.0);
    EXPECT_EQ(yp[1], 2.0);
    // The host's problem keeps its own f and matrix records.
    EXPECT_TRUE(eq.hasMass());
    EXPECT_TRUE(eq.hasJacobian());

    // A problem with a mass but without f fails in makeExplicit.
    Equations noF = eq;
    noF.f = Unset();
    EXPECT_THROW(makeExplicit(noF), boost::bad_get);
}

TEST(MakeExplicitTest, CopiesOfTheProblemCarryIndependentCaches)
{
    Equations out = makeExplicit(problem(MassSpec(Matrix(diag(2.0, 3.0)))));
    Vector yp(2);
    const Vector y = vec({0.0, 0.0});
    ASSERT_EQ(out.getF()(yp, 0.0, y), 0);
    const std::size_t c0 = MatrixFactorCounts::creates();
    // Copying the problem copies the adaptor inside f, and that copy starts with an empty cache
    // although the source has already factorised.
    Equations copy = out;  // as an integrator's clone copies its problem
    ASSERT_EQ(copy.getF()(yp, 0.0, y), 0);
    ASSERT_EQ(out.getF()(yp, 0.0, y), 0);
    ASSERT_EQ(copy.getF()(yp, 0.0, y), 0);
    // Only the copy's first call factorises. This also needs getF() to give access to the stored
    // function: if it returned a fresh copy each time, all three calls would factorise.
    EXPECT_EQ(MatrixFactorCounts::creates() - c0, 1u);
}

}  // namespace
}  // namespace linearly_implicit
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
