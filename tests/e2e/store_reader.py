"""A reader of the store file written from its documented layout alone
(docs/store-file.md, docs/record-encoding.md), sharing no code with the
service: the current meta page, the B+tree of the top-level bucket, nested
buckets (inline or with pages of their own), and the text fields of the
stored records. Used by the end-to-end tests to look at the file the running
service wrote.

    buckets = read_store("/path/store.db")     # {bucket name: {key: value}}
    record = decode_record(value)              # {"Id": "...", "Name": ...}
"""

import struct

MAGIC = 0xED0CDAED
BRANCH, LEAF, META = 0x01, 0x02, 0x04


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def _meta(data, offset):
    """The meta page body at `offset` as a dict, or None when it is faulty."""
    body = data[offset + 16:offset + 16 + 64]
    if len(body) < 64:
        return None
    magic, version, page_size, flags, root, seq, freelist, hwm, txid, checksum = \
        struct.unpack("<IIIIQQQQQQ", body)
    if checksum != 0 and checksum != fnv1a64(body[:56]):
        return None
    if magic != MAGIC or version != 2:
        return None
    return {"page_size": page_size, "root": root, "txid": txid, "hwm": hwm}


def _page(data, page_size, pid):
    off = pid * page_size
    got_id, flags, count, overflow = struct.unpack_from("<QHHI", data, off)
    if got_id != pid:
        raise ValueError("page %d names itself %d" % (pid, got_id))
    return off, flags, count


def _leaf_elements(buf, off, count):
    """(flags, key, value) of the `count` leaf elements of the page image at `off`."""
    out = []
    for i in range(count):
        e = off + 16 + 16 * i
        flags, pos, ksize, vsize = struct.unpack_from("<IIII", buf, e)
        k = e + pos
        out.append((flags, bytes(buf[k:k + ksize]), bytes(buf[k + ksize:k + ksize + vsize])))
    return out


def _walk(data, page_size, pid, seen):
    """Every (flags, key, value) of the tree rooted at page `pid`, in key order."""
    if pid in seen:
        raise ValueError("page %d reached twice" % pid)
    seen.add(pid)
    off, flags, count = _page(data, page_size, pid)
    if flags & LEAF:
        return _leaf_elements(data, off, count)
    if not flags & BRANCH:
        raise ValueError("page %d is neither branch nor leaf" % pid)
    out = []
    for i in range(count):
        e = off + 16 + 16 * i
        _pos, _ksize, child = struct.unpack_from("<IIQ", data, e)
        out += _walk(data, page_size, child, seen)
    return out


def read_store(path):
    """{bucket name: {key: value}} of the top-level buckets of the file at
    `path`, as its current meta page shows them."""
    with open(path, "rb") as f:
        data = f.read()
    page_size = struct.unpack_from("<I", data, 16 + 8)[0]
    metas = [m for m in (_meta(data, 0), _meta(data, page_size)) if m]
    if not metas:
        raise ValueError("no valid meta page")
    meta = max(metas, key=lambda m: m["txid"])
    seen = set()
    buckets = {}
    for flags, name, value in _walk(data, meta["page_size"], meta["root"], seen):
        if not flags & 1:
            continue
        root, _seq = struct.unpack_from("<QQ", value, 0)
        if root == 0:
            _, _, count, _ = struct.unpack_from("<QHHI", value, 16)
            elements = _leaf_elements(value, 16, count)
        else:
            elements = _walk(data, meta["page_size"], root, seen)
        buckets[name.decode("utf-8")] = {k.decode("utf-8"): v for fl, k, v in elements if not fl & 1}
    return buckets


# ---- the record encoding ----

def _uint(buf, i):
    b = buf[i]
    if b < 0x80:
        return b, i + 1
    n = 256 - b
    return int.from_bytes(buf[i + 1:i + 1 + n], "big"), i + 1 + n


def _int(buf, i):
    u, i = _uint(buf, i)
    return (~(u >> 1) if u & 1 else u >> 1), i


def _text(buf, i):
    n, i = _uint(buf, i)
    return bytes(buf[i:i + n]), i + n


def _messages(buf):
    i = 0
    while i < len(buf):
        n, i = _uint(buf, i)
        yield buf[i:i + n]
        i += n


def decode_record(value):
    """The type name and the text fields of one stored record:
    ("Report", {"Id": ..., "Name": ..., ...}); fields left out are absent."""
    msgs = list(_messages(value))
    definition, body = msgs[0], msgs[1]
    # Definition: -65, then delta 3 (struct), delta 1 (common part), name, id,
    # end, delta 1, the field list.
    tid, i = _int(definition, 0)
    assert tid < 0, tid
    delta, i = _uint(definition, i)
    assert delta == 3, delta
    delta, i = _uint(definition, i)  # common part
    delta, i = _uint(definition, i)  # name
    name, i = _text(definition, i)
    delta, i = _uint(definition, i)  # id
    _, i = _int(definition, i)
    end, i = _uint(definition, i)
    assert end == 0
    delta, i = _uint(definition, i)  # field list
    count, i = _uint(definition, i)
    fields = []
    for _ in range(count):
        delta, i = _uint(definition, i)
        fname, i = _text(definition, i)
        delta, i = _uint(definition, i)
        ftype, i = _int(definition, i)
        end, i = _uint(definition, i)
        assert ftype == 6 and end == 0, (fname, ftype)
        fields.append(fname.decode("utf-8"))
    # Value: the type id, then deltas and texts up to the end marker.
    tid2, j = _int(body, 0)
    assert tid2 == -tid, (tid, tid2)
    out = {}
    prev = -1
    while True:
        delta, j = _uint(body, j)
        if delta == 0:
            break
        prev += delta
        text, j = _text(body, j)
        out[fields[prev]] = text.decode("utf-8")
    return name.decode("utf-8"), out
