#pragma once
// The LU of compressed matrices whose patterns fill in much (2-D and 3-D grids): UMFPACK over
// BLAS with a nested-dissection ordering, and the rule that chooses it over KLU. Internal to
// the library.
#include <cstddef>
#include <memory>

#include "tarsk/kernel/util/Matrix.hpp"
#include "tarsk/kernel/util/MatrixFactor.hpp"
#include "tarsk/kernel/util/Vector.hpp"

namespace tarsk {
namespace kernel {
namespace util {
namespace detail {

// Whether a pattern of order n with `stored` entries is factorised by UMFPACK rather than KLU,
// from the estimates of KLU's analysis with AMD: lnz and unz, the entries of L and U (with
// their diagonals), and flops, the work of one factorisation.
bool prefersUmfpack(std::size_t n, std::size_t stored, double lnz, double unz, double flops);

// The UMFPACK factor of a (checked, non-empty) compressed matrix: its pattern analysed and its
// values factorised.
std::unique_ptr<MatrixFactor> createUmfpackFactor(const CompressedMatrix& a);

// Whether a pattern of order n may be factorised by UMFPACK; when not, prefersUmfpack is false
// for every pattern of that order.
bool mayPreferUmfpack(std::size_t n);
// An UMFPACK factor that holds no factorisation yet, with the storage for a matrix of order n
// with at most capacity stored entries; factoriseReserved analyses and factorises a in it.
std::unique_ptr<MatrixFactor> reserveUmfpackFactor(std::size_t n, std::size_t capacity);
// false (nothing done) when a does not fit the reservation or factor is not such a factor.
bool factoriseReserved(MatrixFactor& factor, const CompressedMatrix& a);

// What MatrixFactor.cpp shares with the UMFPACK factor: the counts of the test seam and the
// reporting of a factorisation that failed.
void countRefactorisation();
// Counts a solve, checks the sizes of x and b against the order n and puts b into x.
void beginSolve(std::size_t n, Vector& x, const Vector& b);
[[noreturn]] void reportFactorFailed();
[[noreturn]] void reportSolveFailed();

}  // namespace detail
}  // namespace util
}  // namespace kernel
}  // namespace tarsk
