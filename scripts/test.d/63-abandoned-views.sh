#!/usr/bin/env bash
# End-to-end tests of report views whose browser goes away, against
# build/velmoria with the test PostgreSQL (VELMORIA_TEST_PQ): a closed tab
# gets its running query cancelled on the server within a second, and ten
# abandoned views queued behind a busy pool do not hold up the next one.
set -euo pipefail

python3 tests/e2e/abandoned_views_test.py --binary build/velmoria
