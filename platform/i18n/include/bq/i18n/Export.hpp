/*
 * Exports the marked symbols from a shared library, even under -fvisibility=hidden.
 */
#pragma once
#define VNI18N_API __attribute__((visibility("default")))
