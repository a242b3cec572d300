#!/usr/bin/env bash
# Builds SUNDIALS (CVODE) at -O2 with KLU, for the stiff benchmark's peer, into bench/.sundials.
# Debian's libsundials-dev is compiled without optimisation, so its timings would flatter us.
#
# The source is Debian's own source package, fetched by apt-get with a private configuration
# (a deb-src list and state/cache folders under bench/.sundials/apt), so the system's apt
# set-up is left as it was. Debian's patches only adjust packaging (library paths, PETSc, the
# test suite), so the upstream tarball of that source package is built as it is. Needs
# cmake, a C compiler, dpkg's apt-get and libsuitesparse-dev (KLU). bench/.sundials is
# ignored by git; bench/CMakeLists.txt prefers bench/.sundials/install to a system CVODE.
# Usage: bash bench/build_sundials.sh     (again to rebuild; remove bench/.sundials to refetch)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$here/.sundials"
apt="$top/apt"
mkdir -p "$apt/etc/sources.list.d" "$apt/etc/preferences.d" "$apt/state/lists/partial" \
         "$apt/cache/archives/partial" "$top/src"

# The suite and mirror of the machine, with deb-src lines.
. /etc/os-release
suite="${VERSION_CODENAME:-bookworm}"
mirror="http://deb.debian.org/debian"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat > "$apt/etc/sources.list.d/sundials-src.sources" <<SRC
Types: deb-src
URIs: $mirror
Suites: $suite
Components: main
Signed-By: $keyring
SRC
: > "$apt/etc/sources.list"

aptopts=(-o "Dir::Etc::SourceList=$apt/etc/sources.list"
         -o "Dir::Etc::SourceParts=$apt/etc/sources.list.d"
         -o "Dir::Etc::Preferences=$apt/etc/preferences"
         -o "Dir::Etc::PreferencesParts=$apt/etc/preferences.d"
         -o "Dir::State=$apt/state"
         -o "Dir::State::status=$apt/state/status"
         -o "Dir::Cache=$apt/cache"
         -o "APT::Sandbox::User=root"
         -o "Debug::NoLocking=1")
: > "$apt/state/status"

srcdir="$(ls -d "$top"/src/sundials-*/ 2>/dev/null | head -n 1 || true)"
if [ -z "$srcdir" ]; then
  echo "Fetching Debian's sundials source package ($suite)"
  apt-get "${aptopts[@]}" update
  (cd "$top/src" && apt-get "${aptopts[@]}" source --download-only sundials)
  orig="$(ls "$top"/src/sundials_*.orig.tar.* | head -n 1)"
  tar -xf "$orig" -C "$top/src"
  srcdir="$(ls -d "$top"/src/sundials-*/ | head -n 1)"
fi
srcdir="${srcdir%/}"
echo "Source: $srcdir"

# SuiteSparse's KLU from the system.
kluinc=/usr/include/suitesparse
klulib="$(dirname "$(find /usr/lib /usr/lib64 -name 'libklu.so' 2>/dev/null | head -n 1)")"

cmake -S "$srcdir" -B "$top/build" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_INSTALL_PREFIX="$top/install" \
  -DCMAKE_INSTALL_LIBDIR=lib \
  -DBUILD_SHARED_LIBS=ON -DBUILD_STATIC_LIBS=OFF \
  -DBUILD_ARKODE=OFF -DBUILD_CVODES=OFF -DBUILD_IDA=OFF -DBUILD_IDAS=OFF -DBUILD_KINSOL=OFF \
  -DBUILD_CVODE=ON \
  -DEXAMPLES_ENABLE_C=OFF -DEXAMPLES_ENABLE_CXX=OFF -DEXAMPLES_INSTALL=OFF \
  -DBUILD_FORTRAN_MODULE_INTERFACE=OFF \
  -DSUNDIALS_INDEX_SIZE=64 \
  -DENABLE_KLU=ON -DKLU_INCLUDE_DIR="$kluinc" -DKLU_LIBRARY_DIR="$klulib"
cmake --build "$top/build" -j "${JOBS:-8}"
cmake --install "$top/build"

# What the benchmark reports as the build it measured.
version="$(basename "$srcdir")"
debver="$(ls "$top"/src/sundials_*.dsc 2>/dev/null | head -n 1 | sed 's/.*sundials_\(.*\)\.dsc/\1/')"
echo "${version#sundials-} built from Debian's source package ${debver:-?} ($suite) at -O2 with KLU" \
  > "$top/install/BUILD_INFO"
echo "SUNDIALS installed in $top/install: $(cat "$top/install/BUILD_INFO")"
