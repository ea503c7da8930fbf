#!/usr/bin/env bash
# The database setups the service is tested against, each private and
# throwaway, on 127.0.0.1 and the ports given (the servers run as the
# `postgres` user when started as root, like scripts/pg-cluster.sh, which
# makes each cluster). Every start prints the connection string for the
# service on standard output.
#
#   scripts/pg-setups.sh tls DIR PORT
#       a cluster that takes TLS connections only (password authentication,
#       role velmoria_tls), its server certificate for localhost and
#       127.0.0.1 signed by a test CA made here (DIR/ca.crt); the password
#       is in DIR/password
#   scripts/pg-setups.sh pgbouncer DIR PORT UPSTREAM_PORT MODE [POOL_SIZE]
#       a cluster (DIR/upstream) on UPSTREAM_PORT and PgBouncer on PORT in
#       pool mode MODE (session or transaction) for its database postgres,
#       with POOL_SIZE server connections (default 10) reset by DISCARD ALL
#       after every use; DIR/pgbouncer.ini, DIR/pgbouncer.log
#   scripts/pg-setups.sh pgbouncer-stop DIR     stops it (immediate shutdown)
#   scripts/pg-setups.sh pgbouncer-start DIR    starts it again as configured
#   scripts/pg-setups.sh standby DIR PRIMARY_PORT STANDBY_PORT
#       a primary (DIR/primary) and its streaming hot standby made by
#       pg_basebackup -R (DIR/standby); returns once the standby streams;
#       the connection string names both, preferring the standby
#   scripts/pg-setups.sh unix DIR PORT
#       a cluster whose only way in is its Unix-domain socket in DIR, with
#       peer authentication; the role of the calling system user is made
#   scripts/pg-setups.sh stop DIR               stops whatever of these DIR holds
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cluster=$here/pg-cluster.sh
bindir=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
me=$(id -un)

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

# Makes DIR (absolute) owned by the server's user.
own_dir() {
  mkdir -p "$1"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$1"; fi
}

# Runs SQL on a cluster through its socket directory, as its superuser.
admin_sql() {
  local sockdir=$1 port=$2 sql=$3
  as_owner "$bindir/psql" -XAtq -v ON_ERROR_STOP=1 -h "$sockdir" -p "$port" \
    -U postgres -d postgres -c "$sql"
}

# Waits (at most 30 s) until `cmd...` succeeds.
wait_for() {
  for _ in $(seq 1 300); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  "$@"
}

reload() { as_owner "$bindir/pg_ctl" -D "$1/data" reload >/dev/null; }

cmd=${1:?tls|pgbouncer|pgbouncer-stop|pgbouncer-start|standby|unix|stop}
dir=${2:?directory}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

case "$cmd" in
  tls)
    port=${3:?port}
    "$cluster" start "$dir" "$port" >/dev/null
    certs=$dir/certs
    mkdir -p "$certs"
    if [ ! -f "$certs/server.crt" ]; then
      openssl req -x509 -new -nodes -days 7 -newkey rsa:2048 -subj "/CN=Velmoria test CA" \
        -keyout "$certs/ca.key" -out "$dir/ca.crt" 2>/dev/null
      openssl req -new -nodes -newkey rsa:2048 -subj "/CN=localhost" \
        -keyout "$certs/server.key" -out "$certs/server.csr" 2>/dev/null
      printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$certs/san.ext"
      openssl x509 -req -in "$certs/server.csr" -CA "$dir/ca.crt" -CAkey "$certs/ca.key" \
        -CAcreateserial -days 7 -extfile "$certs/san.ext" -out "$certs/server.crt" 2>/dev/null
      chmod 0600 "$certs/server.key"
      if [ "$(id -u)" -eq 0 ]; then chown -R postgres:postgres "$certs"; fi
      chmod 0644 "$dir/ca.crt"
      # A random password, never on a command line.
      head -c 18 /dev/urandom | base64 | tr '+/' '-_' >"$dir/password"
      chmod 0644 "$dir/password"
    fi
    cat >>"$dir/data/postgresql.conf" <<EOF
ssl = on
ssl_cert_file = '$certs/server.crt'
ssl_key_file = '$certs/server.key'
password_encryption = 'scram-sha-256'
EOF
    # TCP only with TLS and a password; the socket stays for the superuser.
    cat >"$dir/data/pg_hba.conf" <<EOF
