#!/usr/bin/env python3
"""End-to-end tests of sign-in (--users, --editors) against the built
service: every route with no, wrong and right credentials as a viewer and as
an editor, the open health check, the failure limit, the cache of verified
credentials (measured in the service's CPU time), the audit lines, the
buttons, password files of bcrypt (htpasswd -B) and SHA-512 (openssl passwd
-6) hashes, and each start-up refusal.

    VELMORIA_TEST_PQ=... python3 tests/e2e/sign_in_test.py [--binary build/velmoria]
"""

import base64
import http.client
import os
import subprocess
import sys
import tempfile
import unittest

import web_pages_test as pages
from web_pages_test import Base, Service, fnv1a64, parse_html, svc

# Editor, viewer, and a user whose bcrypt cost makes one check take about a
# quarter of a second (the cache test measures it).
EDITOR, EDITOR_PW = "alice", "alice-Pw:1"
VIEWER, VIEWER_PW = "bob", "b\u00f6b pass"
HEAVY, HEAVY_PW = "heavy", "heavy-pw"
PASSWORDS = [EDITOR_PW, VIEWER_PW, HEAVY_PW, "carol-pw", "wrong-pw-1"]
CHALLENGE = 'Basic realm="Velmoria", charset="UTF-8"'


def basic(name, password):
    raw = ("%s:%s" % (name, password)).encode("utf-8")
    return {"Authorization": "Basic " + base64.b64encode(raw).decode()}


def htpasswd_file(path, users):
    """A password file written by htpasswd -B: [(name, password, cost)]."""
    for i, (name, password, cost) in enumerate(users):
        args = ["htpasswd", "-b", "-B", "-C", str(cost)] + (["-c"] if i == 0 else [])
        subprocess.run(args + [path, name, password], check=True, capture_output=True)


def sha512_file(path, users):
    """A password file of "$6$" hashes made by openssl passwd -6."""
    with open(path, "w") as f:
        f.write("# made with openssl passwd -6\n\n")
        for name, password in users:
            h = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password,
                               capture_output=True, text=True, check=True).stdout.strip()
            f.write("%s:%s\n" % (name, h))


WORK = tempfile.mkdtemp(prefix="velmoria-signin-")
USERS = os.path.join(WORK, "users")


def make_service(binary, pq):
    htpasswd_file(USERS, [(EDITOR, EDITOR_PW, 5), (VIEWER, VIEWER_PW, 5), (HEAVY, HEAVY_PW, 12)])
    return Service(binary, pq, extra=["--users=" + USERS, "--editors=" + EDITOR],
                   headers=basic(EDITOR, EDITOR_PW))


