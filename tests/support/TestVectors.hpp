#pragma once
// Small values and vectors that the integrator tests write often.
#include <algorithm>
#include <initializer_list>
#include <limits>

#include "tarsk/kernel/util/Vector.hpp"

namespace test_vectors {

constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double eps = std::numeric_limits<double>::epsilon();

// A vector holding the given entries.
inline tarsk::kernel::util::Vector vec(std::initializer_list<double> values)
{
    tarsk::kernel::util::Vector v(values.size());
    std::copy(values.begin(), values.end(), v.begin());
    return v;
}

}  // namespace test_vectors
