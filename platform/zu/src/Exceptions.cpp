/*
 * Implements the platform exceptions, whose what() prefers the message text and falls back to the
 * identifier.
 */
#include "vantreo/system/Exceptions.hpp"

#include <utility>

namespace Vantreo {
namespace System {

IException::~IException() = default;

// Defined out of line, which gives the class's virtual table one home in this library.
IUserException::~IUserException() = default;

const char* IUserException::what() const noexcept
{
    try {
        const std::string& text = message();
        if (!text.empty()) return text.c_str();
    } catch (...) {
    }
    // A second try block, so that a failing message() still leaves the identifier to report; the
    // literal below is the last resort.
    try {
        return identifier().c_str();
    } catch (...) {
    }
    return "Vantreo::System::IUserException";
}

SimpleException::SimpleException(std::string identifier, std::string message)
    : identifier_(std::move(identifier)), message_(std::move(message))
{
}

SimpleException::SimpleException(const SimpleException&) = default;
SimpleException::~SimpleException() = default;

const std::string& SimpleException::identifier() const { return identifier_; }
const std::string& SimpleException::message() const { return message_; }

const char* SimpleException::what() const noexcept
{
    return message_.empty() ? identifier_.c_str() : message_.c_str();
}

}  // namespace System
}  // namespace Vantreo
