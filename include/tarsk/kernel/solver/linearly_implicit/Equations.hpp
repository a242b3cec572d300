#pragma once
// The problem record M(t,y) y' = f(t,y) and its mass, Jacobian and dM/dy records.
#include <cstddef>
#include <utility>

#include "tarsk/kernel/util/BoostFunction.hpp"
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

// How a mass matrix depends on (t, y).
namespace MassKind {
constexpr int Constant = 0;
constexpr int TimeDependent = 1;
constexpr int StateDependent = 2;
}  // namespace MassKind

// How a mass, Jacobian or dM/dy record delivers its matrix: a constant, values written into a prepared work
// matrix, or a whole Matrix set by the callable.
namespace SpecForm {
constexpr int Constant = 0;
constexpr int Values = 1;
constexpr int Matrix = 2;
}  // namespace SpecForm

// The mass matrix M(t, y). The pattern is read only for the values forms (alternatives 1 and
// 2): without stored entries, whatever its shape, the work matrix is dense n by n; otherwise
// the work matrix is a copy of the pattern whose stored entries the callable fills.
struct MassSpec {
    typedef boost::variant<Matrix, TimeValuesFcn, ValuesFcn, TimeMatrixFcn, MatrixFcn> Value;

    Value value;
    CompressedMatrix pattern;

    MassSpec() : value(), pattern() {}
    explicit MassSpec(const Matrix& m) : value(m), pattern() {}
    explicit MassSpec(TimeValuesFcn fn, CompressedMatrix sparsity = CompressedMatrix())
        : value(fn), pattern(sparsity)
    {
    }
    explicit MassSpec(ValuesFcn fn, CompressedMatrix sparsity = CompressedMatrix())
        : value(fn), pattern(sparsity)
    {
    }
    explicit MassSpec(TimeMatrixFcn fn) : value(fn), pattern() {}
    explicit MassSpec(MatrixFcn fn) : value(fn), pattern() {}
};

// The Jacobian df/dy.
struct JacobianSpec {
    typedef boost::variant<Matrix, ValuesFcn, MatrixFcn> Value;

    Value value;
    CompressedMatrix pattern;

    JacobianSpec() : value(), pattern() {}
    explicit JacobianSpec(const Matrix& m) : value(m), pattern() {}
    explicit JacobianSpec(ValuesFcn fn, CompressedMatrix sparsity = CompressedMatrix())
        : value(fn), pattern(sparsity)
    {
    }
    explicit JacobianSpec(MatrixFcn fn) : value(fn), pattern() {}
};

// d(M(t, y) v)/dy for a vector v.
struct MvJacobianSpec {
    typedef boost::variant<Matrix, MvValuesFcn, MvMatrixFcn> Value;

    Value value;
    CompressedMatrix pattern;

    MvJacobianSpec() : value(), pattern() {}
    explicit MvJacobianSpec(const Matrix& m) : value(m), pattern() {}
    explicit MvJacobianSpec(MvValuesFcn fn, CompressedMatrix sparsity = CompressedMatrix())
        : value(fn), pattern(sparsity)
    {
    }
    explicit MvJacobianSpec(MvMatrixFcn fn) : value(fn), pattern() {}
};

// The problem. Every member defaults to Unset; a host fills it by assignment, e.g.
// eq.numEquations = std::size_t(3); eq.f = ValuesFcn(myF);
// The accessors throw boost::bad_get on an unset member.
struct Equations {
    boost::variant<Unset, std::size_t> numEquations;
    boost::variant<Unset, ValuesFcn> f;
    boost::variant<Unset, AbsTolFcn> absTol;
    boost::variant<Unset, MassSpec> mass;
    boost::variant<Unset, JacobianSpec> jacobian;
    boost::variant<Unset, MvJacobianSpec> mvJacobian;
    boost::variant<Unset, ProjectionFcn> projection;

