#!/usr/bin/env python3
"""End-to-end tests of the CSV download, /healthz and /metrics against the
built service and the test PostgreSQL (VELMORIA_TEST_PQ).

CSV bodies are read back with Python's csv module, the metrics text with
prometheus_client's parser. The health test stops and starts a private
PostgreSQL cluster of its own (scripts/pg-cluster.sh), so the shared test
server is never stopped.

    VELMORIA_TEST_PQ=... python3 tests/e2e/export_health_metrics_test.py [--binary build/velmoria]
"""

import csv
import io
import os
import random
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_pages_test as pages  # noqa: E402
from web_pages_test import Service, fnv1a64, parse_html  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.path.join(ROOT, "build", "velmoria")
PQ = None
SERVICE = None


def psql(pq, sql):
    """Runs `sql` with psql on the server of connection string `pq`; returns
    the unaligned rows."""
    out = subprocess.run(["psql", pq, "-XAt", "-c", sql], check=True,
                         capture_output=True, text=True)
    return out.stdout


def rss_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def raw_get(port, target):
    """A socket with a GET of `target` sent on it."""
    s = socket.create_connection(("127.0.0.1", port), 60)
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % target).encode())
    return s


def read_all(s, limit=None):
    data = bytearray()
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            return bytes(data)
        data += chunk
        if limit is not None and len(data) >= limit:
            return bytes(data)


def dechunk(body):
    """The payload of a chunked body and whether the terminating chunk came."""
    out = bytearray()
    i = 0
    while True:
        j = body.find(b"\r\n", i)
        if j < 0:
            return bytes(out), False
        size = int(body[i:j].split(b";")[0], 16)
        if size == 0:
            return bytes(out), body[j + 2:j + 4] == b"\r\n"
        if j + 2 + size + 2 > len(body):
            out += body[j + 2:j + 2 + size]
            return bytes(out), False
        out += body[j + 2:j + 2 + size]
        i = j + 2 + size + 2


class Base(unittest.TestCase):
    def create(self, name, type_, query, svc=None):
        svc = svc or SERVICE
        st, hdrs, body = svc.post("/reports?action=insert",
                                  {"name": name, "type": type_, "query": query})
        self.assertEqual(st, 303, body)
        rid = fnv1a64(name)
        self.addCleanup(lambda: svc.post("/reports/%s?action=update" % rid,
                                         {"type": type_, "query": "x", "delete": "1"}))
        return rid

    def csv_rows(self, rid):
        st, hdrs, body = SERVICE.get("/reports/%s.csv" % rid)
        self.assertEqual(st, 200, body)
        self.assertEqual(hdrs["content-type"], "text/csv; charset=utf-8")
        return list(csv.reader(io.StringIO(body, newline=""))), hdrs, body


