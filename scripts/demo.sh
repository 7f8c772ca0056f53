#!/usr/bin/env bash
# Sets up, builds and runs the main job: the demo song sung by the demo voice bank,
# written to out/demo.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DSORANE_TESTS=OFF -DSORANE_BENCH=OFF
cmake --build build/release -j "$(nproc)"
mkdir -p out
# The demo bank is analysed afresh, so that analysis files of an earlier build (which
# may store the aperiodicity in other units) never make it sing.
find demo/voice -name '*.orv' -delete
./build/release/cli/sorane render demo/song/demo.ust --voice-root demo/voice -o out/demo.wav
