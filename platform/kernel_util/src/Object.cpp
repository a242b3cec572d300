/*
 * Applies a parameter set to an object by looking up each parameter's key in the object's
 * ObjectInfo and letting the binding found there set the value.
 */
#include "tarsk/kernel/util/Object.hpp"

#include "tarsk/kernel/util/ObjectInfo.hpp"
#include "tarsk/kernel/util/ParameterSet.hpp"

namespace tarsk {
namespace kernel {
namespace util {

Object::~Object() = default;

void Object::set(const ParameterSet& parameters)
{
    const ObjectInfo& info = getInfo();
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const ParameterBase& parameter = parameters.at(i);
        const ObjectParameterBase* binding = info.findParameter(parameter.key());
        // Parameters without a binding are skipped silently.
        if (binding != nullptr) binding->set(*this, parameter);
    }
}

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
