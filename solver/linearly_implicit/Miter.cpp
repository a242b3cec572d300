#include "linearly_implicit/Miter.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "tarsk/kernel/solver/Exception.hpp"
#include "tarsk/kernel/util/MatrixCheck.hpp"
#include "tarsk/res/MessageIds.hpp"
#include "vantreo/system/Exceptions.hpp"

namespace tarsk {
namespace kernel {
namespace solver {
namespace linearly_implicit {

namespace {

std::size_t rowsOf(const Matrix& m)
{
    if (const DenseMatrix* d = boost::get<DenseMatrix>(&m)) return d->size1();
    return boost::get<CompressedMatrix>(m).size1();
}

std::size_t columnsOf(const Matrix& m)
{
    if (const DenseMatrix* d = boost::get<DenseMatrix>(&m)) return d->size2();
    return boost::get<CompressedMatrix>(m).size2();
}

// Column pointers as uBLAS keeps them: only the first filled1() entries are set; every column
// from filled1() - 1 on is empty and starts at the stored count.
struct Columns {
    explicit Columns(const CompressedMatrix& m)
        : ptr(&m.index1_data()[0]),
          filled(m.filled1()),
          nnz(m.nnz()),
          idx(m.nnz() == 0 ? nullptr : &m.index2_data()[0]),
          val(m.nnz() == 0 ? nullptr : &m.value_data()[0])
    {
    }
    std::size_t start(std::size_t j) const { return j < filled ? ptr[j] : nnz; }

