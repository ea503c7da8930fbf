#!/usr/bin/env python3
"""End-to-end tests of kept report versions against the built service.

Updates and deletes through the forms keep versions; the history page shows
them with their times and line diffs; restoring brings back an old version
or a deleted report; the deleted reports' page and the list's link to it;
the 50-version limit; 404s and the cross-origin refusal. At the end the
store file is read with a reader of its own (written from the file layout
and the record encoding, sharing no code with the service): the reports
bucket holds exactly the bytes a store without history would hold.

    VELMORIA_TEST_PQ=... python3 tests/e2e/history_test.py [--binary build/velmoria]
"""

import calendar
import re
import struct
import sys
import time
import unittest

import web_pages_test as wp
from web_pages_test import Base, fnv1a64, parse_html, svc, textarea_value

STAMP = re.compile(r"(replaced|deleted) (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC(?: by (.*))?$")


def versions(root):
    """The history page's versions, newest first: (number, change, time,
    who, type, the <pre class="diff"> node, the restore form's version)."""
    out = []
    for div in root.find_all("div", class_="version"):
        h3 = div.find("h3")
        number = re.match(r"Version (\d+)", h3.text().strip()).group(1)
        m = STAMP.match(h3.find("small").text().strip())
        assert m, h3.find("small").text()
        form = div.find("form")
        restore = form.find("input", name="version").attrs["value"] if form else None
        if form:
            assert form.attrs["action"].endswith("?action=restore"), form.attrs
            assert form.find("button").text().strip() == "Restore this version"
        out.append((int(number), m.group(1), m.group(2), m.group(3),
                    div.find("p", class_="version-type").text().strip(),
                    div.find("pre", class_="diff"), restore))
    return out


def marked(pre):
    """The diff as lines: "-x" removed, "+x" added, " x" unchanged."""
    lines = []
    for c in pre.children:
        if isinstance(c, str):
            for line in c.split("\n")[:-1] if c.endswith("\n") else c.split("\n"):
                if line:
                    lines.append(" " + line)
        elif c.tag == "del":
            lines.append("-" + c.text())
        elif c.tag == "ins":
            lines.append("+" + c.text())
        else:
            lines.append("~" + c.text())
    return lines


