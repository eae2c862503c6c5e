#!/usr/bin/env bash
# Installs what is missing, builds the server (no test), and starts it in ./run on the embedded
# SQLite database.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh zelo-server
bash scripts/prepare-run-dir.sh run
cd run
exec ../build/zelo-server
