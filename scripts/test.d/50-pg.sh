#!/usr/bin/env bash
# The PostgreSQL pool and its socket watches under ThreadSanitizer and
# AddressSanitizer against the test PostgreSQL
# (VELMORIA_TEST_PQ): queries from two threads, waiters handed connections
# across threads, broken connections replaced. The server-restart test runs
# in the release build already and is left out here. Then a bounded fuzz
# run (about 20 seconds) of the decoders of server value texts.
set -euo pipefail

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORIA_SANITIZE=thread -DVELMORIA_BENCH=OFF >/dev/null
cmake --build build-tsan --target pg_pool_test pg_socket_watch_test pg_stream_test \
  pg_reset_wait_test -j "$(nproc)"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build-tsan/src/pg/pg_socket_watch_test
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build-tsan/src/pg/pg_pool_test --gtest_filter='-*ServerRestart*'
# Cancel tokens fired from other threads, resets and cancel requests.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/src/pg/pg_stream_test
# Waiters woken behind stalled resets by timers of their own.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/src/pg/pg_reset_wait_test

# The connections' socket watches outlive and cross execution contexts:
# under AddressSanitizer (leaks included) a watch that touched a destroyed
# context's reactor would show.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORIA_BENCH=OFF -DVELMORIA_SANITIZE=address >/dev/null
cmake --build build-asan --target pg_pool_test pg_socket_watch_test pg_stream_test \
  pg_reset_wait_test -j "$(nproc)"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" build-asan/src/pg/pg_socket_watch_test
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
  build-asan/src/pg/pg_pool_test --gtest_filter='-*ServerRestart*'
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" build-asan/src/pg/pg_stream_test
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" build-asan/src/pg/pg_reset_wait_test

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELMORIA_FUZZ=ON -DVELMORIA_BENCH=OFF -DVELMORIA_SANITIZE=address >/dev/null
cmake --build build-fuzz --target pg_text_decode_fuzz -j "$(nproc)"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp src/pg/corpus/* "$corpus"/
build-fuzz/src/pg/pg_text_decode_fuzz -max_total_time="${FUZZ_SECONDS:-20}" \
  -max_len=256 -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
