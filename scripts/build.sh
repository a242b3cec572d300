#!/usr/bin/env bash
# Configures and builds the project in ${BUILD_DIR:-build}. Extra arguments go to cmake.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" "$@"
cmake --build "$build" -j "$(nproc)"
