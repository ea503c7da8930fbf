#!/usr/bin/env bash
# Two builds of the service side by side: the same store contents (100
# reports and a 128-row table report) and the same PostgreSQL, measured with
# wrk in alternating rounds, so that drift of the host's speed hits both
# alike. For each page and concurrency it prints the median requests per
# second and p50 latency of each build and their ratio (new / old).
#
#   src/web/bench/compare.sh OLD_BUILD_DIR NEW_BUILD_DIR
#   ROUNDS=5 SECONDS_PER_ROUND=4 src/web/bench/compare.sh /tmp/old/build build
# OLD_ARGS and NEW_ARGS are further options of each service; OLD_AUTH and
# NEW_AUTH "name:password" of an editor, sent with every request. Sign-in
# off beside on, in one run (a password file made with htpasswd -B):
#   NEW_ARGS=--users=/tmp/users NEW_AUTH=alice:pw src/web/bench/compare.sh build build
# A 128-row bar chart report's page and JSON download (see CASES below):
#   CASES="chart 1;chart 50;chart.json 1" src/web/bench/compare.sh /tmp/old/build build
# Uses VELMORIA_TEST_PQ when set, else starts a private PostgreSQL.
set -euo pipefail
cd "$(dirname "$0")/../../.."
. src/web/bench/common.sh
old=${1:?old build dir}
new=${2:?new build dir}
rounds=${ROUNDS:-3}
secs=${SECONDS_PER_ROUND:-4}
for b in "$old" "$new"; do
  [ -x "$b/velmoria" ] || { echo "missing $b/velmoria" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "needs wrk" >&2; exit 1; }

bench_setup velmoria-compare

# start NAME BUILD PORT ARGS AUTH: the service on a fresh store, filled the
# same way.
start() {
  local name=$1 build=$2 port=$3 args=$4
  auth=$5
  # shellcheck disable=SC2086
  "$build/velmoria" --store="$work/$name.db" --pq="$pq" --listen="127.0.0.1:$port" $args \
    >"$work/$name.log" 2>&1 &
  pids+=($!)
  local i
  for i in $(seq 100); do
    curl -sf -o /dev/null ${auth:+-u "$auth"} "http://127.0.0.1:$port/" && break
    sleep 0.1
  done
  add_reports "$port" 0 100 || { cat "$work/$name.log" >&2; exit 1; }
  add_table_report "$port"
  # Only runs that measure it load the chart report, so that the list page
  # stays the one the default cases have always measured.
  if [[ "${CASES:-}" == *chart* ]]; then
    add_chart_report "$port" || { echo "chart report check failed" >&2; exit 1; }
  fi
}
port_old=$(bench_port)
port_new=$((port_old + 1))
start old "$old" "$port_old" "${OLD_ARGS:-}" "${OLD_AUTH:-}"
header_old=$(auth_header)
start new "$new" "$port_new" "${NEW_ARGS:-}" "${NEW_AUTH:-}"
header_new=$(auth_header)

threads=$(nproc)
: >"$work/results"
run() {  # NAME PORT PATH CONNS
  local t=$threads
  [ "$4" -lt "$t" ] && t=$4
  local header=$header_old
  [ "$1" = new ] && header=$header_new
  wrk -t"$t" -c"$4" -d"${secs}s" --latency ${header:+-H "$header"} "http://127.0.0.1:$2$3" \
    >"$work/wrk.out"
  echo "$1 $3 $4 $(wrk_figures "$work/wrk.out")" >>"$work/results"
}
cases=("/ 50" "/reports/$table_id 1" "/reports/$table_id 3" "/reports/$table_id 50")
# CASES="/ 50;table 1" keeps only those (a path, or "table" for the table
# report, "chart" for the 128-row bar chart report's page and "chart.json"
# for its JSON download).
if [ -n "${CASES:-}" ]; then
  cases_paths=${CASES//table/\/reports\/$table_id}
  IFS=';' read -ra cases <<<"${cases_paths//chart/\/reports\/$chart_id}"
fi
for r in $(seq "$rounds"); do
  for c in "${cases[@]}"; do
    set -- $c
    if [ $((r % 2)) = 1 ]; then
      run old "$port_old" "$1" "$2"; run new "$port_new" "$1" "$2"
    else
      run new "$port_new" "$1" "$2"; run old "$port_old" "$1" "$2"
    fi
  done
done

python3 - "$work/results" "$table_id" "$chart_id" <<'PY'
import statistics, sys
table_id, chart_id = sys.argv[2], sys.argv[3]
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    rows.setdefault((f[1], f[2], f[0]), []).append((float(f[3]), float(f[4])))
seen = []
for (path, conns, _) in rows:
    if (path, conns) not in seen: seen.append((path, conns))
for path, conns in seen:
    o = rows[(path, conns, "old")]; n = rows[(path, conns, "new")]
    orps = statistics.median(r for r, _ in o); nrps = statistics.median(r for r, _ in n)
    op50 = statistics.median(p for _, p in o); np50 = statistics.median(p for _, p in n)
    if path == "/":
        name = "list page"
    elif chart_id in path:
        name = "chart json" if path.endswith(".json") else "chart report"
    elif table_id in path:
        name = "table report"
    else:
        name = path
    print("%-12s -c%-3s old %8.0f req/s p50 %7.0f us | new %8.0f req/s p50 %7.0f us | req/s new/old %.2f"
          % (name, conns, orps, op50, nrps, np50, nrps / orps))
PY
