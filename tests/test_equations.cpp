// The problem record (members, accessors, spec records and their kinds) and the
// Matrix visitors (clear, stored count, values pointer and view, is-compressed).
#include <cstddef>
#include <utility>

#include <boost/variant.hpp>
#include <gtest/gtest.h>

#include "linearly_implicit/MatrixOps.hpp"
#include "tarsk/kernel/solver/linearly_implicit/Equations.hpp"

namespace {

using namespace tarsk::kernel::solver::linearly_implicit;

// Checks the problem record and its spec records, then the visitors that clear, count, view and
// classify a Matrix. The stub callables below do nothing but return 0; their signatures select
// which variant alternative a spec record takes. The visitor tests build a dense or compressed
// Matrix, write or clear its stored values through one access path and read the same storage back
// through another. Each test makes its own objects, so no state passes between them and their
// order does not matter.
int valuesFn(Vector&, double, const Vector&) { return 0; }
int timeValuesFn(Vector&, double) { return 0; }
int mvValuesFn(Vector&, double, const Vector&, const Vector&) { return 0; }
int timeMatrixFn(Matrix&, double) { return 0; }
int matrixFn(Matrix&, double, const Vector&) { return 0; }
int mvMatrixFn(Matrix&, double, const Vector&, const Vector&) { return 0; }

// Diagonal entries come in storage order, which push_back requires because it can only append
// after the last stored element. With n equal to 0 the loop does not run and the result is a 0 by
// 0 matrix without entries.
CompressedMatrix identity(std::size_t n)
{
    CompressedMatrix m(n, n);
    for (std::size_t i = 0; i < n; ++i) m.push_back(i, i, 1.0);
    return m;
}

TEST(Equations, DefaultRecordIsUnsetEverywhereAndAccessorsThrow)
{
    const Equations eq;
    const Equations copy(eq);
    // The copy goes through the same checks because copying must carry the unset state over and
    // not turn it into a default value.
    for (const Equations* e : {&eq, &copy}) {
        EXPECT_EQ(e->numEquations.which(), 0);
        EXPECT_FALSE(e->hasAbsTol());
        EXPECT_FALSE(e->hasMass());
        EXPECT_FALSE(e->hasJacobian());
        EXPECT_FALSE(e->hasMvJacobian());
        EXPECT_FALSE(e->hasProjection());
        EXPECT_THROW(boost::get<std::size_t>(e->numEquations), boost::bad_get);
        EXPECT_THROW(e->getF(), boost::bad_get);
        EXPECT_THROW(e->getAbsTol(), boost::bad_get);
        EXPECT_THROW(e->getMass(), boost::bad_get);
        EXPECT_THROW(e->getJacobian(), boost::bad_get);
        EXPECT_THROW(e->getMvJacobian(), boost::bad_get);
        EXPECT_THROW(e->getProjection(), boost::bad_get);
    }
    // The loop above reads through const references; this record is not const, so the same
    // refusals are checked for mutable access.
    Equations mutableEq;
    EXPECT_THROW(mutableEq.getF(), boost::bad_get);
    EXPECT_THROW(mutableEq.getMass(), boost::bad_get);
    EXPECT_EQ(mutableEq.f.which(), 0);  // a failed access changes nothing
}

TEST(Equations, EmptyCallablesCountAsSet)
{
    // Being set depends on which alternative the variant holds, not on whether the callable inside
    // can be called. An empty function object therefore passes the has-checks, and the mistake
    // shows up only when it is called.
    Equations eq;
    eq.numEquations = std::size_t(3);
    eq.f = ValuesFcn();
    eq.absTol = AbsTolFcn();
    eq.projection = ProjectionFcn();
    eq.jacobian = JacobianSpec(ValuesFcn());
    EXPECT_EQ(boost::get<std::size_t>(eq.numEquations), 3u);
    EXPECT_TRUE(eq.hasAbsTol());
    EXPECT_TRUE(eq.hasProjection());
    EXPECT_TRUE(eq.hasJacobian());
    EXPECT_TRUE(eq.getF().empty());
    Vector out(3), y(3);
    EXPECT_THROW(eq.getF()(out, 0.0, y), boost::bad_function_call);
}

TEST(Equations, AccessorsReturnReferencesToTheMembers)
{
    Equations eq;
    eq.mass = MassSpec(Matrix(identity(2)));
    // The pattern of a constant spec starts as 0 by 0, so the size 2 read from the member on the
    // next line can only come from this write. An accessor returning a copy would lose it.
    eq.getMass().pattern = CompressedMatrix(2, 2);
    EXPECT_EQ(boost::get<MassSpec>(eq.mass).pattern.size1(), 2u);
    const Equations& c = eq;
    // Comparing addresses rules out a copy on the const path, which equal contents alone would
    // not.
    EXPECT_EQ(&c.getMass(), &boost::get<MassSpec>(eq.mass));
}

// Returns how many calls this particular object has had, so the result of a call tells which copy
// ran and what state it was copied with.
struct Counter {
    int count = 0;
    int operator()(Vector&, double, const Vector&)
    {
        ++count;
        return count;
    }
};

TEST(Equations, CopyDuplicatesStatefulFunctionObjects)
{
    Equations a;
    a.f = ValuesFcn(Counter());
    // The copy is taken before any call, so b starts at 0 and later answers 1 although a has
    // reached 2 by then.
    Equations b(a);
    Vector out(1), y(1);
    EXPECT_EQ(a.getF()(out, 0.0, y), 1);
    EXPECT_EQ(a.getF()(out, 0.0, y), 2);
    EXPECT_EQ(b.getF()(out, 0.0, y), 1);
    Equations c;
    // Assigned while a stands at 2, so c continues with 3. The call on a afterwards also gives 3,
    // not 4, which shows that the two no longer share a counter.
    c = a;
    EXPECT_EQ(c.getF()(out, 0.0, y), 3);
    EXPECT_EQ(a.getF()(out, 0.0, y), 3);
}

TEST(SpecRecords, ConstructorsChooseTheirAlternativeAndPattern)
{
    // Three stored entries make a pattern that was passed on distinguishable from the default one,
    // which has none.
    const CompressedMatrix p = identity(3);
    const Matrix constant(DenseMatrix(2, 2, 1.0));

    // A default spec and a constant one both report index 0, so which() cannot tell them apart.
    // The numbers checked here are the order of the alternatives in each variant; reordering a
    // variant breaks these lines and the other tests that compare which().
    EXPECT_EQ(MassSpec().value.which(), 0);
    EXPECT_EQ(MassSpec(constant).value.which(), 0);
    EXPECT_EQ(MassSpec(TimeValuesFcn(timeValuesFn)).value.which(), 1);
    EXPECT_EQ(MassSpec(ValuesFcn(valuesFn)).value.which(), 2);
    EXPECT_EQ(MassSpec(TimeMatrixFcn(timeMatrixFn)).value.which(), 3);
    EXPECT_EQ(MassSpec(MatrixFcn(matrixFn)).value.which(), 4);
    EXPECT_EQ(MassSpec(TimeValuesFcn(timeValuesFn), p).pattern.nnz(), 3u);
    EXPECT_EQ(MassSpec(ValuesFcn(valuesFn), p).pattern.nnz(), 3u);

    EXPECT_EQ(JacobianSpec().value.which(), 0);
    EXPECT_EQ(JacobianSpec(constant).value.which(), 0);
    EXPECT_EQ(JacobianSpec(ValuesFcn(valuesFn)).value.which(), 1);
    EXPECT_EQ(JacobianSpec(MatrixFcn(matrixFn)).value.which(), 2);
    const JacobianSpec withPattern(ValuesFcn(valuesFn), p);
    EXPECT_EQ(withPattern.pattern.size1(), 3u);
    EXPECT_EQ(withPattern.pattern.nnz(), 3u);

    EXPECT_EQ(MvJacobianSpec().value.which(), 0);
    EXPECT_EQ(MvJacobianSpec(constant).value.which(), 0);
    EXPECT_EQ(MvJacobianSpec(MvValuesFcn(mvValuesFn)).value.which(), 1);
    EXPECT_EQ(MvJacobianSpec(MvMatrixFcn(mvMatrixFn)).value.which(), 2);
    EXPECT_EQ(MvJacobianSpec(MvValuesFcn(mvValuesFn), p).pattern.nnz(), 3u);

    // Without a pattern argument, and for constants, the pattern is an empty 0 by 0 one.
    const CompressedMatrix patterns[] = {MassSpec(constant).pattern, JacobianSpec(ValuesFcn(valuesFn)).pattern,
                                         MvJacobianSpec(constant).pattern, MassSpec(MatrixFcn(matrixFn)).pattern,
                                         MassSpec(ValuesFcn(valuesFn)).pattern};
    for (const CompressedMatrix& q : patterns) {
        EXPECT_EQ(q.size1(), 0u);
        EXPECT_EQ(q.size2(), 0u);
        EXPECT_EQ(q.nnz(), 0u);
    }
}

TEST(SpecKinds, MassKindAndFormFollowTheAlternative)
{
    struct Case {
        MassSpec spec;
        int kind;
        int form;
    };
    // Each row pairs a spec with the kind and form expected of it. The mass has five alternatives,
    // and both callable forms, values and Matrix, occur once as time dependent and once as state
    // dependent.
    const Case cases[] = {
        {MassSpec(Matrix(identity(2))), MassKind::Constant, SpecForm::Constant},
        {MassSpec(TimeValuesFcn(timeValuesFn)), MassKind::TimeDependent, SpecForm::Values},
        {MassSpec(ValuesFcn(valuesFn)), MassKind::StateDependent, SpecForm::Values},
        {MassSpec(TimeMatrixFcn(timeMatrixFn)), MassKind::TimeDependent, SpecForm::Matrix},
        {MassSpec(MatrixFcn(matrixFn)), MassKind::StateDependent, SpecForm::Matrix},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec.value.which());
        const std::pair<int, int> kind = boost::apply_visitor(MassSpecKindVisitor(), c.spec.value);
        EXPECT_EQ(kind.first, c.kind);
        EXPECT_EQ(kind.second, c.form);
        // The three predicates are each compared with the kind of the row, so exactly one of them
        // must hold for every spec.
        EXPECT_EQ(isConstant(c.spec), c.kind == MassKind::Constant);
        EXPECT_EQ(isTimeDependent(c.spec), c.kind == MassKind::TimeDependent);
        EXPECT_EQ(isStateDependent(c.spec), c.kind == MassKind::StateDependent);
        // Constants and values forms keep their stored positions between evaluations. A
        // Matrix-form callable may assign a matrix of another shape or storage, so its structure
        // cannot be relied on.
        EXPECT_EQ(hasFixedStructure(c.spec), c.form != SpecForm::Matrix);
    }
    // An empty callable has the kind of its alternative.
    EXPECT_TRUE(isTimeDependent(MassSpec(TimeMatrixFcn())));
}

