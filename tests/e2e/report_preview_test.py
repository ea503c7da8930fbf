#!/usr/bin/env python3
"""End-to-end tests of the report form's preview (POST /reports/preview) and
of GET /schema.json, against the built service and the test PostgreSQL
(VELMORIA_TEST_PQ): a preview shows the form again with the result as the
report page shows it (table, chart, error, parameters) and stores nothing;
it is refused cross-origin; the schema listing holds only what the
service's role may read, views and materialized views, names as stored,
and stops at 5,000 columns, narrowed by ?q=.

    VELMORIA_TEST_PQ=... python3 tests/e2e/report_preview_test.py [--binary build/velmoria]
"""

import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_pages_test as pages  # noqa: E402
from web_pages_test import Base, svc, fnv1a64, textarea_value  # noqa: E402


def psql(sql):
    out = subprocess.run(["psql", os.environ["VELMORIA_TEST_PQ"], "-XAtq", "-c", sql],
                         check=True, capture_output=True, text=True)
    return out.stdout.strip()


def store_bytes():
    with open(svc().store, "rb") as f:
        return f.read()


class Preview(Base):
    def preview(self, form, target="/reports/preview", status=200, headers=None):
        st, hdrs, body = svc().post(target, form, headers=headers)
        self.assertEqual(st, status, body)
        self.assertEqual(hdrs.get("content-type"), "text/html; charset=utf-8")
        return pages.parse_html(body).root, body

    def result_part(self, root):
        return root.find("div", class_="container adjust report-preview-result")

    def cells(self, root):
        table = self.result_part(root).find("table")
        self.assertIsNotNone(table, "no result table")
        return [[td.text() for td in tr.find_all("td")] for tr in table.find("tbody").find_all("tr")]

    def error_text(self, root):
        pre = self.result_part(root).find("pre")
        return pre.text() if pre is not None else None

    def chart_data(self, body):
        m = re.search(r'<script>\nvar result = (.*);\nrenderChart\(result\);\n</script>', body)
        self.assertIsNotNone(m, "no chart call")
        return json.loads(m.group(1))

    def form_of(self, root):
        form = root.find("form", method="POST")
        preview = root.find("button", class_="btn btn-lg btn-default pull-right report-preview")
        name = root.find("input", id="name")
        selected = [o.attrs["value"] for o in root.find("select").find_all("option")
                    if "selected" in o.attrs]
        return {"action": form.attrs["action"], "preview": preview.attrs["formaction"],
                "name": name.attrs["value"], "readonly": "readonly" in name.attrs,
                "type": selected, "query": textarea_value(root)}

    def test_table_preview_in_create_mode_stores_nothing(self):
        before = store_bytes()
        names = self.list_names()
        query = "SELECT n, 'x<' || n AS t FROM generate_series(1, 3) n;\r\n"
        root, _ = self.preview({"name": "preview new", "type": "table", "query": query})
        self.assertEqual(self.form_of(root), {
            "action": "/reports?action=insert", "preview": "/reports/preview",
            "name": "preview new", "readonly": False, "type": ["table"], "query": query})
        self.assertEqual(self.cells(root), [["1", "x<1"], ["2", "x<2"], ["3", "x<3"]])
        self.assertEqual(root.find("caption").text(), "Got 3 result rows")
        # The row limit of a report view holds.
        root, _ = self.preview({"name": "", "type": "table",
                                "query": "SELECT * FROM generate_series(1, 1000)"})
        self.assertEqual(root.find("caption").text(), "Got 128 result rows")
        self.assertEqual(store_bytes(), before)
        self.assertEqual(self.list_names(), names)
        self.assertEqual(svc().get("/reports/" + fnv1a64("preview new"))[0], 404)

    def test_chart_number_and_error_previews(self):
        _, body = self.preview({"name": "c", "type": "progress", "query":
                                "SELECT '2015-08-08'::date AS d, 1.5::float8 AS v"})
        self.assertEqual(self.chart_data(body), {
            "type": "progress",
            "data": {"columns": ["d", "v"], "rows": [{"d": "2015-08-08T00:00:00Z", "v": 1.5}]}})
        self.assertIn("Chart.js/1.0.2/Chart.min.js", body)
        root, body = self.preview({"name": "c", "type": "number", "query": "SELECT 42 AS answer"})
        self.assertEqual(self.result_part(root).find("div", class_="number-figure").text(), "42")
        self.assertNotIn("Chart.js", body)
        self.assertNotIn("renderChart", body)

        mark = svc().log_mark()
        root, _ = self.preview({"name": "c", "type": "table",
                                "query": "SELECT * FROM preview_no_such_table"})
        self.assertEqual(self.error_text(root),
                         'ERROR:  relation "preview_no_such_table" does not exist')
        # The form's own alert is for the redirect's message, not this one.
        self.assertIsNone(root.find("div", class_="alert alert-danger"))
        self.assertIn('[ERR] handleReportPreview(): ERROR:  relation "preview_no_such_table" '
                      'does not exist', self.logged_since(mark))
        root, _ = self.preview({"name": "c", "type": "pie", "query": "SELECT 1"})
        self.assertEqual(self.error_text(root), "Unknown type")
        self.assertEqual(self.form_of(root)["type"], [])

    def test_parameters_take_posted_values_or_defaults(self):
        query = "SELECT {{v:dflt}}::text AS v, {{n}}::int + 1 AS n"
        root, _ = self.preview({"name": "p", "type": "table", "query": query, "p_n": "41"})
        self.assertEqual(self.cells(root), [["dflt", "42"]])
        fields = self.result_part(root).find("div", class_="report-params")
        self.assertEqual([i.attrs["value"] for i in fields.find_all("input")], ["dflt", "41"])
        self.assertEqual(fields.find("input", id="p_n").attrs["type"], "number")
        self.assertEqual(fields.find("button").attrs["formaction"], "/reports/preview")
        # The fields sit in the report form itself (no form inside a form).
        self.assertEqual(len(list(root.find_all("form"))), 1)

        root, _ = self.preview({"name": "p", "type": "table", "query": query,
                                "p_v": "'; DROP TABLE x; --", "p_n": "1"})
        self.assertEqual(self.cells(root), [["'; DROP TABLE x; --", "2"]])
        root, _ = self.preview({"name": "p", "type": "table", "query": query})
        self.assertEqual(self.error_text(root), "missing value for parameter n")

    def test_edit_mode_keeps_the_stored_name_and_save_updates_what_was_seen(self):
        rid = self.create("preview stored", "table", "SELECT 1 AS one")
        try:
            before = store_bytes()
            root, _ = self.preview(
                {"name": "another name", "type": "bar", "query": "SELECT 'a' AS k, 2 AS v"},
                target="/reports/preview?id=" + rid)
            form = self.form_of(root)
            self.assertEqual(form, {
                "action": "/reports/%s?action=update" % rid,
                "preview": "/reports/preview?id=" + rid, "name": "preview stored",
                "readonly": True, "type": ["bar"], "query": "SELECT 'a' AS k, 2 AS v"})
            self.assertIsNotNone(root.find("input", type="checkbox", name="delete"))
            self.assertEqual(store_bytes(), before)
            # The stored report is as it was until the form is saved.
            page = self.page("/reports/" + rid)
            self.assertEqual([td.text() for td in page.find_all("td")], ["1"])
            st, hdrs, _ = svc().post(form["action"], {"name": form["name"], "type": "bar",
                                                      "query": form["query"]})
            self.assertEqual((st, hdrs["location"]), (303, "/reports/" + rid))
            edit = self.page("/reports/%s?action=edit" % rid)
            self.assertEqual(textarea_value(edit), "SELECT 'a' AS k, 2 AS v")
            # An id that names no report previews in create mode.
            root, _ = self.preview({"name": "x", "type": "table", "query": "SELECT 1"},
                                   target="/reports/preview?id=abc123")
            self.assertEqual(self.form_of(root)["action"], "/reports?action=insert")
        finally:
            self.delete(rid, "bar")

    def test_cross_origin_posts_are_refused(self):
        form = {"name": "x", "type": "table", "query": "SELECT pg_sleep(0)"}
        for headers in ({"Sec-Fetch-Site": "cross-site"},
                        {"Origin": "http://evil.example", "Host": "127.0.0.1:%d" % svc().port}):
            mark = svc().log_mark()
            root, _ = self.preview(form, status=403, headers=headers)
            self.assertEqual(self.error_page_message(root), "cross-origin request refused")
            self.assertIn("[ERR] handleReportPreview(): cross-origin request refused",
                          self.logged_since(mark))
        self.preview(form, headers={"Sec-Fetch-Site": "same-origin"})
        # Only POST: a GET of the path is no route.
        self.assertEqual(svc().get("/reports/preview")[0], 404)


