#include "linearly_implicit/ExplicitAdaptor.hpp"

#include <utility>

#include "IntegratorSupport.hpp"
#include "linearly_implicit/Evaluation.hpp"
#include "linearly_implicit/MatrixOps.hpp"

namespace tarsk {
namespace kernel {
namespace solver {
namespace linearly_implicit {

namespace {

// The work mass matrix before its first evaluation.
Matrix initialMassValue(const MassSpec& spec, std::size_t n)
{
    switch (massSpecKind(spec).second) {
    case SpecForm::Constant:
        return boost::get<Matrix>(spec.value);
    case SpecForm::Values:
        if (spec.pattern.nnz() > 0) return Matrix(spec.pattern);
        return Matrix(DenseMatrix(n, n, 0.0));
    default:
        // A Matrix-form callable receives an empty compressed matrix on its first call.
        return Matrix(CompressedMatrix(0, 0));
    }
}

}  // namespace

ExplicitAdaptor::ExplicitAdaptor(const Equations& equations)
    : f(boost::get<ValuesFcn>(equations.f)),
      mass(boost::get<MassSpec>(equations.mass)),
      massValue(DenseMatrix(0, 0)),
      work(boost::get<std::size_t>(equations.numEquations)),
      lastTime(INVALID_TIME),
      factor(),
      n(work.size()),
      massKind(massSpecKind(mass).first)
{
    massValue = initialMassValue(mass, n);
}

ExplicitAdaptor::ExplicitAdaptor(const ExplicitAdaptor& other)
    : f(other.f),
      mass(other.mass),
      massValue(other.massValue),
      work(other.work),
      lastTime(INVALID_TIME),
      factor(),
      n(other.n),
      massKind(other.massKind)
{
}

ExplicitAdaptor::~ExplicitAdaptor()
{
    factor.reset();
}

int ExplicitAdaptor::operator()(Vector& yp, double t, const Vector& y)
{
    int status;
    {
        // f writes into the adaptor's own work vector; one that resized it (and returned or
        // threw) has its size restored, and a resize that returned counts as a failed evaluation.
        support::SizeGuard guard(work, n);
        status = f(work, t, y);
        if (work.size() != n) return MALFORMED_RESULT;
    }
    if (status != 0) return status;

    bool refactorise;
    if (!factor) {
        refactorise = true;
    } else if (massKind == MassKind::Constant) {
        refactorise = false;
    } else if (massKind == MassKind::TimeDependent) {
        refactorise = !(lastTime == t);
    } else {
        refactorise = true;
    }

    if (refactorise) {
        // A constant is already in massValue. The evaluation runs a fresh copy of the stored
        // callable and takes back the values of a view that the callable replaced.
        if (massKind != MassKind::Constant) {
            const int massStatus = evaluateMass(mass, massValue, t, y);
            if (massStatus != 0) return massStatus;
        }
        // A mass of another shape, or a compressed one with inconsistent arrays, counts as a
        // failed evaluation and is never handed to the factorisation.
        if (!isWellFormed(massValue, n)) return MALFORMED_RESULT;
        std::unique_ptr<util::MatrixFactor> fresh = util::MatrixFactor::create(massValue);
        std::unique_ptr<util::MatrixFactor> old = std::move(factor);
        factor = std::move(fresh);
        lastTime = t;
        old.reset();
    }

    factor->solve(yp, work);
    return 0;
}

Equations makeExplicit(Equations problem)
{
    if (!problem.hasMass()) return problem;
    const ExplicitAdaptor adaptor(problem);
    problem.f = ValuesFcn(adaptor);
    problem.mass = Unset();
    problem.mvJacobian = Unset();
    problem.jacobian = Unset();
    return problem;
}

}  // namespace linearly_implicit
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