def utc(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%d %H:%M:%S"))


class History(Base):
    def update(self, rid, type_, query):
        st, hdrs, body = svc().post("/reports/%s?action=update" % rid,
                                    {"type": type_, "query": query})
        self.assertEqual(st, 303, body)
        self.assertEqual(hdrs["location"], "/reports/" + rid)

    def restore(self, rid, version, headers=None):
        return svc().post("/reports/%s?action=restore" % rid, {"version": version},
                          headers=headers)

    def test_updates_keep_versions_shown_with_times_and_diffs(self):
        rid = self.create("history a", "table", "SELECT 1\nFROM t\nWHERE x")
        # Never changed: the page answers and says so.
        root = self.page("/reports/%s?action=history" % rid)
        self.assertEqual(versions(root), [])
        self.assertIsNotNone(root.find("p", class_="no-versions"))
        show = self.page("/reports/" + rid)
        button = show.find("a", href="/reports/%s?action=history" % rid)
        self.assertIsNotNone(button)
        self.assertEqual(button.text().strip(), "History")

        before = int(time.time())
        self.update(rid, "ratio", "SELECT 2\nFROM t\nWHERE x")
        self.update(rid, "ratio", "SELECT 2\nFROM t\nWHERE y\nLIMIT 3")
        after = int(time.time())
        vs = versions(self.page("/reports/%s?action=history" % rid))
        self.assertEqual([(v[0], v[1], v[3], v[4], v[6]) for v in vs],
                         [(2, "replaced", None, "ratio", "2"),
                          (1, "replaced", None, "table", "1")])
        for v in vs:
            self.assertTrue(before <= utc(v[2]) <= after, v[2])
        # Each against the next newer state: version 2 against the report.
        self.assertEqual(marked(vs[0][5]), [" SELECT 2", " FROM t", "-WHERE x", "+WHERE y",
                                            "+LIMIT 3"])
        self.assertEqual(marked(vs[1][5]), ["-SELECT 1", "+SELECT 2", " FROM t", " WHERE x"])

    def test_long_unchanged_runs_fold_and_text_is_escaped(self):
        lines = ["line %d" % i for i in range(1, 11)]
        rid = self.create("history fold", "table", "\n".join(lines + ["<b>'old'</b>"]))
        self.update(rid, "table", "\n".join(lines + ["<b>new</b>"]))
        st, _, body = svc().get("/reports/%s?action=history" % rid)
        self.assertIn("<del>&lt;b&gt;&#39;old&#39;&lt;/b&gt;</del>", body)
        vs = versions(parse_html(body).root)
        self.assertEqual(marked(vs[0][5]),
                         [" line 1", " line 2", " line 3", "~\u2026 4 unchanged lines",
                          " line 8", " line 9", " line 10", "-<b>'old'</b>", "+<b>new</b>"])

    def test_restore_of_an_old_version_keeps_the_current_one(self):
        rid = self.create("history b", "table", "SELECT 'one'")
        self.update(rid, "progress", "SELECT 'two'")
        st, hdrs, body = self.restore(rid, "1")
        self.assertEqual(st, 303, body)
        self.assertEqual(hdrs["location"], "/reports/" + rid)
        form = self.page("/reports/%s?action=edit" % rid)
        self.assertEqual(textarea_value(form), "SELECT 'one'")
        selected = [o.attrs["value"] for o in form.find_all("option") if "selected" in o.attrs]
        self.assertEqual(selected, ["table"])
        vs = versions(self.page("/reports/%s?action=history" % rid))
        self.assertEqual([(v[0], v[4]) for v in vs], [(2, "progress"), (1, "table")])
        self.assertEqual(marked(vs[0][5]), ["-SELECT 'two'", "+SELECT 'one'"])

        # Unknown or malformed versions: back to the history page, which shows why.
        for bad in ["9", "0", "abc", "", "1x", "99999999999999999999999"]:
            st, hdrs, _ = self.restore(rid, bad)
            self.assertEqual(st, 303, bad)
            self.assertEqual(hdrs["location"],
                             "/reports/%s?action=history&error=Version+not+found" % rid)
        root = self.page(hdrs["location"])
        self.assertEqual(root.find("div", class_="alert-danger").text(), "Version not found")
        self.assertEqual(len(versions(root)), 2)

    def test_delete_lists_the_report_and_restore_recreates_it(self):
        rid = self.create("history c", "ratio", "SELECT 'c', 1")
        self.update(rid, "ratio", "SELECT 'c', 2")
        self.delete(rid, "ratio")
        self.assertEqual(self.error_page_message(self.page("/reports/" + rid, 404)),
                         "Report not found")
        root = self.page("/reports/%s?action=history" % rid)
        self.assertIn("history c", root.find("h1").text())
        self.assertIsNotNone(root.find("div", class_="deleted-note"))
        self.assertIsNone(root.find("a", href="/reports/" + rid))  # no way back to a page that is gone
        vs = versions(root)
        self.assertEqual([(v[0], v[1]) for v in vs], [(2, "deleted"), (1, "replaced")])
        self.assertEqual(marked(vs[0][5]), [" SELECT 'c', 2"])  # shown whole, unmarked
        self.assertEqual(marked(vs[1][5]), ["-SELECT 'c', 1", "+SELECT 'c', 2"])

        deleted = self.page("/reports/deleted")
        links = [a.attrs["href"] for a in deleted.find_all("a", class_="report")]
        self.assertIn("/reports/%s?action=history" % rid, links)
        entry = deleted.find("a", href="/reports/%s?action=history" % rid)
        self.assertIn("history c", entry.text())
        self.assertRegex(entry.find("small").text(), r"^deleted \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$")
        self.assertIsNotNone(self.page("/").find("a", href="/reports/deleted"))

        st, hdrs, _ = self.restore(rid, "2")
        self.assertEqual((st, hdrs["location"]), (303, "/reports/" + rid))
        self.assertEqual(textarea_value(self.page("/reports/%s?action=edit" % rid)), "SELECT 'c', 2")
        # Re-creating replaced nothing, so no version was written.
        self.assertEqual([v[0] for v in versions(self.page("/reports/%s?action=history" % rid))],
                         [2, 1])
        links = [a.attrs["href"] for a in self.page("/reports/deleted").find_all("a", class_="report")]
        self.assertNotIn("/reports/%s?action=history" % rid, links)

    def test_newest_deletion_comes_first(self):
        first = self.create("history d1", "table", "SELECT 1")
        second = self.create("history d2", "table", "SELECT 2")
        self.delete(first)
        # Deletion times are kept in whole seconds: the second one is made
        # once the clock has passed the second of the first.
        first_second = int(time.time())
        while int(time.time()) <= first_second:
            time.sleep(0.02)
        self.delete(second)
        links = [a.attrs["href"] for a in self.page("/reports/deleted").find_all("a", class_="report")]
        self.assertLess(links.index("/reports/%s?action=history" % second),
                        links.index("/reports/%s?action=history" % first))
        for rid in (first, second):
            self.assertEqual(self.restore(rid, "1")[0], 303)

    def test_the_fifty_first_change_drops_the_oldest_version(self):
        rid = self.create("history e", "table", "SELECT 0")
        for i in range(1, 52):
            self.update(rid, "table", "SELECT %d" % i)
        vs = versions(self.page("/reports/%s?action=history" % rid))
        self.assertEqual(len(vs), 50)
        self.assertEqual((vs[0][0], vs[-1][0]), (51, 2))
        self.assertEqual(marked(vs[-1][5]), ["-SELECT 1", "+SELECT 2"])
        self.assertEqual(self.restore(rid, "1")[1]["location"],
                         "/reports/%s?action=history&error=Version+not+found" % rid)

    def test_unknown_reports_and_empty_lists(self):
        rid = fnv1a64("history never stored")
        self.assertEqual(self.error_page_message(self.page("/reports/%s?action=history" % rid, 404)),
                         "Report not found")
        st, hdrs, _ = self.restore(rid, "1")
        self.assertEqual((st, hdrs["location"]),
                         (303, "/reports/%s?action=history&error=Version+not+found" % rid))
        self.assertEqual(svc().get("/reports/deleted/")[0], 301)

    def test_cross_origin_restore_is_refused(self):
        rid = self.create("history f", "table", "SELECT 'f1'")
        self.update(rid, "table", "SELECT 'f2'")
        mark = svc().log_mark()
        st, _, body = self.restore(rid, "1", headers={"Origin": "http://evil.example"})
        self.assertEqual(st, 403)
        self.assertEqual(self.error_page_message(parse_html(body).root),
                         "cross-origin request refused")
        self.assertIn("[ERR] handleReportRestore(%s): cross-origin request refused" % rid,
                      self.logged_since(mark))
        self.assertEqual(textarea_value(self.page("/reports/%s?action=edit" % rid)), "SELECT 'f2'")
        self.assertEqual(len(versions(self.page("/reports/%s?action=history" % rid))), 1)


# ---- an independent reader of the store file ----

def read_store(path):
    """{bucket name: {key: value}} of the file's committed state."""
    with open(path, "rb") as f:
        data = f.read()
    page_size = struct.unpack_from("<I", data, 24)[0]

    def meta(n):
        off = n * page_size + 16
        magic, version, _, _, root, _, _, _, txid, checksum = struct.unpack_from("<IIIIQQQQQQ", data, off)
        assert magic == 0xED0CDAED and version == 2
        h = 0xCBF29CE484222325
        for b in data[off:off + 56]:
            h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
        assert checksum in (0, h), "meta %d checksum" % n
        return txid, root

    _, root = max(meta(0), meta(1))

    def page(buf, off):
        _, flags, count, _ = struct.unpack_from("<QHHI", buf, off)
        return flags, count

    def walk(buf, off, out):
        flags, count = page(buf, off)
        for i in range(count):
            e = off + 16 + 16 * i
            if flags & 0x01:
                pos, ksize, child = struct.unpack_from("<IIQ", buf, e)
                walk(data, child * page_size, out)
            else:
                eflags, pos, ksize, vsize = struct.unpack_from("<IIII", buf, e)
                key = bytes(buf[e + pos:e + pos + ksize])
                value = bytes(buf[e + pos + ksize:e + pos + ksize + vsize])
                out.append((eflags, key, value))
        return out

    buckets = {}
    for eflags, name, value in walk(data, root * page_size, []):
        assert eflags == 1
        broot = struct.unpack_from("<Q", value, 0)[0]
        entries = walk(value, 16, []) if broot == 0 else walk(data, broot * page_size, [])
        buckets[name.decode()] = {k.decode(): v for f, k, v in entries if f == 0}
    return buckets


def uint(n):
    if n < 128:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([256 - len(b)]) + b


def text(s):
    b = s.encode()
    return uint(len(b)) + b


REPORT_DEFINITION = bytes.fromhex(
    "37 FF 81 03 01 01 06 52 65 70 6F 72 74 01 FF 82 00 01 04"
    " 01 02 49 64 01 0C 00 01 04 4E 61 6D 65 01 0C 00 01 04 54 79 70 65 01 0C 00"
    " 01 05 51 75 65 72 79 01 0C 00 00 00")


def report_bytes(rid, name, type_, query):
    """A report's stored bytes as the record encoding describes them: the
    report's definition, then the value with its non-empty fields."""
    body = b"\xff\x82"
    last = -1
    for number, value in enumerate((rid, name, type_, query)):
        if value:
            body += uint(number - last) + text(value)
            last = number
    body += b"\x00"
    return REPORT_DEFINITION + uint(len(body)) + body


def read_uint(buf, at):
    b = buf[at]
    if b < 128:
        return b, at + 1
    n = 256 - b
    return int.from_bytes(buf[at + 1:at + 1 + n], "big"), at + 1 + n


def text_fields(value, names):
    """The text fields of a stored value whose type has the fields `names`
    in that order (the definition message is passed over)."""
    length, at = read_uint(value, 0)
    at += length
    length, at = read_uint(value, at)
    end = at + length
    _, at = read_uint(value, at)  # the type id
    out, field = {}, -1
    while at < end:
        delta, at = read_uint(value, at)
        if delta == 0:
            break
        field += delta
        size, at = read_uint(value, at)
        out[names[field]] = value[at:at + size].decode()
        at += size
    return out


class StoreFile(unittest.TestCase):
    def test_reports_bucket_is_what_a_store_without_history_holds(self):
        s = wp.Service(svc().binary, svc().pq)
        try:
            def post(target, form):
                st, _, body = s.post(target, form)
                self.assertEqual(st, 303, body)
            post("/reports?action=insert", {"name": "kept", "type": "table", "query": "SELECT 1"})
            rid = fnv1a64("kept")
            post("/reports/%s?action=update" % rid, {"type": "progress", "query": "SELECT 2"})
            post("/reports/%s?action=update" % rid, {"type": "ratio", "query": ""})
            post("/reports/%s?action=restore" % rid, {"version": "1"})
            post("/reports?action=insert", {"name": "gone", "type": "table", "query": "x"})
            gone = fnv1a64("gone")
            post("/reports/%s?action=update" % gone, {"type": "table", "query": "y", "delete": "1"})
        finally:
            s.stop()
        buckets = read_store(s.store)
        self.assertEqual(sorted(buckets), ["report_versions", "reports"])
        self.assertEqual(buckets["reports"],
                         {rid: report_bytes(rid, "kept", "table", "SELECT 1")})
        self.assertEqual(sorted(buckets["report_versions"]),
                         ["%s/%016x" % (rid, n) for n in (1, 2, 3)] + ["%s/%016x" % (gone, 1)])
        # A version holds the report's fields by name, then when, who and
        # what replaced it.
        names = ["Id", "Name", "Type", "Query", "Replaced", "By", "Change"]
        kept = buckets["report_versions"]["%s/%016x" % (gone, 1)]
        self.assertIn(text("ReportVersion"), kept[:200])
        fields = text_fields(kept, names)
        self.assertTrue(abs(int(fields.pop("Replaced")) - time.time()) < 60)
        self.assertEqual(fields, {"Id": gone, "Name": "gone", "Type": "table", "Query": "x",
                                  "Change": "delete"})
        fields = text_fields(buckets["report_versions"]["%s/%016x" % (rid, 3)], names)
        self.assertEqual((fields["Type"], "Query" in fields, fields["Change"]),
                         ("ratio", False, "update"))

if __name__ == "__main__":
    sys.exit(wp.run_suite(wp.Service))
