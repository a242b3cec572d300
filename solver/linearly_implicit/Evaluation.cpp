#include "linearly_implicit/Evaluation.hpp"

#include <optional>

#include "linearly_implicit/MatrixOps.hpp"

namespace tarsk {
namespace kernel {
namespace solver {
namespace linearly_implicit {

namespace {

// The vectors handed to values-form callables as views, one per nesting level of
// evaluations on this thread (a callable may evaluate another problem), so that an
// evaluation allocates nothing once its level has been used. Deeper nesting takes a vector
// of its own.
constexpr std::size_t VIEW_POOL_SIZE = 8;

struct ViewPool {
    Vector views[VIEW_POOL_SIZE];
    std::size_t depth = 0;
};

thread_local ViewPool viewPool;

double viewParking = 0.0;

// A view over the stored values of one work matrix for the length of one call.
class ViewLease {
public:
    explicit ViewLease(Matrix& m) : pool(viewPool), view(nullptr)
    {
        if (pool.depth < VIEW_POOL_SIZE) {
            view = &pool.views[pool.depth];
        } else {
            own.emplace();
            view = &*own;
        }
        ++pool.depth;
        bindValuesView(*view, m);
    }
    ~ViewLease()
    {
        // Frees storage that a callable may have swapped in and drops the pointer into the
        // matrix.
        view->data().resize(0, &viewParking);
        --pool.depth;
    }
    ViewLease(const ViewLease&) = delete;
    ViewLease& operator=(const ViewLease&) = delete;

    Vector& get() { return *view; }

private:
    ViewPool& pool;
    std::optional<Vector> own;
    Vector* view;
};

// Calls a values-form callable on a view of out's stored values and applies the rule for a
// view that the callable replaced.
template <class Call>
int evaluateValues(Matrix& out, const Call& call)
{
    ViewLease lease(out);
    const int status = call(lease.get());
    if (!restoreDetachedView(lease.get(), out)) return status != 0 ? status : MALFORMED_RESULT;
    return status;
}

void initValuesForm(const CompressedMatrix& pattern, Matrix& out, std::size_t n)
{
    // A pattern without stored entries, whatever its shape, means dense n by n. Its values are
    // set to 0 so that nothing undefined is ever read before the first evaluation.
    if (pattern.nnz() == 0) {
        out = DenseMatrix(n, n, 0.0);
    } else {
        out = pattern;
    }
}

// Jacobian and dM/dy records: alternative 0 constant, 1 values form, 2 Matrix form.
template <class Spec>
void initDerivativeValue(const Spec& spec, Matrix& out, std::size_t n)
{
    switch (spec.value.which()) {
    case 0:
        out = boost::get<Matrix>(spec.value);
        break;
    case 1:
        initValuesForm(spec.pattern, out, n);
        break;
    default:
        out = DenseMatrix(0, 0);
        break;
    }
}

int checked(int status, const Matrix& out, std::size_t n)
{
    if (status != 0) return status;
    return isWellFormed(out, n) ? 0 : MALFORMED_RESULT;
}

}  // namespace

void initMassValue(const MassSpec& spec, Matrix& out, std::size_t n)
{
    switch (massSpecKind(spec).second) {
    case SpecForm::Constant:
        out = boost::get<Matrix>(spec.value);
        break;
    case SpecForm::Values:
        initValuesForm(spec.pattern, out, n);
        break;
    default:
        out = DenseMatrix(0, 0);
        break;
    }
}

void initJacobianValue(const JacobianSpec& spec, Matrix& out, std::size_t n)
{
    initDerivativeValue(spec, out, n);
}

void initMvJacobianValue(const MvJacobianSpec& spec, Matrix& out, std::size_t n)
{
    initDerivativeValue(spec, out, n);
}

int evaluateMass(const MassSpec& spec, Matrix& out, double t, const Vector& y)
{
    switch (spec.value.which()) {
    case 0:
        out = boost::get<Matrix>(spec.value);
        return 0;
    case 1: {
        const TimeValuesFcn fn = boost::get<TimeValuesFcn>(spec.value);
        return evaluateValues(out, [&](Vector& values) { return fn(values, t); });
    }
    case 2: {
        const ValuesFcn fn = boost::get<ValuesFcn>(spec.value);
        return evaluateValues(out, [&](Vector& values) { return fn(values, t, y); });
    }
    case 3: {
        const TimeMatrixFcn fn = boost::get<TimeMatrixFcn>(spec.value);
        return fn(out, t);
    }
    default: {
        const MatrixFcn fn = boost::get<MatrixFcn>(spec.value);
        return fn(out, t, y);
    }
    }
}

int evaluateJacobian(const JacobianSpec& spec, Matrix& out, double t, const Vector& y)
{
    switch (spec.value.which()) {
    case 0:
        out = boost::get<Matrix>(spec.value);
        return 0;
    case 1: {
        const ValuesFcn fn = boost::get<ValuesFcn>(spec.value);
        return evaluateValues(out, [&](Vector& values) { return fn(values, t, y); });
    }
    default: {
        const MatrixFcn fn = boost::get<MatrixFcn>(spec.value);
        return fn(out, t, y);
    }
    }
}

int evaluateMvJacobian(const MvJacobianSpec& spec, Matrix& out, double t, const Vector& y,
                       const Vector& v)
{
    switch (spec.value.which()) {
    case 0:
        out = boost::get<Matrix>(spec.value);
        return 0;
    case 1: {
        const MvValuesFcn fn = boost::get<MvValuesFcn>(spec.value);
        return evaluateValues(out, [&](Vector& values) { return fn(values, t, y, v); });
    }
    default: {
        const MvMatrixFcn fn = boost::get<MvMatrixFcn>(spec.value);
        return fn(out, t, y, v);
    }
    }
}

int evaluateMass(const MassSpec& spec, Matrix& out, double t, const Vector& y, std::size_t n)
{
    return checked(evaluateMass(spec, out, t, y), out, n);
}

int evaluateJacobian(const JacobianSpec& spec, Matrix& out, double t, const Vector& y,
                     std::size_t n)
{
    return checked(evaluateJacobian(spec, out, t, y), out, n);
}

int evaluateMvJacobian(const MvJacobianSpec& spec, Matrix& out, double t, const Vector& y,
                       const Vector& v, std::size_t n)
{
    return checked(evaluateMvJacobian(spec, out, t, y, v), out, n);
}

}  // namespace linearly_implicit
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
