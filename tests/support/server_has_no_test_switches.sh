#!/usr/bin/env bash
# zelo-server holds the name of no switch that zelo-server-test reads (each quoted name of
# test_server_main.cpp), and zelo-server-test holds every one.
#   server_has_no_test_switches.sh <test_server_main.cpp> <zelo-server> <zelo-server-test>
set -euo pipefail
switches="$(grep -o '"ZELO_TEST_[A-Z0-9_]*"' "$1" | tr -d '"' | sort -u)"
[ -n "$switches" ] || { echo "no switch read in $1"; exit 1; }
for switch in $switches; do
    grep -q "$switch" "$3" || { echo "$switch is not in $3"; exit 1; }
    if grep -q "$switch" "$2"; then
        echo "$switch is in $2"
        exit 1
    fi
done
echo "checked:" "${switches//$'\n'/ }"
