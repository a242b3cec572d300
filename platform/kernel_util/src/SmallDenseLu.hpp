#pragma once
// Internal to libvntarsk_kernel_util (and its tests): the written-out small dense LU.
#include <algorithm>
#include <cfloat>
#include <cmath>

namespace tarsk {
namespace kernel {
namespace util {

// LU factorisation with partial pivoting and its solve for small dense orders, written out:
// on so small a matrix the calls into LAPACK and BLAS (argument checks, character
// comparisons, the recursion's calls) cost more than the arithmetic. Each routine performs
// the operations of its reference LAPACK or BLAS namesake in the same order (dgetrf2's
// recursive column split, idamax's first largest magnitude, dscal by the reciprocal pivot,
// dlaswp, dtrsm, dgemm; dgetrs's interchanges and two substitutions), so that the results
// are bit for bit those of the reference LAPACK. A file that includes this one is compiled
// without contraction of a*b + c into fused multiply-adds (-ffp-contract=off), which the
// reference libraries do not use either.
// Matrices are column-major with leading dimension ld; pivots are 1-based, as LAPACK's.
namespace small_lu {

// Index (0-based) of the first entry of largest magnitude (idamax).
inline int largest(int m, const double* x)
{
    int best = 0;
    double max = std::fabs(x[0]);
    for (int i = 1; i < m; ++i) {
        if (std::fabs(x[i]) > max) {
            best = i;
            max = std::fabs(x[i]);
        }
    }
    return best;
}

// Interchanges rows k1 .. k2 (1-based) of the ncols columns of a with the rows pivots names
// (dlaswp, forward).
inline void interchange(int ncols, double* a, int ld, int k1, int k2, const int* pivots)
{
    for (int i = k1 - 1; i < k2; ++i) {
        const int p = pivots[i] - 1;
        if (p == i) continue;
        for (int j = 0; j < ncols; ++j) std::swap(a[i + j * ld], a[p + j * ld]);
    }
}

// b := inv(L) b for the m by m unit lower triangle of a and the ncols columns of b (dtrsm
// left, lower, no transpose, unit diagonal, alpha 1).
inline void lowerUnitSolve(int m, int ncols, const double* a, int ld, double* b, int ldb)
{
    for (int j = 0; j < ncols; ++j) {
        double* bj = b + j * ldb;
        for (int k = 0; k < m; ++k) {
            if (bj[k] == 0.0) continue;
            const double bk = bj[k];
            const double* ak = a + k * ld;
            for (int i = k + 1; i < m; ++i) bj[i] = bj[i] - bk * ak[i];
        }
    }
}

// b := inv(U) b for the upper triangle of a and one column b (dtrsm left, upper, no
// transpose, non-unit diagonal, alpha 1).
inline void upperSolve(int m, const double* a, int ld, double* b)
{
    for (int k = m - 1; k >= 0; --k) {
        if (b[k] == 0.0) continue;
        const double* ak = a + k * ld;
        b[k] = b[k] / ak[k];
        const double bk = b[k];
        for (int i = 0; i < k; ++i) b[i] = b[i] - bk * ak[i];
    }
}

// c := c - a b for the m by k block a, the k by ncols block b and the m by ncols block c
// (dgemm no transposes, alpha -1, beta 1: the column of c takes the products of the columns
// of a in turn, each scaled by -b(l, j)).
inline void subtractProduct(int m, int ncols, int k, const double* a, const double* b, double* c, int ld)
{
    for (int j = 0; j < ncols; ++j) {
        double* cj = c + j * ld;
        const double* bj = b + j * ld;
        for (int l = 0; l < k; ++l) {
            const double t = -1.0 * bj[l];
            const double* al = a + l * ld;
            for (int i = 0; i < m; ++i) cj[i] = cj[i] + t * al[i];
        }
    }
}

// LU factorisation with partial pivoting of the m by ncols block a (dgetrf2); returns info:
// 0, or the 1-based index of the first exactly zero pivot.
inline int factorise(int m, int ncols, double* a, int ld, int* pivots)
{
    if (m == 0 || ncols == 0) return 0;
    int info = 0;
    if (m == 1) {
        pivots[0] = 1;
        if (a[0] == 0.0) info = 1;
    } else if (ncols == 1) {
        const int p = largest(m, a);
        pivots[0] = p + 1;
        if (a[p] != 0.0) {
            if (p != 0) std::swap(a[0], a[p]);
            if (std::fabs(a[0]) >= DBL_MIN) {
                const double r = 1.0 / a[0];
                for (int i = 1; i < m; ++i) a[i] = r * a[i];
            } else {
                for (int i = 1; i < m; ++i) a[i] = a[i] / a[0];
            }
        } else {
            info = 1;
        }
    } else {
        const int mn = std::min(m, ncols);
        const int n1 = mn / 2;
        const int n2 = ncols - n1;
        int inner = factorise(m, n1, a, ld, pivots);
        if (info == 0 && inner > 0) info = inner;
        double* a12 = a + n1 * ld;
        interchange(n2, a12, ld, 1, n1, pivots);
        lowerUnitSolve(n1, n2, a, ld, a12, ld);
        subtractProduct(m - n1, n2, n1, a + n1, a12, a12 + n1, ld);
        inner = factorise(m - n1, n2, a12 + n1, ld, pivots + n1);
        if (info == 0 && inner > 0) info = inner + n1;
        for (int i = n1; i < mn; ++i) pivots[i] += n1;
        interchange(n1, a, ld, n1 + 1, mn, pivots);
    }
    return info;
}

// x := A^-1 x with the factors and pivots of factorise (dgetrs, no transpose, one column).
inline void solve(int n, const double* lu, const int* pivots, double* x)
{
    interchange(1, x, n, 1, n, pivots);
    lowerUnitSolve(n, 1, lu, n, x, n);
    upperSolve(n, lu, n, x);
}

// The routines above with their counts known at compile time (the leading dimension ld
// stays a variable), with the same operations in the same order: the loops then have fixed
// counts and are written out by the compiler.
template <int NCOLS, int K1, int K2>
inline void interchangeFixed(double* a, int ld, const int* pivots)
{
#pragma GCC unroll 16
    for (int i = K1 - 1; i < K2; ++i) {
        const int p = pivots[i] - 1;
        if (p == i) continue;
#pragma GCC unroll 16
        for (int j = 0; j < NCOLS; ++j) std::swap(a[i + j * ld], a[p + j * ld]);
    }
}

template <int M, int NCOLS>
inline void lowerUnitSolveFixed(const double* a, int ld, double* b)
{
#pragma GCC unroll 16
    for (int j = 0; j < NCOLS; ++j) {
        double* bj = b + j * ld;
#pragma GCC unroll 16
        for (int k = 0; k < M; ++k) {
            if (bj[k] == 0.0) continue;
            const double bk = bj[k];
            const double* ak = a + k * ld;
#pragma GCC unroll 16
            for (int i = k + 1; i < M; ++i) bj[i] = bj[i] - bk * ak[i];
        }
    }
}

template <int M, int NCOLS, int K>
inline void subtractProductFixed(const double* a, const double* b, double* c, int ld)
{
#pragma GCC unroll 16
    for (int j = 0; j < NCOLS; ++j) {
        double* cj = c + j * ld;
        const double* bj = b + j * ld;
#pragma GCC unroll 16
        for (int l = 0; l < K; ++l) {
            const double t = -1.0 * bj[l];
            const double* al = a + l * ld;
#pragma GCC unroll 16
            for (int i = 0; i < M; ++i) cj[i] = cj[i] + t * al[i];
        }
    }
}

template <int M, int NCOLS>
inline int factoriseFixed(double* a, int ld, int* pivots)
{
    if constexpr (M == 0 || NCOLS == 0) {
        return 0;
    } else if constexpr (M == 1) {
        pivots[0] = 1;
        return a[0] == 0.0 ? 1 : 0;
    } else if constexpr (NCOLS == 1) {
        const int p = largest(M, a);
        pivots[0] = p + 1;
        if (a[p] == 0.0) return 1;
        if (p != 0) std::swap(a[0], a[p]);
        if (std::fabs(a[0]) >= DBL_MIN) {
            const double r = 1.0 / a[0];
#pragma GCC unroll 16
            for (int i = 1; i < M; ++i) a[i] = r * a[i];
        } else {
#pragma GCC unroll 16
            for (int i = 1; i < M; ++i) a[i] = a[i] / a[0];
        }
        return 0;
    } else {
        constexpr int MN = M < NCOLS ? M : NCOLS;
        constexpr int N1 = MN / 2;
        constexpr int N2 = NCOLS - N1;
        int info = 0;
        int inner = factoriseFixed<M, N1>(a, ld, pivots);
        if (info == 0 && inner > 0) info = inner;
        double* a12 = a + N1 * ld;
        interchangeFixed<N2, 1, N1>(a12, ld, pivots);
        lowerUnitSolveFixed<N1, N2>(a, ld, a12);
        subtractProductFixed<M - N1, N2, N1>(a + N1, a12, a12 + N1, ld);
        inner = factoriseFixed<M - N1, N2>(a12 + N1, ld, pivots + N1);
        if (info == 0 && inner > 0) info = inner + N1;
#pragma GCC unroll 16
        for (int i = N1; i < MN; ++i) pivots[i] += N1;
        interchangeFixed<N1, N1 + 1, MN>(a, ld, pivots);
        return info;
    }
}

// factorise of the n by n matrix a (leading dimension n) through factoriseFixed for the
// orders 1 to 16, with info in info; false, doing nothing, for any other order.
inline bool factoriseWrittenOut(int n, double* a, int* pivots, int& info)
{
    switch (n) {
    case 1: info = factoriseFixed<1, 1>(a, n, pivots); return true;
    case 2: info = factoriseFixed<2, 2>(a, n, pivots); return true;
    case 3: info = factoriseFixed<3, 3>(a, n, pivots); return true;
    case 4: info = factoriseFixed<4, 4>(a, n, pivots); return true;
    case 5: info = factoriseFixed<5, 5>(a, n, pivots); return true;
    case 6: info = factoriseFixed<6, 6>(a, n, pivots); return true;
    case 7: info = factoriseFixed<7, 7>(a, n, pivots); return true;
    case 8: info = factoriseFixed<8, 8>(a, n, pivots); return true;
    case 9: info = factoriseFixed<9, 9>(a, n, pivots); return true;
    case 10: info = factoriseFixed<10, 10>(a, n, pivots); return true;
    case 11: info = factoriseFixed<11, 11>(a, n, pivots); return true;
    case 12: info = factoriseFixed<12, 12>(a, n, pivots); return true;
    case 13: info = factoriseFixed<13, 13>(a, n, pivots); return true;
    case 14: info = factoriseFixed<14, 14>(a, n, pivots); return true;
    case 15: info = factoriseFixed<15, 15>(a, n, pivots); return true;
    case 16: info = factoriseFixed<16, 16>(a, n, pivots); return true;
    default: return false;
    }
}

// solve for the order N known at compile time.
template <int N>
inline void solveFixed(const double* lu, const int* pivots, double* x)
{
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) {
        const int p = pivots[i] - 1;
        if (p != i) std::swap(x[i], x[p]);
    }
#pragma GCC unroll 16
    for (int k = 0; k < N; ++k) {
        if (x[k] == 0.0) continue;
        const double xk = x[k];
        const double* ak = lu + k * N;
#pragma GCC unroll 16
        for (int i = k + 1; i < N; ++i) x[i] = x[i] - xk * ak[i];
    }
#pragma GCC unroll 16
    for (int k = N - 1; k >= 0; --k) {
        if (x[k] == 0.0) continue;
        const double* ak = lu + k * N;
        x[k] = x[k] / ak[k];
        const double xk = x[k];
#pragma GCC unroll 16
        for (int i = 0; i < k; ++i) x[i] = x[i] - xk * ak[i];
    }
}

// solve through solveFixed for the orders 1 to 16; false, doing nothing, for any other.
inline bool solveWrittenOut(int n, const double* lu, const int* pivots, double* x)
{
    switch (n) {
    case 1: solveFixed<1>(lu, pivots, x); return true;
    case 2: solveFixed<2>(lu, pivots, x); return true;
    case 3: solveFixed<3>(lu, pivots, x); return true;
    case 4: solveFixed<4>(lu, pivots, x); return true;
    case 5: solveFixed<5>(lu, pivots, x); return true;
    case 6: solveFixed<6>(lu, pivots, x); return true;
    case 7: solveFixed<7>(lu, pivots, x); return true;
    case 8: solveFixed<8>(lu, pivots, x); return true;
    case 9: solveFixed<9>(lu, pivots, x); return true;
    case 10: solveFixed<10>(lu, pivots, x); return true;
    case 11: solveFixed<11>(lu, pivots, x); return true;
    case 12: solveFixed<12>(lu, pivots, x); return true;
    case 13: solveFixed<13>(lu, pivots, x); return true;
    case 14: solveFixed<14>(lu, pivots, x); return true;
    case 15: solveFixed<15>(lu, pivots, x); return true;
    case 16: solveFixed<16>(lu, pivots, x); return true;
    default: return false;
    }
}

}  // namespace small_lu

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
