#!/usr/bin/env bash
# Builds the Debian package of the library, the sorane command and the plug-in into
# dist/debian/: install it with `apt install ./dist/debian/sorane_*.deb` (or dpkg -i).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build/deb
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DSORANE_TESTS=OFF -DSORANE_BENCH=OFF
cmake --build "$build" -j "$(nproc)"
mkdir -p dist/debian
(cd "$build" && cpack -G DEB -B "$PWD/../../dist/debian" > /dev/null)
rm -rf dist/debian/_CPack_Packages
ls dist/debian/*.deb
