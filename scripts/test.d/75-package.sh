#!/usr/bin/env bash
# The Debian package: builds it from the release build, unpacks it with
# dpkg -x into a throwaway root, checks its files, configuration files,
# dependencies and systemd unit (systemd-analyze verify and security), then
# runs the unpacked executable against a PostgreSQL cluster of its own that
# requires a password (SCRAM): the password comes from a password file or
# the environment, never from the command line, and no log line shows it.
# About half a minute once the release build is there.
set -euo pipefail
root_dir=$(pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target package >/dev/null
deb=$(ls build/velmoria_*.deb | head -1)

work=$(mktemp -d /tmp/velmoria-package.XXXXXX)
pgdir="$work/pg"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  scripts/pg-cluster.sh stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"

# ---- the package's contents ----
root="$work/root"
dpkg -x "$deb" "$root"
files=$(cd "$root" && find . -not -type d | sort)
want=$(printf '%s\n' ./etc/default/velmoria ./etc/velmoria/pgpass ./usr/bin/velmoria \
  ./usr/lib/systemd/system/velmoria.service ./usr/share/doc/velmoria/README.md \
  ./usr/share/doc/velmoria/command-line.md ./usr/share/doc/velmoria/copyright \
  ./usr/share/doc/velmoria/logging.md ./usr/share/doc/velmoria/package.md | sort)
[ "$files" = "$want" ] || fail "file list differs:"$'\n'"$(diff <(echo "$want") <(echo "$files"))"
for f in etc/default/velmoria etc/velmoria/pgpass; do
  [ "$(stat -c %a "$root/$f")" = 600 ] || fail "$f should be mode 0600"
done
[ -x "$root/usr/bin/velmoria" ] || fail "the executable is not executable"
pass "file list and modes"

control="$work/control"
dpkg-deb -e "$deb" "$control"
[ "$(sort "$control/conffiles")" = "$(printf '/etc/default/velmoria\n/etc/velmoria/pgpass')" ] ||
  fail "conffiles: $(cat "$control/conffiles")"
depends=$(dpkg-deb -f "$deb" Depends)
libs="libc6 libpq5 libre2 libstdc++6 zlib1g"
# tcmalloc only when the build links it (-DVELMORIA_WITH_TCMALLOC=ON).
if ldd "$root/usr/bin/velmoria" | grep -q libtcmalloc; then libs="$libs libtcmalloc-minimal4"; fi
for lib in $libs; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
for s in postinst prerm postrm; do sh -n "$control/$s" || fail "$s does not parse"; done
# Every library the executable needs is found on this system.
! ldd "$root/usr/bin/velmoria" | grep -q 'not found' || fail "unresolved libraries"
pass "conffiles, dependencies ($depends)"

# ---- the unit ----
unit="$root/usr/lib/systemd/system/velmoria.service"
grep -q '^ExecStart=/usr/bin/velmoria ' "$unit" || fail "ExecStart does not run /usr/bin/velmoria"
grep -q -- '--pq=${VELMORIA_PQ}' "$unit" || fail "the connection string is not passed as one argument"
grep -q '^Restart=on-failure$' "$unit" || fail "no Restart=on-failure"
# systemd-analyze checks that the executable exists: the copy points at the
# unpacked one. Any message (unknown keys are only warnings) is a failure.
mkdir "$work/unit"
sed "s#/usr/bin/velmoria#$root/usr/bin/velmoria#" "$unit" >"$work/unit/velmoria.service"
out=$(systemd-analyze verify "$work/unit/velmoria.service" 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
exposure=$(systemd-analyze security --offline=yes "$work/unit/velmoria.service" 2>&1 |
  sed -n 's/.*Overall exposure level for velmoria.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "no exposure level from systemd-analyze security"
awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }' || fail "exposure level $exposure above 1.5"
pass "unit verified, exposure level $exposure"

# ---- the unpacked executable on a PostgreSQL that wants a password ----
pgport=$((20000 + RANDOM % 12000))
for attempt in 1 2 3 4 5; do
  if admin=$(scripts/pg-cluster.sh start "$pgdir" "$pgport" 2>"$work/pg.err"); then break; fi
  [ "$attempt" = 5 ] && { cat "$work/pg.err" >&2; exit 1; }
  pgport=$((20000 + RANDOM % 12000))
done
password='S3cret-Pw_42'
psql "$admin" -q -v ON_ERROR_STOP=1 -c "CREATE ROLE velmoria_pw LOGIN PASSWORD '$password'"
# The superuser keeps trust on the loopback address for this set-up; every
# other role must give its password.
hba="$pgdir/data/pg_hba.conf"
printf '%s\n' 'local all all trust' 'host all postgres 127.0.0.1/32 trust' \
  'host all all 127.0.0.1/32 scram-sha-256' >"$hba"
[ "$(id -u)" -eq 0 ] && chown postgres:postgres "$hba"
psql "$admin" -qAt -c 'SELECT pg_reload_conf()' >/dev/null
pq="host=127.0.0.1 port=$pgport user=velmoria_pw dbname=postgres sslmode=disable"

printf '127.0.0.1:%s:*:velmoria_pw:%s\n' "$pgport" "$password" >"$work/pgpass"
chmod 600 "$work/pgpass"
mkdir "$work/home"  # no ~/.pgpass

bin="$root/usr/bin/velmoria"
n=0
# start NAME PQ [VAR=VALUE...] [-- OPTIONS...]: runs the executable with a
# clean environment plus the given variables; sets $pid, $port and $log.
start() {
  local name=$1 conninfo=$2
  shift 2
  local vars=() opts=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do vars+=("$1"); shift; done
  [ "${1:-}" = -- ] && { shift; opts=("$@"); }
  n=$((n + 1))
  port=$((20000 + RANDOM % 12000))
  log="$work/$name.log"
  env -i PATH=/usr/bin:/bin HOME="$work/home" "${vars[@]}" \
    "$bin" --store="$work/$name.db" --pq="$conninfo" --listen="127.0.0.1:$port" "${opts[@]}" \
    >"$log" 2>&1 &
  pid=$!
  pids+=("$pid")
}
# Waits until the service answers, or until it ended; sets $status to
# "serving" or the exit status.
outcome() {
  status="no answer"
  for _ in $(seq 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
      status=0
      wait "$pid" || status=$?
      return
    fi
    if curl -s -o /dev/null "http://127.0.0.1:$port/"; then status=serving; return; fi
    sleep 0.1
  done
}
stop() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }

# A table report of the connection's role, made through the form and shown:
# the pool's later connections authenticate as well.
show_current_user() {
  local location
  location=$(curl -s -o /dev/null -w '%{redirect_url}' \
    --data-urlencode 'name=Who am I' --data-urlencode 'type=table' \
    --data-urlencode 'query=SELECT current_user AS who' \
    "http://127.0.0.1:$port/reports?action=insert")
  [ -n "$location" ] || fail "$1: no redirect after saving a report"
  curl -s "$location" | grep -q '<td>velmoria_pw</td>' || fail "$1: the report does not show velmoria_pw"
}
not_in_process_list() {
  ! tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$password" || fail "$1: password in the process list"
}

start nopassword "$pq"
outcome; [ "$status" = 4 ] || fail "without a password the service should end with status 4: $(cat "$log")"
grep -q '\[CRT\] .*no password supplied' "$log" || fail "no password: $(cat "$log")"
pass "the test cluster refuses a connection without a password"

start passfile_env "$pq" PGPASSFILE="$work/pgpass"
outcome; [ "$status" = serving ] || fail "PGPASSFILE: $(cat "$log")"
show_current_user PGPASSFILE
not_in_process_list PGPASSFILE
# Without --vendor-assets the pages load the libraries from the CDN and the
# service carries none of them.
curl -s "http://127.0.0.1:$port/" | grep -q 'href="https://cdnjs.cloudflare.com/ajax/libs/twitter-bootstrap/3.3.5/css/bootstrap.min.css"' ||
  fail "the list page does not load Bootstrap from the CDN"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/assets/vendor/chart.js-1.0.2/Chart.min.js")" = 404 ] ||
  fail "a library file is served without --vendor-assets"
stop
pass "password from PGPASSFILE"

start passfile_option "$pq passfile=$work/pgpass"
outcome; [ "$status" = serving ] || fail "passfile=: $(cat "$log")"
show_current_user passfile=
stop
pass "password from passfile= in the connection string"

# The unit's way: the connection string, further options and PGPASSWORD from
# an environment file in the installed file's form; the connection string is
# one argument and the options are split at blanks, as in the unit's
# ExecStart.
cat >"$work/default" <<EOF
VELMORIA_PQ="$pq options='-c default_transaction_read_only=on'"
VELMORIA_OPTIONS=--vendor-assets
PGPASSWORD=$password
EOF
set -a
# shellcheck disable=SC1091
. "$work/default"
set +a
# shellcheck disable=SC2086  # the unit splits $VELMORIA_OPTIONS at blanks too
start envfile "$VELMORIA_PQ" PGPASSWORD="$PGPASSWORD" -- $VELMORIA_OPTIONS
unset PGPASSWORD
outcome; [ "$status" = serving ] || fail "PGPASSWORD: $(cat "$log")"
show_current_user PGPASSWORD
not_in_process_list PGPASSWORD
curl -s "http://127.0.0.1:$port/" | grep -q 'href="/assets/vendor/bootstrap-3.3.5/css/bootstrap.min.css"' ||
  fail "--vendor-assets from VELMORIA_OPTIONS not in effect"
[ "$(curl -s -o /dev/null -w '%{http_code} %{content_type}' \
  "http://127.0.0.1:$port/assets/vendor/font-awesome-4.4.0/fonts/fontawesome-webfont.woff2")" = "200 font/woff2" ] ||
  fail "font not served"
stop
pass "password and options from an environment file"

# A wrong password and a malformed one: the start-up failure is logged, the
# password is not.
wrong='Wr0ng-Pw_77'
start wrong "$pq" PGPASSWORD="$wrong"
outcome; [ "$status" = 4 ] || fail "wrong password: $(cat "$log")"
grep -q 'password authentication failed for user "velmoria_pw"' "$log" || fail "wrong password: $(cat "$log")"
! grep -q "$wrong" "$log" || fail "the wrong password is in the log"
start malformed "$pq password=correct horse battery"
outcome; [ "$status" = 4 ] || fail "malformed: $(cat "$log")"
grep -q '^.* \[CRT\] missing "=" after "\*\*\*\*\*\*\*\*" in connection info string$' "$log" ||
  fail "malformed: $(cat "$log")"
! grep -Eq 'correct|horse|battery' "$log" || fail "a part of the password is in the log: $(cat "$log")"
start uri "postgresql://velmoria_pw:Uri-Secret%zz@127.0.0.1:$pgport/postgres"
outcome; [ "$status" = 4 ] || fail "URI: $(cat "$log")"
! grep -q 'Uri-Secret' "$log" || fail "the URI's password is in the log: $(cat "$log")"
pass "wrong and malformed passwords are not logged"
