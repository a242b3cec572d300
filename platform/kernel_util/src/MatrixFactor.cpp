#include "tarsk/kernel/util/MatrixFactor.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <suitesparse/klu.h>

#include "tarsk/kernel/util/MatrixCheck.hpp"
#include "tarsk/kernel/util/MatrixFactorTesting.hpp"
#include "vantreo/system/Exceptions.hpp"

extern "C" {
// LAPACK (Fortran calling convention; the trailing length belongs to the character argument).
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
             const int* ipiv, double* b, const int* ldb, int* info, std::size_t transLength);
}

namespace tarsk {
namespace kernel {
namespace util {

namespace {

using Vantreo::System::SimpleException;

std::atomic<std::size_t> createCount(0);
std::atomic<std::size_t> solveCount(0);
std::atomic<const ScopedFactorOverride::Factory*> currentOverride(nullptr);

[[noreturn]] void throwSizeMismatch(const std::string& what)
{
    throw SimpleException("Korvane:sparseLUfactor:sizeMismatch", what);
}

[[noreturn]] void throwFactorFailed()
{
    throw SimpleException("Korvane:sparseLUfactor:factorFailed",
                          "The matrix could not be factorised: it is singular.");
}

[[noreturn]] void throwSolveFailed()
{
    throw SimpleException("Korvane:sparseLUfactor:solveFailed",
                          "The solve with the factorised matrix failed.");
}

// Checks the sizes of a solve with a factor of order n and puts b into x, where the solve
// works in place.
void prepareSolve(std::size_t n, Vector& x, const Vector& b)
{
    ++solveCount;
    if (b.size() != n || x.size() != n) {
        throwSizeMismatch("The right-hand side and the solution must have " + std::to_string(n) +
                          " entries; they have " + std::to_string(b.size()) + " and " +
                          std::to_string(x.size()) + ".");
    }
    if (x.data().begin() != b.data().begin()) {
        std::copy(b.data().begin(), b.data().begin() + n, x.data().begin());
    }
}

// The factor of a 0 by 0 matrix: every solve is trivially exact.
class EmptyFactor : public MatrixFactor {
public:
    void solve(Vector& x, const Vector& b) override { prepareSolve(0, x, b); }
};

class DenseFactor : public MatrixFactor {
public:
    explicit DenseFactor(const DenseMatrix& a)
        : n(a.size1()), lu(a.data().begin(), a.data().begin() + n * n), pivots(n), failed(false)
    {
        if (n > static_cast<std::size_t>(INT_MAX) / (n == 0 ? 1 : n)) {
            failed = true;
            return;
        }
        const int order = static_cast<int>(n);
        int info = 0;
        dgetrf_(&order, &order, lu.data(), &order, pivots.data(), &info);
        // info > 0: an exactly zero pivot (singular); reported at solve.
        failed = info != 0;
    }

    void solve(Vector& x, const Vector& b) override
    {
        prepareSolve(n, x, b);
        if (failed) throwFactorFailed();
        const int order = static_cast<int>(n);
        const int one = 1;
        int info = 0;
        dgetrs_("N", &order, &one, lu.data(), &order, pivots.data(), x.data().begin(), &order, &info, 1);
        if (info != 0) throwSolveFailed();
    }

private:
    std::size_t n;
    std::vector<double> lu;
    std::vector<int> pivots;
    bool failed;
};

class SparseFactor : public MatrixFactor {
public:
    explicit SparseFactor(const CompressedMatrix& a) : n(a.size1()), symbolic(nullptr), numeric(nullptr)
    {
        klu_l_defaults(&common);
        const std::size_t stored = a.filled2();
        // Column pointers in full: uBLAS leaves those after filled1() unset (empty columns).
        std::vector<SuiteSparse_long> pointers(n + 1, static_cast<SuiteSparse_long>(stored));
        for (std::size_t j = 0; j < a.filled1(); ++j) {
            pointers[j] = static_cast<SuiteSparse_long>(a.index1_data()[j]);
        }
        std::vector<SuiteSparse_long> rows(a.index2_data().begin(), a.index2_data().begin() + stored);
        std::vector<double> values(a.value_data().begin(), a.value_data().begin() + stored);

        const SuiteSparse_long order = static_cast<SuiteSparse_long>(n);
        symbolic = klu_l_analyze(order, pointers.data(), rows.data(), &common);
        if (symbolic == nullptr) return;
        numeric = klu_l_factor(pointers.data(), rows.data(), values.data(), symbolic, &common);
        if (numeric != nullptr && common.status != KLU_OK) klu_l_free_numeric(&numeric, &common);
    }

