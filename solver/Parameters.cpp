#include "tarsk/kernel/solver/Parameters.hpp"

namespace tarsk {
namespace kernel {
namespace solver {

Parameters& Parameters::operator=(const Parameters&) { return *this; }

// Registered at load in this order (dynamic initialisation runs in order of definition within
// one translation unit). The first registration builds the registry. A name that some other
// code registered first would leave its pointer null.
const util::ParameterInfo<double>* const Parameters::relTolKey_s =
    util::ParameterInfo<double>::create("RelativeTolerance", 0.0);
const util::ParameterInfo<bool>* const Parameters::autoAbsTolKey_s =
    util::ParameterInfo<bool>::create("AutoAbsoluteTolerance", false);
const util::ParameterInfo<bool>* const Parameters::normControlKey_s =
    util::ParameterInfo<bool>::create("NormControl", false);
const util::ParameterInfo<double>* const Parameters::minStepSizeKey_s =
    util::ParameterInfo<double>::create("MinStepSize", 0.0);
const util::ParameterInfo<double>* const Parameters::maxStepSizeKey_s =
    util::ParameterInfo<double>::create("MaxStepSize", 0.0);
const util::ParameterInfo<double>* const Parameters::stepSizeKey_s =
    util::ParameterInfo<double>::create("StepSize", 0.0);
const util::ParameterInfo<std::size_t>* const Parameters::maxOrderKey_s =
    util::ParameterInfo<std::size_t>::create("MaxOrder", 0);

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
