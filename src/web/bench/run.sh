#!/usr/bin/env bash
# Side-by-side benchmark: the server answering a fixed 3 KB page from memory
# against nginx serving the same bytes as a static file (open_file_cache,
# sendfile, access_log off, one worker per core), measured with wrk in
# alternating rounds at -c1 and -c50; then the server's resident memory with
# 1,000 idle keep-alive connections.
#
#   src/web/bench/run.sh [BUILD_DIR]      (default: build; release build)
#   ROUNDS=3 SECONDS_PER_ROUND=5 src/web/bench/run.sh build
set -euo pipefail
cd "$(dirname "$0")/../../.."
. src/web/bench/common.sh
build=${1:-build}
rounds=${ROUNDS:-3}
secs=${SECONDS_PER_ROUND:-5}
bin="$build/src/web/bench/web_static_bench"
[ -x "$bin" ] || { echo "missing $bin (cmake --build $build --target web_static_bench)" >&2; exit 1; }
command -v nginx >/dev/null && command -v wrk >/dev/null || { echo "needs nginx and wrk" >&2; exit 1; }

work=$(mktemp -d /tmp/velmoria-web-bench.XXXXXX)
chmod 755 "$work"  # nginx workers may run as another user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A 3,072-byte HTML page.
mkdir -p "$work/www"
python3 - "$work/www/page.html" <<'PY'
import sys
head = "<!DOCTYPE html>\n<html><head><title>Velmoria | Business Intelligence</title></head><body>\n"
tail = "</body></html>\n"
row = "<tr><td>2015-08-08 18:39:51 +0000 UTC</td><td>12345</td><td>0.25</td></tr>\n"
body = head
while len(body) + len(row) + len(tail) <= 3072:
    body += row
body += "<!--" + "x" * (3072 - len(body) - len(tail) - 8) + "-->\n" + tail
assert len(body) == 3072, len(body)
open(sys.argv[1], "w").write(body)
PY

port_ours=$(bench_port)
port_nginx=$((port_ours + 1))
cores=$(nproc)

"$bin" "127.0.0.1:$port_ours" "$work/www/page.html" >"$work/ours.log" 2>&1 &
pids+=($!)
ours_pid=$!

start_static_server "$work" "$port_nginx"
nginx_pid=$static_pid

for i in $(seq 50); do
  if curl -sf "http://127.0.0.1:$port_ours/page.html" -o "$work/a" 2>/dev/null &&
     curl -sf "http://127.0.0.1:$port_nginx/page.html" -o "$work/b" 2>/dev/null; then break; fi
  sleep 0.1
done
cmp "$work/a" "$work/www/page.html"
cmp "$work/b" "$work/www/page.html"

# CPU time (user + system, in clock ticks) of a process and its children
# processes (nginx workers), read from /proc.
cputicks() {
  local total=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}

# One wrk run; prints "rps p50 p90 p99 cpu_us_per_request" (latencies in
# microseconds). The CPU time per request counts the server's own processes
# only, so it stays comparable when the host is busy with other work.
measure() {
  local port=$1 conns=$2 pid=$3 threads=1
  [ "$conns" -gt 1 ] && threads=2
  local before after
  before=$(cputicks "$pid")
  wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "http://127.0.0.1:$port/page.html" >"$work/wrk.out"
  after=$(cputicks "$pid")
  local rps p50 p90 p99 n rest
  read -r rps p50 p90 p99 n rest < <(wrk_figures "$work/wrk.out")
  local cpu
  cpu=$(python3 -c 'import sys; b, a, hz, n = map(float, sys.argv[1:]); print("%.1f" % ((a - b) / hz * 1e6 / n))' \
    "$before" "$after" "$(getconf CLK_TCK)" "$n")
  echo "$rps $p50 $p90 $p99 $cpu${rest:+ $rest}"
}

echo "page: 3072 bytes; $rounds alternating rounds of ${secs}s per server and connection count"
printf '%-6s %-5s %-6s %10s %9s %9s %9s %9s\n' round conns server req/s p50_us p90_us p99_us cpu_us/req
for conns in 1 50; do
  for r in $(seq "$rounds"); do
    for who in ours nginx; do
      port=$port_ours pid=$ours_pid
      [ "$who" = nginx ] && port=$port_nginx pid=$nginx_pid
      read -r rps p50 p90 p99 cpu rest < <(measure "$port" "$conns" "$pid")
      printf '%-6s %-5s %-6s %10s %9s %9s %9s %9s %s\n' "$r" "$conns" "$who" "$rps" "$p50" "$p90" "$p99" "$cpu" "${rest:-}"
      echo "$conns $who $rps $p50 $p90 $cpu" >>"$work/results"
    done
  done
done
python3 - "$work/results" <<'PY'
import sys, statistics
rows = [l.split() for l in open(sys.argv[1])]
for conns in ("1", "50"):
    def med(who, col):
        return statistics.median(float(r[col]) for r in rows if r[0] == conns and r[1] == who)
    o, n = med("ours", 2), med("nginx", 2)
    lat = 3 if conns == "1" else 4
    print("-c%s median: ours %.0f req/s, nginx %.0f req/s, ratio %.2f; p%s ours %.0f us, nginx %.0f us;"
          " CPU per request ours %.1f us, nginx %.1f us"
          % (conns, o, n, o / n, "50" if conns == "1" else "90", med("ours", lat), med("nginx", lat),
             med("ours", 5), med("nginx", 5)))
PY

# Resident memory with 1,000 idle keep-alive connections (each has been
# answered once and stays open).
rss() { awk '/^VmRSS/ {print $2}' "/proc/$ours_pid/status"; }
before=$(rss)
python3 - "$port_ours" <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
conns = []
for i in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /page.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    conns.append(s)
for s in conns:
    got = b""
    while len(got) < 3072 or b"\r\n\r\n" not in got:
        got += s.recv(65536)
print("1000 connections open and answered", flush=True)
time.sleep(30)
PY
idle_pid=$!
pids+=($idle_pid)
sleep 1
for i in $(seq 60); do
  n=$(ls "/proc/$ours_pid/fd" | wc -l)
  [ "$n" -ge 1000 ] && break
  sleep 0.5
done
sleep 2
during=$(rss)
echo "resident memory: ${before} kB after the wrk rounds, ${during} kB with 1,000 idle keep-alive connections (open fds: $(ls /proc/$ours_pid/fd | wc -l))"
kill "$idle_pid" 2>/dev/null || true
