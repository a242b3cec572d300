/*
 * Keeps a process-wide table of named, typed keys and makes the values that belong to them. A key
 * enters the table through create, and its address then serves as its identity. createParameter on
 * a key yields a Parameter<T> that points back to it, and code that knows only the base class
 * passes values through boost::any.
 */
#include "tarsk/kernel/util/Parameter.hpp"

#include <utility>

namespace tarsk {
namespace kernel {
namespace util {

ParameterInfoBase::ParameterInfoBase(const std::string& name) : name(name) {}

ParameterInfoBase::~ParameterInfoBase() = default;

const std::string& ParameterInfoBase::getName() const { return name; }

ParameterRegistry& ParameterInfoBase::registry()
{
    // Built by the first key registration; destroyed at exit after everything constructed
    // later (the class descriptions whose bindings point to the keys).
    static ParameterRegistry theRegistry;
    return theRegistry;
}

const ParameterInfoBase* ParameterInfoBase::find(const std::string& name)
{
    const ParameterRegistry& keys = registry();
    ParameterRegistry::const_iterator it = keys.find(name);
    return it == keys.end() ? nullptr : it->second;
}

template <class T>
ParameterInfo<T>::ParameterInfo(const std::string& name, const T& defaultValue)
    : ParameterInfoBase(name), defaultValue(defaultValue)
{
}

template <class T>
ParameterInfo<T>::~ParameterInfo() = default;

template <class T>
std::unique_ptr<ParameterBase> ParameterInfo<T>::createParameter() const
{
    return std::unique_ptr<ParameterBase>(new Parameter<T>(*this));
}

template <class T>
const T& ParameterInfo<T>::getDefaultValue() const
{
    return defaultValue;
}

template <class T>
const ParameterInfo<T>* ParameterInfo<T>::create(const std::string& name, const T& defaultValue)
{
    ParameterRegistry& keys = registry();
    // A name already taken keeps its first key and gives null, even if T differs.
    if (keys.find(name) != keys.end()) return nullptr;
    std::unique_ptr<ParameterInfo> key(new ParameterInfo(name, defaultValue));
    // Taken before the move, which leaves key null.
    const ParameterInfo* result = key.get();
    keys.insert(name, std::move(key));
    return result;
}

ParameterBase::~ParameterBase() = default;

// value starts as zero or false, not as the key's default. Only the key's address is kept, so the
// key must outlive the parameter.
template <class T>
Parameter<T>::Parameter(const ParameterInfo<T>& key) : ParameterBase(), value(), key_(&key)
{
}

template <class T>
Parameter<T>::Parameter(const Parameter& other) : ParameterBase(other), value(other.value), key_(other.key_)
{
}

template <class T>
Parameter<T>::~Parameter() = default;

template <class T>
const ParameterInfo<T>* Parameter<T>::key() const
{
    return key_;
}

template <class T>
std::unique_ptr<ParameterBase> Parameter<T>::clone() const
{
    return std::unique_ptr<ParameterBase>(new Parameter(*this));
}

template <class T>
void Parameter<T>::assign(const ParameterBase& other)
{
    // Throws std::bad_cast if other holds another T. key_ stays as it is, and the two keys are not
    // compared.
    value = dynamic_cast<const Parameter&>(other).value;
}

template <class T>
void Parameter<T>::setValue(const boost::any& v)
{
    // Null unless v holds exactly T: boost::any(1) holds an int, so a double parameter refuses it
    // and keeps its old value.
    const T* content = boost::any_cast<T>(&v);
    if (content == nullptr) throw boost::bad_any_cast();
    value = *content;
}

template <class T>
void Parameter<T>::getValue(boost::any& out) const
{
    out = value;
}

template <class T>
const T& Parameter<T>::typedValue() const
{
    return value;
}

template <class T>
void Parameter<T>::typedValue(const T& v)
{
    value = v;
}

// The template bodies are in this file, so a further value type needs its own pair of
// instantiations here.
template class ParameterInfo<double>;
template class ParameterInfo<bool>;
template class ParameterInfo<std::size_t>;
template class Parameter<double>;
template class Parameter<bool>;
template class Parameter<std::size_t>;

ObjectParameterBase::ObjectParameterBase() = default;

ObjectParameterBase::~ObjectParameterBase() = default;

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
