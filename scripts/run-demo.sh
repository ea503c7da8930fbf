#!/usr/bin/env bash
# Builds Velmoria and runs it on a throwaway local PostgreSQL with a small demo
# database and a few demo reports. Ctrl-C stops the service and PostgreSQL.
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
SQL

"$root/build/velmoria" --store="$demo/demo.db" --pq="$pq" --listen="$listen" &
service_pid=$!

base="http://$listen"
for _ in $(seq 1 100); do
  curl -fs -o /dev/null "$base/" && break
  sleep 0.1
done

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

echo
echo "Velmoria is serving at $base/  (Ctrl-C stops it and the demo PostgreSQL)"
wait "$service_pid"
