#pragma once
// Configurable objects: minimal declarations, completed with the parameter model.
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
    virtual const ObjectInfo& getInfo() const = 0;
    virtual void set(const ParameterSet& parameters);
};

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
