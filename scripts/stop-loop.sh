#!/usr/bin/env bash
# Orderly stops after logins, password digests and gateway traffic, many times over: copies of
# tst_orderly_stop (its rows without a preloaded library, three stops each) run side by side on
# the given cores until at least the given number of stops is done, and the script counts the
# stops that ended other than 0. A stop that dies shows in <build>/stop-loop/*.log.
#   scripts/stop-loop.sh [stops (1000)] [side by side (8)] [cores (0,1)] [build dir (build)]
# Needs the test database servers (scripts/test-db-servers.sh start; source <build>/test-db/env)
# for the PostgreSQL and MariaDB rows; without them only the SQLite row runs.
set -euo pipefail
cd "$(dirname "$0")/.."
STOPS="${1:-1000}"
SIDE_BY_SIDE="${2:-8}"
CORES="${3:-0,1}"
BUILD="$(cd "${4:-build}" && pwd)"
TEST="$BUILD/tests/app/tst_orderly_stop"
[ -x "$TEST" ] || { echo "no $TEST: build tst_orderly_stop first" >&2; exit 2; }
ROWS=("stopsAfterWork:sqlite")
[ -n "${ZELO_TEST_PG_HOST:-}" ] && ROWS+=("stopsAfterWork:postgres")
[ -n "${ZELO_TEST_MYSQL_HOST:-}" ] && ROWS+=("stopsAfterWork:mariadb")
LOGS="$BUILD/stop-loop"
rm -rf "$LOGS"
mkdir -p "$LOGS"
count() { cat "$LOGS"/*.log 2>/dev/null | { grep -E "$1" || true; } | wc -l; }
started=$(date +%s)
run=0
while [ "$(count ' stop [0-9]+ of [0-9]+: ')" -lt "$STOPS" ]; do
    for _ in $(seq "$SIDE_BY_SIDE"); do
        run=$((run + 1))
        taskset -c "$CORES" "$TEST" "${ROWS[@]}" >"$LOGS/run-$run.log" 2>&1 &
    done
    wait || true
done
stops=$(count ' stop [0-9]+ of [0-9]+: ')
bad=$(count ' stop [0-9]+ of [0-9]+: -?[1-9]')
failed_runs=$({ grep -L "^Totals: .* 0 failed" "$LOGS"/*.log || true; } | wc -l)
echo "$stops stops in $run test runs ($SIDE_BY_SIDE side by side on cores $CORES, $(( $(date +%s) - started )) s): $bad ended other than 0; $failed_runs runs with a failure"
grep -h -E ' stop [0-9]+ of [0-9]+: -?[1-9]' "$LOGS"/*.log || true
[ "$bad" -eq 0 ]
