#!/usr/bin/env python3
"""End-to-end tests of what reaches the service over HTTP: requests that name
a foreign host (DNS rebinding), asset names with line breaks, and form bodies
of millions of tiny fields.

Starts the real executable with a fresh store file and the test PostgreSQL
(connection string in VELMORIA_TEST_PQ).

    VELMORIA_TEST_PQ=... python3 tests/e2e/front_door_test.py [--binary build/velmoria]
"""

import os
import socket
import sys
import threading
import time
import unittest

import web_pages_test as pages
from web_pages_test import Base, Service, fnv1a64, parse_html, svc

# Peak resident memory allowed while 20 clients post 10 MiB bodies at once:
# the bodies themselves (20 x 10 MiB) twice over, plus 64 MiB for the rest
# of the process. Splitting such a body into its fields took ~335 MB each.
BODY_BYTES = 10 * 1024 * 1024
CLIENTS = 20
PEAK_RSS_BOUND = CLIENTS * BODY_BYTES * 2 + 64 * 1024 * 1024


def vm_hwm(pid):
    """Peak resident set size of `pid` in bytes (VmHWM of /proc)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM for %d" % pid)


class ForeignHost(Base):
    def foreign(self):
        host = "evil.example:%d" % svc().port
        return {"Host": host, "Origin": "http://" + host, "Sec-Fetch-Site": "same-origin"}

    def test_rebinding_page_creates_nothing_and_reads_nothing(self):
        rid = self.create("rebind target", "table", "SELECT 'secret cell'")
        try:
            # What a page on evil.example, resolved to 127.0.0.1, sends: a
            # save that looks same-origin, then a read of the result.
            st, _, body = svc().post("/reports?action=insert",
                                     {"name": "planted", "type": "table",
                                      "query": "SELECT 'planted'"},
                                     headers=self.foreign())
            self.assertEqual(st, 403)
            self.assertEqual(self.error_page_message(parse_html(body).root), "host not allowed")
            st, _, _ = svc().post("/reports/%s?action=update" % rid,
                                  {"type": "table", "query": "", "delete": "1"},
                                  headers=self.foreign())
            self.assertEqual(st, 403)
            for target in ["/", "/reports/" + rid, "/reports/%s?action=edit" % rid,
                           "/reports/" + fnv1a64("planted"), "/assets/script.js"]:
                with self.subTest(target=target):
                    st, _, body = svc().get(target, headers=self.foreign())
                    self.assertEqual(st, 403)
                    self.assertNotIn("secret cell", body)
                    self.assertNotIn("rebind target", body)
                    self.assertEqual(self.error_page_message(parse_html(body).root),
                                     "host not allowed")
            # Nothing was created or deleted.
            self.assertNotIn("planted", self.list_names())
            self.assertIn("rebind target", self.list_names())
            st, _, _ = svc().get("/reports/" + fnv1a64("planted"))
            self.assertEqual(st, 404)
            self.assertIn('[ERR] handleHostRefused("evil.example:%d"): host not allowed'
                          % svc().port, svc().log_text())
        finally:
            self.delete(rid)

    def test_local_names_are_served(self):
        port = svc().port
        for host in ["127.0.0.1:%d" % port, "localhost:%d" % port, "app.localhost:%d" % port,
                     "LOCALHOST", "[::1]:%d" % port]:
            with self.subTest(host=host):
                st, _, _ = svc().get("/", headers={"Host": host})
                self.assertEqual(st, 200)

    def test_allow_host_names_a_proxy_host(self):
        other = Service(svc_binary(), svc_pq(), extra=["--allow-host=reports.example.com"])
        try:
            for host, status in [("reports.example.com", 200), ("Reports.Example.com:443", 200),
                                 ("localhost", 200), ("evil.example", 403)]:
                with self.subTest(host=host):
                    st, _, _ = other.get("/", headers={"Host": host})
                    self.assertEqual(st, status)
        finally:
            other.stop()


class AssetPaths(Base):
    def test_line_feed_in_asset_name_reaches_the_asset_handler(self):
        for target in ["/assets/a%0Ab", "/assets/%0A"]:
            with self.subTest(target=target):
                root = self.page(target, status=404)
                self.assertEqual(self.error_page_message(root), "Not found")


class FormBodyMemory(Base):
    def test_many_tiny_fields(self):
        """20 clients post 10 MiB of "a&a&..." at once: peak memory stays
        in proportion to the bodies, and GET / keeps answering meanwhile."""
        body = b"a&" * (BODY_BYTES // 2)
        head = ("POST /reports?action=insert HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: %d\r\nConnection: close\r\n\r\n" % (svc().port, len(body))).encode()
        statuses = []
        lock = threading.Lock()
        start = threading.Barrier(CLIENTS)

        def post():
            s = socket.create_connection(("127.0.0.1", svc().port), timeout=120)
            try:
                start.wait()
                try:
                    s.sendall(head + body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # refused over the body budget: its answer is read below
                answer = b""
                while b"\r\n" not in answer:
                    try:
                        chunk = s.recv(4096)
                    except ConnectionResetError:
                        break
                    if not chunk:
                        break
                    answer += chunk
                with lock:
                    statuses.append(answer.split(b" ")[1] if answer else b"none")
            finally:
                s.close()

        threads = [threading.Thread(target=post) for _ in range(CLIENTS)]
        for t in threads:
            t.start()
        served = 0
        while any(t.is_alive() for t in threads):
            t0 = time.time()
            st, _, _ = svc().get("/")
            self.assertEqual(st, 200)
            self.assertLess(time.time() - t0, 30, "GET / held up by the posts")
            served += 1
        for t in threads:
            t.join()
        # Bodies that fit in the server's 64 MiB budget for bodies at once
        # reached the save handler, which found no name; the others were
        # refused with 503.
        self.assertEqual(len(statuses), CLIENTS)
        self.assertEqual(set(statuses) - {b"303", b"503"}, set(), statuses)
        self.assertGreaterEqual(statuses.count(b"303"), (64 << 20) // (BODY_BYTES + 64) - 1)
        self.assertGreater(served, 0)
        peak = vm_hwm(svc().proc.pid)
        print("\npeak RSS with %d x %d MiB form posts: %.1f MiB (bound %.0f MiB)"
              % (CLIENTS, BODY_BYTES >> 20, peak / 2**20, PEAK_RSS_BOUND / 2**20),
              file=sys.stderr)
        self.assertLess(peak, PEAK_RSS_BOUND)


ARGS = {}


def svc_binary():
    return ARGS["binary"]


def svc_pq():
    return ARGS["pq"]


def main():
    def make(binary, pq):
        ARGS["binary"] = binary
        ARGS["pq"] = pq
        return Service(binary, pq)
    return pages.run_suite(make)


if __name__ == "__main__":
    sys.exit(main())
