#include "tarsk/kernel/util/Object.hpp"

namespace tarsk {
namespace kernel {
namespace util {

Object::~Object() = default;
void Object::set(const ParameterSet&) {}

}  // namespace util
}  // namespace kernel
}  // namespace tarsk
