#!/usr/bin/env python3
"""End-to-end tests of the service behind PgBouncer, in session and in
transaction pool mode (scripts/pg-setups.sh pgbouncer: a cluster of its own
and PgBouncer with server_reset_query = DISCARD ALL and
server_reset_query_always = 1).

In transaction mode PgBouncer keeps one server connection, so the report
that follows a hostile one, and psql as another client of the same
PgBouncer, get the very server session the hostile report changed.

    python3 tests/e2e/pgbouncer_test.py [--binary build/velmoria]
"""

import concurrent.futures
import html
import os
import random
import subprocess
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import setups  # noqa: E402

# What a session shows of the changes a report can make to it.
PROBE = ("SELECT current_user || '|' || current_setting('search_path') || '|' || "
         "coalesce(nullif(current_setting('vm.custom', true), ''), '-') || '|' || "
         "current_setting('statement_timeout') || '|' || current_setting('extra_float_digits') "
         "|| '|' || current_setting('DateStyle') || '|' || current_setting('TimeZone') || '|' || "
         "(SELECT count(*) FROM pg_class WHERE relname = 'vm_leak') || '|' || "
         "(SELECT count(*) FROM pg_locks WHERE locktype = 'advisory') || '|' || "
         "(SELECT count(*) FROM pg_prepared_statements) || '|' || "
         "(SELECT count(*) FROM pg_listening_channels()) AS probe")


# The kinds of session change a report can make, each as an expression of
# a single SELECT (vm_run runs a statement; see setUpClass).
HOSTILE = [
    ("role", "set_config('role', 'pg_monitor', false)"),
    ("search_path", "set_config('search_path', 'pg_catalog', false)"),
    ("custom setting", "set_config('vm.custom', 'leaked', false)"),
    ("statement_timeout", "set_config('statement_timeout', '4711', false)"),
    ("extra_float_digits", "set_config('extra_float_digits', '-3', false)"),
    ("DateStyle", "set_config('DateStyle', 'SQL, DMY', false)"),
    ("TimeZone", "set_config('TimeZone', 'Pacific/Chatham', false)"),
    ("temporary table", "public.vm_run('CREATE TEMP TABLE vm_leak (x int)')"),
    ("advisory lock", "pg_advisory_lock(424242)::text"),
    ("prepared statement", "public.vm_run('PREPARE vm_leak AS SELECT 1')"),
    ("LISTEN", "public.vm_run('LISTEN vm_leak')"),
]


LOCK = 7770


