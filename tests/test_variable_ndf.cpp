/*
 * Exercises the VariableNdf integrator through its public calls and through a struct that reads
 * and writes its private fields. Most cases build a small linear system, call reset, then write
 * fields such as tdir, hLast, kLast and the differences directly, so that a chosen step history
 * exists without running a step. The order matters: reset rewrites those fields, so they are set
 * after it. A direction of 0 marks an integrator that has not moved yet, and a nonzero one makes
 * the next reset continue and factor the iteration matrix. Expected values often repeat the
 * arithmetic in a fixed order because many comparisons are exact.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AllocationCounter.hpp"
#include "CommonSettings.hpp"
#include "TestVectors.hpp"
#include "StiffSupport.hpp"
#include "TestMatrices.hpp"
#include "linearly_implicit/MatrixOps.hpp"
#include "linearly_implicit/Miter.hpp"
#include "tarsk/kernel/solver.hpp"
#include "tarsk/kernel/solver/VariableNdf.hpp"
#include "tarsk/kernel/util/MatrixFactorTesting.hpp"

namespace ks = tarsk::kernel::solver;
namespace ku = tarsk::kernel::util;
namespace li = tarsk::kernel::solver::linearly_implicit;

namespace tarsk {
namespace kernel {
namespace solver {

// Reaches the private state of the integrator.
struct VariableNdfTestAccess {
    // Both coefficient tables are indexed by order minus one, so the entry for order k sits at [k
    // - 1].
    static const Vector& invGa(const VariableNdf& s) { return s.invGa; }
    static const Vector& erconst(const VariableNdf& s) { return s.erconst; }
    // From here on many accessors return non-const references, so a test can write the field as
    // well as read it.
    static std::size_t& maxOrderInForce(VariableNdf& s) { return s.maxOrderInForce; }
    static Vector& absTol(VariableNdf& s) { return s.absTol; }
    static double& tdir(VariableNdf& s) { return s.tdir; }
    static double& t(VariableNdf& s) { return s.t; }
    static double& hLast(VariableNdf& s) { return s.hLast; }
    static std::size_t& k(VariableNdf& s) { return s.k; }
    static std::size_t& kLast(VariableNdf& s) { return s.kLast; }
    static bool& Mcurrent(VariableNdf& s) { return s.Mcurrent; }
    static bool& Jcurrent(VariableNdf& s) { return s.Jcurrent; }
    static bool& havrate(VariableNdf& s) { return s.havrate; }
    static double& rate(VariableNdf& s) { return s.rate; }
    static std::size_t& stepsSinceHKChange(VariableNdf& s) { return s.stepsSinceHKChange; }
    static Matrix& M(VariableNdf& s) { return s.M; }
    static Matrix& Mtnew(VariableNdf& s) { return s.Mtnew; }
    static Matrix& J(VariableNdf& s) { return s.J; }
    static Matrix& dMv(VariableNdf& s) { return s.dMv; }
    // Dereferences the held pointer, so it has to be set already. The tests call this straight
    // after construction, before any reset.
    static const linearly_implicit::Miter& miter(const VariableNdf& s) { return *s.miter; }
    static Vector& psi(VariableNdf& s) { return s.psi; }
    static Vector& invwt(VariableNdf& s) { return s.invwt; }
    static Vector& dif(VariableNdf& s, std::size_t j) { return s.dif[j]; }
    // The interpolation data in force (an unprojected step leaves them in dif and yState).
    static Vector& difInterp(VariableNdf& s, std::size_t j) { return s.interpolationShared ? s.dif[j] : s.difInterp[j]; }
    static double& tOld(VariableNdf& s) { return s.tOld; }
    static double& tNew(VariableNdf& s) { return s.tNew; }
    static Vector& yOld(VariableNdf& s) { return s.yOld; }
    static Vector& yState(VariableNdf& s) { return s.yState; }
    // Follows the same switch as difInterp. While the data are shared, a write through this
    // reference lands in yState, so a later write to yState would replace it.
    static Vector& ynewRaw(VariableNdf& s) { return s.interpolationShared ? s.yState : s.ynewRaw; }
    static std::size_t& kSaved(VariableNdf& s) { return s.kSaved; }
    static bool& resetDone(VariableNdf& s) { return s.resetDone; }

    static double computeMinStep(const VariableNdf& s) { return s.computeMinStep(); }
    static void updateInvwt(VariableNdf& s, const Vector& a, const Vector& b) { s.updateInvwt(a, b); }
    static double wnorm(const VariableNdf& s, const Vector& x) { return s.wnorm(x); }
    static void updateDifMiter(VariableNdf& s, double absh, std::size_t k) { s.updateDifMiter(absh, k); }
    // Passes the status on unchanged: 0 means the evaluation succeeded, any other value that it
    // did not.
    static int evaluateF(VariableNdf& s, Vector& out, double t, const Vector& y) { return s.evaluateF(out, t, y); }
};

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk

using Access = ks::VariableNdfTestAccess;

namespace {


using test_vectors::Inf;
using test_vectors::NaN;
using test_vectors::eps;
using test_vectors::vec;

ks::Vector filled(std::size_t n, double value) { return ks::Vector(n, value); }

// The list is copied straight into the storage, column after column: dense(2, 2, {1, 3, 2, 4}) has
// 1 and 2 in its first row. std::copy checks no bound, so the list must not hold more than rows *
// cols values. A shorter one leaves the tail as the constructor made it.
ku::DenseMatrix dense(std::size_t rows, std::size_t cols, std::initializer_list<double> columnMajor)
{
    ku::DenseMatrix m(rows, cols);
    std::copy(columnMajor.begin(), columnMajor.end(), m.data().begin());
    return m;
}

// y' = A y with a constant Jacobian A (n by n, column-major); mass and dM/dy left to the
// completion unless set afterwards.
li::Equations linear(std::size_t n, const ku::DenseMatrix& A)
{
    li::Equations eq;
    eq.numEquations = n;
    // A is captured by value, so the function stays valid after the caller's matrix is gone. The
    // size of the product comes from A and not from n, so the two have to agree.
    eq.f = li::ValuesFcn([A](ks::Vector& out, double, const ks::Vector& y) {
        for (std::size_t i = 0; i < A.size1(); ++i) {
            double s = 0.0;
            for (std::size_t j = 0; j < A.size2(); ++j) s += A(i, j) * y[j];
            out[i] = s;
        }
        // A zero return reports success to the integrator.
        return 0;
    });
    eq.jacobian = li::JacobianSpec(ku::Matrix(A));
    return eq;
}

// The system y' = -y in n independent components, so A is minus the identity. Its simple Jacobian
// lets the tests work out matrices and differences by hand.
li::Equations decay(std::size_t n = 1)
{
    ku::DenseMatrix A(n, n);
    // The loop below writes the diagonal alone, so every other entry has to be cleared first.
    std::fill(A.data().begin(), A.data().end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) A(i, i) = -1.0;
    return linear(n, A);
}

ks::InitialConditions initial(double t0, const ks::Vector& y0, const ks::Vector& yp0) { return {t0, y0, yp0}; }

// Lists what is stored, so the result depends on the form: a 2 by 2 identity gives {1, 0, 0, 1}
// when dense and {1, 1} when compressed. Comparing two lists therefore also tells the two forms
// apart.
std::vector<double> values(const ku::Matrix& m)
{
    if (const ku::DenseMatrix* d = boost::get<ku::DenseMatrix>(&m)) {
        return std::vector<double>(d->data().begin(), d->data().begin() + d->size1() * d->size2());
    }
    // The reference form of boost::get throws boost::bad_get if the variant holds neither type, so
    // no null check is needed.
    const ku::CompressedMatrix& c = boost::get<ku::CompressedMatrix>(m);
    // The value array may be longer than the number of entries in use, so the copy stops at nnz.
    return std::vector<double>(c.value_data().begin(), c.value_data().begin() + c.nnz());
}

// Gives a standard vector so that EXPECT_EQ compares element by element. Under that comparison -0
// equals +0 and a NaN equals nothing, itself included.
std::vector<double> entries(const ks::Vector& v) { return std::vector<double>(v.begin(), v.end()); }

// Entry (i, j) of a dense or compressed matrix.
double at(const ku::Matrix& m, std::size_t i, std::size_t j)
{
    if (const ku::DenseMatrix* d = boost::get<ku::DenseMatrix>(&m)) return (*d)(i, j);
    // Reading an entry that is not stored yields zero, so callers can walk over all positions
    // without knowing the pattern.
    return boost::get<ku::CompressedMatrix>(m)(i, j);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Object, tables, configuration

TEST(VariableNdfObject, NewIntegratorHasTheDefaults)
{
    // The second constructor argument picks the coefficient family: false gives the NDF table,
    // true the BDF one.
    ks::VariableNdf s(decay(2), false);
    EXPECT_EQ(s.numEquations(), 2u);
    EXPECT_EQ(s.relTol(), 1e-3);
    EXPECT_EQ(s.maxStepSize(), std::numeric_limits<double>::max());
    EXPECT_EQ(s.minStepSize(), 0.0);
    // An infinite step size stands for "no request"; the first reset then estimates one from the
    // slope.
    EXPECT_EQ(s.stepSize(), Inf);
    EXPECT_EQ(s.maxOrder(), 5u);
    EXPECT_FALSE(s.autoAbsTol());
    EXPECT_FALSE(s.normControl());
    // A range of two minus infinities marks an integrator that has no completed reset. restart
    // returns to the same pair.
    EXPECT_EQ(s.timeRange(), std::make_pair(-Inf, -Inf));
    EXPECT_EQ(entries(Access::absTol(s)), std::vector<double>(2, 1e-6));
    // The order in force is separate from the maxOrder setting. It stays 0 until a reset takes the
    // setting over.
    EXPECT_EQ(Access::maxOrderInForce(s), 0u);
    EXPECT_EQ(Access::hLast(s), Inf);
    EXPECT_EQ(Access::tdir(s), 0.0);
    EXPECT_EQ(Access::k(s), 0u);
    EXPECT_FALSE(Access::miter(s).isFactored());
}

TEST(VariableNdfObject, DerivedCoefficientsOfBothFamilies)
{
    ks::VariableNdf bdf(decay(), true);
    // With G = 1 + 1/2 + ... + 1/k these are 1/G. For k = 2, G = 3/2 gives 2/3; for k = 4, G =
    // 25/12 gives 0.48.
    const double invGaBdf[] = {1.0, 2.0 / 3.0, 6.0 / 11.0, 0.48, 60.0 / 137.0};
    for (std::size_t k = 1; k <= 5; ++k) {
        EXPECT_DOUBLE_EQ(Access::invGa(bdf)[k - 1], invGaBdf[k - 1]) << k;
        // Without a kappa term the error constant is just 1/(k+1), so order 1 gives 0.5 where the
        // NDF table has 0.315.
        EXPECT_DOUBLE_EQ(Access::erconst(bdf)[k - 1], 1.0 / (k + 1)) << k;
    }
    ks::VariableNdf ndf(decay(), false);
    // (1 - alpha) G with alpha = -1/9, G = 3/2 is 5/3; -0.185 + 1/2 = 0.315.
    EXPECT_DOUBLE_EQ(Access::invGa(ndf)[1], 0.6);
    EXPECT_DOUBLE_EQ(Access::erconst(ndf)[0], 0.315);
    // Kappa is 0 at order 5, so both families share the coefficients of that order: 60/137 and
    // 1/6.
    EXPECT_DOUBLE_EQ(Access::invGa(ndf)[4], 60.0 / 137.0);
    EXPECT_DOUBLE_EQ(Access::erconst(ndf)[4], 1.0 / 6.0);
}

TEST(VariableNdfObject, NdfCoefficientsFollowTheKappaOfEachOrder)
{
    // invGa = 1 / ((1 - kappa) G) and erconst = kappa G + 1/(k+1), with G = 1 + ... + 1/k and
    // the NDF kappa of each order.
    struct Row {
        // One line of the table: the order, its kappa, and the harmonic sum G up to 1/k.
        std::size_t k;
        double kappa, G;
    };
    const Row rows[] = {{1, -0.185, 1.0},
                        {2, -1.0 / 9.0, 3.0 / 2.0},
                        {3, -0.0823, 11.0 / 6.0},
                        {4, -0.0415, 25.0 / 12.0},
                        {5, 0.0, 137.0 / 60.0}};
    ks::VariableNdf ndf(decay(), false);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.k);
        // For order 3, (1 + 0.0823) * 11/6 is about 1.984, so invGa is about 0.504. The error
        // constant on the next line is -0.0823 * 11/6 + 1/4, about 0.0991.
        EXPECT_DOUBLE_EQ(Access::invGa(ndf)[r.k - 1], 1.0 / ((1.0 - r.kappa) * r.G));
        EXPECT_DOUBLE_EQ(Access::erconst(ndf)[r.k - 1], r.kappa * r.G + 1.0 / static_cast<double>(r.k + 1));
    }
}

TEST(VariableNdfObject, SettersCheckAndStoreMagnitudes)
{
    ks::VariableNdf s(decay(), false);
    // The lower limit is 100 eps, about 2.2e-14, and it belongs to the allowed range: 1e-14 is
    // refused here while exactly 100 * eps is accepted below.
    EXPECT_THROW(s.relTol(1e-14), ku::Exception<Tarsk::VARIABLENDF::RelTolTooSmall>);
    EXPECT_THROW(s.relTol(NaN), ku::Exception<Tarsk::VARIABLENDF::RelTolTooSmall>);
    // A refused value must leave the earlier setting in place.
    EXPECT_EQ(s.relTol(), 1e-3);
    // The sign is dropped before the value is checked and stored, so -1e-4 counts as 1e-4.
    s.relTol(-1e-4);
    EXPECT_EQ(s.relTol(), 1e-4);
    s.relTol(100 * eps);
    EXPECT_EQ(s.relTol(), 100 * eps);

    // Zero of either sign and NaN have no usable magnitude, so both step setters refuse them and
    // keep their defaults.
    for (double bad : {0.0, -0.0, NaN}) {
        EXPECT_THROW(s.maxStepSize(bad), ku::Exception<Tarsk::VARIABLENDF::InvalidMaxStepSize>) << bad;
        EXPECT_THROW(s.stepSize(bad), ku::Exception<Tarsk::VARIABLENDF::InvalidStepSize>) << bad;
    }
    EXPECT_EQ(s.maxStepSize(), std::numeric_limits<double>::max());
    EXPECT_EQ(s.stepSize(), Inf);
    s.maxStepSize(-2.0);
    EXPECT_EQ(s.maxStepSize(), 2.0);
    s.stepSize(-0.5);
    EXPECT_EQ(s.stepSize(), 0.5);
    // Infinity is a valid argument here and withdraws an earlier request.
    s.stepSize(Inf);
    EXPECT_EQ(s.stepSize(), Inf);
    s.minStepSize(-1.0);
    EXPECT_EQ(s.minStepSize(), 1.0);
    // Unlike the other two step limits, the minimum never refuses these inputs: NaN is stored as
    // 0, which means no lower bound.
    s.minStepSize(NaN);
    EXPECT_EQ(s.minStepSize(), 0.0);
    s.autoAbsTol(true);
    s.normControl(true);
    EXPECT_TRUE(s.autoAbsTol());
    EXPECT_TRUE(s.normControl());

    // Orders run from 1 to 5. Besides the two neighbours of that range, the largest size_t is
    // tried, which is what -1 turns into when it is converted.
    for (std::size_t bad : {std::size_t(0), std::size_t(6), std::numeric_limits<std::size_t>::max()}) {
        EXPECT_THROW(s.maxOrder(bad), ku::Exception<Tarsk::VARIABLENDF::InvalidMaxOrder>) << bad;
        EXPECT_EQ(s.maxOrder(), 5u);
    }
    s.maxOrder(1);
    EXPECT_EQ(s.maxOrder(), 1u);
    s.maxOrder(5);
    EXPECT_EQ(s.maxOrder(), 5u);
}

TEST(VariableNdfObject, DescriptionBindsSevenKeysInOrder)
{
    ks::VariableNdf a(decay(), false);
    ks::VariableNdf b(decay(2), true);
    const ku::ObjectInfo& info = a.getInfo();
    // Comparing addresses shows that a single description object serves both integrators, although
    // they differ in size and family.
    EXPECT_EQ(&info, &b.getInfo());
    ASSERT_EQ(info.numParameters(), 7u);
    const ku::ParameterInfoBase* keys[] = {ks::Parameters::relTolKey_s,      ks::Parameters::autoAbsTolKey_s,
                                           ks::Parameters::normControlKey_s, ks::Parameters::minStepSizeKey_s,
                                           ks::Parameters::maxStepSizeKey_s, ks::Parameters::stepSizeKey_s,
                                           ks::Parameters::maxOrderKey_s};
    // Keys are compared as pointers and by position, so changing the order in which the parameters
    // are bound fails here.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(info.parameter(i).key(), keys[i]) << i;
}

TEST(VariableNdfObject, ParameterSetReachesEverySetter)
{
    ks::VariableNdf s(decay(), false);
    // The shared set also carries a maximum order of 3, which is checked separately because the
    // common helper takes no part in that setting's check here.
    s.set(common_settings::sharedParameterSet());
    common_settings::expectSharedSettingsApplied(s);
    EXPECT_EQ(s.maxOrder(), 3u);

    // Values that arrive in a parameter set go through the same checks as direct setter calls and
    // raise the same exceptions.
    ku::ParameterSet bad;
    bad.set("MaxOrder", std::size_t(0));
    EXPECT_THROW(s.set(bad), ku::Exception<Tarsk::VARIABLENDF::InvalidMaxOrder>);
    ku::ParameterSet zeroTol;
    zeroTol.set("RelativeTolerance", 0.0);
    EXPECT_THROW(s.set(zeroTol), ku::Exception<Tarsk::VARIABLENDF::RelTolTooSmall>);
    // Both refused sets leave the values of the shared set standing: order 3 and tolerance 1e-6.
    EXPECT_EQ(s.maxOrder(), 3u);
    EXPECT_EQ(s.relTol(), 1e-6);
}

TEST(VariableNdfObject, MinimumStepIsTheSettingOrSixteenEpsTimesT)
{
    ks::VariableNdf s(decay(), false);
    Access::t(s) = 1000.0;
    // 16 * eps * |t| at t = 1000 is about 3.6e-12. The next case shows that the sign of t has no
    // influence.
    EXPECT_EQ(Access::computeMinStep(s), 16000.0 * eps);
    Access::t(s) = -1000.0;
    EXPECT_EQ(Access::computeMinStep(s), 16000.0 * eps);
    Access::t(s) = 0.0;
    // At t = 0 the relative bound vanishes, so without a setting there is no lower limit at all.
    EXPECT_EQ(Access::computeMinStep(s), 0.0);
    // With t still 0, the setting alone decides the result.
    s.minStepSize(1e-3);
    EXPECT_EQ(Access::computeMinStep(s), 1e-3);
}

// ---------------------------------------------------------------------------------------------
// Construction, copy, restart

TEST(VariableNdfConstruction, JacobianIsRequiredAndMassDefaultsToIdentity)
{
    li::Equations noJacobian = decay(2);
    // Only the Jacobian is removed, so the exception can be traced to that one missing record.
    noJacobian.jacobian = li::Unset();
    EXPECT_THROW(ks::VariableNdf(noJacobian, false), ku::Exception<Tarsk::Solver::NoJacobianSpecification>);

    li::Equations noCount = decay(2);
    noCount.numEquations = li::Unset();
    // A missing equation count surfaces as the variant's own exception and not as one of the
    // library's.
    EXPECT_THROW(ks::VariableNdf(noCount, false), boost::bad_get);

    ks::VariableNdf s(decay(3), false);
    s.reset(initial(0.0, vec({1, 2, 3}), vec({-1, -2, -3})));
    const ku::Matrix& M = Access::M(s);
    // The default mass is a compressed identity and not a dense one. The form matters because the
    // identity test in the support code accepts compressed storage only.
    ASSERT_TRUE(li::isCompressed(M));
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(at(M, i, j), i == j ? 1.0 : 0.0);
    }
    // Reset leaves the mass matrix for the new time equal to the current one, so a first step
    // starts from a consistent pair.
    EXPECT_EQ(values(Access::Mtnew(s)), values(M));
}

TEST(VariableNdfConstruction, FiniteDifferenceJacobianWithAndWithoutPattern)
{
    const std::size_t n = 4;
    for (bool withPattern : {false, true}) {
        li::Equations eq;
        eq.numEquations = n;
        // A tridiagonal right-hand side.
        eq.f = li::ValuesFcn([](ks::Vector& out, double, const ks::Vector& y) {
            const std::size_t m = y.size();
            for (std::size_t i = 0; i < m; ++i) {
                out[i] = -2.0 * y[i] + (i > 0 ? y[i - 1] : 0.0) + (i + 1 < m ? y[i + 1] : 0.0);
            }
            return 0;
        });
        ku::CompressedMatrix pattern(n, n);
        for (std::size_t j = 0; j < n; ++j) {
            // push_back appends, so entries must arrive in storage order: columns ascending, rows
            // ascending within each. For n = 4 the columns have 2, 3, 3 and 2 entries, 10 in all.
            // The stored zeros matter by position, not by value.
            for (std::size_t i = (j > 0 ? j - 1 : 0); i <= std::min(j + 1, n - 1); ++i) pattern.push_back(i, j, 0.0);
        }
        if (withPattern) {
            // The helper writes a finite-difference Jacobian into eq, so it has to run before the
            // integrator is built from eq.
            li::NumJacHelper::create(eq, pattern);
        } else {
            li::NumJacHelper::create(eq);
        }
        ks::VariableNdf s(eq, false);
        s.reset(initial(0.0, filled(n, 1.0), filled(n, 0.0)));
        const ku::Matrix& J = Access::J(s);
        if (withPattern) {
            ASSERT_TRUE(li::isCompressed(J)) << withPattern;
            // All stored positions of the pattern are kept, and none is added.
            EXPECT_EQ(boost::get<ku::CompressedMatrix>(J).nnz(), pattern.nnz());
        } else {
            ASSERT_FALSE(li::isCompressed(J));
            EXPECT_EQ(boost::get<ku::DenseMatrix>(J).size1(), n);
            EXPECT_EQ(boost::get<ku::DenseMatrix>(J).size2(), n);
        }
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                // Ones on both neighbours of the diagonal, -2 on it, zero elsewhere. In the
                // patterned case the zeros are positions that are not stored.
                const double expected = i == j ? -2.0 : (i + 1 == j || j + 1 == i) ? 1.0 : 0.0;
                // The right-hand side is linear, so the differences have no truncation error and
                // just rounding is left for the tolerance to absorb.
                EXPECT_NEAR(at(J, i, j), expected, 1e-6) << withPattern << " " << i << " " << j;
            }
        }
    }
}

TEST(VariableNdfConstruction, RestartKeepsSettingsAndMatrixStructureAndDropsTheRequest)
{
    li::Equations eq = decay(3);
    const ku::CompressedMatrix pattern = test_matrices::compressedIdentity(3);
    // With a pattern, the callback fills in values for the stored positions and never sees row or
    // column numbers.
    eq.jacobian = li::JacobianSpec(li::ValuesFcn([](ks::Vector& v, double, const ks::Vector&) {
                                       for (std::size_t i = 0; i < v.size(); ++i) v[i] = -1.0;
                                       return 0;
                                   }),
                                   pattern);
    ks::VariableNdf s(eq, false);
    s.relTol(1e-5);
    s.maxStepSize(0.5);
    s.maxOrder(3);
    s.normControl(true);
    s.stepSize(0.01);
    s.reset(initial(1.0, vec({1, 2, 3}), vec({1, 1, 1})));
    // The first reset leaves the direction at 0 and factors nothing. Giving it a direction makes
    // the second reset factor the iteration matrix, which provides a factorisation for restart to
    // drop.
    Access::tdir(s) = 1.0;
    s.reset(initial(1.0, vec({1, 2, 3}), vec({1, 1, 1})));
    ASSERT_TRUE(Access::miter(s).isFactored());

    s.restart();
    // The step request is the one setting in this list that restart forgets; the tolerance, the
    // limits and the norm choice stay.
    EXPECT_EQ(s.stepSize(), Inf);
    EXPECT_EQ(s.relTol(), 1e-5);
    EXPECT_EQ(s.maxStepSize(), 0.5);
    EXPECT_EQ(s.maxOrder(), 3u);
    EXPECT_TRUE(s.normControl());
    // The order in force becomes the setting at once, without waiting for the next reset.
    EXPECT_EQ(Access::maxOrderInForce(s), 3u);
    EXPECT_EQ(s.timeRange(), std::make_pair(-Inf, -Inf));
    EXPECT_EQ(Access::tdir(s), 0.0);
    EXPECT_EQ(Access::hLast(s), Inf);
    EXPECT_EQ(Access::k(s), 0u);
    EXPECT_FALSE(Access::Jcurrent(s));
    EXPECT_FALSE(Access::Mcurrent(s));
    EXPECT_FALSE(Access::miter(s).isFactored());
    const ku::Matrix& J = Access::J(s);
    ASSERT_TRUE(li::isCompressed(J));
    // The three stored positions survive while their values go to zero, so a later Jacobian
    // evaluation can refill the same structure.
    EXPECT_EQ(boost::get<ku::CompressedMatrix>(J).nnz(), 3u);
    EXPECT_EQ(values(J), std::vector<double>(3, 0.0));
    EXPECT_EQ(values(Access::M(s)), std::vector<double>(3, 0.0));
    // Seven difference vectors, indices 0 to 6, reach two past the highest order, 5.
    for (std::size_t j = 0; j < 7; ++j) {
        EXPECT_EQ(entries(Access::dif(s, j)), std::vector<double>(3, 0.0)) << j;
        EXPECT_EQ(entries(Access::difInterp(s, j)), std::vector<double>(3, 0.0)) << j;
    }
    EXPECT_EQ(entries(s.state()), std::vector<double>(3, 0.0));
    ks::Vector out;
    // After a restart the integrator counts as never reset, so there is nothing to interpolate.
    EXPECT_THROW(s.interpolate(1.0, out, 0), ku::Exception<Tarsk::VARIABLENDF::InterpolateWithoutReset>);

    // The next reset starts afresh: order 1, estimated step, the pattern refilled.
    s.reset(initial(0.0, vec({1, 1, 1}), vec({-1, -1, -1})));
    EXPECT_EQ(Access::k(s), 1u);
    EXPECT_EQ(values(Access::J(s)), std::vector<double>(3, -1.0));
    // The direction is unknown again, so this reset behaves like a first one and leaves the matrix
    // unfactored.
    EXPECT_FALSE(Access::miter(s).isFactored());
}

TEST(VariableNdfConstruction, CloneCopiesSettingsAndStateIndependently)
{
    ks::VariableNdf s(decay(2), true);
    s.relTol(1e-4);
    s.maxOrder(2);
    s.stepSize(0.02);
    // This clone is taken before any reset, so it should carry settings, including the step
    // request, and no ready state.
    boost::shared_ptr<ks::Solver> fresh = s.clone();
    auto* c = dynamic_cast<ks::VariableNdf*>(fresh.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->relTol(), 1e-4);
    EXPECT_EQ(c->maxOrder(), 2u);
    EXPECT_EQ(c->stepSize(), 0.02);
    EXPECT_EQ(c->timeRange(), std::make_pair(-Inf, -Inf));
    // An order 1 coefficient of exactly 1 belongs to the BDF table; the NDF value would be
    // 1/1.185. So the family is copied too.
    EXPECT_EQ(Access::invGa(*c)[0], 1.0);
    EXPECT_EQ(&c->getInfo(), &s.getInfo());
    ks::Vector out;
    EXPECT_THROW(c->interpolate(0.0, out, 0), ku::Exception<Tarsk::VARIABLENDF::InterpolateWithoutReset>);

    // A clone of an integrator with a factored iteration matrix refactorises its own.
    s.reset(initial(0.0, vec({1, 2}), vec({-1, -2})));
    Access::tdir(s) = 1.0;
    s.reset(initial(0.0, vec({1, 2}), vec({-1, -2})));
    // The counter is shared by the whole process, so a difference is measured and not an absolute
    // count.
    const std::size_t before = ku::MatrixFactorCounts::creates();
    boost::shared_ptr<ks::Solver> copy = s.clone();
    EXPECT_EQ(ku::MatrixFactorCounts::creates(), before + 1);
    auto& d = dynamic_cast<ks::VariableNdf&>(*copy);
    EXPECT_TRUE(Access::miter(d).isFactored());
    EXPECT_EQ(d.timeRange(), s.timeRange());
    EXPECT_EQ(entries(Access::dif(d, 0)), entries(Access::dif(s, 0)));
    // Moving the original to other data must leave the clone at t = 0 with state (1, 2), which
    // shows that they share no vectors.
    s.reset(initial(5.0, vec({7, 8}), vec({0, 0})));
    EXPECT_EQ(d.timeRange(), std::make_pair(0.0, 0.0));
    EXPECT_EQ(entries(d.state()), std::vector<double>({1, 2}));
}

// ---------------------------------------------------------------------------------------------
// Weights, weighted norm, rescaling, iteration matrix

TEST(VariableNdfWeights, InverseWeightsFollowTheMaximumRule)
{
    ks::VariableNdf s(decay(2), false);
    // Each weight is 1 / max(|a|, |b|, absTol / relTol). With relTol = 1 and absTol = 0.5, the
    // first component has max(0, 1, 0.5) = 1 and the second max(2, 3, 0.5) = 3.
    s.relTol(1.0);
    Access::absTol(s) = vec({0.5, 0.5});
    Access::updateInvwt(s, vec({0, 2}), vec({1, -3}));
    EXPECT_EQ(entries(Access::invwt(s)), std::vector<double>({1.0, 1.0 / 3.0}));

    // NaN components are passed over: the other vector or the tolerance ratio decides.
    Access::updateInvwt(s, vec({NaN, NaN}), vec({4, NaN}));
    EXPECT_EQ(entries(Access::invwt(s)), std::vector<double>({0.25, 2.0}));

    // Under norm control a single weight goes into entry 0 and the rest are set to 0. The norm of
    // (3, 4) is 5, so the weight is 0.2. The 7.0 is there to show that the second tolerance is not
    // used.
    s.normControl(true);
    Access::absTol(s) = vec({1.0, 7.0});
    Access::updateInvwt(s, vec({3, 4}), vec({0, 0}));
    EXPECT_EQ(entries(Access::invwt(s)), std::vector<double>({0.2, 0.0}));
    // With both vectors zero the ratio absTol[0] / relTol = 1 takes over and keeps the division
    // finite.
    Access::updateInvwt(s, vec({0, 0}), vec({0, 0}));
    EXPECT_EQ(entries(Access::invwt(s)), std::vector<double>({1.0, 0.0}));
}

TEST(VariableNdfWeights, WeightedNorm)
{
    ks::VariableNdf s(decay(2), false);
    Access::invwt(s) = vec({2.0, 0.5});
    // The norm is the largest |x| * invwt: max(1 * 2, 3 * 0.5) = 2.
    EXPECT_EQ(Access::wnorm(s, vec({-1.0, 3.0})), 2.0);
    // A NaN component is skipped in this mode, so the norm of a vector with a NaN can still be 0.
    EXPECT_EQ(Access::wnorm(s, vec({NaN, 0.0})), 0.0);
    Access::invwt(s) = vec({Inf, 1.0});
    EXPECT_EQ(Access::wnorm(s, vec({0.0, 3.0})), 3.0);  // 0 times infinity is skipped

    s.normControl(true);
    Access::invwt(s) = vec({0.5, 0.0});
    // The 2-norm 5 is multiplied by the single weight 0.5.
    EXPECT_EQ(Access::wnorm(s, vec({3.0, -4.0})), 2.5);
    // Norm control sums over all components, so here a NaN does reach the result.
    EXPECT_TRUE(std::isnan(Access::wnorm(s, vec({NaN, 0.0}))));
}

namespace {

// An integrator of two equations, M = I, constant J = diag(-1, -2), set up as after a forward
// step of size hLast and order kLast, with the given differences.
struct Rescaling {
    ks::VariableNdf s;

    // Uses the BDF family, where the coefficients are simple fractions. The list d fills the
    // differences from index 0; entries beyond its length stay as reset left them.
    Rescaling(double tdir, double hLast, std::size_t kLast, const std::vector<ks::Vector>& d)
        : s(linear(2, dense(2, 2, {-1, 0, 0, -2})), true)
    {
        // Has to come first: reset would overwrite the direction, last step, order and differences
        // that are written below.
        s.reset(initial(0.0, vec({1, 1}), vec({0, 0})));
        Access::tdir(s) = tdir;
        Access::hLast(s) = hLast;
        Access::kLast(s) = kLast;
        for (std::size_t j = 0; j < d.size(); ++j) Access::dif(s, j) = d[j];
    }
};

}  // namespace

TEST(VariableNdfRescaling, HalvingAndDoublingWithOrderTwo)
{
    const ks::Vector d0 = vec({1.0, 3.0});
    // Powers of two keep the scaled results exact, so the comparison can be exact as well.
    const ks::Vector d1 = vec({8.0, -16.0});
    const ks::Vector d2 = vec({5.0, 5.0});
    struct Case {
        double tdir;
        double absh;
        std::vector<double> dif0, dif1;
    };
    // With rho = absh / hLast the expected values are dif[0] = rho d0 + rho (1 - rho) / 2 d1 and
    // dif[1] = rho^2 d1. Halving gives 0.5 + 1 = 1.5 for the first component; doubling gives 2 - 8
    // = -6. The negative direction repeats the first row because the ratio is one of magnitudes.
    const Case cases[] = {
        {1.0, 0.05, {0.5 * 1 + 0.125 * 8, 0.5 * 3 + 0.125 * -16}, {0.25 * 8, 0.25 * -16}},
        {-1.0, 0.05, {0.5 * 1 + 0.125 * 8, 0.5 * 3 + 0.125 * -16}, {0.25 * 8, 0.25 * -16}},
        {1.0, 0.2, {2 * 1 - 8, 2 * 3 + 16}, {4 * 8, 4 * -16}},
    };
    for (const Case& c : cases) {
        // A fresh integrator per case, since the update rewrites the differences and hLast.
        Rescaling r(c.tdir, 0.1, 2, {d0, d1, d2});
        Access::updateDifMiter(r.s, c.absh, 2);
        EXPECT_EQ(entries(Access::dif(r.s, 0)), c.dif0) << c.absh;
        EXPECT_EQ(entries(Access::dif(r.s, 1)), c.dif1) << c.absh;
        EXPECT_EQ(entries(Access::dif(r.s, 2)), entries(d2)) << "dif[k] is not touched";
        // The step just scaled to becomes the new reference. If it did not, the next update would
        // apply the ratio a second time.
        EXPECT_EQ(Access::hLast(r.s), c.absh);
        EXPECT_EQ(Access::kLast(r.s), 2u);
    }
}

TEST(VariableNdfRescaling, HigherOrderMatchesTheStepRatioPowers)
{
    // The leading difference of each order scales by rho^(i+1); differences built from a
    // polynomial of degree 3 sampled at step h are those of the same polynomial at rho h.
    // p(x) = x^3 at x = 0, -h, -2h, -3h with h = 1: differences 1, -6 +..., computed below.
    auto diffs = [](double h) {
        const double p[] = {0.0, -h * h * h, -8 * h * h * h, -27 * h * h * h};  // p(0), p(-h), ...
        double level[4] = {p[0], p[1], p[2], p[3]};
        std::vector<ks::Vector> out;
        // Builds the backward difference table in place. Going up in i is needed because level[i +
        // 1] must still hold the previous order. For h = 1 the samples 0, -1, -8, -27 lead to the
        // differences 1, -6 and 6.
        for (int order = 1; order <= 3; ++order) {
            for (int i = 0; i + order <= 3; ++i) level[i] = level[i] - level[i + 1];
            out.push_back(vec({level[0]}));
        }
        return out;
    };
    ks::VariableNdf s(decay(1), false);
    s.reset(initial(0.0, vec({0}), vec({0})));
    Access::tdir(s) = 1.0;
    Access::hLast(s) = 1.0;
    Access::kLast(s) = 3;
    const std::vector<ks::Vector> start = diffs(1.0);
    for (std::size_t j = 0; j < 3; ++j) Access::dif(s, j) = start[j];
    Access::updateDifMiter(s, 0.5, 3);
    // The polynomial is cubic and passes through 0, so halving h scales each difference by 1/8:
    // 0.125, -0.75, 0.75.
    const std::vector<ks::Vector> expected = diffs(0.5);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(Access::dif(s, j)[0], expected[j][0]) << j;
}

TEST(VariableNdfRescaling, SameStepKeepsDifferencesAndStillRefactorises)
{
    const ks::Vector d0 = vec({1.0, 3.0});
    const ks::Vector d1 = vec({8.0, -16.0});
    // Keeps the order, raises it and lowers it. The step ratio is 1 each time, so the differences
    // must not change, whatever the order does.
    for (std::size_t newOrder : {std::size_t(2), std::size_t(3), std::size_t(1)}) {
        Rescaling r(1.0, 0.1, 2, {d0, d1});
        const std::size_t before = ku::MatrixFactorCounts::creates();
        Access::updateDifMiter(r.s, 0.1, newOrder);
        // Each call creates a factorisation, even when neither step nor order has changed. The
        // method itself does no check for equal arguments, so a caller that wants to avoid the
        // cost has to decide that beforehand.
        EXPECT_EQ(ku::MatrixFactorCounts::creates(), before + 1) << newOrder;
        EXPECT_EQ(entries(Access::dif(r.s, 0)), entries(d0)) << newOrder;
        EXPECT_EQ(entries(Access::dif(r.s, 1)), entries(d1)) << newOrder;
        EXPECT_EQ(Access::kLast(r.s), newOrder);
        EXPECT_TRUE(Access::miter(r.s).isFactored());
    }
}

TEST(VariableNdfRescaling, IterationMatrixCoefficientFollowsTheDirection)
{
    // M - tdir absh invGa[k-1] J with M = I, J = diag(-1, -2), BDF invGa[1] = 2/3.
    for (double tdir : {1.0, -1.0}) {
        // The last order is 1 while the update asks for 2, so the result depends on the
        // coefficient of the new order being used.
        Rescaling r(tdir, 0.1, 1, {vec({0, 0})});
        Access::updateDifMiter(r.s, 0.3, 2);
        const ku::Matrix& m = Access::miter(r.s).getMatrix();
        // The size of c is 0.3 * 2/3 = 0.2. Forward, the diagonal is 1.2 and 1.4; backward, it is
        // 0.8 and 0.6. The product is written in this order to match the rounding for an exact
        // comparison.
        const double c = -(tdir * 0.3 * (2.0 / 3.0));
        EXPECT_EQ(at(m, 0, 0), 1.0 + c * -1.0) << tdir;
        EXPECT_EQ(at(m, 1, 1), 1.0 + c * -2.0) << tdir;
        EXPECT_EQ(at(m, 0, 1), 0.0);
        // Forward: the Jacobian term enters with a negative coefficient, so the diagonal grows.
        EXPECT_EQ(at(m, 0, 0) > 1.0, tdir > 0) << tdir;
    }
}

// ---------------------------------------------------------------------------------------------
// Shared pieces

TEST(VariableNdfSupport, DerivativeThatResizesItsOutputFails)
{
    li::Equations eq = decay(2);
    // Captured by reference, so changing it later also affects the copy of the function held by
    // the integrator.
    int mode = 0;
    eq.f = li::ValuesFcn([&mode](ks::Vector& out, double, const ks::Vector&) -> int {
        if (mode == 1) out.resize(5);
        if (mode == 2) {
            out.resize(1);
            throw std::runtime_error("f failed");
        }
        out[0] = 1.0;
        return 0;
    });
    ks::VariableNdf s(eq, false);
    ks::Vector out(2, 0.0);
    const ks::Vector y = vec({1, 1});
    EXPECT_EQ(Access::evaluateF(s, out, 0.0, y), 0);
    mode = 1;
    // The callback itself returns 0 here, so the failure status comes from the size check in
    // evaluateF.
    EXPECT_NE(Access::evaluateF(s, out, 0.0, y), 0);
    // The output is brought back to the problem size, so the working vectors keep their length
    // after a bad callback.
    EXPECT_EQ(out.size(), 2u);
    mode = 2;
    // An exception passes through to the caller, but the size is still restored on the way, from 1
    // back to 2.
    EXPECT_THROW(Access::evaluateF(s, out, 0.0, y), std::runtime_error);
    EXPECT_EQ(out.size(), 2u);
}

TEST(VariableNdfSupport, MatrixVectorProductInStoredForm)
{
    const ku::DenseMatrix d = dense(2, 2, {1, 3, 2, 4});  // [[1, 2], [3, 4]]
    ku::CompressedMatrix c(2, 2);
    c.push_back(0, 0, 1.0);
    c.push_back(1, 0, 3.0);
    c.push_back(1, 1, 4.0);  // column 1 without its (0, 1) entry
    // The filler shows up in the result if the product adds to its output or leaves a component
    // unwritten.
    ks::Vector out(2, 99.0);
    ks::support::multiply(ku::Matrix(d), vec({1, -1}), out);
    EXPECT_EQ(entries(out), std::vector<double>({-1, -1}));
    ks::support::multiply(ku::Matrix(c), vec({1, -1}), out);
    // Here row 0 has just the 1, and row 1 gives 3 - 4 = -1.
    EXPECT_EQ(entries(out), std::vector<double>({1, -1}));
    // Without stored entries no term is added, so this case fails unless the output is cleared
    // first.
    ku::CompressedMatrix empty(2, 2);
    ks::support::multiply(ku::Matrix(empty), vec({1, -1}), out);
    EXPECT_EQ(entries(out), std::vector<double>({0, 0}));
}

TEST(VariableNdfSupport, StoredIdentityIsRecognisedAndItsProductIsZeroPlusTheVector)
{
    auto diagonal = [](std::size_t n, double value) {
        ku::CompressedMatrix m(n, n);
        for (std::size_t i = 0; i < n; ++i) m.push_back(i, i, value);
        return m;
    };
    ku::CompressedMatrix withZero = diagonal(3, 1.0);
    // Assigning through the element operator stores the entry although its value is zero, so the
    // matrix has four entries where an identity has three.
    withZero(0, 2) = 0.0;  // a stored zero is not the identity's structure
    ku::CompressedMatrix gap(3, 3);
    gap.push_back(0, 0, 1.0);
    gap.push_back(2, 2, 1.0);
    ku::DenseMatrix denseIdentity(3, 3, 0.0);
    for (std::size_t i = 0; i < 3; ++i) denseIdentity(i, i) = 1.0;
    // Each case pairs a matrix with the order to test against. The order is separate because a 3
    // by 3 identity must not pass as the identity for 4 equations. Order 0 with no entries does
    // pass.
    const struct {
        const char* name;
        ku::Matrix m;
        std::size_t n;
        bool identity;
    } cases[] = {{"identity", diagonal(3, 1.0), 3, true},
                 {"empty", ku::CompressedMatrix(0, 0), 0, true},
                 {"other order", diagonal(3, 1.0), 4, false},
                 {"diagonal of 2", diagonal(3, 2.0), 3, false},
                 {"stored zero", withZero, 3, false},
                 {"missing diagonal entry", gap, 3, false},
                 {"dense", denseIdentity, 3, false}};
    for (const auto& c : cases) EXPECT_EQ(ks::support::isStoredIdentity(c.m, c.n), c.identity) << c.name;

    // The product that the integrators form directly: 0 + x, so -0 becomes +0.
    ks::Vector out(3, 99.0);
    // Infinity checks that missing entries are not multiplied as zeros, since 0 times infinity
    // would turn the other components into NaN.
    const ks::Vector x = vec({-0.0, 2.5, std::numeric_limits<double>::infinity()});
    ks::support::multiply(ku::Matrix(diagonal(3, 1.0)), x, out);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i], 0.0 + x[i]) << i;
        // EXPECT_EQ takes -0 and +0 as equal, so the sign needs its own check.
        EXPECT_EQ(std::signbit(out[i]), std::signbit(0.0 + x[i])) << i;
    }
}

// ---------------------------------------------------------------------------------------------
// reset

TEST(VariableNdfReset, InitialStepCases)
{
    const double maxDouble = std::numeric_limits<double>::max();
    struct Case {
        const char* name;
        // Inf as the request and 0 for either limit mean that the setter is not called and the
        // default stays.
        double request, hmax, hmin;
        bool normControl;
        ks::Vector y0, yp0;
        // Written as 1 / (ratio / (sqrt(relTol) * 0.8)) to repeat the rounding of the code under
        // test, since the comparison is exact.
        double expected;
    };
    // The ratio is the largest |yp0| / max(|y0|, absTol / relTol), with 1e-6 / 1e-3 = 1e-3 as the
    // floor. For y0 = 0 and slope 2e-3 it is 2. With norm control it is |yp0| / |y0| = 5/5 = 1.
    // The maximum is applied before the minimum, so a minimum of 1 wins over a maximum of 0.5.
    const Case cases[] = {
        {"slope estimate", Inf, 0, 0, false, vec({1}), vec({-1}), 1.0 / (1.0 / (std::sqrt(1e-3) * 0.8))},
        {"zero slope", Inf, 0, 0, false, vec({1}), vec({0}), maxDouble},
        {"zero slope, hmax", Inf, 0.5, 0, false, vec({1}), vec({0}), 0.5},
        {"request", 0.01, 0, 0, false, vec({1}), vec({-1}), 0.01},
        {"request above the maximum", 0.01, 0.001, 0, false, vec({1}), vec({-1}), 0.001},
        {"minimum above the maximum", 0.01, 0.5, 1.0, false, vec({1}), vec({-1}), 1.0},
        {"largest ratio of two", Inf, 0, 0, false, vec({1, 10}), vec({-1, 40}), 1.0 / (4.0 / (std::sqrt(1e-3) * 0.8))},
        {"tolerance floor", Inf, 0, 0, false, vec({0}), vec({2e-3}), 1.0 / (2.0 / (std::sqrt(1e-3) * 0.8))},
        {"2-norms", Inf, 0, 0, true, vec({3, 4}), vec({0, 5}), 1.0 / (1.0 / (std::sqrt(1e-3) * 0.8))},
    };
    for (const Case& c : cases) {
        ks::VariableNdf s(decay(c.y0.size()), false);
        if (c.request != Inf) s.stepSize(c.request);
        if (c.hmax != 0) s.maxStepSize(c.hmax);
        if (c.hmin != 0) s.minStepSize(c.hmin);
        s.normControl(c.normControl);
        s.reset(initial(0.0, c.y0, c.yp0));
        EXPECT_EQ(s.stepSize(), c.expected) << c.name;
        // dif[0] holds h yp0 without a sign while the direction is unknown.
        for (std::size_t i = 0; i < c.y0.size(); ++i) {
            EXPECT_EQ(Access::dif(s, 0)[i], c.expected * c.yp0[i]) << c.name;
        }
    }
    // Ties the formula to a plain number, since the cases above repeat the same expression on both
    // sides.
    EXPECT_NEAR(1.0 / (1.0 / (std::sqrt(1e-3) * 0.8)), 0.0253, 1e-4);
}

TEST(VariableNdfReset, UnboundedStepForAZeroSlopeKeepsAZeroDifference)
{
    ks::VariableNdf s(decay(2), false);
    // An infinite step times a zero slope would be NaN, so the first difference needs separate
    // treatment for zero components.
    s.maxStepSize(Inf);
    s.reset(initial(0.0, vec({1, 2}), vec({0, -0.0})));
    EXPECT_EQ(s.stepSize(), Inf);
    EXPECT_EQ(entries(Access::dif(s, 0)), std::vector<double>({0, 0}));
}

TEST(VariableNdfReset, StateAfterAFirstReset)
{
    // Counts the dM/dy calls. The term is needed for the iteration matrix, which is not formed
    // while the direction is unknown.
    int mvCalls = 0;
    li::Equations eq = decay(2);
    eq.mass = li::MassSpec(ku::Matrix(dense(2, 2, {2, 0, 0, 2})));
    eq.mvJacobian = li::MvJacobianSpec(li::MvMatrixFcn([&mvCalls](ku::Matrix& m, double, const ks::Vector&,
                                                                  const ks::Vector&) {
        ++mvCalls;
        m = ku::Matrix(dense(2, 2, {0, 0, 0, 0}));
        return 0;
    }));
    int projections = 0;
    eq.projection = li::ProjectionFcn([&projections](ks::Vector&, double) { ++projections; });
    ks::VariableNdf s(eq, false);
    s.maxOrder(3);
    const std::size_t before = ku::MatrixFactorCounts::creates();
    s.reset(initial(2.0, vec({1, 2}), vec({-1, 0.5})));

    EXPECT_EQ(s.timeRange(), std::make_pair(2.0, 2.0));
    EXPECT_EQ(entries(s.state()), std::vector<double>({1, 2}));
    EXPECT_EQ(Access::maxOrderInForce(s), 3u);
    EXPECT_EQ(Access::k(s), 1u);
    EXPECT_EQ(Access::kSaved(s), 1u);
    EXPECT_EQ(Access::tdir(s), 0.0);
    EXPECT_EQ(Access::hLast(s), Inf);
    EXPECT_TRUE(Access::Mcurrent(s));
    EXPECT_TRUE(Access::Jcurrent(s));
    EXPECT_FALSE(Access::havrate(s));
    EXPECT_EQ(values(Access::M(s)), std::vector<double>({2, 0, 0, 2}));
    EXPECT_EQ(values(Access::Mtnew(s)), values(Access::M(s)));
    EXPECT_EQ(mvCalls, 0);
    EXPECT_FALSE(Access::miter(s).isFactored());
    // No factorisation may be created, not even one that is thrown away.
    EXPECT_EQ(ku::MatrixFactorCounts::creates(), before);
    for (std::size_t j = 1; j < 7; ++j) EXPECT_EQ(entries(Access::dif(s, j)), std::vector<double>(2, 0.0));
    // The interpolation copy holds yp0 itself, while dif[0] holds the slope multiplied by the
    // step.
    EXPECT_EQ(entries(Access::difInterp(s, 0)), std::vector<double>({-1, 0.5}));

    // Right after reset: y0 and yp0 at every t, without projection.
    ks::Vector out;
    // Times before and after t0 are included: until a step is taken, the value and slope are
    // returned without regard to t.
    for (double t : {2.0, 1.0, 3.5}) {
        s.interpolate(t, out, 0);
        EXPECT_EQ(entries(out), std::vector<double>({1, 2})) << t;
        s.interpolate(t, out, 1);
        EXPECT_EQ(entries(out), std::vector<double>({-1, 0.5})) << t;
    }
    EXPECT_EQ(projections, 0);
}

TEST(VariableNdfReset, SecondResetBeforeAnyStepKeepsTheFirstStepAndAppliesTheMaximumOrder)
{
    ks::VariableNdf s(decay(), false);
    s.reset(initial(0.0, vec({1}), vec({-1})));
    // With no direction yet, another reset keeps this step even though the new slope is a hundred
    // times steeper, for which a fresh estimate would be far smaller.
    const double first = s.stepSize();
    EXPECT_EQ(Access::maxOrderInForce(s), 5u);
    s.maxOrder(2);
    s.reset(initial(0.0, vec({1}), vec({-100})));
    // Before any step the new maximum order takes effect at the next reset, without a restart.
    EXPECT_EQ(Access::maxOrderInForce(s), 2u);
    EXPECT_EQ(s.stepSize(), first);
    // The kept step is still held to the current limits, so a smaller maximum cuts it to 0.01.
    s.maxStepSize(0.01);
    s.reset(initial(0.0, vec({1}), vec({-100})));
    EXPECT_EQ(s.stepSize(), 0.01);
}

namespace {

// An integrator whose earlier integration ran with direction tdir, last step hLast and order
// kLast, with the given second difference; dM/dy records the vector it was called with.
struct Continued {
    // Shared with the callback, because the equations are handed to the integrator and the record
    // must stay reachable from both sides.
    std::shared_ptr<std::vector<ks::Vector>> mvArgs = std::make_shared<std::vector<ks::Vector>>();
    std::unique_ptr<ks::VariableNdf> s;

    Continued(double tdir, double hLast, std::size_t kLast, const ks::Vector& dif1)
    {
        li::Equations eq = decay(2);
        // A local copy of the pointer lets the lambda capture it by value instead of capturing
        // this.
        auto args = mvArgs;
        eq.mass = li::MassSpec(li::ValuesFcn([](ks::Vector& v, double, const ks::Vector&) {
            v[0] = 1.0;
            v[1] = 0.0;
            v[2] = 0.0;
            v[3] = 1.0;
            return 0;
        }));
        eq.mvJacobian = li::MvJacobianSpec(li::MvValuesFcn([args](ks::Vector& v, double, const ks::Vector&,
                                                                  const ks::Vector& w) {
            // Keeps each vector in call order, so a test can check both how often dM/dy was
            // evaluated and with what.
            args->push_back(w);
            for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.0;
            return 0;
        }));
        s.reset(new ks::VariableNdf(eq, false));
        // This reset runs with direction 0 and does not call dM/dy, so mvArgs is still empty when
        // the constructor ends.
        s->reset(initial(0.0, vec({1, 1}), vec({-1, -1})));
        // Written after the reset so that the next reset finds a nonzero direction and treats the
        // integration as continuing.
        Access::tdir(*s) = tdir;
        Access::hLast(*s) = hLast;
        Access::kLast(*s) = kLast;
        Access::dif(*s, 1) = dif1;
    }
};

}  // namespace

TEST(VariableNdfReset, ContinuingResetTakesTheLastStepOrShortensIt)
{
    // Weights at y0 = (1, 1) with relTol 1e-3: invwt = 1; e = max |dif[1]|; NDF erconst[0] = 0.315.
    const double erc = 0.315;
    struct Case {
        const char* name;
        std::size_t kLast;
        ks::Vector dif1;
        double expected;
    };
    // The ratio is r = sqrt(e * erconst / relTol). For e = 4e-3 that is sqrt(1.26), about 1.12, so
    // the step shrinks from 0.1 to about 0.089. For e = 1e-4 it is about 0.18 and the step stays
    // 0.1: the estimate shortens the step but does not lengthen it.
    const double eBig = 4e-3;  // r = sqrt(4e-3 * 0.315 / 1e-3) > 1
    const double r = std::sqrt(eBig * erc / 1e-3);
    const Case cases[] = {
        {"order 1 takes hLast", 1, vec({eBig, 0}), 0.1},
        {"order 2, r > 1", 2, vec({0, -eBig}), 0.1 / r},
        {"order 2, r < 1", 2, vec({1e-4, 0}), 0.1},
    };
    // Keeps the second case meaningful: with r at or below 1 it would repeat the third.
    ASSERT_GT(r, 1.0);
    for (const Case& c : cases) {
        Continued x(1.0, 0.1, c.kLast, c.dif1);
        x.s->stepSize(0.01);  // a request is ignored when continuing
        x.s->maxOrder(2);     // and a new maximum order waits for a restart
        const std::size_t before = ku::MatrixFactorCounts::creates();
        x.s->reset(initial(1.0, vec({1, 1}), vec({-1, 2})));
        EXPECT_DOUBLE_EQ(x.s->stepSize(), c.expected) << c.name;
        EXPECT_EQ(Access::hLast(*x.s), x.s->stepSize()) << c.name;
        // Whatever order ran before, a continuing reset starts again at order 1.
        EXPECT_EQ(Access::kLast(*x.s), 1u) << c.name;
        EXPECT_EQ(Access::tdir(*x.s), 1.0) << c.name;
        EXPECT_EQ(Access::maxOrderInForce(*x.s), 5u) << c.name;
        EXPECT_TRUE(Access::miter(*x.s).isFactored()) << c.name;
        // The whole reset costs one factorisation.
        EXPECT_EQ(ku::MatrixFactorCounts::creates(), before + 1) << c.name;
        // Exactly one entry also confirms that the reset inside the constructor made no call.
        ASSERT_EQ(x.mvArgs->size(), 1u) << c.name;
        const double h = x.s->stepSize();
        const double invGa0 = Access::invGa(*x.s)[0];
        // dM/dy is evaluated with invGa[0] * h * yp0. The inner parentheses keep the order of
        // multiplication, as the comparison is exact. For h = 0.1 the values are about -0.084 and
        // 0.169.
        EXPECT_EQ(entries(x.mvArgs->front()), std::vector<double>({invGa0 * (h * -1.0), invGa0 * (h * 2.0)}))
            << c.name;
    }
}

TEST(VariableNdfReset, BackwardDirectionSignsTheFirstDifference)
{
    Continued x(-1.0, 0.1, 1, vec({0, 0}));
    x.s->reset(initial(1.0, vec({1, 1}), vec({-1, 2})));
    // Once the direction is known, dif[0] is tdir * h * yp0: -1 * 0.1 * -1 = 0.1 and -1 * 0.1 * 2
    // = -0.2.
    EXPECT_EQ(entries(Access::dif(*x.s, 0)), std::vector<double>({0.1, -0.2}));
    EXPECT_EQ(entries(x.mvArgs->front()),
              std::vector<double>({Access::invGa(*x.s)[0] * 0.1, Access::invGa(*x.s)[0] * -0.2}));
    // Iteration matrix I - (tdir h invGa[0]) J with J = -I: the diagonal is 1 - 0.1 invGa[0].
    const ku::Matrix& m = Access::miter(*x.s).getMatrix();
    // invGa[0] is 1/1.185, so the diagonal is about 0.916. The nested products repeat the order in
    // which the coefficient is formed.
    EXPECT_EQ(at(m, 0, 0), 1.0 + (-((0.1 * -1.0) * Access::invGa(*x.s)[0])) * -1.0);
    EXPECT_LT(at(m, 0, 0), 1.0);
    // The interpolation slope is yp0 unscaled.
    ks::Vector out;
    x.s->interpolate(1.0, out, 1);
    EXPECT_EQ(entries(out), std::vector<double>({-1, 2}));
}

TEST(VariableNdfReset, RefusesBadInitialConditionsBeforeChangingAnything)
{
    ks::VariableNdf s(decay(2), false);
    s.reset(initial(1.0, vec({1, 2}), vec({0, 0})));
    // A changed setting makes a half-done reset visible: any reset that got past its checks would
    // put order 2 in force.
    s.maxOrder(2);
    const ks::InitialConditions bad[] = {
        initial(3.0, vec({1}), vec({0, 0})),
        initial(3.0, vec({1, 2}), vec({0, 0, 0})),
    };
    for (const auto& ic : bad) {
        EXPECT_THROW(s.reset(ic), ku::Exception<Tarsk::Solver::InitialConditionsIncorrectSize>);
    }
    for (double t0 : {NaN, Inf, -Inf}) {
        EXPECT_THROW(s.reset(initial(t0, vec({1, 2}), vec({0, 0}))), ku::Exception<Tarsk::Solver::InvalidTime>);
    }
    // The refused times and sizes leave the earlier reset at t = 1 intact, with order 5 still in
    // force.
    EXPECT_EQ(Access::t(s), 1.0);
    EXPECT_EQ(Access::maxOrderInForce(s), 5u);
    EXPECT_EQ(s.timeRange(), std::make_pair(1.0, 1.0));
}

TEST(VariableNdfReset, FailingEvaluationsLeaveANewIntegratorNotReady)
{
    // Two ways to fail for each matrix: a nonzero return value, or a result of the wrong shape
    // with a return value of 0. Both must end in the same exception.
    enum Fail { Mass, MassShape, Jacobian, JacobianShape };
    for (Fail fail : {Mass, MassShape, Jacobian, JacobianShape}) {
        li::Equations eq = decay(2);
        eq.mass = li::MassSpec(li::MatrixFcn([fail](ku::Matrix& m, double, const ks::Vector&) {
            if (fail == Mass) return 1;
            m = ku::Matrix(fail == MassShape ? dense(1, 1, {1}) : dense(2, 2, {1, 0, 0, 1}));
            return 0;
        }));
        eq.jacobian = li::JacobianSpec(li::MatrixFcn([fail](ku::Matrix& m, double, const ks::Vector&) {
            if (fail == Jacobian) return 2;
            m = ku::Matrix(fail == JacobianShape ? dense(2, 1, {1, 1}) : dense(2, 2, {-1, 0, 0, -1}));
            return 0;
        }));
        ks::VariableNdf s(eq, false);
        if (fail == Mass || fail == MassShape) {
            EXPECT_THROW(s.reset(initial(0.0, vec({1, 1}), vec({1, 1}))),
                         ku::Exception<Tarsk::VARIABLENDF::UnableToEvaluateMassMatrix>)
                << fail;
            EXPECT_FALSE(Access::Mcurrent(s));
        } else {
            EXPECT_THROW(s.reset(initial(0.0, vec({1, 1}), vec({1, 1}))),
                         ku::Exception<Tarsk::VARIABLENDF::UnableToEvaluateJacobian>)
                << fail;
            // The mass is evaluated before the Jacobian, so it is already marked current when the
            // Jacobian fails.
            EXPECT_TRUE(Access::Mcurrent(s));
            EXPECT_FALSE(Access::Jcurrent(s));
        }
        // The steps before the evaluation are done; the ready state is not.
        EXPECT_EQ(Access::t(s), 0.0);
        EXPECT_EQ(Access::k(s), 1u);
        EXPECT_NE(s.stepSize(), Inf);
        // This flag is what interpolation and timeRange go by. It must stay false on a new
        // integrator even though t, the order and the step have been set.
        EXPECT_FALSE(Access::resetDone(s));
        EXPECT_EQ(s.timeRange(), std::make_pair(-Inf, -Inf));
        ks::Vector out;
        EXPECT_THROW(s.interpolate(0.0, out, 0), ku::Exception<Tarsk::VARIABLENDF::InterpolateWithoutReset>);
    }
}

TEST(VariableNdfReset, FailingResetOfAReadyIntegratorKeepsTheLastStepVisible)
{
    // Both flags are captured by reference, so failures can be switched on after the integrator
    // has become ready.
    bool failMv = false;
    bool failAbsTol = false;
    li::Equations eq = decay(2);
    eq.mvJacobian = li::MvJacobianSpec(li::MvMatrixFcn(
        [&failMv](ku::Matrix& m, double, const ks::Vector&, const ks::Vector&) {
            m = ku::Matrix(dense(2, 2, {0, 0, 0, 0}));
            return failMv ? 1 : 0;
        }));
    // Completion drops a dM/dy record without a mass; give the identity explicitly.
    eq.mass = li::MassSpec(ku::Matrix(dense(2, 2, {1, 0, 0, 1})));
    eq.absTol = li::AbsTolFcn([&failAbsTol](ks::Vector& a, double, const ks::Vector&) {
        if (failAbsTol) a.resize(3);
    });
    ks::VariableNdf s(eq, false);
    s.reset(initial(0.0, vec({1, 2}), vec({3, 4})));
    // A direction is needed so that the next resets evaluate dM/dy, the point where the first
    // failure is placed.
    Access::tdir(s) = 1.0;
    s.reset(initial(0.0, vec({1, 2}), vec({3, 4})));
    const double hLast = Access::hLast(s);

    failMv = true;
    EXPECT_THROW(s.reset(initial(5.0, vec({7, 8}), vec({0, 0}))),
                 ku::Exception<Tarsk::VARIABLENDF::UnableToEvaluateMvJacobian>);
    // The failed reset has moved t to 5 but not hLast, so the fields change in stages and not all
    // at once.
    EXPECT_EQ(Access::hLast(s), hLast);
    EXPECT_EQ(Access::t(s), 5.0);
    EXPECT_TRUE(Access::Jcurrent(s));
    EXPECT_TRUE(Access::resetDone(s));
    // timeRange, state and interpolation use saved data and not t, so they still describe the
    // earlier reset at t = 0.
    EXPECT_EQ(s.timeRange(), std::make_pair(0.0, 0.0));
    EXPECT_EQ(entries(s.state()), std::vector<double>({1, 2}));
    ks::Vector out;
    s.interpolate(0.0, out, 1);
    EXPECT_EQ(entries(out), std::vector<double>({3, 4}));

    failMv = false;
    failAbsTol = true;
    // A copy and not a reference, since the accessor returns the live vector that the next reset
    // might change.
    const ks::Vector atol = Access::absTol(s);
    EXPECT_THROW(s.reset(initial(6.0, vec({9, 9}), vec({0, 0}))),
                 ku::Exception<Tarsk::VARIABLENDF::AbsTolIncorrectSize>);
    // A result of size 3 for two equations is refused before it replaces the stored tolerances.
    EXPECT_EQ(entries(Access::absTol(s)), entries(atol));
    EXPECT_EQ(Access::t(s), 6.0);
    EXPECT_EQ(s.timeRange(), std::make_pair(0.0, 0.0));
}

TEST(VariableNdfReset, AbsoluteToleranceCallbackResult)
{
    struct Case {
        std::size_t size;
        bool ok;
        std::vector<double> expected;
    };
    // A result must have one entry per equation, or a single entry that is spread over all of
    // them. Any other size, 0 included, throws and leaves the default 1e-6 values.
    const Case cases[] = {
        {3, true, {1e-2, 2e-2, 3e-2}},
        {1, true, {1e-2, 1e-2, 1e-2}},
        {2, false, {1e-6, 1e-6, 1e-6}},
        {0, false, {1e-6, 1e-6, 1e-6}},
    };
    for (const Case& c : cases) {
        li::Equations eq = decay(3);
        std::size_t size = c.size;
        double seenT = 0.0;
        eq.absTol = li::AbsTolFcn([size, &seenT](ks::Vector& a, double t, const ks::Vector&) {
            seenT = t;
            a.resize(size);
            for (std::size_t i = 0; i < size; ++i) a[i] = 1e-2 * (i + 1);
        });
        ks::VariableNdf s(eq, false);
        if (c.ok) {
            s.reset(initial(4.0, vec({1, 1, 1}), vec({0, 0, 0})));
            // The callback receives the new initial time, so t is set before the tolerances are
            // evaluated.
            EXPECT_EQ(seenT, 4.0);
        } else {
            EXPECT_THROW(s.reset(initial(4.0, vec({1, 1, 1}), vec({0, 0, 0}))),
                         ku::Exception<Tarsk::VARIABLENDF::AbsTolIncorrectSize>)
                << c.size;
        }
        EXPECT_EQ(entries(Access::absTol(s)), c.expected) << c.size;
    }
}

// ---------------------------------------------------------------------------------------------
// Interpolation

namespace {

// A ready integrator of one equation whose last step went from tOld to tNew = tOld + h with
// order K and the given unprojected differences; projections counts the projection calls.
struct Interpolation {
    std::shared_ptr<std::vector<double>> projected = std::make_shared<std::vector<double>>();
    std::unique_ptr<ks::VariableNdf> s;

    Interpolation(double tNew, double h, const std::vector<double>& d, double yNewRaw, bool project = false)
    {
        li::Equations eq = decay(1);
        if (project) {
            auto seen = projected;
            eq.projection = li::ProjectionFcn([seen](ks::Vector& v, double t) {
                seen->push_back(t);
                // The large shift makes a projected value easy to tell from the plain polynomial.
                v[0] = v[0] + 1000.0;
            });
        }
        s.reset(new ks::VariableNdf(eq, false));
        // Makes the integrator ready; without it interpolate would throw whatever the fields below
        // hold.
        s->reset(initial(0.0, vec({0}), vec({0})));
        Access::tOld(*s) = tNew - h;
        Access::tNew(*s) = tNew;
        // The number of differences given sets the order of the interpolating polynomial.
        Access::kSaved(*s) = d.size();
        for (std::size_t j = 0; j < d.size(); ++j) Access::difInterp(*s, j) = vec({d[j]});
        Access::ynewRaw(*s) = vec({yNewRaw});
        Access::yState(*s) = vec({-1.0});  // the projected end point, told apart from the polynomial
        Access::yOld(*s) = vec({-2.0});
    }

    double at(double t, std::size_t order)
    {
        ks::Vector out(1, 0.0);
        s->interpolate(t, out, order);
        return out[0];
    }
};

}  // namespace

TEST(VariableNdfInterpolate, AResetThatFailsPartWayLeavesTheLastStepsInterpolant)
{
    // The reset fails at its Jacobian, after it has rewritten the differences: interpolation
    // still gives the interpolant of the last step, with and without a projection.
    for (bool project : {false, true}) {
        SCOPED_TRACE(project);
        li::Equations eq = decay(1);
        auto fail = std::make_shared<bool>(false);
        // The value is written even when the call reports failure, so the failure is signalled by
        // the return value alone.
        eq.jacobian = li::JacobianSpec(li::ValuesFcn([fail](ks::Vector& values, double, const ks::Vector&) {
            values[0] = -1.0;
            return *fail ? 1 : 0;
        }));
        // The projection changes nothing numerically; its presence makes the second pass keep
        // separate interpolation data.
        if (project) eq.projection = li::ProjectionFcn([](ks::Vector&, double) {});
        ks::VariableNdf s(eq, false);
        s.reset(initial(0.0, vec({1}), vec({-1})));
        for (int i = 0; i < 6; ++i) s.step(10.0);
        const std::pair<double, double> range = s.timeRange();
        // Strictly inside the step, because the end points return stored vectors and would not
        // test the differences.
        const double mid = 0.5 * (range.first + range.second);
        ks::Vector before0(1), before1(1);
        s.interpolate(mid, before0, 0);
        s.interpolate(mid, before1, 1);
        *fail = true;
        // The new time, state and slope all differ from the old solution, so any of them leaking
        // into the interpolant would change the values compared below.
        EXPECT_THROW(s.reset(initial(5.0, vec({3}), vec({7}))), ku::Exception<Tarsk::VARIABLENDF::UnableToEvaluateJacobian>);
        ks::Vector after(1);
        s.interpolate(mid, after, 0);
        EXPECT_EQ(after[0], before0[0]);
        s.interpolate(mid, after, 1);
        EXPECT_EQ(after[0], before1[0]);
    }
}

TEST(VariableNdfInterpolate, AStepThatFailsAfterRescalingTheDifferencesLeavesTheLastStepsInterpolant)
{
    // A smaller maximum step makes the next step rescale the differences before its right-hand
    // side throws: interpolation still gives the interpolant of the last accepted step.
    li::Equations eq = decay(1);
    auto fail = std::make_shared<bool>(false);
    eq.f = li::ValuesFcn([fail](ks::Vector& out, double, const ks::Vector& y) {
        if (*fail) throw std::runtime_error("f failed");
        out[0] = -y[0];
        return 0;
    });
    ks::VariableNdf s(eq, false);
    s.reset(initial(0.0, vec({1}), vec({-1})));
    for (int i = 0; i < 8; ++i) s.step(10.0);
    // Above order 1, several differences are combined when the step changes, so the rescaling
    // being tested is not a plain scaling of one vector.
    ASSERT_GT(Access::k(s), 1u);
    const std::pair<double, double> range = s.timeRange();
    const double mid = 0.5 * (range.first + range.second);
    ks::Vector before0(1), before1(1);
    s.interpolate(mid, before0, 0);
    s.interpolate(mid, before1, 1);
    *fail = true;
    // Half the present step becomes the limit, so the next step has to change size and rescale
    // before it first calls f.
    s.maxStepSize(0.5 * s.stepSize());
    EXPECT_THROW(s.step(10.0), std::runtime_error);
    // The range must not move either; otherwise the midpoint used below would refer to another
    // step.
    EXPECT_EQ(s.timeRange(), range);
    ks::Vector after(1);
    s.interpolate(mid, after, 0);
    EXPECT_EQ(after[0], before0[0]);
    s.interpolate(mid, after, 1);
    EXPECT_EQ(after[0], before1[0]);
}

TEST(VariableNdfInterpolate, OrderOfTheChecks)
{
    ks::VariableNdf s(decay(), false);
    ks::Vector out = vec({42});
    // The derivative order is checked first: this integrator was never reset, yet the exception is
    // about the order.
    EXPECT_THROW(s.interpolate(0.0, out, 2), ku::Exception<Tarsk::VARIABLENDF::InterpolateInvalidDerivativeOrder>);
    EXPECT_THROW(s.interpolate(0.0, out, 1), ku::Exception<Tarsk::VARIABLENDF::InterpolateWithoutReset>);
    // A refused call leaves the output as it was.
    EXPECT_EQ(out[0], 42.0);
    s.reset(initial(0.0, vec({1}), vec({2})));
    EXPECT_THROW(s.interpolate(0.0, out, 2), ku::Exception<Tarsk::VARIABLENDF::InterpolateInvalidDerivativeOrder>);
}

TEST(VariableNdfInterpolate, ReproducesPolynomialsOfTheStepOrder)
{
    // Backward differences at tNew of t (K = 1), t^2 (K = 2) and t^3 (K = 3) sampled at the step
    // h; the polynomial of order K reproduces them and their derivatives exactly.
    struct Case {
        const char* name;
        double tNew, h;
        std::vector<double> d;
        std::function<double(double)> p, dp;
    };
    // The differences follow from samples at tNew, tNew - h and so on. For t^3 at 3, 2, 1, 0 the
    // samples 27, 8, 1, 0 give 19, then 19 - 7 = 12, then 12 - 6 = 6. The backward case samples at
    // 0, 1, 2, 3 because h is -1.
    const Case cases[] = {
        {"linear", 1.0, 0.5, {0.5}, [](double t) { return t; }, [](double) { return 1.0; }},
        {"quadratic", 2.0, 1.0, {3.0, 2.0}, [](double t) { return t * t; }, [](double t) { return 2 * t; }},
        {"cubic", 3.0, 1.0, {19.0, 12.0, 6.0}, [](double t) { return t * t * t; },
         [](double t) { return 3 * t * t; }},
        {"cubic backward", 0.0, -1.0, {-1.0, 6.0, -6.0}, [](double t) { return t * t * t; },
         [](double t) { return 3 * t * t; }},
    };
    for (const Case& c : cases) {
        Interpolation x(c.tNew, c.h, c.d, c.p(c.tNew));
        for (double s : {-0.75, -0.5, -0.25, 0.5}) {  // 0.5: beyond tNew, extrapolated
            // s is the distance from tNew in steps. For the quadratic at s = -0.5 the polynomial
            // is 4 + s * 3 + s (s + 1) / 2 * 2 = 4 - 1.5 - 0.25 = 2.25, which is 1.5 squared.
            const double t = c.tNew + s * c.h;
            EXPECT_NEAR(x.at(t, 0), c.p(t), 1e-12) << c.name << " " << t;
            EXPECT_NEAR(x.at(t, 1), c.dp(t), 1e-12) << c.name << " " << t;
        }
        // Derivative at tNew: (1/h) sum of d_j/(j+1).
        double sum = 0.0;
        // For the cubic at t = 3 this is 19 + 12/2 + 6/3 = 27, equal to 3 t^2.
        for (std::size_t j = 0; j < c.d.size(); ++j) sum += c.d[j] / (j + 1);
        EXPECT_NEAR(x.at(c.tNew, 1), sum / c.h, 1e-12) << c.name;
        // End points give the stored vectors.
        EXPECT_EQ(x.at(c.tNew, 0), -1.0) << c.name;
        EXPECT_EQ(x.at(c.tNew - c.h, 0), -2.0) << c.name;
    }
}

TEST(VariableNdfInterpolate, ProjectionOnlyForOrderZeroInsideTheStep)
{
    Interpolation x(1.0, 0.5, {0.5}, 1.0, true);
    EXPECT_EQ(x.at(1.0, 0), -1.0);
    EXPECT_EQ(x.at(0.5, 0), -2.0);
    // Both end points come from vectors that are already final, so the projection must not run on
    // them again.
    EXPECT_TRUE(x.projected->empty());
    EXPECT_DOUBLE_EQ(x.at(0.75, 0), 1000.75);
    // The projection is called once, with the time asked for and not with an end of the step.
    EXPECT_EQ(*x.projected, std::vector<double>({0.75}));
    EXPECT_DOUBLE_EQ(x.at(0.75, 1), 1.0);
    EXPECT_DOUBLE_EQ(x.at(1.0, 1), 1.0);
    // Neither slope request has added a call, whether inside the step or at its end.
    EXPECT_EQ(x.projected->size(), 1u);
}

TEST(VariableNdfInterpolate, OutputTakesTheProblemSize)
{
    ks::VariableNdf s(decay(2), false);
    s.reset(initial(0.0, vec({1, 2}), vec({3, 4})));
    // Opens a step from 0 to 1 after the reset, so that the three times below reach the start, the
    // interior and the end, each with its own way of producing the output.
    Access::tNew(s) = 1.0;
    Access::ynewRaw(s) = vec({1, 1});
    for (std::size_t order : {0u, 1u}) {
        for (double t : {0.0, 0.5, 1.0}) {
            // Starts with an output that is too long, and below with an empty one. Both must end
            // at two components with equal contents, so nothing of the old output may survive.
            ks::Vector out(5, 7.0);
            s.interpolate(t, out, order);
            EXPECT_EQ(out.size(), 2u) << order << " " << t;
            ks::Vector empty;
            s.interpolate(t, empty, order);
            EXPECT_EQ(entries(empty), entries(out)) << order << " " << t;
        }
    }
}

TEST(VariableNdfInterpolate, WeightsNormsAndDenseOutputAllocateNothing)
{
    Interpolation x(3.0, 1.0, {19.0, 12.0, 6.0}, 27.0);
    ks::VariableNdf& s = *x.s;
    // Already has the problem size, so interpolate has no reason to resize it, which could
    // allocate.
    ks::Vector out(1, 0.0);
    const ks::Vector a = vec({1.0});
    // Counting starts here, after all vectors and the integrator have been built.
    allocation_counter::Scope scope;
    s.interpolate(2.5, out, 0);
    s.interpolate(2.5, out, 1);
    Access::updateInvwt(s, a, a);
    const double norm = Access::wnorm(s, a);
    EXPECT_EQ(scope.count(), 0u);
    // Uses the computed norm and confirms that the weights were really updated to something
    // positive.
    EXPECT_GT(norm, 0.0);
}
