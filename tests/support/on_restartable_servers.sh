#!/usr/bin/env bash
# Runs a test that stops and restarts its database servers on the pair kept for that
# (scripts/test-db-servers.sh), so the tests on the shared servers go on meanwhile.
#   on_restartable_servers.sh <test binary> [arguments...]
if [ -n "${ZELO_TEST_RESTARTABLE_ENV:-}" ] && [ -f "$ZELO_TEST_RESTARTABLE_ENV" ]; then
    # shellcheck disable=SC1090
    source "$ZELO_TEST_RESTARTABLE_ENV"
fi
exec "$@"
