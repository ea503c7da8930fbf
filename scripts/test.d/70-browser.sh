#!/usr/bin/env bash
# Browser tests of the report page script and style sheet in Debian's
# headless Chromium: first on pages that mirror the report and form pages,
# then (once build/velmoria is built) on the running service with the test
# PostgreSQL (VELMORIA_TEST_PQ). Screenshots go to tests/browser/artifacts/.
set -euo pipefail
cd tests/browser

# The libraries the pages load, at the versions they ask for, and the browser
# driver; no browser is downloaded, the tests use /usr/bin/chromium.
npm ci --no-audit --no-fund --loglevel=error

if [ -x ../../build/velmoria ]; then
  export VELMORIA_BIN="$(cd ../.. && pwd)/build/velmoria"
  export VELMORIA_BROWSER_REQUIRE_SERVICE=1
fi
node --test --test-concurrency=1 test/
