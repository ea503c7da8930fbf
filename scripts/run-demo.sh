#!/usr/bin/env bash
# Builds Velmoria and runs it on a throwaway local PostgreSQL with a small demo
# database and a few demo reports. Ctrl-C stops the service and PostgreSQL.
# The reports run as the read-only role velmoria_demo_ro, which may read the
# demo tables and nothing else; the role's grants are what keeps a report
# from changing data.
#
#   scripts/run-demo.sh            serve on 127.0.0.1:9999
#   LISTEN=127.0.0.1:8080 scripts/run-demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
listen=${LISTEN:-127.0.0.1:9999}
pgport=${PGPORT_DEMO:-55439}

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target velmoria

demo="$root/build/demo"
mkdir -p "$demo"
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  scripts/pg-cluster.sh stop "$demo/pg" || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

pq=$(scripts/pg-cluster.sh start "$demo/pg" "$pgport")
psql "$pq" -q -v ON_ERROR_STOP=1 <<'SQL'
SET client_min_messages = warning;
DROP TABLE IF EXISTS daily_sales, sales_by_region;
CREATE TABLE daily_sales (day date PRIMARY KEY, online numeric(12,2), stores numeric(12,2));
INSERT INTO daily_sales
  SELECT d::date,
         round((1200 + 400 * sin(extract(doy FROM d) / 9.0) + 3 * (d::date - date '2015-01-01'))::numeric, 2),
         round((900 + 250 * cos(extract(doy FROM d) / 7.0) + 2 * (d::date - date '2015-01-01'))::numeric, 2)
  FROM generate_series(date '2015-01-01', date '2015-04-30', interval '1 day') AS d;
CREATE TABLE sales_by_region (region text PRIMARY KEY, amount numeric(12,2));
INSERT INTO sales_by_region VALUES
  ('North', 48210.50), ('South', 35120.00), ('East', 27999.99), ('West', 41800.25), ('Online', 61234.10);
DO $$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'velmoria_demo_ro') THEN
    CREATE ROLE velmoria_demo_ro LOGIN;
  END IF;
END
$$;
REVOKE ALL ON SCHEMA public FROM PUBLIC;
GRANT USAGE ON SCHEMA public TO velmoria_demo_ro;
GRANT SELECT ON daily_sales, sales_by_region TO velmoria_demo_ro;
SQL

# The service connects as the read-only role, not as the superuser.
pq_ro="${pq/user=postgres/user=velmoria_demo_ro} options='-c default_transaction_read_only=on -c statement_timeout=30s'"

"$root/build/velmoria" --store="$demo/demo.db" --pq="$pq_ro" --listen="$listen" &
service_pid=$!

# Stops the script when the service has ended at start (port in use,
# bad address, database unreachable); its log line above says why.
service_gone() {
  if kill -0 "$service_pid" 2>/dev/null; then return 0; fi
  local status=0
  wait "$service_pid" || status=$?
  service_pid=""
  echo >&2
  echo "velmoria stopped at start with exit status $status (see the message above); nothing is served at $listen" >&2
  exit 1
}

base="http://$listen"
up=""
for _ in $(seq 1 100); do
  service_gone
  if curl -fs -o /dev/null "$base/"; then up=1; break; fi
  sleep 0.1
done
# Another program on the same address answers too: make sure ours is the
# one still running.
sleep 0.5
service_gone
if [ -z "$up" ]; then
  echo "velmoria does not answer at $base/" >&2
  exit 1
fi

add_report() {
  curl -fs -o /dev/null --data-urlencode "name=$1" --data-urlencode "type=$2" --data-urlencode "query=$3" \
    "$base/reports?action=insert" || true
}
add_report "Daily sales (online vs stores)" progress \
  "SELECT day, online, stores FROM daily_sales ORDER BY day"
add_report "Sales by region" ratio "SELECT region, amount FROM sales_by_region ORDER BY amount DESC"
add_report "Best days" table \
  "SELECT day, online + stores AS total, online, stores FROM daily_sales ORDER BY total DESC LIMIT 20"
add_report "Regions" table "SELECT region, amount FROM sales_by_region ORDER BY region"
add_report "Online and stores per week" bar \
  "SELECT to_char(date_trunc('week', day), 'YYYY-MM-DD') AS week, sum(online) AS online, sum(stores) AS stores
   FROM daily_sales GROUP BY 1 ORDER BY 1"
add_report "Revenue, all regions" number \
  "SELECT sum(amount) AS revenue, count(*) || ' regions' AS regions FROM sales_by_region"

# The weekly review as one dashboard: the figure and the doughnut side by
# side, the line and the best days below them.
report_id() {
  python3 -c 'import sys
h = 0xcbf29ce484222325
for b in sys.argv[1].encode(): h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
print(format(h, "x"))' "$1"
}
revenue=$(report_id "Revenue, all regions")
regions=$(report_id "Sales by region")
curl -fs -o /dev/null --data-urlencode "name=Weekly sales review" \
  --data-urlencode "tile=$revenue" --data-urlencode "half=$revenue" \
  --data-urlencode "tile=$regions" --data-urlencode "half=$regions" \
  --data-urlencode "tile=$(report_id "Daily sales (online vs stores)")" \
  --data-urlencode "tile=$(report_id "Best days")" \
  "$base/dashboards?action=insert" || true

echo
echo "Velmoria is serving at $base/  (Ctrl-C stops it and the demo PostgreSQL)"
wait "$service_pid"
