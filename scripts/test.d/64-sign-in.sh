#!/usr/bin/env bash
# Sign-in: the verified-credentials cache, the failure limiter and the front
# door (hashes on a pool of their own while the I/O thread goes on) under
# ThreadSanitizer and AddressSanitizer, then the end-to-end tests of --users
# and --editors against build/velmoria with the test PostgreSQL
# (VELMORIA_TEST_PQ), with password files made by htpasswd -B (apache2-utils)
# and openssl passwd -6.
set -euo pipefail

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORIA_SANITIZE=thread -DVELMORIA_BENCH=OFF >/dev/null
cmake --build build-tsan --target auth_test web_sign_in_door_test -j "$(nproc)"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/src/auth/auth_test
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/src/web/routing/web_sign_in_door_test

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORIA_BENCH=OFF -DVELMORIA_SANITIZE=address >/dev/null
cmake --build build-asan --target auth_test web_sign_in_door_test -j "$(nproc)"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" build-asan/src/auth/auth_test
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" build-asan/src/web/routing/web_sign_in_door_test

python3 tests/e2e/sign_in_test.py --binary build/velmoria
