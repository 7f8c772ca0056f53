#!/usr/bin/env bash
# Sets up, builds from nothing and runs every test: a normal build, the suite built for
# Windows and run under Wine, the threaded parts under the thread sanitizer, the
# whole suite under the address and undefined-behaviour sanitizers, then every fuzz
# target over its seeds and a short burst. Every stage runs even when one before it
# fails; the script then fails at the end, naming each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

# run_suite DIR TARGETS CMAKE-OPTIONS...: TARGETS is "all" or a list of test programs.
# Each step is chained: a stage runs inside a test of its result, where set -e is off.
run_suite() {
  local dir=$1 targets=$2; shift 2
  rm -rf "$dir" &&
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" || return 1
  if [ "$targets" = all ]; then
    cmake --build "$dir" -j "$jobs" || return 1
  else
    # shellcheck disable=SC2086
    cmake --build "$dir" -j "$jobs" --target $targets || return 1
  fi
  # Programs left out of a partial build stand in ctest as "<name>_NOT_BUILT".
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -E '_NOT_BUILT$'
}

tsan_suite() {
  TSAN_OPTIONS=halt_on_error=1 \
    run_suite build/test-tsan "analysis_run_test analysis_bank_test synthesis_context_test synthesis_render_test engine_render_stream_test \
      synthesis_end_to_end_test export_wave_test vocoder_analysis_test vocoder_synthesis_test vocoder_fft_test \
      playback_feeder_test plugin_core_watcher_test plugin_vst3_processor_test plugin_vst3_controller_test \
      plugin_vst3_song_test" \
    -DSORANE_TSAN=ON -DSORANE_BENCH=OFF
}

asan_suite() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build/test-asan all -DSORANE_SANITIZE=ON -DSORANE_BENCH=OFF
}

fuzz_suite() {
  rm -rf build/test-fuzz
  cmake -S . -B build/test-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DSORANE_FUZZ=ON -DSORANE_SANITIZE=ON -DSORANE_TESTS=OFF -DSORANE_BENCH=OFF || return 1
  cmake --build build/test-fuzz -j "$jobs" || return 1
  python3 fuzz/make_seeds.py build/test-fuzz/seeds || return 1
  local target name runs
  for target in build/test-fuzz/fuzz/*_fuzz; do
    name=$(basename "$target")
    # A fixed count from a fixed seed, so that the stage takes the same time every run
    # (about half a minute for all); what it finds new goes to the first folder.
    mkdir -p "build/test-fuzz/corpus/$name"
    # The WAV reader resamples whole windows of files at other rates, at about ten runs
    # a second under the sanitizers: fewer runs keep it near a minute.
    runs=5000
    [ "$name" = wave_reader_fuzz ] && runs=600
    "$target" -runs=$runs -seed=1 -artifact_prefix=build/test-fuzz/ "build/test-fuzz/corpus/$name" \
      "build/test-fuzz/seeds/$name" || return 1
  done
}

# stage NAME COMMAND...: every stage runs, whatever the ones before it gave; the failed
# ones are named at the end, and the script then fails.
failed=()
stage() {
  local name=$1; shift
  echo "== $name =="
  if ! "$@"; then
    echo "== $name: FAILED ==" >&2
    failed+=("$name")
  fi
}

stage "normal build" run_suite build/test all -DSORANE_BENCH=OFF
# The Windows stage compares its demo render with the normal build's sorane.
stage "Windows: cross-built, run under Wine, the demo against the normal build's" bash scripts/test-windows.sh build/test
stage "thread sanitizer: the threaded parts" tsan_suite
stage "address and undefined-behaviour sanitizers" asan_suite
stage "fuzz targets: built with clang, each over its seeds and a fixed burst of mutations" fuzz_suite

if [ ${#failed[@]} -gt 0 ]; then
  echo "test: ${#failed[@]} stage(s) failed:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "test: every stage passed"
