#!/usr/bin/env bash
# Cross-builds the Windows products with MinGW-w64 and leaves them in dist/windows/:
# sorlib.dll with its import library and header, sorane.exe, and the plug-in bundle
# Sorane.vst3/Contents/x86_64-win/Sorane.vst3; and the release zip of them for users,
# dist/sorane-<version>-windows-x64.zip (stripped, with README-Windows.txt, the licence
# and the notices of what is linked in). Installs what it needs (as root). FFTW3, which
# Debian packages for Linux only, is built once from its Debian source and kept in
# build/fftw-mingw.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/windows_common.sh
jobs=${SORANE_JOBS:-$(nproc)}

install_packages g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  cmake make pkg-config
build_fftw build/fftw-mingw "$jobs"

build=build/windows
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DSORANE_FFTW_PREFIX="$PWD/build/fftw-mingw/prefix" -DCMAKE_BUILD_TYPE=Release \
  -DSORANE_TESTS=OFF -DSORANE_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target sorlib sorane sorane_vst3

dist=dist/windows
rm -rf "$dist"
mkdir -p "$dist/include" "$dist/Sorane.vst3/Contents/x86_64-win"
cp "$build/bin/sorlib.dll" "$build/sorlib.lib" "$build/sorlib.def" "$dist/"
cp include/sorlib.h "$dist/include/"
cp "$build/bin/sorane.exe" "$dist/"
cp "$build/Sorane.vst3/Contents/x86_64-win/Sorane.vst3" "$dist/Sorane.vst3/Contents/x86_64-win/"
echo "windows: the products are in $dist:"
(cd "$dist" && find . -type f | sort | sed 's|^\./|  |')
zip=$(package_windows "$build" dist)
echo "windows: the release zip, $(stat -c %s "$zip") bytes: $zip"
python3 -m zipfile -l "$zip" | sed 's/^/  /'
