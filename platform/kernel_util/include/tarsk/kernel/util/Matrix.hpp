#pragma once
#include <cstddef>

#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/matrix_sparse.hpp>
#include <boost/numeric/ublas/storage.hpp>
#include <boost/variant.hpp>

namespace tarsk {
namespace kernel {
namespace util {

// Dense column-major matrix.
typedef boost::numeric::ublas::matrix<double, boost::numeric::ublas::column_major,
                                      boost::numeric::ublas::array_adaptor<double>>
    DenseMatrix;

// Compressed sparse column matrix, index base 0; also the type of sparsity patterns.
typedef boost::numeric::ublas::compressed_matrix<double, boost::numeric::ublas::column_major, 0,
                                                 boost::numeric::ublas::array_adaptor<std::size_t>,
                                                 boost::numeric::ublas::array_adaptor<double>>
    CompressedMatrix;

// The library's matrix: alternative 0 dense, alternative 1 compressed (the order is fixed).
typedef boost::variant<DenseMatrix, CompressedMatrix> Matrix;

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
