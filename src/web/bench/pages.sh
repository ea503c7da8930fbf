#!/usr/bin/env bash
# Side-by-side benchmark of the service's pages against nginx serving the
# same bytes as static files (open_file_cache, sendfile, access_log off),
# measured with wrk in alternating rounds:
#   - the list page with 100 and with 1,000 reports, at -c50;
#   - a 128-row table report at -c1, beside the raw PostgreSQL round trip of
#     its wrapped statement (pgbench, simple protocol, one client, median of
#     its per-statement latencies), in the same alternating rounds.
# Goals: list page (100 reports) at least 0.5 of nginx's requests per second
# at -c50; table report latency at -c1 within 1.3 x (PostgreSQL round trip +
# nginx latency for the same bytes).
# Then the service's resident memory (VmRSS), in as many rounds: just after a
# fresh start on the store filled above (1,000 reports; its first answer is
# the list page), and with 1,000 idle keep-alive connections, each answered
# the list page once, opened one after the other.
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
  local threads=1
  [ "$2" -gt 1 ] && threads=2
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
compare table128 "/reports/$table_id" table128.html 1 pg_round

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