TEST(SpecKinds, JacobianAndMvJacobianKindsAreConstantAndFixedStructure)
{
    // The first member says whether the spec is constant, the second whether its structure is
    // fixed. A constant gives (true, true), a values form (false, true) and a Matrix form (false,
    // false).
    typedef std::pair<bool, bool> Kind;
    EXPECT_EQ(boost::apply_visitor(JacobianSpecKindVisitor(), JacobianSpec(Matrix(identity(2))).value), Kind(true, true));
    EXPECT_EQ(boost::apply_visitor(JacobianSpecKindVisitor(), JacobianSpec(ValuesFcn(valuesFn)).value), Kind(false, true));
    EXPECT_EQ(boost::apply_visitor(JacobianSpecKindVisitor(), JacobianSpec(MatrixFcn(matrixFn)).value), Kind(false, false));
    EXPECT_EQ(boost::apply_visitor(MvJacobianSpecKindVisitor(), MvJacobianSpec(Matrix(identity(2))).value), Kind(true, true));
    EXPECT_EQ(boost::apply_visitor(MvJacobianSpecKindVisitor(), MvJacobianSpec(MvValuesFcn(mvValuesFn)).value), Kind(false, true));
    EXPECT_EQ(boost::apply_visitor(MvJacobianSpecKindVisitor(), MvJacobianSpec(MvMatrixFcn(mvMatrixFn)).value), Kind(false, false));

    EXPECT_TRUE(isConstant(JacobianSpec(Matrix(identity(2)))));
    EXPECT_FALSE(isConstant(JacobianSpec(MatrixFcn(matrixFn))));
    EXPECT_FALSE(hasFixedStructure(JacobianSpec(MatrixFcn(matrixFn))));
    EXPECT_TRUE(hasFixedStructure(JacobianSpec(ValuesFcn(valuesFn))));
    EXPECT_TRUE(isConstant(MvJacobianSpec(Matrix(identity(2)))));
    EXPECT_FALSE(isConstant(MvJacobianSpec(MvValuesFcn(mvValuesFn))));
    EXPECT_TRUE(hasFixedStructure(MvJacobianSpec(MvValuesFcn(mvValuesFn))));
    EXPECT_FALSE(hasFixedStructure(MvJacobianSpec(MvMatrixFcn(mvMatrixFn))));
}

