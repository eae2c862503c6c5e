#!/usr/bin/env bash
# Builds the installed Qt base (Core, Network, Sql with its SQLite, MySQL and PostgreSQL drivers,
# Test) once more from Debian's own source, with ThreadSanitizer, into a prefix of its own:
#   scripts/build-tsan-qt.sh [prefix]        (default: ./build-tsan-qt/prefix)
# A ThreadSanitizer run needs it: Debian's Qt is not instrumented, so every hand-over through its
# event queues, semaphores and mutexes is invisible and reported as a race.
# The source is checked along Debian's signed chain (InRelease -> Sources.xz -> orig tarball).
# WebSockets is taken from the installed Debian packages and loaded against the instrumented
# QtCore (same version, same ABI); each of its objects lives in one thread.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT_DIR="$(pwd)"
PREFIX="${1:-$ROOT_DIR/build-tsan-qt/prefix}"
WORK="$ROOT_DIR/build-tsan-qt"
MIRROR="${ZELO_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
MULTIARCH="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)"

if [ -f "$PREFIX/.complete" ]; then
    echo "ThreadSanitizer Qt already in $PREFIX"
    exit 0
fi
bash scripts/install-deps.sh --tsan-qt

VERSION="$(dpkg-query -W -f='${source:Version}' qt6-base-dev)"
UPSTREAM="${VERSION%-*}"
SUITE="$(. /etc/os-release && echo "$VERSION_CODENAME")"
mkdir -p "$WORK/src"
cd "$WORK/src"

sha256_of() {  # <stanza text> <file name>
    awk -v f="$2" '/^Checksums-Sha256:/ {in_sums = 1; next} /^[^ ]/ {in_sums = 0}
                   in_sums && $3 == f {print $1; exit}' <<<"$1"
}
fetch_checked() {  # <url> <file> <sha256>
    [ -n "$3" ] || { echo "no checksum for $2" >&2; exit 1; }
    if ! echo "$3  $2" | sha256sum -c --status 2>/dev/null; then
        curl -fsS -o "$2" "$1"
        echo "$3  $2" | sha256sum -c --status || { echo "checksum mismatch: $2" >&2; exit 1; }
    fi
}

curl -fsS -o InRelease "$MIRROR/dists/$SUITE/InRelease"
gpgv --keyring /usr/share/keyrings/debian-archive-keyring.gpg InRelease 2>/dev/null ||
    { echo "InRelease of $SUITE: bad signature" >&2; exit 1; }
SOURCES_SUM="$(awk '/^SHA256:/ {s = 1; next} /^[^ ]/ {s = 0} s && $3 == "main/source/Sources.xz" {print $1}' InRelease)"
fetch_checked "$MIRROR/dists/$SUITE/main/source/Sources.xz" Sources.xz "$SOURCES_SUM"
STANZA="$(xz -dc Sources.xz | awk -v v="$VERSION" 'BEGIN {RS = ""} index($0, "Package: qt6-base\n") == 1 && index($0, "\nVersion: " v "\n")')"
[ -n "$STANZA" ] || { echo "qt6-base $VERSION is not in $SUITE's sources" >&2; exit 1; }
DIR="$(awk '/^Directory:/ {print $2}' <<<"$STANZA")"
ORIG="qt6-base_${UPSTREAM#*:}.orig.tar.xz"
fetch_checked "$MIRROR/$DIR/$ORIG" "$ORIG" "$(sha256_of "$STANZA" "$ORIG")"
rm -rf qtbase && mkdir qtbase && tar -xf "$ORIG" -C qtbase --strip-components=1

# Debian's own layout and features where they touch what the server and its tests use.
cmake -S qtbase -B "$WORK/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DFEATURE_sanitize_thread=ON -DECM_ENABLE_SANITIZERS=thread \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DFEATURE_gui=OFF -DFEATURE_widgets=OFF \
    -DFEATURE_dbus=OFF -DFEATURE_glib=ON -DFEATURE_icu=ON \
    -DFEATURE_system_pcre2=ON -DFEATURE_doubleconversion=ON -DFEATURE_ssl=ON \
    -DFEATURE_openssl_linked=ON -DFEATURE_libproxy=ON -DFEATURE_system_proxies=ON \
    -DFEATURE_sql_mysql=ON -DFEATURE_sql_psql=ON -DFEATURE_sql_sqlite=ON -DFEATURE_system_sqlite=ON \
    -DFEATURE_sql_odbc=OFF -DFEATURE_system_libb2=ON -DFEATURE_mimetype_database=OFF \
    -DINSTALL_BINDIR=lib/qt6/bin -DINSTALL_LIBDIR="lib/$MULTIARCH" -DINSTALL_LIBEXECDIR=lib/qt6/libexec \
    -DINSTALL_ARCHDATADIR="lib/$MULTIARCH/qt6" -DINSTALL_DATADIR=share/qt6 -DINSTALL_DOCDIR=share/qt6/doc \
    -DINSTALL_INCLUDEDIR="include/$MULTIARCH/qt6" -DINSTALL_MKSPECSDIR="lib/$MULTIARCH/qt6/mkspecs" \
    -DINSTALL_SYSCONFDIR=etc/xdg >/dev/null
cmake --build "$WORK/build" -j"${ZELO_SANITIZER_BUILD_JOBS:-$(nproc)}"
cmake --install "$WORK/build" >/dev/null

# The add-on module: Debian's files, placed under the prefix as under /usr.
for package in libqt6websockets6 qt6-websockets-dev; do
    dpkg -L "$package" | while read -r path; do
        case "$path" in /usr/share/doc/* | /usr/share/lintian/*) continue ;; esac
        if [ -f "$path" ] || [ -L "$path" ]; then
            mkdir -p "$PREFIX/$(dirname "${path#/usr/}")"
            cp -a "$path" "$PREFIX/${path#/usr/}"
        fi
    done
done
touch "$PREFIX/.complete"
echo "ThreadSanitizer Qt in $PREFIX"
