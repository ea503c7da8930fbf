#!/usr/bin/env bash
# End-to-end tests of build/velmoria against a cluster reached through its
# Unix-domain socket only, with peer authentication: the shared checks, the
# byte budget read row by row.
# The setup is started and stopped by the test (scripts/pg-setups.sh) on
# 127.0.0.1 and private ports; it needs no VELMORIA_TEST_PQ.
set -euo pipefail

python3 tests/e2e/unix_socket_test.py --binary build/velmoria
