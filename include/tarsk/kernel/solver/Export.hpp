/*
 * Keeps marked classes visible outside their shared library, even under -fvisibility=hidden.
 */
#pragma once
#define VNTARSK_SOLVER_API __attribute__((visibility("default")))
