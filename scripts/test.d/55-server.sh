#!/usr/bin/env bash
# The HTTP server, router and request context under ThreadSanitizer (several
# I/O threads, the blocking-work pool, 1,000 concurrent connections), then a
# bounded fuzz run (about 20 seconds) of the request-target, query and
# form-body parsers.
set -euo pipefail

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORIA_SANITIZE=thread -DVELMORIA_BENCH=OFF >/dev/null
cmake --build build-tsan --target rest_test web_server_test web_routing_test web_run_blocking_test -j "$(nproc)"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
build-tsan/src/rest/rest_test
build-tsan/src/web/server/web_server_test
build-tsan/src/web/routing/web_routing_test
build-tsan/src/web/handlers/web_run_blocking_test

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELMORIA_FUZZ=ON -DVELMORIA_BENCH=OFF -DVELMORIA_SANITIZE=address >/dev/null
cmake --build build-fuzz --target rest_request_fuzz -j "$(nproc)"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
printf 'multipart/form-data; boundary=B\n--B\r\nContent-Disposition: form-data; name="a"\r\n\r\nx\r\n--B--\r\n' >"$corpus/multipart"
printf 'application/x-www-form-urlencoded\n/a%%20b?c=%%41&d=e;f+g' >"$corpus/urlencoded"
build-fuzz/src/rest/rest_request_fuzz -max_total_time="${FUZZ_SECONDS:-20}" \
  -max_len=512 -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
