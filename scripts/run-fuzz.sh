#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan) into ./build-fuzz and runs each
# for the given number of seconds, one after the other (--parallel: all at once; --build-only:
# builds them and runs none).
#   scripts/run-fuzz.sh <seconds> [--parallel] [--build-only] [target ...]   e.g. run-fuzz.sh 20 datagram
# Each target starts from its seed corpus fuzz/corpus/<name>/ and grows its own working corpus in
# build-fuzz/corpus/<name>/; an input that fails is written to build-fuzz/artifacts/<name>/ and
# the script exits non-zero. Logs: build-fuzz/logs/<name>.log. fuzz/<name>.dict, when present,
# is the target's dictionary.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT_DIR="$(pwd)"
if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
    echo "usage: $0 <seconds> [--parallel] [target ...]" >&2
    exit 2
fi
SECONDS_PER_TARGET="$1"; shift
PARALLEL=0
BUILD_ONLY=0
TARGETS=()
for arg in "$@"; do
    case "$arg" in
        --parallel) PARALLEL=1 ;;
        --build-only) BUILD_ONLY=1 ;;
        *) TARGETS+=("$arg") ;;
    esac
done
if [ ${#TARGETS[@]} -eq 0 ]; then
    for source in fuzz/fuzz_*.cpp; do
        name="$(basename "$source" .cpp)"
        TARGETS+=("${name#fuzz_}")
    done
fi

bash scripts/install-deps.sh --clang
BUILD="$ROOT_DIR/build-fuzz"
# Line tables are all a report's stack needs; full debug information costs an eighth more
# compile time and larger links.
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
    -DZELO_BUILD_TESTS=OFF -DZELO_BUILD_FUZZ=ON -DZELO_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
build_targets=()
for name in "${TARGETS[@]}"; do build_targets+=("fuzz_$name"); done
cmake --build "$BUILD" -j"${ZELO_FUZZ_BUILD_JOBS:-$(nproc)}" --target "${build_targets[@]}"
[ "$BUILD_ONLY" -eq 1 ] && exit 0

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
# The sanitizer run's suppressions: findings inside system libraries only, each with its reason.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$ROOT_DIR/scripts/sanitizers/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
mkdir -p "$BUILD/logs"

run_target() {
    local name="$1"
    local corpus="$BUILD/corpus/$name"
    local artifacts="$BUILD/artifacts/$name"
    local dict=()
    mkdir -p "$corpus" "$artifacts"
    [ -f "$ROOT_DIR/fuzz/$name.dict" ] && dict=(-dict="$ROOT_DIR/fuzz/$name.dict")
    "$BUILD/fuzz/fuzz_$name" -max_total_time="$SECONDS_PER_TARGET" -max_len=1024 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" \
        "$corpus" "$ROOT_DIR/fuzz/corpus/$name" >"$BUILD/logs/$name.log" 2>&1
}

report() {
    local name="$1" status="$2"
    local runs
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$BUILD/logs/$name.log" | grep -o '[0-9]*$' || true)"
    if [ "$status" -eq 0 ]; then
        echo "fuzz_$name: ok, ${runs:-?} runs in ${SECONDS_PER_TARGET} s"
    else
        echo "fuzz_$name: FAILED (exit $status); log $BUILD/logs/$name.log, inputs in $BUILD/artifacts/$name/"
        grep -m5 -E 'ERROR|FUZZ_CHECK|runtime error|SUMMARY' "$BUILD/logs/$name.log" || true
    fi
}

failed=0
if [ "$PARALLEL" -eq 1 ]; then
    pids=()
    for name in "${TARGETS[@]}"; do
        run_target "$name" &
        pids+=($!)
    done
    for i in "${!TARGETS[@]}"; do
        status=0
        wait "${pids[$i]}" || status=$?
        report "${TARGETS[$i]}" "$status"
        [ "$status" -eq 0 ] || failed=1
    done
else
    for name in "${TARGETS[@]}"; do
        status=0
        run_target "$name" || status=$?
        report "$name" "$status"
        [ "$status" -eq 0 ] || failed=1
    done
fi
exit "$failed"
