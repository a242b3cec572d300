/*
 * Holds at most one value per registered key, in the order the names were first set. Names are
 * resolved to keys through ParameterInfoBase::find, and stored values are then matched by key
 * address. Each value is its own heap object, so copying a set clones them one by one.
 */
#include "tarsk/kernel/util/ParameterSet.hpp"

#include <stdexcept>
#include <utility>

namespace tarsk {
namespace kernel {
namespace util {

ParameterSet::ParameterSet() = default;

ParameterSet::ParameterSet(const ParameterSet& other)
{
    values.reserve(other.values.size());
    for (const std::unique_ptr<ParameterBase>& value : other.values) values.push_back(value->clone());
}

ParameterSet::ParameterSet(ParameterSet&& other) noexcept = default;

ParameterSet& ParameterSet::operator=(const ParameterSet& other)
{
    if (this != &other) {
        // If a clone throws here, the set still has its old values; after the swap, copy frees
        // them.
        ParameterSet copy(other);
        values.swap(copy.values);
    }
    return *this;
}

ParameterSet& ParameterSet::operator=(ParameterSet&& other) noexcept = default;

ParameterSet::~ParameterSet() = default;

void ParameterSet::set(const std::string& name, const boost::any& value)
{
    const ParameterInfoBase* key = ParameterInfoBase::find(name);
    if (key == nullptr) throw std::invalid_argument("unknown parameter name \"" + name + "\"");
    for (std::unique_ptr<ParameterBase>& stored : values) {
        if (stored->key() == key) {
            stored->setValue(value);
            return;
        }
    }
    std::unique_ptr<ParameterBase> parameter = key->createParameter();
    // Done before push_back, so a value of the wrong type throws without leaving a half-made entry
    // in the set.
    parameter->setValue(value);
    values.push_back(std::move(parameter));
}

std::size_t ParameterSet::size() const { return values.size(); }

bool ParameterSet::empty() const { return values.empty(); }

const ParameterBase& ParameterSet::at(std::size_t index) const
{
    if (index >= values.size()) throw std::out_of_range("ParameterSet::at: index out of range");
    return *values[index];
}

// Null means either an unknown name or a known one with no value in this set.
const ParameterBase* ParameterSet::find(const std::string& name) const
{
    const ParameterInfoBase* key = ParameterInfoBase::find(name);
    if (key == nullptr) return nullptr;
    for (const std::unique_ptr<ParameterBase>& stored : values) {
        if (stored->key() == key) return stored.get();
    }
    return nullptr;
}

void ParameterSet::clear() { values.clear(); }

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
