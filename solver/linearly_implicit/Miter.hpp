#pragma once
// The iteration matrix a*A + b*B + c*C of the stiff integrators' Newton iterations, with its
// factorisation.
#include <cstddef>
#include <memory>
#include <vector>

#include "tarsk/kernel/solver/linearly_implicit/Equations.hpp"
#include "tarsk/kernel/util/Matrix.hpp"
#include "tarsk/kernel/util/MatrixFactor.hpp"
#include "tarsk/kernel/util/Vector.hpp"

namespace tarsk {
namespace kernel {
namespace solver {
namespace linearly_implicit {

class Miter {
public:
    // n is taken from the problem's numEquations (boost::bad_get when unset).
    explicit Miter(const Equations& equations);
    // Copies n and the matrix; a factored source gives a copy with its own copy of the
    // source's factorisation (see MatrixFactor::clone), so that the copy solves and goes on
    // bit for bit as the source; a prepared one gives a copy with its own unfactored storage.
    Miter(const Miter& other);
    Miter& operator=(const Miter&) = delete;
    ~Miter();

    // Drops the factorisation; the matrix is kept.
    void clear();

    // Forms a*A + b*B + c*C and factorises it. The result is compressed when all three terms
    // are compressed and dense otherwise; the compressed result stores every position stored
    // in any term, also where the values are or sum to 0, so its pattern depends only on the
    // terms' patterns. The terms must be n by n (std::invalid_argument otherwise). A combination of the form and sparsity pattern of the previous one is
    // refactorised reusing the previous ordering (see MatrixFactor::refactor). A throwing
    // factorisation leaves the previous factor in place.
    void update(double a, const Matrix& A, double b, const Matrix& B, double c, const Matrix& C);

    // update for terms that the caller has already checked to be well-formed n by n matrices
    // (the results of checked evaluations), without checking them again. With patternsKept the
    // caller also vouches that each term has the form and stored pattern it had at the
    // previous update, and a compressed combination reuses the map from the terms' stored
    // entries to its own that the previous update made: only the values are formed, straight
    // into the held matrix. Without it, or when a term's form or stored count has changed,
    // the combination is merged afresh and the map made again. The results are those of
    // update.
    void updateChecked(double a, const Matrix& A, double b, const Matrix& B, double c, const Matrix& C,
                       bool patternsKept);

    // Makes ready, while no factorisation is held, the storage that update(a, A, b, B, c, C)
    // needs for terms of the form and size of A, B and C: the matrix in the form update
    // produces, with room for its stored entries, and an unfactored factor of it (see
    // MatrixFactor::reserve), so that such an update allocates nothing. The values of the
    // terms are not read and nothing is factorised or counted; a held factorisation, or
    // terms that update would refuse, leave everything as it is.
    void prepare(const Matrix& A, const Matrix& B, const Matrix& C);

    // Solves with the factorisation: 0 on success, 1 when the factor reports a failed
    // factorisation or solve, 2 when x holds an infinity or NaN. Before the first update (or
    // after clear) throws Exception<Tarsk::Solver::MiterSolveWithoutUpdate>.
    int solve(Vector& x, const Vector& b);
    // Solves in place, x = A^-1 x: 0 on success, 1 when the factor reports a failed
    // factorisation or solve; x is not checked for infinities and NaNs (the caller does).
    // Throws as solve.
    int solveInPlace(Vector& x);

    // dest += alpha * src over dest's shape; dest must be dense and of src's shape.
    static void addScaled(double alpha, const Matrix& src, Matrix& dest);

    std::size_t numEquations() const { return n; }
    const Matrix& getMatrix() const { return matrix; }
    bool isFactored() const { return factored; }

private:
    friend class MiterTestAccess;

    // The factor's solve of x from b, 0 or 1 as solve; throws as solve.
    int solveWithFactor(Vector& x, const Vector& b);

    // Makes matrix compressed and n by n with room for bound stored entries, keeping the
    // held storage when it suffices; returns it.
    CompressedMatrix& shapeCompressed(std::size_t bound);
    // Makes matrix dense and n by n, keeping the held storage when it is so; returns it.
    DenseMatrix& shapeDense();
    void formCompressed(double a, const CompressedMatrix& A, double b, const CompressedMatrix& B,
                        double c, const CompressedMatrix& C);
    // The values of the combination through the map of the last merge of these patterns.
    void formMapped(double a, const CompressedMatrix& A, double b, const CompressedMatrix& B, double c,
                    const CompressedMatrix& C);
    // Whether the map of the last merge applies to terms with these stored counts.
    bool mapFits(const CompressedMatrix& A, const CompressedMatrix& B, const CompressedMatrix& C) const;
    void formDense(double a, const Matrix& A, double b, const Matrix& B, double c, const Matrix& C);
    // Forms the combination of terms known to be well formed and factorises it.
    void combine(double a, const Matrix& A, double b, const Matrix& B, double c, const Matrix& C, bool patternsKept);

    std::size_t n;
    Matrix matrix;
    std::unique_ptr<util::MatrixFactor> factor;
    bool factored;

    // The map of the last compressed merge: for each stored entry of the combination, in
    // order, which terms store an entry there (bit 0 A, bit 1 B, bit 2 C). A term's entries
    // appear in the combination in their own order, so the bits locate them. Valid, when
    // valid is set, for terms with the stored counts in counts and a combination of
    // presence.size() entries.
    struct MergeMap {
        MergeMap() = default;
        // A copy keeps the room of its source, so that it allocates no more than the source.
        MergeMap(const MergeMap& other) : counts{other.counts[0], other.counts[1], other.counts[2]}, valid(other.valid)
        {
            presence.reserve(other.presence.capacity());
            presence = other.presence;
        }
        MergeMap& operator=(const MergeMap&) = delete;

        std::vector<unsigned char> presence;
        std::size_t counts[3] = {0, 0, 0};
        bool valid = false;
    };
    MergeMap map;
};

}  // namespace linearly_implicit
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
