#pragma once
// Every message identifier of the library, for tests that go over all of them.
#include <string>

#include "tarsk/res/MessageIds.hpp"

// X(namespace, class) for the default-constructed identifiers.
#define TARSK_DEFAULT_MSGIDS(X)                              \
    X(Solver, MissingCloneFunction)                          \
    X(Solver, MissingInterpolateFunction)                    \
    X(Solver, MiterSolveWithoutUpdate)                       \
    X(Solver, NoJacobianSpecification)                       \
    X(Solver, InitialConditionsIncorrectSize)                \
    X(EXPLICITRK, StepWithoutReset)                          \
    X(EXPLICITRK, StepSize0)                                 \
    X(EXPLICITRK, StepInconsistentDirection)                 \
    X(EXPLICITRK, InvalidMaxStepSize)                        \
    X(EXPLICITRK, InvalidStepSize)                           \
    X(EXPLICITRK, AbsTolIncorrectSize)                       \
    X(VARIABLENDF, StepWithoutReset)                         \
    X(VARIABLENDF, StepSize0)                                \
    X(VARIABLENDF, StepInconsistentDirection)                \
    X(VARIABLENDF, IntegrationToleranceNotMet)               \
    X(VARIABLENDF, InterpolateInvalidDerivativeOrder)        \
    X(VARIABLENDF, InterpolateWithoutReset)                  \
    X(VARIABLENDF, RelTolTooSmall)                           \
    X(VARIABLENDF, InvalidMaxStepSize)                       \
    X(VARIABLENDF, InvalidStepSize)                          \
    X(VARIABLENDF, AbsTolIncorrectSize)                      \
    X(VARIABLENDF, InvalidMaxOrder)                          \
    X(VARIABLENDF, UnableToEvaluateMassMatrix)               \
    X(VARIABLENDF, UnableToEvaluateJacobian)                 \
    X(VARIABLENDF, UnableToEvaluateMvJacobian)               \
    X(TRAPEZOIDRULE, StepWithoutReset)                       \
    X(TRAPEZOIDRULE, StepSize0)                              \
    X(TRAPEZOIDRULE, StepInconsistentDirection)              \
    X(TRAPEZOIDRULE, IntegrationToleranceNotMet)             \
    X(TRAPEZOIDRULE, InterpolateInvalidDerivativeOrder)      \
    X(TRAPEZOIDRULE, InterpolateWithoutReset)                \
    X(TRAPEZOIDRULE, RelTolTooSmall)                         \
    X(TRAPEZOIDRULE, InvalidMaxStepSize)                     \
    X(TRAPEZOIDRULE, InvalidStepSize)                        \
    X(TRAPEZOIDRULE, AbsTolIncorrectSize)                    \
    X(TRAPEZOIDRULE, UnableToEvaluateMassMatrix)             \
    X(TRAPEZOIDRULE, UnableToEvaluateJacobian)               \
    X(TRAPEZOIDRULE, UnableToEvaluateMvJacobian)

// X(namespace, class, constructor arguments...) for the identifiers built from texts.
#define TARSK_TEXT_MSGIDS(X)                                                   \
    X(Solver, InvalidTime, "nan")                                              \
    X(EXPLICITRK, IntegrationToleranceNotMet, "0.001", "1e-10")                \
    X(EXPLICITRK, InterpolateInvalidDerivativeOrder, "2", "0.5")               \
    X(EXPLICITRK, InterpolateWithoutReset, "0.25")                             \
    X(EXPLICITRK, RelTolTooSmall, "-1e-20", "2e-14")
