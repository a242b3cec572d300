#pragma once
// Pieces that every integrator shares: the checks of the validating setters, the messages'
// number texts, the absolute-tolerance refresh and the projection of a solution, and the
// restoring of work vectors that a user callable resized.
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include <boost/lexical_cast.hpp>

#include "tarsk/kernel/solver/Exception.hpp"
#include "tarsk/kernel/solver/linearly_implicit/Equations.hpp"

namespace tarsk {
namespace kernel {
namespace solver {
namespace support {

// Smallest relative tolerance a setter accepts.
constexpr double RELTOL_BOUND = 100.0 * std::numeric_limits<double>::epsilon();

// relTol accepts a magnitude of at least RELTOL_BOUND (NaN is refused).
inline bool relTolAccepted(double r) { return std::fabs(r) >= RELTOL_BOUND; }
// maxStepSize and stepSize refuse exactly zero and NaN.
inline bool stepSettingAccepted(double h) { return h != 0.0 && !std::isnan(h); }
// minStepSize stores the magnitude; NaN means automatic (0).
inline double minStepSetting(double h) { return std::isnan(h) ? 0.0 : std::fabs(h); }
// The minimum step in force at time t: the setting, or 16 eps |t| when it is automatic (0).
// 16 eps is a power of two, so (16 eps) |t| is exact and finite for every finite t, where
// (|t| 16) eps would overflow for |t| above DOUBLE_MAX / 16.
inline double effectiveMinStep(double setting, double t)
{
    return setting != 0.0 ? setting : (16.0 * std::numeric_limits<double>::epsilon()) * std::fabs(t);
}

// Whether an attempt of the signed step hs from t can be made: hs is finite and not 0, and
// the new time t + hs is finite and differs from t. Any other attempt would end at an
// infinite time or be accepted without moving t; the integrators throw instead.
inline bool attemptAdvances(double t, double hs)
{
    const double tn = t + hs;
    return hs != 0.0 && std::isfinite(hs) && std::isfinite(tn) && tn != t;
}

// The step-size rules that grow a step: h * factor and h / divisor for a factor above 1 (a
// divisor below 1), or DOUBLE_MAX where the result would overflow. The next attempt is
// limited to the maximum step in any case; this keeps the proposal a finite step size.
inline double grownStep(double h, double factor)
{
    constexpr double big = std::numeric_limits<double>::max();
    return factor > 1.0 && h > big / factor ? big : h * factor;
}
inline double dividedStep(double h, double divisor)
{
    constexpr double big = std::numeric_limits<double>::max();
    return divisor < 1.0 && h > big * divisor ? big : h / divisor;
}

// A number as a message argument: doubles with 17 significant digits, integers exactly.
template <class T>
std::string text(const T& value)
{
    return boost::lexical_cast<std::string>(value);
}

// Throws Exception<Id> built from the identifier's constructor arguments.
template <class Id, class... Args>
[[noreturn]] void raise(const Args&... args)
{
    Id id(args...);
    throw util::Exception<Id>(id);
}

// Refuses a time that is NaN, or infinite when finiteOnly, with Tarsk::Solver::InvalidTime.
void checkTime(double time, bool finiteOnly);

// Gives v n entries again when a callable resized it; true when it had to.
inline bool restoreSize(Vector& v, std::size_t n)
{
    if (v.size() == n) return false;
    v.resize(n, false);
    return true;
}

// Restores a vector's size when the scope is left, normally or by an exception, so that a
// callable that resized its argument and threw leaves no short vector behind.
class SizeGuard {
public:
    SizeGuard(Vector& v, std::size_t n) : v_(v), n_(n) {}
    ~SizeGuard() { restoreSize(v_, n_); }
    SizeGuard(const SizeGuard&) = delete;
    SizeGuard& operator=(const SizeGuard&) = delete;

private:
    Vector& v_;
    std::size_t n_;
};

enum class AbsTolUpdate { NoCallback, Updated, IncorrectSize };

// Runs the problem's absolute-tolerance callback, if any, on work (a copy of absTol) at
// (t, y). A result of n entries replaces absTol, one entry is spread over all components;
// another size leaves absTol as it was and returns IncorrectSize. work has n entries again
// afterwards, whether the callback returned or threw.
AbsTolUpdate refreshAbsTol(const linearly_implicit::Equations& equations, Vector& absTol, Vector& work,
                           double t, const Vector& y);

// Runs the problem's projection callback, if any, on v in place. A callback that changes
// the size of v has it restored to n entries; when it returned, std::length_error follows.
void projectInPlace(const linearly_implicit::Equations& equations, Vector& v, double t, std::size_t n);

}  // namespace support
}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
