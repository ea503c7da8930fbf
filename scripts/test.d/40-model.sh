#!/usr/bin/env bash
# The model store, record codec and kept-version tests under AddressSanitizer
# + UBSan, then a bounded fuzz run of the stored-record decoder (libFuzzer
# with the address and undefined-behaviour sanitizers), about one minute.
set -euo pipefail
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORIA_BENCH=OFF -DVELMORIA_SANITIZE=address >/dev/null
cmake --build build-asan --target store_test store_codec_test history_test -j "$(nproc)"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" build-asan/src/store/codec/store_codec_test --gtest_brief=1
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" build-asan/src/store/store_test --gtest_brief=1
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" build-asan/src/history/history_test --gtest_brief=1

build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELMORIA_FUZZ=ON -DVELMORIA_BENCH=OFF -DVELMORIA_SANITIZE=address >/dev/null
cmake --build "$build" --target store_codec_fuzz -j "$(nproc)"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp src/store/codec/corpus/* "$corpus"/
"$build"/src/store/codec/store_codec_fuzz -max_total_time="${FUZZ_SECONDS:-60}" \
  -max_len=4096 -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
