#!/usr/bin/env bash
# How fast sorane.exe sings under Wine, as a ratio to the Linux sorane on this machine,
# measured in one run: the demo song analysed (its analysis files removed before each
# repeat) and rendered (from the analysis), each side's repeats taken in turn so that
# both see the same load. Prints the median of each side and their ratio. Builds both
# programs for release first (the Windows one through scripts/build-windows.sh).
#   bash scripts/bench-windows.sh [REPEATS]   (default 7)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/windows_common.sh
repeats=${1:-7}
jobs=${SORANE_JOBS:-$(nproc)}

bash scripts/build-windows.sh >/dev/null
linux_build=build/bench-linux
cmake -S . -B "$linux_build" -DCMAKE_BUILD_TYPE=Release -DSORANE_TESTS=OFF -DSORANE_BENCH=OFF >/dev/null
cmake --build "$linux_build" -j "$jobs" --target sorane >/dev/null

work=$PWD/build/bench-windows
rm -rf "$work"
start_wine "$work"
mkdir -p "$work/linux" "$work/windows"
cp -r demo/. "$work/linux" && cp -r demo/. "$work/windows"
linux=("$PWD/$linux_build/cli/sorane")
windows=("$wine" "$PWD/dist/windows/sorane.exe")

# seconds PROGRAM...: the wall time of one run, which must succeed.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >"$work/last.log" 2>&1 || { cat "$work/last.log" >&2; echo "bench: $* failed" >&2; exit 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# measure NAME SETUP ARGUMENTS...: times each side's command NAME with the ARGUMENTS,
# in which @ stands for the side's own folder, running SETUP on that folder first.
measure() {
  local name=$1 setup=$2 side k program arguments
  shift 2
  local -A times=()
  for ((k = 0; k < repeats; k++)); do
    for side in linux windows; do
      "$setup" "$work/$side"
      if [ $side = linux ]; then program=("${linux[@]}"); else program=("${windows[@]}"); fi
      arguments=("${@//@/$work/$side}")
      times[$side]+="$(seconds "${program[@]}" "$name" "${arguments[@]}") "
    done
  done
  local l w
  l=$(tr ' ' '\n' <<<"${times[linux]}" | grep . | median)
  w=$(tr ' ' '\n' <<<"${times[windows]}" | grep . | median)
  medians[$name]="$l $w"
  awk -v n="$name" -v l="$l" -v w="$w" \
    'BEGIN { printf "%-8s  Linux %6.3f s   Windows under Wine %6.3f s   ratio %.2f\n", n, l, w, w / l }'
}
declare -A medians=()
remove_analysis() { find "$1/voice" -name '*.orv' -delete; }
nothing() { :; }

echo "bench: the demo song, median of $repeats runs each (wall time of the command)"
measure analyse remove_analysis @/song/demo.ust --voice-root @/voice
measure render nothing @/song/demo.ust --voice-root @/voice -o @/demo.wav
# What starting a program costs each side, in both figures above, and the figures
# without it.
measure version nothing
for name in analyse render; do
  awk -v n="$name" -v m="${medians[$name]}" -v s="${medians[version]}" 'BEGIN {
    split(m, t, " "); split(s, u, " ")
    printf "%-8s  without the start-up: ratio %.2f\n", n, (t[2] - u[2]) / (t[1] - u[1]) }'
done
