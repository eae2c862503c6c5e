#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server in ./run on the embedded SQLite database.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
mkdir -p run
if [ ! -f run/settings.conf ]; then
    cat > run/settings.conf <<'CONF'
[host]
udpPort=1700
tcpPort=8002

[external_db]
useExternalDb=0
CONF
fi
cd run
exec ../build/zelo-server
