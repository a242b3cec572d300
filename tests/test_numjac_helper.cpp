/*
 * Checks how NumJacHelper::create turns the right-hand side f of an Equations object into a
 * finite-difference Jacobian and installs it as eq.jacobian. The evaluator is used in two steps:
 * initJacobianValue first prepares a work matrix, and evaluateJacobian then fills it, dense or
 * compressed depending on the pattern, at a given t and y. Results are compared with derivatives
 * worked out by hand for a small dense and a tridiagonal problem. Further cases cover what create
 * leaves alone, what it throws when f or the size is unset, and that the evaluator survives the
 * problem it came from.
 */
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "linearly_implicit/Completion.hpp"
#include "linearly_implicit/Evaluation.hpp"
#include "tarsk/kernel/solver.hpp"

namespace tarsk {
namespace kernel {
namespace solver {
namespace linearly_implicit {
namespace {

// f(t, y) = (-y0 + y0*y1, y0^2 - 3*y1 + t, sin(y2) + y0), with the Jacobian
//   [ -1 + y1   y0   0       ]
//   [ 2*y0     -3    0       ]
//   [ 1         0    cos(y2) ]
int smallF(Vector& out, double t, const Vector& y)
{
    out[0] = -y[0] + y[0] * y[1];
    out[1] = y[0] * y[0] - 3.0 * y[1] + t;
    out[2] = std::sin(y[2]) + y[0];
    return 0;
}

DenseMatrix smallJacobian(const Vector& y)
{
    DenseMatrix J(3, 3, 0.0);
    J(0, 0) = -1.0 + y[1];
    J(0, 1) = y[0];
    J(1, 0) = 2.0 * y[0];
    J(1, 1) = -3.0;
    J(2, 0) = 1.0;
    J(2, 2) = std::cos(y[2]);
    return J;
}

// A tridiagonal problem of size n: f_i = y_{i-1} - 2 y_i^2 + 3 y_{i+1}; df_i/dy_i = -4 y_i.
struct Tridiagonal {
    // Copies of the functor share one counter, so the test can read the calls made through the
    // copy stored in eq.f.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    int operator()(Vector& out, double, const Vector& y) const
    {
        ++*calls;
        const std::size_t n = y.size();
        for (std::size_t i = 0; i < n; ++i) {
            double v = -2.0 * y[i] * y[i];
            if (i > 0) v += y[i - 1];
            if (i + 1 < n) v += 3.0 * y[i + 1];
            out[i] = v;
        }
        return 0;
    }
};

CompressedMatrix tridiagonalPattern(std::size_t n)
{
    CompressedMatrix p(n, n, 3 * n);
    for (std::size_t j = 0; j < n; ++j) {
        if (j > 0) p.push_back(j - 1, j, 0.0);
        p.push_back(j, j, 0.0);
        if (j + 1 < n) p.push_back(j + 1, j, 0.0);
    }
    return p;
}

Vector vec(std::initializer_list<double> values)
{
    Vector v(values.size());
    std::size_t i = 0;
    for (double x : values) v[i++] = x;
    return v;
}

Equations smallProblem()
{
    Equations eq;
    eq.numEquations = std::size_t(3);
    eq.f = ValuesFcn(&smallF);
    return eq;
}

TEST(NumJacHelperTest, DenseEvaluatorMatchesTheAnalyticJacobian)
{
    Equations eq = smallProblem();
    NumJacHelper::create(eq);
    ASSERT_TRUE(eq.hasJacobian());
    const JacobianSpec& jac = eq.getJacobian();
    // Alternative 1 of value is an evaluator function and 0 a constant matrix, as the cases with a
    // preset matrix below show.
    EXPECT_EQ(jac.value.which(), 1);
    EXPECT_EQ(jac.pattern.size1(), 0u);
    EXPECT_EQ(jac.pattern.size2(), 0u);
    EXPECT_EQ(jac.pattern.nnz(), 0u);

    Matrix work;
    initJacobianValue(jac, work, 3);
    // One work matrix serves all three points, so each evaluation has to overwrite what the
    // previous one left. At the first point J(0, 0) is -1 - 1.5 = -2.5.
    for (const Vector& y : {vec({0.5, -1.5, 0.25}), vec({2.0, 3.0, -1.0}), vec({0.0, 0.0, 0.0})}) {
        ASSERT_EQ(evaluateJacobian(jac, work, 0.7, y), 0);
        ASSERT_EQ(work.which(), 0);
        const DenseMatrix& J = boost::get<DenseMatrix>(work);
        const DenseMatrix want = smallJacobian(y);
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(J(i, j), want(i, j), 1e-6) << i << "," << j;
    }
}

TEST(NumJacHelperTest, PatternEvaluatorFillsTheStoredEntriesWithFewCalls)
{
    const std::size_t n = 8;
    Tridiagonal f;
    Equations eq;
    eq.numEquations = n;
    eq.f = ValuesFcn(f);
    std::unique_ptr<CompressedMatrix> pattern(new CompressedMatrix(tridiagonalPattern(n)));
    NumJacHelper::create(eq, *pattern);
    const std::size_t stored = pattern->nnz();
    // The installed evaluator does not depend on the caller's pattern object.
    pattern.reset();

    const JacobianSpec& jac = eq.getJacobian();
    EXPECT_EQ(jac.value.which(), 1);
    EXPECT_EQ(jac.pattern.nnz(), stored);
    Matrix work;
    initJacobianValue(jac, work, n);
    Vector y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = 0.1 * double(i) - 0.3;
    *f.calls = 0;
    ASSERT_EQ(evaluateJacobian(jac, work, 0.0, y), 0);
    // Columns sharing no row are perturbed together: far fewer than n + 1 calls.
    EXPECT_LT(*f.calls, int(n) + 1);

    ASSERT_EQ(work.which(), 1);
    const CompressedMatrix& J = boost::get<CompressedMatrix>(work);
    ASSERT_EQ(J.nnz(), stored);
    for (std::size_t j = 0; j < n; ++j) {
        // index1_data holds where each column starts, so the entries of column j lie from its
        // start up to that of column j + 1, and index2_data gives their rows.
        for (std::size_t k = J.index1_data()[j]; k < J.index1_data()[j + 1]; ++k) {
            const std::size_t i = J.index2_data()[k];
            // Row j + 1 sees y_j as its left neighbour with factor 1, row j - 1 as its right
            // neighbour with factor 3. On the diagonal, y_5 = 0.2 gives -0.8.
            const double want = i == j ? -4.0 * y[j] : (i == j + 1 ? 1.0 : 3.0);
            EXPECT_NEAR(J.value_data()[k], want, 1e-6) << i << "," << j;
        }
    }
}

TEST(NumJacHelperTest, ReplacesAnyJacobianAndTouchesNothingElse)
{
    Equations eq = smallProblem();
    // A constant Jacobian is set first so that create has something to replace, next to a mass
    // matrix and callbacks that must survive.
    eq.jacobian = JacobianSpec(Matrix(DenseMatrix(3, 3, 1.0)));
    eq.mass = MassSpec(Matrix(DenseMatrix(3, 3, 2.0)));
    eq.mvJacobian = MvJacobianSpec(Matrix(CompressedMatrix(3, 3)));
    int absTolCalls = 0, projectionCalls = 0;
    eq.absTol = AbsTolFcn([&](Vector&, double, const Vector&) { ++absTolCalls; });
    eq.projection = ProjectionFcn([&](Vector&, double) { ++projectionCalls; });

    NumJacHelper::create(eq, tridiagonalPattern(3));
    EXPECT_EQ(eq.getJacobian().pattern.nnz(), 7u);
    // A second create replaces the first; the one-argument form brings an empty pattern.
    NumJacHelper::create(eq);
    EXPECT_EQ(eq.getJacobian().value.which(), 1);
    EXPECT_EQ(eq.getJacobian().pattern.nnz(), 0u);
    EXPECT_EQ(eq.getJacobian().pattern.size1(), 0u);

    EXPECT_EQ(boost::get<DenseMatrix>(boost::get<Matrix>(eq.getMass().value))(1, 2), 2.0);
    EXPECT_EQ(eq.getMvJacobian().value.which(), 0);
    Vector v(3);
    // The counters rise only if the callbacks set above are still in place.
    eq.getAbsTol()(v, 0.0, v);
    eq.getProjection()(v, 0.0);
    EXPECT_EQ(absTolCalls, 1);
    EXPECT_EQ(projectionCalls, 1);
    // eq.f must still hold the plain function pointer; create may not put a wrapper in its place.
    EXPECT_EQ(eq.getF().target<int (*)(Vector&, double, const Vector&)>() != nullptr, true);
}

TEST(NumJacHelperTest, PatternWithoutEntriesGivesADenseWorkMatrix)
{
    Equations eq = smallProblem();
    // The pattern has the right dimensions but no entries, and that alone selects dense storage.
    // Entry (1, 0) is 2 * y_0 = 2.
    NumJacHelper::create(eq, CompressedMatrix(3, 3));
    Matrix work;
    initJacobianValue(eq.getJacobian(), work, 3);
    const Vector y = vec({1.0, 2.0, 0.5});
    ASSERT_EQ(evaluateJacobian(eq.getJacobian(), work, 0.0, y), 0);
    ASSERT_EQ(work.which(), 0);
    EXPECT_NEAR(boost::get<DenseMatrix>(work)(1, 0), 2.0, 1e-6);
}

TEST(NumJacHelperTest, UnsetSizeOrFThrowsAndLeavesTheJacobian)
{
    Equations noF;
    noF.numEquations = std::size_t(3);
    noF.jacobian = JacobianSpec(Matrix(DenseMatrix(3, 3, 1.0)));
    // The exception has to come before the Jacobian is assigned, since the old matrix, alternative
    // 0, must still be there afterwards.
    EXPECT_THROW(NumJacHelper::create(noF), boost::bad_get);
    EXPECT_THROW(NumJacHelper::create(noF, tridiagonalPattern(3)), boost::bad_get);
    EXPECT_EQ(noF.getJacobian().value.which(), 0);

    Equations noSize;
    noSize.f = ValuesFcn(&smallF);
    EXPECT_THROW(NumJacHelper::create(noSize), boost::bad_get);
    EXPECT_FALSE(noSize.hasJacobian());
}

TEST(NumJacHelperTest, EvaluatorOutlivesTheProblemAndReportsTheStatusOfF)
{
    JacobianSpec jac;
    int status = 0;
    {
        Equations eq;
        eq.numEquations = std::size_t(3);
        // status is captured by reference and so has to outlive the evaluator's last use; it sits
        // in the outer scope, while eq is gone by the first evaluation.
        eq.f = ValuesFcn([&status](Vector& out, double t, const Vector& y) {
            smallF(out, t, y);
            return status;
        });
        NumJacHelper::create(eq);
        jac = eq.getJacobian();
    }
    Matrix work;
    initJacobianValue(jac, work, 3);
    const Vector y = vec({1.0, 1.0, 0.0});
    ASSERT_EQ(evaluateJacobian(jac, work, 0.0, y), 0);
    EXPECT_NEAR(boost::get<DenseMatrix>(work)(2, 2), 1.0, 1e-6);
    // The change reaches the evaluator through the captured reference, and evaluateJacobian passes
    // the 6 on unchanged.
    status = 6;
    EXPECT_EQ(evaluateJacobian(jac, work, 0.0, y), 6);
}

TEST(NumJacHelperTest, InstalledJacobianCompletesAStiffProblem)
{
    Equations eq = smallProblem();
    // The same problem is refused before create, so the Jacobian is the only thing that was
    // lacking.
    EXPECT_THROW(completeStiffEquations(eq), util::Exception<Tarsk::Solver::NoJacobianSpecification>);
    NumJacHelper::create(eq);
    EXPECT_NO_THROW(completeStiffEquations(eq));
}

TEST(NumJacHelperTest, AssignmentCopiesNothing)
{
    NumJacHelper a, b;
    EXPECT_EQ(&(a = b), &a);
}

}  // namespace
}  // namespace linearly_implicit
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
