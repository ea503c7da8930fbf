# Shared by the side-by-side benchmarks (sourced, not run): the static file
# server they compare against, and the figures of a wrk run.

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
