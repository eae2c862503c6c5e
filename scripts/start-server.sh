#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server in ./run on the embedded SQLite database.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/prepare-run-dir.sh run
cd run
exec ../build/zelo-server
