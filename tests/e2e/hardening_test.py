#!/usr/bin/env python3
"""End-to-end tests of what keeps a web page, a slow client or a crafted
report from taking the service over or down: the answer headers, the
refusal of cross-site reads that run a query, the time limits, the body
budget, stalled CSV exports, descriptors, log lines, CSV cells and the
download's file name.

The service runs with --testing-time-scale=0.02, so that its 30 s / 75 s
limits are 0.6 s / 1.5 s here (the real values are checked by the server's
unit tests).

    VELMORIA_TEST_PQ=... python3 tests/e2e/hardening_test.py [--binary build/velmoria]
"""

import os
import resource
import socket
import subprocess
import sys
import threading
import time
import unittest

import web_pages_test as pages
from web_pages_test import Base, Service, parse_html, svc

SCALE = 0.02
WRITE_LIMIT = 30 * SCALE
FIRST_LIMIT = 30 * SCALE
KEEPALIVE_LIMIT = 75 * SCALE
PQ = None


def psql(sql):
    out = subprocess.run(["psql", PQ, "-XAtqc", sql], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def wait_for(cond, timeout=20, step=0.01):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(step)
    return cond()


def raw_conn(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    return s


def closed_by_peer(s, timeout=20):
    """Waits until the server ends the connection; True when it did."""
    s.settimeout(timeout)
    try:
        while True:
            data = s.recv(65536)
            if not data:
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


class Headers(Base):
    def test_every_answer_carries_the_security_headers(self):
        rid = self.create("headers report", "table", "SELECT 1 AS one")
        try:
            targets = ["/", "/reports", "/reports/%s" % rid, "/reports/%s?action=edit" % rid,
                       "/reports/%s.csv" % rid, "/healthz", "/metrics", "/nothing-here",
                       "/reports/ffff", "/assets/style.css", "/assets/missing.js"]
            for t in targets:
                with self.subTest(target=t):
                    st, h, _ = svc().get(t)
                    self.assertEqual(h.get("x-frame-options"), "DENY")
                    self.assertEqual(h.get("x-content-type-options"), "nosniff")
                    self.assertEqual(h.get("referrer-policy"), "same-origin")
                    csp = h.get("content-security-policy", "")
                    for part in ["frame-ancestors 'none'", "form-action 'self'",
                                 "base-uri 'none'", "object-src 'none'"]:
                        self.assertIn(part, csp)
                    self.assertIn("https://cdnjs.cloudflare.com", csp)
                    if t.startswith("/assets/"):
                        self.assertNotIn("cache-control", h)
                    else:
                        self.assertEqual(h.get("cache-control"), "no-store")
            # A refused host and a form post's redirect too.
            st, h, _ = svc().get("/", headers={"Host": "evil.example"})
            self.assertEqual(st, 403)
            self.assertEqual(h.get("x-frame-options"), "DENY")
            st, h, _ = svc().post("/reports?action=insert", {"name": ""})
            self.assertEqual(st, 303)
            self.assertEqual(h.get("cache-control"), "no-store")
        finally:
            self.delete(rid)


class CrossSiteReads(Base):
    def setUp(self):
        psql("CREATE SEQUENCE IF NOT EXISTS hardening_hits")
        self.rid = self.create("writes a row", "table",
                               "SELECT nextval('hardening_hits') AS hit")

    def tearDown(self):
        self.delete(self.rid)

    def hits(self):
        return int(psql("SELECT last_value + CASE WHEN is_called THEN 0 ELSE -1 END "
                        "FROM hardening_hits"))

    def test_subrequests_of_another_site_run_nothing(self):
        subrequests = [
            {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors", "Sec-Fetch-Dest": "image"},
            {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "iframe"},
            {"Sec-Fetch-Site": "same-site", "Sec-Fetch-Mode": "no-cors", "Sec-Fetch-Dest": "empty"},
            {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate"},
        ]
        before = self.hits()
        mark = svc().log_mark()
        for target in ["/reports/" + self.rid, "/reports/%s.csv" % self.rid,
                       "/reports/%s.json" % self.rid]:
            for h in subrequests:
                with self.subTest(target=target, headers=h):
                    st, _, body = svc().get(target, headers=h)
                    self.assertEqual(st, 403)
                    self.assertEqual(self.error_page_message(parse_html(body).root),
                                     "cross-site request refused")
        self.assertEqual(self.hits(), before)
        logged = self.logged_since(mark)
        self.assertIn("[ERR] handleReportShow(%s): cross-site request refused" % self.rid, logged)
        self.assertIn("[ERR] handleReportCsv(%s): cross-site request refused" % self.rid, logged)
        self.assertIn("[ERR] handleReportJson(%s): cross-site request refused" % self.rid, logged)
        # A link followed from another site, the service's own pages and
        # clients without fetch metadata still run the report.
        for h in [{"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate",
                   "Sec-Fetch-Dest": "document"},
                  {"Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "no-cors",
                   "Sec-Fetch-Dest": "image"},
                  {}]:
            st, _, _ = svc().get("/reports/" + self.rid, headers=h)
            self.assertEqual(st, 200)
        self.assertEqual(self.hits(), before + 3)
        # The list and the form run no query: not refused.
        st, _, _ = svc().get("/", headers=subrequests[0])
        self.assertEqual(st, 200)


class TimeLimits(Base):
    def test_idle_trickled_and_stalled_connections_are_closed(self):
        port = svc().port
        # A connection that sends nothing.
        s = raw_conn(port)
        t0 = time.monotonic()
        self.assertTrue(closed_by_peer(s))
        self.assertGreaterEqual(time.monotonic() - t0, FIRST_LIMIT * 0.8)
        s.close()
        # An idle keep-alive connection, after its answer.
        s = raw_conn(port)
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
        got = b""
        while b"ok\n" not in got:
            got += s.recv(65536)
        t0 = time.monotonic()
        self.assertTrue(closed_by_peer(s))
        self.assertGreaterEqual(time.monotonic() - t0, KEEPALIVE_LIMIT * 0.8)
        s.close()
        # A head trickled a byte at a time: closed, with no answer, though
        # bytes keep coming.
        s = raw_conn(port)
        req = b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + b"p" * 400 + b"\r\n\r\n"
        answered = b""
        t0 = time.monotonic()
        try:
            for i in range(len(req) - 4):
                s.sendall(req[i:i + 1])
                time.sleep(0.01)  # the trickle's pace, not a wait for the server
                if time.monotonic() - t0 > 10:
                    break
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertTrue(closed_by_peer(s))
        self.assertLess(time.monotonic() - t0, 10)
        s.close()
        # A body that stalls.
        s = raw_conn(port)
        s.sendall(b"POST /reports?action=insert HTTP/1.1\r\nHost: localhost\r\n"
                  b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\n"
                  b"name=stalled")
        s.settimeout(20)
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            pass
        self.assertEqual(data, b"")
        s.close()
        self.assertNotIn("stalled", self.list_names())


class Exports(Base):
    def backends(self):
        return int(psql("SELECT count(*) FROM pg_stat_activity "
                        "WHERE query LIKE '%hardening_export%' AND pid <> pg_backend_pid()"))

    def test_stalled_exports_leave_views_answering_and_end_their_backends(self):
        big = self.create("big export", "table",
                          "SELECT g AS n, repeat('x', 200) AS pad, 'hardening_export' AS tag "
                          "FROM generate_series(1, 5000000) g")
        view = self.create("quick view", "table", "SELECT 1 AS one")
        socks = []
        try:
            # Three downloads whose clients read nothing.
            for _ in range(3):
                s = raw_conn(svc().port)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.sendall(("GET /reports/%s.csv HTTP/1.1\r\nHost: localhost\r\n\r\n" % big).encode())
                socks.append(s)
            # Two run; the third waits for a place.
            self.assertTrue(wait_for(lambda: self.backends() == 2), self.backends())
            for _ in range(3):
                t0 = time.monotonic()
                st, _, _ = svc().get("/reports/" + view)
                self.assertEqual(st, 200)
                self.assertLess(time.monotonic() - t0, 1.0)
            # The clients leave: their backends are gone within a second,
            # also the one of the export that got its place meanwhile.
            for s in socks:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                s.close()
            socks = []
            t0 = time.monotonic()
            self.assertTrue(wait_for(lambda: self.backends() == 0, timeout=WRITE_LIMIT + 5))
            self.assertLess(time.monotonic() - t0, WRITE_LIMIT + 1.0)
            # Clients that stay but stop reading are dropped after the write
            # limit, and their backends with them.
            s = raw_conn(svc().port)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(("GET /reports/%s.csv HTTP/1.1\r\nHost: localhost\r\n\r\n" % big).encode())
            socks.append(s)
            self.assertTrue(wait_for(lambda: self.backends() == 1))
            self.assertTrue(wait_for(lambda: self.backends() == 0, timeout=WRITE_LIMIT + 10))
            st, _, _ = svc().get("/reports/" + view)
            self.assertEqual(st, 200)
        finally:
            for s in socks:
                s.close()
            self.delete(big)
            self.delete(view)

    def test_queued_export_leaves_the_line_when_its_client_goes(self):
        slow = self.create("slow export", "table",
                           "SELECT pg_sleep(30) AS s, 'hardening_export' AS tag")
        socks = []
        try:
            for _ in range(2):
                s = raw_conn(svc().port)
                s.sendall(("GET /reports/%s.csv HTTP/1.1\r\nHost: localhost\r\n\r\n" % slow).encode())
                socks.append(s)
            self.assertTrue(wait_for(lambda: self.backends() == 2))
            third = raw_conn(svc().port)
            third.sendall(("GET /reports/%s.csv HTTP/1.1\r\nHost: localhost\r\n\r\n" % slow).encode())
            # A view still gets the pool's third connection.
            st, _, _ = svc().get("/healthz")
            self.assertEqual(st, 200)
            third.close()
            for s in socks:
                s.close()
            self.assertTrue(wait_for(lambda: self.backends() == 0))
            # The place is free again: an export runs.
            quick = self.create("quick export", "table", "SELECT 1 AS one")
            st, _, body = svc().get("/reports/%s.csv" % quick)
            self.assertEqual((st, body), (200, "one\r\n1\r\n"))
            self.delete(quick)
        finally:
            for s in socks:
                s.close()
            self.delete(slow)


class Csv(Base):
    def test_formula_guard_and_file_names(self):
        rid = self.create("formulas", "table",
                          "SELECT '=1+1' AS \"=c\", '-5'::text AS t, -5 AS i, '-2+3'::text AS u, "
                          "'@x'::varchar AS v, -1.5::numeric AS n, interval '-1 day' AS iv, "
                          "'+3.2'::text AS p, E'\\tx'::text AS tab, E'\\rcr' AS cr, 'plain' AS ok")
        try:
            st, h, body = svc().get("/reports/%s.csv" % rid)
            self.assertEqual(st, 200)
            self.assertEqual(body,
                             "'=c,t,i,u,v,n,iv,p,tab,cr,ok\r\n"
                             "'=1+1,-5,-5,'-2+3,'@x,-1.5,'-1 days,+3.2,'\tx,\"'\rcr\",plain\r\n")
        finally:
            self.delete(rid)
        name = "Quarterly " + "\u00fc" * 150 + "/x"
        rid = self.create(name, "table", "SELECT 1 AS one")
        try:
            st, h, _ = svc().get("/reports/%s.csv" % rid)
            disp = h["content-disposition"]
            self.assertEqual(disp, "attachment; filename=\"Quarterly _.csv\"; filename*=UTF-8''"
                             "Quarterly%20" + "%C3%BC" * 90 + ".csv")
        finally:
            self.delete(rid)


class Logging(Base):
    def test_a_forged_report_error_gives_only_tab_led_continuation_lines(self):
        rid = self.create("forger", "table",
                          "SELECT E'x\\n<0>URGENT\\nJan  1 00:00:00 [NTC] Start serving\\r'::int")
        try:
            mark = svc().log_mark()
            st, _, _ = svc().get("/reports/" + rid)
            self.assertEqual(st, 200)
            text = svc().log_since(mark)
            lines = text.split("\n")
            first = [i for i, l in enumerate(lines) if "handleReportShow(%s)" % rid in l]
            self.assertEqual(len(first), 1, text)
            self.assertEqual(lines[first[0] + 1], "\t<0>URGENT")
            self.assertEqual(lines[first[0] + 2], "\tJan  1 00:00:00 [NTC] Start serving\\x0d\"")
            for l in lines:
                if l:
                    self.assertRegex(l, r"^(\t|[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \[)")
        finally:
            self.delete(rid)


class BodyBudget(Base):
    def test_many_large_bodies_stay_within_the_budget(self):
        clients, size = 250, 10 * 1024 * 1024
        chunk = b"x" * 65536
        statuses = []
        lock = threading.Lock()

        def post():
            try:
                s = raw_conn(svc().port)
                s.sendall(b"POST /reports?action=insert HTTP/1.1\r\nHost: localhost\r\n"
                          b"Content-Type: application/x-www-form-urlencoded\r\n"
                          b"Content-Length: %d\r\n\r\n" % size)
                sent = 0
                try:
                    while sent < size:
                        s.sendall(chunk)
                        sent += len(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                s.settimeout(30)
                try:
                    got = s.recv(64)
                except (ConnectionResetError, socket.timeout):
                    got = b""
                with lock:
                    statuses.append(got[9:12])
                s.close()
            except OSError as e:
                with lock:
                    statuses.append(str(e).encode())

        threads = [threading.Thread(target=post) for _ in range(clients)]
        for t in threads:
            t.start()
        served = 0
        while any(t.is_alive() for t in threads):
            st, _, _ = svc().get("/healthz")
            self.assertEqual(st, 200)
            served += 1
        for t in threads:
            t.join()
        peak = pages_vm_hwm(svc().proc.pid)
        bound = 64 * 2**20 + clients * 128 * 1024 + 64 * 2**20
        print("\npeak RSS with %d clients posting 10 MiB: %.1f MiB (bound %.0f MiB); answers: %s"
              % (clients, peak / 2**20, bound / 2**20,
                 {k: statuses.count(k) for k in set(statuses)}), file=sys.stderr)
        self.assertLess(peak, bound)
        self.assertIn(b"503", statuses)
        self.assertGreater(served, 0)


def pages_vm_hwm(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


class Descriptors(Base):
    def check_many_idle(self, limit_arg):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
        wrapper = os.path.join(svc().dir, "prlimited.sh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec prlimit --nofile=%s -- %s \"$@\"\n" % (limit_arg, svc().binary))
        os.chmod(wrapper, 0o755)
        service = Service(wrapper, svc().pq)
        socks = []
        try:
            for _ in range(1100):
                socks.append(raw_conn(service.port))
            st, _, body = service.get("/healthz")
            self.assertEqual((st, body), (200, "ok\n"))
            st, _, _ = service.get("/")
            self.assertEqual(st, 200)
            with open("/proc/%d/limits" % service.proc.pid) as f:
                limits = [l for l in f if l.startswith("Max open files")][0]
            return limits
        finally:
            for s in socks:
                s.close()
            service.stop()

    def test_soft_limit_raised_to_hard(self):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        limits = self.check_many_idle("1024:%d" % hard)
        self.assertEqual(limits.split()[3], limits.split()[4], limits)

    def test_oldest_idle_connections_closed_when_descriptors_run_short(self):
        limits = self.check_many_idle("1024:1024")
        self.assertEqual(limits.split()[3], "1024", limits)


def main():
    global PQ
    PQ = os.environ.get("VELMORIA_TEST_PQ")

    def make(binary, pq):
        return Service(binary, pq, extra=["--testing-time-scale=%g" % SCALE])
    return pages.run_suite(make)


if __name__ == "__main__":
    sys.exit(main())
