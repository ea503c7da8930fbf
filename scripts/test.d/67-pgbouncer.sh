#!/usr/bin/env bash
# End-to-end tests of build/velmoria against PgBouncer in session and in
# transaction pool mode in front of a cluster of its own: the shared checks,
# hostile reports leaving nothing for the next report or for another client
# queued for the same server session, a PgBouncer restart.
# The setup is started and stopped by the test (scripts/pg-setups.sh) on
# 127.0.0.1 and private ports; it needs no VELMORIA_TEST_PQ.
set -euo pipefail

python3 tests/e2e/pgbouncer_test.py --binary build/velmoria
