#!/usr/bin/env bash
# The CSV download, /healthz and /metrics: the metrics' concurrent recording
# and the health check's hand-over between its ping thread and the I/O
# threads under ThreadSanitizer, the CSV text and the health check under
# AddressSanitizer/UBSan, then end to end against build/velmoria and the
# test PostgreSQL (VELMORIA_TEST_PQ); the health test also starts and stops a
# private cluster of its own. Debian's python3 runs it, as the metrics parser
# comes from Debian's python3-prometheus-client.
set -euo pipefail

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORIA_SANITIZE=thread -DVELMORIA_BENCH=OFF >/dev/null
cmake --build build-tsan --target metrics_test web_health_test -j "$(nproc)"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/src/metrics/metrics_test
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/src/web/handlers/web_health_test

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORIA_BENCH=OFF -DVELMORIA_SANITIZE=address >/dev/null
cmake --build build-asan --target web_csv_test web_health_test web_metrics_handler_test -j "$(nproc)"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" build-asan/src/web/handlers/web_csv_test
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" build-asan/src/web/handlers/web_health_test
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" build-asan/src/web/handlers/web_metrics_handler_test

/usr/bin/python3 tests/e2e/export_health_metrics_test.py --binary build/velmoria
