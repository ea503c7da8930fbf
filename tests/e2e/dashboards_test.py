#!/usr/bin/env python3
"""End-to-end tests of the dashboard pages against the built service.

Starts the real executable with a fresh store file and the test PostgreSQL
(connection string in VELMORIA_TEST_PQ, tagged with an application name of
its own so that pg_stat_activity shows this service's sessions only), then
checks the dashboard routes, forms, validation messages, the dashboard page
and its tiles, the tiles' concurrency on the pool, and what leaving does.

    VELMORIA_TEST_PQ=... python3 tests/e2e/dashboards_test.py [--binary build/velmoria]
"""

import os
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

import store_reader
import web_pages_test as pages
from web_pages_test import Base, Service, fnv1a64, parse_html, svc

APP = "vm_e2e_dash_%d" % os.getpid()
ARGS = {}


def sessions(what="state"):
    """`what` of this service's PostgreSQL sessions (one per line)."""
    out = subprocess.run(
        ["psql", ARGS["pq"], "-tAc",
         "SELECT %s FROM pg_stat_activity WHERE application_name = '%s'" % (what, APP)],
        check=True, capture_output=True, text=True).stdout
    return [s for s in out.split("\n") if s]


def active_queries():
    return [q for q, s in (line.split("|", 1) for line in sessions("state || '|' || query"))
            if q == "active"]


