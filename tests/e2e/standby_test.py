#!/usr/bin/env python3
"""End-to-end tests of the service against a primary and its streaming hot
standby (scripts/pg-setups.sh standby: pg_basebackup -R, two ports), with a
connection string that names both hosts and prefers the standby.

    python3 tests/e2e/standby_test.py [--binary build/velmoria]
"""

import os
import random
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import setups  # noqa: E402

CLUSTER = os.path.join(setups.ROOT, "scripts", "pg-cluster.sh")
# Where a report ran: whether on a standby, and the server's port.
WHERE = "SELECT pg_is_in_recovery()::text AS standby, inet_server_port() AS port"


def start_pair(cls, options=""):
    cls.setup = setups.Setup("standby", 2)
    cls.primary, cls.standby = cls.setup.ports
    cls.admin = "host=%s/standby port=%d user=postgres dbname=postgres" % (
        cls.setup.dir, cls.standby)
    cls.svc = setups.start_service(cls.setup.pq + options)


class Standby(setups.EverySetup):
    @classmethod
    def setUpClass(cls):
        start_pair(cls)
        cls.server_re = r"^127\.0\.0\.1:%d standby$" % cls.standby

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.setup.stop()

    def test_views_run_on_the_standby(self):
        rid = self.create("where it runs", WHERE)
        self.assertEqual(setups.cells(self.view(rid)), ["true", str(self.standby)])

    def test_read_only_without_a_standby_fails_at_start(self):
        pq = ("host=127.0.0.1 port=%d user=postgres dbname=postgres sslmode=disable "
              "target_session_attrs=read-only" % self.primary)
        status, out = setups.run_start_failure(pq)
        self.assertEqual(status, 4, out)
        self.assertIn("[CRT] ", out)
        self.assertIn('connection to server at "127.0.0.1", port %d failed: session is not '
                      'read-only\n' % self.primary, out)


class Failover(setups.SetupTest):
    """The standby stops and comes back while the service runs."""

    @classmethod
    def setUpClass(cls):
        start_pair(cls)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.setup.stop()

    def where(self, rid):
        """(standby, port) of one view of `rid`, and the seconds it took."""
        started = time.monotonic()
        got = setups.cells(self.view(rid))
        return tuple(got), time.monotonic() - started

    def test_stopping_the_standby_moves_the_views_and_its_return_is_picked_up(self):
        where = self.create("where it runs", WHERE)
        on_standby, on_primary = ("true", str(self.standby)), ("false", str(self.primary))
        self.assertEqual(self.where(where)[0], on_standby)
        marker = "vm_inflight_%d" % random.randrange(1 << 30)
        slow = self.create("in flight", "SELECT pg_sleep(10) AS %s" % marker)
        pages = []
        flights = [threading.Thread(target=lambda: pages.append(self.svc.get("/reports/" + slow)))
                   for _ in range(2)]
        for t in flights:
            t.start()
        self.assertTrue(setups.wait_until(lambda: self.active(marker) == 2, 10))

        subprocess.run([CLUSTER, "stop", os.path.join(self.setup.dir, "standby")], check=True)
        # The views in flight fail, each with the server's error.
        for t in flights:
            t.join(10)
            self.assertFalse(t.is_alive(), "a view in flight still waits")
        self.assertEqual([p[0] for p in pages], [200, 200])
        for _, _, body in pages:
            self.assertIn("terminating connection", setups.shown_error(body) or "", body[:2000])
        # Every view after them runs on the primary, at once: the stopped
        # standby refuses connections, and libpq passes over it.
        for _ in range(3):
            got, took = self.where(where)
            self.assertEqual(got, on_primary)
            self.assertLess(took, 5)
        concurrent = self.create("where, slowly", WHERE + ", pg_sleep(0.5)::text AS slept")
        results = []
        threads = [threading.Thread(target=lambda: results.append(self.where(concurrent)))
                   for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual([r[0][:2] for r in results], [on_primary] * 3)
        self.assertTrue(all(r[1] < 5 for r in results), results)
        st, hdrs, _ = self.svc.get("/healthz")
        self.assertEqual(st, 200)
        self.assertEqual(hdrs.get("x-postgresql-server"), "127.0.0.1:%d primary" % self.primary)

        # The standby comes back: connections opened from now on go to it.
        # The pool keeps one connection idle (to the primary); three views
        # at once take it and open two more.
        subprocess.run([CLUSTER, "start", os.path.join(self.setup.dir, "standby"),
                        str(self.standby)], check=True, capture_output=True)
        results = []
        threads = [threading.Thread(target=lambda: results.append(self.where(concurrent)))
                   for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(sorted(r[0][:2] for r in results),
                         sorted([on_primary, on_standby, on_standby]))


def can_drop_packets():
    return os.geteuid() == 0 and subprocess.run(["nft", "-v"], capture_output=True).returncode == 0


@unittest.skipUnless(can_drop_packets(), "needs root and nft")
class SilentStandby(setups.SetupTest):
    """The standby's host goes away without a word: an nft rule drops every
    packet to and from its port (loopback only)."""

    @classmethod
    def setUpClass(cls):
        # Short network limits, so that the test takes seconds.
        start_pair(cls, " connect_timeout=2 tcp_user_timeout=3000")

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.setup.stop()

    def drop_packets(self, port):
        table = "vm_silent_%d" % os.getpid()
        nft = lambda *a: subprocess.run(["nft"] + list(a), check=True, capture_output=True)
        nft("add", "table", "inet", table)
        self.addCleanup(nft, "delete", "table", "inet", table)
        nft("add", "chain", "inet", table, "in", "{ type filter hook input priority 0; }")
        nft("add", "rule", "inet", table, "in", "tcp", "dport", str(port), "drop")
        nft("add", "rule", "inet", table, "in", "tcp", "sport", str(port), "drop")

    def timed_view(self, rid):
        started = time.monotonic()
        body = self.view(rid)
        return body, time.monotonic() - started

    def test_views_and_the_health_check_move_to_the_primary_within_the_timeouts(self):
        where = self.create("where it runs", WHERE)
        self.assertEqual(setups.cells(self.view(where)), ["true", str(self.standby)])
        self.assertEqual(self.svc.get("/healthz")[0], 200)
        self.drop_packets(self.standby)
        # The idle connection to the standby takes the next view, which
        # fails after tcp_user_timeout (3 s here).
        body, took = self.timed_view(where)
        self.assertLess(took, 10)
        error = setups.shown_error(body)
        if error is not None:
            self.assertIn("timed out", error)
        # New connections wait connect_timeout (2 s) for the standby twice
        # (prefer-standby looks for a standby first), then take the primary.
        for _ in range(2):
            body, took = self.timed_view(where)
            self.assertEqual(setups.cells(body), ["false", str(self.primary)])
            self.assertLess(took, 10)
        # The health check too gets past the silent host: its connection is
        # opened with connect_timeout for each host, over several checks.
        def healthy():
            st, hdrs, _ = self.svc.get("/healthz")
            return st == 200 and hdrs.get("x-postgresql-server") == "127.0.0.1:%d primary" % (
                self.primary)
        self.assertTrue(setups.wait_until(healthy, 15))


if __name__ == "__main__":
    sys.exit(setups.main())
