#!/usr/bin/env bash
# Side-by-side benchmark of the service's pages against nginx serving the
# same bytes as static files (open_file_cache, sendfile, access_log off),
# measured with wrk in alternating rounds:
#   - the list page with 100 and with 1,000 reports, at -c50;
#   - a 128-row table report at -c1, beside the raw PostgreSQL round trip of
#     its wrapped statement (pgbench, simple protocol, one client, median of
#     its per-statement latencies), in the same alternating rounds;
#   - the same table report at -c50, beside the statement's transactions per
#     second in pgbench with 3 connections (the pool's size), each round.
# Goals: list page (100 reports) at least 0.5 of nginx's requests per second
# at -c50; table report latency at -c1 within 1.3 x (PostgreSQL round trip +
# nginx latency for the same bytes).
# Then the service's resident memory (VmRSS), in as many rounds: just after a
# fresh start on the store filled above (1,000 reports; its first answer is
# the list page), and with 1,000 idle keep-alive connections, each answered
# the list page once, opened one after the other.
# Last, in as many rounds: inserting a report end to end (POST -> 303, wrk
# at -c1, p50) beside the bare I/O pattern of a one-put commit of the store
# file (four pages written, a data flush, the meta page written, a data
# flush; median) in the same directory.
#
#   src/web/bench/pages.sh [BUILD_DIR]     (default: build; release build)
#   ROUNDS=3 SECONDS_PER_ROUND=5 src/web/bench/pages.sh build
#   MEMORY_ONLY=1 src/web/bench/pages.sh build    (fills the store, measures
#                                                  memory only; no wrk, nginx)
# Uses VELMORIA_TEST_PQ when set, else starts a private PostgreSQL.
set -euo pipefail
cd "$(dirname "$0")/../../.."
. src/web/bench/common.sh
build=${1:-build}
rounds=${ROUNDS:-3}
secs=${SECONDS_PER_ROUND:-5}
memory_only=${MEMORY_ONLY:-0}
bin="$build/velmoria"
[ -x "$bin" ] || { echo "missing $bin (cmake --build $build --target velmoria)" >&2; exit 1; }
if [ "$memory_only" != 1 ]; then
  command -v nginx >/dev/null && command -v wrk >/dev/null || { echo "needs nginx and wrk" >&2; exit 1; }
fi
pgbench=$(ls /usr/lib/postgresql/*/bin/pgbench | sort -V | tail -1)

bench_setup velmoria-pages-bench

port_ours=$(bench_port)
port_nginx=$((port_ours + 1))
"$bin" --store="$work/store.db" --pq="$pq" --listen="127.0.0.1:$port_ours" >"$work/ours.log" 2>&1 &
pids+=($!)
ours_pid=$!
for i in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port_ours/" && break; sleep 0.1; done

add_table_report "$port_ours"

if [ "$memory_only" != 1 ]; then
  start_static_server "$work" "$port_nginx"
  sleep 0.5
fi

# One wrk run: prints "rps p50_us p90_us p99_us requests[ (wrk: errors)]".
measure() {  # URL CONNS
  # As many wrk threads as processors (as compare.sh), at most one per
  # connection: two threads were the bottleneck at -c50 on many cores.
  local threads
  threads=$(nproc)
  [ "$2" -lt "$threads" ] && threads=$2
  wrk -t"$threads" -c"$2" -d"${secs}s" --latency "$1" >"$work/wrk.out"
  wrk_figures "$work/wrk.out"
}

# The raw PostgreSQL round trip of the table report's statement, one client,
# simple protocol: the median of pgbench's per-statement latencies (its
# log), the same statistic as wrk's p50. Appends to pg_lat.
echo "SELECT * FROM ( $table_query
) xs LIMIT 128;" >"$work/stmt.sql"
pg_lat=()
pg_round() {  # ROUND
  rm -f "$work"/pglog*
  (cd "$work" && "$pgbench" -n -M simple -c1 -T"$secs" -f "$work/stmt.sql" -l \
     --log-prefix="$work/pglog" "$pq" >/dev/null 2>&1)
  local us
  us=$(python3 -c '
import glob, statistics, sys
print("%.0f" % statistics.median(int(l.split()[2]) for f in glob.glob(sys.argv[1] + "*") for l in open(f)))' \
    "$work/pglog")
  pg_lat+=("$us")
  printf '%-10s %-3s %-6s %9s        p50 %7s us\n' pg "$1" pgbench "" "$us"
}

# The table report at -c50 beside pgbench's transactions per second with 3
# connections on its statement. Appends to pg_tps and table_c50.
pg_tps=()
table_c50=()
tps_round() {  # ROUND
  local rps p50 p90 p99 n rest tps
  read -r rps p50 p90 p99 n rest < <(measure "http://127.0.0.1:$port_ours/reports/$table_id" 50)
  table_c50+=("$rps")
  tps=$(cd "$work" && "$pgbench" -n -M simple -c3 -j3 -T"$secs" -f "$work/stmt.sql" "$pq" 2>/dev/null |
    sed -n 's/^tps = \([0-9.]*\).*/\1/p')
  pg_tps+=("$tps")
  printf '%-10s %-3s %-6s %9s req/s  -c50 | pgbench -c3 %s tps %s\n' table128 "$1" ours "$rps" "$tps" "${rest:-}"
}
table_rounds() { pg_round "$1"; tps_round "$1"; }

