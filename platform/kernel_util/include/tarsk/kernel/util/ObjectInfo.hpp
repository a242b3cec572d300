#pragma once
// The description of a configurable class: its parameter bindings in the order they were added.
#include <cstddef>
#include <memory>
#include <vector>

#include "tarsk/kernel/util/Export.hpp"
#include "tarsk/kernel/util/Parameter.hpp"

namespace tarsk {
namespace kernel {
namespace util {

class VNTARSK_UTIL_API ObjectInfo {
public:
    ObjectInfo();
    ~ObjectInfo();
    ObjectInfo(const ObjectInfo&) = delete;
    ObjectInfo& operator=(const ObjectInfo&) = delete;

    // Takes ownership of one binding; a null binding throws std::invalid_argument.
    void addParameter(std::unique_ptr<ObjectParameterBase> parameter);

    std::size_t numParameters() const;
    // The binding added index-th (from 0); std::out_of_range past the end.
    const ObjectParameterBase& parameter(std::size_t index) const;
    // The first binding of key, or null when the class does not bind it.
    const ObjectParameterBase* findParameter(const ParameterInfoBase* key) const;

private:
    std::vector<std::unique_ptr<ObjectParameterBase>> parameters;
};

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
