#!/usr/bin/env bash
# Builds every library the Windows target links into a new prefix, from Debian's own source packages.
#   deps.sh PREFIX SOURCES
# SOURCES holds the tarballs of `apt-get source --download-only` (the .orig and, where the mirror had it,
# the .debian one, whose patches are applied). zlib comes from Debian's MinGW package, Boost's headers
# and GoogleTest's sources from the build machine's packages. The prefix is written from scratch; the
# caller moves it into place only when this script succeeds.
set -euo pipefail
prefix=$1
sources=$2
here=$(cd "$(dirname "$0")" && pwd)
host=x86_64-w64-mingw32
jobs=${LUMAQ_DEPS_JOBS:-2}
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$prefix/src"

# unpack PACKAGE [PATCH-TO-SKIP...]: the upstream tarball with Debian's patches, in $work/PACKAGE.
unpack() {
  local pkg=$1; shift
  local orig deb dir=$work/$pkg patch
  orig=$(find "$sources" -maxdepth 1 -name "${pkg}_*.orig.tar.*" ! -name '*.asc' | sort | tail -n 1)
  [ -n "$orig" ] || { echo "deps.sh: no source tarball for $pkg in $sources" >&2; exit 1; }
  mkdir -p "$dir"
  tar -xf "$orig" -C "$dir" --strip-components=1
  deb=$(find "$sources" -maxdepth 1 -name "${pkg}_*.debian.tar.*" | sort | tail -n 1)
  [ -n "$deb" ] || return 0
  tar -xf "$deb" -C "$dir"
  [ -f "$dir/debian/patches/series" ] || return 0
  while read -r patch _; do
    case $patch in ''|'#'*) continue ;; esac
    if printf '%s\n' "$@" | grep -qxF "$patch"; then continue; fi
    patch -d "$dir" -p1 -s <"$dir/debian/patches/$patch"
  done <"$dir/debian/patches/series"
}

# cmake_dep SOURCE-DIR OPTIONS...: a static CMake build installed into the prefix.
cmake_dep() {
  local src=$1; shift
  cmake -S "$src" -B "$src/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/toolchain.cmake" \
    -DLUMAQ_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$src/_build.log" 2>&1 || { tail -n 40 "$src/_build.log"; exit 1; }
  cmake --build "$src/_build" -j "$jobs" >>"$src/_build.log" 2>&1 || { tail -n 40 "$src/_build.log"; exit 1; }
  cmake --install "$src/_build" >>"$src/_build.log" 2>&1
}

step() { echo "deps: $1"; }

step libsodium
unpack libsodium
(cd "$work/libsodium" && ./autogen.sh -s >/dev/null 2>&1 \
  && ./configure --host=$host --prefix="$prefix" --disable-shared --disable-dependency-tracking >configure.log 2>&1 \
  && make -j "$jobs" >make.log 2>&1 && make install >>make.log 2>&1) \
  || { tail -n 40 "$work"/libsodium/*.log; exit 1; }

step libb2
# Only the portable reference code; the library's autotools build picks SIMD variants by probing the
# build machine, which says nothing about the target.
unpack libb2
# Its configure would write config.h; nothing in it matters to the reference code on this target.
b2=$work/libb2/src
: >"$b2/config.h"
for f in blake2s-ref blake2b-ref; do
  "$CC" -O2 -DNATIVE_LITTLE_ENDIAN -DSUFFIX= -I"$b2" -c "$b2/$f.c" -o "$work/$f.o"
done
"$AR" rcs "$prefix/lib/libb2.a" "$work/blake2s-ref.o" "$work/blake2b-ref.o"
cp "$b2/blake2.h" "$prefix/include/"
cat >"$prefix/lib/pkgconfig/libb2.pc" <<PC
prefix=$prefix
Name: libb2
Description: BLAKE2 reference implementation
Version: 0.98.1
Libs: -L\${prefix}/lib -lb2
Cflags: -I\${prefix}/include
PC

step lwip
# Debian's tarball is the core without ports; the Win32 port is ours and lwIP is compiled with our
# build (cmake/windows/lwip.cmake), so only the patched sources go into the prefix. Debian's own port
# and its build files are for its shared Linux library.
unpack lwip port cmake max_sockets
mkdir -p "$prefix/src/lwip"
cp -r "$work/lwip/src" "$prefix/src/lwip/"

step c-ares
unpack c-ares
# Debian's fix for CVE-2023-31130 uses the BSD name INADDRSZ, which only <arpa/nameser.h> defines.
cmake_dep "$work/c-ares" -DCMAKE_C_FLAGS=-DINADDRSZ=4 -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF

step libpng
unpack libpng1.6
cmake_dep "$work/libpng1.6" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
  -DSKIP_INSTALL_PROGRAMS=ON

step qrencode
unpack qrencode
cmake_dep "$work/qrencode" -DWITH_TOOLS=NO -DWITH_TESTS=NO -DWITHOUT_PNG=ON

step fmt
unpack fmtlib
cmake_dep "$work/fmtlib" -DFMT_TEST=OFF -DFMT_DOC=OFF

step googletest
cp -r /usr/src/googletest "$work/googletest"
cmake_dep "$work/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

step boost
# The headers are target-neutral; JSON and URL are compiled once from their single-file sources.
ln -s /usr/include/boost "$prefix/include/boost"
for lib in json url; do
  echo "#include <boost/$lib/src.hpp>" >"$work/boost_$lib.cpp"
  "$CXX" -std=c++23 -O2 -D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX -I"$prefix/include" \
    -c "$work/boost_$lib.cpp" -o "$work/boost_$lib.o"
  "$AR" rcs "$prefix/lib/libboost_$lib.a" "$work/boost_$lib.o"
done

echo "deps: done"
