/*
 * Gives the message identifier classes their constructors, destructors and names, and puts an
 * English text for them in the message catalogue at load. The DEF macros build a class's
 * identifier string from its namespace and class name, while the tables further down spell the
 * same strings by hand, so the two must agree letter for letter. Constructor arguments go to
 * BaseMsgID as strings, and their number matches the {0} and {1} placeholders in the text. A
 * static object at the end walks both tables once, so no caller has to start the registration.
 */
#include "tarsk/res/MessageIds.hpp"

#include "bq/i18n/MessageCatalog.hpp"

// The part common to the three DEF macros. The # operator quotes each name and adjacent literals
// merge, so (Solver, InvalidTime) yields "Tarsk:Solver:InvalidTime". Renaming a class or its
// namespace therefore changes the string at once, and the table entry has to be changed with it.
#define TARSK_MSGID_COMMON(NS, NAME)                                           \
    NS::NAME::~NAME() = default;                                               \
    std::string NS::NAME::getName() const { return "Tarsk:" #NS ":" #NAME; }

// For identifiers without arguments; their texts hold no placeholder.
#define TARSK_MSGID_DEF(NS, NAME) \
    NS::NAME::NAME() = default;   \
    TARSK_MSGID_COMMON(NS, NAME)

// For identifiers with one argument, which reaches BaseMsgID as a one-entry list and belongs to
// {0}.
#define TARSK_MSGID_DEF_1(NS, NAME) \
    NS::NAME::NAME(const std::string& a1) : BaseMsgID({a1}) {} \
    TARSK_MSGID_COMMON(NS, NAME)

// For identifiers with two arguments. Their order matters: a1 belongs to {0} and a2 to {1}, so
// RelTolTooSmall takes the refused tolerance first and the bound second.
#define TARSK_MSGID_DEF_2(NS, NAME)                                               \
    NS::NAME::NAME(const std::string& a1, const std::string& a2) : BaseMsgID({a1, a2}) {} \
    TARSK_MSGID_COMMON(NS, NAME)

namespace Tarsk {

// Each use expands to complete function definitions, hence no semicolon follows. The macro chosen
// has to fit both the constructor declared in the header and the placeholders of the text.
TARSK_MSGID_DEF(Solver, MissingCloneFunction)
TARSK_MSGID_DEF(Solver, MissingInterpolateFunction)
TARSK_MSGID_DEF(Solver, MiterSolveWithoutUpdate)
TARSK_MSGID_DEF(Solver, NoJacobianSpecification)
TARSK_MSGID_DEF(Solver, InitialConditionsIncorrectSize)
TARSK_MSGID_DEF_1(Solver, InvalidTime)

TARSK_MSGID_DEF(EXPLICITRK, StepWithoutReset)
TARSK_MSGID_DEF(EXPLICITRK, StepSize0)
TARSK_MSGID_DEF(EXPLICITRK, StepInconsistentDirection)
TARSK_MSGID_DEF_2(EXPLICITRK, IntegrationToleranceNotMet)
TARSK_MSGID_DEF_2(EXPLICITRK, InterpolateInvalidDerivativeOrder)
TARSK_MSGID_DEF_1(EXPLICITRK, InterpolateWithoutReset)
TARSK_MSGID_DEF_2(EXPLICITRK, RelTolTooSmall)
TARSK_MSGID_DEF(EXPLICITRK, InvalidMaxStepSize)
TARSK_MSGID_DEF(EXPLICITRK, InvalidStepSize)
TARSK_MSGID_DEF(EXPLICITRK, AbsTolIncorrectSize)

#define TARSK_STIFF_COMMON(NS)                          \
    TARSK_MSGID_DEF(NS, StepWithoutReset)               \
    TARSK_MSGID_DEF(NS, StepSize0)                      \
    TARSK_MSGID_DEF(NS, StepInconsistentDirection)      \
    TARSK_MSGID_DEF(NS, IntegrationToleranceNotMet)     \
    TARSK_MSGID_DEF(NS, InterpolateInvalidDerivativeOrder) \
    TARSK_MSGID_DEF(NS, InterpolateWithoutReset)        \
    TARSK_MSGID_DEF(NS, RelTolTooSmall)                 \
    TARSK_MSGID_DEF(NS, InvalidMaxStepSize)             \
    TARSK_MSGID_DEF(NS, InvalidStepSize)                \
    TARSK_MSGID_DEF(NS, AbsTolIncorrectSize)            \
    TARSK_MSGID_DEF(NS, UnableToEvaluateMassMatrix)     \
    TARSK_MSGID_DEF(NS, UnableToEvaluateJacobian)       \
    TARSK_MSGID_DEF(NS, UnableToEvaluateMvJacobian)

TARSK_STIFF_COMMON(VARIABLENDF)
TARSK_MSGID_DEF(VARIABLENDF, InvalidMaxOrder)
TARSK_STIFF_COMMON(TRAPEZOIDRULE)

namespace {

// One catalogue row. Both pointers refer to string literals, which live as long as the program, so
// nothing is owned or freed.
struct Text {
    // The full identifier in solverTexts, but only its last part in stiffTexts.
    const char* name;
    const char* text;
};

// English texts. The two stiff integrators share the texts of their common conditions.
const Text solverTexts[] = {
    {"Tarsk:Solver:MissingCloneFunction", "This integrator cannot be cloned."},
    {"Tarsk:Solver:MissingInterpolateFunction", "This integrator does not provide interpolation."},
    {"Tarsk:Solver:MiterSolveWithoutUpdate",
     "The iteration matrix was used to solve a system before it was formed and factorized."},
    {"Tarsk:Solver:NoJacobianSpecification",
     "The problem has no Jacobian; a stiff integrator needs one (an analytic "
     "Jacobian or a finite-difference one installed by NumJacHelper::create)."},
    {"Tarsk:Solver:InitialConditionsIncorrectSize",
     "The initial state and the initial slope must each have one entry per equation."},
    {"Tarsk:Solver:InvalidTime",
     "The time {0} is not valid: times must be numbers, and an initial time must be finite."},
    {"Tarsk:EXPLICITRK:StepWithoutReset", "The integrator must be reset before it can step."},
    {"Tarsk:EXPLICITRK:StepSize0", "The output time equals the current time."},
    {"Tarsk:EXPLICITRK:StepInconsistentDirection",
     "The output time lies against the direction of integration."},
    {"Tarsk:EXPLICITRK:IntegrationToleranceNotMet",
     "Unable to meet the integration tolerances: the step size {0} cannot be reduced below "
     "the minimum step size {1}."},
    {"Tarsk:EXPLICITRK:InterpolateInvalidDerivativeOrder",
     "Derivative order {0} requested at time {1} is not available; the order must be 0 or 1."},
    {"Tarsk:EXPLICITRK:InterpolateWithoutReset",
     "Cannot interpolate at time {0} before the integrator has been reset."},
    {"Tarsk:EXPLICITRK:RelTolTooSmall",
     "Relative tolerance {0} is below the smallest allowed value {1}."},
    {"Tarsk:EXPLICITRK:InvalidMaxStepSize", "The maximum step size must not be zero."},
    {"Tarsk:EXPLICITRK:InvalidStepSize", "The initial step size must not be zero."},
    {"Tarsk:EXPLICITRK:AbsTolIncorrectSize",
     "The absolute tolerance must have one entry or one entry per equation."},
};

// Rows keyed by class name alone, because the registration adds the integrator's prefix. The texts
// carry no placeholders, since TARSK_STIFF_COMMON defines these identifiers without arguments; a
// {0} here would have no value to show.
const Text stiffTexts[] = {
    {"StepWithoutReset", "The integrator must be reset before it can step."},
    {"StepSize0", "The output time equals the current time."},
    {"StepInconsistentDirection", "The output time lies against the direction of integration."},
    {"IntegrationToleranceNotMet",
     "Unable to meet the integration tolerances without reducing the step size below the "
     "minimum step size."},
    {"InterpolateInvalidDerivativeOrder",
     "The requested derivative order is not available; the order must be 0 or 1."},
    {"InterpolateWithoutReset", "Cannot interpolate before the integrator has been reset."},
    {"RelTolTooSmall", "The relative tolerance is below the smallest allowed value."},
    {"InvalidMaxStepSize", "The maximum step size must not be zero."},
    {"InvalidStepSize", "The initial step size must not be zero."},
    {"AbsTolIncorrectSize", "The absolute tolerance must have one entry or one entry per equation."},
    {"InvalidMaxOrder", "The maximum order must be between 1 and 5."},
    {"UnableToEvaluateMassMatrix", "The mass matrix function reported a failure."},
    {"UnableToEvaluateJacobian", "The Jacobian function reported a failure."},
    {"UnableToEvaluateMvJacobian", "The dM/dy function reported a failure."},
};

// Does its work in the constructor, so that defining one object of this type fills the catalogue.
struct RegisterTexts {
    RegisterTexts()
    {
        for (const Text& t : solverTexts) bq::i18n::MessageCatalog::addText(t.name, t.text);
        for (const Text& t : stiffTexts) {
            // A std::string rather than the bare pointer, so that + joins text and != below
            // compares characters, not addresses.
            const std::string name = t.name;
            // The row "StepSize0" becomes "Tarsk:VARIABLENDF:StepSize0" here and
            // "Tarsk:TRAPEZOIDRULE:StepSize0" below.
            bq::i18n::MessageCatalog::addText("Tarsk:VARIABLENDF:" + name, t.text);
            // InvalidMaxOrder is defined for VARIABLENDF only, so its row gives one entry while
            // the others give two.
            if (name != "InvalidMaxOrder")
                bq::i18n::MessageCatalog::addText("Tarsk:TRAPEZOIDRULE:" + name, t.text);
        }
    }
};

// Constructed during dynamic initialisation of this translation unit. The tables hold only
// constants and are ready by then, but the order relative to static objects in other units is not
// fixed.
const RegisterTexts registerTexts;

}  // namespace

}  // namespace Tarsk
