#!/usr/bin/env bash
# Sets up, builds from nothing and runs every test: a normal build, the suite built for
# Windows and run under Wine, the threaded parts under the thread sanitizer, the
# whole suite under the address and undefined-behaviour sanitizers, then every fuzz
# target over its seeds and a short burst.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

# run_suite DIR TARGETS CMAKE-OPTIONS...: TARGETS is "all" or a list of test programs.
run_suite() {
  local dir=$1 targets=$2; shift 2
  rm -rf "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  if [ "$targets" = all ]; then
    cmake --build "$dir" -j "$jobs"
  else
    # shellcheck disable=SC2086
    cmake --build "$dir" -j "$jobs" --target $targets
  fi
  # Programs left out of a partial build stand in ctest as "<name>_NOT_BUILT".
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -E '_NOT_BUILT$'
}

echo "== normal build =="
run_suite build/test all -DSORANE_BENCH=OFF
echo "== Windows: cross-built, run under Wine, the demo against the normal build's =="
bash scripts/test-windows.sh build/test
echo "== thread sanitizer: the threaded parts =="
TSAN_OPTIONS=halt_on_error=1 \
  run_suite build/test-tsan "analysis_run_test analysis_bank_test synthesis_context_test synthesis_render_test \
    synthesis_end_to_end_test export_wave_test vocoder_analysis_test vocoder_synthesis_test vocoder_fft_test \
    playback_feeder_test plugin_core_watcher_test plugin_vst3_processor_test plugin_vst3_controller_test \
    plugin_vst3_song_test" \
  -DSORANE_TSAN=ON -DSORANE_BENCH=OFF
echo "== address and undefined-behaviour sanitizers =="
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/test-asan all -DSORANE_SANITIZE=ON -DSORANE_BENCH=OFF
echo "== fuzz targets: built with clang, each over its seeds and a fixed burst of mutations =="
rm -rf build/test-fuzz
cmake -S . -B build/test-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DSORANE_FUZZ=ON -DSORANE_SANITIZE=ON -DSORANE_TESTS=OFF -DSORANE_BENCH=OFF
cmake --build build/test-fuzz -j "$jobs"
python3 fuzz/make_seeds.py build/test-fuzz/seeds
for target in build/test-fuzz/fuzz/*_fuzz; do
  name=$(basename "$target")
  # A fixed count from a fixed seed, so that the stage takes the same time every run
  # (about half a minute for all); what it finds new goes to the first folder.
  mkdir -p "build/test-fuzz/corpus/$name"
  "$target" -runs=5000 -seed=1 -artifact_prefix=build/test-fuzz/ "build/test-fuzz/corpus/$name" \
    "build/test-fuzz/seeds/$name"
done
