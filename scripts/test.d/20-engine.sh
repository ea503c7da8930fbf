#!/usr/bin/env bash
# Store file engine: its tests under ThreadSanitizer and under
# AddressSanitizer+UBSan (separate build folders, engine targets only) and a
# bounded fuzz run of opening and walking arbitrary files. A few minutes in
# all. (The crash matrix and the SIGKILL test run with the release build's
# tests: store_file_crash_test.)
set -euo pipefail

section() { printf -- '-- %s\n' "$*"; }

sanitized() {  # folder, sanitizer
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORIA_BENCH=OFF -DVELMORIA_SANITIZE="$2" >/dev/null
  cmake --build "$1" --target store_file_test -j "$(nproc)"
}

section "engine tests under ThreadSanitizer"
sanitized build-tsan thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" MODEL_ROUNDS=2 \
  build-tsan/src/store/file/store_file_test --gtest_brief=1 \
  --gtest_filter='Concurrency*:Commit*:Errors*:Open*'
# Kept report versions read beside the writer.
cmake --build build-tsan --target history_test -j "$(nproc)"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build-tsan/src/history/history_test --gtest_brief=1 --gtest_filter='History.Reads*'

section "engine tests under AddressSanitizer and UBSan"
sanitized build-asan address
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" MODEL_ROUNDS=4 \
  build-asan/src/store/file/store_file_test --gtest_brief=1

section "bounded fuzz run: open and walk arbitrary store files"
fuzz=build-fuzz
cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELMORIA_FUZZ=ON -DVELMORIA_BENCH=OFF -DVELMORIA_SANITIZE=address >/dev/null
cmake --build "$fuzz" --target store_file_fuzz -j "$(nproc)"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp src/store/file/fuzz_corpus/* "$corpus"/
"$fuzz"/src/store/file/store_file_fuzz -max_total_time="${FUZZ_SECONDS:-60}" \
  -max_len=32768 -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
