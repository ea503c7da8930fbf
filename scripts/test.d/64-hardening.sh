#!/usr/bin/env bash
# End-to-end tests of what keeps pages of other sites, slow clients and
# crafted reports from taking the service over or down, against
# build/velmoria and the test PostgreSQL (VELMORIA_TEST_PQ): answer headers,
# cross-site reads that run a query, the HTTP time limits (on a short clock,
# --testing-time-scale), the body budget under 250 large posts, stalled CSV
# exports, 1,100 idle sockets under a 1024 descriptor limit, log lines of a
# forged report error, CSV cells and download names.
set -euo pipefail

python3 tests/e2e/hardening_test.py --binary build/velmoria
