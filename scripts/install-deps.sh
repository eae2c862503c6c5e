#!/usr/bin/env bash
# Installs the Debian packages the build (and, with --tests, the test run) needs, if missing.
set -euo pipefail

packages=(cmake ninja-build g++ qt6-base-dev qt6-websockets-dev qt6-5compat-dev
          libqt6sql6-sqlite libqt6sql6-mysql libqt6sql6-psql
          libssl-dev)  # OpenSSL: reference for the crypto tests and the benchmark only, not the server
if [ "${1:-}" = "--tests" ]; then
    # Database servers that the tests start for themselves.
    packages+=(mariadb-server postgresql)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
