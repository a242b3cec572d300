#!/usr/bin/env bash
# Configures and builds the project in ${BUILD_DIR:-build}. Extra arguments go to cmake.
# JOBS, or else CMAKE_BUILD_PARALLEL_LEVEL, limits the parallel jobs (default: every core).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
jobs="${JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}"
cmake -S "$root" -B "$build" "$@"
cmake --build "$build" -j "$jobs"
