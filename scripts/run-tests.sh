#!/usr/bin/env bash
# Installs what is missing, builds, starts the test database servers and runs every test with CTest.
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