# Alternating rounds of the service's URL and nginx's copy of its bytes,
# and of EXTRA (a command given the round number) when given.
compare() {  # LABEL OURS_PATH FILE CONNS [EXTRA]
  curl -sf "http://127.0.0.1:$port_ours$2" -o "$work/www/$3"
  curl -sf "http://127.0.0.1:$port_nginx/$3" -o "$work/check"
  cmp -s "$work/check" "$work/www/$3"
  for r in $(seq "$rounds"); do
    read -r rps p50 p90 p99 n rest < <(measure "http://127.0.0.1:$port_ours$2" "$4")
    echo "$1 ours $rps $p50 $p90" >>"$work/results"
    printf '%-10s %-3s %-6s %9s req/s  p50 %7s us  p90 %7s us %s\n' "$1" "$r" ours "$rps" "$p50" "$p90" "${rest:-}"
    read -r rps p50 p90 p99 n rest < <(measure "http://127.0.0.1:$port_nginx/$3" "$4")
    echo "$1 nginx $rps $p50 $p90" >>"$work/results"
    printf '%-10s %-3s %-6s %9s req/s  p50 %7s us  p90 %7s us %s\n' "$1" "$r" nginx "$rps" "$p50" "$p90" "${rest:-}"
    if [ -n "${5:-}" ]; then "$5" "$r"; fi
  done
}

add_reports "$port_ours" 0 99
echo "list page with 100 reports: $(curl -sf "http://127.0.0.1:$port_ours/" | wc -c) bytes"
[ "$memory_only" = 1 ] || compare list100 / list100.html 50
add_reports "$port_ours" 99 999
echo "list page with 1,000 reports: $(curl -sf "http://127.0.0.1:$port_ours/" | wc -c) bytes"
[ "$memory_only" = 1 ] || compare list1000 / list1000.html 50
if [ "$memory_only" != 1 ]; then
echo "table report page (128 rows): $(curl -sf "http://127.0.0.1:$port_ours/reports/$table_id" | wc -c) bytes"
compare table128 "/reports/$table_id" table128.html 1 table_rounds

python3 - "$work/results" "${pg_lat[@]}" <<'PY'
import sys, statistics
rows = [l.split() for l in open(sys.argv[1])]
pg_us = statistics.median(float(x) for x in sys.argv[2:])
def med(label, who, col):
    return statistics.median(float(r[col]) for r in rows if r[0] == label and r[1] == who)
for label in ("list100", "list1000"):
    o, n = med(label, "ours", 2), med(label, "nginx", 2)
    print("%s -c50 median: ours %.0f req/s, nginx %.0f req/s, ratio %.2f (goal for list100: >= 0.5)"
          % (label, o, n, o / n))
o50, n50 = med("table128", "ours", 3), med("table128", "nginx", 3)
print("table128 -c1 median p50: ours %.0f us; PostgreSQL round trip %.0f us + nginx %.0f us;"
      " ratio %.2f of the sum" % (o50, pg_us, n50, o50 / (pg_us + n50)))
# The three figures of one round are taken within seconds of each other; a
# shared host's speed drifts over minutes, so the ratio is formed per round
# and its median is the result.
ours = [float(r[3]) for r in rows if r[0] == "table128" and r[1] == "ours"]
nginx = [float(r[3]) for r in rows if r[0] == "table128" and r[1] == "nginx"]
pg = [float(x) for x in sys.argv[2:]]
ratios = [o / (p + n) for o, p, n in zip(ours, pg, nginx)]
print("table128 -c1 per-round ratios %s; median %.2f (goal <= 1.3)"
      % (" ".join("%.2f" % r for r in ratios), statistics.median(ratios)))
PY
python3 - "${table_c50[*]}" "${pg_tps[*]}" <<'PY'
import sys, statistics
ours = [float(x) for x in sys.argv[1].split()]
tps = [float(x) for x in sys.argv[2].split()]
ratios = [o / t for o, t in zip(ours, tps)]
print("table128 -c50 median: ours %.0f req/s, pgbench -c3 %.0f tps; per-round ratios %s; median %.2f"
      % (statistics.median(ours), statistics.median(tps), " ".join("%.2f" % r for r in ratios),
         statistics.median(ratios)))