local     all  postgres                 trust
hostssl   all  all       127.0.0.1/32   scram-sha-256
hostnossl all  all       0.0.0.0/0      reject
EOF
    reload "$dir"
    pw=$(cat "$dir/password")
    wait_for admin_sql "$dir" "$port" "SELECT 1"
    admin_sql "$dir" "$port" "DO \$\$BEGIN
      IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'velmoria_tls') THEN
        CREATE ROLE velmoria_tls LOGIN;
      END IF; END\$\$; ALTER ROLE velmoria_tls PASSWORD '$pw'"
    echo "host=localhost port=$port user=velmoria_tls dbname=postgres sslmode=verify-full sslrootcert=$dir/ca.crt"
    ;;

  pgbouncer)
    port=${3:?port} upstream=${4:?upstream port} mode=${5:?session|transaction}
    size=${6:-10}
    "$cluster" start "$dir/upstream" "$upstream" >/dev/null
    own_dir "$dir"
    # Clients log in as themselves (trust, on loopback): the superuser, and
    # velmoria_ro for a test's own read-only role.
    printf '"postgres" ""\n"velmoria_ro" ""\n' >"$dir/userlist.txt"
    # DISCARD ALL after every use of a server connection, in every pool
    # mode: in transaction mode a server connection passes to another client
    # as soon as a transaction ends, and a report may change its session.
    cat >"$dir/pgbouncer.ini" <<EOF
[databases]
postgres = host=127.0.0.1 port=$upstream dbname=postgres

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
auth_type = trust
auth_file = $dir/userlist.txt
admin_users = postgres
pool_mode = $mode
default_pool_size = $size
max_client_conn = 200
server_reset_query = DISCARD ALL
server_reset_query_always = 1
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
EOF
    if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir"/*.ini "$dir"/*.txt; fi
    "$0" pgbouncer-start "$dir"
    echo "host=127.0.0.1 port=$port user=postgres dbname=postgres sslmode=disable"
    ;;

  pgbouncer-start)
    port=$(sed -n 's/^listen_port = //p' "$dir/pgbouncer.ini")
    as_owner pgbouncer -d -q "$dir/pgbouncer.ini"
    wait_for "$bindir/psql" -XAtq "host=127.0.0.1 port=$port user=postgres dbname=postgres sslmode=disable connect_timeout=2" -c "SELECT 1" \
      || { tail -20 "$dir/pgbouncer.log" >&2; exit 1; }
    ;;

  pgbouncer-stop)
    if [ -f "$dir/pgbouncer.pid" ]; then
      pid=$(cat "$dir/pgbouncer.pid")
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      rm -f "$dir/pgbouncer.pid"
    fi
    ;;

  standby)
    pport=${3:?primary port} sport=${4:?standby port}
    "$cluster" start "$dir/primary" "$pport" >/dev/null
    own_dir "$dir/standby"
    if [ ! -f "$dir/standby/data/PG_VERSION" ]; then
      # initdb's trust lines admit replication connections from 127.0.0.1.
      as_owner "$bindir/pg_basebackup" -h 127.0.0.1 -p "$pport" -U postgres \
        -D "$dir/standby/data" -R -X stream -c fast >"$dir/standby/basebackup.log" 2>&1 \
        || { cat "$dir/standby/basebackup.log" >&2; exit 1; }
    fi
    "$cluster" start "$dir/standby" "$sport" >/dev/null
    streaming() {
      [ "$(admin_sql "$dir/primary" "$pport" \
        "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'")" -ge 1 ]
    }
    wait_for streaming
    echo "host=127.0.0.1,127.0.0.1 port=$sport,$pport user=postgres dbname=postgres sslmode=disable target_session_attrs=prefer-standby"
    ;;

  unix)
    port=${3:?port}
    "$cluster" start "$dir" "$port" >/dev/null
    # Peer authentication on the socket; nothing over TCP.
    if [ "$(id -u)" -eq 0 ]; then
      printf 'vm postgres postgres\nvm %s %s\n' "$me" "$me" >"$dir/data/pg_ident.conf"
    else
      printf 'vm %s postgres\nvm %s %s\n' "$me" "$me" "$me" >"$dir/data/pg_ident.conf"
    fi
    cat >"$dir/data/pg_hba.conf" <<EOF
local  all  all                peer map=vm
host   all  all  0.0.0.0/0     reject
EOF
    reload "$dir"
    wait_for admin_sql "$dir" "$port" "SELECT 1"
    if [ "$me" != postgres ]; then
      admin_sql "$dir" "$port" "DO \$\$BEGIN
        IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '$me') THEN
          CREATE ROLE \"$me\" LOGIN;
        END IF; END\$\$"
    fi
    echo "host=$dir port=$port user=$me dbname=postgres"
    ;;

  stop)
    "$0" pgbouncer-stop "$dir"
    for d in "$dir" "$dir/standby" "$dir/primary" "$dir/upstream"; do
      if [ -d "$d/data" ]; then "$cluster" stop "$d"; fi
    done
    ;;

  *)
    echo "usage: $0 tls|pgbouncer|pgbouncer-stop|pgbouncer-start|standby|unix|stop DIR ..." >&2
    exit 2
    ;;
esac
