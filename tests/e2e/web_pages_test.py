#!/usr/bin/env python3
"""End-to-end HTTP tests of the web interface against the built service.

Starts the real executable with a fresh store file and the test PostgreSQL
(connection string in VELMORIA_TEST_PQ), then checks routes, redirects, page
content (parsed as HTML, never compared as whole text), the chart JSON inside
the report page, the static assets, the cross-site refusal and the log lines.

    VELMORIA_TEST_PQ=... python3 tests/e2e/web_pages_test.py [--binary build/velmoria]
"""

import argparse
import html.parser
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

import ports

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.path.join(ROOT, "build", "velmoria")


def fnv1a64(name):
    h = 0xCBF29CE484222325
    for b in name.encode("utf-8"):
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return format(h, "x")


# ---- a small DOM built with html.parser ----

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link",
        "meta", "source", "track", "wbr"}


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag = tag
        self.attrs = dict(attrs)
        self.parent = parent
        self.children = []  # Node or str

    def text(self):
        out = []
        for c in self.children:
            out.append(c if isinstance(c, str) else c.text())
        return "".join(out)

    def classes(self):
        return (self.attrs.get("class") or "").split()

    def iter(self):
        yield self
        for c in self.children:
            if isinstance(c, Node):
                yield from c.iter()

    def find_all(self, tag=None, **attrs):
        want_class = attrs.pop("class_", None)
        for n in self.iter():
            if tag is not None and n.tag != tag:
                continue
            if want_class is not None and not set(want_class.split()) <= set(n.classes()):
                continue
            if any(n.attrs.get(k.replace("_", "-")) != v for k, v in attrs.items()):
                continue
            yield n

    def find(self, tag=None, **attrs):
        return next(self.find_all(tag, **attrs), None)


