#!/usr/bin/env bash
# Installs what is missing, builds, starts the test database servers and runs every test with CTest,
# then a fuzz smoke run of every fuzz target (ZELO_FUZZ_SMOKE_SECONDS each, all at once; 0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT_DIR="$(pwd)"
bash scripts/install-deps.sh --tests
bash scripts/build.sh
trap 'bash "$ROOT_DIR/scripts/test-db-servers.sh" stop' EXIT
bash scripts/test-db-servers.sh start
# shellcheck disable=SC1091
source build/test-db/env
cd build
ctest --output-on-failure -j"$(nproc)"
cd "$ROOT_DIR"
if [ "${ZELO_FUZZ_SMOKE_SECONDS:-20}" -gt 0 ]; then
    bash scripts/run-fuzz.sh "${ZELO_FUZZ_SMOKE_SECONDS:-20}" --parallel
fi
