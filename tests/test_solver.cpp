/*
 * Checks what the Solver base class does by itself, through a minimal subclass that overrides
 * neither clone nor interpolate, and that assigning through the base leaves the subclass's data
 * alone.
 */
#include <limits>

#include <gtest/gtest.h>

#include "tarsk/kernel/solver/Exception.hpp"
#include "tarsk/kernel/solver/Solver.hpp"

namespace ks = tarsk::kernel::solver;
namespace ku = tarsk::kernel::util;

namespace {

// An integrator class that relies on the interface's defaults for clone and interpolate.
class Bare : public ks::Solver {
public:
    // Throws because a reference must be returned and there is no description to refer to; these
    // tests do not call it.
    const ku::ObjectInfo& getInfo() const override { throw std::logic_error("not described"); }
    void restart() override {}
    void reset(const ks::InitialConditions&) override {}
    void step(double) override {}
    std::pair<double, double> timeRange() const override { return {0.0, 0.0}; }
    const ks::Vector& state() const override { return value; }
    std::size_t numEquations() const override { return value.size(); }
    ks::Vector value = ks::Vector(2, 3.0);
};

}  // namespace

TEST(Solver, DefaultCloneThrowsMissingCloneFunction)
{
    const Bare bare;
    EXPECT_THROW(bare.clone(), ku::Exception<Tarsk::Solver::MissingCloneFunction>);
}

TEST(Solver, DefaultInterpolateThrowsWhateverTheOrderAndLeavesOutAlone)
{
    const Bare bare;
    for (std::size_t order : {0u, 1u, 2u, 7u}) {
        // Size 3 and value 5.0 differ from the state's two entries of 3.0, so a resize or a write
        // before the throw would show.
        ks::Vector out(3, 5.0);
        EXPECT_THROW(bare.interpolate(std::numeric_limits<double>::quiet_NaN(), out, order),
                     ku::Exception<Tarsk::Solver::MissingInterpolateFunction>);
        EXPECT_EQ(out.size(), 3u);
        for (double v : out) EXPECT_EQ(v, 5.0);
    }
}

TEST(Solver, AssignmentCopiesNothing)
{
    Bare a;
    Bare b;
    b.value[0] = -1.0;
    ks::Solver& base = a;
    // Through the base reference Solver's assignment runs; Bare's own would copy value and make
    // a.value[0] -1.0.
    base = static_cast<const ks::Solver&>(b);
    EXPECT_EQ(a.value[0], 3.0);
    EXPECT_EQ(b.value[0], -1.0);
}

TEST(Solver, InitialConditionsIsAPlainRecord)
{
    ks::InitialConditions ic{1.5, ks::Vector(2, 1.0), ks::Vector(2, 0.0)};
    EXPECT_EQ(ic.t0, 1.5);
    EXPECT_EQ(ic.y0.size(), 2u);
    EXPECT_EQ(ic.yp0[1], 0.0);
}
