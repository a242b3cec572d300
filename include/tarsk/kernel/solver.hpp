#pragma once
// Everything a host needs to use the solver library.
#include "tarsk/kernel/solver/Exception.hpp"
#include "tarsk/kernel/solver/Parameters.hpp"
#include "tarsk/kernel/solver/Solver.hpp"
#include "tarsk/kernel/solver/linearly_implicit/Equations.hpp"
#include "tarsk/kernel/solver/linearly_implicit/NumJacHelper.hpp"
#include "tarsk/kernel/util/BaseException.hpp"
#include "tarsk/kernel/util/Object.hpp"
#include "tarsk/kernel/util/ObjectInfo.hpp"
#include "tarsk/kernel/util/Parameter.hpp"
#include "tarsk/kernel/util/ParameterSet.hpp"
#include "tarsk/res/MessageIds.hpp"
#include "vantreo/system/Exceptions.hpp"
