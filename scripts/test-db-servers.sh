#!/usr/bin/env bash
# Starts or stops the PostgreSQL and MariaDB servers that the tests use.
#   start | stop        all servers (start writes <root>/env with the ZELO_TEST_* settings;
#                       root: build/test-db, or $ZELO_TEST_DB_ROOT; the servers' own files are
#                       in a folder /tmp/zelo-test-db.* that stop removes). Besides PostgreSQL and MariaDB
#                       a second MariaDB whose binary log is in STATEMENT format (ZELO_TEST_MYSQL_STMT_*),
#                       and a PostgreSQL and a MariaDB of their own for the tests that stop and restart
#                       their server (<root>/restartable, its settings in $ZELO_TEST_RESTARTABLE_ENV;
#                       tests/support/on_restartable_servers.sh runs a test on them), so that the
#                       other database tests can run at the same time.
#   pg-start | pg-stop  only PostgreSQL (the connection-loss tests stop and restart it)
#   mysql-start | mysql-stop  only MariaDB, on its existing data (the same for MariaDB)
#   pg-freeze | pg-thaw, mysql-freeze | mysql-thaw  every process of that server stopped with
#                       SIGSTOP, or continued: a server that hangs with its connections open
#   start-small pg|mysql <MiB> | stop-small   one PostgreSQL or MariaDB alone under $ZELO_TEST_DB_ROOT
#                       whose whole data folder is a tmpfs of that size (root only), for a test that
#                       fills its server's disk to the last byte; its settings in <root>/env and the
#                       tmpfs's path in <root>/data. stop removes those left under <root>/small-*.
set -euo pipefail
cd "$(dirname "$0")/.."
SELF="$(pwd)/scripts/test-db-servers.sh"
# ZELO_TEST_DB_ROOT moves the settings elsewhere (the sanitizer run keeps its own under build-asan).
ROOT="${ZELO_TEST_DB_ROOT:-$(pwd)/build/test-db}"
PG_BIN=/usr/lib/postgresql/15/bin
ENV_FILE="$ROOT/env"
# The servers' own files (data, sockets, logs) live in a folder of the system's temp folder, which
# their users reach wherever the checkout is (a home folder is 0700); <root>/servers names it.
# Without that record the files are under <root> itself, where servers of an earlier start kept them.
RECORD="$ROOT/servers"
FILES_PATTERN=/tmp/zelo-test-db.
FILES="$(cat "$RECORD" 2>/dev/null || echo "$ROOT")"
set_dirs() {
    PG_DIR="$FILES/pg"
    MY_DIR="$FILES/mysql"
    MY_STMT_DIR="$FILES/mysql-stmt"
}
set_dirs
TEST_USER=zelo_test
TEST_DB=zelo_test
# MiB of the tmpfs under the data folder of a start-small server; empty: no tmpfs.
SMALL_MIB=""
# Server options of the MariaDB on a small tmpfs: its redo log and buffers in proportion.
MY_SMALL_OPTIONS=()

# Servers refuse to run as root: use their own system users then, from a folder they may enter.
as_user() {
    local user="$1"; shift
    if [ "$(id -u)" -eq 0 ]; then
        (cd / && runuser -u "$user" -- "$@")
    else
        "$@"
    fi
}
pg_user() { [ "$(id -u)" -eq 0 ] && echo postgres || id -un; }
my_user() { [ "$(id -u)" -eq 0 ] && echo mysql || id -un; }

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

random_password() {
    head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20
}

pg_start() {
    local port
    port="$(cat "$ROOT/pg.port")"
    # Several test servers at once, each with its pools, share it.
    as_user "$(pg_user)" "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 20 \
        -o "-c listen_addresses=127.0.0.1 -p $port -k $PG_DIR/sock -c max_connections=300" start >/dev/null
}

