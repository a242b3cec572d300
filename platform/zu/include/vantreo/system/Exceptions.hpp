#pragma once
// Platform exception interfaces: every exception of the Tarsk libraries is an IException,
// which carries a message identifier and a localized message text.
#include <exception>
#include <string>

#include "vantreo/system/Export.hpp"

namespace Vantreo {
namespace System {

class ZU_API IException : public std::exception {
public:
    IException() noexcept = default;
    IException(const IException&) noexcept = default;
    ~IException() override;

    // The message identifier, e.g. "Tarsk:EXPLICITRK:StepSize0".
    virtual const std::string& identifier() const = 0;
    // The localized message text.
    virtual const std::string& message() const = 0;
};

// Base of the exceptions that report a user's error. what() never throws: it returns the
// message text, or the identifier when no text can be built.
class ZU_API IUserException : public IException {
public:
    IUserException() noexcept = default;
    IUserException(const IUserException&) noexcept = default;
    ~IUserException() override;
    const char* what() const noexcept override;
};

// An exception that carries a ready-made identifier and message.
class ZU_API SimpleException : public IException {
public:
    SimpleException(std::string identifier, std::string message);
    SimpleException(const SimpleException&);
    ~SimpleException() override;
    const std::string& identifier() const override;
    const std::string& message() const override;
    const char* what() const noexcept override;

private:
    std::string identifier_;
    std::string message_;
};

}  // namespace System
}  // namespace Vantreo
