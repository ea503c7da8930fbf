#!/usr/bin/env python3
"""End-to-end tests of report views whose browser goes away.

Starts the real executable with a fresh store file and the test PostgreSQL
(connection string in VELMORIA_TEST_PQ, tagged with an application name of
its own so that pg_stat_activity shows this service's sessions only).

    VELMORIA_TEST_PQ=... python3 tests/e2e/abandoned_views_test.py [--binary build/velmoria]
"""

import os
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

import web_pages_test as pages
from web_pages_test import Base, Service, svc

APP = "vm_e2e_abandon_%d" % os.getpid()
ARGS = {}


def states():
    """The states of this service's PostgreSQL sessions."""
    out = subprocess.run(
        ["psql", ARGS["pq"], "-tAc",
         "SELECT state FROM pg_stat_activity WHERE application_name = '%s'" % APP],
        check=True, capture_output=True, text=True).stdout
    return [s for s in out.split("\n") if s]


def wait_until(cond, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


def open_view(rid):
    """Sends a GET for the report's page and returns the socket, unread."""
    s = socket.create_connection(("127.0.0.1", svc().port), 5)
    s.sendall(("GET /reports/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % rid).encode())
    return s


class AbandonedViews(Base):
    @classmethod
    def setUpClass(cls):
        cls.ids = []

    def make(self, name, query):
        rid = self.create(name, "table", query)
        self.ids.append(rid)
        return rid

    def tearDown(self):
        for rid in self.ids:
            self.delete(rid)
        self.ids.clear()

    def test_closed_tab_cancels_its_query(self):
        rid = self.make("sleeps thirty", "SELECT pg_sleep(30) AS slept")
        s = open_view(rid)
        self.assertTrue(wait_until(lambda: "active" in states(), 10), states())
        time.sleep(0.5)
        s.close()
        closed = time.monotonic()
        self.assertTrue(wait_until(lambda: "active" not in states(), 1.0),
                        "still running %.2f s after the browser left: %s"
                        % (time.monotonic() - closed, states()))
        # The cancellation is no fault of the service: nothing at Err.
        time.sleep(0.2)
        self.assertNotIn("[ERR] handleReportShow(%s)" % rid, svc().log_text())
        # The connection was reset and serves the next view.
        fast = self.make("answers", "SELECT 42 AS answer")
        root = self.page("/reports/" + fast)
        self.assertIn("42", [td.text() for td in root.find_all("td")])

    def test_closed_tab_cancels_a_preview(self):
        # The form's preview runs through the same evaluation as a view.
        body = urllib.parse.urlencode({"name": "x", "type": "table",
                                       "query": "SELECT pg_sleep(30) AS slept"}).encode()
        s = socket.create_connection(("127.0.0.1", svc().port), 5)
        s.sendall(b"POST /reports/preview HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Content-Type: application/x-www-form-urlencoded\r\n"
                  b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        self.assertTrue(wait_until(lambda: "active" in states(), 10), states())
        s.close()
        closed = time.monotonic()
        self.assertTrue(wait_until(lambda: "active" not in states(), 1.0),
                        "still running %.2f s after the browser left: %s"
                        % (time.monotonic() - closed, states()))
        time.sleep(0.2)
        self.assertNotIn("[ERR] handleReportPreview", svc().log_text())

    def test_abandoned_views_leave_the_queue(self):
        busy = self.make("busy two seconds", "SELECT pg_sleep(2) AS slept")
        sleeper = self.make("sleeps thirty too", "SELECT pg_sleep(30) AS slept")
        fast = self.make("answers too", "SELECT 7 AS seven")
        # Three live views hold the pool's three connections.
        done = []
        threads = [threading.Thread(target=lambda: done.append(svc().get("/reports/" + busy)[0]))
                   for _ in range(3)]
        for t in threads:
            t.start()
        self.assertTrue(wait_until(lambda: states().count("active") == 3, 10), states())
        # Ten views queue behind them, and their browsers go away.
        abandoned = [open_view(sleeper) for _ in range(10)]
        time.sleep(0.3)
        for s in abandoned:
            s.close()
        # The next real view runs as soon as a connection is free, not after
        # the abandoned ones (ten times thirty seconds, three at a time).
        started = time.monotonic()
        root = self.page("/reports/" + fast)
        took = time.monotonic() - started
        self.assertIn("7", [td.text() for td in root.find_all("td")])
        self.assertLess(took, 15, "the real view waited %.1f s" % took)
        for t in threads:
            t.join()
        self.assertEqual(done, [200, 200, 200])
        self.assertTrue(wait_until(lambda: "active" not in states(), 5), states())


def main():
    def make(binary, pq):
        ARGS["pq"] = pq
        return Service(binary, pq + " application_name=" + APP)
    return pages.run_suite(make)


if __name__ == "__main__":
    sys.exit(main())