# signal_tree <signal> <pid file>: the process of the pid file's first line and its children;
# the parent first, so that it starts no child that misses the signal.
signal_tree() {
    local pid
    pid="$(head -n 1 "$2" 2>/dev/null)" || return 0
    [ -n "$pid" ] || return 0
    kill -s "$1" "$pid" 2>/dev/null || return 0
    local child
    for child in $(ps -o pid= --ppid "$pid"); do
        kill -s "$1" "$child" 2>/dev/null || true
    done
    # runuser, which runs MariaDB as its user, stops itself when its child stops, and would
    # neither reap nor continue it while stopped.
    local parent
    parent="$(ps -o ppid= -p "$pid" | tr -d ' ')"
    if [ "$1" = CONT ] && [ -n "$parent" ] && [ "$(ps -o comm= -p "$parent")" = runuser ]; then
        kill -s CONT "$parent" 2>/dev/null || true
    fi
}

pg_stop() {
    [ -f "$PG_DIR/data/postmaster.pid" ] || return 0
    # A frozen server would not stop.
    signal_tree CONT "$PG_DIR/data/postmaster.pid"
    as_user "$(pg_user)" "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m fast -w -t 20 stop >/dev/null || true
}

start_pg() {
    rm -rf "$PG_DIR"
    mkdir -p "$PG_DIR/sock"
    chmod 700 "$PG_DIR"
    mount_small "$PG_DIR/data" "$(pg_user)"
    free_port > "$ROOT/pg.port"
    local pw
    pw="$(random_password)"
    rm -f "$ROOT/pg.pw"
    printf '%s\n' "$pw" > "$ROOT/pg.pw"
    # initdb reads the password as the server's user, from a file of its own.
    printf '%s\n' "$pw" > "$PG_DIR/pwfile"
    chmod 600 "$PG_DIR/pwfile"
    [ "$(id -u)" -eq 0 ] && chown -R "$(pg_user)" "$PG_DIR"
    # On a small tmpfs one WAL segment holds all the WAL of a test: a new segment while the disk
    # is full would stop the server (PANIC), not fail the writes.
    local wal=()
    [ -z "$SMALL_MIB" ] || wal=(--wal-segsize=64)
    as_user "$(pg_user)" "$PG_BIN/initdb" -D "$PG_DIR/data" -A scram-sha-256 -U postgres \
        --pwfile="$PG_DIR/pwfile" --no-sync "${wal[@]}" >/dev/null
    rm -f "$PG_DIR/pwfile"
    pg_start
    PGPASSWORD="$pw" "$PG_BIN/psql" -h 127.0.0.1 -p "$(cat "$ROOT/pg.port")" -U postgres -d postgres -q \
        -v ON_ERROR_STOP=1 -c "CREATE USER $TEST_USER PASSWORD '$pw' CREATEDB;" -c "CREATE DATABASE $TEST_DB OWNER $TEST_USER;" >/dev/null
}

