#!/usr/bin/env bash
# End-to-end tests of build/velmoria against a PostgreSQL that takes TLS
# connections only (a test CA and server certificate made with openssl), with
# sslmode=verify-full: views, CSV, /healthz, the exact byte budget and a 100
# MB result, cancellation, a certificate for another host and a wrong password
# at start (status 4), the password never in the log.
# The setup is started and stopped by the test (scripts/pg-setups.sh) on
# 127.0.0.1 and private ports; it needs no VELMORIA_TEST_PQ.
set -euo pipefail

python3 tests/e2e/tls_test.py --binary build/velmoria
