/*
 * Gives a declaration default visibility, so that a shared library exports it.
 */
#pragma once
#define VNTARSK_RES_API __attribute__((visibility("default")))
