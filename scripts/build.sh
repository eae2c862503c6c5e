#!/usr/bin/env bash
# Configures and builds into ./build (CMake + Ninja): every target, or only the ones named.
#   bash scripts/build.sh [target ...]      e.g. build.sh zelo-server
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
if [ $# -gt 0 ]; then
    cmake --build build -j"$(nproc)" --target "$@"
else
    cmake --build build -j"$(nproc)"
fi
