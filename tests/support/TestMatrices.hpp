#pragma once
// Sparse matrices shared by the tests and the benchmarks.
#include <cstddef>
#include <string>

#include "tarsk/kernel/util/Matrix.hpp"
#include "tarsk/kernel/util/MatrixFactor.hpp"
#include "tarsk/kernel/util/Vector.hpp"
#include "vantreo/system/Exceptions.hpp"

namespace test_matrices {

using tarsk::kernel::util::CompressedMatrix;

// The five-point Laplacian on an nx by ny grid (Dirichlet boundary), stored column by column
// with the given diagonal and neighbour values.
inline CompressedMatrix laplacian2d(std::size_t nx, std::size_t ny, double diagonal = 4.0,
                                    double neighbour = -1.0)
{
    const std::size_t n = nx * ny;
    CompressedMatrix a(n, n, 5 * n);
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t x = j % nx;
        const std::size_t y = j / nx;
        if (y > 0) a.push_back(j - nx, j, neighbour);
        if (x > 0) a.push_back(j - 1, j, neighbour);
        a.push_back(j, j, diagonal);
        if (x + 1 < nx) a.push_back(j + 1, j, neighbour);
        if (y + 1 < ny) a.push_back(j + nx, j, neighbour);
    }
    return a;
}

// The n by n identity with its n diagonal entries stored.
inline CompressedMatrix compressedIdentity(std::size_t n)
{
    CompressedMatrix m(n, n, n);
    for (std::size_t i = 0; i < n; ++i) m.push_back(i, i, 1.0);
    return m;
}

// The identifier of the SimpleException that factor.solve(x, b) throws; empty when it solves.
inline std::string identifierOfSolve(tarsk::kernel::util::MatrixFactor& factor, tarsk::kernel::util::Vector& x,
                                     const tarsk::kernel::util::Vector& b)
{
    try {
        factor.solve(x, b);
    } catch (const Vantreo::System::SimpleException& e) {
        return e.identifier();
    }
    return "";
}

}  // namespace test_matrices
