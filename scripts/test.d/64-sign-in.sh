#!/usr/bin/env bash
# Sign-in: the verified-credentials cache and the failure limiter used from
# many threads at once under ThreadSanitizer, then the end-to-end tests of
# --users and --editors against build/velmoria with the test PostgreSQL
# (VELMORIA_TEST_PQ), with password files made by htpasswd -B (apache2-utils)
# and openssl passwd -6.
set -euo pipefail

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORIA_SANITIZE=thread -DVELMORIA_BENCH=OFF >/dev/null
cmake --build build-tsan --target auth_test -j "$(nproc)"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/src/auth/auth_test

python3 tests/e2e/sign_in_test.py --binary build/velmoria
