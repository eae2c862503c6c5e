#!/usr/bin/env bash
# Installs the Debian packages the build needs, if missing; --tests adds the database servers of
# the test run, --clang the compiler and runtimes of the sanitizer and fuzz runs, --tsan-qt what
# an instrumented Qt is built with.
set -euo pipefail

packages=(cmake ninja-build g++ qt6-base-dev qt6-websockets-dev
          libqt6sql6-sqlite libqt6sql6-mysql libqt6sql6-psql
          libsqlite3-dev  # the transaction state of a connection (the Qt driver uses the same library)
          libssl-dev)  # OpenSSL: the server's password digests; reference of the crypto tests
for option in "$@"; do
    case "$option" in
        # Database servers that the tests start for themselves (python3 picks their free ports);
        # lld links the tests quickly; the openssl command is the digest tests' independent PBKDF2.
        --tests) packages+=(mariadb-server postgresql lld openssl python3) ;;
        # clang and its runtime libraries (sanitizers, libFuzzer) for the sanitizer and fuzz runs.
        --clang) packages+=(clang libclang-rt-dev) ;;
        # What rebuilding Debian's Qt base with ThreadSanitizer takes (scripts/build-tsan-qt.sh).
        --tsan-qt) packages+=(curl gpgv xz-utils debian-archive-keyring dpkg-dev libmariadb-dev libpq-dev
                              libsqlite3-dev libglib2.0-dev libicu-dev libpcre2-dev libdouble-conversion-dev
                              libb2-dev libzstd-dev libproxy-dev zlib1g-dev libbrotli-dev) ;;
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
