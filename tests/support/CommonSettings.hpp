#pragma once
// The settings all integrators share, given by name: one parameter set with every shared name
// (signed values, whose magnitudes the setters keep) and "MaxOrder", which only VariableNdf
// reads, and the values each integrator must then report.
#include <cstddef>

#include <gtest/gtest.h>

#include "tarsk/kernel/util/ParameterSet.hpp"

namespace common_settings {

inline tarsk::kernel::util::ParameterSet sharedParameterSet()
{
    tarsk::kernel::util::ParameterSet set;
    set.set("RelativeTolerance", -1e-6);
    set.set("AutoAbsoluteTolerance", true);
    set.set("NormControl", true);
    set.set("MinStepSize", -1e-9);
    set.set("MaxStepSize", 0.25);
    set.set("StepSize", -0.125);
    set.set("MaxOrder", std::size_t(3));
    return set;
}

template <class Integrator>
void expectSharedSettingsApplied(const Integrator& s)
{
    EXPECT_EQ(s.relTol(), 1e-6);
    EXPECT_TRUE(s.autoAbsTol());
    EXPECT_TRUE(s.normControl());
    EXPECT_EQ(s.minStepSize(), 1e-9);
    EXPECT_EQ(s.maxStepSize(), 0.25);
    EXPECT_EQ(s.stepSize(), 0.125);
}

}  // namespace common_settings
