#!/usr/bin/env bash
# Installs the library into temporary prefixes and builds the C example against the
# installed files, once through pkg-config and once through the CMake package.
set -euo pipefail
build=$1
source=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/pre fix"

fail() { echo "install test: $*" >&2; exit 1; }

# Twice over the same prefix, which has a space in its path.
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -f "$prefix/include/sorlib.h" ] || fail "no header installed"
lib=$(find "$prefix" -name 'libsorlib.so.3' | head -n 1)
[ -n "$lib" ] || fail "no libsorlib.so.3 installed"
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = "libsorlib.so.3" ] || fail "soname is '$soname'"
libdir=$(dirname "$lib")

# Only the SorLib functions are exported.
others=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v -E '^_?SorLib' || true)
[ -z "$others" ] || fail "exports other symbols: $others"

check_output() {
  local out
  out=$(LD_LIBRARY_PATH="$libdir" "$1")
  echo "$out" | grep -q '^sorlib version 3$' || fail "$2: wrong version line: $out"
  echo "$out" | grep -q 'rendered 44100 frames: result 0' || fail "$2: render failed: $out"
}

# pkg-config
pcdir=$(dirname "$(find "$prefix" -name sorlib.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs sorlib)
eval "cc -std=c11 -Wall -Wextra -Werror \"$source/examples/render_silence.c\" $flags -lm -o \"$tmp/by-pkg-config\""
check_output "$tmp/by-pkg-config" pkg-config

# The example in the README compiles and runs too.
awk '/^<!-- readme-example -->/{grab=1; next} grab && /^```c/{on=1; next} on && /^```/{exit} on' \
  "$source/README.md" > "$tmp/readme_example.c"
[ -s "$tmp/readme_example.c" ] || fail "no C example found in README.md"
eval "cc -std=c11 -Wall -Wextra -Werror \"$tmp/readme_example.c\" $flags -o \"$tmp/readme-example\""
LD_LIBRARY_PATH="$libdir" "$tmp/readme-example" >/dev/null || fail "the README example failed"

# find_package
cmake -S "$source/examples/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
check_output "$tmp/consumer/render_silence" find_package

# DESTDIR staging lands under the staging folder, and the staged .pc still works.
DESTDIR="$tmp/stage" cmake --install "$build" --prefix /opt/sorlib >/dev/null
[ -f "$tmp/stage/opt/sorlib/include/sorlib.h" ] || fail "DESTDIR not honoured"
stagedpc=$(dirname "$(find "$tmp/stage" -name sorlib.pc | head -n 1)")
PKG_CONFIG_PATH="$stagedpc" pkg-config --cflags sorlib | grep -q "$tmp/stage" || fail "staged .pc does not point into the stage"
echo "install test: 1 passed, 0 failed"
