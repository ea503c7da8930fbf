#!/usr/bin/env bash
# The CSV download, /healthz and /metrics end to end against build/velmoria
# and the test PostgreSQL (VELMORIA_TEST_PQ); the health test also starts and
# stops a private cluster of its own. Debian's python3 runs it, as the
# metrics parser comes from Debian's python3-prometheus-client.
set -euo pipefail
/usr/bin/python3 tests/e2e/export_health_metrics_test.py --binary build/velmoria