def wait_until(cond, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


def cancelled():
    """The table report evaluations counted as cancelled in /metrics."""
    _, _, body = svc().get("/metrics")
    for line in body.splitlines():
        if line.startswith('velmoria_report_evaluations_total{') and 'type="table"' in line \
                and 'outcome="cancelled"' in line:
            return int(float(line.split()[-1]))
    return 0


class DashBase(Base):
    def setUp(self):
        self.reports = []
        self.dashboards = []

    def tearDown(self):
        for did in self.dashboards:
            svc().post("/dashboards/%s?action=update" % did, {"delete": "1"})
        for rid in self.reports:
            svc().post("/reports/%s?action=update" % rid, {"type": "table", "delete": "1"})

    def report(self, name, type_, query):
        rid = self.create(name, type_, query)
        self.reports.append(rid)
        return rid

    def save(self, target, name=None, tiles=(), half=(), extra=()):
        form = []
        if name is not None:
            form.append(("name", name))
        form += [("tile", t) for t in tiles] + [("half", h) for h in half] + list(extra)
        st, hdrs, body = svc().post(target, urllib.parse.urlencode(form),
                                    headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual((st, body), (303, ""))
        return hdrs["location"]

    def dashboard(self, name, tiles=(), half=()):
        loc = self.save("/dashboards?action=insert", name, tiles, half)
        did = fnv1a64(name)
        self.assertEqual(loc, "/dashboards/" + did)
        self.dashboards.append(did)
        return did

    def tiles(self, root):
        """(report link, heading, width class, body node) of each tile."""
        out = []
        for t in root.find_all("div", class_="dashboard-tile"):
            a = t.find("h3").find("a")
            width = [c for c in t.classes() if c.startswith("col-md-")]
            out.append((a.attrs["href"], a.text().strip(), width, t.find("div", class_="panel-body")))
        return out

    def form_tiles(self, root):
        """(id, name, half) of each tile row of the dashboard form."""
        out = []
        for li in root.find_all("li", class_="dashboard-tile-row"):
            box = li.find("input", name="half")
            out.append((li.find("input", name="tile").attrs["value"],
                        li.find("span", class_="tile-name").text(), "checked" in box.attrs))
        return out


class Flows(DashBase):
    def test_create_list_show_edit_delete(self):
        a = self.report("Dash table", "table", "SELECT 1 AS one")
        b = self.report("Dash ratio", "ratio", "SELECT 'x' AS l, 2 AS v")
        c = self.report("Dash progress", "progress",
                        "SELECT '2015-08-08'::timestamp AS t, 1 AS n")
        # The list page links to the dashboards; an empty list has none.
        root = self.page("/")
        self.assertIsNotNone(root.find("a", href="/dashboards"))
        root = self.page("/dashboards")
        self.assertEqual(root.find("a", class_="btn").attrs["href"], "/dashboards/new")
        self.assertIn("Create dashboard", root.find("a", class_="btn").text())
        self.assertEqual(list(root.find_all("a", class_="report")), [])

        did = self.dashboard("Weekly review", [a, "", b, c], half=[b, c, "ffff", ""])
        self.dashboard("another")
        names = [n.find("h3").text().strip() for n in self.page("/dashboards").find_all("a", class_="report")]
        self.assertEqual(names, ["another", "Weekly review"])

        root = self.page("/dashboards/" + did)
        h1 = root.find("h1")
        self.assertEqual(" ".join(h1.text().split()), "Dashboards / Weekly review")
        self.assertEqual(h1.find("a").attrs["href"], "/dashboards")
        edit = [x for x in root.find_all("a") if "Edit dashboard" in x.text()]
        self.assertEqual(edit[0].attrs["href"], "/dashboards/%s?action=edit" % did)
        got = [(href, head, width) for href, head, width, _ in self.tiles(root)]
        self.assertEqual(got, [("/reports/" + a, "Dash table", ["col-md-12"]),
                               ("/reports/" + b, "Dash ratio", ["col-md-6"]),
                               ("/reports/" + c, "Dash progress", ["col-md-6"])])
        bodies = [t[3] for t in self.tiles(root)]
        self.assertEqual([td.text() for td in bodies[0].find_all("td")], ["1"])
        self.assertIsNotNone(bodies[1].find("canvas", id="chart"))
        self.assertIsNotNone(bodies[1].find("div", id="chart-legend"))
        self.assertIn("renderTileChart(", bodies[2].find("script").text())

        # The form holds the tiles in order with their widths; the name is
        # read-only.
        root = self.page("/dashboards/%s?action=edit" % did)
        self.assertEqual(self.form_tiles(root), [(a, "Dash table", False), (b, "Dash ratio", True),
                                                 (c, "Dash progress", True)])
        self.assertIn("readonly", root.find("input", name="name").attrs)
        self.assertEqual(root.find("form").attrs["action"], "/dashboards/%s?action=update" % did)
        options = [(o.attrs["value"], o.text()) for o in root.find("select", id="add-report").find_all("option")]
        self.assertEqual(options, [(c, "Dash progress"), (b, "Dash ratio"), (a, "Dash table")])

        # Reorder, change widths, take one out; a changed name is ignored.
        loc = self.save("/dashboards/%s?action=update" % did, "renamed", [c, a], half=[a])
        self.assertEqual(loc, "/dashboards/" + did)
        root = self.page("/dashboards/" + did)
        got = [(href, head, width) for href, head, width, _ in self.tiles(root)]
        self.assertEqual(got, [("/reports/" + c, "Dash progress", ["col-md-12"]),
                               ("/reports/" + a, "Dash table", ["col-md-6"])])
        self.assertIn("Weekly review", root.find("h1").text())

        # Delete: back to the list, and the page is gone.
        loc = self.save("/dashboards/%s?action=update" % did, extra=[("delete", "1")])
        self.assertEqual(loc, "/dashboards")
        self.dashboards.remove(did)
        root = self.page("/dashboards/" + did, 404)
        self.assertEqual(self.error_page_message(root), "Dashboard not found")

    def test_validation_messages_in_order(self):
        a = self.report("Dash v1", "table", "SELECT 1")
        b = self.report("Dash v2", "table", "SELECT 2")
        many = [self.report("Dash many %d" % i, "table", "SELECT %d" % i) for i in range(25)]
        cases = [
            ("", many, "'name' is empty"),
            ("v", many, "'tile' is more than 24 reports"),
            ("v", [a, "ffff", "eeee"], "'tile' names no report: ffff"),
            ("v", [a, b, a, "ffff"], "'tile' names no report: ffff"),
            ("v", [a, b, a], "'tile' names a report twice: " + a),
        ]
        for name, tiles, msg in cases:
            mark = svc().log_mark()
            loc = self.save("/dashboards?action=insert", name, tiles)
            self.assertEqual(loc, "/dashboards/new?" + urllib.parse.urlencode({"error": msg}), msg)
            self.assertEqual(self.logged_since(mark), ["[ERR] handleDashboardSave(): " + msg])
            root = self.page(loc)
            self.assertEqual(root.find("div", class_="alert-danger").text(), msg)
            self.assertEqual(self.form_tiles(root), [])  # nothing kept, as for reports
        self.assertEqual(list(self.page("/dashboards").find_all("a", class_="report")), [])
        # 24 tiles are fine, and so is a dashboard of blanks in its name.
        did = self.dashboard(" ", many[:24])
        self.assertEqual(len(self.tiles(self.page("/dashboards/" + did))), 24)
        loc = self.save("/dashboards?action=insert", " ")
        self.assertEqual(loc, "/dashboards/new?error=Already+found+in+store")

        # An update that fails goes back to the edit form, not logged.
        mark = svc().log_mark()
        loc = self.save("/dashboards/%s?action=update" % did, tiles=[a, "ABC"])
        self.assertEqual(loc, "/dashboards/%s?action=edit&error=%%27tile%%27+names+no+report%%3A+ABC" % did)
        self.assertEqual(self.logged_since(mark), [])
        self.assertEqual(len(self.tiles(self.page("/dashboards/" + did))), 24)

    def test_unknown_ids_and_routes(self):
        for target in ("/dashboards/abc", "/dashboards/abc?action=edit"):
            root = self.page(target, 404)
            self.assertEqual(self.error_page_message(root), "Dashboard not found")
        st, _, body = svc().post("/dashboards/abc?action=update", {"tile": ""})
        self.assertEqual(st, 404)
        self.assertIn("Dashboard not found", body)
        for method, target, status in [("GET", "/dashboards/ABC", 404), ("POST", "/dashboards", 404),
                                       ("POST", "/dashboards/abc", 404), ("GET", "/dashboards/", 301),
                                       ("HEAD", "/dashboards", 404)]:
            st, _, _ = svc().request(method, target)
            self.assertEqual(st, status, (method, target))
        st, _, body = svc().post("/dashboards?x=%zz&action=insert", {"name": "n"})
        self.assertEqual(st, 400)
        self.assertIn("unknown action &#39;&#39;", body)
        # The create form: empty, not read-only, posting to insert.
        root = self.page("/dashboards/new?error=boom")
        self.assertEqual(root.find("form").attrs["action"], "/dashboards?action=insert")
        self.assertNotIn("readonly", root.find("input", name="name").attrs)
        self.assertEqual(root.find("div", class_="alert-danger").text(), "boom")
        self.assertIsNone(root.find("input", name="delete"))

    def test_cross_origin_posts_are_refused(self):
        a = self.report("Dash xo", "table", "SELECT 1")
        did = self.dashboard("xo", [a])
        for target, form in [("/dashboards?action=insert", {"name": "planted", "tile": a}),
                             ("/dashboards/%s?action=update" % did, {"delete": "1"})]:
            for hdrs in ({"Sec-Fetch-Site": "cross-site"}, {"Origin": "http://evil.example"}):
                st, _, body = svc().post(target, form, headers=hdrs)
                self.assertEqual(st, 403, (target, hdrs))
                self.assertIn("cross-origin request refused", body)
        self.page("/dashboards/" + did)
        self.page("/dashboards/" + fnv1a64("planted"), 404)
        # The dashboard page runs queries: another site's page may link to it
        # (a top-level navigation) but not load it behind the visitor's back.
        sub = {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors", "Sec-Fetch-Dest": "image"}
        nav = {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document"}
        mark = svc().log_mark()
        st, hdrs, body = svc().get("/dashboards/" + did, headers=sub)
        self.assertEqual(st, 403)
        self.assertIn("cross-site request refused", body)
        self.assertEqual(self.logged_since(mark),
                         ["[ERR] handleDashboardShow(%s): cross-site request refused" % did])
        st, hdrs, body = svc().get("/dashboards/" + did, headers=nav)
        self.assertEqual(st, 200)
        # The pages carry the service's security headers.
        self.assertEqual(hdrs.get("x-frame-options"), "DENY")
        self.assertIn("frame-ancestors 'none'", hdrs.get("content-security-policy", ""))
        self.assertEqual(hdrs.get("cache-control"), "no-store")

    def test_deleted_and_failing_tiles(self):
        good = self.report("Dash good", "table", "SELECT 42 AS answer")
        bad = self.report("Dash bad", "table", "SELECT 1/0 AS boom")
        gone = self.report("Dash gone", "table", "SELECT 3")
        did = self.dashboard("with troubles", [bad, gone, good], half=[gone])
        self.reports.remove(gone)
        svc().post("/reports/%s?action=update" % gone, {"type": "table", "delete": "1"})
        mark = svc().log_mark()
        root = self.page("/dashboards/" + did)
        t = self.tiles(root)
        self.assertEqual([x[1] for x in t], ["Dash bad", gone, "Dash good"])
        self.assertEqual(t[1][2], ["col-md-6"])
        self.assertIn("division by zero", t[0][3].find("pre").text())
        self.assertEqual(t[1][3].find("pre").text(), "Report not found")
        self.assertEqual([td.text() for td in t[2][3].find_all("td")], ["42"])
        lines = self.logged_since(mark)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("[ERR] handleDashboardShow(%s): report %s: " % (did, bad)))
        # The edit form lists the gone report under its id, and saving the
        # form as it is names it.
        root = self.page("/dashboards/%s?action=edit" % did)
        self.assertEqual(self.form_tiles(root)[1], (gone, gone, True))
        loc = self.save("/dashboards/%s?action=update" % did, tiles=[bad, gone, good])
        self.assertIn("names+no+report%3A+" + gone, loc)
        # Deleting it still works, whatever tiles the form sends.
        loc = self.save("/dashboards/%s?action=update" % did, tiles=[gone], extra=[("delete", "on")])
        self.assertEqual(loc, "/dashboards")
        self.dashboards.remove(did)

    def test_empty_dashboard_and_refresh(self):
        did = self.dashboard("empty one")
        root = self.page("/dashboards/" + did)
        self.assertIn("This dashboard has no reports yet.", root.text())
        self.assertTrue(any("Edit dashboard" in a.text() for a in root.find_all("a")))
        for query, period in [("", None), ("?refresh=60", "60"), ("?refresh=3600&p_a=x", "3600"),
                              ("?refresh=61", None), ("?refresh=60.0", None), ("?refresh=-60", None),
                              ("?refresh=%zz&refresh=300", None)]:
            root = self.page("/dashboards/" + did + query)
            meta = root.find("meta", http_equiv="refresh")
            self.assertEqual(meta.attrs["content"] if meta else None, period, query)
            selected = [o.attrs["value"] for o in root.find("select", id="refresh").find_all("option")
                        if "selected" in o.attrs]
            self.assertEqual(selected, [period or ""], query)
        # The refresh select's form carries the p_ values along.
        root = self.page("/dashboards/%s?p_start=2015-01-01&x=1&p_region=N+%%26+S&refresh=900" % did)
        form = root.find("form", class_="dashboard-refresh")
        self.assertEqual(form.attrs["action"], "/dashboards/" + did)
        hidden = [(i.attrs["name"], i.attrs["value"]) for i in form.find_all("input", type="hidden")]
        self.assertEqual(hidden, [("p_start", "2015-01-01"), ("p_region", "N & S")])


class StoreFile(DashBase):
    def test_independent_reader_sees_dashboards_beside_unchanged_reports(self):
        a = self.report("Dash file a", "table", "SELECT 1")
        b = self.report("Dash file b", "ratio", "SELECT 'x', 1")
        before = store_reader.read_store(svc().store)
        self.assertEqual({store_reader.decode_record(v)[1]["Name"] for v in before["reports"].values()},
                         {"Dash file a", "Dash file b"})
        self.assertEqual(before.get("dashboards", {}), {})  # earlier tests deleted theirs

        did = self.dashboard("On file", [a, b], half=[b])
        other = self.dashboard("Another on file", [b])
        self.save("/dashboards/%s?action=update" % did, tiles=[b, a], half=[a])
        self.save("/dashboards/%s?action=update" % other, extra=[("delete", "1")])
        self.dashboards.remove(other)

        after = store_reader.read_store(svc().store)
        self.assertEqual(after["reports"], before["reports"])  # byte for byte
        self.assertEqual(list(after["dashboards"]), [did])
        kind, fields = store_reader.decode_record(after["dashboards"][did])
        self.assertEqual(kind, "Dashboard")
        self.assertEqual(fields, {"Id": did, "Name": "On file", "Tiles": "%s full\n%s half" % (b, a)})
        # An empty dashboard leaves its tiles out.
        empty = self.dashboard("Empty on file")
        self.assertEqual(store_reader.decode_record(store_reader.read_store(svc().store)
                                                    ["dashboards"][empty])[1],
                         {"Id": empty, "Name": "Empty on file"})


class Params(DashBase):
    def test_one_form_for_all_tiles_and_values_per_tile(self):
        a = self.report("Dash pa", "table",
                        "SELECT {{region:North}}::text AS region, {{ d }} AS d_text, {{n}}::int AS n")
        b = self.report("Dash pb", "table", "SELECT {{n:7}}::int * 2 AS doubled, {{d:2015-01-01}}::date AS d")
        c = self.report("Dash pc", "table", "SELECT '{{n}}' AS plain")
        did = self.dashboard("with parameters", [a, b, c])

        def form(root):
            f = root.find("form", class_="report-params")
            self.assertEqual(f.attrs["action"], "/dashboards/" + did)
            self.assertEqual(f.attrs["method"], "get")
            return [(i.attrs["name"], i.attrs.get("type"), i.attrs.get("value"))
                    for i in f.find_all("input")]

        def cells(root):
            return [[td.text() for td in t[3].find_all("td")] or t[3].find("pre").text()
                    for t in self.tiles(root)]

        mark = svc().log_mark()
        root = self.page("/dashboards/" + did)
        # The union in order of first appearance; inputs follow the first
        # placeholder, defaults the first tile that has one.
        self.assertEqual(form(root), [("p_region", "text", "North"), ("p_d", "text", "2015-01-01"),
                                      ("p_n", "number", "7")])
        self.assertEqual(cells(root), ["missing value for parameter d", ["14", "2015-01-01 00:00:00 +0000 UTC"],
                                       ["{{n}}"]])
        self.assertEqual(self.logged_since(mark), [])

        root = self.page("/dashboards/%s?p_d=x&p_n=2&p_other=1" % did)
        self.assertEqual(form(root), [("p_region", "text", "North"), ("p_d", "text", "x"),
                                      ("p_n", "number", "2")])
        got = cells(root)
        self.assertEqual(got[0], ["North", "x", "2"])
        self.assertIn("invalid input syntax for type date", got[1])
        self.assertEqual(got[2], ["{{n}}"])

        # Values are bound, never spliced; a refused value runs nothing.
        root = self.page("/dashboards/%s?p_region=%%27%%3B+DROP+TABLE+x%%3B+--&p_d=1&p_n=3" % did)
        self.assertEqual(cells(root)[0], ["'; DROP TABLE x; --", "1", "3"])
        root = self.page("/dashboards/%s?p_region=%%FF&p_d=1&p_n=3" % did)
        self.assertEqual(cells(root)[0], "invalid value for parameter region")

        # A refresh period in force rides along with the form.
        root = self.page("/dashboards/%s?refresh=60&p_n=1" % did)
        self.assertIn(("refresh", "hidden", "60"), form(root))
        # Without parameters, no form.
        plain = self.dashboard("without parameters", [c])
        self.assertIsNone(self.page("/dashboards/" + plain).find("form", class_="report-params"))


class Concurrency(DashBase):
    def test_tiles_run_three_at_a_time(self):
        tiles = [self.report("Dash sleep %d" % i, "table",
                             "SELECT pg_sleep(0.5) AS slept, %d AS tile" % i) for i in range(6)]
        did = self.dashboard("six sleeps", tiles)
        seen = []
        done = threading.Event()

        def watch():
            while not done.is_set():
                seen.append(len([q for q in sessions("state || '|' || query")
                                 if q.startswith("active|") and "pg_sleep" in q]))
        watcher = threading.Thread(target=watch)
        watcher.start()
        started = time.monotonic()
        try:
            root = self.page("/dashboards/" + did)
        finally:
            took = time.monotonic() - started
            done.set()
            watcher.join()
        bodies = [t[3] for t in self.tiles(root)]
        self.assertEqual([list(b.find_all("td"))[1].text() for b in bodies],
                         [str(i) for i in range(6)])
        # Three at once (the pool's limit), never more; six half-second
        # queries three at a time take two rounds (about one second).
        self.assertEqual(max(seen), 3, seen)
        print("six 0.5 s tiles answered in %.2f s" % took, file=sys.stderr)
        self.assertLess(took, 2.5)

    def test_leaving_cancels_every_tile(self):
        tiles = [self.report("Dash long %d" % i, "table",
                             "SELECT pg_sleep(30) AS slept, %d AS long_tile" % i) for i in range(5)]
        did = self.dashboard("long sleeps", tiles)
        before = cancelled()
        mark = svc().log_mark()
        s = socket.create_connection(("127.0.0.1", svc().port), 5)
        s.sendall(("GET /dashboards/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % did).encode())
        running = lambda: [q for q in sessions("state || '|' || query")
                           if q.startswith("active|") and "long_tile" in q]
        self.assertTrue(wait_until(lambda: len(running()) == 3, 10), running())
        s.close()
        closed = time.monotonic()
        self.assertTrue(wait_until(lambda: not running(), 2.0),
                        "still running %.2f s after the browser left" % (time.monotonic() - closed))
        # Every tile counts as cancelled (three stopped, two left the queue),
        # none is logged as a fault (they go to Info, below the log's
        # threshold), and the two queued ones never ran.
        self.assertTrue(wait_until(lambda: cancelled() == before + 5, 5), cancelled() - before)
        self.assertEqual(self.logged_since(mark), [])
        self.assertEqual(running(), [])
        # The pool serves the next page at once.
        fast = self.report("Dash fast", "table", "SELECT 7 AS seven")
        root = self.page("/reports/" + fast)
        self.assertIn("7", [td.text() for td in root.find_all("td")])


class KeptConnections(DashBase):
    """Between views the pool keeps one connection open, or as many as
    --db-idle says: a dashboard's three tiles then find theirs kept."""

    def view_and_count(self, service, app):
        ids = []
        for i in range(3):
            name = "Kept %s %d" % (app, i)
            st, _, body = service.post("/reports?action=insert", {
                "name": name, "type": "table", "query": "SELECT pg_sleep(0.2) AS slept, %d AS k" % i})
            self.assertEqual(st, 303, body)
            ids.append(fnv1a64(name))
        st, _, body = service.post("/dashboards?action=insert", urllib.parse.urlencode(
            [("name", "kept " + app)] + [("tile", t) for t in ids]),
            headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(st, 303, body)
        for _ in range(2):
            st, _, body = service.get("/dashboards/" + fnv1a64("kept " + app))
            self.assertEqual(st, 200)
            self.assertEqual(body.count(' dashboard-tile"'), 3)
        count = lambda: len(subprocess.run(
            ["psql", ARGS["pq"], "-tAc",
             "SELECT 1 FROM pg_stat_activity WHERE application_name = '%s'" % app],
            check=True, capture_output=True, text=True).stdout.split())
        # Connections given back beyond the limit are closed as they come
        # back; what stays open is the limit.
        return count

    def test_one_kept_by_default_three_with_db_idle(self):
        app3 = APP + "_idle3"
        kept3 = Service(svc().binary, ARGS["pq"] + " application_name=" + app3, extra=["--db-idle=3"])
        try:
            count3 = self.view_and_count(kept3, app3)
            self.assertTrue(wait_until(lambda: count3() == 3, 5), count3())
        finally:
            kept3.stop()
        count1 = self.view_and_count(svc(), APP)
        self.assertTrue(wait_until(lambda: count1() == 1, 5), count1())
        for i in range(3):
            self.reports.append(fnv1a64("Kept %s %d" % (APP, i)))
        self.dashboards.append(fnv1a64("kept " + APP))


def main():
    def make(binary, pq):
        ARGS["pq"] = pq
        return Service(binary, pq + " application_name=" + APP)
    return pages.run_suite(make)


if __name__ == "__main__":
    sys.exit(main())