class CsvExport(Base):
    def test_table_csv_equals_the_page_and_goes_past_its_limit(self):
        rid = self.create("csv vs page", "table",
                          "SELECT g AS n, g * 1.5::float8 AS half, (g % 3 = 0) AS third, "
                          "'2015-08-08 18:39:51.25+00'::timestamptz + g * interval '1 hour' AS at, "
                          "CASE WHEN g % 7 = 0 THEN NULL ELSE 'row ' || g END AS label, "
                          "1.50::numeric AS exact FROM generate_series(1, 300) g;\n")
        rows, hdrs, body = self.csv_rows(rid)
        st, _, page = SERVICE.get("/reports/" + rid)
        root = parse_html(page).root
        table = root.find("table")
        head = [th.text() for th in table.find_all("th")]
        cells = [[td.text() for td in tr.find_all("td")] for tr in table.find("tbody").find_all("tr")]
        self.assertEqual(len(cells), 128)
        self.assertEqual(rows[0], head)
        self.assertEqual(rows[1:129], cells)
        self.assertEqual(len(rows), 301)
        self.assertEqual(rows[300], ["300", "450", "true", "2015-08-21 06:39:51.25 +0000 UTC", "row 300", "1.50"])
        self.assertEqual(rows[7][4], "")  # NULL
        self.assertTrue(body.endswith("\r\n") and "\n" not in body.replace("\r\n", ""))

    def test_quoting_and_names(self):
        name = 'Zürich, "Ümsätze" 2024'
        rid = self.create(name, "table",
                          "SELECT 'a,b' AS \"comma,col\", 'say \"hi\"' AS \"quote\"\"col\", "
                          "E'cr\\rhere' AS cr, E'two\\nlines' AS lf, NULL::text AS \"nüll\", "
                          "'' AS empty, 'Grüße ☃' AS \"ünïcödé\"")
        rows, hdrs, body = self.csv_rows(rid)
        self.assertEqual(rows, [
            ["comma,col", 'quote"col', "cr", "lf", "nüll", "empty", "ünïcödé"],
            ["a,b", 'say "hi"', "cr\rhere", "two\nlines", "", "", "Grüße ☃"],
        ])
        self.assertIn('"comma,col","quote""col"', body)
        self.assertEqual(hdrs["content-disposition"],
                         "attachment; filename=\"Z_rich_ _ms_tze_ 2024.csv\"; "
                         "filename*=UTF-8''Z%C3%BCrich%2C%20%22%C3%9Cms%C3%A4tze%22%202024.csv")

    def test_chart_reports_export_their_rows(self):
        rid = self.create("csv of a chart", "ratio", "SELECT 'north' AS region, 1.5::numeric AS amount "
                          "UNION ALL SELECT 'south', 2")
        rows, _, _ = self.csv_rows(rid)
        self.assertEqual(rows, [["region", "amount"], ["north", "1.5"], ["south", "2"]])
        rid = self.create("csv of a progress", "progress",
                          "SELECT '2015-08-08'::date AS day, 3::bigint AS n")
        rows, _, _ = self.csv_rows(rid)
        self.assertEqual(rows, [["day", "n"], ["2015-08-08 00:00:00 +0000 UTC", "3"]])
        # A bar or number report exports the query's whole result, not only
        # what its page shows (a number page shows one row's first two columns).
        rid = self.create("csv of a bar", "bar",
                          "SELECT 'north' AS region, 1.5::numeric AS online, 2 AS stores "
                          "UNION ALL SELECT 'south', 2, 3")
        rows, _, _ = self.csv_rows(rid)
        self.assertEqual(rows, [["region", "online", "stores"], ["north", "1.5", "2"],
                                ["south", "2", "3"]])
        rid = self.create("csv of a number", "number",
                          "SELECT g AS n, 'row ' || g AS caption, g * 10 AS more "
                          "FROM generate_series(1, 200) g")
        rows, _, _ = self.csv_rows(rid)
        self.assertEqual(len(rows), 201)
        self.assertEqual(rows[:2], [["n", "caption", "more"], ["1", "row 1", "10"]])
        self.assertEqual(rows[-1], ["200", "row 200", "2000"])

    def test_errors_before_rows_and_route_answers(self):
        st, hdrs, body = SERVICE.get("/reports/ffffffff.csv")
        self.assertEqual((st, hdrs["content-type"]), (404, "text/html; charset=utf-8"))
        self.assertEqual(parse_html(body).root.find("pre").text(), "Report not found")
        rid = self.create("csv broken", "table", "SELECT nope FROM nowhere")
        st, hdrs, body = SERVICE.get("/reports/%s.csv" % rid)
        self.assertEqual(st, 500)
        self.assertEqual(parse_html(body).root.find("pre").text(),
                         'ERROR:  relation "nowhere" does not exist')
        self.assertIn('[ERR] handleReportCsv(%s): ERROR:  relation "nowhere" does not exist' % rid,
                      SERVICE.log_text())
        # The new route leaves the answers of the others as they were.
        for target, status in [("/reports/ABC.csv", 404), ("/reports/.csv", 404),
                               ("/reports/%s.csv/" % rid, 301), ("/reports/%s.CSV" % rid, 404),
                               ("/reports/%s" % rid, 200), ("/reports/%s?action=edit" % rid, 200)]:
            st, _, _ = SERVICE.get(target)
            self.assertEqual(st, status, target)
        st, _, body = SERVICE.request("POST", "/reports/%s.csv" % rid)
        self.assertEqual((st, body), (404, "404 page not found\n"))

    def test_error_after_rows_leaves_the_chunked_body_incomplete(self):
        rid = self.create("csv late error", "table",
                          "SELECT g, md5(g::text), 1 / (200000 - g) AS boom FROM generate_series(1, 300000) g")
        s = raw_get(SERVICE.port, "/reports/%s.csv" % rid)
        data = read_all(s)
        s.close()
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertIn(b"HTTP/1.1 200 OK", head)
        self.assertIn(b"Transfer-Encoding: chunked", head)
        payload, complete = dechunk(body)
        self.assertFalse(complete)
        self.assertGreater(payload.count(b"\r\n"), 1000)
        self.assertIn("division by zero", SERVICE.log_text())

    def test_million_rows_in_flat_memory(self):
        rid = self.create("csv million", "table",
                          "SELECT g, lpad(g::text, 32, '0') AS padded FROM generate_series(1, 1000000) g")
        pid = SERVICE.proc.pid
        # Resets the peak resident size, so VmHWM below is this export's.
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        before = rss_kib(pid, "VmRSS")
        s = raw_get(SERVICE.port, "/reports/%s.csv" % rid)
        data = read_all(s)
        s.close()
        peak = rss_kib(pid, "VmHWM")
        _, _, body = data.partition(b"\r\n\r\n")
        payload, complete = dechunk(body)
        self.assertTrue(complete)
        lines = payload.split(b"\r\n")
        self.assertEqual(len(lines), 1000002)  # header, rows, and "" after the last CRLF
        self.assertEqual(lines[0], b"g,padded")
        self.assertEqual(lines[1], b"1,%032d" % 1)
        self.assertEqual(lines[1000000], b"1000000,%032d" % 1000000)
        self.assertGreater(len(payload), 38 << 20)
        # The body is over 38 MiB; the service grows by less than 32 MiB.
        print("\nmillion-row export: %d bytes, RSS %d KiB before, peak %d KiB"
              % (len(payload), before, peak), file=sys.stderr)
        self.assertLess(peak - before, 32 << 10)

    def test_client_leaving_cancels_the_query(self):
        marker = "csv_leave_%d" % random.randrange(1 << 30)
        # generate_series in the select list streams its rows (in FROM it
        # would be collected whole before the first row).
        rid = self.create("csv leaving", "table",
                          "SELECT generate_series(1, 200000000) AS g, '%s' AS m" % marker)
        s = raw_get(SERVICE.port, "/reports/%s.csv" % rid)
        got = read_all(s, limit=1 << 20)
        self.assertIn(b"Transfer-Encoding: chunked", got)
        pids = psql(PQ, "SELECT pid FROM pg_stat_activity WHERE state = 'active' "
                        "AND query LIKE '%%%s%%' AND pid <> pg_backend_pid()" % marker).split()
        self.assertEqual(len(pids), 1, pids)
        s.close()
        closed = time.time()
        # The backend's state change time tells when the query stopped (the
        # server's clock is this machine's), whatever psql's own start costs.
        deadline = time.monotonic() + 10
        while True:
            row = psql(PQ, "SELECT state, extract(epoch FROM state_change), query LIKE '%%%s%%' "
                           "FROM pg_stat_activity WHERE pid = %s" % (marker, pids[0])).strip()
            if not row:
                stopped = time.time()  # the backend ended: no later than now
                break
            state, changed, same = row.split("|")
            if state != "active" or same != "t":
                stopped = float(changed)
                break
            self.assertLess(time.monotonic(), deadline, "the query still runs")
            time.sleep(0.05)
        print("\nexport query stopped %.3f s after the client left" % (stopped - closed), file=sys.stderr)
        self.assertLess(stopped - closed, 1.0)
        self.assertNotIn("handleReportCsv(%s)" % rid, SERVICE.log_text())


