#!/usr/bin/env bash
# Sets up, builds and runs the main job: the demo song sung by the demo voice bank,
# written to out/demo.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DSORANE_TESTS=OFF -DSORANE_BENCH=OFF
cmake --build build/release -j "$(nproc)"
mkdir -p out
./build/release/cli/sorane render demo/song/demo.ust --voice-root demo/voice -o out/demo.wav
