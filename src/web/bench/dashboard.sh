#!/usr/bin/env bash
# A dashboard of three 128-row table tiles beside the single report views it
# is made of, measured with wrk at -c1 in alternating rounds: each round
# takes the three report pages, the dashboard page, and nginx serving the
# dashboard page's bytes as a static file (what sending a page of that size
# costs by itself). The tiles run at once on the pool's three connections,
# so the dashboard should cost about its slowest tile plus the bigger page
# when the pool keeps its connections (--db-idle=3); with one kept, each view
# opens two.
# Goal: dashboard p50 within 1.3 x (slowest report view's p50 + nginx's p50
# for the dashboard's bytes), the ratio formed per round, median of rounds.
#
#   src/web/bench/dashboard.sh [BUILD_DIR]     (default: build; release build)
#   ROUNDS=5 SECONDS_PER_ROUND=4 src/web/bench/dashboard.sh build
#   ARGS=--db-idle=3 src/web/bench/dashboard.sh build   (further service options)
# Uses VELMORIA_TEST_PQ when set, else starts a private PostgreSQL.
set -euo pipefail
cd "$(dirname "$0")/../../.."
. src/web/bench/common.sh
build=${1:-build}
rounds=${ROUNDS:-3}
secs=${SECONDS_PER_ROUND:-4}
bin="$build/velmoria"
[ -x "$bin" ] || { echo "missing $bin (cmake --build $build --target velmoria)" >&2; exit 1; }
command -v nginx >/dev/null && command -v wrk >/dev/null || { echo "needs nginx and wrk" >&2; exit 1; }

bench_setup velmoria-dashboard-bench

port_ours=$(bench_port)
port_nginx=$((port_ours + 1))
# shellcheck disable=SC2086
"$bin" --store="$work/store.db" --pq="$pq" --listen="127.0.0.1:$port_ours" ${ARGS:-} >"$work/ours.log" 2>&1 &
pids+=($!)
for i in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port_ours/" && break; sleep 0.1; done

# Three copies of the 128-row table report, and the dashboard of the three.
ids=()
for n in a b c; do
  name="zz table 128 $n"
  curl -sf -o /dev/null --data-urlencode "name=$name" --data-urlencode "type=table" \
    --data-urlencode "query=$table_query" "http://127.0.0.1:$port_ours/reports?action=insert"
  ids+=("$(python3 -c '
import sys
h = 0xcbf29ce484222325
for b in sys.argv[1].encode(): h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
print(format(h, "x"))' "$name")")
done
curl -sf -o /dev/null -d "name=zz three tables&tile=${ids[0]}&tile=${ids[1]}&tile=${ids[2]}" \
  "http://127.0.0.1:$port_ours/dashboards?action=insert"
dashboard=$(python3 -c '
import sys
h = 0xcbf29ce484222325
for b in sys.argv[1].encode(): h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
print(format(h, "x"))' "zz three tables")
page="/dashboards/$dashboard"
[ "$(curl -sf "http://127.0.0.1:$port_ours$page" | grep -c 'Got 128 result rows')" = 3 ] ||
  { echo "the dashboard does not show three 128-row tiles" >&2; exit 1; }

start_static_server "$work" "$port_nginx"
sleep 0.5
curl -sf "http://127.0.0.1:$port_ours$page" -o "$work/www/dashboard.html"
echo "dashboard page: $(wc -c <"$work/www/dashboard.html") bytes;" \
  "report page: $(curl -sf "http://127.0.0.1:$port_ours/reports/${ids[0]}" | wc -c) bytes"

: >"$work/results"
measure() {  # LABEL URL
  wrk -t1 -c1 -d"${secs}s" --latency "$2" >"$work/wrk.out"
  read -r rps p50 p90 p99 n rest < <(wrk_figures "$work/wrk.out")
  echo "$r $1 $rps $p50 $p90" >>"$work/results"
  printf '%-3s %-10s %9s req/s  p50 %7s us  p90 %7s us %s\n' "$r" "$1" "$rps" "$p50" "$p90" "${rest:-}"
}
for r in $(seq "$rounds"); do
  for k in 0 1 2; do measure "report$k" "http://127.0.0.1:$port_ours/reports/${ids[$k]}"; done
  measure dashboard "http://127.0.0.1:$port_ours$page"
  measure nginx "http://127.0.0.1:$port_nginx/dashboard.html"
done

python3 - "$work/results" <<'PY'
import sys, statistics
rows = [l.split() for l in open(sys.argv[1])]
rounds = sorted({r[0] for r in rows})
def p50(rnd, label):
    return next(float(r[3]) for r in rows if r[0] == rnd and r[1] == label)
ratios, slowest, dash, static = [], [], [], []
for rnd in rounds:
    s = max(p50(rnd, "report%d" % k) for k in range(3))
    d, n = p50(rnd, "dashboard"), p50(rnd, "nginx")
    slowest.append(s); dash.append(d); static.append(n)
    ratios.append(d / (s + n))
print("median p50: slowest report view %.0f us, dashboard %.0f us, nginx (dashboard bytes) %.0f us"
      % (statistics.median(slowest), statistics.median(dash), statistics.median(static)))
print("dashboard / (slowest view + nginx) per round %s; median %.2f (goal <= 1.3)"
      % (" ".join("%.2f" % x for x in ratios), statistics.median(ratios)))
PY
