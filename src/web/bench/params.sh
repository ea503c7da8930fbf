#!/usr/bin/env bash
# A report with parameters beside the same report without: one service, two
# 128-row table reports whose queries differ only in that one takes its
# values as bound parameters (given in the URL, as the form sends them),
# measured with wrk in alternating rounds. Prints, for -c1 and -c50, the
# median requests per second and p50 latency of each and their ratio
# (parameterised / plain). At -c50 every view waits for one of the pool's
# three connections, so the parameterised views carry their session reset
# in front of the query (in one pipeline) as the plain ones do.
#
#   src/web/bench/params.sh BUILD_DIR
#   ROUNDS=5 SECONDS_PER_ROUND=4 src/web/bench/params.sh build
# Uses VELMORIA_TEST_PQ when set, else starts a private PostgreSQL.
set -euo pipefail
cd "$(dirname "$0")/../../.."
. src/web/bench/common.sh
build=${1:?build dir}
rounds=${ROUNDS:-3}
secs=${SECONDS_PER_ROUND:-4}
[ -x "$build/velmoria" ] || { echo "missing $build/velmoria" >&2; exit 1; }
command -v wrk >/dev/null || { echo "needs wrk" >&2; exit 1; }

bench_setup velmoria-params
port=$(bench_port)
"$build/velmoria" --store="$work/s.db" --pq="$pq" --listen="127.0.0.1:$port" >"$work/log" 2>&1 &
pids+=($!)
for i in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
add_table_report "$port"
param_query="SELECT g AS n, {{prefix}} || g AS label, g * {{factor}}::float8 AS amount, timestamp '2015-08-08 18:39:51' + g * interval '1 hour' AS at, g % 2 = 0 AS even FROM generate_series(1, {{upto}}::int) g"
curl -sf -o /dev/null --data-urlencode "name=zz table 128 params" --data-urlencode "type=table" \
  --data-urlencode "query=$param_query" "http://127.0.0.1:$port/reports?action=insert"
param_id=$(python3 -c '
import sys
h = 0xcbf29ce484222325
for b in sys.argv[1].encode(): h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
print(format(h, "x"))' "zz table 128 params")
param_path="/reports/$param_id?p_prefix=row+&p_factor=1.5&p_upto=500"
# Both pages show the same 128 rows.
diff <(curl -sf "http://127.0.0.1:$port/reports/$table_id" | sed -n '/<tbody>/,/<\/tbody>/p') \
     <(curl -sf "http://127.0.0.1:$port$param_path" | sed -n '/<tbody>/,/<\/tbody>/p') >/dev/null \
  || { echo "the two reports differ" >&2; exit 1; }

threads=$(nproc)
: >"$work/results"
run() {  # NAME PATH CONNS
  local t=$threads
  [ "$3" -lt "$t" ] && t=$3
  wrk -t"$t" -c"$3" -d"${secs}s" --latency "http://127.0.0.1:$port$2" >"$work/wrk.out"
  echo "$1 $3 $(wrk_figures "$work/wrk.out")" >>"$work/results"
}
for r in $(seq "$rounds"); do
  for c in 1 50; do
    if [ $((r % 2)) = 1 ]; then
      run plain "/reports/$table_id" "$c"; run params "$param_path" "$c"
    else
      run params "$param_path" "$c"; run plain "/reports/$table_id" "$c"
    fi
  done
done

python3 - "$work/results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    rows.setdefault((f[1], f[0]), []).append((float(f[2]), float(f[3])))
for conns in ("1", "50"):
    o = rows[(conns, "plain")]; n = rows[(conns, "params")]
    orps = statistics.median(r for r, _ in o); nrps = statistics.median(r for r, _ in n)
    op50 = statistics.median(p for _, p in o); np50 = statistics.median(p for _, p in n)
    print("128-row table -c%-3s plain %8.0f req/s p50 %7.0f us | params %8.0f req/s p50 %7.0f us"
          " | req/s params/plain %.2f, p50 params/plain %.2f"
          % (conns, orps, op50, nrps, np50, nrps / orps, np50 / op50))
PY
