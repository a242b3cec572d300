#include "tarsk/kernel/util/BaseException.hpp"

namespace tarsk {
namespace kernel {
namespace util {

BaseException::BaseException() noexcept = default;
BaseException::BaseException(const BaseException&) noexcept = default;
BaseException::~BaseException() = default;

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
