#!/usr/bin/env bash
# Configures and builds into a folder (build/ by default); extra arguments go to CMake.
# Our own builds treat warnings as errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  -DQUILLORA_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
