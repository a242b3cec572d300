#pragma once
// Small values and vectors that the integrator tests write often.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <random>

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

// n entries drawn uniformly from [-1, 1) by a generator seeded with seed.
inline tarsk::kernel::util::Vector randomVector(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    tarsk::kernel::util::Vector v(n);
    for (std::size_t i = 0; i < n; ++i) v(i) = dist(gen);
    return v;
}

}  // namespace test_vectors
