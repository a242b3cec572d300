#pragma once
// The parameter model: keys that name a parameter and fix its type (ParameterInfo<T>), values
// of one key (Parameter<T>) and bindings of a key to a setter and a getter of a configurable
// class (ObjectParameter<Class,T>). Keys live in one process-wide registry owned by this
// library; the value types are double, bool and std::size_t.
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/any.hpp>
#include <boost/noncopyable.hpp>
#include <boost/ptr_container/ptr_unordered_map.hpp>

#include "tarsk/kernel/util/Export.hpp"
#include "tarsk/kernel/util/Object.hpp"

namespace tarsk {
namespace kernel {
namespace util {

class ParameterBase;
class ParameterInfoBase;

// The owning registry from name to key. It keeps its own copy of each name and deletes the
// keys through their virtual destructor when it is destroyed.
typedef boost::ptr_unordered_map<std::string, ParameterInfoBase> ParameterRegistry;

// A parameter key: a name and a factory of values of the key's type.
class VNTARSK_UTIL_API ParameterInfoBase : private boost::noncopyable {
public:
    explicit ParameterInfoBase(const std::string& name);
    virtual ~ParameterInfoBase();

    // A new value of this key's type, bound to this key, holding the type's value-initialised
    // value (0 or false) until its owner sets one.
    virtual std::unique_ptr<ParameterBase> createParameter() const = 0;

    const std::string& getName() const;

    // The one registry of the process, built on the first call; it lives until exit.
    static ParameterRegistry& registry();

    // The registered key of exactly this name (letter case included), or null.
    static const ParameterInfoBase* find(const std::string& name);

private:
    std::string name;
};

// True for the value types of the parameter model.
template <class T>
struct IsParameterType
    : std::integral_constant<bool, std::is_same<T, double>::value || std::is_same<T, bool>::value ||
                                       std::is_same<T, std::size_t>::value> {
};

// The key of a parameter of type T.
template <class T>
class VNTARSK_UTIL_API ParameterInfo : public ParameterInfoBase {
    static_assert(IsParameterType<T>::value, "parameter types are double, bool and std::size_t");

public:
    ParameterInfo(const std::string& name, const T& defaultValue);
    ~ParameterInfo() override;

    std::unique_ptr<ParameterBase> createParameter() const override;

    const T& getDefaultValue() const;

    // Registers a new key under name and returns it (the registry owns it). A name that is
    // already registered, whatever the type of its key, gives null and changes nothing.
    static const ParameterInfo* create(const std::string& name, const T& defaultValue);

private:
    T defaultValue;
};

// One parameter value.
class VNTARSK_UTIL_API ParameterBase {
public:
    virtual ~ParameterBase();
    virtual const ParameterInfoBase* key() const = 0;
    virtual std::unique_ptr<ParameterBase> clone() const = 0;
    // Copies the value of other, which must be a value of the same type (std::bad_cast
    // otherwise); the key is neither compared nor copied.
    virtual void assign(const ParameterBase& other) = 0;
    // Takes the content of v, which must hold exactly the value type (boost::bad_any_cast
    // otherwise, the value unchanged).
    virtual void setValue(const boost::any& v) = 0;
    // Replaces the content of out with a copy of the value.
    virtual void getValue(boost::any& out) const = 0;

protected:
    ParameterBase() = default;
    ParameterBase(const ParameterBase&) = default;
    ParameterBase& operator=(const ParameterBase&) = default;
};

// A value of type T of one key; it points to its key without owning it.
template <class T>
class VNTARSK_UTIL_API Parameter : public ParameterBase {
    static_assert(IsParameterType<T>::value, "parameter types are double, bool and std::size_t");

public:
    explicit Parameter(const ParameterInfo<T>& key);
    Parameter(const Parameter& other);
    ~Parameter() override;

    const ParameterInfo<T>* key() const override;
    std::unique_ptr<ParameterBase> clone() const override;
    void assign(const ParameterBase& other) override;
    void setValue(const boost::any& v) override;
    void getValue(boost::any& out) const override;

    const T& typedValue() const;
    void typedValue(const T& v);

    Parameter& operator=(const Parameter&) = delete;

private:
    T value;
    const ParameterInfo<T>* key_;
};

extern template class ParameterInfo<double>;
extern template class ParameterInfo<bool>;
extern template class ParameterInfo<std::size_t>;
extern template class Parameter<double>;
extern template class Parameter<bool>;
extern template class Parameter<std::size_t>;

// The binding of one key to a setter and a getter of a configurable class.
class VNTARSK_UTIL_API ObjectParameterBase : private boost::noncopyable {
public:
    ObjectParameterBase();
    virtual ~ObjectParameterBase();
    virtual const ParameterInfoBase* key() const = 0;
    // Calls the setter on object with the value of parameter. Whatever the setter throws
    // passes through.
    virtual void set(Object& object, const ParameterBase& parameter) const = 0;
    // Stores the getter's result on object into parameter.
    virtual void get(const Object& object, ParameterBase& parameter) const = 0;
};

template <class Class, class T>
class ObjectParameter : public ObjectParameterBase {
public:
    typedef void (Class::*Setter)(T);
    typedef T (Class::*Getter)() const;

    ObjectParameter(const ParameterInfo<T>* key, Setter setter, Getter getter)
        : key_(key), setter(setter), getter(getter)
    {
    }

    const ParameterInfo<T>* key() const override { return key_; }

    // The object must be a Class and the parameter a Parameter<T>; anything else throws
    // std::bad_cast before the setter is reached.
    void set(Object& object, const ParameterBase& parameter) const override
    {
        Class& target = dynamic_cast<Class&>(object);
        const Parameter<T>& source = dynamic_cast<const Parameter<T>&>(parameter);
        (target.*setter)(source.typedValue());
    }

    void get(const Object& object, ParameterBase& parameter) const override
    {
        const Class& source = dynamic_cast<const Class&>(object);
        Parameter<T>& target = dynamic_cast<Parameter<T>&>(parameter);
        target.typedValue((source.*getter)());
    }

private:
    const ParameterInfo<T>* key_;
    Setter setter;
    Getter getter;
};

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
