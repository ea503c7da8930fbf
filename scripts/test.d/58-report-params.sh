#!/usr/bin/env bash
# Report parameters. First a bounded fuzz run (about 15 seconds) of the
# report placeholder scanner and the checks of parameter values (libFuzzer
# with the address and undefined-behaviour sanitizers): no query text may
# crash it, and its parameters and text sent must keep the scanner's
# contract. Then the end-to-end tests below.
set -euo pipefail

build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELMORIA_FUZZ=ON -DVELMORIA_BENCH=OFF -DVELMORIA_SANITIZE=address >/dev/null
cmake --build "$build" --target report_params_fuzz -j "$(nproc)"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp src/report/corpus/* "$corpus"/
"$build"/src/report/report_params_fuzz -max_total_time="${FUZZ_SECONDS:-15}" \
  -max_len=512 -rss_limit_mb=2048 -print_final_stats=1 "$corpus"

# Reports with parameters end to end against build/velmoria and the test
# PostgreSQL (VELMORIA_TEST_PQ): bound values, the form, the CSV and JSON
# answers, and the session isolation of parameterised reports.
python3 tests/e2e/report_params_test.py --binary build/velmoria