def cpu_seconds(pid):
    """User plus system CPU time of `pid` so far (from /proc, in clock ticks)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class SignInBase(Base):
    def as_viewer(self):
        return basic(VIEWER, VIEWER_PW)

    def assert_sign_in_required(self, st, hdrs, body, method="GET"):
        self.assertEqual(st, 401)
        self.assertEqual(hdrs.get("www-authenticate"), CHALLENGE)
        if method != "HEAD":
            self.assertEqual(self.error_page_message(parse_html(body).root), "sign-in required")

    def assert_no_password(self, text):
        for pw in PASSWORDS:
            self.assertNotIn(pw, text)
            self.assertNotIn(base64.b64encode(pw.encode()).decode(), text)


class Routes(SignInBase):
    def setUp(self):
        self.rid = self.create("signed report", "table", "SELECT 'cell one'")

    def tearDown(self):
        st, _, _ = svc().get("/reports/" + self.rid)
        if st == 200:
            self.delete(self.rid)

    def routes(self):
        """(label, method, target, form, changes data, status for an editor)."""
        rid = self.rid
        keep = {"type": "table", "query": "SELECT 'cell one'"}
        return [
            ("list", "GET", "/", None, False, 200),
            ("show", "GET", "/reports/" + rid, None, False, 200),
            ("csv", "GET", "/reports/%s.csv" % rid, None, False, 200),
            ("json", "GET", "/reports/%s.json" % rid, None, False, 200),
            ("schema listing", "GET", "/schema.json", None, False, 200),
            ("asset", "GET", "/assets/style.css", None, False, 200),
            ("metrics", "GET", "/metrics", None, False, 200),
            ("unknown path", "GET", "/nowhere", None, False, 404),
            ("redirect", "GET", "/reports/%s/" % rid, None, False, 301),
            ("dispatcher redirect", "GET", "//reports", None, False, 301),
            ("create form", "GET", "/reports", None, True, 200),
            ("edit form", "GET", "/reports/%s?action=edit" % rid, None, True, 200),
            ("insert", "POST", "/reports?action=insert",
             {"name": "by viewer", "type": "table", "query": "SELECT 2"}, True, 303),
            ("update", "POST", "/reports/%s?action=update" % rid, keep, True, 303),
            ("delete", "POST", "/reports/%s?action=update" % rid, dict(keep, delete="1"), True, 303),
            ("preview", "POST", "/reports/preview", {"name": "p", "type": "table",
                                                      "query": "SELECT 1"}, True, 200),
        ]

    def test_every_route_needs_credentials(self):
        mark = svc().log_mark()
        for i, (label, method, target, form, _, _) in enumerate(self.routes()):
            for creds in [{"Authorization": None}, basic(EDITOR, "wrong-pw-1"),
                          basic("nobody", EDITOR_PW), {"Authorization": "Bearer x"}]:
                with self.subTest(route=label, creds=creds):
                    # Each route from an address of its own, below the
                    # failure limit.
                    st, hdrs, body = svc().request(method, target, body=form, headers=creds,
                                                   source="127.0.1.%d" % (i + 1))
                    self.assert_sign_in_required(st, hdrs, body)
                    self.assert_no_password(body)
        # Nothing was changed, and only the wrong credentials were logged.
        self.assertEqual(self.list_names().count("signed report"), 1)
        self.assertNotIn("by viewer", self.list_names())
        lines = self.logged_since(mark)
        n = len(self.routes())
        self.assertEqual(lines.count('[WRN] signIn("alice"): wrong name or password'), n)
        self.assertEqual(lines.count('[WRN] signIn("nobody"): wrong name or password'), n)
        self.assertEqual(len(lines), 2 * n, lines)
        self.assert_no_password(svc().log_since(mark))

    def test_viewer_reads_and_changes_nothing(self):
        mark = svc().log_mark()
        for label, method, target, form, changes, status in self.routes():
            with self.subTest(route=label):
                st, hdrs, body = svc().request(method, target, body=form, headers=self.as_viewer())
                if changes:
                    self.assertEqual(st, 403)
                    self.assertEqual(self.error_page_message(parse_html(body).root),
                                     "not allowed to change reports")
                else:
                    self.assertEqual(st, status)
        self.assertIn("signed report", self.list_names())
        self.assertNotIn("by viewer", self.list_names())
        root = self.page("/reports/" + self.rid)
        self.assertIn("cell one", root.find("table").text())
        self.assertEqual(self.logged_since(mark), [
            "[ERR] handleReportEdit(): not allowed to change reports",
            "[ERR] handleReportEdit(%s): not allowed to change reports" % self.rid,
            "[ERR] handleReportSave(): not allowed to change reports",
            "[ERR] handleReportSave(%s): not allowed to change reports" % self.rid,
            "[ERR] handleReportSave(%s): not allowed to change reports" % self.rid,
            "[ERR] handleReportPreview(): not allowed to change reports",
        ])

    def test_editor_uses_every_route_and_each_change_is_logged(self):
        mark = svc().log_mark()
        for label, method, target, form, _, status in self.routes():
            with self.subTest(route=label):
                st, hdrs, body = svc().request(method, target, body=form)
                self.assertEqual(st, status, body)
        by = fnv1a64("by viewer")
        self.delete(by)
        self.assertEqual([l for l in self.logged_since(mark) if "[NTC]" in l], [
            '[NTC] handleReportSave(%s): inserted by "alice"' % by,
            '[NTC] handleReportSave(%s): updated by "alice"' % self.rid,
            '[NTC] handleReportSave(%s): deleted by "alice"' % self.rid,
            '[NTC] handleReportSave(%s): deleted by "alice"' % by,
        ])

    def test_checks_come_in_order(self):
        rid = self.rid
        cross = {"Sec-Fetch-Site": "cross-site"}
        # Host before sign-in: a foreign host is refused without credentials.
        st, _, body = svc().get("/", headers={"Host": "evil.example", "Authorization": None})
        self.assertEqual(st, 403)
        self.assertEqual(self.error_page_message(parse_html(body).root), "host not allowed")
        # Sign-in before the cross-origin refusal.
        st, hdrs, body = svc().post("/reports/%s?action=update" % rid, {"type": "table"},
                                    headers=dict(cross, Authorization=None))
        self.assert_sign_in_required(st, hdrs, body)
        # The cross-origin refusal before the editor right.
        mark = svc().log_mark()
        for creds in [self.as_viewer(), {}]:
            st, _, body = svc().post("/reports/%s?action=update" % rid,
                                     {"type": "table", "delete": "1"}, headers=dict(cross, **creds))
            self.assertEqual(st, 403)
            self.assertEqual(self.error_page_message(parse_html(body).root),
                             "cross-origin request refused")
        self.assertEqual(self.logged_since(mark),
                         ["[ERR] handleReportSave(%s): cross-origin request refused" % rid] * 2)
        # The editor right before the handler: a trailing-slash redirect
        # (which changes nothing) is the router's, for viewers as for
        # editors, and the post to where it leads is refused.
        for creds in [self.as_viewer(), {}]:
            st, hdrs, _ = svc().post("/reports/%s/?action=update" % rid, {"type": "table"},
                                     headers=creds)
            self.assertEqual((st, hdrs.get("location")), (301, "/reports/%s?action=update" % rid))
        st, _, _ = svc().post("/reports/%s?action=update" % rid,
                              {"type": "table", "delete": "1"}, headers=self.as_viewer())
        self.assertEqual(st, 403)
        self.assertIn("signed report", self.list_names())


class Dashboards(SignInBase):
    def test_viewer_sees_dashboards_and_changes_none_editor_changes_are_logged(self):
        rid = self.create("dash signed", "table", "SELECT 'tile cell'")
        did = fnv1a64("signed board")
        form = {"name": "signed board", "tile": rid}
        viewer = self.as_viewer()
        mark = svc().log_mark()
        refused = [("GET", "/dashboards/new", None, ""),
                   ("POST", "/dashboards?action=insert", form, ""),
                   ("GET", "/dashboards/%s?action=edit" % did, None, did),
                   ("POST", "/dashboards/%s?action=update" % did, {"tile": rid}, did)]
        for method, target, body, _ in refused:
            st, _, page = svc().request(method, target, body=body, headers=viewer)
            self.assertEqual(st, 403, target)
            self.assertEqual(self.error_page_message(parse_html(page).root),
                             "not allowed to change reports")
        self.assertEqual(self.logged_since(mark), [
            "[ERR] %s(%s): not allowed to change reports"
            % ("handleDashboardEdit" if m == "GET" else "handleDashboardSave", i)
            for m, _, _, i in refused])
        # The editor creates, updates and deletes; each change is logged.
        mark = svc().log_mark()
        st, hdrs, _ = svc().post("/dashboards?action=insert", form)
        self.assertEqual((st, hdrs["location"]), (303, "/dashboards/" + did))
        # The viewer sees the dashboard, without the buttons that lead to changes.
        for target, button in [("/dashboards", "Create dashboard"),
                               ("/dashboards/" + did, "Edit dashboard")]:
            st, _, page = svc().get(target, headers=viewer)
            self.assertEqual(st, 200)
            self.assertNotIn(button, page)
            self.assertIn(button, svc().get(target)[2])
        self.assertIn("tile cell", svc().get("/dashboards/" + did, headers=viewer)[2])
        svc().post("/dashboards/%s?action=update" % did, {"tile": ""})
        svc().post("/dashboards/%s?action=update" % did, {"delete": "1"})
        self.assertEqual([l for l in self.logged_since(mark) if "[NTC]" in l], [
            '[NTC] handleDashboardSave(%s): inserted by "alice"' % did,
            '[NTC] handleDashboardSave(%s): updated by "alice"' % did,
            '[NTC] handleDashboardSave(%s): deleted by "alice"' % did,
        ])
        self.delete(rid)


class Pages(SignInBase):
    def test_buttons_that_lead_to_changes_only_for_editors(self):
        rid = self.create("buttons", "ratio", "SELECT 'a', 1")
        try:
            for creds, shown in [({}, True), (self.as_viewer(), False)]:
                with self.subTest(editor=shown):
                    _, _, body = svc().get("/", headers=creds)
                    root = parse_html(body).root
                    self.assertEqual(root.find("a", href="/reports") is not None, shown)
                    self.assertEqual("Create report" in body, shown)
                    _, _, body = svc().get("/reports/" + rid, headers=creds)
                    root = parse_html(body).root
                    edit = root.find("a", href="/reports/%s?action=edit" % rid)
                    self.assertEqual(edit is not None, shown)
                    self.assertEqual("Edit report" in body, shown)
                    self.assertIsNotNone(root.find("a", href="/reports/%s.csv" % rid))
        finally:
            self.delete(rid)

    def test_editor_pages_are_those_of_a_service_without_sign_in(self):
        plain = Service(svc().binary, svc().pq)
        try:
            for s in (svc(), plain):
                st, _, _ = s.post("/reports?action=insert",
                                  {"name": "same", "type": "table", "query": "SELECT 1 AS one"})
                self.assertEqual(st, 303)
                # Both lists link to the deleted reports: each store has one
                # (the signed-in one may have more from other tests).
                st, _, _ = s.post("/reports?action=insert",
                                  {"name": "gone before", "type": "table", "query": "SELECT 2"})
                self.assertEqual(st, 303)
                st, _, _ = s.post("/reports/%s?action=update" % fnv1a64("gone before"),
                                  {"type": "table", "query": "", "delete": "1"})
                self.assertEqual(st, 303)
            rid = fnv1a64("same")
            for target in ["/", "/reports/" + rid, "/reports", "/reports/%s?action=edit" % rid,
                           "/reports/ffff", "/nowhere"]:
                with self.subTest(target=target):
                    mine = svc().get(target)
                    theirs = plain.get(target)
                    self.assertEqual(mine[0], theirs[0])
                    self.assertEqual(mine[2], theirs[2])
            # Without sign-in nothing new is logged for changes.
            plain.post("/reports/%s?action=update" % rid, {"type": "table", "delete": "1"})
            self.assertNotIn(" by ", plain.log_text())
            self.delete(rid)
        finally:
            plain.stop()


class History(SignInBase):
    def test_versions_record_the_editor_and_viewers_only_read_them(self):
        rid = self.create("signed history", "table", "SELECT 'one'")
        st, _, _ = svc().post("/reports/%s?action=update" % rid,
                              {"type": "table", "query": "SELECT 'two'"})
        self.assertEqual(st, 303)
        root = self.page("/reports/%s?action=history" % rid)
        small = root.find("div", class_="version").find("h3").find("small").text().strip()
        self.assertTrue(small.endswith(" UTC by " + EDITOR), small)
        self.assertIsNotNone(root.find("form", action="/reports/%s?action=restore" % rid))
        self.assertIsNotNone(self.page("/reports/" + rid).find(
            "a", href="/reports/%s?action=history" % rid))

        # A viewer's report page has no History button, but the history
        # itself only reads: the viewer sees it without restore buttons.
        viewer = self.as_viewer()
        st, _, body = svc().get("/reports/" + rid, headers=viewer)
        self.assertEqual(st, 200)
        self.assertNotIn("action=history", body)
        st, _, body = svc().get("/reports/%s?action=history" % rid, headers=viewer)
        self.assertEqual(st, 200)
        self.assertIn("UTC by " + EDITOR, body)
        self.assertNotIn("action=restore", body)
        st, _, _ = svc().get("/reports/deleted", headers=viewer)
        self.assertEqual(st, 200)
        mark = svc().log_mark()
        st, _, body = svc().request("POST", "/reports/%s?action=restore" % rid,
                                    body={"version": "1"}, headers=viewer)
        self.assertEqual(st, 403)
        self.assertEqual(self.error_page_message(parse_html(body).root),
                         "not allowed to change reports")
        self.assertEqual(self.logged_since(mark), [
            "[ERR] handleReportRestore(%s): not allowed to change reports" % rid,
        ])
        self.assertIn("SELECT &#39;two&#39;", svc().get("/reports/%s?action=edit" % rid)[2])

        # The editor's restore is kept with the editor's name too.
        mark = svc().log_mark()
        st, hdrs, _ = svc().post("/reports/%s?action=restore" % rid, {"version": "1"})
        self.assertEqual((st, hdrs["location"]), (303, "/reports/" + rid))
        self.assertEqual(self.logged_since(mark), [
            '[NTC] handleReportRestore(%s): restored by "%s"' % (rid, EDITOR),
        ])
        root = self.page("/reports/%s?action=history" % rid)
        self.assertEqual(len(list(root.find_all("div", class_="version"))), 2)
        self.delete(rid)
        deleted = self.page("/reports/deleted")
        entry = deleted.find("a", href="/reports/%s?action=history" % rid)
        self.assertTrue(entry.find("small").text().strip().endswith(" UTC by " + EDITOR))
        # The list links to the deleted reports for viewers and editors alike.
        self.assertIsNotNone(self.page("/").find("a", href="/reports/deleted"))
        st, _, body = svc().get("/", headers=viewer)
        self.assertIn('href="/reports/deleted"', body)


class HealthAndHeaders(SignInBase):
    def test_healthz_is_open_and_ignores_credentials(self):
        mark = svc().log_mark()
        for method in ["GET", "HEAD"]:
            for creds in [{"Authorization": None}, basic(EDITOR, "wrong-pw-1"),
                          {"Authorization": "Basic %%%"}]:
                with self.subTest(method=method, creds=creds):
                    st, _, body = svc().request(method, "/healthz", headers=creds,
                                                source="127.0.0.3")
                    self.assertEqual(st, 200)
                    if method == "GET":
                        self.assertEqual(body.strip(), "ok")
        # Other spellings of the path are not the open one.
        for target in ["/healthz/", "//healthz", "/healthz?x=1"]:
            st, hdrs, _ = svc().request("GET", target, headers={"Authorization": None})
            if target == "/healthz?x=1":
                self.assertEqual(st, 200)  # the path is /healthz, the query does not count
            else:
                self.assertEqual(st, 401, target)
        st, hdrs, _ = svc().request("POST", "/healthz", body="", headers={"Authorization": None})
        self.assertEqual(st, 401)
        self.assertEqual(self.logged_since(mark), [])

    def test_credentials_forms(self):
        mark = svc().log_mark()
        good = base64.b64encode(("%s:%s" % (EDITOR, EDITOR_PW)).encode()).decode()
        for header, status in [("basic " + good, 200), ("BASIC   " + good, 200),
                               ("Basic " + good.rstrip("="), 200)]:
            st, _, _ = svc().get("/", headers={"Authorization": header})
            self.assertEqual(st, status, header)
        for header in ["Basic !!!!", "Basic " + base64.b64encode(b"no colon").decode(),
                       "Basic " + base64.b64encode(b"\xff\xfe:x").decode(), "Basic"]:
            st, hdrs, body = svc().get("/", headers={"Authorization": header}, source="127.0.0.4")
            self.assert_sign_in_required(st, hdrs, body)
        for header in ["Digest username=alice", "Bearer " + good, ""]:
            st, hdrs, body = svc().get("/", headers={"Authorization": header}, source="127.0.0.4")
            self.assert_sign_in_required(st, hdrs, body)
        # A name that would forge a log line is quoted, escapes and all.
        st, _, _ = svc().get("/", headers=basic('ev"il\n[CRT] x', "pw"), source="127.0.0.4")
        self.assertEqual(st, 401)
        self.assertEqual(self.logged_since(mark),
                         ['[WRN] signIn(""): wrong name or password'] * 4 +
                         ['[WRN] signIn("ev\\"il\\n[CRT] x"): wrong name or password'])


class FailureLimit(SignInBase):
    def test_ten_failures_then_429_for_every_attempt(self):
        src = "127.0.0.5"  # an address of its own: the block lasts a minute
        mark = svc().log_mark()
        for i in range(10):
            st, _, _ = svc().get("/", headers=basic(VIEWER, "wrong-pw-1"), source=src)
            self.assertEqual(st, 401, i)
        for creds in [basic(VIEWER, "wrong-pw-1"), self.as_viewer(), {"Authorization": None},
                      {"Authorization": "Basic !!"}]:
            with self.subTest(creds=creds):
                st, hdrs, body = svc().get("/", headers=creds, source=src)
                self.assertEqual(st, 429)
                self.assertEqual(hdrs.get("retry-after"), "60")
                self.assertEqual(self.error_page_message(parse_html(body).root),
                                 "too many failed sign-ins")
        # Only the ten failures were logged; the attempts during the block
        # were not checked.
        self.assertEqual(self.logged_since(mark),
                         ['[WRN] signIn("bob"): wrong name or password'] * 10)
        # Other addresses, and the health check of this one, go on.
        st, _, _ = svc().get("/", headers=self.as_viewer(), source="127.0.0.6")
        self.assertEqual(st, 200)
        st, _, _ = svc().get("/healthz", source=src)
        self.assertEqual(st, 200)


class Cache(SignInBase):
    def test_a_thousand_views_cost_about_one_hash(self):
        pid = svc().proc.pid
        creds = basic(HEAVY, HEAVY_PW)
        before = cpu_seconds(pid)
        st, _, _ = svc().get("/assets/style.css", headers=creds, source="127.0.0.7")
        self.assertEqual(st, 200)
        one_hash = cpu_seconds(pid) - before
        conn = http.client.HTTPConnection("127.0.0.1", svc().port, timeout=30)
        start = cpu_seconds(pid)
        for _ in range(1000):
            conn.request("GET", "/assets/style.css", headers=creds)
            resp = conn.getresponse()
            resp.read()
            self.assertEqual(resp.status, 200)
        conn.close()
        spent = cpu_seconds(pid) - start
        # Without the cache they would cost 1000 hashes (minutes).
        self.assertGreater(one_hash, 0.05)
        self.assertLess(spent, 3 * one_hash + 0.5, (spent, one_hash))


class Sha512File(unittest.TestCase):
    def test_sign_in_with_sha512_hashes(self):
        path = os.path.join(WORK, "sha512-users")
        sha512_file(path, [("carol", "carol-pw"), ("dave", "dave-pw")])
        s = Service(svc().binary, svc().pq, extra=["--users=" + path, "--editors=carol,dave"],
                    headers=basic("carol", "carol-pw"))
        try:
            st, _, _ = s.get("/")
            self.assertEqual(st, 200)
            st, hdrs, _ = s.post("/reports?action=insert",
                                 {"name": "by dave", "type": "table", "query": "SELECT 1"},
                                 headers=basic("dave", "dave-pw"))
            self.assertEqual(st, 303)
            st, _, _ = s.get("/", headers=basic("carol", "dave-pw"))
            self.assertEqual(st, 401)
            self.assertIn('[NTC] handleReportSave(%s): inserted by "dave"' % fnv1a64("by dave"),
                          s.log_text())
            self.assertIn('[WRN] signIn("carol"): wrong name or password', s.log_text())
        finally:
            s.stop()


class StartUpRefusals(unittest.TestCase):
    def run_service(self, *args):
        store = os.path.join(WORK, "refused.db")
        p = subprocess.run([svc().binary, "--store=" + store, "--pq=" + svc().pq,
                            "--listen=127.0.0.1:0"] + list(args),
                           capture_output=True, text=True, timeout=30)
        self.assertFalse(os.path.exists(store), "the store was opened")
        return p

    def test_each_refusal_has_its_line_and_status_2(self):
        with open(USERS) as f:
            good = f.read()
        bcrypt_line = good.splitlines()[0]

        def write(name, text):
            path = os.path.join(WORK, name)
            with open(path, "w") as f:
                f.write(text)
            return path

        apr1 = subprocess.run(["htpasswd", "-nbm", "eve", "x"], capture_output=True,
                              text=True, check=True).stdout.strip()
        des = subprocess.run(["htpasswd", "-nbd", "eve", "x"], capture_output=True,
                             text=True, check=True).stdout.strip()
        missing = os.path.join(WORK, "absent")
        cases = [
            ([missing], "--users: %s: No such file or directory" % missing),
            ([WORK], "--users: %s: Is a directory" % WORK),
        ]
        for name, text, reason in [
                ("malformed", "# users\n" + bcrypt_line + "\nnocolon\n", "line 3: malformed line"),
                ("emptyname", ":" + bcrypt_line.split(":", 1)[1] + "\n", "line 1: malformed line"),
                ("emptyhash", "\n\nbob:\n", "line 3: malformed line"),
                ("duplicate", bcrypt_line + "\n\n" + bcrypt_line + "\n",
                 'line 3: duplicate name "alice"'),
                ("apr1", bcrypt_line + "\n" + apr1 + "\n",
                 "line 2: unsupported hash (bcrypt, yescrypt or SHA-crypt only)"),
                ("des", des + "\n", "line 1: unsupported hash (bcrypt, yescrypt or SHA-crypt only)"),
                ("plain", "eve:secret\n", "line 1: unsupported hash (bcrypt, yescrypt or SHA-crypt only)"),
                ("nobody", "# nobody yet\n", "no users")]:
            path = write(name, text)
            cases.append(([path], "--users: %s: %s" % (path, reason)))
        for args, line in cases:
            with self.subTest(line=line):
                p = self.run_service("--users=" + args[0])
                self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                out = p.stdout.splitlines()
                self.assertEqual(len(out), 1, p.stdout)
                self.assertEqual(out[0][16:], "[CRT] " + line)
                self.assertNotIn("secret", p.stdout)
        p = self.run_service("--users=" + USERS, "--editors=alice,mallory")
        self.assertEqual(p.returncode, 2)
        self.assertEqual([l[16:] for l in p.stdout.splitlines()],
                         ['[CRT] --editors: "mallory" is not in %s' % USERS])
        p = self.run_service("--editors=alice")
        self.assertEqual(p.returncode, 2)
        self.assertTrue(p.stderr.startswith("flag --editors needs --users\nUsage:\n"), p.stderr)
        self.assertEqual(p.stdout, "")


if __name__ == "__main__":
    sys.exit(pages.run_suite(make_service))
