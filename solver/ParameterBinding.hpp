#pragma once
// Adding one parameter binding to a class description. An integrator's getInfo keeps a
// function-local static ObjectInfo and a static filled flag; on the first call it sets the flag,
// then adds its bindings in order with addBinding, and returns the description.
#include <memory>

#include "tarsk/kernel/util/ObjectInfo.hpp"
#include "tarsk/kernel/util/Parameter.hpp"

namespace tarsk {
namespace kernel {
namespace solver {

template <class Class, class T>
void addBinding(util::ObjectInfo& info, const util::ParameterInfo<T>* key, void (Class::*setter)(T),
                T (Class::*getter)() const)
{
    info.addParameter(
        std::unique_ptr<util::ObjectParameterBase>(new util::ObjectParameter<Class, T>(key, setter, getter)));
}

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