    const std::size_t* ptr;
    std::size_t filled;
    std::size_t nnz;
    const std::size_t* idx;
    const double* val;
};

void requireTerm(const Matrix& term, std::size_t n, const char* name)
{
    // The combination is formed from the raw arrays, which must therefore be consistent.
    if (!util::isWellFormed(term, n)) {
        throw std::invalid_argument(std::string("Miter::update: term ") + name + " is not a well-formed " +
                                    std::to_string(n) + " by " + std::to_string(n) + " matrix");
    }
}

// data += alpha * src for a well-formed n by n src and the n by n column-major values data.
void addScaledInto(double alpha, const Matrix& src, double* data, std::size_t n)
{
    if (const DenseMatrix* d = boost::get<DenseMatrix>(&src)) {
        const double* s = d->data().begin();
        const std::size_t count = n * n;
        for (std::size_t i = 0; i < count; ++i) data[i] += alpha * s[i];
        return;
    }
    const Columns t(boost::get<CompressedMatrix>(src));
    for (std::size_t j = 0; j < n; ++j) {
        double* column = data + j * n;
        const std::size_t end = t.start(j + 1);
        for (std::size_t k = t.start(j); k < end; ++k) column[t.idx[k]] += alpha * t.val[k];
    }
}

const char* const FACTOR_FAILED = "Korvane:sparseLUfactor:factorFailed";
const char* const SOLVE_FAILED = "Korvane:sparseLUfactor:solveFailed";

}  // namespace

Miter::Miter(const Equations& equations)
    : n(boost::get<std::size_t>(equations.numEquations)), matrix(CompressedMatrix(0, 0)), factor(), factored(false)
{
}

Miter::Miter(const Miter& other) : n(other.n), matrix(other.matrix), factor(), factored(false), map(other.map)
{
    if (other.factored) {
        // The source's own factorisation, which may hold pivots kept from an earlier matrix,
        // so that the copy solves bit for bit as the source; a fresh factorisation of the
        // matrix only for a factor that cannot copy itself.
        factor = other.factor->clone();
        if (!factor) factor = util::MatrixFactor::create(matrix);
        factored = true;
    } else if (other.factor) {
        factor = util::MatrixFactor::reserve(matrix);
    }
}

Miter::~Miter()
{
    factor.reset();
}

void Miter::clear()
{
    factor.reset();
    factored = false;
}

void Miter::update(double a, const Matrix& A, double b, const Matrix& B, double c, const Matrix& C)
{
    // A term that is this Miter's own matrix is read from a copy, since forming the
    // combination overwrites that matrix.
    if (&A == &matrix || &B == &matrix || &C == &matrix) {
        const Matrix held(matrix);
        update(a, &A == &matrix ? held : A, b, &B == &matrix ? held : B, c, &C == &matrix ? held : C);
        return;
    }
    requireTerm(A, n, "A");
    requireTerm(B, n, "B");
    requireTerm(C, n, "C");
    combine(a, A, b, B, c, C, false);
}

void Miter::updateChecked(double a, const Matrix& A, double b, const Matrix& B, double c, const Matrix& C,
                          bool patternsKept)
{
    if (&A == &matrix || &B == &matrix || &C == &matrix) {
        update(a, A, b, B, c, C);
        return;
    }
    combine(a, A, b, B, c, C, patternsKept);
}

void Miter::combine(double a, const Matrix& A, double b, const Matrix& B, double c, const Matrix& C,
                    bool patternsKept)
{
    const CompressedMatrix* cA = boost::get<CompressedMatrix>(&A);
    const CompressedMatrix* cB = boost::get<CompressedMatrix>(&B);
    const CompressedMatrix* cC = boost::get<CompressedMatrix>(&C);
    if (cA != nullptr && cB != nullptr && cC != nullptr) {
        if (patternsKept && mapFits(*cA, *cB, *cC)) {
            formMapped(a, *cA, b, *cB, c, *cC);
        } else {
            formCompressed(a, *cA, b, *cB, c, *cC);
        }
    } else {
        map.valid = false;
        formDense(a, A, b, B, c, C);
    }

    // A factor of the same form and pattern is factorised again in its own storage, keeping
    // its ordering; otherwise the new factor is made while the old one still exists and
    // replaces it, so a throwing factorisation leaves the previous factor usable.
    util::MatrixFactor::refactor(factor, matrix);
    factored = true;
}

void Miter::prepare(const Matrix& A, const Matrix& B, const Matrix& C)
{
    if (factored) return;
    if (!util::isWellFormed(A, n) || !util::isWellFormed(B, n) || !util::isWellFormed(C, n)) return;
    const CompressedMatrix* cA = boost::get<CompressedMatrix>(&A);
    const CompressedMatrix* cB = boost::get<CompressedMatrix>(&B);
    const CompressedMatrix* cC = boost::get<CompressedMatrix>(&C);
    if (cA != nullptr && cB != nullptr && cC != nullptr) {
        map.presence.reserve(shapeCompressed(cA->nnz() + cB->nnz() + cC->nnz()).nnz_capacity());
    } else {
        shapeDense();
    }
    factor = util::MatrixFactor::reserve(matrix);
}

CompressedMatrix& Miter::shapeCompressed(std::size_t bound)
{
    // No merge stores more than n * n positions, and uBLAS caps the capacity there: a larger
    // bound would never be met by the held storage and reallocate it at every update.
    if (n != 0 && bound / n >= n) bound = n * n;
    CompressedMatrix* out = boost::get<CompressedMatrix>(&matrix);
    if (out == nullptr || out->size1() != n || out->size2() != n || out->nnz_capacity() < bound ||
        out->index1_data().size() < n + 1) {
        matrix = CompressedMatrix(n, n, bound);
        out = &boost::get<CompressedMatrix>(matrix);
    }
    return *out;
}

DenseMatrix& Miter::shapeDense()
{
    DenseMatrix* out = boost::get<DenseMatrix>(&matrix);
    if (out == nullptr || out->size1() != n || out->size2() != n) {
        matrix = DenseMatrix(n, n);
        out = &boost::get<DenseMatrix>(matrix);
    }
    return *out;
}

void Miter::formCompressed(double a, const CompressedMatrix& A, double b, const CompressedMatrix& B, double c,
                           const CompressedMatrix& C)
{
    const std::size_t bound = A.nnz() + B.nnz() + C.nnz();

    // Reuse the held compressed storage when it has room for every position the merge can
    // produce; otherwise start from a fresh matrix sized for that bound.
    CompressedMatrix* out = &shapeCompressed(bound);

    std::size_t* outPtr = &out->index1_data()[0];
    std::size_t* outIdx = out->nnz_capacity() == 0 ? nullptr : &out->index2_data()[0];
    double* outVal = out->nnz_capacity() == 0 ? nullptr : &out->value_data()[0];
    map.valid = false;
    map.presence.resize(out->nnz_capacity());
    unsigned char* presence = map.presence.data();

    const Columns tA(A), tB(B), tC(C);
    const std::size_t none = n;  // a row index past every real one
    std::size_t k = 0;
    outPtr[0] = 0;
    for (std::size_t j = 0; j < n; ++j) {
        std::size_t ka = tA.start(j), ea = tA.start(j + 1);
        std::size_t kb = tB.start(j), eb = tB.start(j + 1);
        std::size_t kc = tC.start(j), ec = tC.start(j + 1);
        while (ka < ea || kb < eb || kc < ec) {
            const std::size_t ra = ka < ea ? tA.idx[ka] : none;
            const std::size_t rb = kb < eb ? tB.idx[kb] : none;
            const std::size_t rc = kc < ec ? tC.idx[kc] : none;
            std::size_t row = ra < rb ? ra : rb;
            if (rc < row) row = rc;
            // An unstored entry adds an exact 0, as in the dense form.
            double ta = 0.0, tb = 0.0, tc = 0.0;
            unsigned char terms = 0;
            if (ra == row) {
                ta = a * tA.val[ka++];
                terms |= 1;
            }
            if (rb == row) {
                tb = b * tB.val[kb++];
                terms |= 2;
            }
            if (rc == row) {
                tc = c * tC.val[kc++];
                terms |= 4;
            }
            // Every stored position of a term is kept, zero or not, so that the pattern is the
            // union of the terms' patterns and stays fixed while only their values change (the
            // factorisation then keeps its ordering).
            outIdx[k] = row;
            outVal[k] = (ta + tb) + tc;
            presence[k] = terms;
            ++k;
        }
        outPtr[j + 1] = k;
    }
    out->set_filled(n + 1, k);
    map.presence.resize(k);
    map.counts[0] = A.nnz();
    map.counts[1] = B.nnz();
    map.counts[2] = C.nnz();
    map.valid = true;
}

bool Miter::mapFits(const CompressedMatrix& A, const CompressedMatrix& B, const CompressedMatrix& C) const
{
    if (!map.valid || A.nnz() != map.counts[0] || B.nnz() != map.counts[1] || C.nnz() != map.counts[2]) return false;
    // The held matrix must still be the combination the map was made with.
    const CompressedMatrix* out = boost::get<CompressedMatrix>(&matrix);
    return out != nullptr && out->size1() == n && out->filled1() == n + 1 && out->nnz() == map.presence.size();
}

void Miter::formMapped(double a, const CompressedMatrix& A, double b, const CompressedMatrix& B, double c,
                       const CompressedMatrix& C)
{
    CompressedMatrix& out = boost::get<CompressedMatrix>(matrix);
    const std::size_t count = map.presence.size();
    if (count == 0) return;
    double* outVal = &out.value_data()[0];
    const unsigned char* presence = map.presence.data();
    const double* va = A.nnz() == 0 ? nullptr : &A.value_data()[0];
    const double* vb = B.nnz() == 0 ? nullptr : &B.value_data()[0];
    const double* vc = C.nnz() == 0 ? nullptr : &C.value_data()[0];
    std::size_t ka = 0, kb = 0, kc = 0;
    for (std::size_t k = 0; k < count; ++k) {
        // The operations of formCompressed, in its order.
        const unsigned char terms = presence[k];
        double ta = 0.0, tb = 0.0, tc = 0.0;
        if (terms & 1) ta = a * va[ka++];
        if (terms & 2) tb = b * vb[kb++];
        if (terms & 4) tc = c * vc[kc++];
        outVal[k] = (ta + tb) + tc;
    }
}

void Miter::formDense(double a, const Matrix& A, double b, const Matrix& B, double c, const Matrix& C)
{
    DenseMatrix* out = &shapeDense();
    double* data = out->data().begin();
    const std::size_t count = n * n;
    for (std::size_t i = 0; i < count; ++i) data[i] = 0.0;
    addScaledInto(a, A, data, n);
    addScaledInto(b, B, data, n);
    addScaledInto(c, C, data, n);
}

void Miter::addScaled(double alpha, const Matrix& src, Matrix& dest)
{
    DenseMatrix* out = boost::get<DenseMatrix>(&dest);
    if (out == nullptr) throw std::invalid_argument("Miter::addScaled: the destination is not dense");
    const std::size_t rows = out->size1();
    const std::size_t cols = out->size2();
    if (rowsOf(src) != rows || columnsOf(src) != cols) {
        throw std::invalid_argument("Miter::addScaled: the source and destination shapes differ");
    }
    const std::size_t count = rows * cols;
    if (out->data().size() < count) {
        throw std::invalid_argument("Miter::addScaled: the destination holds fewer values than its shape");
    }
    double* data = out->data().begin();
    if (const DenseMatrix* d = boost::get<DenseMatrix>(&src)) {
        if (d->data().size() < count) {
            throw std::invalid_argument("Miter::addScaled: the source holds fewer values than its shape");
        }
        const double* s = d->data().begin();
        for (std::size_t i = 0; i < count; ++i) data[i] += alpha * s[i];
        return;
    }
    const CompressedMatrix& s = boost::get<CompressedMatrix>(src);
    if (rows != cols || !util::isWellFormed(s, rows)) {
        throw std::invalid_argument("Miter::addScaled: the source is not a well-formed square matrix");
    }
    addScaledInto(alpha, src, data, rows);
}

int Miter::solve(Vector& x, const Vector& b)
{
    const int status = solveWithFactor(x, b);
    if (status != 0) return status;
    const std::size_t size = x.size();
    const double* v = size == 0 ? nullptr : &x[0];
    for (std::size_t i = 0; i < size; ++i) {
        if (!std::isfinite(v[i])) return 2;
    }
    return 0;
}

int Miter::solveInPlace(Vector& x) { return solveWithFactor(x, x); }

int Miter::solveWithFactor(Vector& x, const Vector& b)
{
    if (!factored) {
        Tarsk::Solver::MiterSolveWithoutUpdate id;
        throw util::Exception<Tarsk::Solver::MiterSolveWithoutUpdate>(id);
    }
    try {
        factor->solve(x, b);
    } catch (const Vantreo::System::SimpleException& e) {
        const std::string& identifier = e.identifier();
        if (identifier == FACTOR_FAILED || identifier == SOLVE_FAILED) return 1;
        // Thrown on as a plain SimpleException: a type derived from it is not preserved.
        throw Vantreo::System::SimpleException(e);
    }
    return 0;
}

}  // namespace linearly_implicit
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