class Health(Base):
    def test_up_stopped_and_back(self):
        pgdir = "/tmp/velmoria-e2e-health-%d" % os.getpid()
        for attempt in range(5):
            port = random.randrange(20000, 32000)
            start = subprocess.run([os.path.join(ROOT, "scripts/pg-cluster.sh"), "start", pgdir, str(port)],
                                   capture_output=True, text=True)
            if start.returncode == 0:
                break
        self.assertEqual(start.returncode, 0, start.stderr)
        pq = start.stdout.strip()
        stop = lambda: subprocess.run([os.path.join(ROOT, "scripts/pg-cluster.sh"), "stop", pgdir],
                                      capture_output=True)
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", pgdir]))
        self.addCleanup(stop)
        svc = Service(os.path.abspath(BINARY), pq)
        self.addCleanup(svc.stop)

        def probe():
            t = time.monotonic()
            st, hdrs, body = svc.get("/healthz")
            return st, body, time.monotonic() - t

        st, body, _ = probe()
        self.assertEqual((st, body), (200, "ok\n"))
        st, hdrs, body = svc.request("HEAD", "/healthz")
        self.assertEqual((st, body), (200, ""))

        stop()
        for _ in range(3):
            st, body, took = probe()
            self.assertEqual(st, 503)
            # The body names the part only; host, port and user stay in the log.
            self.assertEqual(body, "postgresql: unavailable\n")
            self.assertLess(took, 2.5)
        st, _, body = svc.request("HEAD", "/healthz")
        self.assertEqual((st, body), (503, ""))
        warnings = [l for l in svc.log_text().splitlines() if "healthz" in l]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertRegex(warnings[0], r"\[WRN\] healthz: postgresql: ")
        self.assertNotEqual(warnings[0].split("healthz: postgresql: ", 1)[1], "unavailable")

        subprocess.run([os.path.join(ROOT, "scripts/pg-cluster.sh"), "start", pgdir, str(port)],
                       check=True, capture_output=True)
        st, body, _ = probe()
        self.assertEqual((st, body), (200, "ok\n"))
        # Success is not logged; the next failure is logged again.
        self.assertEqual(len([l for l in svc.log_text().splitlines() if "healthz" in l]), 1)

    def test_answers_beside_three_slow_reports(self):
        rid = self.create("slow for health", "table", "SELECT pg_sleep(4) AS slept")
        results = []

        def view():
            results.append(SERVICE.get("/reports/" + rid)[0])

        views = [threading.Thread(target=view) for _ in range(4)]
        for v in views:
            v.start()
        time.sleep(0.5)  # three hold the pool's connections, the fourth waits
        t = time.monotonic()
        st, _, body = SERVICE.get("/healthz")
        took = time.monotonic() - t
        for v in views:
            v.join()
        self.assertEqual((st, body), (200, "ok\n"))
        self.assertLess(took, 2.0)
        self.assertEqual(results, [200] * 4)


