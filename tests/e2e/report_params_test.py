#!/usr/bin/env python3
"""End-to-end tests of report parameters ({{name}} placeholders bound as
$1, $2, ...) and of GET /reports/{id}.json, against the built service and
the test PostgreSQL (VELMORIA_TEST_PQ): values arrive as data whatever they
hold, placeholders inside literals and comments are left alone, missing and
refused values run nothing, the form's inputs follow the casts, the CSV and
JSON answers take the same p_ keys, and a report never sees the session the
report before it left, parameterised or not.

    VELMORIA_TEST_PQ=... python3 tests/e2e/report_params_test.py [--binary build/velmoria]
"""

import concurrent.futures
import csv
import io
import json
import os
import socket
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_pages_test as pages  # noqa: E402
from web_pages_test import Base, svc  # noqa: E402


def psql(sql):
    out = subprocess.run(["psql", os.environ["VELMORIA_TEST_PQ"], "-XAtq", "-c", sql],
                         check=True, capture_output=True, text=True)
    return out.stdout.strip()


def wait_until(cond, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


def q(**values):
    """A query string of p_ keys, percent-encoded."""
    return "?" + urllib.parse.urlencode({"p_" + k: v for k, v in values.items()},
                                        quote_via=urllib.parse.quote)


class Params(Base):
    def setUp(self):
        self.made = []

    def tearDown(self):
        for rid, type_ in self.made:
            self.delete(rid, type_)

    def report(self, name, query, type_="table"):
        rid = self.create(name, type_, query)
        self.made.append((rid, type_))
        return rid

    def cells(self, root):
        table = root.find("table")
        self.assertIsNotNone(table, "no result table")
        return [[td.text() for td in tr.find_all("td")] for tr in table.find("tbody").find_all("tr")]

    def error_text(self, root):
        pre = root.find("div", class_="container adjust").find("pre")
        return pre.text() if pre is not None else None

    def form(self, root):
        return root.find("form", class_="report-params")

    def csv_link(self, root):
        links = [a.attrs["href"] for a in root.find_all("a") if ".csv" in a.attrs.get("href", "")]
        self.assertEqual(len(links), 1)
        return links[0]

    def json_get(self, target):
        st, hdrs, body = svc().get(target)
        self.assertEqual(hdrs.get("content-type"), "application/json; charset=utf-8", body)
        return st, hdrs, body, json.loads(body)

    def test_values_arrive_as_data(self):
        psql("CREATE TABLE IF NOT EXISTS vm_params_t (x int)")
        try:
            rid = self.report("param data", "SELECT {{v}}::text AS v")
            hostile = ["'; DROP TABLE vm_params_t; --",
                       "it's \"quoted\" \\back\\slash $1 {{v}} $$x$$ ; -- end",
                       "  ", "\t<b>&amp;</b>"]
            for v in hostile:
                root = self.page("/reports/" + rid + q(v=v))
                self.assertIsNone(self.error_text(root), v)
                self.assertEqual(self.cells(root), [[v]])
                # The input holds the value in use, escaped for its attribute.
                self.assertEqual(self.form(root).find("input", id="p_v").attrs["value"], v)
                st, _, _, doc = self.json_get("/reports/%s.json%s" % (rid, q(v=v)))
                self.assertEqual((st, doc), (200, {"columns": ["v"], "rows": [{"v": v}]}))
                st, _, body = svc().get("/reports/%s.csv%s" % (rid, q(v=v)))
                self.assertEqual(st, 200)
                # A text cell that a spreadsheet would run as a formula gets
                # the CSV download's leading "'".
                want = "'" + v if v[:1] in ("=", "+", "-", "@", "\t", "\r", "\n") else v
                self.assertEqual(list(csv.reader(io.StringIO(body))), [["v"], [want]])
            self.assertEqual(psql("SELECT to_regclass('vm_params_t') IS NOT NULL"), "t")
            # The JSON tool's own escapes.
            _, _, body, _ = self.json_get("/reports/%s.json%s" % (rid, q(v="a\tb<")))
            self.assertIn('"v": "a\\u0009b\\u003c"', body)
        finally:
            psql("DROP TABLE IF EXISTS vm_params_t")

    def test_placeholders_in_literals_and_comments_stay(self):
        rid = self.report("param literal only", "SELECT '{{x}}' AS t")
        root = self.page("/reports/" + rid)
        self.assertIsNone(self.form(root))
        self.assertEqual(self.cells(root), [["{{x}}"]])
        self.assertEqual(self.csv_link(root), "/reports/%s.csv" % rid)

        rid = self.report("param everywhere", (
            "SELECT '{{a}}' AS a, 1 AS \"{{b}}\", $q$ {{c}} $q$ AS c, E'\\' {{d}}' AS d, "
            "U&'{{e}}' AS e /* {{f}} /* {{g}} */ {{h}} */, -- {{i}}\n"
            "{{ n : 8 }}::int AS n"))
        root = self.page("/reports/" + rid)
        inputs = [i.attrs["name"] for i in self.form(root).find_all("input")]
        self.assertEqual(inputs, ["p_n"])
        self.assertEqual(self.cells(root), [["{{a}}", "1", " {{c}} ", "' {{d}}", "{{e}}", "8"]])
        self.assertEqual([th.text() for th in root.find_all("th")],
                         ["a", "{{b}}", "c", "d", "e", "n"])

    def test_repeated_names_defaults_and_the_csv_link(self):
        rid = self.report("param repeat", (
            "SELECT {{a}}::int + {{ a : 1 }}::int AS s, {{b: x y }}::text AS b, "
            "{{c}}::text AS c"))
        root = self.page("/reports/%s%s" % (rid, q(c="é&=")))
        form = self.form(root)
        self.assertEqual(form.attrs["action"], "/reports/" + rid)
        self.assertEqual(form.attrs["method"], "get")
        self.assertEqual([(l.attrs["for"], l.text()) for l in form.find_all("label")],
                         [("p_a", "a"), ("p_b", "b"), ("p_c", "c")])
        self.assertEqual([i.attrs["value"] for i in form.find_all("input")], ["1", "x y", "é&="])
        self.assertEqual(form.find("button").text(), "Run")
        self.assertEqual(self.cells(root), [["2", "x y", "é&="]])
        link = self.csv_link(root)
        self.assertEqual(link, "/reports/%s.csv?p_a=1&p_b=x+y&p_c=%%C3%%A9%%26%%3D" % rid)
        st, _, body = svc().get(link)
        self.assertEqual(st, 200)
        self.assertEqual(list(csv.reader(io.StringIO(body))), [["s", "b", "c"], ["2", "x y", "é&="]])
        # A given value wins over the default; unknown p_ keys are ignored;
        # an empty value takes the default; a value of blanks is a value.
        root = self.page("/reports/%s?p_a=5&p_b=&p_c=+&p_zz=1" % rid)
        self.assertEqual(self.cells(root), [["10", "x y", " "]])
        self.assertEqual(self.csv_link(root),
                         "/reports/%s.csv?p_a=5&p_b=x+y&p_c=+" % rid)
        # A parameter with neither a value nor a default is left off the link.
        root = self.page("/reports/" + rid)
        self.assertEqual(self.csv_link(root),
                         "/reports/%s.csv?p_a=1&p_b=x+y" % rid)

    def test_missing_and_refused_values_run_nothing(self):
        # Each text fails with "division by zero" if it runs.
        rid = self.report("param boom", "SELECT {{x}}::int AS x, {{y}}::int AS y, 1/0 AS boom")
        cases = [
            ("", "missing value for parameter x"),
            ("?p_y=1", "missing value for parameter x"),
            ("?p_x=1", "missing value for parameter y"),
            ("?p_x=&p_y=1", "missing value for parameter x"),
            ("?p_y=%00&p_x=1", "invalid value for parameter y"),
            ("?p_x=%FF&p_y=1", "invalid value for parameter x"),
            ("?p_x=%C3&p_y=%00", "invalid value for parameter x"),
            # A malformed escape anywhere empties every value.
            ("?p_x=1&p_y=2&z=%zz", "missing value for parameter x"),
            ("?p_x=1&p_y=2", "ERROR:  division by zero"),
        ]
        for query, msg in cases:
            with self.subTest(query=query):
                root = self.page("/reports/" + rid + query)
                self.assertEqual(self.error_text(root), msg)
                self.assertIsNotNone(self.form(root))
                st, _, _, doc = self.json_get("/reports/%s.json%s" % (rid, query))
                if msg.startswith("ERROR"):
                    self.assertEqual((st, doc), (500, {"code": 3, "message": msg}))
                    continue
                self.assertEqual((st, doc), (400, {"code": 2, "message": msg}))
                st, hdrs, body = svc().get("/reports/%s.csv%s" % (rid, query))
                self.assertEqual(st, 400)
                self.assertEqual(hdrs["content-type"], "text/html; charset=utf-8")
                self.assertEqual(self.error_page_message(pages.parse_html(body).root), msg)
        # "$n" of the report's own, beside placeholders: refused before it runs.
        rid = self.report("param dollar", "SELECT {{x:1}}::int + $12 AS s, 1/0, '$3'")
        root = self.page("/reports/" + rid)
        msg = "$12 is not allowed in a report with parameters"
        self.assertEqual(self.error_text(root), msg)
        st, _, _, doc = self.json_get("/reports/%s.json" % rid)
        self.assertEqual((st, doc), (400, {"code": 2, "message": msg}))
        st, _, _ = svc().get("/reports/%s.csv" % rid)
        self.assertEqual(st, 400)
        # Two statements (one that closes the wrapper's parenthesis, then
        # one that ends in its LIMIT): the server's own error, as an
        # evaluation error.
        rid = self.report("param two statements", "SELECT 1) xs; SELECT {{x:1}}::int, (1")
        root = self.page("/reports/" + rid)
        self.assertEqual(self.error_text(root),
                         "ERROR:  cannot insert multiple commands into a prepared statement")

    def test_inputs_follow_the_casts(self):
        rid = self.report("param types", (
            "SELECT {{d:2015-01-01}}::date AS d, {{t:2015-01-01T10:30}} :: TIMESTAMPTZ AS t, "
            "{{n:7}}::bigint AS n, {{f:1.5}}::numeric(10,2) AS f, {{s:x}} AS s, "
            "{{g:2}}::double precision AS g, CAST({{c:3}} AS int) AS c, "
            "{{w:2015-01-01 10:00}}::timestamp without time zone AS w"))
        root = self.page("/reports/" + rid)
        self.assertIsNone(self.error_text(root))
        got = [(i.attrs["name"], i.attrs["type"], i.attrs.get("step"))
               for i in self.form(root).find_all("input")]
        self.assertEqual(got, [("p_d", "date", None), ("p_t", "datetime-local", None),
                               ("p_n", "number", None), ("p_f", "number", "any"),
                               ("p_s", "text", None), ("p_g", "number", "any"),
                               ("p_c", "text", None), ("p_w", "datetime-local", None)])

    def test_json_answers(self):
        rid = self.report("json table", "SELECT 1 AS b, 'x' AS a, NULL::int AS c, "
                                        "1e6::float8 AS f, true AS t")
        st, hdrs, body, doc = self.json_get("/reports/%s.json" % rid)
        self.assertEqual(st, 200)
        self.assertEqual(doc, {"columns": ["b", "a", "c", "f", "t"],
                               "rows": [{"a": "x", "b": 1, "c": None, "f": 1e6, "t": True}]})
        self.assertTrue(body.startswith('{\n\t"columns": [\n\t\t"b",'), body)
        self.assertIn('"f": 1e+06', body)
        self.assertNotIn("access-control-allow-origin", hdrs)
        self.assertRegex(hdrs["date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        # Members of a row in byte order.
        self.assertLess(body.index('"a"'), body.index('"b": 1'))
        rid = self.report("json progress", (
            "SELECT d::timestamptz AS at, {{k:2}}::int * x AS v FROM (VALUES "
            "('2015-08-08 18:39:51.5+00'::timestamptz, 1), ('2015-08-09 00:00:00+02', 2)) s(d, x)"),
            "progress")
        st, _, _, doc = self.json_get("/reports/%s.json?p_k=3" % rid)
        self.assertEqual(st, 200)
        self.assertEqual(doc["columns"], ["at", "v"])
        self.assertEqual([r["v"] for r in doc["rows"]], [3, 6])
        self.assertRegex(doc["rows"][0]["at"], r"^2015-08-08T18:39:51\.5(Z|[+-]\d\d:\d\d)$")
        for type_, query, want in [
                ("bar", "SELECT 'north' AS region, {{k:2}}::int AS a, 1.5::float8 AS b",
                 {"columns": ["region", "a", "b"], "rows": [{"a": 4, "b": 1.5, "region": "north"}]}),
                ("number", "SELECT {{k:2}}::int * 10 AS total, 'caption' AS c",
                 {"columns": ["total", "c"], "rows": [{"c": "caption", "total": 40}]})]:
            rid = self.report("json " + type_, query, type_)
            st, _, _, doc = self.json_get("/reports/%s.json?p_k=4" % rid)
            self.assertEqual((st, doc), (200, want), type_)
        rid = self.report("json ratio", "SELECT 'a' AS l, 1 AS v WHERE false", "ratio")
        st, _, _, doc = self.json_get("/reports/%s.json" % rid)
        self.assertEqual((st, doc), (200, {"columns": None, "rows": None}))
        # Errors.
        st, _, _, doc = self.json_get("/reports/ffffffff.json")
        self.assertEqual((st, doc), (404, {"code": 1, "message": "Report not found"}))
        rid = self.report("json nan", "SELECT 'NaN'::float8 AS f")
        st, _, _, doc = self.json_get("/reports/%s.json" % rid)
        self.assertEqual((st, doc["code"]), (500, 4))
        self.assertTrue(doc["message"], doc)
        rid = self.report("json year", "SELECT '10000-01-01'::date AS d")
        st, _, _, doc = self.json_get("/reports/%s.json" % rid)
        self.assertEqual((st, doc["code"]), (500, 4))
        self.assertIn("year outside 0 to 9999", doc["message"])
        rid = self.report("json error", "SELECT 1/0")
        st, _, _, doc = self.json_get("/reports/%s.json" % rid)
        self.assertEqual((st, doc), (500, {"code": 3, "message": "ERROR:  division by zero"}))
        # The route's other answers, as for the report page's.
        for method, target, want in [("POST", "/reports/%s.json" % rid, 404),
                                     ("HEAD", "/reports/%s.json" % rid, 404),
                                     ("GET", "/reports/%s.json/" % rid, 301),
                                     ("GET", "/reports/%s.json" % rid.upper(), 404)]:
            st, hdrs, _ = svc().request(method, target)
            self.assertEqual(st, want, (method, target))
            if want == 301:
                self.assertEqual(hdrs["location"], "/reports/%s.json" % rid)
        # The report page carries no link to it.
        root = self.page("/reports/" + rid)
        self.assertFalse([a for a in root.find_all("a") if ".json" in a.attrs.get("href", "")])

    def test_a_closed_tab_cancels_a_parameterised_query(self):
        marker = "vm_param_cancel_%d" % os.getpid()
        rid = self.report("param sleeps", "SELECT pg_sleep({{s:30}}::float8) AS slept /* %s */"
                          % marker)
        states = lambda: psql("SELECT coalesce(string_agg(state, ','), '') FROM pg_stat_activity "
                              "WHERE query LIKE '%%%s%%' AND pid <> pg_backend_pid()" % marker)
        s = socket.create_connection(("127.0.0.1", svc().port), 5)
        try:
            s.sendall(("GET /reports/%s?p_s=30 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                       % rid).encode())
            self.assertTrue(wait_until(lambda: states() == "active", 10), states())
        finally:
            s.close()
        self.assertTrue(wait_until(lambda: "active" not in states(), 2), states())
        # The connection was reset and serves the next view.
        rid = self.report("param answers", "SELECT {{v:42}}::int AS v")
        self.assertEqual(self.cells(self.page("/reports/" + rid)), [["42"]])

    def test_parameterised_reports_never_see_the_session_before_them(self):
        # Hostile reports, written with parameters, change the session; the
        # probe (parameterised too) must always see it as opened. Views run
        # at once, so connections are handed on with their reset carried.
        hostile = [
            "SELECT set_config('TimeZone', {{tz:Asia/Kathmandu}}, false)",
            "SELECT set_config('search_path', {{p:pg_catalog}}, false)",
            "SELECT set_config('statement_timeout', {{ms:1}}, false)",
            "SELECT set_config('DateStyle', {{ds:SQL, DMY}}, false), {{x:1}}::int",
            "SELECT set_config('role', {{r:pg_monitor}}, false)",
        ]
        ids = [self.report("param hostile %d" % i, h) for i, h in enumerate(hostile)]
        probe = self.report("param probe", (
            "SELECT current_setting('TimeZone') || '|' || current_setting('search_path') || '|' "
            "|| current_setting('statement_timeout') || '|' || current_setting('DateStyle') "
            "|| '|' || current_user || '|' || {{tag:t}}::text AS s"))
        fresh = self.cells(self.page("/reports/%s?p_tag=fresh" % probe))

        def view(target):
            st, _, body = svc().get(target)
            return st, body

        targets = []
        for round_ in range(6):
            for rid in ids:
                targets.append("/reports/" + rid)
            targets.append("/reports/%s?p_tag=fresh" % probe)
        with concurrent.futures.ThreadPoolExecutor(8) as ex:
            results = list(ex.map(view, targets))
        for target, (st, body) in zip(targets, results):
            self.assertEqual(st, 200, target)
            if target.startswith("/reports/" + probe):
                root = pages.parse_html(body).root
                self.assertEqual(self.cells(root), fresh, target)
        after = self.cells(self.page("/reports/%s?p_tag=fresh" % probe))
        self.assertEqual(after, fresh)


def main():
    return pages.run_suite(pages.Service)


if __name__ == "__main__":
    sys.exit(main())
