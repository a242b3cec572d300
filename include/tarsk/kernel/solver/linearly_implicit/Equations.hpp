#pragma once
// The problem record M(t,y) y' = f(t,y) and its specifications.
#include <cstddef>

#include <boost/function.hpp>
#include <boost/variant.hpp>

#include "tarsk/kernel/solver/Export.hpp"
#include "tarsk/kernel/util/Matrix.hpp"
#include "tarsk/kernel/util/Vector.hpp"

namespace tarsk {
namespace kernel {
namespace solver {

using util::CompressedMatrix;
using util::DenseMatrix;
using util::Matrix;
using util::Vector;

namespace linearly_implicit {

using util::CompressedMatrix;
using util::DenseMatrix;
using util::Matrix;
using util::Vector;

// Alternative 0 of every optional member: not set.
struct Unset {
};

typedef boost::function3<int, Vector&, double, const Vector&> ValuesFcn;
typedef boost::function2<int, Vector&, double> TimeValuesFcn;
typedef boost::function4<int, Vector&, double, const Vector&, const Vector&> MvValuesFcn;
typedef boost::function2<int, Matrix&, double> TimeMatrixFcn;
typedef boost::function3<int, Matrix&, double, const Vector&> MatrixFcn;
typedef boost::function4<int, Matrix&, double, const Vector&, const Vector&> MvMatrixFcn;
typedef boost::function3<void, Vector&, double, const Vector&> AbsTolFcn;
typedef boost::function2<void, Vector&, double> ProjectionFcn;

// (the specification records, the Equations struct and the kind operations follow)

}  // namespace linearly_implicit
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
