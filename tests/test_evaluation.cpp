// Shaping and evaluation of the mass, Jacobian and dM/dy work matrices, and completion of a problem for
// the stiff integrators.
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/variant.hpp>
#include <gtest/gtest.h>

#include "AllocationCounter.hpp"
#include "linearly_implicit/Completion.hpp"
#include "linearly_implicit/Evaluation.hpp"
#include "linearly_implicit/MatrixOps.hpp"
#include "tarsk/kernel/solver/Exception.hpp"
#include "tarsk/res/MessageIds.hpp"

namespace {

using namespace tarsk::kernel::solver::linearly_implicit;
using tarsk::kernel::util::Exception;

// Exercises how a spec record shapes a work matrix and how its callable is run on it. Normally an
// init call gives the work matrix the form the spec needs, and evaluate calls then hand the
// callable either a view of the stored values or the matrix itself and return its status.
// Overloads that also take the order n check the result and answer MALFORMED_RESULT when it does
// not fit. The last group covers the step before this, in which missing mass and dM/dy records are
// filled in. Tests that count allocations open their scope only after earlier evaluations have
// run.
CompressedMatrix identity(std::size_t n)
{
    CompressedMatrix m(n, n);
    for (std::size_t i = 0; i < n; ++i) m.push_back(i, i, 1.0);
    return m;
}

// Five stored entries with values 1..5.
CompressedMatrix fivePattern()
{
    // Assigned column by column, so the value of each entry is its storage position plus one.
    // Tests can then tell from a value which position it came from.
    CompressedMatrix p(4, 4);
    p(0, 0) = 1.0; p(3, 0) = 2.0; p(1, 1) = 3.0; p(2, 3) = 4.0; p(3, 3) = 5.0;
    return p;
}

TEST(Evaluation, ConstantCompressedJacobianReplacesADenseWorkMatrix)
{
    const JacobianSpec spec{Matrix(identity(3))};
    // There is no init call here: the work matrix starts dense and full of sevens, and evaluating
    // a constant must replace both its values and its storage kind.
    Matrix out(DenseMatrix(3, 3, 7.0));
    EXPECT_EQ(evaluateJacobian(spec, out, 0.0, Vector(3)), 0);
    ASSERT_TRUE(isCompressed(out));
    const CompressedMatrix& c = boost::get<CompressedMatrix>(out);
    EXPECT_EQ(c.nnz(), 3u);
    EXPECT_EQ(c(2, 2), 1.0);
}

TEST(Evaluation, ValuesFormWithoutPatternWritesDenseColumnMajorValues)
{
    // A 7 by 7 pattern without entries means the same as an empty one.
    for (const CompressedMatrix& pattern : {CompressedMatrix(), CompressedMatrix(7, 7)}) {
        std::size_t seen = 0;
        const JacobianSpec spec(ValuesFcn([&seen](Vector& values, double, const Vector&) {
                                    seen = values.size();
                                    // Position 4 of a 3 by 3 column-major matrix is 1 * 3 + 1, the
                                    // centre element. The other elements keep the zeros that the
                                    // initialisation wrote.
                                    values(4) = 1.0;
                                    return 0;
                                }),
                                pattern);
        Matrix out;
        // The order comes from this argument, not from the pattern: the 7 by 7 pattern has no
        // entries and is ignored, so the callable sees 3 * 3 = 9 values.
        initJacobianValue(spec, out, 3);
        ASSERT_FALSE(isCompressed(out));
        EXPECT_EQ(applyStoredCount(out), 9u);
        EXPECT_EQ(evaluateJacobian(spec, out, 0.0, Vector(3)), 0);
        EXPECT_EQ(seen, 9u);
        const DenseMatrix& d = boost::get<DenseMatrix>(out);
        EXPECT_EQ(d(1, 1), 1.0);
        EXPECT_EQ(d(0, 1), 0.0);
    }
}

TEST(Evaluation, ValuesFormWithPatternSeesTheStoredEntriesAtEveryEvaluation)
{
    std::vector<std::size_t> sizes;
    const MassSpec spec(ValuesFcn([&sizes](Vector& values, double t, const Vector&) {
                            sizes.push_back(values.size());
                            // Each value encodes the time and its storage position, so at t = 20
                            // entry 1, which is (3, 0), becomes 21 and entry 4, which is (3, 3),
                            // becomes 24.
                            for (std::size_t k = 0; k < values.size(); ++k) values(k) = t + double(k);
                            return 0;
                        }),
                        fivePattern());
    Matrix out;
    initMassValue(spec, out, 4);
    // Before the first evaluation the work matrix holds the pattern's own values.
    ASSERT_TRUE(isCompressed(out));
    EXPECT_EQ(boost::get<CompressedMatrix>(out)(3, 0), 2.0);
    EXPECT_EQ(boost::get<CompressedMatrix>(out)(3, 3), 5.0);

    EXPECT_EQ(evaluateMass(spec, out, 10.0, Vector(4)), 0);
    // The positions must survive this clear; otherwise the second evaluation would offer the
    // callable no values and the recorded sizes would be 5 and 0.
    applyMatrixClear(out);  // what a restart does
    EXPECT_EQ(evaluateMass(spec, out, 20.0, Vector(4)), 0);
    EXPECT_EQ(sizes, std::vector<std::size_t>({5, 5}));
    const CompressedMatrix& c = boost::get<CompressedMatrix>(out);
    EXPECT_EQ(c(0, 0), 20.0);
    EXPECT_EQ(c(3, 0), 21.0);
    EXPECT_EQ(c(3, 3), 24.0);
    EXPECT_EQ(c.nnz(), 5u);
}

TEST(Evaluation, MatrixFormReceivesTheWorkMatrixLeftByTheLastCall)
{
    std::vector<std::string> received;
    const MassSpec spec(TimeMatrixFcn([&received](Matrix& m, double) {
        // Records what arrives before replacing it, so each string describes the matrix left by
        // the step before: the initialisation for the first call, the first call for the second.
        received.push_back(std::string(isCompressed(m) ? "compressed " : "dense ") +
                           std::to_string(boost::apply_visitor([](const auto& a) { return a.size1(); }, m)));
        m = identity(4);
        return 0;
    }));
    Matrix out(identity(2));
    // Initialising for a Matrix form drops the 2 by 2 matrix above and leaves a dense 0 by 0 one,
    // whatever n is. The callable has to supply the shape itself.
    initMassValue(spec, out, 4);
    EXPECT_EQ(evaluateMass(spec, out, 0.0, Vector(4)), 0);
    EXPECT_EQ(evaluateMass(spec, out, 1.0, Vector(4)), 0);
    EXPECT_EQ(received, std::vector<std::string>({"dense 0", "compressed 4"}));
}

TEST(Evaluation, CallablesGetTheArgumentsOfTheirForm)
{
    const Vector y(2, 3.0);
    const Vector v(2, 4.0);
    std::vector<std::string> calls;
    // Compares addresses, not contents: " y" or " v" appears only when the callable received the
    // caller's own vector, and " other" would reveal a copy or swapped arguments. A null pointer
    // means that the form has no such argument.
    const auto record = [&calls, &y, &v](const char* name, double t, const Vector* yy, const Vector* vv) {
        calls.push_back(std::string(name) + " " + std::to_string(int(t)) + (yy == nullptr ? "" : (yy == &y ? " y" : " other"))
                        + (vv == nullptr ? "" : (vv == &v ? " v" : " other")));
        return 0;
    };
    Matrix out;
    const MassSpec timeValues(TimeValuesFcn([&](Vector&, double t) { return record("tv", t, nullptr, nullptr); }));
    const MassSpec stateValues(ValuesFcn([&](Vector&, double t, const Vector& yy) { return record("sv", t, &yy, nullptr); }));
    const MassSpec timeMatrix(TimeMatrixFcn([&](Matrix&, double t) { return record("tm", t, nullptr, nullptr); }));
    const MassSpec stateMatrix(MatrixFcn([&](Matrix&, double t, const Vector& yy) { return record("sm", t, &yy, nullptr); }));
    const JacobianSpec jv(ValuesFcn([&](Vector&, double t, const Vector& yy) { return record("jv", t, &yy, nullptr); }));
    const JacobianSpec jm(MatrixFcn([&](Matrix&, double t, const Vector& yy) { return record("jm", t, &yy, nullptr); }));
    const MvJacobianSpec mv(MvValuesFcn([&](Vector&, double t, const Vector& yy, const Vector& vv) { return record("mv", t, &yy, &vv); }));
    const MvJacobianSpec mm(MvMatrixFcn([&](Matrix&, double t, const Vector& yy, const Vector& vv) { return record("mm", t, &yy, &vv); }));
    // All specs share one work matrix, so each initialisation must cope with what the spec before
    // it left. The times 5, 6 and 7 mark mass, Jacobian and dM/dy calls in the log.
    for (const MassSpec* s : {&timeValues, &stateValues, &timeMatrix, &stateMatrix}) {
        initMassValue(*s, out, 2);
        evaluateMass(*s, out, 5.0, y);
    }
    initJacobianValue(jv, out, 2);
    evaluateJacobian(jv, out, 6.0, y);
    initJacobianValue(jm, out, 2);
    evaluateJacobian(jm, out, 6.0, y);
    initMvJacobianValue(mv, out, 2);
    evaluateMvJacobian(mv, out, 7.0, y, v);
    initMvJacobianValue(mm, out, 2);
    evaluateMvJacobian(mm, out, 7.0, y, v);
    EXPECT_EQ(calls, std::vector<std::string>({"tv 5", "sv 5 y", "tm 5", "sm 5 y", "jv 6 y", "jm 6 y", "mv 7 y v",
                                               "mm 7 y v"}));
}

TEST(Evaluation, StatusOfTheCallableIsReturnedUnchanged)
{
    const Vector y(2, 0.0);
    Matrix out;
    // One entry for each callable form of the three specs. Any nonzero status would do; 7 also has
    // to come back as 7 and not be reduced to a plain failure flag.
    std::vector<std::function<int()>> evaluations = {
        [&] { MassSpec s(TimeValuesFcn([](Vector&, double) { return 7; })); initMassValue(s, out, 2); return evaluateMass(s, out, 0.0, y); },
        [&] { MassSpec s(ValuesFcn([](Vector&, double, const Vector&) { return 7; })); initMassValue(s, out, 2); return evaluateMass(s, out, 0.0, y); },
        [&] { MassSpec s(TimeMatrixFcn([](Matrix&, double) { return 7; })); initMassValue(s, out, 2); return evaluateMass(s, out, 0.0, y); },
        [&] { MassSpec s(MatrixFcn([](Matrix&, double, const Vector&) { return 7; })); initMassValue(s, out, 2); return evaluateMass(s, out, 0.0, y); },
        [&] { JacobianSpec s(ValuesFcn([](Vector&, double, const Vector&) { return 7; })); initJacobianValue(s, out, 2); return evaluateJacobian(s, out, 0.0, y); },
        [&] { JacobianSpec s(MatrixFcn([](Matrix&, double, const Vector&) { return 7; })); initJacobianValue(s, out, 2); return evaluateJacobian(s, out, 0.0, y); },
        [&] { MvJacobianSpec s(MvValuesFcn([](Vector&, double, const Vector&, const Vector&) { return 7; })); initMvJacobianValue(s, out, 2); return evaluateMvJacobian(s, out, 0.0, y, y); },
        [&] { MvJacobianSpec s(MvMatrixFcn([](Matrix&, double, const Vector&, const Vector&) { return 7; })); initMvJacobianValue(s, out, 2); return evaluateMvJacobian(s, out, 0.0, y, y); },
    };
    for (std::size_t k = 0; k < evaluations.size(); ++k) EXPECT_EQ(evaluations[k](), 7) << k;
    // A constant has no callable that could fail, so its evaluation reports 0.
    const MassSpec constant(Matrix(identity(2)));
    EXPECT_EQ(evaluateMass(constant, out, 0.0, y), 0);
}

// The count belongs to each copy, while the vector behind the pointer is shared by all of them and
// must outlive them. It therefore shows the state with which every single call started.
struct SelfCounting {
    int count = 0;
    std::vector<int>* seen;
    int operator()(Vector&, double, const Vector&)
    {
        seen->push_back(count++);
        return 0;
    }
};

TEST(Evaluation, EveryCallRunsOnAFreshCopyOfTheStoredFunctionObject)
{
    std::vector<int> seen;
    JacobianSpec spec(ValuesFcn(SelfCounting{0, &seen}));
    Matrix out;
    initJacobianValue(spec, out, 2);
    for (int k = 0; k < 3; ++k) evaluateJacobian(spec, out, 0.0, Vector(2));
    // Running the stored object itself would give 0, 1, 2. The stored count staying at 0 confirms
    // that calls change only their copy.
    EXPECT_EQ(seen, std::vector<int>({0, 0, 0}));
    EXPECT_EQ(boost::get<ValuesFcn>(spec.value).target<SelfCounting>()->count, 0);
}

TEST(Evaluation, EmptyCallableThrowsAndLeavesTheWorkMatrix)
{
    const Vector y(2, 0.0);
    // Braces are needed: with parentheses this line would declare a function instead of an object.
    const JacobianSpec values{ValuesFcn()};
    Matrix out;
    initJacobianValue(values, out, 2);
    // A marker value that any reset or reshaping of the work matrix before the throw would wipe
    // out.
    boost::get<DenseMatrix>(out)(1, 0) = 3.0;
    EXPECT_THROW(evaluateJacobian(values, out, 0.0, y), boost::bad_function_call);
    EXPECT_EQ(boost::get<DenseMatrix>(out)(1, 0), 3.0);
    const MassSpec matrix{MatrixFcn()};
    // The work matrix is deliberately not initialised for this spec, so the marker also shows that
    // the Matrix form leaves it alone.
    EXPECT_THROW(evaluateMass(matrix, out, 0.0, y), boost::bad_function_call);
    EXPECT_EQ(boost::get<DenseMatrix>(out)(1, 0), 3.0);
}

TEST(Evaluation, ExceptionOfACallablePropagatesAndLaterEvaluationsStillWork)
{
    const Vector y(2, 0.0);
    // The return type is spelled out because the body never returns; it would otherwise be deduced
    // as void, which does not fit a callable that gives a status.
    const JacobianSpec throwing(ValuesFcn([](Vector& values, double, const Vector&) -> int {
        values(0) = 1.0;
        throw std::runtime_error("user");
    }));
    const JacobianSpec fine(ValuesFcn([](Vector& values, double, const Vector&) {
        values(3) = 2.0;
        return 0;
    }));
    Matrix out;
    initJacobianValue(throwing, out, 2);
    // More throws than there are reusable views: each must give its view back.
    for (int k = 0; k < 20; ++k) EXPECT_THROW(evaluateJacobian(throwing, out, 0.0, y), std::runtime_error);
    // The write made before the throw is visible, since the callable works directly on the storage
    // of the work matrix and nothing is rolled back.
    EXPECT_EQ(boost::get<DenseMatrix>(out)(0, 0), 1.0);
    int failures = 0;
    {
        allocation_counter::Scope scope;
        // Statuses are summed and checked after the scope, so the loop under count contains
        // evaluations only. A view lost in one of the throws above would have to be replaced here
        // by an allocation.
        for (int k = 0; k < 20; ++k) failures += evaluateJacobian(fine, out, 0.0, y) != 0;
        EXPECT_EQ(scope.count(), 0u);
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(boost::get<DenseMatrix>(out)(1, 1), 2.0);
}

// A callable that evaluates other records while it holds its own view, nested deeper
// than the pool of reusable views.
TEST(Evaluation, NestedEvaluationsHaveViewsOfTheirOwn)
{
    Matrix inner;
    const JacobianSpec innerSpec(ValuesFcn([](Vector& values, double, const Vector&) {
        for (std::size_t k = 0; k < values.size(); ++k) values(k) = -1.0;
        return 0;
    }));
    initJacobianValue(innerSpec, inner, 3);
    // Declared first and assigned afterwards because the callable captures this variable by
    // reference and evaluates it recursively.
    JacobianSpec outerSpec;
    outerSpec = JacobianSpec(ValuesFcn([&](Vector& values, double t, const Vector& y) {
        values(0) = 5.0;
        // Fills the inner matrix with -1 while this call still holds its view. If the two shared a
        // view, the 5 written above would be lost or the 6 written below would land in the wrong
        // matrix.
        if (evaluateJacobian(innerSpec, inner, 0.0, y) != 0) return 1;
        // Starting from t = 12, the recursion goes down to t = 0, so 13 outer calls are active at
        // the deepest point and the inner evaluation adds one more view.
        if (t > 0.0) {
            Matrix deeper;
            initJacobianValue(outerSpec, deeper, 2);
            if (evaluateJacobian(outerSpec, deeper, t - 1.0, y) != 0) return 1;
            const DenseMatrix& d = boost::get<DenseMatrix>(deeper);
            if (d(0, 0) != 5.0 || d(1, 0) != 6.0) return 1;
        }
        values(1) = 6.0;  // still this call's own view
        return 0;
    }));
    Matrix out;
    initJacobianValue(outerSpec, out, 2);
    EXPECT_EQ(evaluateJacobian(outerSpec, out, 12.0, Vector(2, 0.0)), 0);
    EXPECT_EQ(boost::get<DenseMatrix>(out)(0, 0), 5.0);
    EXPECT_EQ(boost::get<DenseMatrix>(out)(1, 0), 6.0);
    EXPECT_EQ(boost::get<DenseMatrix>(inner)(2, 2), -1.0);
}

TEST(Evaluation, DetachedViewIsCopiedBackWhenItsSizeIsUnchanged)
{
    const Vector y(2, 0.0);
    const JacobianSpec sameSize(ValuesFcn([](Vector& values, double, const Vector&) {
        Vector fresh(values.size(), 4.0);
        values = 2.0 * fresh;  // an expression assignment swaps in new storage
        return 0;
    }));
    Matrix out;
    initJacobianValue(sameSize, out, 2);
    EXPECT_EQ(evaluateJacobian(sameSize, out, 0.0, y), 0);
    // The assigned values are 2 * 4 = 8, and they must arrive in the work matrix although the
    // callable's vector no longer points to it.
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(applyValuesPointer(out)[k], 8.0);

    const CompressedMatrix pattern = fivePattern();
    const MassSpec patterned(TimeValuesFcn([](Vector& values, double) {
                                 Vector fresh(values.size(), 1.5);
                                 values = fresh + fresh;
                                 return 0;
                             }),
                             pattern);
    initMassValue(patterned, out, 4);
    EXPECT_EQ(evaluateMass(patterned, out, 0.0, Vector(4)), 0);
    // The sum 1.5 + 1.5 = 3 arrives at a stored position, and the count of 5 shows that only
    // values were copied back, not the structure.
    EXPECT_EQ(boost::get<CompressedMatrix>(out)(2, 3), 3.0);
    EXPECT_EQ(boost::get<CompressedMatrix>(out).nnz(), 5u);
}

TEST(Evaluation, DetachedViewOfAnotherSizeFailsTheEvaluation)
{
    const Vector y(2, 0.0);
    // With status 0 the wrong size itself becomes the failure; with status 3 the callable's own
    // status takes precedence over it.
    for (int status : {0, 3}) {
        const JacobianSpec resized(ValuesFcn([status](Vector& values, double, const Vector&) {
            values.resize(values.size() + 1);
            for (std::size_t k = 0; k < values.size(); ++k) values(k) = 9.0;
            return status;
        }));
        Matrix out;
        initJacobianValue(resized, out, 2);
        EXPECT_EQ(evaluateJacobian(resized, out, 0.0, y), status == 0 ? MALFORMED_RESULT : status);
        // The resized vector holds 5 values for 4 elements, so none of the nines may reach the
        // matrix and the zeros of the initialisation remain.
        for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(applyValuesPointer(out)[k], 0.0);
    }
}

TEST(Evaluation, CheckingOverloadsFailResultsThatAreNotNByN)
{
    const std::size_t n = 3;
    const Vector y(n, 0.0);
    CompressedMatrix unordered = identity(3);
    unordered(1, 0) = 1.0;
    // Column 0 holds rows 0 and 1; swapping the two indices leaves rows 1, 0. Size, entry count
    // and index range stay valid, so only a check of the order within a column can reject this
    // matrix.
    std::swap(unordered.index2_data()[0], unordered.index2_data()[1]);
    struct Case {
        const char* name;
        JacobianSpec spec;
        int expected;
    };
    // The rows cover the ways a result can miss the order n = 3: wrong shape, never filled,
    // unsorted, or a constant or pattern of another size. The row returning 7 also assigns a 1 by
    // 1 matrix, to show that the status is looked at before the shape.
    const Case cases[] = {
        {"Matrix form, n by n", JacobianSpec(MatrixFcn([](Matrix& m, double, const Vector&) { m = identity(3); return 0; })), 0},
        {"Matrix form, 3 by 2", JacobianSpec(MatrixFcn([](Matrix& m, double, const Vector&) { m = DenseMatrix(3, 2); return 0; })), MALFORMED_RESULT},
        {"Matrix form, left empty", JacobianSpec(MatrixFcn([](Matrix&, double, const Vector&) { return 0; })), MALFORMED_RESULT},
        {"Matrix form, unordered rows", JacobianSpec(MatrixFcn([unordered](Matrix& m, double, const Vector&) { m = unordered; return 0; })), MALFORMED_RESULT},
        {"Matrix form, own status first", JacobianSpec(MatrixFcn([](Matrix& m, double, const Vector&) { m = DenseMatrix(1, 1); return 7; })), 7},
        {"constant of another order", JacobianSpec(Matrix(identity(4))), MALFORMED_RESULT},
        {"constant n by n", JacobianSpec(Matrix(DenseMatrix(3, 3, 0.0))), 0},
        {"values form, pattern of another order", JacobianSpec(ValuesFcn([](Vector&, double, const Vector&) { return 0; }), identity(2)), MALFORMED_RESULT},
        {"values form, n by n pattern", JacobianSpec(ValuesFcn([](Vector&, double, const Vector&) { return 0; }), identity(3)), 0},
    };
    for (const Case& c : cases) {
        Matrix out;
        initJacobianValue(c.spec, out, n);
        // The trailing n selects the checking overload; without it the shape of the result is not
        // judged.
        EXPECT_EQ(evaluateJacobian(c.spec, out, 0.0, y, n), c.expected) << c.name;
    }
    const MassSpec mass(Matrix(identity(2)));
    Matrix out;
    // The same 2 by 2 constant fails for order 3 and passes for order 2, so the check depends on
    // the order given and not on the spec.
    EXPECT_EQ(evaluateMass(mass, out, 0.0, y, n), MALFORMED_RESULT);
    EXPECT_EQ(evaluateMass(mass, out, 0.0, y, 2), 0);
    // Two rows match the order 2 but three columns do not, so checking the row count alone would
    // miss it.
    const MvJacobianSpec mv(MvMatrixFcn([](Matrix& m, double, const Vector&, const Vector&) { m = DenseMatrix(2, 3); return 0; }));
    EXPECT_EQ(evaluateMvJacobian(mv, out, 0.0, y, y, 2), MALFORMED_RESULT);
}

TEST(Evaluation, InitialisationShapesTheWorkMatrixByForm)
{
    Matrix out(identity(5));
    // The order 9 has no effect here: a constant brings its own shape, and the work matrix takes
    // the 2 by 2 one.
    initMassValue(MassSpec(Matrix(DenseMatrix(2, 2, 4.0))), out, 9);
    EXPECT_EQ(boost::get<DenseMatrix>(out)(1, 0), 4.0);
    initMassValue(MassSpec(MatrixFcn()), out, 9);
    EXPECT_EQ(boost::get<DenseMatrix>(out).size1(), 0u);
    initMvJacobianValue(MvJacobianSpec(MvValuesFcn(), CompressedMatrix(7, 7)), out, 3);
    EXPECT_EQ(boost::get<DenseMatrix>(out).size1(), 3u);
    EXPECT_EQ(boost::get<DenseMatrix>(out)(2, 2), 0.0);
    // A pattern with entries is copied as it is, 4 by 4 even though n is 3. Initialisation does
    // not compare the orders; that is left to the checking overloads.
    initMvJacobianValue(MvJacobianSpec(MvValuesFcn(), fivePattern()), out, 3);
    EXPECT_EQ(boost::get<CompressedMatrix>(out).nnz(), 5u);
    initMvJacobianValue(MvJacobianSpec(MvMatrixFcn()), out, 3);
    EXPECT_EQ(boost::get<DenseMatrix>(out).size2(), 0u);
    initJacobianValue(JacobianSpec(Matrix(identity(3))), out, 8);
    EXPECT_EQ(boost::get<CompressedMatrix>(out).size1(), 3u);
}

int writeDiagonal(Vector& values, double t, const Vector&)
{
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = t;
    return 0;
}

TEST(Evaluation, RepeatedEvaluationsAllocateNothing)
{
    const JacobianSpec values(ValuesFcn(writeDiagonal), identity(50));
    const JacobianSpec dense{ValuesFcn(writeDiagonal)};
    const JacobianSpec constant{Matrix(identity(50))};
    Matrix a, b, c;
    const Vector y(50, 1.0);
    initJacobianValue(values, a, 50);
    initJacobianValue(dense, b, 50);
    initJacobianValue(constant, c, 50);
    // These first evaluations run before the scope opens, so any storage set up on first use is
    // not counted. The claim concerns repeated evaluations only.
    evaluateJacobian(values, a, 0.0, y);
    evaluateJacobian(dense, b, 0.0, y);
    evaluateJacobian(constant, c, 0.0, y);
    allocation_counter::Scope scope;
    for (int k = 0; k < 10; ++k) {
        evaluateJacobian(values, a, double(k), y, 50);
        evaluateJacobian(dense, b, double(k), y, 50);
        evaluateJacobian(constant, c, double(k), y, 50);
    }
    EXPECT_EQ(scope.count(), 0u);
    // The last pass uses k = 9, so the value 9 proves that the counted evaluations really wrote
    // their results.
    EXPECT_EQ(boost::get<DenseMatrix>(b)(49, 49), 9.0);
}

// Completion.

Equations withF(std::size_t n)
{
    // The Jacobian stays unset, and completion refuses such a record, so tests that expect success
    // must add one.
    Equations eq;
    eq.numEquations = n;
    eq.f = ValuesFcn([](Vector&, double, const Vector&) { return 0; });
    return eq;
}

bool isConstantCompressedIdentity(const MassSpec& spec, std::size_t n)
{
    // Has to come first: the reference form of boost::get in the next statement throws when the
    // spec holds a callable.
    if (!isConstant(spec)) return false;
    // The pointer form gives null for a dense matrix, so an identity in dense storage does not
    // pass.
    const CompressedMatrix* m = boost::get<CompressedMatrix>(&boost::get<Matrix>(spec.value));
    // Exactly n stored entries, together with the diagonal checks below, leave no room for
    // explicit zeros or other elements.
    if (m == nullptr || m->size1() != n || m->size2() != n || m->nnz() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if ((*m)(i, i) != 1.0 || m->index2_data()[i] != i) return false;
    return isWellFormed(Matrix(*m), n);
}

bool isConstantCompressedZero(const MvJacobianSpec& spec, std::size_t n)
{
    if (!isConstant(spec)) return false;
    const CompressedMatrix* m = boost::get<CompressedMatrix>(&boost::get<Matrix>(spec.value));
    // A zero matrix must be stored as no entries at all, not as entries of value 0, and the record
    // must not carry a pattern either.
    return m != nullptr && m->size1() == n && m->size2() == n && m->nnz() == 0 && spec.pattern.size1() == 0;
}

TEST(Completion, MissingMassAndDmdyBecomeIdentityAndZero)
{
    Equations eq = withF(3);
    eq.jacobian = JacobianSpec(Matrix(identity(3)));
    const Equations done = completeStiffEquations(eq);
    EXPECT_TRUE(isConstantCompressedIdentity(done.getMass(), 3));
    EXPECT_TRUE(isConstantCompressedZero(done.getMvJacobian(), 3));
    EXPECT_TRUE(isConstant(done.getJacobian()));
    EXPECT_FALSE(eq.hasMass());  // the caller's object is untouched
    EXPECT_FALSE(eq.hasMvJacobian());
}

TEST(Completion, DmdyWithoutMassIsReplacedByZero)
{
    Equations eq = withF(2);
    eq.jacobian = JacobianSpec(ValuesFcn());
    // With no mass set, this record has nothing to refer to. The identity put in its place does
    // not depend on the state, so its derivative is zero and the given callable must not survive.
    eq.mvJacobian = MvJacobianSpec(MvMatrixFcn());
    const Equations done = completeStiffEquations(eq);
    EXPECT_TRUE(isConstantCompressedIdentity(done.getMass(), 2));
    EXPECT_TRUE(isConstantCompressedZero(done.getMvJacobian(), 2));
}

TEST(Completion, GivenRecordsPassUnchanged)
{
    Equations eq = withF(2);
    // An empty callable is enough, because completion is expected to pass records on without
    // calling them. Index 3 below is the time-dependent Matrix form.
    eq.mass = MassSpec(TimeMatrixFcn());
    eq.jacobian = JacobianSpec(ValuesFcn(), identity(2));  // an empty callable is accepted
    eq.mvJacobian = MvJacobianSpec(MvValuesFcn());
    eq.absTol = AbsTolFcn();
    Equations done = completeStiffEquations(eq);
    EXPECT_EQ(done.getMass().value.which(), 3);
    EXPECT_EQ(done.getJacobian().value.which(), 1);
    EXPECT_EQ(done.getJacobian().pattern.nnz(), 2u);
    EXPECT_EQ(done.getMvJacobian().value.which(), 1);
    EXPECT_TRUE(done.hasAbsTol());
    EXPECT_FALSE(done.hasProjection());

    // Removes only dM/dy, so the mass given must still pass unchanged while the zero matrix fills
    // the gap.
    eq.mvJacobian = Unset();
    done = completeStiffEquations(eq);
    EXPECT_EQ(done.getMass().value.which(), 3);
    EXPECT_TRUE(isConstantCompressedZero(done.getMvJacobian(), 2));
}

TEST(Completion, ZeroEquationsGiveEmptyIdentity)
{
    Equations eq = withF(0);
    eq.jacobian = JacobianSpec(Matrix(DenseMatrix(0, 0)));
    const Equations done = completeStiffEquations(eq);
    // For n = 0 the helper's loop does not run; what counts is a constant compressed 0 by 0 matrix
    // without entries.
    EXPECT_TRUE(isConstantCompressedIdentity(done.getMass(), 0));
    EXPECT_TRUE(isConstantCompressedZero(done.getMvJacobian(), 0));
}

TEST(Completion, RefusalsFollowTheOrderOfTheSteps)
{
    typedef Exception<Tarsk::Solver::NoJacobianSpecification> NoJacobian;
    // Without a Jacobian, whatever else is set.
    EXPECT_THROW(completeStiffEquations(withF(3)), NoJacobian);
    // Neither f nor a mass is set. The missing Jacobian is still what gets reported, so the
    // identity could be built from n and the absent f was not the first obstacle.
    Equations onlyN;
    onlyN.numEquations = std::size_t(2);
    EXPECT_THROW(completeStiffEquations(onlyN), NoJacobian);
    // With a mass present no identity has to be built, so the missing n goes unnoticed and the
    // refusal is about the Jacobian.
    Equations massNoN;
    massNoN.mass = MassSpec(Matrix(identity(2)));
    EXPECT_THROW(completeStiffEquations(massNoN), NoJacobian);
    // Without mass, Jacobian and numEquations: the identity needs n first.
    EXPECT_THROW(completeStiffEquations(Equations()), boost::bad_get);
    // With mass and Jacobian, without dM/dy and numEquations.
    Equations noN;
    // Mass and Jacobian are both there, so the first step that needs n is building the zero dM/dy,
    // and reading the unset count throws bad_get.
    noN.mass = MassSpec(Matrix(identity(2)));
    noN.jacobian = JacobianSpec(Matrix(identity(2)));
    EXPECT_THROW(completeStiffEquations(noN), boost::bad_get);
    try {
        completeStiffEquations(withF(1));
    } catch (const NoJacobian& e) {
        // The identifier spells the nested names of the message type with single colons.
        EXPECT_EQ(e.identifier(), "Tarsk:Solver:NoJacobianSpecification");
    }
}

}  // namespace
