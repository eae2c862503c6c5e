#!/usr/bin/env bash
# The test database servers start and stop from a checkout inside a folder that only its owner
# may enter, as a home folder is (0700): every server answers, the restartable pair restarts, and
# stop leaves neither a server nor its files behind.
#   test_db_servers_private_folder.sh <source root>
set -euo pipefail
source_root="${1:?usage: test_db_servers_private_folder.sh <source root>}"
PG_BIN=/usr/lib/postgresql/15/bin
if [ ! -x "$PG_BIN/initdb" ] || ! command -v mariadbd >/dev/null || ! command -v mariadb >/dev/null; then
    echo "SKIP: no PostgreSQL 15 or MariaDB server (scripts/install-deps.sh --tests installs them)"
    exit 77
fi
# The servers of the run around this test are not ours to touch: nothing of theirs may lead the
# copied script to them.
while read -r name; do unset "$name"; done < <(compgen -e | grep '^ZELO_TEST_' || true)

home="$(mktemp -d)"
chmod 700 "$home"
checkout="$home/checkout"
script="$checkout/scripts/test-db-servers.sh"
root="$checkout/build/test-db"
cleanup() {
    [ ! -f "$script" ] || bash "$script" stop >/dev/null 2>&1 || true
    rm -rf "$home"
}
trap cleanup EXIT
mkdir -p "$checkout"
cp -r "$source_root/scripts" "$checkout/"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

started=$(date +%s)
bash "$script" start || fail "start failed from a checkout in a 0700 folder"
echo "start took $(( $(date +%s) - started )) s"

# pg_answers <env file> [prefix]: the server of those settings answers a query.
pg_answers() {
    (
        # shellcheck disable=SC1090
        source "$1"
        PGPASSWORD="$ZELO_TEST_PG_PASSWORD" "$PG_BIN/psql" -h "$ZELO_TEST_PG_HOST" -p "$ZELO_TEST_PG_PORT" \
            -U "$ZELO_TEST_PG_USER" -d "$ZELO_TEST_PG_DB" -tAqc 'SELECT 40 + 2' 2>&1
    ) | grep -qx 42
}
# mysql_answers <env file> <settings prefix, e.g. ZELO_TEST_MYSQL_>
mysql_answers() {
    (
        # shellcheck disable=SC1090
        source "$1"
        host="${2}HOST" port="${2}PORT" user="${2}USER" password="${2}PASSWORD" db="${2}DB"
        MYSQL_PWD="${!password}" mariadb --no-defaults -h "${!host}" -P "${!port}" -u "${!user}" "${!db}" \
            -N -e 'SELECT 40 + 2' 2>&1
    ) | grep -qx 42
}

env_file="$root/env"
[ -f "$env_file" ] || fail "no connection settings in $env_file"
# shellcheck disable=SC1090
pair_env="$(source "$env_file" && echo "$ZELO_TEST_RESTARTABLE_ENV")"
[ -f "$pair_env" ] || fail "no settings of the restartable pair"
pg_answers "$env_file" || fail "PostgreSQL does not answer"
mysql_answers "$env_file" ZELO_TEST_MYSQL_ || fail "MariaDB does not answer"
mysql_answers "$env_file" ZELO_TEST_MYSQL_STMT_ || fail "the STATEMENT-format MariaDB does not answer"
pg_answers "$pair_env" || fail "the restartable PostgreSQL does not answer"
mysql_answers "$pair_env" ZELO_TEST_MYSQL_ || fail "the restartable MariaDB does not answer"

# The restarts the connection-loss tests make, as they make them.
(
    # shellcheck disable=SC1090
    source "$pair_env"
    bash "$ZELO_TEST_DB_SCRIPT" pg-stop && bash "$ZELO_TEST_DB_SCRIPT" pg-start &&
        bash "$ZELO_TEST_DB_SCRIPT" mysql-stop && bash "$ZELO_TEST_DB_SCRIPT" mysql-start
) || fail "the restartable pair does not restart"
pg_answers "$pair_env" || fail "the restartable PostgreSQL does not answer after its restart"
mysql_answers "$pair_env" ZELO_TEST_MYSQL_ || fail "the restartable MariaDB does not answer after its restart"

# Where the servers keep their files, and the processes that run on them.
folders=()
for record in "$root/servers" "$root/restartable/servers"; do
    [ -f "$record" ] || fail "no record of the servers' folder in $record"
    folders+=("$(cat "$record")")
done
pids=()
for folder in "${folders[@]}"; do
    [ -d "$folder" ] || fail "the recorded folder $folder is missing"
    for pid_file in "$folder"/pg/data/postmaster.pid "$folder"/mysql*/mysqld.pid; do
        [ -f "$pid_file" ] && pids+=("$(head -n 1 "$pid_file")")
    done
done
[ ${#pids[@]} -eq 5 ] || fail "expected 5 running servers, found ${#pids[@]}: ${pids[*]}"

bash "$script" stop || fail "stop failed"
# A server removes its pid file just before it ends.
for pid in "${pids[@]}"; do
    for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    ! kill -0 "$pid" 2>/dev/null || fail "server $pid still runs 10 s after stop"
done
for folder in "${folders[@]}"; do
    [ ! -e "$folder" ] || fail "$folder is left after stop"
done
for record in "$root/servers" "$root/restartable/servers"; do
    [ ! -e "$record" ] || fail "$record is left after stop"
done
echo "PASS"
