#!/usr/bin/env bash
# End-to-end tests of build/velmoria against a primary and its streaming hot
# standby (pg_basebackup -R), named together with
# target_session_attrs=prefer-standby: views on the standby; the standby
# stopped (views move to the primary) and started again; its host silent
# (packets dropped by an nft rule on loopback, when run as root): views and
# /healthz move to the primary within the timeouts; read-only with only a
# primary at start (status 4).
# The setup is started and stopped by the test (scripts/pg-setups.sh) on
# 127.0.0.1 and private ports; it needs no VELMORIA_TEST_PQ.
set -euo pipefail

python3 tests/e2e/standby_test.py --binary build/velmoria
