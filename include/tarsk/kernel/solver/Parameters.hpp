#pragma once
// The seven parameter keys of the integrators, registered by name when the library is loaded.
#include <cstddef>

#include "tarsk/kernel/solver/Export.hpp"
#include "tarsk/kernel/util/Parameter.hpp"

namespace tarsk {
namespace kernel {
namespace solver {

class VNTARSK_SOLVER_API Parameters {
public:
    // Copies nothing.
    Parameters& operator=(const Parameters&);

    static const util::ParameterInfo<double>* const relTolKey_s;          // "RelativeTolerance"
    static const util::ParameterInfo<bool>* const autoAbsTolKey_s;        // "AutoAbsoluteTolerance"
    static const util::ParameterInfo<bool>* const normControlKey_s;       // "NormControl"
    static const util::ParameterInfo<double>* const minStepSizeKey_s;     // "MinStepSize"
    static const util::ParameterInfo<double>* const maxStepSizeKey_s;     // "MaxStepSize"
    static const util::ParameterInfo<double>* const stepSizeKey_s;        // "StepSize"
    static const util::ParameterInfo<std::size_t>* const maxOrderKey_s;   // "MaxOrder"
};

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
