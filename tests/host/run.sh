#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a host program against it,
# once through the CMake package and once through pkg-config, the latter as the README says:
# with the run path linked in, or else with LD_LIBRARY_PATH, since the .pc file gives none.
set -euo pipefail
build="$1"; work="$2"; src="$3"
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
cmake -S "$src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release > "$work/configure.log"
cmake --build "$work/cmake-build" > "$work/build.log"
echo "== host built with find_package"
env -u LD_LIBRARY_PATH "$work/cmake-build/host"

export PKG_CONFIG_PATH="$(dirname "$(find "$work/prefix" -name vntarsk_kernel_solver.pc | head -n 1)")"
libdir="$(pkg-config --variable=libdir vntarsk_kernel_solver)"
[ -e "$libdir/libvntarsk_kernel_solver.so" ] || { echo "FAIL libdir $libdir holds no library"; exit 1; }
echo "== host built with pkg-config and a run path"
g++ -std=c++17 -O1 "$src/host.cpp" -o "$work/host-pc" \
    $(pkg-config --cflags --libs vntarsk_kernel_solver) \
    -Wl,-rpath,$(pkg-config --variable=libdir vntarsk_kernel_solver) -ldl
env -u LD_LIBRARY_PATH "$work/host-pc"

echo "== host built with pkg-config alone"
g++ -std=c++17 -O1 "$src/host.cpp" -o "$work/host-pc-plain" $(pkg-config --cflags --libs vntarsk_kernel_solver) -ldl
if env -u LD_LIBRARY_PATH "$work/host-pc-plain" > "$work/plain.log" 2>&1; then
  echo "note: loads without a run path (the prefix is in the system's library paths)"
else
  grep -q "error while loading shared libraries" "$work/plain.log" || { cat "$work/plain.log"; exit 1; }
  echo "ok   does not load without a run path"
fi
LD_LIBRARY_PATH="$libdir" "$work/host-pc-plain"
