#pragma once
// The configurable-object base: a class describes its settable parameters in getInfo, and set
// applies named values through those bindings.
#include "tarsk/kernel/util/Export.hpp"

namespace tarsk {
namespace kernel {
namespace util {

class ObjectInfo;
class ParameterSet;

class VNTARSK_UTIL_API Object {
public:
    Object() = default;
    Object(const Object&) = default;
    Object& operator=(const Object&) = default;
    virtual ~Object();

    // The description of the object's class.
    virtual const ObjectInfo& getInfo() const = 0;

    // Applies the values of parameters in the order they were set, each through the binding
    // of getInfo() for its key. A value whose key the class does not bind is skipped. An
    // exception of a setter passes through; the values before it stay applied.
    virtual void set(const ParameterSet& parameters);
};

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