    ValuesFcn& getF() { return boost::get<ValuesFcn>(f); }
    const ValuesFcn& getF() const { return boost::get<ValuesFcn>(f); }
    AbsTolFcn& getAbsTol() { return boost::get<AbsTolFcn>(absTol); }
    const AbsTolFcn& getAbsTol() const { return boost::get<AbsTolFcn>(absTol); }
    MassSpec& getMass() { return boost::get<MassSpec>(mass); }
    const MassSpec& getMass() const { return boost::get<MassSpec>(mass); }
    JacobianSpec& getJacobian() { return boost::get<JacobianSpec>(jacobian); }
    const JacobianSpec& getJacobian() const { return boost::get<JacobianSpec>(jacobian); }
    MvJacobianSpec& getMvJacobian() { return boost::get<MvJacobianSpec>(mvJacobian); }
    const MvJacobianSpec& getMvJacobian() const { return boost::get<MvJacobianSpec>(mvJacobian); }
    ProjectionFcn& getProjection() { return boost::get<ProjectionFcn>(projection); }
    const ProjectionFcn& getProjection() const { return boost::get<ProjectionFcn>(projection); }

    bool hasAbsTol() const { return absTol.which() == 1; }
    bool hasMass() const { return mass.which() == 1; }
    bool hasJacobian() const { return jacobian.which() == 1; }
    bool hasMvJacobian() const { return mvJacobian.which() == 1; }
    bool hasProjection() const { return projection.which() == 1; }
};

// (MassKind, SpecForm) of a mass record, from the alternative it holds.
struct MassSpecKindVisitor : public boost::static_visitor<std::pair<int, int>> {
    std::pair<int, int> operator()(const Matrix&) const
    {
        return std::make_pair(MassKind::Constant, SpecForm::Constant);
    }
    std::pair<int, int> operator()(const TimeValuesFcn&) const
    {
        return std::make_pair(MassKind::TimeDependent, SpecForm::Values);
    }
    std::pair<int, int> operator()(const ValuesFcn&) const
    {
        return std::make_pair(MassKind::StateDependent, SpecForm::Values);
    }
    std::pair<int, int> operator()(const TimeMatrixFcn&) const
    {
        return std::make_pair(MassKind::TimeDependent, SpecForm::Matrix);
    }
    std::pair<int, int> operator()(const MatrixFcn&) const
    {
        return std::make_pair(MassKind::StateDependent, SpecForm::Matrix);
    }
};

// (constant, fixed structure) of a Jacobian record.
struct JacobianSpecKindVisitor : public boost::static_visitor<std::pair<bool, bool>> {
    std::pair<bool, bool> operator()(const Matrix&) const { return std::make_pair(true, true); }
    std::pair<bool, bool> operator()(const ValuesFcn&) const { return std::make_pair(false, true); }
    std::pair<bool, bool> operator()(const MatrixFcn&) const { return std::make_pair(false, false); }
};

// (constant, fixed structure) of a dM/dy record.
struct MvJacobianSpecKindVisitor : public boost::static_visitor<std::pair<bool, bool>> {
    std::pair<bool, bool> operator()(const Matrix&) const { return std::make_pair(true, true); }
    std::pair<bool, bool> operator()(const MvValuesFcn&) const { return std::make_pair(false, true); }
    std::pair<bool, bool> operator()(const MvMatrixFcn&) const { return std::make_pair(false, false); }
};

inline std::pair<int, int> massSpecKind(const MassSpec& spec)
{
    return boost::apply_visitor(MassSpecKindVisitor(), spec.value);
}
inline std::pair<bool, bool> jacobianSpecKind(const JacobianSpec& spec)
{
    return boost::apply_visitor(JacobianSpecKindVisitor(), spec.value);
}
inline std::pair<bool, bool> mvJacobianSpecKind(const MvJacobianSpec& spec)
{
    return boost::apply_visitor(MvJacobianSpecKindVisitor(), spec.value);
}

inline bool isConstant(const MassSpec& spec) { return spec.value.which() == 0; }
inline bool isConstant(const JacobianSpec& spec) { return spec.value.which() == 0; }
inline bool isConstant(const MvJacobianSpec& spec) { return spec.value.which() == 0; }

inline bool isTimeDependent(const MassSpec& spec)
{
    return massSpecKind(spec).first == MassKind::TimeDependent;
}
inline bool isStateDependent(const MassSpec& spec)
{
    return massSpecKind(spec).first == MassKind::StateDependent;
}

inline bool hasFixedStructure(const MassSpec& spec) { return massSpecKind(spec).second != SpecForm::Matrix; }
inline bool hasFixedStructure(const JacobianSpec& spec) { return jacobianSpecKind(spec).second; }
inline bool hasFixedStructure(const MvJacobianSpec& spec) { return mvJacobianSpecKind(spec).second; }

}  // namespace linearly_implicit
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
