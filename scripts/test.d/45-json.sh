#!/usr/bin/env bash
# Bounded fuzz run of the JSON scanner, re-indenter and string escaper
# (libFuzzer with the address and undefined-behaviour sanitizers): the
# validity check, Indent and Compact must agree on every input, and quoting
# any bytes must give valid JSON. About 30 seconds. Before that, the encoder
# and response tool tests under ThreadSanitizer (concurrent first use of a
# record type's member table, one tool shared by all requests).
set -euo pipefail
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORIA_SANITIZE=thread -DVELMORIA_BENCH=OFF >/dev/null
cmake --build build-tsan --target json_test rest_json_test -j "$(nproc)"
TSAN_OPTIONS="halt_on_error=1" build-tsan/src/json/json_test
TSAN_OPTIONS="halt_on_error=1" build-tsan/src/rest/rest_json_test

build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELMORIA_FUZZ=ON -DVELMORIA_BENCH=OFF -DVELMORIA_SANITIZE=address >/dev/null
cmake --build "$build" --target json_indent_fuzz -j "$(nproc)"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp src/json/corpus/* "$corpus"/
"$build"/src/json/json_indent_fuzz -max_total_time="${FUZZ_SECONDS:-30}" \
  -max_len=1024 -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
