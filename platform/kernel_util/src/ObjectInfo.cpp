/*
 * Holds the parameter bindings of a kind of object, which it owns, and finds them by index or by
 * key.
 */
#include "tarsk/kernel/util/ObjectInfo.hpp"

#include <stdexcept>
#include <utility>

namespace tarsk {
namespace kernel {
namespace util {

ObjectInfo::ObjectInfo() = default;

ObjectInfo::~ObjectInfo() = default;

void ObjectInfo::addParameter(std::unique_ptr<ObjectParameterBase> parameter)
{
    // Refusing null here lets the lookups below dereference every entry unchecked.
    if (!parameter) throw std::invalid_argument("ObjectInfo::addParameter: null parameter binding");
    parameters.push_back(std::move(parameter));
}

std::size_t ObjectInfo::numParameters() const { return parameters.size(); }

const ObjectParameterBase& ObjectInfo::parameter(std::size_t index) const
{
    if (index >= parameters.size()) throw std::out_of_range("ObjectInfo::parameter: index out of range");
    return *parameters[index];
}

// Keys match by address, not by content. The search is linear in order of addition, so of two
// bindings with one key the first added is found.
const ObjectParameterBase* ObjectInfo::findParameter(const ParameterInfoBase* key) const
{
    if (key == nullptr) return nullptr;
    for (const std::unique_ptr<ObjectParameterBase>& binding : parameters) {
        if (binding->key() == key) return binding.get();
    }
    return nullptr;
}

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