PY
fi

# Resident memory. Each round starts the service afresh on the filled store
# (which is locked while a service has it open: the last one has ended).
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
for r in $(seq "$rounds"); do
  kill "$ours_pid"
  wait "$ours_pid" 2>/dev/null || true
  "$bin" --store="$work/store.db" --pq="$pq" --listen="127.0.0.1:$port_ours" >>"$work/ours.log" 2>&1 &
  ours_pid=$!
  pids+=("$ours_pid")
  for i in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port_ours/" && break; sleep 0.1; done
  start_kb=$(rss_kb "$ours_pid")
  rm -f "$work/idle.ready"
  python3 - "$port_ours" 1000 "$work/idle.ready" <<'PY' &
import http.client, sys, time
port, n, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
conns = []
for _ in range(n):
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("GET", "/")
    r = c.getresponse()
    r.read()
    assert r.status == 200, r.status
    conns.append(c)  # the socket stays open: the answer was keep-alive
open(ready, "w").close()
time.sleep(3600)
PY
  idle_pid=$!
  pids+=("$idle_pid")
  for i in $(seq 1200); do
    [ -e "$work/idle.ready" ] && break
    kill -0 "$idle_pid" 2>/dev/null || { echo "idle connections failed" >&2; exit 1; }
    sleep 0.1
  done
  idle_kb=$(rss_kb "$ours_pid")
  kill "$idle_pid"
  wait "$idle_pid" 2>/dev/null || true
  printf 'memory     %-3s start %6s kB  1,000 idle connections %6s kB\n' "$r" "$start_kb" "$idle_kb"
  echo "$start_kb $idle_kb" >>"$work/memory"
done
python3 - "$work/memory" <<'PY'
import statistics, sys
rows = [list(map(int, l.split())) for l in open(sys.argv[1])]
start = statistics.median(r[0] for r in rows)
idle = statistics.median(r[1] for r in rows)
print("resident memory median: %.1f MiB after start (goal < 12), %.1f MiB with 1,000 idle"
      " keep-alive connections (goal < 20), %.1f KB per idle connection (goal <= 4)"
      % (start / 1024, idle / 1024, (idle - start) * 1.024 / 1000))
PY

[ "$memory_only" = 1 ] && exit 0
# Inserting a report end to end beside the bare commit pattern, in rounds.
# Every request inserts a report of its own name (the round and a count).
cat >"$work/insert.lua" <<'LUA'
local n = 0
local round = os.getenv("ROUND") or "0"
request = function()
  n = n + 1
  local body = "name=insert+bench+" .. round .. "+" .. n .. "&type=table&query=SELECT+" .. n
  return wrk.format("POST", "/reports?action=insert",
                    {["Content-Type"] = "application/x-www-form-urlencoded"}, body)
end
LUA
bare_commit_us() {  # the median of one-put commit patterns for SECONDS, in us
  python3 - "$work/bare.io" "$secs" <<'PY'
import os, statistics, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o640)
os.ftruncate(fd, 1 << 20)
os.fsync(fd)
page = b"p" * 4096
took, i, end = [], 0, time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    t = time.perf_counter()
    base = (8 + (i % 32) * 4) * 4096
    for p in range(4):
        os.pwrite(fd, page, base + p * 4096)
    os.fdatasync(fd)
    os.pwrite(fd, page, (i % 2) * 4096)
    os.fdatasync(fd)
    took.append((time.perf_counter() - t) * 1e6)
    i += 1
os.close(fd)
print("%.0f" % statistics.median(took))
PY
}
: >"$work/insert"
for r in $(seq "$rounds"); do
  ROUND=$r wrk -t1 -c1 -d"${secs}s" --latency -s "$work/insert.lua" \
    "http://127.0.0.1:$port_ours/" >"$work/wrk.out"
  read -r rps p50 p90 p99 n rest < <(wrk_figures "$work/wrk.out")
  bare=$(bare_commit_us)
  printf 'insert     %-3s POST->303 p50 %6s us (%s req/s) | bare commit pattern %6s us %s\n' \
    "$r" "$p50" "$rps" "$bare" "${rest:-}"
  echo "$p50 $bare" >>"$work/insert"
done
python3 - "$work/insert" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1])]
print("insert median: POST->303 p50 %.0f us, bare commit pattern %.0f us; per-round ratios %s;"
      " median %.2f (goal <= 1.3)"
      % (statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows),
         " ".join("%.2f" % (r[0] / r[1]) for r in rows), statistics.median(r[0] / r[1] for r in rows)))
PY
