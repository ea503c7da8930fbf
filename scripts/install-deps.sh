#!/usr/bin/env bash
# Installs every build, test and benchmark dependency from Debian's packages.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-context1.81-dev
  libpq-dev libre2-dev libicu-dev zlib1g-dev libkainjow-mustache-dev
  libcrypt-dev libssl-dev apache2-utils openssl
  libgtest-dev libgmock-dev libbenchmark-dev libgoogle-perftools-dev
  clang-14 libclang-rt-14-dev
  postgresql postgresql-client pgbouncer openssl
  liblmdb-dev
  prometheus-cpp-dev python3-prometheus-client
  chromium nodejs
  nginx-light wrk curl procps python3
  iproute2 nftables
  systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Some machines carry a nodejs package that bundles npm and conflicts with
# Debian's separate npm package: ask for npm only when the command is absent.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if ((${#missing[@]})); then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# A package install may start a system-wide PostgreSQL or nginx; the tests
# run their own private instances, so the system ones are not needed.
# PgBouncer's package starts one on port 6432: stopped and kept from
# starting at boot (nothing to do where systemd does not run).
if command -v systemctl >/dev/null 2>&1 &&
   { systemctl is-active --quiet pgbouncer || systemctl is-enabled --quiet pgbouncer; } 2>/dev/null; then
  $SUDO systemctl disable --now pgbouncer >/dev/null 2>&1 || true
fi
