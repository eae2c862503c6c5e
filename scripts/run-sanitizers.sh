#!/usr/bin/env bash
# Builds everything with AddressSanitizer + UndefinedBehaviorSanitizer (LeakSanitizer included)
# into ./build-asan, or with --tsan ThreadSanitizer into ./build-tsan, and runs the whole test
# suite there against database servers of its own. Any sanitizer report fails the test it
# happens in. The compiler is g++ (ZELO_SANITIZER_CXX=clang++ for clang; a clang tree is kept
# apart as build-asan-clang / build-tsan-clang).
#   scripts/run-sanitizers.sh [--tsan] [ctest arguments, e.g. -R tst_lorawan]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT_DIR="$(pwd)"
MODE=asan
if [ "${1:-}" = "--tsan" ]; then
    MODE=tsan
    shift
fi

CXX_COMPILER="${ZELO_SANITIZER_CXX:-g++}"
SUFFIX=""
if [[ "$CXX_COMPILER" == clang* ]]; then
    bash scripts/install-deps.sh --tests --clang
    SUFFIX="-clang"
else
    bash scripts/install-deps.sh --tests
fi
QT_OPTIONS=()
if [ "$MODE" = tsan ]; then
    BUILD="$ROOT_DIR/build-tsan$SUFFIX"
    SANITIZE=thread
    # ThreadSanitizer only sees Qt's hand-overs in a Qt built with it (once, ≈15 min on 8 cores).
    TSAN_QT="${ZELO_TSAN_QT:-$ROOT_DIR/build-tsan-qt/prefix}"
    bash scripts/build-tsan-qt.sh "$TSAN_QT"
    QT_LIBS="$TSAN_QT/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)"
    QT_OPTIONS=(-DCMAKE_PREFIX_PATH="$TSAN_QT" -DQt6_DIR="$QT_LIBS/cmake/Qt6")
    # A tree configured against another Qt starts afresh.
    if [ -f "$BUILD/CMakeCache.txt" ] && ! grep -q "^Qt6_DIR:[A-Z]*=$QT_LIBS/cmake/Qt6\$" "$BUILD/CMakeCache.txt"; then
        rm -rf "$BUILD/CMakeCache.txt" "$BUILD/CMakeFiles"
    fi
    # Debian's WebSockets library must find the instrumented QtCore too.
    export LD_LIBRARY_PATH="$QT_LIBS${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
else
    BUILD="$ROOT_DIR/build-asan$SUFFIX"
    SANITIZE=address,undefined
fi
CXX="$CXX_COMPILER" cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELO_SANITIZE="$SANITIZE" "${QT_OPTIONS[@]}" >/dev/null
cmake --build "$BUILD" -j"${ZELO_SANITIZER_BUILD_JOBS:-$(nproc)}"

SUPP="$ROOT_DIR/scripts/sanitizers"
# Reports go to stderr and end the process with a failure; the suppression files hold only
# findings inside the system libraries, each with its reason.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$SUPP/ubsan.supp"
# die_after_fork=0: QProcess forks before it execs its child, which TSan would otherwise end.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$SUPP/tsan.supp"

export ZELO_TEST_DB_ROOT="$BUILD/test-db"
trap 'bash "$ROOT_DIR/scripts/test-db-servers.sh" stop' EXIT
bash scripts/test-db-servers.sh start
# shellcheck disable=SC1091
source "$ZELO_TEST_DB_ROOT/env"
cd "$BUILD"
# A sanitizer slows every server several times over, and the database servers the tests share
# run beside them: half as many tests side by side keep the radio tests inside their receive
# windows.
JOBS="$(( ($(nproc) + 1) / 2 ))"
ctest --output-on-failure -j"${ZELO_SANITIZER_TEST_JOBS:-$JOBS}" "$@"
