#pragma once
#include "tarsk/kernel/util/Export.hpp"
#include "vantreo/system/Exceptions.hpp"

namespace tarsk {
namespace kernel {
namespace util {

// Base of the Tarsk kernel exceptions; adds nothing to the platform's user exception.
class VNTARSK_UTIL_API BaseException : public Vantreo::System::IUserException {
public:
    BaseException() noexcept;
    BaseException(const BaseException&) noexcept;
    ~BaseException() override;
};

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
