#!/usr/bin/env bash
# Builds the project and runs every test: unit and integration tests (against
# a private PostgreSQL this script starts), sanitizer builds, bounded fuzz
# runs and the browser tests. Exit status 0 only when everything passed.
#
#   scripts/test.sh            everything
#   QUICK=1 scripts/test.sh    the release build's tests only
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

jobs=$(nproc)
work=$(mktemp -d /tmp/velmoria-test.XXXXXX)
# Ports below the system's ephemeral range (which starts at 32768), so that
# an outgoing connection cannot hold the one picked; retried if taken.
pgport=$((20000 + RANDOM % 12000))
cleanup() {
  scripts/pg-cluster.sh stop "$work/pg" || true
  rm -rf "$work"
}
trap cleanup EXIT

export VELMORIA_TEST_PQ
for attempt in 1 2 3 4 5; do
  if VELMORIA_TEST_PQ=$(scripts/pg-cluster.sh start "$work/pg" "$pgport" 2>"$work/pg-start.err"); then
    break
  fi
  if [ "$attempt" = 5 ]; then cat "$work/pg-start.err" >&2; exit 1; fi
  pgport=$((20000 + RANDOM % 12000))
done
export VELMORIA_TEST_PG_DIR="$work/pg" VELMORIA_TEST_PG_PORT="$pgport"
echo "test PostgreSQL: $VELMORIA_TEST_PQ"

section() { printf '\n==== %s ====\n' "$*"; }

section "release build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"

section "tests (release)"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900)

if [ "${QUICK:-0}" = 1 ]; then exit 0; fi

for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  section "$(basename "$extra" .sh)"
  bash "$extra"
done
