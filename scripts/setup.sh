#!/usr/bin/env bash
# Installs what building and testing Sorane needs, from Debian's packages.
set -euo pipefail
packages=(g++ cmake make pkg-config libfftw3-dev libasound2-dev libgtest-dev libbenchmark-dev
          sox espeak-ng clang libclang-rt-14-dev binutils python3
          ardour)  # a real VST 3 host for the plug-in test, run headless
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
