#!/usr/bin/env bash
# Web pages: concurrent template rendering and the page handlers under
# ThreadSanitizer, evaluation and page building under AddressSanitizer, the
# whole service built with AddressSanitizer ending while report views run
# and wait (exit status 6), then the end-to-end HTTP tests of every route
# and page against build/velmoria with the test PostgreSQL
# (VELMORIA_TEST_PQ), the kept report versions' pages and the dashboard pages.
set -euo pipefail

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORIA_SANITIZE=thread -DVELMORIA_BENCH=OFF >/dev/null
cmake --build build-tsan --target web_pages_test web_handlers_test -j "$(nproc)"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build-tsan/src/web/pages/web_pages_test --gtest_filter='Pages.*:VersionedPage.*'
# The handlers on two threads of their own: views held by a full pool beside
# the list page, and saves and reads over a failing store file.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/src/web/handlers/web_handlers_test

# Evaluation and page building (cell texts, escaping, templates) under
# AddressSanitizer and UBSan.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORIA_BENCH=OFF -DVELMORIA_SANITIZE=address >/dev/null
cmake --build build-asan --target report_evaluate_test web_pages_test web_handlers_test web_run_blocking_test \
  service_test -j "$(nproc)"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" build-asan/src/report/report_evaluate_test
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" build-asan/src/web/pages/web_pages_test
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" build-asan/src/web/handlers/web_handlers_test
# Blocking work whose context is destroyed under it (a shutdown during a
# store write).
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" build-asan/src/web/handlers/web_run_blocking_test

# The sanitized executable itself: serving fails with three report views
# running and two waiting, and a listen failure after the pool is open; both
# exit paths run the process's exit handlers.
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" build-asan/src/service/service_test \
  --gtest_filter='RunTest.ServingFailsWithWorkInFlight:RunTest.ListenFails'

python3 tests/e2e/web_pages_test.py --binary build/velmoria
python3 tests/e2e/dashboards_test.py --binary build/velmoria
python3 tests/e2e/history_test.py --binary build/velmoria
# The report form's preview and the schema listing (a second service runs as
# a role that may read only some tables).
python3 tests/e2e/report_preview_test.py --binary build/velmoria
