#!/usr/bin/env bash
# Packs the build tree as a Debian package, unpacks it into an empty root and checks
# that every product is in place and that pkg-config finds the library from there.
#   deb_test.sh BUILD SOURCE
set -euo pipefail
build=$1
source=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "deb test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$tmp/out" > "$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
deb=$(find "$tmp/out" -maxdepth 1 -name 'sorane_*_amd64.deb' | head -n 1)
[ -n "$deb" ] || fail "no package made"
# Outputs are read whole before they are searched: a grep -q that stops early would kill
# the writer with SIGPIPE, which pipefail reports as a failure.
info=$(dpkg-deb --info "$deb")
# FFTW is linked into the products (with the vocoder's own twiddle factors), so the
# package does not ask for it.
grep -q 'Depends: .*libasound2' <<< "$info" || fail "the package does not depend on ALSA"
! grep -q 'libfftw3' <<< "$info" || fail "the package still depends on FFTW"
root="$tmp/root"
dpkg -x "$deb" "$root"
for f in usr/include/sorlib.h usr/bin/sorane usr/lib/vst3/Sorane.vst3/Contents/x86_64-linux/Sorane.so \
  usr/lib/cmake/sorlib/sorlibConfig.cmake usr/lib/pkgconfig/sorlib.pc; do
  [ -e "$root/$f" ] || fail "$f is missing"
done
copyright=$root/usr/share/doc/sorane/copyright
[ -f "$copyright" ] || fail "usr/share/doc/sorane/copyright is missing"
head -n1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
  || fail "the copyright file is not in Debian's machine-readable format"
grep -q '^License: GPL-3+$' "$copyright" || fail "the copyright file does not give Sorane's licence"
grep -q 'Matteo Frigo' "$copyright" || fail "the copyright file lacks FFTW's notice"
for f in usr/lib/libsorlib.so.3 usr/bin/sorane usr/lib/vst3/Sorane.vst3/Contents/x86_64-linux/Sorane.so; do
  needed=$(objdump -p "$root/$f" | awk '/NEEDED/ {print $2}')
  ! grep -q 'fftw' <<< "$needed" || fail "$f needs FFTW's shared library"
done
lib=$(readlink "$root/usr/lib/libsorlib.so") || fail "no libsorlib.so link"
[ -e "$root/usr/lib/$lib" ] || fail "libsorlib.so points to a missing $lib"
[ "$(objdump -p "$root/usr/lib/libsorlib.so.3" | awk '/SONAME/ {print $2}')" = libsorlib.so.3 ] || fail "soname"
flags=$(PKG_CONFIG_PATH="$root/usr/lib/pkgconfig" pkg-config --cflags --libs sorlib)
include=$(echo "$flags" | tr ' ' '\n' | sed -n 's/^-I//p')
[ "$(realpath "$include")" = "$(realpath "$root/usr/include")" ] || fail "pkg-config does not point into the root: $flags"
eval "cc -std=c11 \"$source/examples/render_silence.c\" $flags -lm -o \"$tmp/host\""
out=$(LD_LIBRARY_PATH="$root/usr/lib" "$tmp/host") || fail "a host built from the package does not run"
grep -q '^sorlib version 3$' <<< "$out" || fail "a host built from the package prints '$out'"
out=$(LD_LIBRARY_PATH="$root/usr/lib" "$root/usr/bin/sorane" version) || fail "the packaged sorane does not run"
grep -q '^sorane ' <<< "$out" || fail "the packaged sorane prints '$out'"
echo "deb test: 1 passed, 0 failed"
