#!/usr/bin/env bash
# A private, throwaway PostgreSQL cluster for tests and the demo.
#
#   scripts/pg-cluster.sh start DIR PORT   create (if needed) and start a cluster in DIR,
#                                         listening on 127.0.0.1:PORT only; prints the
#                                         connection string on standard output
#   scripts/pg-cluster.sh stop DIR         stop it (fast shutdown)
#
# The server refuses to run as root, so when started as root the cluster runs
# as the `postgres` user (created by Debian's package). Connections use trust
# authentication on the loopback address; the cluster is never exposed.
set -euo pipefail

cmd=${1:?start|stop}
dir=${2:?directory}
bindir=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)

# Run from / : the caller's directory may be one the postgres user cannot
# enter (a clone under a private temporary directory), and the server's
# tools then print a complaint into the output the caller reads. Every path
# they are given is absolute.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

case "$cmd" in
  start)
    port=${3:?port}
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    if [ "$(id -u)" -eq 0 ]; then
      chown postgres:postgres "$dir"
      # The server needs to reach its directory through every parent.
      p=$dir
      while [ "$p" != "/" ]; do chmod o+x "$p" 2>/dev/null || true; p=$(dirname "$p"); done
    fi
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      as_owner "$bindir/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
        || { cat "$dir/initdb.log" >&2; exit 1; }
    fi
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-h 127.0.0.1 -p $port -k $dir -c fsync=off -c max_connections=200" start >/dev/null \
      || { cat "$dir/server.log" >&2; exit 1; }
    echo "host=127.0.0.1 port=$port user=postgres dbname=postgres sslmode=disable"
    ;;
  stop)
    dir=$(cd "$dir" 2>/dev/null && pwd || echo "$dir")
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null || true
    fi
    ;;
  *)
    echo "usage: $0 start DIR PORT | stop DIR" >&2
    exit 2
    ;;
esac
