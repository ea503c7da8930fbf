#!/usr/bin/env bash
# Bounded fuzz run of the stored-record decoder (libFuzzer with the address
# and undefined-behaviour sanitizers), about one minute.
set -euo pipefail
build=build-fuzz-model
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELMORIA_FUZZ=ON -DVELMORIA_BENCH=OFF -DVELMORIA_SANITIZE=address >/dev/null
cmake --build "$build" --target store_codec_fuzz -j "$(nproc)"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp src/store/codec/corpus/* "$corpus"/
"$build"/src/store/codec/store_codec_fuzz -max_total_time="${FUZZ_SECONDS:-60}" \
  -max_len=4096 -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
