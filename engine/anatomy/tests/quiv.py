#!/usr/bin/python3
"""An independent reader and writer of the "QUIV" compressed triangle-mesh files.

Written from the file layout alone with the standard library (struct, lzma), it checks the C++
codec from outside: it reads what the library writes and writes what the library reads.

    quiv.py info FILE                      print counts and method
    quiv.py write-ico OUT [mg1|bpck]       write an icosphere of 642 vertices and 1,280 triangles
    quiv.py selftest --meshtool PATH --workdir DIR
"""
import argparse
import json
import lzma
import math
import os
import struct
import subprocess
import sys

MAGIC = b"QUIV"
VERSION = 5
METHOD_TAGS = {b"RAW\0": "raw", b"MG1\0": "mg1", b"BPCK": "bpck"}
TAG_OF_METHOD = {v: k for k, v in METHOD_TAGS.items()}
LZMA_FILTER = {"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16, "lc": 3, "lp": 0, "pb": 2}


class FormatError(Exception):
    pass


def f32(x):
    """x rounded to single precision."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def real(word):
    return struct.unpack("<f", struct.pack("<I", word))[0]


def as_signed(w):
    return w - (1 << 32) if w & 0x80000000 else w


def zigzag(v):
    return (2 * v if v >= 0 else -2 * v - 1) & 0xFFFFFFFF


def unzigzag(w):
    return w // 2 if w % 2 == 0 else -(w + 1) // 2


# ---------------------------------------------------------------- packed arrays

def unpack_array(data, count, components, signed=False):
    """Words of a packed array (element-major) from LZMA data with its 5 property bytes."""
    props, stream = data[:5], data[5:]
    size = count * components * 4
    # A .lzma ("alone") header is the 5 property bytes and the unpacked size.
    dec = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE)
    raw = dec.decompress(props + struct.pack("<Q", size) + stream, max_length=size)
    if len(raw) != size:
        raise FormatError("LZMA data gives %d of %d bytes" % (len(raw), size))
    plane = count * components
    words = [0] * plane
    for k in range(components):
        for i in range(count):
            at = k * count + i
            w = raw[at] << 24 | raw[plane + at] << 16 | raw[2 * plane + at] << 8 | raw[3 * plane + at]
            words[i * components + k] = unzigzag(w) if signed else w
    return words


def pack_array(words, count, components, signed=False):
    """P, the 5 property bytes and the raw LZMA stream of `words` (element-major)."""
    plane = count * components
    raw = bytearray(plane * 4)
    for k in range(components):
        for i in range(count):
            w = words[i * components + k]
            w = zigzag(w) if signed else w & 0xFFFFFFFF
            at = k * count + i
            raw[at] = w >> 24
            raw[plane + at] = (w >> 16) & 0xFF
            raw[2 * plane + at] = (w >> 8) & 0xFF
            raw[3 * plane + at] = w & 0xFF
    alone = lzma.compress(bytes(raw), format=lzma.FORMAT_ALONE, filters=[LZMA_FILTER])
    props, stream = alone[:5], alone[13:]
    return struct.pack("<I", len(stream)) + props + stream


# ---------------------------------------------------------------- triangle code

def rotate_and_sort(triangles):
    out = []
    for a, b, c in triangles:
        if b < a and b < c:
            out.append((b, c, a))
        elif c < a and c < b:
            out.append((c, a, b))
        else:
            out.append((a, b, c))
    return sorted(out)


def encode_triangles(triangles):
    words = []
    for j, (a, b, c) in enumerate(triangles):
        if j > 0 and a == triangles[j - 1][0]:
            b -= triangles[j - 1][1]
        else:
            b -= a
        c -= a
        if j > 0:
            a -= triangles[j - 1][0]
        words += [a & 0xFFFFFFFF, b & 0xFFFFFFFF, c & 0xFFFFFFFF]
    return words


def decode_triangles(words):
    tris = []
    for j in range(len(words) // 3):
        a, b, c = words[3 * j:3 * j + 3]
        if j > 0:
            a = (a + tris[-1][0]) & 0xFFFFFFFF
        c = (c + a) & 0xFFFFFFFF
        if j > 0 and a == tris[-1][0]:
            b = (b + tris[-1][1]) & 0xFFFFFFFF
        else:
            b = (b + a) & 0xFFFFFFFF
        tris.append((a, b, c))
    return tris


# ---------------------------------------------------------------- geometry of BPCK

def cell_sizes(grid):
    return [f32(f32(grid["max"][a] - grid["min"][a]) / grid["div"][a]) for a in range(3)]


def cell_origin(grid, cells, g):
    dx, dy = grid["div"][0], grid["div"][1]
    cz = g // (dx * dy)
    r = g - cz * dx * dy
    cy = r // dx
    cx = r - cy * dx
    return [f32(grid["min"][a] + f32(c * cells[a])) for a, c in enumerate((cx, cy, cz))]


def decode_vertices(q, g, grid, precision):
    cells = cell_sizes(grid)
    out, previous, step = [], 0x7FFFFFFF, 0
    for i in range(len(g)):
        qx, qy, qz = (as_signed(w) for w in q[3 * i:3 * i + 3])
        step = step + qx if g[i] == previous else qx
        previous = g[i]
        o = cell_origin(grid, cells, g[i])
        out.append([f32(f32(precision * as_signed(step & 0xFFFFFFFF)) + o[0]),
                    f32(f32(precision * qy) + o[1]), f32(f32(precision * qz) + o[2])])
    return out


def sub(a, b):
    return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def smooth_normals(vertices, triangles):
    sums = [[0.0, 0.0, 0.0] for _ in vertices]
    for t in triangles:
        n = cross(sub(vertices[t[1]], vertices[t[0]]), sub(vertices[t[2]], vertices[t[0]]))
        length = math.sqrt(dot(n, n))
        if length > 1e-10:
            n = [c / length for c in n]
        for corner in t:
            sums[corner] = [s + c for s, c in zip(sums[corner], n)]
    out = []
    for s in sums:
        length = math.sqrt(dot(s, s))
        out.append([c / length for c in s] if length > 1e-10 else s)
    return out


def frame(n):
    a = [-n[1], n[0] - n[2], n[1]]
    length = math.sqrt(2 * a[0] * a[0] + a[1] * a[1])
    if length > 1e-20:
        a = [c / length for c in a]
    return a, cross(n, a)


def decode_normal(words, smooth, precision):
    m = as_signed(words[0]) * precision
    phi_i, theta_i = words[1], words[2]
    phi = phi_i * (math.pi / 2) * precision
    scale = 0 if phi_i == 0 else (math.pi / 2 if phi_i <= 4 else 2 * math.pi / phi_i)
    theta = theta_i * scale - math.pi
    local = [math.sin(phi) * math.cos(theta), math.sin(phi) * math.sin(theta), math.cos(phi)]
    a, b = frame(smooth)
    return [m * (local[0] * a[c] + local[1] * b[c] + local[2] * smooth[c]) for c in range(3)]


def encode_normal(q, smooth, precision):
    m = math.sqrt(dot(q, q))
    if m < 1e-10:
        m = 1.0
    if dot(q, smooth) < 0:
        m = -m
    n = [c / m for c in q]
    a, b = frame(smooth)
    lx, ly, lz = dot(a, n), dot(b, n), dot(smooth, n)
    phi = 0.0 if lz >= 1 else (math.pi if lz <= -1 else math.acos(lz))
    theta = math.atan2(ly, lx)
    phi_i = math.floor(phi / precision / (math.pi / 2) + 0.5)
    scale = 0 if phi_i == 0 else (2 / math.pi if phi_i <= 4 else phi_i / (2 * math.pi))
    return [math.floor(m / precision + 0.5) & 0xFFFFFFFF, phi_i, math.floor((theta + math.pi) * scale + 0.5)]


# ---------------------------------------------------------------- files

class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise FormatError("file ends at %d" % len(self.data))
        got = self.data[self.at:self.at + n]
        self.at += n
        return got

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def real(self):
        return struct.unpack("<f", self.take(4))[0]

    def string(self):
        n = self.u32()
        return self.take(n).decode("latin-1") if n else ""

    def tag(self, expected):
        got = self.take(4)
        if got != expected:
            raise FormatError("expected %r at %d, found %r" % (expected, self.at - 4, got))

    def packed(self, count, components, signed=False):
        p = self.u32()
        return unpack_array(self.take(5 + p), count, components, signed)

    def packed_reals(self, count, components):
        return [real(w) for w in self.packed(count, components)]


def group(values, n):
    return [values[i:i + n] for i in range(0, len(values), n)]


def read_mesh(data):
    """The mesh of a file: dict with vertices, triangles, normals, maps (lists of per-vertex lists)."""
    r = Reader(data)
    if r.take(4) != MAGIC:
        raise FormatError("bad magic")
    if r.u32() != VERSION:
        raise FormatError("bad version")
    method = METHOD_TAGS.get(r.take(4))
    if method is None or method == "raw":
        raise FormatError("no body to decode")
    V, T, nuv, nattr, flags = (r.u32() for _ in range(5))
    mesh = {"method": method, "comment": r.string(), "uv": [], "attr": [], "normals": None}
    if method == "mg1":
        r.tag(b"IDAT")
        mesh["triangles"] = decode_triangles(r.packed(T, 3))
        r.tag(b"VDAT")
        mesh["vertices"] = group(r.packed_reals(3 * V, 1), 3)
        if flags & 1:
            r.tag(b"NDAT")
            mesh["normals"] = group(r.packed_reals(V, 3), 3)
        for _ in range(nuv):
            r.tag(b"TDAT")
            name, fname = r.string(), r.string()
            mesh["uv"].append({"name": name, "file": fname, "precision": 0.0, "values": group(r.packed_reals(V, 2), 2)})
        for _ in range(nattr):
            r.tag(b"ATTR")
            name = r.string()
            mesh["attr"].append({"name": name, "file": "", "precision": 0.0, "values": group(r.packed_reals(V, 4), 4)})
        return mesh
    r.tag(b"BPKH")
    pv, pn = r.real(), r.real()
    grid = {"min": [r.real() for _ in range(3)], "max": [r.real() for _ in range(3)], "div": [r.u32() for _ in range(3)]}
    if pv <= 0 or pn <= 0 or any(d == 0 for d in grid["div"]):
        raise FormatError("bad grid header")
    r.tag(b"META")
    mesh["meta"] = [r.real() for _ in range(7)]
    r.tag(b"VDAT")
    q = r.packed(V, 3)
    r.tag(b"GIDX")
    g = r.packed(V, 1)
    for i in range(1, V):
        g[i] = (g[i] + g[i - 1]) & 0xFFFFFFFF
    mesh["vertices"] = decode_vertices(q, g, grid, pv)
    mesh["vertexPrecision"] = pv
    r.tag(b"IDAT")
    mesh["triangles"] = decode_triangles(r.packed(T, 3))
    if any(i >= V for t in mesh["triangles"] for i in t):
        raise FormatError("index out of range")
    if flags & 1:
        r.tag(b"NDAT")
        w = r.packed(V, 3)
        smooth = smooth_normals(mesh["vertices"], mesh["triangles"])
        mesh["normals"] = [decode_normal(w[3 * i:3 * i + 3], smooth[i], pn) for i in range(V)]

    def running(diffs, components, precision):
        out, sums = [], [0] * components
        for i in range(V):
            sums = [s + d for s, d in zip(sums, diffs[i * components:(i + 1) * components])]
            out.append([s * precision for s in sums])
        return out

    for _ in range(nuv):
        r.tag(b"TDAT")
        name, fname, p = r.string(), r.string(), r.real()
        mesh["uv"].append({"name": name, "file": fname, "precision": p, "values": running(r.packed(V, 2, True), 2, p)})
    for _ in range(nattr):
        r.tag(b"ATTR")
        name, p = r.string(), r.real()
        mesh["attr"].append({"name": name, "file": "", "precision": p, "values": running(r.packed(V, 4, True), 4, p)})
    return mesh


def string(s):
    b = s.encode("latin-1")
    return struct.pack("<I", len(b)) + b


def write_mesh(mesh, method, pv=2.0 ** -10, pn=2.0 ** -8):
    """Bytes of a file; for BPCK also the vertex order written (original numbers)."""
    V, T = len(mesh["vertices"]), len(mesh["triangles"])
    normals = mesh.get("normals")
    out = bytearray(MAGIC + struct.pack("<I", VERSION) + TAG_OF_METHOD[method])
    out += struct.pack("<5I", V, T, len(mesh["uv"]), len(mesh["attr"]), 1 if normals else 0)
    out += string(mesh.get("comment", ""))
    reals = lambda rows: [bits(c) for row in rows for c in row]
    if method == "mg1":
        tris = rotate_and_sort(mesh["triangles"])
        out += b"IDAT" + pack_array(encode_triangles(tris), T, 3)
        out += b"VDAT" + pack_array(reals(mesh["vertices"]), 3 * V, 1)
        if normals:
            out += b"NDAT" + pack_array(reals(normals), V, 3)
        for m in mesh["uv"]:
            out += b"TDAT" + string(m["name"]) + string(m["file"]) + pack_array(reals(m["values"]), V, 2)
        for m in mesh["attr"]:
            out += b"ATTR" + string(m["name"]) + pack_array(reals(m["values"]), V, 4)
        return bytes(out), list(range(V)), tris
    # BPCK: divisions per axis in proportion to the extent, about 100 V cells in all.
    v = mesh["vertices"]
    lo = [min(p[a] for p in v) for a in range(3)]
    hi = [max(p[a] for p in v) for a in range(3)]
    extent = [hi[a] - lo[a] for a in range(3)]
    w = (100.0 * V) ** (1 / 3)
    div = [max(1, math.ceil(w * e / sum(extent))) for e in extent]
    grid = {"min": lo, "max": hi, "div": div}
    cells = cell_sizes(grid)

    def cell_of(p):
        c = []
        for a in range(3):
            k = 0 if cells[a] == 0 else math.floor((p[a] - lo[a]) / cells[a])
            c.append(min(max(k, 0), div[a] - 1))
        return c[0] + div[0] * (c[1] + div[1] * c[2])

    order = sorted(range(V), key=lambda i: (cell_of(v[i]), v[i][0], i))
    q, g, prev_cell, prev_x = [], [], 0x7FFFFFFF, 0
    for i in order:
        cell = cell_of(v[i])
        o = cell_origin(grid, cells, cell)
        x, y, z = (math.floor((v[i][a] - o[a]) / pv + 0.5) for a in range(3))
        q += [(x - prev_x if cell == prev_cell else x) & 0xFFFFFFFF, y & 0xFFFFFFFF, z & 0xFFFFFFFF]
        prev_x, prev_cell = x, cell
        g.append(cell)
    gsteps = [g[0]] + [(g[i] - g[i - 1]) & 0xFFFFFFFF for i in range(1, V)]
    out += b"BPKH" + struct.pack("<8f3I", pv, pn, *lo, *hi, *div)
    out += b"META" + struct.pack("<7f", *mesh.get("meta", [0.0] * 7))
    out += b"VDAT" + pack_array(q, V, 3) + b"GIDX" + pack_array(gsteps, V, 1)
    rebuilt = decode_vertices(q, g, grid, pv)
    number = {old: new for new, old in enumerate(order)}
    tris = rotate_and_sort([tuple(number[i] for i in t) for t in mesh["triangles"]])
    out += b"IDAT" + pack_array(encode_triangles(tris), T, 3)
    if normals:
        smooth = smooth_normals(rebuilt, tris)
        words = []
        for k, i in enumerate(order):
            words += encode_normal(normals[i], smooth[k], pn)
        out += b"NDAT" + pack_array(words, V, 3)

    def differences(values, components, precision):
        words, prev = [], [0] * components
        for i in order:
            qv = [math.floor(x / precision + 0.5) for x in values[i]]
            words += [a - b for a, b in zip(qv, prev)]
            prev = qv
        return words

    for m in mesh["uv"]:
        out += b"TDAT" + string(m["name"]) + string(m["file"]) + struct.pack("<f", m["precision"])
        out += pack_array(differences(m["values"], 2, m["precision"]), V, 2, True)
    for m in mesh["attr"]:
        out += b"ATTR" + string(m["name"]) + struct.pack("<f", m["precision"])
        out += pack_array(differences(m["values"], 4, m["precision"]), V, 4, True)
    return bytes(out), order, tris


def icosphere(subdivisions=3):
    """Unit icosphere (642 vertices, 1,280 triangles at 3), normals, a UV and an attribute map."""
    t = (1 + math.sqrt(5)) / 2
    p = [(-1, t, 0), (1, t, 0), (-1, -t, 0), (1, -t, 0), (0, -1, t), (0, 1, t), (0, -1, -t), (0, 1, -t),
         (t, 0, -1), (t, 0, 1), (-t, 0, -1), (-t, 0, 1)]
    norm = lambda v: [c / math.sqrt(dot(v, v)) for c in v]
    p = [norm(v) for v in p]
    tris = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4), (11, 10, 2),
            (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9), (4, 9, 5), (2, 4, 11),
            (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    for _ in range(subdivisions):
        middle, nxt = {}, []

        def mid(a, b):
            key = (min(a, b), max(a, b))
            if key not in middle:
                p.append(norm([p[a][c] + p[b][c] for c in range(3)]))
                middle[key] = len(p) - 1
            return middle[key]

        for a0, b0, c0 in tris:
            a, b, c = mid(a0, b0), mid(b0, c0), mid(c0, a0)
            nxt += [(a0, a, c), (b0, b, a), (c0, c, b), (a, b, c)]
        tris = nxt
    v = [[f32(c) for c in x] for x in p]
    return {
        "vertices": v, "triangles": tris, "normals": [list(x) for x in v], "comment": "python icosphere",
        "uv": [{"name": "sphere", "file": "sphere.uv", "precision": f32(1 / 4096),
                "values": [[f32(math.atan2(x[1], x[0]) / (2 * math.pi) + 0.5), f32(math.acos(max(-1, min(1, x[2]))) / math.pi)] for x in p]}],
        "attr": [{"name": "shape", "file": "", "precision": f32(1 / 256),
                  "values": [[f32(x[0] * x[0]), f32(x[1]), f32(x[2] / 2), float(i % 7)] for i, x in enumerate(p)]}],
    }


# ---------------------------------------------------------------- self-test against the library

class Check:
    def __init__(self):
        self.failures = 0

    def __call__(self, ok, what):
        if not ok:
            self.failures += 1
            print("FAIL:", what)
        return ok


def dump(meshtool, path):
    run = subprocess.run([meshtool, "dump", path], capture_output=True, text=True)
    d = json.loads(run.stdout)
    if d["error"]:
        raise RuntimeError("library refused %s: %s" % (path, d["message"]))
    d["vertices"] = group([real(w) for w in d["vertices"]], 3)
    d["normals"] = group([real(w) for w in d["normals"]], 3) or None
    d["triangles"] = [tuple(t) for t in group(d["indices"], 3)]
    for kind, n in (("uvMaps", 2), ("attribMaps", 4)):
        for m in d[kind]:
            m["values"] = group([real(w) for w in m["values"]], n)
            m["precision"] = real(m["precision"])
    return d


def max_error(a, b):
    return max((abs(x - y) for ra, rb in zip(a, b) for x, y in zip(ra, rb)), default=0.0)


def same_bits(a, b):
    return [bits(x) for r in a for x in r] == [bits(x) for r in b for x in r]


def compare(check, label, lib, py, exact, tolerance=None):
    """The library's reading `lib` (from dump) against the Python reading `py` of the same file."""
    tolerance = tolerance or {}
    check(len(lib["vertices"]) == len(py["vertices"]) and len(lib["triangles"]) == len(py["triangles"]),
          "%s: counts" % label)
    check(lib["triangles"] == py["triangles"], "%s: triangles" % label)
    check(lib["comment"] == py["comment"], "%s: comment %r / %r" % (label, lib["comment"], py["comment"]))
    pairs = [("vertices", lib["vertices"], py["vertices"])]
    if py["normals"] is not None or lib["normals"] is not None:
        check(lib["normals"] is not None and py["normals"] is not None, "%s: normals present" % label)
        pairs.append(("normals", lib["normals"] or [], py["normals"] or []))
    for kind, pk in (("uvMaps", "uv"), ("attribMaps", "attr")):
        check(len(lib[kind]) == len(py[pk]), "%s: %s count" % (label, kind))
        for lm, pm in zip(lib[kind], py[pk]):
            check(lm["name"] == pm["name"] and lm["file"] == pm["file"], "%s: %s names" % (label, kind))
            check(lm["precision"] == pm["precision"], "%s: %s precision" % (label, kind))
            pairs.append((kind, lm["values"], pm["values"]))
    for what, a, b in pairs:
        if exact:
            check(same_bits(a, b), "%s: %s differ in their bits" % (label, what))
        else:
            err = max_error(a, b)
            check(err <= tolerance.get(what, 1e-6), "%s: %s differ by %g" % (label, what, err))


def check_properties(check, label, data):
    """Every packed array the library wrote carries the level-1 properties 5D, 65,536."""
    r = Reader(data)
    r.take(32)
    r.string()
    found = 0
    for tag in (b"IDAT", b"VDAT", b"NDAT"):
        r.tag(tag)
        p = r.u32()
        props = r.take(5)
        r.take(p)
        check(props == bytes([0x5D, 0, 0, 1, 0]), "%s: %s properties %s" % (label, tag, props.hex()))
        found += 1
    return found


def selftest(meshtool, workdir):
    os.makedirs(workdir, exist_ok=True)
    check = Check()
    ico = icosphere(3)
    check(len(ico["vertices"]) == 642 and len(ico["triangles"]) == 1280, "python icosphere has 642/1280")

    # 1. Python writes MG1; the library reads the very bits Python wrote.
    data, _, tris = write_mesh(ico, "mg1")
    path = os.path.join(workdir, "py-mg1.bin")
    open(path, "wb").write(data)
    lib = dump(meshtool, path)
    check(lib["V"] == 642 and lib["T"] == 1280 and lib["method"] == "mg1", "py-mg1: header as the library reads it")
    # MG1 keeps no map precision: a map read from it has precision 0.
    expected = dict(ico, triangles=tris, uv=[dict(m, precision=0.0) for m in ico["uv"]],
                    attr=[dict(m, precision=0.0) for m in ico["attr"]])
    compare(check, "py-mg1 vs original", lib, expected, exact=True)
    compare(check, "py-mg1 vs python reader", lib, read_mesh(data), exact=True)

    # 2. Python writes BPCK; the library decodes it as Python does, and within the precisions.
    data, order, tris = write_mesh(ico, "bpck")
    path = os.path.join(workdir, "py-bpck.bin")
    open(path, "wb").write(data)
    lib = dump(meshtool, path)
    py = read_mesh(data)
    check(lib["method"] == "bpck" and real(lib["vertexPrecision"]) == 2.0 ** -10, "py-bpck: method and precision")
    compare(check, "py-bpck vs python reader", lib, py, exact=False,
            tolerance={"vertices": 1e-6, "normals": 1e-4, "uvMaps": 1e-6, "attribMaps": 1e-6})
    sorted_orig = [ico["vertices"][i] for i in order]
    err = max_error(lib["vertices"], sorted_orig)
    check(err <= 2.0 ** -11 + 1e-6, "py-bpck: vertices within half the precision (%g)" % err)
    err = max_error(lib["normals"], [ico["normals"][i] for i in order])
    check(err <= 6 * 2.0 ** -8, "py-bpck: normals within the normal precision (%g)" % err)
    for lm, m in zip(lib["uvMaps"] + lib["attribMaps"], ico["uv"] + ico["attr"]):
        err = max_error(lm["values"], [m["values"][i] for i in order])
        check(err <= m["precision"] / 2 + 1e-6, "py-bpck: map %s within half its precision (%g)" % (m["name"], err))
    check(lib["triangles"] == tris, "py-bpck: triangles renumbered, rotated and sorted")

    # 3. The library writes; Python reads what the library itself reads back.
    for method in ("mg1", "bpck"):
        path = os.path.join(workdir, "lib-%s.bin" % method)
        subprocess.run([meshtool, "ico", path, method], check=True)
        data = open(path, "rb").read()
        py = read_mesh(data)
        lib = dump(meshtool, path)
        check(len(py["vertices"]) == 642 and len(py["triangles"]) == 1280, "lib-%s: 642/1280 by python" % method)
        check(py["method"] == method, "lib-%s: method tag" % method)
        if method == "mg1":
            compare(check, "lib-mg1", lib, py, exact=True)
            check(py["triangles"] == rotate_and_sort(py["triangles"]), "lib-mg1: triangles rotated and sorted")
            check_properties(check, "lib-mg1", data)
        else:
            compare(check, "lib-bpck", lib, py, exact=False,
                    tolerance={"vertices": 1e-6, "normals": 1e-4, "uvMaps": 1e-6, "attribMaps": 1e-6})
            radius = max(abs(math.sqrt(dot(v, v)) - 1) for v in py["vertices"])
            check(radius <= 2.0 ** -11 * math.sqrt(3) + 1e-6, "lib-bpck: vertices stay on the sphere (%g)" % radius)

    # 4. A library conversion of Python's file to BPCK reads back in Python within the precision.
    src, dst = os.path.join(workdir, "py-mg1.bin"), os.path.join(workdir, "converted-bpck.bin")
    subprocess.run([meshtool, "convert", src, dst, "bpck"], check=True)
    py = read_mesh(open(dst, "rb").read())
    nearest = max(min(max(abs(a - b) for a, b in zip(v, w)) for w in ico["vertices"]) for v in py["vertices"])
    check(nearest <= 2.0 ** -11 + 1e-6, "converted: every vertex within half the precision of an original (%g)" % nearest)

    if check.failures:
        print("%d check(s) failed" % check.failures)
        return 1
    print("all checks passed")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sp = ap.add_subparsers(dest="command", required=True)
    p = sp.add_parser("info")
    p.add_argument("file")
    p = sp.add_parser("write-ico")
    p.add_argument("out")
    p.add_argument("method", nargs="?", default="mg1", choices=["mg1", "bpck"])
    p = sp.add_parser("selftest")
    p.add_argument("--meshtool", required=True)
    p.add_argument("--workdir", required=True)
    a = ap.parse_args()
    if a.command == "info":
        m = read_mesh(open(a.file, "rb").read())
        print(json.dumps({"V": len(m["vertices"]), "T": len(m["triangles"]), "method": m["method"],
                          "comment": m["comment"], "normals": m["normals"] is not None,
                          "uvMaps": [x["name"] for x in m["uv"]], "attribMaps": [x["name"] for x in m["attr"]]}))
        return 0
    if a.command == "write-ico":
        open(a.out, "wb").write(write_mesh(icosphere(3), a.method)[0])
        return 0
    return selftest(a.meshtool, a.workdir)


if __name__ == "__main__":
    sys.exit(main())
