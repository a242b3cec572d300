#pragma once
// Test seam of MatrixFactor: process-wide counts of create and solve calls, and a scoped
// override of the factory. Only tests use it; the solver never reads it.
#include <cstddef>
#include <functional>
#include <memory>

#include "tarsk/kernel/util/Export.hpp"
#include "tarsk/kernel/util/MatrixFactor.hpp"
#include "vantreo/system/Exceptions.hpp"

namespace tarsk {
namespace kernel {
namespace util {

// Counts of factorisations requested (MatrixFactor::create and MatrixFactor::refactor calls,
// whatever their outcome, and the copies that MatrixFactor::clone makes) and of solve calls on the factors that this library makes (those of
// an installed custom factory are not counted); of the compressed factorisations, those that
// ordered the matrix afresh (analyses) and those that reused a kept ordering.
struct VNTARSK_UTIL_API MatrixFactorCounts {
    static std::size_t creates();
    static std::size_t solves();
    static std::size_t analyses();
    static std::size_t refactorisations();
    static void reset();
};

// The LU of compressed factors: KLU (AMD ordering) or UMFPACK (METIS ordering).
enum class SparseLu { Klu, Umfpack };

struct VNTARSK_UTIL_API SparseLuChoice {
    // The LU that MatrixFactor takes for a compressed matrix of m's pattern (m square and well
    // formed), by the rule it applies to the analysis, or as a ScopedSparseLu in force says.
    static SparseLu chosenFor(const CompressedMatrix& m);
    // The LU of a factor made by MatrixFactor (Klu for one that is not compressed).
    static SparseLu of(const MatrixFactor& factor);
    // UMFPACK numeric factorisations (with a fresh or a kept analysis) since the start or reset.
    static std::size_t umfpackFactorisations();
    static void reset();
};

// While alive, every compressed pattern analysed afresh takes the given LU, whatever its
// analysis predicts. Overrides nest: the destructor reinstates the one before. Not for use
// across threads.
class VNTARSK_UTIL_API ScopedSparseLu {
public:
    explicit ScopedSparseLu(SparseLu lu);
    ~ScopedSparseLu();
    ScopedSparseLu(const ScopedSparseLu&) = delete;
    ScopedSparseLu& operator=(const ScopedSparseLu&) = delete;

private:
    int previous;
};

// While alive, MatrixFactor::create hands the matrix to another factory. Overrides nest: the
// destructor reinstates the one in force before. Not for use across threads.
class VNTARSK_UTIL_API ScopedFactorOverride {
public:
    typedef std::function<std::unique_ptr<MatrixFactor>(Matrix&)> Factory;
    enum class ThrowAt { Create, Solve };

    explicit ScopedFactorOverride(Factory factory);
    // create throws error (ThrowAt::Create), or returns a factor whose solve throws it.
    explicit ScopedFactorOverride(const Vantreo::System::SimpleException& error,
                                  ThrowAt where = ThrowAt::Solve);
    ~ScopedFactorOverride();
    ScopedFactorOverride(const ScopedFactorOverride&) = delete;
    ScopedFactorOverride& operator=(const ScopedFactorOverride&) = delete;

private:
    Factory factory;
    const Factory* previous;
};

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