class Schema(Base):
    """The listing as a role that may read some tables and not others, on a
    service of its own."""

    @classmethod
    def setUpClass(cls):
        pid = str(os.getpid())
        cls.role, cls.s, cls.wide = "preview_reader_" + pid, "pv" + pid, "pw" + pid
        psql(f'''DROP SCHEMA IF EXISTS {cls.s} CASCADE; DROP SCHEMA IF EXISTS {cls.wide} CASCADE;
            DROP ROLE IF EXISTS {cls.role}; CREATE ROLE {cls.role} LOGIN;
            CREATE SCHEMA {cls.s}; GRANT USAGE ON SCHEMA {cls.s} TO {cls.role};
            CREATE TABLE {cls.s}.orders (id integer, code character varying(20),
              placed timestamp with time zone);
            CREATE TABLE {cls.s}.salaries (amount numeric);
            CREATE TABLE {cls.s}."Odd ""Name""" ("Select" int, "a-b" text);
            CREATE VIEW {cls.s}.order_codes AS SELECT code FROM {cls.s}.orders;
            CREATE MATERIALIZED VIEW {cls.s}.order_count AS SELECT count(*) AS n FROM {cls.s}.orders;
            GRANT SELECT ON {cls.s}.orders, {cls.s}.order_codes, {cls.s}.order_count,
              {cls.s}."Odd ""Name""" TO {cls.role};''')
        cls.service = pages.Service(svc().binary, svc().pq + " user=" + cls.role)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        psql(f"DROP SCHEMA IF EXISTS {cls.s} CASCADE; DROP SCHEMA IF EXISTS {cls.wide} CASCADE; "
             f"DROP ROLE IF EXISTS {cls.role}")

    def listing(self, target="/schema.json", status=200):
        st, hdrs, body = self.service.get(target)
        self.assertEqual(st, status, body)
        self.assertEqual(hdrs.get("content-type"), "application/json; charset=utf-8")
        return json.loads(body), body

    def ours(self, doc, schema=None):
        schema = schema or self.s
        return [t for t in doc["tables"] if t["schema"] == schema]

    def test_only_readable_tables_views_and_materialized_views(self):
        doc, body = self.listing()
        self.assertIs(doc["truncated"], False)
        self.assertTrue(body.startswith('{\n\t"tables": ['), body[:40])
        self.assertEqual(list(doc.keys()), ["tables", "truncated"])
        for t in doc["tables"]:
            self.assertNotIn(t["schema"], ("pg_catalog", "information_schema"))
        self.assertEqual(self.ours(doc), [
            {"schema": self.s, "name": 'Odd "Name"', "kind": "table",
             "columns": [{"name": "Select", "type": "integer"}, {"name": "a-b", "type": "text"}]},
            {"schema": self.s, "name": "order_codes", "kind": "view",
             "columns": [{"name": "code", "type": "character varying(20)"}]},
            {"schema": self.s, "name": "order_count", "kind": "materialized view",
             "columns": [{"name": "n", "type": "bigint"}]},
            {"schema": self.s, "name": "orders", "kind": "table",
             "columns": [{"name": "id", "type": "integer"},
                         {"name": "code", "type": "character varying(20)"},
                         {"name": "placed", "type": "timestamp with time zone"}]},
        ])
        # The superuser's service sees the unreadable table too.
        st, _, body = svc().get("/schema.json?q=salaries")
        self.assertEqual(st, 200)
        self.assertIn("salaries", [t["name"] for t in json.loads(body)["tables"]])
        doc, _ = self.listing("/schema.json?q=salaries")
        self.assertEqual(self.ours(doc), [])

    def test_cross_site_subrequests_are_refused(self):
        # A page of another site cannot make the browser run the catalogue
        # query; the form's own fetch (same origin) and scripts can.
        mark = self.service.log_mark()
        st, _, body = self.service.get("/schema.json", headers={
            "Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "empty"})
        self.assertEqual(st, 403)
        self.assertIn("cross-site request refused", body)
        self.assertIn("[ERR] handleSchemaJson(): cross-site request refused",
                      [line[16:] for line in self.service.log_since(mark).splitlines()])
        for headers in ({"Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "cors"}, {}):
            self.assertEqual(self.service.get("/schema.json", headers=headers)[0], 200)

    def test_filter_and_the_column_limit(self):
        doc, _ = self.listing("/schema.json?q=CODE")
        self.assertEqual([(t["name"], [c["name"] for c in t["columns"]]) for t in self.ours(doc)],
                         [("order_codes", ["code"]), ("orders", ["code"])])
        doc, _ = self.listing("/schema.json?q=%25")  # a literal %, no wildcard
        self.assertEqual(self.ours(doc), [])
        st, _, body = self.service.get("/schema.json?q=%FF")
        self.assertEqual((st, json.loads(body)),
                         (400, {"code": 2, "message": "invalid value for parameter q"}))

        # More than 5,000 columns: four tables of 1,300, made at once.
        psql(f"""CREATE SCHEMA {self.wide}; GRANT USAGE ON SCHEMA {self.wide} TO {self.role};
            DO $$ DECLARE i int; BEGIN FOR i IN 1..4 LOOP
              EXECUTE format('CREATE TABLE {self.wide}.w%s (%s)', i,
                (SELECT string_agg('c' || j || ' int', ', ') FROM generate_series(1, 1300) j));
              EXECUTE format('GRANT SELECT ON {self.wide}.w%s TO {self.role}', i);
            END LOOP; END $$;""")
        try:
            doc, _ = self.listing()
            self.assertIs(doc["truncated"], True)
            self.assertEqual(sum(len(t["columns"]) for t in doc["tables"]), 5000)
            doc, _ = self.listing("/schema.json?q=c1300")
            self.assertIs(doc["truncated"], False)
            self.assertEqual([(t["name"], [c["name"] for c in t["columns"]])
                              for t in self.ours(doc, self.wide)],
                             [("w%d" % i, ["c1300"]) for i in range(1, 5)])
        finally:
            psql(f"DROP SCHEMA {self.wide} CASCADE")


def main():
    return pages.run_suite(pages.Service)


if __name__ == "__main__":
    sys.exit(main())
