#!/usr/bin/env bash
# The Windows stage of the tests: cross-builds the suite with MinGW-w64 and runs it
# under Wine, checks the exports and imports of the DLLs, renders the demo song with
# sorane.exe to compare it with the Linux build's render, and tries the release zip made
# of these products in a fresh prefix.
#   bash scripts/test-windows.sh [LINUX-BUILD-DIR]   (default build/test, which must hold
#                                                     the Linux sorane)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/windows_common.sh
linux_build=${1:-build/test}
jobs=${SORANE_JOBS:-$(nproc)}
build=build/test-windows
linux_sorane=$linux_build/cli/sorane
if [ ! -x "$linux_sorane" ]; then
  echo "windows: no Linux build in $linux_build to compare the demo render with" >&2
  exit 1
fi

install_packages g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 googletest dpkg-dev
build_fftw build/fftw-mingw "$jobs"
rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DSORANE_FFTW_PREFIX="$PWD/build/fftw-mingw/prefix" -DSORANE_WINE64="$(wine_program)" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORANE_BENCH=OFF >/dev/null

# The prefix is made before the build: the test programs are listed at build time by
# running them.
start_wine "$build"

cmake --build "$build" -j "$jobs"

bin=$build/bin
# The names of a DLL's exports: its name table, not the address table above it.
dll_names() {
  x86_64-w64-mingw32-objdump -p "$1" \
    | awk '/^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
           names && /^\t\[ *[0-9]+\] / { print $NF; next }
           names { names = 0 }' | sort
}
# same_exports DLL WANTED-FILE: the DLL exports exactly the names listed, one a line.
same_exports() {
  if ! diff <(dll_names "$1") "$2" > "$build/exports.diff"; then
    echo "windows: ${1##*/} exports other names than it should (< only in the DLL, > missing):" >&2
    cat "$build/exports.diff" >&2
    exit 1
  fi
  echo "windows: ${1##*/} exports exactly its $(wc -l < "$2") names"
}
sed -n 's/^SORLIB_API \(const \)\{0,1\}[A-Za-z0-9_]* \**\([A-Za-z_][A-Za-z0-9_]*\)(.*/\2/p' include/sorlib.h | sort > "$build/sorlib.names"
printf '%s\n' ExitDll GetPluginFactory InitDll > "$build/plugin.names"
same_exports "$bin/sorlib.dll" "$build/sorlib.names"        # the header's functions
same_exports "$build/Sorane.vst3/Contents/x86_64-win/Sorane.vst3" "$build/plugin.names"  # no SorLib*
echo "windows: the products need Windows' own DLLs only (sorane.exe has the engine linked in)"
for f in "$bin/sorlib.dll" "$bin/sorane.exe" "$build/Sorane.vst3/Contents/x86_64-win/Sorane.vst3"; do
  own='kernel32|msvcrt|user32|advapi32|shell32|ole32|winmm'
  imports=$(x86_64-w64-mingw32-objdump -p "$f" | awk '/DLL Name:/ { print tolower($3) }')
  echo "  ${f##*/}: $(tr '\n' ' ' <<< "$imports")"
  if [ -z "$imports" ] || echo "$imports" | grep -Evq "^($own)\.dll$"; then
    echo "windows: $f imports a DLL that Windows does not have (a MinGW runtime such as" \
      "libgcc_s, libstdc++ or libwinpthread?): $(grep -Ev "^($own)\.dll$" <<< "$imports" | tr '\n' ' ')" >&2
    exit 1
  fi
done

# Under a heavy load Wine now and then fails to start a program at all (it ends at once
# and prints nothing); a test that fails is run once more, so that such a start does not
# fail the stage, while a test that fails on its own fails both times.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --repeat until-pass:2

# The demo song through sorane.exe against the Linux build's render, twice: each side
# analysing the bank itself, and sorane.exe singing from the very analysis files the
# Linux build made. The second isolates the synthesis from the analysis.
work=$build/demo
rm -rf "$work" && mkdir -p "$work"
cp -r demo "$work/linux" && cp -r demo "$work/windows"
render_demo() {  # render_demo PROGRAM... FOLDER OUT
  local out=${*: -1} folder=${*: -2:1}
  "${@:1:$#-2}" render "$folder/song/demo.ust" --voice-root "$folder/voice" -o "$out" >"$out.log" 2>&1 \
    || { cat "$out.log" >&2; echo "windows: the demo render to $out failed" >&2; exit 1; }
}
render_demo "$linux_sorane" "$work/linux" "$work/linux.wav"
cp -a "$work/linux" "$work/shared"  # the analysis files keep their times: still valid
render_demo "$wine" "$bin/sorane.exe" "$work/windows" "$work/windows.wav"
render_demo "$wine" "$bin/sorane.exe" "$work/shared" "$work/windows-shared.wav"
if ! diff -r "$work/linux/voice" "$work/shared/voice" >/dev/null; then
  echo "windows: sorane.exe analysed the bank again instead of singing from the Linux analysis" >&2
  exit 1