# Runs a MariaDB server on its existing data directory and waits until it takes connections.
#   mysql_run [dir] [port name] [server options...]
mysql_run() {
    local dir="${1:-$MY_DIR}" name="${2:-mysql}"
    shift 2 2>/dev/null || shift $#
    local log_options=("$@")
    [ ${#log_options[@]} -gt 0 ] || log_options=(--skip-log-bin)
    rm -f "$dir/mysqld.sock"
    as_user "$(my_user)" mariadbd --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --bind-address=127.0.0.1 \
        --port="$(cat "$ROOT/$name.port")" --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" \
        "${log_options[@]}" --max-connections=400 --innodb-buffer-pool-size=128M "${MY_SMALL_OPTIONS[@]}" \
        --log-error="$dir/server.log" >/dev/null 2>&1 &
    for _ in $(seq 1 200); do
        [ -S "$dir/mysqld.sock" ] && break
        sleep 0.1
    done
    [ -S "$dir/mysqld.sock" ]
}

# A fresh MariaDB with the test user and database: start_mysql [dir] [port name] [server options...]
start_mysql() {
    local dir="${1:-$MY_DIR}" name="${2:-mysql}"
    shift 2 2>/dev/null || shift $#
    rm -rf "$dir"
    # Each server its own temporary folder: MariaDBs installed side by side in /tmp remove each
    # other's temporary tables.
    mkdir -p "$dir/data" "$dir/tmp"
    chmod 700 "$dir"
    mount_small "$dir/data" "$(my_user)"
    free_port > "$ROOT/$name.port"
    local pw
    pw="$(random_password)"
    rm -f "$ROOT/$name.pw"
    printf '%s\n' "$pw" > "$ROOT/$name.pw"
    [ "$(id -u)" -eq 0 ] && chown -R "$(my_user)" "$dir"
    as_user "$(my_user)" mariadb-install-db --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --auth-root-authentication-method=socket \
        --skip-test-db "${MY_SMALL_OPTIONS[@]}" >"$dir/install.log" 2>&1
    mysql_run "$dir" "$name" "$@"
    # The socket-authenticated root is the server's own user.
    as_user "$(my_user)" mariadb --no-defaults --socket="$dir/mysqld.sock" -u "$(my_user)" -e \
        "CREATE DATABASE $TEST_DB; CREATE USER '$TEST_USER'@'127.0.0.1' IDENTIFIED BY '$pw'; GRANT ALL ON *.* TO '$TEST_USER'@'127.0.0.1';" 2>/dev/null \
    || as_user "$(my_user)" mariadb --no-defaults --socket="$dir/mysqld.sock" -u root -e \
        "CREATE DATABASE $TEST_DB; CREATE USER '$TEST_USER'@'127.0.0.1' IDENTIFIED BY '$pw'; GRANT ALL ON *.* TO '$TEST_USER'@'127.0.0.1';"
}

# The second MariaDB: its binary log in STATEMENT format, as some replicated installations keep it.
start_mysql_statement() {
    start_mysql "$MY_STMT_DIR" mysql-stmt --log-bin="$MY_STMT_DIR/data/binlog" --binlog-format=STATEMENT
}

stop_mysql() {
    local dir="${1:-$MY_DIR}"
    [ -f "$dir/mysqld.pid" ] || return 0
    local pid
    pid="$(cat "$dir/mysqld.pid")"
    # A frozen server would not stop.
    signal_tree CONT "$dir/mysqld.pid"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 200); do
        # Gone, or a zombie that nobody reaps (a container's first process may not).
        case "$(ps -o stat= -p "$pid" 2>/dev/null)" in "" | Z*) break ;; esac
        sleep 0.1
    done
    rm -f "$dir/mysqld.pid"
}

# mount_small <folder> <owner>: with SMALL_MIB set, a tmpfs of that size over the (new) folder,
# the owner's alone, its path in <root>/data.
mount_small() {
    [ -n "$SMALL_MIB" ] || return 0
    local dir="$1" owner="$2"
    mkdir -p "$dir"
    mount -t tmpfs -o "size=${SMALL_MIB}m,mode=0700,uid=$(id -u "$owner"),gid=$(id -g "$owner")" tmpfs "$dir"
    printf '%s\n' "$dir" > "$ROOT/data"
}

# Stops the server of a start-small and removes its tmpfs and folder.
stop_small() {
    pg_stop; stop_mysql
    local dir
    for dir in "$PG_DIR/data" "$MY_DIR/data"; do
        if mountpoint -q "$dir" 2>/dev/null; then
            umount "$dir" 2>/dev/null || umount -l "$dir"
        fi
    done
    remove_files_dir
    rm -f "$ROOT/data" "$ENV_FILE" "$ROOT"/pg.* "$ROOT"/mysql.*
}

# A new folder for the servers' files, recorded; the one of the previous start goes.
new_files_dir() {
    remove_files_dir
    FILES="$(mktemp -d "${FILES_PATTERN}XXXXXX")"
    # Each server's own folder below is its user's alone.
    chmod 711 "$FILES"
    printf '%s\n' "$FILES" > "$RECORD"
    set_dirs
}

remove_files_dir() {
    # Only a folder this script made.
    case "$FILES" in "$FILES_PATTERN"*) rm -rf "$FILES" ;; esac
    rm -f "$RECORD"
}

# PostgreSQL and MariaDB in the servers' folder, started side by side.
start_pair() {
    start_pg &
    local pg_job=$!
    start_mysql
    wait "$pg_job"
}

