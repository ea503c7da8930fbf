#!/usr/bin/env bash
# Builds the three instrumented folders that the later stages run from, each
# in one go, so that what several stages share is compiled once:
#   build-tsan  ThreadSanitizer: the tests of the concurrent parts
#   build-asan  AddressSanitizer + UBSan: the store's, the pool's, the
#               evaluation's and the pages' tests
#   build-fuzz  clang with libFuzzer: every fuzz target
# The later stages configure the same folders with the same settings, which
# leaves them as they are.
set -euo pipefail
jobs=$(nproc)

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORIA_SANITIZE=thread -DVELMORIA_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target \
  store_file_test json_test rest_json_test pg_pool_test pg_socket_watch_test pg_stream_test \
  pg_reset_wait_test rest_test web_server_test web_routing_test web_run_blocking_test \
  web_pages_test web_handlers_test auth_test web_sign_in_door_test

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORIA_BENCH=OFF -DVELMORIA_SANITIZE=address >/dev/null
cmake --build build-asan -j "$jobs" --target store_file_test store_test store_codec_test \
  pg_socket_watch_test pg_pool_test pg_stream_test pg_reset_wait_test report_evaluate_test \
  web_pages_test web_handlers_test web_run_blocking_test auth_test web_sign_in_door_test

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELMORIA_FUZZ=ON -DVELMORIA_BENCH=OFF -DVELMORIA_SANITIZE=address >/dev/null
cmake --build build-fuzz -j "$jobs" --target \
  store_file_fuzz store_codec_fuzz json_indent_fuzz pg_text_decode_fuzz rest_request_fuzz \
  report_params_fuzz
