#!/usr/bin/env bash
# Installs the Debian packages the build needs, if missing; --tests adds the database servers of
# the test run, --clang the compiler and runtimes of the sanitizer and fuzz runs.
set -euo pipefail

packages=(cmake ninja-build g++ qt6-base-dev qt6-websockets-dev qt6-5compat-dev
          libqt6sql6-sqlite libqt6sql6-mysql libqt6sql6-psql
          libssl-dev)  # OpenSSL: reference for the crypto tests and the benchmark only, not the server
for option in "$@"; do
    case "$option" in
        # Database servers that the tests start for themselves.
        --tests) packages+=(mariadb-server postgresql) ;;
        # clang and its runtime libraries (sanitizers, libFuzzer) for the sanitizer and fuzz runs.
        --clang) packages+=(clang libclang-rt-dev) ;;
        *) echo "unknown option: $option" >&2; exit 2 ;;
    esac
done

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
