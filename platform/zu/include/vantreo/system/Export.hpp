/*
 * Keeps ZU_API symbols exported even under a hidden default visibility.
 */
#pragma once
#define ZU_API __attribute__((visibility("default")))
