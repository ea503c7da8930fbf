# Shared by the side-by-side benchmarks (sourced, not run): their work
# directory and PostgreSQL, the reports they load, the static file server
# they compare against, and the figures of a wrk run.

# start_static_server WORK PORT: nginx tuned for static files (one worker per
# core, open_file_cache, sendfile, access_log off) serving WORK/www on
# 127.0.0.1:PORT, in WORK/nginx. Sets static_pid and adds it to `pids`.
start_static_server() {
  local work=$1 port=$2
  mkdir -p "$work/www" "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;
  open_file_cache_errors on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/html html; }
  default_type text/html;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  static_pid=$!
  pids+=("$static_pid")
  local i
  for i in $(seq 50); do [ -s "$work/nginx/nginx.pid" ] && break; sleep 0.1; done
}

# wrk_figures FILE: from a `wrk --latency` report, prints "rps p50_us p90_us
# p99_us requests", followed by " (wrk: ...)" when wrk counted failed
# requests or socket errors.
wrk_figures() {
  python3 - "$1" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
def us(v):
    m = re.match(r"([\d.]+)(us|ms|s)", v)
    return float(m.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6}[m.group(2)]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
pct = dict(re.findall(r"^\s+(50|90|99)%\s+(\S+)", text, re.M))
total = int(re.search(r"(\d+) requests in", text).group(1))
errs = re.search(r"Non-2xx or 3xx responses: \d+|Socket errors: [^\n]*", text)
print("%.0f %.0f %.0f %.0f %d%s" % (rps, us(pct["50"]), us(pct["90"]), us(pct["99"]), total,
                                    " (wrk: " + errs.group(0) + ")" if errs else ""))
PY
}

# bench_port: a random loopback port below the system's range of ephemeral
# ports, so that no outgoing connection of the run (wrk's, pgbench's, the
# service's to PostgreSQL) can hold it when a server of the run binds it
# (with ports inside that range, a run now and then failed with "Address
# already in use"). The port after it is free to take too.
bench_port() {
  local low
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 12000 ] || low=12000
  echo $((low - 12000 + RANDOM % 10000))
}

# bench_setup PREFIX: a fresh work directory in `work` (/tmp/PREFIX.XXXXXX),
# removed on exit together with the processes listed in `pids`; `pq` is
# VELMORIA_TEST_PQ when set, else the string of a private PostgreSQL started
# in the work directory (and stopped on exit).
bench_setup() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 755 "$work"
  pids=()
  own_pg=""
  trap bench_cleanup EXIT
  pq=${VELMORIA_TEST_PQ:-}
  if [ -z "$pq" ]; then
    own_pg=1
    pq=$(scripts/pg-cluster.sh start "$work/pg" "$(bench_port)")
  fi
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$own_pg" ]; then scripts/pg-cluster.sh stop "$work/pg" >/dev/null || true; fi
  rm -rf "$work"
}

# The 128-row table report every benchmark loads, and its identifier.
table_query="SELECT g AS n, 'row ' || g AS label, g * 1.5::float8 AS amount, timestamp '2015-08-08 18:39:51' + g * interval '1 hour' AS at, g % 2 = 0 AS even FROM generate_series(1, 500) g"
table_id=$(python3 -c '
import sys
h = 0xcbf29ce484222325
for b in sys.argv[1].encode(): h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
print(format(h, "x"))' "zz table 128")

# The 128-row bar chart report of the chart cases (a label and two numbers
# per row: the page carries its rows as the chart's JSON), and its
# identifier.
chart_query="SELECT 'week ' || g AS week, g AS online, g * 1.5::float8 AS stores FROM generate_series(1, 500) g"
chart_id=$(python3 -c '
import sys
h = 0xcbf29ce484222325
for b in sys.argv[1].encode(): h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
print(format(h, "x"))' "zz chart 128")

# With sign-in on, `auth` holds "name:password" of an editor (empty: no
# sign-in); the helpers below and auth_header use it.
auth=${auth:-}

# auth_header: the Authorization header of `auth`, or nothing.
auth_header() {
  [ -n "$auth" ] && printf 'Authorization: Basic %s' "$(printf '%s' "$auth" | base64 -w0)"
  return 0
}

# add_reports PORT FROM TO: reports number FROM to TO-1, of the three types
# in turn, named "costs report NNNN" or "Sales report NNNN" (mixed case).
add_reports() {
  AUTH_HEADER="$(auth_header)" python3 - "$1" "$2" "$3" <<'PY'
import http.client, os, sys, urllib.parse
port, lo, hi = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
conn = http.client.HTTPConnection("127.0.0.1", port)
types = ["table", "progress", "ratio"]
headers = {"Content-Type": "application/x-www-form-urlencoded"}
if os.environ["AUTH_HEADER"]:
    k, v = os.environ["AUTH_HEADER"].split(": ", 1)
    headers[k] = v
for i in range(lo, hi):
    body = urllib.parse.urlencode({"name": "%s report %04d" % ("Sales" if i % 2 else "costs", i),
                                   "type": types[i % 3], "query": "SELECT %d" % i})
    conn.request("POST", "/reports?action=insert", body, headers)
    r = conn.getresponse(); r.read()
    assert r.status == 303, r.status
PY
}

# add_table_report PORT: the 128-row table report, checked on its page.
add_table_report() {
  curl -sf -o /dev/null ${auth:+-u "$auth"} --data-urlencode "name=zz table 128" \
    --data-urlencode "type=table" --data-urlencode "query=$table_query" \
    "http://127.0.0.1:$1/reports?action=insert"
  # grep reads the whole page: with -q it would stop at the caption, and
  # curl, its output cut short, would fail the run.
  curl -sf ${auth:+-u "$auth"} "http://127.0.0.1:$1/reports/$table_id" | grep "Got 128 result rows" >/dev/null
}

# add_chart_report PORT: the 128-row bar chart report, checked on its JSON
# download.
add_chart_report() {
  curl -sf -o /dev/null ${auth:+-u "$auth"} --data-urlencode "name=zz chart 128" \
    --data-urlencode "type=bar" --data-urlencode "query=$chart_query" \
    "http://127.0.0.1:$1/reports?action=insert"
  curl -sf ${auth:+-u "$auth"} "http://127.0.0.1:$1/reports/$chart_id.json" | grep -c '"week": "week ' |
    grep -qx 128
}