class Metrics(Base):
    def scrape(self):
        st, hdrs, body = SERVICE.get("/metrics")
        self.assertEqual(st, 200)
        self.assertEqual(hdrs["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        samples = {}
        for fam in text_string_to_metric_families(body):
            for s in fam.samples:
                samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
        return samples

    def test_counters_move_after_known_requests(self):
        ok_rid = self.create("metrics ok", "table", "SELECT 1 AS one")
        bad_rid = self.create("metrics bad", "ratio", "SELECT 1, 2, 3")
        bar_rid = self.create("metrics bar", "bar", "SELECT 'a' AS k, 1 AS v")
        bad_bar_rid = self.create("metrics bad bar", "bar", "SELECT 'a' AS k")
        number_rid = self.create("metrics number", "number", "SELECT 7 AS n")
        before = self.scrape()
        SERVICE.get("/")
        SERVICE.get("/")
        SERVICE.get("/no/such/page")
        SERVICE.get("//reports")
        SERVICE.get("/reports/" + ok_rid)
        SERVICE.get("/reports/" + bad_rid)
        for rid in (bar_rid, bar_rid, bad_bar_rid, number_rid):
            SERVICE.get("/reports/" + rid)
        SERVICE.get("/reports/%s.csv" % ok_rid)
        self.create("metrics insert", "table", "SELECT 1")
        after = self.scrape()

        def delta(name, **labels):
            key = (name, tuple(sorted(labels.items())))
            self.assertIn(key, after)
            return after[key] - before.get(key, 0)

        req = "velmoria_http_requests_total"
        self.assertEqual(delta(req, route="report_list", code="2xx"), 2)
        self.assertEqual(delta(req, route="unmatched", code="4xx"), 1)
        self.assertEqual(delta(req, route="unmatched", code="3xx"), 1)
        self.assertEqual(delta(req, route="report_show", code="2xx"), 6)
        self.assertEqual(delta(req, route="report_csv", code="2xx"), 1)
        self.assertEqual(delta(req, route="report_insert", code="3xx"), 1)
        self.assertEqual(delta("velmoria_http_request_duration_seconds_count", route="report_list"), 2)
        self.assertEqual(delta("velmoria_report_evaluations_total", type="table", outcome="ok"), 1)
        self.assertEqual(delta("velmoria_report_evaluations_total", type="ratio", outcome="error"), 1)
        self.assertEqual(delta("velmoria_report_evaluation_duration_seconds_count", type="ratio"), 1)
        self.assertEqual(delta("velmoria_report_evaluations_total", type="bar", outcome="ok"), 2)
        self.assertEqual(delta("velmoria_report_evaluations_total", type="bar", outcome="error"), 1)
        self.assertEqual(delta("velmoria_report_evaluations_total", type="number", outcome="ok"), 1)
        self.assertEqual(delta("velmoria_report_evaluation_duration_seconds_count", type="number"), 1)
        self.assertEqual(delta("velmoria_report_evaluations_total", type="other", outcome="ok"), 0)
        self.assertEqual(delta("velmoria_store_commits_total", outcome="ok"), 1)
        self.assertEqual(delta("velmoria_store_commit_duration_seconds_count"), 1)
        self.assertGreaterEqual(delta("velmoria_pg_pool_wait_duration_seconds_count"), 2)
        self.assertGreaterEqual(after[("velmoria_pg_pool_connections", (("state", "open"),))], 1)
        self.assertIn(("velmoria_pg_pool_waiting_queries", ()), after)
        self.assertGreater(after[("process_resident_memory_bytes", ())], 1 << 20)
        self.assertLess(abs(after[("process_start_time_seconds", ())] - time.time()), 3600)
        # Raw paths and report names never become label values.
        labels = {v for (_, ls) in after for (_, v) in ls}
        self.assertFalse(any("/" in v or "metrics ok" in v for v in labels), labels)


def main():
    def make(binary, pq):
        global SERVICE, PQ, BINARY
        BINARY, PQ = binary, pq
        SERVICE = Service(binary, pq)
        return SERVICE
    return pages.run_suite(make)


if __name__ == "__main__":
    sys.exit(main())
