#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. JOBS, or else CTEST_PARALLEL_LEVEL,
# limits the tests run at once (default: every core); JOBS limits the build too.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
cd "${BUILD_DIR:-$root/build}"
ctest --output-on-failure -j "${JOBS:-${CTEST_PARALLEL_LEVEL:-$(nproc)}}"