TEST(MatrixVisitors, EmptyDenseMatrixHasNoStoredValues)
{
    Matrix m(DenseMatrix(0, 0));
    EXPECT_EQ(applyStoredCount(m), 0u);
    EXPECT_EQ(valuesView(m).size(), 0u);
    EXPECT_FALSE(isCompressed(m));
    // Nothing is expected of the result; the step checks that clearing a matrix without any
    // element simply returns.
    applyMatrixClear(m);
}

TEST(MatrixVisitors, DenseValuesAreColumnMajor)
{
    Matrix m(DenseMatrix(3, 2, 0.0));
    EXPECT_EQ(applyStoredCount(m), 6u);
    Vector view = valuesView(m);
    ASSERT_EQ(view.size(), 6u);
    EXPECT_EQ(view.data().begin(), applyValuesPointer(m));
    // With 3 rows, position 4 is 1 * 3 + 1, so it is row 1 of column 1. Reading it back through
    // the matrix shows that the view aliases the storage.
    view(4) = 5.0;
    EXPECT_EQ(boost::get<DenseMatrix>(m)(1, 1), 5.0);
    for (std::size_t k = 0; k < 6; ++k) view(k) = double(k);
    // Position 2 is the last row of column 0 and position 3 the first row of column 1. Row-major
    // storage would put other values in both places.
    EXPECT_EQ(boost::get<DenseMatrix>(m)(2, 0), 2.0);
    EXPECT_EQ(boost::get<DenseMatrix>(m)(0, 1), 3.0);
    applyMatrixClear(m);
    EXPECT_EQ(boost::get<DenseMatrix>(m).size1(), 3u);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(applyValuesPointer(m)[k], 0.0);
}

