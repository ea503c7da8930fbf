#!/usr/bin/env bash
# End-to-end tests of the HTTP front door against build/velmoria with the test
# PostgreSQL (VELMORIA_TEST_PQ): requests naming a foreign host (DNS
# rebinding) create and read nothing, and 20 concurrent 10 MiB form posts of
# tiny fields keep the process's peak memory near the size of the bodies
# while GET / goes on answering.
set -euo pipefail

python3 tests/e2e/front_door_test.py --binary build/velmoria
