/*
 * Declares the message classes by macro, grouped in namespaces. Each macro use produces an
 * exported class derived from bq::i18n::BaseMsgID whose constructor, destructor and getName are
 * only declared, so a new entry also needs those three defined. The macros differ in how many
 * strings the constructor takes, and they are undefined at the end so that they do not leak into
 * including files.
 */
#pragma once
// Message identifiers of the Tarsk solver library, one class per condition. Their names are
// "Tarsk:<group>:<class>"; their English texts are registered in the catalogue at load.
#include <string>

#include "bq/i18n/BaseMsgID.hpp"
#include "tarsk/res/Export.hpp"

// The expansion ends in its own semicolon, so uses are written without one.
#define TARSK_MSGID(NAME)                                  \
    class VNTARSK_RES_API NAME : public bq::i18n::BaseMsgID { \
    public:                                                \
        NAME();                                            \
        ~NAME() override;                                  \
        std::string getName() const override;              \
    };

// A1 only names the constructor's parameter: InvalidTime takes one string called time.
#define TARSK_MSGID_1(NAME, A1)                            \
    class VNTARSK_RES_API NAME : public bq::i18n::BaseMsgID { \
    public:                                                \
        explicit NAME(const std::string& A1);              \
        ~NAME() override;                                  \
        std::string getName() const override;              \
    };

// Both arguments are strings, so the compiler cannot catch a swapped pair; keep to the order given
// in each use.
#define TARSK_MSGID_2(NAME, A1, A2)                               \
    class VNTARSK_RES_API NAME : public bq::i18n::BaseMsgID {        \
    public:                                                       \
        NAME(const std::string& A1, const std::string& A2);       \
        ~NAME() override;                                         \
        std::string getName() const override;                     \
    };

namespace Tarsk {

namespace Solver {
TARSK_MSGID(MissingCloneFunction)
TARSK_MSGID(MissingInterpolateFunction)
TARSK_MSGID(MiterSolveWithoutUpdate)
TARSK_MSGID(NoJacobianSpecification)
TARSK_MSGID(InitialConditionsIncorrectSize)
TARSK_MSGID_1(InvalidTime, time)
}  // namespace Solver

namespace EXPLICITRK {
TARSK_MSGID(StepWithoutReset)
TARSK_MSGID(StepSize0)
TARSK_MSGID(StepInconsistentDirection)
TARSK_MSGID_2(IntegrationToleranceNotMet, stepSize, minStepSize)
TARSK_MSGID_2(InterpolateInvalidDerivativeOrder, derivativeOrder, time)
TARSK_MSGID_1(InterpolateWithoutReset, time)
TARSK_MSGID_2(RelTolTooSmall, relTol, bound)
TARSK_MSGID(InvalidMaxStepSize)
TARSK_MSGID(InvalidStepSize)
TARSK_MSGID(AbsTolIncorrectSize)
}  // namespace EXPLICITRK

// The conditions the two stiff integrators share; each has its own classes.
#define TARSK_STIFF_MSGIDS                     \
    TARSK_MSGID(StepWithoutReset)              \
    TARSK_MSGID(StepSize0)                     \
    TARSK_MSGID(StepInconsistentDirection)     \
    TARSK_MSGID(IntegrationToleranceNotMet)    \
    TARSK_MSGID(InterpolateInvalidDerivativeOrder) \
    TARSK_MSGID(InterpolateWithoutReset)       \
    TARSK_MSGID(RelTolTooSmall)                \
    TARSK_MSGID(InvalidMaxStepSize)            \
    TARSK_MSGID(InvalidStepSize)               \
    TARSK_MSGID(AbsTolIncorrectSize)           \
    TARSK_MSGID(UnableToEvaluateMassMatrix)    \
    TARSK_MSGID(UnableToEvaluateJacobian)      \
    TARSK_MSGID(UnableToEvaluateMvJacobian)

namespace VARIABLENDF {
// Expands to thirteen classes of this namespace, so VARIABLENDF::StepSize0 and
// TRAPEZOIDRULE::StepSize0 are unrelated types. Unlike its EXPLICITRK namesake,
// IntegrationToleranceNotMet takes no arguments here.
TARSK_STIFF_MSGIDS
TARSK_MSGID(InvalidMaxOrder)
}  // namespace VARIABLENDF

namespace TRAPEZOIDRULE {
// The list is expanded here, not where it is defined, so TARSK_MSGID must still be defined at this
// point.
TARSK_STIFF_MSGIDS
}  // namespace TRAPEZOIDRULE

}  // namespace Tarsk

#undef TARSK_MSGID
#undef TARSK_MSGID_1
#undef TARSK_MSGID_2
#undef TARSK_STIFF_MSGIDS
