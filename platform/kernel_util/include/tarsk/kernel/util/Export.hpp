/*
 * Keeps marked symbols exported when the default visibility is hidden.
 */
#pragma once
#define VNTARSK_UTIL_API __attribute__((visibility("default")))
