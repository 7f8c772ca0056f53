#!/usr/bin/env bash
# Sets up, builds and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DSORANE_TESTS=OFF -DSORANE_BENCH=OFF
cmake --build build/release -j "$(nproc)"
./build/release/examples/render_silence
