#!/usr/bin/env bash
# Runs a command with Debian's OpenBLAS (pthread build) as its libblas.so.3 and liblapack.so.3,
# without installing it: the package is downloaded and unpacked into bench/.openblas (ignored by
# git) and put first on LD_LIBRARY_PATH for that command alone, so the machine's BLAS stays as it is.
#   bash bench/run_with_openblas.sh build-rel/bench/bench_matrix_factor --benchmark_filter=Umfpack
# OPENBLAS_NUM_THREADS passes through (unset: OpenBLAS's default, one thread per core).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dir="$here/.openblas"
package="${OPENBLAS_PACKAGE:-libopenblas0-pthread}"
variant="${package#libopenblas0-}"
lib="$dir/root/usr/lib/x86_64-linux-gnu/openblas-$variant"
if [ ! -e "$lib/libblas.so.3" ]; then
  mkdir -p "$dir"
  (cd "$dir" && rm -f "$package"_*.deb && apt-get download "$package" >&2)
  dpkg -x "$dir/$package"_*.deb "$dir/root"
fi
if [ $# -eq 0 ]; then
  echo "$lib"
  exit 0
fi
export LD_LIBRARY_PATH="$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
exec "$@"