# server_env <variable prefix> <port name>: the five settings of one server.
server_env() {
    cat <<ENV
export ${1}HOST=127.0.0.1
export ${1}PORT=$(cat "$ROOT/$2.port")
export ${1}USER=$TEST_USER
export ${1}PASSWORD=$(cat "$ROOT/$2.pw")
export ${1}DB=$TEST_DB
ENV
    chmod 600 "$ROOT/$2.pw"
}

# write_env [the main set, with the STATEMENT server and the restartable pair: 1 | 0]
write_env() {
    local main_set="${1:-1}"
    {
        server_env ZELO_TEST_PG_ pg
        server_env ZELO_TEST_MYSQL_ mysql
        cat <<ENV
export ZELO_TEST_DB_SCRIPT=$SELF
export ZELO_TEST_DB_ROOT=$ROOT
ENV
    } > "$ENV_FILE"
    chmod 600 "$ENV_FILE"
    [ "$main_set" -eq 1 ] || return 0
    {
        server_env ZELO_TEST_MYSQL_STMT_ mysql-stmt
        echo "export ZELO_TEST_RESTARTABLE_ENV=$ROOT/restartable/env"
    } >> "$ENV_FILE"
}

case "${1:-}" in
    start)
        mkdir -p "$ROOT"
        pg_stop; stop_mysql; stop_mysql "$MY_STMT_DIR"
        new_files_dir
        start_mysql_statement &
        stmt_job=$!
        ZELO_TEST_DB_ROOT="$ROOT/restartable" bash "$SELF" start-pair &
        pair_job=$!
        start_pair
        wait "$stmt_job"
        wait "$pair_job"
        write_env
        ;;
    stop)
        pg_stop; stop_mysql; stop_mysql "$MY_STMT_DIR"
        ZELO_TEST_DB_ROOT="$ROOT/restartable" bash "$SELF" stop-pair
        # What a test on a small tmpfs left behind when it ended before its own stop.
        for small in "$ROOT"/small-*; do
            [ ! -d "$small" ] || ZELO_TEST_DB_ROOT="$small" bash "$SELF" stop-small
        done
        remove_files_dir
        ;;
    # Only a PostgreSQL and a MariaDB, under $ZELO_TEST_DB_ROOT: the restartable servers.
    start-pair)
        mkdir -p "$ROOT"
        pg_stop; stop_mysql
        new_files_dir
        start_pair
        write_env 0
        ;;
    stop-pair)
        pg_stop; stop_mysql
        remove_files_dir
        ;;
    start-small)
        case "${2:-}" in pg | mysql) ;; *) echo "start-small pg|mysql <MiB>" >&2; exit 2 ;; esac
        [ "$(id -u)" -eq 0 ] || { echo "start-small mounts a tmpfs: root only" >&2; exit 2; }
        mkdir -p "$ROOT"
        stop_small
        new_files_dir
        SMALL_MIB="${3:-64}"
        if [ "$2" = pg ]; then
            start_pg
            server_env ZELO_TEST_PG_ pg > "$ENV_FILE"
        else
            MY_SMALL_OPTIONS=(--innodb-log-file-size=8M --innodb-buffer-pool-size=16M)
            start_mysql
            server_env ZELO_TEST_MYSQL_ mysql > "$ENV_FILE"
        fi
        chmod 600 "$ENV_FILE"
        ;;
    stop-small) stop_small ;;
    pg-start) pg_start ;;
    pg-stop) pg_stop ;;
    mysql-start) mysql_run ;;
    mysql-stop) stop_mysql ;;
    pg-freeze) signal_tree STOP "$PG_DIR/data/postmaster.pid" ;;
    pg-thaw) signal_tree CONT "$PG_DIR/data/postmaster.pid" ;;
    mysql-freeze) signal_tree STOP "$MY_DIR/mysqld.pid" ;;
    mysql-thaw) signal_tree CONT "$MY_DIR/mysqld.pid" ;;
    *)
        echo "usage: $0 start|stop|start-pair|stop-pair|start-small pg|mysql <MiB>|stop-small|pg-start|pg-stop|pg-freeze|pg-thaw|mysql-start|mysql-stop|mysql-freeze|mysql-thaw" >&2
        exit 2
        ;;
esac
