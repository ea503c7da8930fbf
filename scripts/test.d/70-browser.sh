#!/usr/bin/env bash
# Browser tests of the report page script and style sheet in Debian's
# headless Chromium: first on pages that mirror the report and form pages,
# then (once build/velmoria is built) on the running service with the test
# PostgreSQL (VELMORIA_TEST_PQ), also with --vendor-assets in a browser that
# reaches no other host. Screenshots go to tests/browser/artifacts/.
set -euo pipefail
cd tests/browser

# The libraries the pages load, at the versions they ask for, and the browser
# driver; no browser is downloaded, the tests use /usr/bin/chromium.
npm ci --no-audit --no-fund --loglevel=error

# The service tests run against the release build (or VELMORIA_BIN); once
# the executable exists they must run, not skip.
export VELMORIA_BIN="${VELMORIA_BIN:-$(cd ../.. && pwd)/build/velmoria}"
if [ -x "$VELMORIA_BIN" ]; then
  export VELMORIA_BROWSER_REQUIRE_SERVICE=1
fi
node --test --test-concurrency=1 test/