TEST(MatrixVisitors, ClearedCompressedIdentityKeepsItsPositions)
{
    Matrix m(identity(4));
    EXPECT_TRUE(isCompressed(m));
    EXPECT_EQ(applyStoredCount(m), 4u);
    const Vector view = valuesView(m);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(view(k), 1.0);
    // Clearing must set the values to zero but keep the entries. The clear of the compressed class
    // itself would drop them, and values-form callables would then find no positions to fill.
    applyMatrixClear(m);
    const CompressedMatrix& c = boost::get<CompressedMatrix>(m);
    EXPECT_EQ(c.nnz(), 4u);
    EXPECT_EQ(c.size1(), 4u);
    EXPECT_EQ(c.size2(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(c.value_data()[k], 0.0);
        // Storage runs by columns, so index2_data holds row indices; on a diagonal, entry k sits
        // in row k.
        EXPECT_EQ(c.index2_data()[k], k);
    }
    EXPECT_TRUE(isWellFormed(m, 4));
}

TEST(MatrixVisitors, ClearedCompressedMatrixRefilledThroughAViewKeepsPositions)
{
    CompressedMatrix c(4, 4);
    // The view follows this order: column 0 with rows 0 and 3, column 1 with row 1, column 3 with
    // rows 2 and 3. Entry 1 is therefore (3, 0) and receives 10 + 1 = 11 below.
    c(0, 0) = 1.0; c(3, 0) = 2.0; c(1, 1) = 3.0; c(2, 3) = 4.0; c(3, 3) = 5.0;
    Matrix m(c);
    applyMatrixClear(m);
    Vector view = valuesView(m);
    ASSERT_EQ(view.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) view(k) = 10.0 + double(k);
    const CompressedMatrix& r = boost::get<CompressedMatrix>(m);
    EXPECT_EQ(r(0, 0), 10.0);
    EXPECT_EQ(r(3, 0), 11.0);
    EXPECT_EQ(r(1, 1), 12.0);
    EXPECT_EQ(r(2, 3), 13.0);
    EXPECT_EQ(r(3, 3), 14.0);
    EXPECT_EQ(r.nnz(), 5u);
}

TEST(MatrixVisitors, CompressedWithoutEntriesHasStoredCountZeroAtAnySize)
{
    for (std::size_t n : {0u, 1u, 9u}) {
        Matrix m(CompressedMatrix(n, n));
        EXPECT_EQ(applyStoredCount(m), 0u);
        EXPECT_TRUE(isCompressed(m));
        EXPECT_FALSE(isCompressed(Matrix(DenseMatrix(n, n))));
    }
}

TEST(MatrixVisitors, StoredCountIsNotTheCapacity)
{
    // The third argument reserves room for 50 entries. The count must come from the filled part,
    // since a view over the whole reserve would expose 49 meaningless values after the single
    // insertion.
    Matrix m(CompressedMatrix(10, 10, 50));
    boost::get<CompressedMatrix>(m)(2, 3) = 1.0;
    EXPECT_EQ(applyStoredCount(m), 1u);
    EXPECT_GE(boost::get<CompressedMatrix>(m).value_data().size(), 50u);
}

TEST(MatrixVisitors, ReboundViewKeepsTheValuesAndFreesSwappedInStorage)
{
    Matrix a(DenseMatrix(2, 2, 3.0));
    Matrix b(identity(3));
    Vector view;
    bindValuesView(view, a);
    EXPECT_EQ(view.size(), 4u);
    EXPECT_EQ(view(3), 3.0);
    bindValuesView(view, a);  // same pointer again: nothing is zero-filled
    EXPECT_EQ(view(3), 3.0);
    view = 2.0 * view;  // an expression assignment swaps in storage of its own
    EXPECT_FALSE(isViewAttached(view, a));
    EXPECT_EQ(boost::get<DenseMatrix>(a)(1, 1), 3.0);
    // Copies the detached values back into the matrix, which held 3 until now, so the element
    // becomes 2 * 3 = 6.
    EXPECT_TRUE(restoreDetachedView(view, a));
    EXPECT_EQ(boost::get<DenseMatrix>(a)(1, 1), 6.0);
    bindValuesView(view, b);
    EXPECT_TRUE(isViewAttached(view, b));
    EXPECT_EQ(view.size(), 3u);
    // A view of 2 values cannot stand for the 3 stored entries of b, so restoring reports false
    // and b keeps its ones.
    view.resize(2);
    EXPECT_FALSE(restoreDetachedView(view, b));
    EXPECT_EQ(boost::get<CompressedMatrix>(b)(0, 0), 1.0);
}

}  // namespace
