#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a host program against it,
# once through the CMake package and once through pkg-config.
set -euo pipefail
build="$1"; work="$2"; src="$3"
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
cmake -S "$src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release > "$work/configure.log"
cmake --build "$work/cmake-build" > "$work/build.log"
echo "== host built with find_package"
"$work/cmake-build/host"
pc="$(dirname "$(find "$work/prefix" -name vntarsk_kernel_solver.pc | head -n 1)")"
libdir="$(dirname "$pc")"
echo "== host built with pkg-config"
g++ -std=c++17 -O1 "$src/host.cpp" -o "$work/host-pc" \
    $(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs vntarsk_kernel_solver) -Wl,-rpath,"$libdir" -ldl
"$work/host-pc"
