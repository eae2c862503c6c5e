#!/usr/bin/env bash
# Prepares a working directory for the server: writes its settings.conf when there is none.
#   bash scripts/prepare-run-dir.sh <dir>
# The gateway link listens on every interface (UDP 1700), the user API on TCP 8002, the database
# is the embedded SQLite one. The root user of the user API gets a random password, printed here
# once; the file keeps only its MD5 digest. ZELO_UDP_PORT and ZELO_TCP_PORT change the ports.
set -euo pipefail
dir="${1:?usage: prepare-run-dir.sh <dir>}"
mkdir -p "$dir"
conf="$dir/settings.conf"
if [ -f "$conf" ]; then
    echo "Keeping the existing $conf"
    exit 0
fi
udp_port="${ZELO_UDP_PORT:-1700}"
tcp_port="${ZELO_TCP_PORT:-8002}"
random_text="$(head -c 48 /dev/urandom | base64 | LC_ALL=C tr -dc 'A-Za-z0-9')"
password="${random_text:0:24}"
digest="$(printf '%s' "$password" | md5sum | cut -d' ' -f1)"
umask 077
cat > "$conf" <<CONF
[host]
ip=0.0.0.0
udpPort=$udp_port
tcpPort=$tcp_port

[root]
root=root
password=$digest
encryptRootPassword=1

[external_db]
useExternalDb=0
CONF
echo "Root password of the user API (shown only now, keep it): $password"