class HeldLock:
    """The advisory lock LOCK, held by a psql session of its own until
    release()."""

    def __init__(self, pq):
        self.proc = subprocess.Popen(["psql", pq, "-XAtq"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, cwd="/")
        self.say("SELECT pg_advisory_lock(%d);" % LOCK)

    def say(self, sql):
        """Runs `sql` and waits until it is done."""
        self.proc.stdin.write(sql + "\n\\echo done\n")
        self.proc.stdin.flush()
        while self.proc.stdout.readline().strip() != "done":
            pass

    def release(self):
        self.say("SELECT pg_advisory_unlock(%d);" % LOCK)
        self.proc.stdin.close()
        self.proc.wait(10)


class Behind:
    """The tests of one pool mode; a subclass names `mode` and `pool_size`."""

    mode = None
    pool_size = None
    running = None  # of two views in flight, how many run on the server
    # Whether a hostile report holds its server session after its change
    # while psql queues for that session (transaction mode).
    hold = None

    @classmethod
    def setUpClass(cls):
        cls.setup = setups.Setup("pgbouncer", 2, cls.mode, cls.pool_size)
        port, upstream = cls.setup.ports
        cls.admin = "host=%s/upstream port=%d user=postgres dbname=postgres" % (
            cls.setup.dir, upstream)
        cls.server_re = r"^127\.0\.0\.1:%d primary$" % port
        setups.psql(cls.admin, "CREATE FUNCTION public.vm_run(sql text) RETURNS text "
                    "LANGUAGE plpgsql AS $$BEGIN EXECUTE sql; RETURN 'done'; END$$")
        cls.svc = setups.start_service(cls.setup.pq)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.setup.stop()

    def probe(self):
        """The probe through the service."""
        rid = self.create("probe", PROBE)
        body = self.view(rid)
        self.assertIsNone(setups.shown_error(body), body[:2000])
        self.doCleanups()
        return setups.cells(body)

    def waiting_clients(self):
        """Clients waiting for a server connection (PgBouncer's SHOW POOLS)."""
        console = "host=127.0.0.1 port=%d user=postgres dbname=pgbouncer sslmode=disable" % (
            self.setup.ports[0])
        for line in setups.psql(console, "SHOW POOLS").splitlines():
            fields = line.split("|")
            if fields[0] == "postgres":
                return int(fields[3])
        return 0

    def test_hostile_reports_leave_nothing_behind(self):
        fresh, fresh_psql = self.probe(), setups.psql(self.setup.pq, PROBE)
        self.assertEqual(len(fresh), 1)
        for kind, change in HOSTILE:
            with self.subTest(kind):
                marker = "vm_hostile_%d" % random.randrange(1 << 30)
                # After its change the report waits for a lock the test
                # holds (in transaction mode), keeping its server session.
                wait = "pg_advisory_xact_lock_shared(%d)" % LOCK if self.hold else "1"
                rid = self.create("hostile " + kind, "SELECT %s AS changed, %s::text AS %s"
                                  % (change, wait, marker))
                pages, other = [], []
                view = threading.Thread(target=lambda: pages.append(self.svc.get("/reports/" + rid)))
                if self.hold:
                    # Another client of the PgBouncer asks while the report
                    # holds the server session, and gets it next.
                    lock = HeldLock(self.admin)
                    view.start()
                    self.assertTrue(setups.wait_until(lambda: self.active(marker) == 1, 10))
                    probe = threading.Thread(
                        target=lambda: other.append(setups.psql(self.setup.pq, PROBE)))
                    probe.start()
                    self.assertTrue(setups.wait_until(lambda: self.waiting_clients() >= 1, 10))
                    lock.release()
                    probe.join(30)
                else:
                    view.start()
                view.join(30)
                st, _, body = pages[0]
                self.assertEqual(st, 200)
                self.assertIsNone(setups.shown_error(body), body[:2000])
                self.doCleanups()
                if self.hold:
                    self.assertEqual(other, [fresh_psql])
                # The service's next report, and psql after it.
                self.assertEqual(self.probe(), fresh)
                self.assertEqual(setups.psql(self.setup.pq, PROBE), fresh_psql)

    def test_parameterised_reports_bind_their_values(self):
        fresh = self.probe()
        rid = self.create("parameters", "SELECT {{v}}::text AS v, {{n:5}}::int * 2 AS twice")
        value = "'; DROP TABLE pg_class; -- \\ $1 \"q\""
        got = setups.cells(self.view(rid + "?" + urllib.parse.urlencode({"p_v": value})))
        self.assertEqual([html.unescape(c) for c in got], [value, "10"])
        # Views queued behind each other: each takes a connection whose reset
        # rides in front of its bound statement.
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            pages = list(pool.map(lambda i: self.view("%s?p_v=v%d&p_n=%d" % (rid, i, i)),
                                  range(8)))
        self.assertEqual([setups.cells(b) for b in pages],
                         [["v%d" % i, str(2 * i)] for i in range(8)])
        # A parameterised report's session change stays its own.
        hostile = self.create("parameterised change",
                              "SELECT set_config('search_path', {{sp}}, false) AS sp")
        self.assertEqual(setups.cells(self.view(hostile + "?p_sp=pg_catalog")), ["pg_catalog"])
        self.doCleanups()
        self.assertEqual(self.probe(), fresh)

    def test_session_defaults_come_from_the_role_not_the_connection_string(self):
        # PgBouncer refuses the startup parameter that carries options.
        status, out = setups.run_start_failure(
            self.setup.pq + " options='-c statement_timeout=30s'")
        self.assertEqual(status, 4, out)
        self.assertIn("FATAL:  unsupported startup parameter: options", out)
        # Defaults set on the role hold through PgBouncer and every reset
        # (each pool mode has a cluster of its own).
        setups.psql(self.admin, "CREATE ROLE velmoria_ro LOGIN; "
                    "ALTER ROLE velmoria_ro SET statement_timeout = '30s'; "
                    "ALTER ROLE velmoria_ro SET default_transaction_read_only = on; "
                    "CREATE SEQUENCE IF NOT EXISTS public.vm_seq; "
                    "GRANT USAGE ON SEQUENCE public.vm_seq TO velmoria_ro")
        svc = setups.start_service(self.setup.pq.replace("user=postgres", "user=velmoria_ro"))
        self.addCleanup(svc.stop)
        saved, self.svc = self.svc, svc
        try:
            defaults = self.create("role defaults", "SELECT current_setting('statement_timeout') "
                                   "AS st, current_setting('transaction_read_only') AS ro")
            self.assertEqual(setups.cells(self.view(defaults)), ["30s", "on"])
            undo = self.create("undoes them", "SELECT set_config('statement_timeout', '0', false) "
                               "AS st, set_config('default_transaction_read_only', 'off', false) AS ro")
            self.assertEqual(setups.cells(self.view(undo)), ["0", "off"])
            self.assertEqual(setups.cells(self.view(defaults)), ["30s", "on"])
            write = self.create("writes", "SELECT nextval('public.vm_seq') AS n")
            self.assertEqual(setups.shown_error(self.view(write)),
                             "ERROR:  cannot execute nextval() in a read-only transaction")
        finally:
            self.svc = saved

    def test_pgbouncer_restart_fails_the_views_in_flight_and_the_next_ones_work(self):
        marker = "vm_restart_%d" % random.randrange(1 << 30)
        slow = self.create("in flight " + marker, "SELECT pg_sleep(5) AS %s" % marker)
        fine = self.create("after the restart", "SELECT 42 AS answer")
        self.assertEqual(setups.cells(self.view(fine)), ["42"])
        pages = []
        flights = [threading.Thread(target=lambda: pages.append(self.svc.get("/reports/" + slow)))
                   for _ in range(2)]
        for t in flights:
            t.start()
        # Both run on the server (in transaction mode with one server
        # connection, one runs and PgBouncer holds the other).
        self.assertTrue(setups.wait_until(lambda: self.active(marker) == self.running, 10))
        self.setup.run("pgbouncer-stop")
        for t in flights:
            t.join(10)
            self.assertFalse(t.is_alive(), "a view in flight still waits")
        for st, _, body in pages:
            self.assertEqual(st, 200)
            self.assertIsNotNone(setups.shown_error(body), body[:2000])
        self.setup.run("pgbouncer-start")
        # The pool's connections went with PgBouncer; new ones serve the next views.
        for _ in range(4):
            self.assertEqual(setups.cells(self.view(fine)), ["42"])
        self.assertEqual(self.svc.get("/healthz")[0], 200)


class SessionMode(Behind, setups.EverySetup):
    mode = "session"
    pool_size = 8
    running = 2
    hold = False


class TransactionMode(Behind, setups.EverySetup):
    mode = "transaction"
    pool_size = 1
    running = 1
    hold = True


if __name__ == "__main__":
    sys.exit(setups.main())
