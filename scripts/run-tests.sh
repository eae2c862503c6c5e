#!/usr/bin/env bash
# Installs what is missing, builds, starts the test database servers and runs every test with CTest,
# then a fuzz smoke run of every fuzz target (ZELO_FUZZ_SMOKE_SECONDS each, all at once; 0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT_DIR="$(pwd)"
FUZZ_SECONDS="${ZELO_FUZZ_SMOKE_SECONDS:-20}"
# Everything installed first: the fuzz build below must not install beside the database servers.
if [ "$FUZZ_SECONDS" -gt 0 ]; then
    bash scripts/install-deps.sh --tests --clang
else
    bash scripts/install-deps.sh --tests
fi
bash scripts/build.sh
FUZZ_BUILD_PID=""
stop_fuzz_build() {
    [ -n "$FUZZ_BUILD_PID" ] || return 0
    kill -- -"$FUZZ_BUILD_PID" 2>/dev/null || kill "$FUZZ_BUILD_PID" 2>/dev/null || true
}
trap 'stop_fuzz_build; bash "$ROOT_DIR/scripts/test-db-servers.sh" stop' EXIT
# The fuzz targets' own build (clang, a tree of its own) runs at the lowest priority beside the
# tests, which leave the processors idle much of the time while they wait on servers and timers;
# the fuzz run itself comes after the tests.
if [ "$FUZZ_SECONDS" -gt 0 ]; then
    mkdir -p build
    setsid -w nice -n 19 bash scripts/run-fuzz.sh "$FUZZ_SECONDS" --build-only >build/fuzz-build.log 2>&1 &
    FUZZ_BUILD_PID=$!
fi
bash scripts/test-db-servers.sh start
# shellcheck disable=SC1091
source build/test-db/env
cd build
ctest --output-on-failure -j"$(nproc)"
cd "$ROOT_DIR"
if [ "$FUZZ_SECONDS" -gt 0 ]; then
    if ! wait "$FUZZ_BUILD_PID"; then
        FUZZ_BUILD_PID=""
        cat build/fuzz-build.log
        echo "fuzz build failed" >&2
        exit 1
    fi
    FUZZ_BUILD_PID=""
    bash scripts/run-fuzz.sh "$FUZZ_SECONDS" --parallel
fi
