#pragma once
#include <cstddef>
#include <vector>

#include "tarsk/kernel/util/BoostFunction.hpp"

#include "tarsk/kernel/util/Export.hpp"
#include "tarsk/kernel/util/Matrix.hpp"
#include "tarsk/kernel/util/Vector.hpp"

namespace tarsk {
namespace kernel {
namespace util {

// Forward-difference Jacobian of f around (t, y). Column j is perturbed by
// sqrt(eps)*max(|y_j|, 1). Without a pattern (or with one that stores no entries) it writes
// all n*n values column by column (n + 1 calls of f); with a compressed n by n pattern it
// writes the pattern's stored entries in storage order, perturbing columns that share no row
// together (greedy grouping: a band of half-width m costs 2m + 1 calls plus the base point).
// The pattern must hold every position where the Jacobian can be non-zero.
// A copy holds its own copies of f and of the pattern's structure.
class VNTARSK_UTIL_API NumJac {
public:
    typedef boost::function3<int, Vector&, double, const Vector&> Function;
    NumJac(const Function& f, std::size_t n);
    NumJac(const Function& f, std::size_t n, const CompressedMatrix& pattern);
    NumJac(const NumJac&);
    NumJac& operator=(const NumJac&);
    ~NumJac();
    // Returns 0, or the non-zero status of f. Returns INVALID_INPUT, touching nothing but its
    // own work vectors, when the pattern is not a well-formed n by n matrix, when y has not n
    // entries, when values has not the expected count, or when f leaves a result of another
    // size than n.
    int operator()(Vector& values, double t, const Vector& y);

    static constexpr int INVALID_INPUT = -1;

    // Number of f evaluations per Jacobian (the base point included); 0 when the pattern is
    // unusable.
    std::size_t evaluationsPerJacobian() const;

private:
    void buildGroups();
    int evaluate(Vector& out, double t, const Vector& y);

    Function f;
    std::size_t n;
    bool sparse;
    bool valid;
    // The pattern's structure: full column pointers (n + 1) and row indices.
    std::vector<std::size_t> columnStart;
    std::vector<std::size_t> rowIndex;
    // Columns of each group, group g at groupColumns[groupStart[g] .. groupStart[g + 1]).
    std::vector<std::size_t> groupStart;
    std::vector<std::size_t> groupColumns;
    // Work storage, sized at construction.
    Vector f0;
    Vector f1;
    Vector yPerturbed;
    Vector increment;
};

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
