"""The database setups of scripts/pg-setups.sh for the end-to-end tests of
each (tls_test.py, pgbouncer_test.py, standby_test.py, unix_socket_test.py),
and the checks that every setup shares.

A setup is started on 127.0.0.1 and random private ports below the system's
ephemeral range (picked anew, in a fresh folder, when a start fails because
a port was taken) and stopped at the end of its test file.
"""

import atexit
import html
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_pages_test import Service, fnv1a64  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "pg-setups.sh")
BUDGET = 16777216
TOO_LARGE = "result too large: more than %d bytes" % BUDGET


def free_port():
    """A port in 20000-32000 that nothing on 127.0.0.1 is bound to now."""
    while True:
        port = random.randrange(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


class Setup:
    """One setup of scripts/pg-setups.sh: `kind`, `nports` fresh ports, then
    `extra` arguments. `pq` is the connection string it printed."""

    def __init__(self, kind, nports, *extra):
        self.kind = kind
        detail = ""
        for _ in range(5):
            self.dir = tempfile.mkdtemp(prefix="velmoria-%s-" % kind)
            self.ports = [free_port() for _ in range(nports)]
            r = subprocess.run([SCRIPT, kind, self.dir] + [str(p) for p in self.ports]
                               + [str(e) for e in extra],
                               capture_output=True, text=True)
            if r.returncode == 0:
                self.pq = r.stdout.strip().splitlines()[-1]
                # Stopped also when a test file ends without its tearDown.
                atexit.register(self.stop)
                return
            detail = r.stderr
            self.stop()
        raise RuntimeError("could not start the %s setup:\n%s" % (kind, detail))

    def run(self, *args):
        """Runs a further command of the script on this setup's folder."""
        subprocess.run([SCRIPT, args[0], self.dir] + [str(a) for a in args[1:]],
                       check=True, capture_output=True, text=True)

    def stop(self):
        subprocess.run([SCRIPT, "stop", self.dir], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def psql(pq, sql, env=None):
    """Runs `sql` with psql; returns its unaligned rows as text."""
    return subprocess.run(["psql", pq, "-XAtq", "-v", "ON_ERROR_STOP=1", "-c", sql],
                          check=True, capture_output=True, text=True,
                          env=env, cwd="/").stdout.strip()


def wait_until(cond, limit):
    """Polls `cond` until it is true or `limit` seconds passed; its last value."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


def open_view(svc, rid):
    """Sends a GET for the report's page and returns the socket, unread."""
    s = socket.create_connection(("127.0.0.1", svc.port), 5)
    s.sendall(("GET /reports/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % rid).encode())
    return s


def rss_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def cells(body):
    """The table cells of a report page, in order."""
    return re.findall(r"<td>(.*?)</td>", body, re.S)


def shown_error(body):
    """The evaluation error a report page shows in place of its result, or None."""
    m = re.search(r"<h3>Following error has been returned:</h3>\s*<br>\s*<pre>(.*?)</pre>",
                  body, re.S)
    return html.unescape(m.group(1)) if m else None


BINARY = [os.path.join(ROOT, "build", "velmoria")]
SERVICES = []  # every service started, for their logs when a test failed


def binary():
    """The executable under test: --binary of the command line (taken out of
    sys.argv by main), else build/velmoria."""
    return os.path.abspath(BINARY[0])


def start_service(pq, extra=()):
    """The service under test against `pq`; stopped and removed at exit."""
    svc = Service(binary(), pq, extra)
    SERVICES.append(svc)
    atexit.register(shutil.rmtree, svc.dir, True)
    atexit.register(svc.stop)
    return svc


def run_start_failure(pq):
    """Starts the service and expects it to end at start: (status, output)."""
    d = tempfile.mkdtemp(prefix="velmoria-e2e-")
    try:
        r = subprocess.run([binary(), "--store=" + os.path.join(d, "store.db"), "--pq=" + pq,
                            "--listen=127.0.0.1:0"],
                           capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout + r.stderr
    finally:
        shutil.rmtree(d, ignore_errors=True)


class SetupTest(unittest.TestCase):
    """Tests of the service against a setup. A test file sets, in
    setUpClass: svc (the Service) and admin (a connection string on which
    pg_stat_activity shows the queries of the service's sessions)."""

    svc = None
    admin = None

    def create(self, name, query, type_="table"):
        st, hdrs, body = self.svc.post("/reports?action=insert",
                                       {"name": name, "type": type_, "query": query})
        self.assertEqual(st, 303, body)
        rid = fnv1a64(name)
        self.addCleanup(lambda: self.svc.post("/reports/%s?action=update" % rid,
                                              {"type": type_, "query": "x", "delete": "1"}))
        return rid

    def view(self, rid):
        """The report page's body; asserts status 200."""
        st, _, body = self.svc.get("/reports/" + rid)
        self.assertEqual(st, 200, body[:2000])
        return body

    def active(self, marker):
        """The number of running queries whose text holds `marker`."""
        return int(psql(self.admin, "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                                    "AND query LIKE '%%%s%%' AND pid <> pg_backend_pid()" % marker))


class EverySetup(SetupTest):
    """The checks every setup passes; server_re (set in setUpClass) is what
    the X-PostgreSQL-Server header of /healthz must match."""

    server_re = None

    def test_views_csv_and_health(self):
        rid = self.create("every setup table",
                          "SELECT g AS n, 'row ' || g AS label FROM generate_series(1, 200) g")
        body = self.view(rid)
        self.assertIsNone(shown_error(body), body[:2000])
        got = cells(body)
        self.assertEqual(len(got), 256)
        self.assertEqual(got[:4], ["1", "row 1", "2", "row 2"])
        st, hdrs, csv = self.svc.get("/reports/%s.csv" % rid)
        self.assertEqual(st, 200, csv[:2000])
        lines = csv.split("\r\n")
        self.assertEqual((lines[0], lines[200], len(lines)), ("n,label", "200,row 200", 202))
        st, hdrs, health = self.svc.get("/healthz")
        self.assertEqual((st, health), (200, "ok\n"))
        self.assertRegex(hdrs.get("x-postgresql-server", ""), self.server_re)

    def test_byte_budget_is_exact_and_a_huge_result_is_never_held(self):
        # 128 rows of 131072 bytes: the budget exactly; one byte more fails.
        exact = self.create("budget exactly", "SELECT repeat('x', 131072) AS v "
                            "FROM generate_series(1, 128)")
        over = self.create("budget and a byte", "SELECT repeat('x', 131072 + (g = 77)::int) AS v "
                           "FROM generate_series(1, 128) g")
        body = self.view(exact)
        self.assertIsNone(shown_error(body), body[:2000])
        self.assertGreater(len(body), BUDGET)
        self.assertEqual(shown_error(self.view(over)), TOO_LARGE)
        # 100 MB, 100 rows of 1 MB: the service's peak memory grows far less.
        huge = self.create("a hundred megabytes", "SELECT repeat('x', 1000000) AS v "
                           "FROM generate_series(1, 100)")
        pid = self.svc.proc.pid
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        before = rss_kib(pid, "VmRSS")
        started = time.monotonic()
        self.assertEqual(shown_error(self.view(huge)), TOO_LARGE)
        took = time.monotonic() - started
        peak = rss_kib(pid, "VmHWM")
        print("\n%s: 100 MB view stopped after %.2f s, RSS %d KiB before, peak %d KiB"
              % (type(self).__name__, took, before, peak), file=sys.stderr)
        self.assertLess(peak - before, 64 << 10)
        fine = self.create("after the huge one", "SELECT 42 AS answer")
        self.assertEqual(cells(self.view(fine)), ["42"])

    def test_a_view_whose_browser_leaves_is_cancelled_within_a_second(self):
        marker = "vm_leave_%d" % random.randrange(1 << 30)
        rid = self.create("sleeps " + marker, "SELECT pg_sleep(30) AS %s" % marker)
        s = open_view(self.svc, rid)
        self.assertTrue(wait_until(lambda: self.active(marker) == 1, 10))
        s.close()
        self.assertTrue(wait_until(lambda: self.active(marker) == 0, 1.0),
                        "the query still runs a second after its browser left")
        fine = self.create("after the cancelled one", "SELECT 7 AS seven")
        self.assertEqual(cells(self.view(fine)), ["7"])


def main():
    """Runs the tests of the file that was started (its __main__); --binary
    names the executable. Exit status 0 when all passed."""
    args = sys.argv[1:]
    if "--binary" in args:
        i = args.index("--binary")
        BINARY[0] = args[i + 1]
        del args[i:i + 2]
    prog = unittest.main(module="__main__", argv=[sys.argv[0]] + args, exit=False, verbosity=2)
    if prog.result.wasSuccessful():
        return 0
    for svc in SERVICES:
        print("---- service log (%s) ----\n%s" % (svc.log_path, svc.log_text()[-4000:]), file=sys.stderr)
    return 1