class TreeBuilder(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Node("#document", [], None)
        self.cur = self.root
        self.doctype = None

    def handle_decl(self, decl):
        self.doctype = decl

    def handle_starttag(self, tag, attrs):
        n = Node(tag, attrs, self.cur)
        self.cur.children.append(n)
        if tag not in VOID:
            self.cur = n

    def handle_startendtag(self, tag, attrs):
        self.cur.children.append(Node(tag, attrs, self.cur))

    def handle_endtag(self, tag):
        n = self.cur
        while n is not None and n.tag != tag:
            n = n.parent
        if n is None:
            raise AssertionError("unbalanced end tag </%s>" % tag)
        self.cur = n.parent

    def handle_data(self, data):
        self.cur.children.append(data)


def parse_html(body):
    b = TreeBuilder()
    b.feed(body)
    b.close()
    assert b.cur is b.root, "unclosed element <%s>" % b.cur.tag
    return b


def textarea_value(root):
    """The query text area's value as a browser reads it: the one line feed
    right after the opening tag is not part of the value."""
    text = root.find("textarea").text()
    return text[1:] if text.startswith("\n") else text


# ---- the service under test ----

class Service:
    def __init__(self, binary, pq, extra=(), headers=None):
        """`headers` go with every request unless a request names its own
        (sign-in credentials, say)."""
        self.default_headers = dict(headers or {})
        self.dir = tempfile.mkdtemp(prefix="velmoria-e2e-")
        self.store = os.path.join(self.dir, "store.db")
        self.log_path = os.path.join(self.dir, "service.log")
        self.binary, self.pq, self.extra = binary, pq, tuple(extra)
        self.port = ports.start_on_free_port(self._start)

    def _start(self, port):
        """One start on `port`. Ready once our own process has logged "Start
        serving" (it does so only after it listens, so the port is its own)
        and answers with our list page; a start that ended with status 5 and
        "Address already in use" found the port taken."""
        self.port = port
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [self.binary, "--store=" + self.store, "--pq=" + self.pq,
             "--listen=127.0.0.1:%d" % port] + list(self.extra),
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while "] Start serving\n" not in self.log_text():
            if self.proc.poll() is not None:
                self.log.close()
                text = self.log_text()
                if self.proc.returncode == 5 and "Address already in use" in text:
                    return ports.TAKEN, text
                return ports.FAILED, "service ended with %d:\n%s" % (self.proc.returncode, text)
            if time.time() > deadline:
                self.stop()
                return ports.FAILED, "service did not start:\n" + self.log_text()
            time.sleep(0.02)
        st, _, body = self.get("/")
        if st != 200 or "<title>Velmoria | Business Intelligence</title>" not in body:
            self.stop()
            return ports.FAILED, "port %d answered %d, not with our list page" % (port, st)
        return ports.READY, ""

    def log_mark(self):
        """A mark of the log's end; log_since(mark) gives what was logged after it."""
        return len(self.log_bytes())

    def log_since(self, mark):
        return self.log_bytes()[mark:].decode("utf-8", "replace")

    def log_bytes(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read()

    def log_text(self):
        return self.log_bytes().decode("utf-8", "replace")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()

    def request(self, method, target, body=None, headers=None, source=None):
        """One request on a connection of its own, from the address `source`
        (127.0.0.1 when None)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                          source_address=(source, 0) if source else None)
        hdrs = dict(self.default_headers)
        hdrs.update(headers or {})
        hdrs = {k: v for k, v in hdrs.items() if v is not None}  # None: leave out
        if isinstance(body, dict):
            body = urllib.parse.urlencode(body)
            hdrs.setdefault("Content-Type", "application/x-www-form-urlencoded")
        conn.putrequest(method, target, skip_accept_encoding=True,
                        skip_host="Host" in hdrs)
        for k, v in hdrs.items():
            conn.putheader(k, v)
        if body is not None:
            data = body.encode("utf-8") if isinstance(body, str) else body
            conn.putheader("Content-Length", str(len(data)))
            conn.endheaders(data)
        else:
            conn.endheaders()
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data.decode("utf-8", "replace")

    def get(self, target, **kw):
        return self.request("GET", target, **kw)

    def post(self, target, form, **kw):
        return self.request("POST", target, body=form, **kw)


SERVICE = None


def svc():
    return SERVICE


class Base(unittest.TestCase):
    def page(self, target, status=200):
        st, hdrs, body = svc().get(target)
        self.assertEqual(st, status, body)
        self.assertEqual(hdrs.get("content-type"), "text/html; charset=utf-8")
        return parse_html(body).root

    def create(self, name, type_, query):
        st, hdrs, body = svc().post("/reports?action=insert",
                                    {"name": name, "type": type_, "query": query})
        self.assertEqual(st, 303, body)
        self.assertEqual(hdrs["location"], "/reports/" + fnv1a64(name))
        self.assertEqual(body, "")
        return fnv1a64(name)

    def delete(self, rid, type_="table"):
        st, hdrs, _ = svc().post("/reports/%s?action=update" % rid,
                                 {"type": type_, "query": "", "delete": "1"})
        self.assertEqual(st, 303)
        self.assertEqual(hdrs["location"], "/")

    def list_names(self):
        root = self.page("/")
        return [a.find("h3").text().strip() for a in root.find_all("a", class_="col-md-12 report")]

    def logged_since(self, mark):
        """The log lines written since `mark` (svc().log_mark()), each
        without its time stamp: "[ERR] handleReportSave(): ...". Tests
        run one at a time, so these are the lines the test caused."""
        return [line[16:] for line in svc().log_since(mark).splitlines()]

    def error_page_message(self, root):
        self.assertIn("Velmoria encountered a problem", root.find("h1").text())
        return root.find("pre").text()

    def inline_result(self, root):
        scripts = [s for s in root.find_all("script") if "src" not in s.attrs]
        if not scripts:
            return None
        self.assertEqual(len(scripts), 1)
        code = scripts[0].text()
        m = re.fullmatch(r'\s*var result = (.*);\s*renderChart\(result\);\s*', code, re.S)
        self.assertIsNotNone(m, code)
        return json.loads(m.group(1))


class Frame(Base):
    def test_common_frame(self):
        rid = self.create("frame check", "progress", "SELECT now()::timestamp, 1.5::float8")
        try:
            for target in ["/", "/reports", "/reports/" + rid, "/reports/%s?action=edit" % rid,
                           "/reports/ffff"]:
                st, hdrs, body = svc().get(target)
                doc = parse_html(body)
                self.assertEqual(doc.doctype.lower(), "doctype html", target)
                root = doc.root
                self.assertEqual(root.find("meta").attrs.get("charset"), "utf-8")
                self.assertEqual(root.find("title").text(), "Velmoria | Business Intelligence")
                head = root.find("head")
                links = [l.attrs["href"] for l in head.find_all("link", rel="stylesheet")]
                self.assertEqual(len(links), 3, target)
                self.assertIn("bootstrap/3.3.5/", links[0])
                self.assertIn("font-awesome/4.4.0/", links[1])
                self.assertEqual(links[2], "/assets/style.css")
                scripts = [s.attrs["src"] for s in head.find_all("script")]
                if target == "/reports/" + rid:
                    self.assertEqual(len(scripts), 2)
                    self.assertIn("Chart.js/1.0.2/", scripts[0])
                    self.assertIn("underscore.js/1.8.3/", scripts[1])
                    order = [c.tag for c in head.children if not isinstance(c, str)]
                    self.assertEqual(order[-3:], ["script", "script", "link"])
                else:
                    self.assertEqual(scripts, [], target)
                first = root.find("div", class_="container")
                self.assertIsNotNone(first.find("div", class_="page-header"), target)
        finally:
            self.delete(rid, "progress")


class Routes(Base):
    def test_route_table(self):
        rid = self.create("route check", "table", "SELECT 1 AS one")
        try:
            cases = [
                # (method, target, status, location or None, page marker)
                ("GET", "/", 200, None, "list"),
                ("HEAD", "/", 404, None, None),
                ("GET", "//reports", 301, "/reports", None),
                ("GET", "/reports/", 301, "/reports", None),
                ("GET", "/reports/3fa0/?action=edit", 301, "/reports/3fa0?action=edit", None),
                ("GET", "/reports/ABC", 404, None, "plain404"),
                ("GET", "/assets/", 404, None, "plain404"),
                ("GET", "/assets/x/", 301, "/assets/x", None),
                ("POST", "/reports/" + rid, 404, None, "plain404"),
                ("POST", "/reports", 404, None, "plain404"),
                ("PUT", "/reports?action=insert", 404, None, "plain404"),
                ("DELETE", "/reports/" + rid, 404, None, "plain404"),
                ("GET", "/reports", 200, None, "create"),
                ("GET", "/reports?action=insert", 200, None, "create"),
                ("GET", "/reports/%s?action=edit" % rid, 200, None, "edit"),
                ("GET", "/reports/%s?action=EDIT" % rid, 200, None, "show"),
                ("GET", "/reports/%s?action=edit&action=x" % rid, 200, None, "edit"),
                ("GET", "/reports/%s?action=x&action=edit" % rid, 200, None, "show"),
                ("GET", "/reports/%s?a=1;action=edit" % rid, 200, None, "edit"),
                # A malformed escape anywhere empties every query value: the
                # edit route still matches, the handler sees create mode.
                ("GET", "/reports/%s?action=edit&x=%%zz" % rid, 200, None, "create"),
                ("GET", "/reports/" + rid, 200, None, "show"),
            ]
            for method, target, status, location, marker in cases:
                with self.subTest(method=method, target=target):
                    st, hdrs, body = svc().request(method, target)
                    self.assertEqual(st, status, body)
                    if location is not None:
                        self.assertEqual(hdrs.get("location"), location)
                    if marker == "plain404":
                        self.assertEqual(hdrs.get("content-type"), "text/plain; charset=utf-8")
                        self.assertEqual(body, "404 page not found\n")
                    elif marker is not None:
                        root = parse_html(body).root
                        form = root.find("form")
                        if marker == "list":
                            self.assertEqual(root.find("h1").text(), "Reports")
                        elif marker == "create":
                            self.assertEqual(form.attrs["action"], "/reports?action=insert")
                        elif marker == "edit":
                            self.assertEqual(form.attrs["action"], "/reports/%s?action=update" % rid)
                        elif marker == "show":
                            self.assertIsNone(form)
                            self.assertIsNotNone(root.find("table"))
        finally:
            self.delete(rid)

    def test_malformed_escape_in_insert_post(self):
        mark = svc().log_mark()
        st, _, body = svc().post("/reports?x=%zz&action=insert",
                                 {"name": "never stored", "type": "table", "query": "SELECT 1"})
        self.assertEqual(st, 400)
        self.assertEqual(self.error_page_message(parse_html(body).root), "unknown action ''")
        self.assertNotIn("never stored", self.list_names())
        self.assertEqual(self.logged_since(mark), ["[ERR] handleReportSave(): unknown action ''"])


class Assets(Base):
    def test_assets(self):
        def source(name):
            with open(os.path.join(ROOT, "bindata", "assets", name), "rb") as f:
                return f.read().decode("utf-8")
        st, hdrs, body = svc().get("/assets/style.css")
        self.assertEqual(st, 200)
        self.assertEqual(hdrs["content-type"], "text/css; charset=utf-8")
        self.assertEqual(body, source("style.css"))
        st, hdrs, body = svc().get("/assets/script.js")
        self.assertEqual(st, 200)
        self.assertIn("javascript", hdrs["content-type"])
        self.assertEqual(body, source("script.js"))
        for target in ["/assets/none.js", "/assets/sub/x.js", "/assets/style.css.gz",
                       "/assets/..%2Ferror.html", "/assets/%2E%2E/report_show.html",
                       "/assets/%5C..%5Cerror.html"]:
            with self.subTest(target=target):
                st, hdrs, body = svc().get(target)
                # Templates are never served through the asset route.
                self.assertNotIn("{{", body)
                if st == 404 and hdrs.get("content-type", "").startswith("text/html"):
                    self.assertEqual(self.error_page_message(parse_html(body).root), "Not found")
                else:
                    self.assertIn(st, (301, 404))


class Flows(Base):
    def test_insert_with_empty_name(self):
        mark = svc().log_mark()
        st, hdrs, body = svc().post("/reports?action=insert",
                                    {"name": "", "type": "bogus", "query": "SELECT 1"})
        self.assertEqual(st, 303)
        self.assertEqual(hdrs["location"], "/reports?error=%27name%27+is+empty")
        self.assertEqual(body, "")
        self.assertNotIn("", self.list_names())
        root = self.page(hdrs["location"])
        alert = root.find("div", class_="alert alert-danger")
        self.assertEqual(alert.attrs.get("role"), "alert")
        self.assertEqual(alert.text(), "'name' is empty")
        self.assertEqual(root.find("input", name="name").attrs.get("value"), "")
        self.assertEqual(self.logged_since(mark), ["[ERR] handleReportSave(): 'name' is empty"])

    def test_insert_invalid_type_and_duplicate(self):
        st, hdrs, _ = svc().post("/reports?action=insert",
                                 {"name": "dup check", "type": "Table", "query": "q"})
        self.assertEqual(hdrs["location"], "/reports?error=%27type%27+is+not+valid")
        for near in ("Bar", "numbers", "bar ", "NUMBER"):
            st, hdrs, _ = svc().post("/reports?action=insert",
                                     {"name": "near " + near, "type": near, "query": "q"})
            self.assertEqual(hdrs["location"], "/reports?error=%27type%27+is+not+valid", near)
            self.page("/reports/" + fnv1a64("near " + near), status=404)
        rid = self.create("dup check", "table", "SELECT 1")
        try:
            mark = svc().log_mark()
            st, hdrs, _ = svc().post("/reports?action=insert",
                                     {"name": "dup check", "type": "ratio", "query": "other"})
            self.assertEqual(st, 303)
            self.assertEqual(hdrs["location"], "/reports?error=Already+found+in+store")
            self.assertEqual(self.logged_since(mark),
                             ["[ERR] handleReportSave(): Already found in store"])
            # Sales and sales are two reports.
            other = self.create("Dup check", "table", "SELECT 2")
            self.assertNotEqual(other, rid)
            self.delete(other)
            form = self.page("/reports/%s?action=edit" % rid)
            self.assertEqual(textarea_value(form), "SELECT 1")
        finally:
            self.delete(rid)

    def test_update_delete_cycle(self):
        rid = self.create("cycle", "table", "SELECT 1")
        # Update: the name field is ignored, type and query change.
        st, hdrs, _ = svc().post("/reports/%s?action=update" % rid,
                                 {"name": "renamed", "type": "ratio", "query": "SELECT 'a', 2"})
        self.assertEqual(st, 303)
        self.assertEqual(hdrs["location"], "/reports/" + rid)
        self.assertIn("cycle", self.list_names())
        self.assertNotIn("renamed", self.list_names())
        form = self.page("/reports/%s?action=edit" % rid)
        self.assertEqual(form.find("input", name="name").attrs["value"], "cycle")
        self.assertIn("readonly", form.find("input", name="name").attrs)
        selected = [o.attrs["value"] for o in form.find_all("option") if "selected" in o.attrs]
        self.assertEqual(selected, ["ratio"])
        self.assertEqual(textarea_value(form), "SELECT 'a', 2")
        cb = form.find("input", name="delete")
        self.assertEqual((cb.attrs["type"], cb.attrs["value"]), ("checkbox", "1"))
        self.assertIn("Delete this report", cb.parent.text())

        # Update with an invalid type: back to the form, not logged.
        mark = svc().log_mark()
        st, hdrs, _ = svc().post("/reports/%s?action=update" % rid,
                                 {"type": "pie", "query": "x"})
        self.assertEqual(hdrs["location"],
                         "/reports/%s?action=edit&error=%%27type%%27+is+not+valid" % rid)
        self.assertEqual(self.logged_since(mark), [])
        form = self.page(hdrs["location"])
        self.assertEqual(form.find("div", class_="alert").text(), "'type' is not valid")
        self.assertEqual(textarea_value(form), "SELECT 'a', 2")

        # Delete with an invalid type is refused and removes nothing.
        st, hdrs, _ = svc().post("/reports/%s?action=update" % rid,
                                 {"type": "", "query": "", "delete": "1"})
        self.assertEqual(hdrs["location"],
                         "/reports/%s?action=edit&error=%%27type%%27+is+not+valid" % rid)
        self.assertIn("cycle", self.list_names())

        # Delete.
        self.delete(rid, "ratio")
        self.assertNotIn("cycle", self.list_names())
        for target in ["/reports/" + rid, "/reports/%s?action=edit" % rid]:
            self.assertEqual(self.error_page_message(self.page(target, 404)), "Report not found")
        st, _, body = svc().post("/reports/%s?action=update" % rid, {"type": "table", "query": ""})
        self.assertEqual(st, 404)
        self.assertEqual(self.error_page_message(parse_html(body).root), "Report not found")

    def test_not_found_and_bad_action_pages(self):
        root = self.page("/reports?action=edit", 404)
        self.assertEqual(self.error_page_message(root), "Report not found")
        root = self.page("/reports/abc123", 404)
        self.assertEqual(self.error_page_message(root), "Report not found")
        self.assertIsNotNone(root.find("span", class_="fa fa-exclamation-triangle"))
        self.assertEqual(root.find("h3").text(), "Following error has been returned:")
        self.assertIsNone(root.find("script"))

    def test_list_order(self):
        names = ["cherry", "Banana", "apple", "Zeta", "Ärger"]
        ids = [self.create(n, "table", "SELECT 1") for n in names]
        try:
            got = [n for n in self.list_names() if n in names]
            self.assertEqual(got, ["apple", "Banana", "cherry", "Zeta", "Ärger"])
            root = self.page("/")
            link = next(a for a in root.find_all("a", class_="col-md-12 report")
                        if a.text().strip() == "apple")
            self.assertEqual(link.attrs["href"], "/reports/" + fnv1a64("apple"))
            self.assertEqual(link.find("span").classes(), ["fa", "fa-table"])
            self.assertEqual(link.parent.classes(), ["row"])
            create = root.find("a", href="/reports")
            self.assertIn("Create report", create.text())
            self.assertEqual(create.find("span").classes(), ["fa", "fa-plus"])
        finally:
            for rid in ids:
                self.delete(rid)

    def test_list_follows_every_change(self):
        # The list page is sent again unchanged while no report changes; each
        # write must show on the very next list.
        def icon(name):
            root = self.page("/")
            links = [a for a in root.find_all("a", class_="col-md-12 report")
                     if a.text().strip() == name]
            return links[0].find("span").classes()[1] if links else None

        st, _, first = svc().get("/")
        st2, _, again = svc().get("/")
        self.assertEqual((st, st2), (200, 200))
        self.assertEqual(first, again)
        self.assertIsNone(icon("follows"))
        rid = self.create("follows", "table", "SELECT 1")
        self.assertEqual(icon("follows"), "fa-table")
        self.assertEqual(icon("follows"), "fa-table")
        svc().post("/reports?action=insert", {"name": "follows", "type": "ratio", "query": "x"})
        self.assertEqual(icon("follows"), "fa-table")
        st, _, _ = svc().post("/reports/%s?action=update" % rid,
                              {"type": "progress", "query": "SELECT 2"})
        self.assertEqual(st, 303)
        self.assertEqual(icon("follows"), "fa-line-chart")
        self.delete(rid, "progress")
        self.assertIsNone(icon("follows"))
        self.assertEqual(svc().get("/")[2], first)

    def test_empty_create_form(self):
        root = self.page("/reports")
        form = root.find("form")
        self.assertEqual(form.attrs["method"].upper(), "POST")
        self.assertEqual(form.attrs["action"], "/reports?action=insert")
        self.assertEqual(root.find("h1").find("span").classes(), ["fa", "fa-question"])
        name = root.find("input", name="name")
        self.assertEqual(name.attrs.get("value"), "")
        self.assertNotIn("readonly", name.attrs)
        self.assertEqual([(o.attrs["value"], o.text()) for o in root.find_all("option")],
                         [(t, t) for t in ["table", "progress", "ratio", "bar", "number"]])
        self.assertFalse(any("selected" in o.attrs for o in root.find_all("option")))
        self.assertIsNone(root.find("input", name="delete"))
        self.assertIsNone(root.find("div", class_="alert"))
        self.assertEqual(root.find("textarea").attrs.get("rows"), "15")
        inline = [s.text().strip() for s in root.find_all("script") if "src" not in s.attrs]
        self.assertEqual(inline, ["allowTextareaTabs();"])


class Escaping(Base):
    HOSTILE = "<script>alert('x')</script> & \"q\" </textarea></pre>"

    def test_hostile_name_query_and_cells(self):
        name = "Bad " + self.HOSTILE
        query = "SELECT '%s'::text AS \"<b>col</b>\", NULL AS empty, 'a<b' AS t" % \
            self.HOSTILE.replace("'", "''")
        rid = self.create(name, "table", query)
        try:
            self.assertIn(name, self.list_names())
            root = self.page("/reports/" + rid)
            self.assertEqual(root.find("h1").text().split(" / ", 1)[1].strip(), name)
            table = root.find("table", class_="table table-striped table-hover")
            self.assertEqual(table.find("caption").text(), "Got 1 result rows")
            self.assertEqual([th.text() for th in table.find_all("th")],
                             ["<b>col</b>", "empty", "t"])
            rows = list(table.find("tbody").find_all("tr"))
            self.assertEqual(len(rows), 1)
            self.assertEqual([td.text() for td in rows[0].find_all("td")],
                             [self.HOSTILE, "", "a<b"])
            self.assertIsNone(root.find("script", src="/assets/script.js"))
            self.assertIsNone(self.inline_result(root))
            # No element of the hostile texts became markup.
            self.assertEqual([s for s in root.find_all("script") if "src" not in s.attrs], [])
            self.assertIsNone(root.find("b"))
            form = self.page("/reports/%s?action=edit" % rid)
            self.assertEqual(form.find("input", name="name").attrs["value"], name)
            self.assertEqual(textarea_value(form), query)
            # The error text of a redirect is escaped in the alert too.
            form = self.page("/reports?error=" + urllib.parse.quote_plus(self.HOSTILE))
            self.assertEqual(form.find("div", class_="alert").text(), self.HOSTILE)
        finally:
            self.delete(rid)

    def test_query_keeps_leading_line_feed(self):
        query = "\n\nSELECT 1 AS x"
        rid = self.create("leading lf", "table", query)
        try:
            form = self.page("/reports/%s?action=edit" % rid)
            self.assertEqual(textarea_value(form), query)
        finally:
            self.delete(rid)


class ReportPages(Base):
    def test_table_report(self):
        rid = self.create("typed cells", "table",
                          "SELECT 42::int8 AS i, -7::int4 AS neg, 1000000::float8 AS f, "
                          "0.001::float8 AS small, true AS b, 1.50::numeric AS n, "
                          "timestamp '2015-08-08 18:39:51' AS ts, "
                          "timestamp '2015-08-08 18:39:51.25' AS frac, NULL::text AS nul; \n ;")
        try:
            root = self.page("/reports/" + rid)
            table = root.find("table")
            cells = [td.text() for td in table.find("tbody").find("tr").find_all("td")]
            self.assertEqual(cells, ["42", "-7", "1e+06", "0.001", "true", "1.50",
                                     "2015-08-08 18:39:51 +0000 UTC",
                                     "2015-08-08 18:39:51.25 +0000 UTC", ""])
            adjust = root.find("div", class_="container adjust")
            self.assertIsNotNone(adjust.find("div", class_="row").find("div", class_="col-md-12"))
            edit = root.find("a", href="/reports/%s?action=edit" % rid)
            self.assertIn("Edit report", edit.text())
            self.assertEqual(edit.find("span").classes(), ["fa", "fa-pencil"])
            self.assertEqual(root.find("h1").find("a", href="/").text(), "Reports")
        finally:
            self.delete(rid)

    def test_empty_and_duplicate_columns(self):
        rid = self.create("no rows", "table", "SELECT 1 AS a WHERE false")
        rid2 = self.create("dup cols", "table", "SELECT 1, 2")
        try:
            table = self.page("/reports/" + rid).find("table")
            self.assertEqual(table.find("caption").text(), "Got 0 result rows")
            self.assertIsNone(table.find("th"))
            self.assertIsNone(table.find("td"))
            table = self.page("/reports/" + rid2).find("table")
            self.assertEqual([th.text() for th in table.find_all("th")], ["?column?", "?column?"])
            self.assertEqual([td.text() for td in table.find_all("td")], ["2", "2"])
        finally:
            self.delete(rid)
            self.delete(rid2)

    def test_progress_report_json(self):
        rid = self.create("progress json", "progress",
                          "SELECT d::date AS day, 1234567::float8 AS \"</script>\", n::int8 AS n "
                          "FROM (VALUES ('2015-08-08', 1), ('2015-08-09', 2)) v(d, n)")
        try:
            root = self.page("/reports/" + rid)
            space = root.find("div", id="chart-space")
            self.assertEqual(space.classes(), ["col-md-12"])
            canvas = space.find("canvas")
            self.assertEqual((canvas.attrs["id"], canvas.attrs["width"], canvas.attrs["height"]),
                             ("chart", "1200", "600"))
            self.assertIsNone(root.find("table"))
            self.assertIsNotNone(root.find("script", src="/assets/script.js"))
            result = self.inline_result(root)
            self.assertEqual(result, {
                "type": "progress",
                "data": {
                    "columns": ["day", "</script>", "n"],
                    "rows": [
                        {"</script>": 1234567, "day": "2015-08-08T00:00:00Z", "n": 1},
                        {"</script>": 1234567, "day": "2015-08-09T00:00:00Z", "n": 2},
                    ]}})
            st, _, body = svc().get("/reports/" + rid)
            self.assertIn("1.234567e+06", body)
            self.assertIn("\\u003c/script\\u003e", body)
            self.assertEqual(list(json.loads(
                re.search(r"var result = (.*);", body).group(1))["data"]["rows"][0].keys()),
                ["</script>", "day", "n"])
        finally:
            self.delete(rid, "progress")

    def test_ratio_report_json_and_nan(self):
        rid = self.create("ratio json", "ratio",
                          "SELECT region, amount FROM (VALUES ('North & <South>', 3.5), "
                          "('West', 1)) v(region, amount)")
        rid2 = self.create("ratio nan", "ratio", "SELECT 'a', 'NaN'::float8")
        try:
            root = self.page("/reports/" + rid)
            space = root.find("div", id="chart-space")
            self.assertEqual(space.classes(), ["col-md-8"])
            canvas = space.find("canvas", id="chart")
            self.assertEqual((canvas.attrs["width"], canvas.attrs["height"]), ("1000", "750"))
            legend = root.find("div", id="chart-legend")
            self.assertEqual(legend.classes(), ["col-md-4", "vcenter"])
            self.assertEqual(legend.children, [])
            self.assertEqual(self.inline_result(root), {
                "type": "ratio",
                "data": {"columns": ["region", "amount"],
                         "rows": [{"amount": 3.5, "region": "North & <South>"},
                                  {"amount": 1, "region": "West"}]}})
            _, _, body = svc().get("/reports/" + rid2)
            m = re.search(r'var result = \{"type": "ratio", "data":(.*)\};', body)
            self.assertIsNotNone(m, body)
            self.assertRegex(m.group(1), r"^ /\* [^*]*NaN[^*]* \*/null $")
        finally:
            self.delete(rid, "ratio")
            self.delete(rid2, "ratio")

    def test_bar_report_json(self):
        rid = self.create("bar json", "bar",
                          "SELECT region, online, stores::int8 FROM (VALUES "
                          "('North & <South>', 1234567::float8, 3), ('West', 0.5, -1)) "
                          "v(region, online, stores)")
        rid2 = self.create("bar empty", "bar", "SELECT 'a' AS k, 1 AS v, 2 AS w WHERE false")
        try:
            root = self.page("/reports/" + rid)
            self.assertEqual(root.find("h1").find("span").classes(), ["fa", "fa-bar-chart"])
            space = root.find("div", id="chart-space")
            self.assertEqual(space.classes(), ["col-md-12"])
            canvas = space.find("canvas", id="chart")
            self.assertEqual((canvas.attrs["width"], canvas.attrs["height"]), ("1200", "600"))
            legend = root.find("div", id="chart-legend")
            self.assertEqual(legend.classes(), ["col-md-12"])
            self.assertEqual(legend.children, [])
            # The legend's block follows the chart's.
            self.assertEqual([c.attrs.get("id") for c in space.parent.children
                              if isinstance(c, Node)], ["chart-space", "chart-legend"])
            self.assertIsNone(root.find("table"))
            self.assertIsNotNone(root.find("script", src="/assets/script.js"))
            self.assertEqual(self.inline_result(root), {
                "type": "bar",
                "data": {"columns": ["region", "online", "stores"],
                         "rows": [{"online": 1234567, "region": "North & <South>", "stores": 3},
                                  {"online": 0.5, "region": "West", "stores": -1}]}})
            _, _, body = svc().get("/reports/" + rid)
            self.assertIn('"online":1.234567e+06', body)
            self.assertIn("North \\u0026 \\u003cSouth\\u003e", body)
            self.assertEqual(self.inline_result(self.page("/reports/" + rid2)),
                             {"type": "bar", "data": {"columns": None, "rows": None}})
        finally:
            self.delete(rid, "bar")
            self.delete(rid2, "bar")

    def test_bar_report_errors(self):
        fmt = "Bar report results have to be of format <string, numeric1, ..., numericN>"
        cases = [
            ("SELECT 'a'", "Bar report results have to have at least 2 columns (was 1)"),
            ("SELECT FROM generate_series(1, 2)",
             "Bar report results have to have at least 2 columns (was 0)"),
            ("SELECT 'a', 'many'", fmt),
            ("SELECT 'a', 1, NULL::int", fmt),
            ("SELECT NULL::text, 1", "column 0: cannot convert NULL to text"),
        ]
        for i, (query, message) in enumerate(cases):
            rid = self.create("bar error %d" % i, "bar", query)
            try:
                root = self.page("/reports/" + rid)
                self.assertEqual(root.find("pre").text(), message)
                self.assertIsNone(root.find("canvas"))
            finally:
                self.delete(rid, "bar")

    def test_number_report_figures(self):
        # (figure, column name, caption); None: not on the page.
        cases = [
            ("integer", "SELECT 1234::int8 AS revenue, 'since Monday' AS period",
             ("1234", "revenue", "since Monday")),
            ("float", "SELECT 1000000::float8 AS f, 2 AS more, 3 AS ignored",
             ("1e+06", "f", "2")),
            ("numeric keeps its digits", "SELECT 1.50::numeric AS n", ("1.50", "n", None)),
            ("text", "SELECT '<b>&amp;</b>'::text AS t", ("<b>&amp;</b>", "t", None)),
            ("time", "SELECT timestamp '2015-08-08 18:39:51.25' AS at",
             ("2015-08-08 18:39:51.25 +0000 UTC", "at", None)),
            ("boolean", "SELECT false AS b", ("false", "b", None)),
            ("NULL", "SELECT NULL::int AS v, NULL::text AS c", ("", "v", "")),
            ("first row only", "SELECT g AS n, 'row ' || g AS c FROM generate_series(5, 300) g",
             ("5", "n", "row 5")),
            ("no rows", "SELECT 1 AS n WHERE false", ("\u2014", None, None)),
        ]
        for what, query, want in cases:
            with self.subTest(what):
                rid = self.create("number " + what, "number", query)
                try:
                    _, _, body = svc().get("/reports/" + rid)
                    root = self.page("/reports/" + rid)
                    self.assertEqual(root.find("h1").find("span").classes(), ["fa", "fa-tachometer"])
                    block = root.find("div", class_="col-md-12 number")
                    # The figure first, then its column's name, then the caption.
                    parts = [(c.classes(), c.text()) for c in block.children if isinstance(c, Node)]
                    self.assertEqual(parts, [([cls], text) for cls, text in
                                             zip(["number-figure", "number-name", "number-caption"], want)
                                             if text is not None])
                    # No chart library, no chart script, no chart, no table.
                    self.assertEqual(list(root.find_all("script")), [])
                    self.assertNotIn("Chart.js", body)
                    self.assertIsNone(root.find("canvas"))
                    self.assertIsNone(root.find("table"))
                finally:
                    self.delete(rid, "number")
        rid = self.create("number without columns", "number", "SELECT FROM generate_series(1, 3)")
        try:
            self.assertEqual(self.page("/reports/" + rid).find("pre").text(),
                             "Number report results have to have at least 1 column (was 0)")
        finally:
            self.delete(rid, "number")

    def test_failing_query_shows_error_with_status_200(self):
        rid = self.create("broken", "progress", "SELECT * FROM no_such_table_velmoria")
        rid2 = self.create("bad shape", "ratio", "SELECT 1, 2, 3")
        try:
            mark = svc().log_mark()
            root = self.page("/reports/" + rid)
            adjust = root.find("div", class_="container adjust")
            self.assertEqual(adjust.find("h3").text(), "Following error has been returned:")
            self.assertIn('relation "no_such_table_velmoria" does not exist',
                          adjust.find("pre").text())
            self.assertIsNone(root.find("canvas"))
            self.assertEqual([s for s in root.find_all("script") if "src" not in s.attrs], [])
            self.assertIsNone(root.find("script", src="/assets/script.js"))
            logged = self.logged_since(mark)
            self.assertEqual(len(logged), 1, logged)
            self.assertRegex(logged[0],
                             r"^\[ERR\] handleReportShow\(%s\): .*no_such_table_velmoria" % rid)
            root = self.page("/reports/" + rid2)
            self.assertEqual(root.find("pre").text(),
                             "Ratio report results have to have exactly 2 columns (was 3)")
        finally:
            self.delete(rid, "progress")
            self.delete(rid2, "ratio")


class CrossSite(Base):
    def test_cross_site_posts_are_refused(self):
        rid = self.create("xsite target", "table", "SELECT 1")
        host = "127.0.0.1:%d" % svc().port
        try:
            refused = [
                {"Origin": "http://evil.example"},
                {"Origin": "null"},
                {"Origin": "http://127.0.0.1:1"},
                {"Sec-Fetch-Site": "cross-site", "Origin": "http://" + host},
                {"Sec-Fetch-Site": "same-site"},
            ]
            mark = svc().log_mark()
            for hdrs in refused:
                with self.subTest(headers=hdrs):
                    st, _, body = svc().post("/reports?action=insert",
                                             {"name": "planted", "type": "table",
                                              "query": "SELECT 1"}, headers=hdrs)
                    self.assertEqual(st, 403)
                    self.assertEqual(self.error_page_message(parse_html(body).root),
                                     "cross-origin request refused")
                    st, _, _ = svc().post("/reports/%s?action=update" % rid,
                                          {"type": "ratio", "query": "DROP TABLE x",
                                           "delete": "1"}, headers=hdrs)
                    self.assertEqual(st, 403)
            self.assertNotIn("planted", self.list_names())
            form = self.page("/reports/%s?action=edit" % rid)
            self.assertEqual(textarea_value(form), "SELECT 1")
            self.assertEqual(self.logged_since(mark), [
                "[ERR] handleReportSave(): cross-origin request refused",
                "[ERR] handleReportSave(%s): cross-origin request refused" % rid,
            ] * len(refused))

            accepted = [
                {},  # command-line clients
                {"Origin": "http://" + host},
                {"Sec-Fetch-Site": "same-origin", "Origin": "http://" + host},
                {"Sec-Fetch-Site": "none"},
            ]
            for i, hdrs in enumerate(accepted):
                with self.subTest(headers=hdrs):
                    name = "own form %d" % i
                    st, h, _ = svc().post("/reports?action=insert",
                                          {"name": name, "type": "table", "query": "SELECT 1"},
                                          headers=hdrs)
                    self.assertEqual((st, h.get("location")), (303, "/reports/" + fnv1a64(name)))
                    st, h, _ = svc().post("/reports/%s?action=update" % fnv1a64(name),
                                          {"type": "table", "query": "", "delete": "1"},
                                          headers=hdrs)
                    self.assertEqual((st, h.get("location")), (303, "/"))
        finally:
            self.delete(rid)

    def test_multipart_form_post(self):
        boundary = "velmoriaboundary"
        parts = []
        for k, v in [("name", "multipart"), ("type", "table"), ("query", "SELECT 'mp'")]:
            parts.append('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                         % (boundary, k, v))
        body = "".join(parts) + "--%s--\r\n" % boundary
        # Body fields come before query parameters of the same name.
        st, hdrs, _ = svc().request(
            "POST", "/reports?action=insert&name=from+query", body=body,
            headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
        self.assertEqual((st, hdrs.get("location")), (303, "/reports/" + fnv1a64("multipart")))
        self.delete(fnv1a64("multipart"))


def run_suite(make_service):
    """Runs the tests of the file that was started (its __main__) against one
    service and returns the exit status: --binary names the executable
    (default: the build's), VELMORIA_TEST_PQ the database, and
    make_service(binary, pq) makes the Service, which is stopped at the end.
    The service's log is printed when a test failed."""
    global SERVICE
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=BINARY)
    args, rest = ap.parse_known_args()
    pq = os.environ.get("VELMORIA_TEST_PQ")
    if not pq:
        print("VELMORIA_TEST_PQ is not set", file=sys.stderr)
        return 2
    SERVICE = make_service(os.path.abspath(args.binary), pq)
    ok = False
    try:
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        ok = prog.result.wasSuccessful()
    finally:
        SERVICE.stop()
    if not ok:
        print("---- service log ----\n" + SERVICE.log_text()[-4000:], file=sys.stderr)
    return 0 if ok else 1


def main():
    return run_suite(Service)


if __name__ == "__main__":
    sys.exit(main())
