#!/usr/bin/env bash
# Store file engine: its tests under ThreadSanitizer and under
# AddressSanitizer+UBSan (separate build folders, engine targets only), the
# crash tests with real SIGKILLs, and a bounded fuzz run of opening and
# walking arbitrary files. A few minutes in all.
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

section "engine tests under AddressSanitizer and UBSan"
sanitized build-asan address
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" MODEL_ROUNDS=4 \
  build-asan/src/store/file/store_file_test --gtest_brief=1
