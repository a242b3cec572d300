#pragma once
// Named parameter values, applied to a configurable object by Object::set.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "tarsk/kernel/util/Export.hpp"
#include "tarsk/kernel/util/Parameter.hpp"

namespace tarsk {
namespace kernel {
namespace util {

class VNTARSK_UTIL_API ParameterSet {
public:
    ParameterSet();
    ParameterSet(const ParameterSet& other);
    ParameterSet(ParameterSet&& other) noexcept;
    ParameterSet& operator=(const ParameterSet& other);
    ParameterSet& operator=(ParameterSet&& other) noexcept;
    ~ParameterSet();

    // Stores value under the registered key of exactly this name. An unknown name throws
    // std::invalid_argument; a value that is not exactly of the key's type throws
    // boost::bad_any_cast. Either way the set is unchanged. Setting a name again replaces its
    // value and keeps its first position, so each key appears once, in the order first set.
    void set(const std::string& name, const boost::any& value);

    std::size_t size() const;
    bool empty() const;
    // The value at position index (from 0); std::out_of_range past the end.
    const ParameterBase& at(std::size_t index) const;
    // The value stored for the key of this name, or null.
    const ParameterBase* find(const std::string& name) const;
    void clear();

private:
    std::vector<std::unique_ptr<ParameterBase>> values;
};

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