    ~SparseFactor() override
    {
        if (numeric != nullptr) klu_l_free_numeric(&numeric, &common);
        if (symbolic != nullptr) klu_l_free_symbolic(&symbolic, &common);
    }

    void solve(Vector& x, const Vector& b) override
    {
        prepareSolve(n, x, b);
        if (numeric == nullptr) throwFactorFailed();
        const SuiteSparse_long order = static_cast<SuiteSparse_long>(n);
        if (!klu_l_solve(symbolic, numeric, order, 1, x.data().begin(), &common)) throwSolveFailed();
    }

private:
    std::size_t n;
    klu_l_common common;
    klu_l_symbolic* symbolic;
    klu_l_numeric* numeric;
};

// A factor whose solve throws a given exception (test override).
class ThrowingFactor : public MatrixFactor {
public:
    explicit ThrowingFactor(const SimpleException& error) : error(error) {}
    void solve(Vector&, const Vector&) override
    {
        ++solveCount;
        throw error;
    }

private:
    SimpleException error;
};

template <class M>
void checkFactorisable(const M& m)
{
    if (m.size1() != m.size2()) {
        throwSizeMismatch("Only a square matrix can be factorised; this one is " +
                          std::to_string(m.size1()) + " by " + std::to_string(m.size2()) + ".");
    }
    if (!isWellFormed(m, m.size1())) {
        throw SimpleException("Korvane:sparseLUfactor:invalidMatrix",
                              "The matrix storage is inconsistent and cannot be factorised.");
    }
}

struct CreateVisitor : public boost::static_visitor<std::unique_ptr<MatrixFactor>> {
    std::unique_ptr<MatrixFactor> operator()(const DenseMatrix& m) const
    {
        checkFactorisable(m);
        if (m.size1() == 0) return std::unique_ptr<MatrixFactor>(new EmptyFactor());
        return std::unique_ptr<MatrixFactor>(new DenseFactor(m));
    }
    std::unique_ptr<MatrixFactor> operator()(const CompressedMatrix& m) const
    {
        checkFactorisable(m);
        if (m.size1() == 0) return std::unique_ptr<MatrixFactor>(new EmptyFactor());
        return std::unique_ptr<MatrixFactor>(new SparseFactor(m));
    }
};

}  // namespace

MatrixFactor::~MatrixFactor() = default;

std::unique_ptr<MatrixFactor> MatrixFactor::create(Matrix& matrix)
{
    ++createCount;
    if (const ScopedFactorOverride::Factory* factory = currentOverride.load()) return (*factory)(matrix);
    return boost::apply_visitor(CreateVisitor(), matrix);
}

std::size_t MatrixFactorCounts::creates() { return createCount.load(); }
std::size_t MatrixFactorCounts::solves() { return solveCount.load(); }
void MatrixFactorCounts::reset()
{
    createCount = 0;
    solveCount = 0;
}

ScopedFactorOverride::ScopedFactorOverride(Factory factory)
    : factory(std::move(factory)), previous(currentOverride.load())
{
    currentOverride = &this->factory;
}

ScopedFactorOverride::ScopedFactorOverride(const SimpleException& error, ThrowAt where)
    : factory(), previous(currentOverride.load())
{
    if (where == ThrowAt::Create) {
        factory = [error](Matrix&) -> std::unique_ptr<MatrixFactor> { throw error; };
    } else {
        factory = [error](Matrix&) { return std::unique_ptr<MatrixFactor>(new ThrowingFactor(error)); };
    }
    currentOverride = &factory;
}

ScopedFactorOverride::~ScopedFactorOverride() { currentOverride = previous; }

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