fi
# largest_difference A.wav B.wav: the largest difference of two 16-bit WAV files of the
# same header and length, in LSB; fails when the headers or the lengths differ.
largest_difference() {
  cmp -s -n 44 "$1" "$2" || return 1
  samples() { od -An -v -j 44 -t d2 -w2 "$1"; }
  paste <(samples "$1") <(samples "$2") | awk '
    NF != 2 { bad = 1; exit }
    { d = $1 - $2; if (d < 0) d = -d; if (d > max) max = d; n++ }
    END { if (bad || n == 0) exit 1; print max + 0 }'
}
fresh=$(largest_difference "$work/linux.wav" "$work/windows.wav") \
  || { echo "windows: the demo renders (each analysing) differ in header or length" >&2; exit 1; }
shared=$(largest_difference "$work/linux.wav" "$work/windows-shared.wav") \
  || { echo "windows: the demo renders (one analysis) differ in header or length" >&2; exit 1; }
echo "windows: demo render against Linux, each side analysing: largest difference $fresh LSB"
echo "windows: demo render against Linux, from the same analysis: largest difference $shared LSB"
# The synthesis uses no function of the C library whose last bits differ between the
# systems, so the renders must be the same to the byte.
cmp -s "$work/linux.wav" "$work/windows-shared.wav" \
  || { echo "windows: the synthesis differs from Linux (by up to $shared LSB)" >&2; exit 1; }
cmp -s "$work/linux.wav" "$work/windows.wav" \
  || { echo "windows: the analysis differs from Linux (the render by up to $fresh LSB)" >&2; exit 1; }

# The release zip of these products, unpacked into a fresh prefix as a user would meet
# it: sorane.exe copied alone runs, the demo renders from a command line given to cmd,
# and the plug-in's factory is walked from the unpacked bundle.
zip=$(package_windows "$build" "$build/release")
echo "windows: release zip ${zip##*/}, $(stat -c %s "$zip") bytes"
# Packed again a second later from the same products: the same bytes, or some time or
# order of this machine has got into the zip.
sleep 1
again=$(package_windows "$build" "$build/release-again")
if ! cmp -s "$zip" "$again"; then
  echo "windows: two packings of the same products give different zips ($zip, $again)" >&2
  exit 1
fi
(
  start_wine "$build/fresh"  # a prefix and wineserver of its own
  drive=$WINEPREFIX/drive_c
  top=$(basename "$zip" .zip)
  python3 -m zipfile -e "$zip" "$drive/Sorane"
  mkdir -p "$drive/alone" && cp "$drive/Sorane/$top/sorane.exe" "$drive/alone/"
  if ! "$wine" 'C:\alone\sorane.exe' version > "$build/alone.log" 2>&1 || ! grep -q '^sorane ' "$build/alone.log"; then
    cat "$build/alone.log" >&2
    echo "windows: sorane.exe copied alone does not run" >&2
    exit 1
  fi
  cp -r demo "$drive/song"
  "$wine" cmd /c "cd /d C:\\song && C:\\Sorane\\$top\\sorane.exe render song\\demo.ust --voice-root voice -o demo.wav" \
    > "$build/zip-render.log" 2>&1 || status=$?
  # Judged by the file: cmd under Wine has answered a wrong status before.
  if ! unzipped=$(largest_difference "$work/linux.wav" "$drive/song/demo.wav"); then
    cat "$build/zip-render.log" >&2
    echo "windows: the demo render from the unpacked zip failed (status ${status:-0}) or differs in header or length" >&2
    exit 1
  fi
  echo "windows: demo rendered by the unpacked zip's sorane.exe from cmd: largest difference $unzipped LSB"
  [ "$unzipped" -le 1 ] || { echo "windows: the unpacked zip's render differs from Linux by more than 1 LSB" >&2; exit 1; }
  SORANE_TEST_VST3_MODULE="C:\\Sorane\\$top\\Sorane.vst3\\Contents\\x86_64-win\\Sorane.vst3" \
    "$wine" "$bin/plugin_vst3_module_test.exe" --gtest_filter='Vst3FactoryTest.*' > "$build/zip-plugin.log" 2>&1 \
    || { cat "$build/zip-plugin.log" >&2; echo "windows: the unpacked plug-in's factory walk failed" >&2; exit 1; }
  echo "windows: the unpacked plug-in's factory walk: $(grep -c '^\[       OK \]' "$build/zip-plugin.log") tests passed"
)
echo "windows: all passed"
