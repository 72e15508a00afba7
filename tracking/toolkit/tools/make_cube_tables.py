#!/usr/bin/python3
"""Writes CubeTables.inc: the marching-cubes edge and triangle tables of the region surfaces.

Corner k of a cube has bit k of the case number set when its value is at most the level. On every
face the crossing points are joined so that the set corners of the face stay apart (a face with two
diagonal set corners gets two segments, each cutting off one corner); a face's choice depends on its
own four corners only, so neighbouring cubes agree and the surface has no holes. The segments form
loops; each is split into triangles whose inner edges never lie in a cube face (the neighbouring
cube would put a triangle there too), and every triangle is turned so that (A - B) x (B - C) points
toward the set corners.

    make_cube_tables.py > ../CubeTables.inc
"""
import itertools
import sys

CORNERS = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]
EDGES = [(0, 1), (1, 2), (2, 3), (3, 0), (4, 5), (5, 6), (6, 7), (7, 4), (0, 4), (1, 5), (2, 6), (3, 7)]
FACES = [(0, 1, 2, 3), (4, 5, 6, 7), (0, 1, 5, 4), (3, 2, 6, 7), (0, 3, 7, 4), (1, 2, 6, 5)]
FACE_EDGE_SETS = [{e for e, (a, b) in enumerate(EDGES) if a in f and b in f} for f in FACES]


def sub(a, b):
    return tuple(x - y for x, y in zip(a, b))


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def edge_of(a, b):
    for e, (p, q) in enumerate(EDGES):
        if {p, q} == {a, b}:
            return e
    raise ValueError


def midpoint(e):
    a, b = EDGES[e]
    return tuple((x + y) / 2 for x, y in zip(CORNERS[a], CORNERS[b]))


def ccw(face):
    """The face's corners counter-clockwise as seen from outside the cube."""
    pts = [CORNERS[c] for c in face]
    n = cross(sub(pts[1], pts[0]), sub(pts[2], pts[1]))
    centre = tuple(sum(p[i] for p in pts) / 4 - 0.5 for i in range(3))
    return face if dot(n, centre) > 0 else tuple(reversed(face))


def share_face(e1, e2):
    return any(e1 in f and e2 in f for f in FACE_EDGE_SETS)


def triangulations(loop):
    """Every split of a polygon into triangles, as lists of vertex triples in loop order."""
    if len(loop) == 3:
        yield [list(loop)]
        return
    a, b = loop[0], loop[-1]
    for k in range(1, len(loop) - 1):
        left, right = loop[:k + 1], loop[k:]
        for lt in (triangulations(left) if len(left) >= 3 else [[]]):
            for rt in (triangulations(right) if len(right) >= 3 else [[]]):
                yield lt + [[a, loop[k], b]] + rt


def split(loop):
    """A split of the loop whose inner diagonals never join two points of one cube face, so that no
    triangle lies in a face (where the neighbouring cube would put one too)."""
    n = len(loop)
    for tris in triangulations(loop):
        ok = True
        for t in tris:
            for i in range(3):
                p, q = t[i], t[(i + 1) % 3]
                adjacent = (loop.index(p) - loop.index(q)) % n in (1, n - 1)
                if not adjacent and share_face(p, q):
                    ok = False
        if ok:
            return tris
    raise ValueError(f"no split for {loop}")


def triangles(case):
    is_set = [(case >> k) & 1 == 1 for k in range(8)]
    nxt = {}
    for face in map(ccw, FACES):
        crossings = []  # (edge, kind) in counter-clockwise order
        for i in range(4):
            a, b = face[i], face[(i + 1) % 4]
            if is_set[a] != is_set[b]:
                crossings.append((edge_of(a, b), "in" if is_set[b] else "out"))
        # Each leaving crossing joins the entering one before it: the set corners stay apart.
        for i, (e, kind) in enumerate(crossings):
            if kind == "out":
                prev = crossings[i - 1]
                assert prev[1] == "in"
                assert e not in nxt
                nxt[e] = prev[0]
    tris = []
    seen = set()
    for start in sorted(nxt):
        if start in seen:
            continue
        loop = [start]
        seen.add(start)
        while nxt[loop[-1]] != start:
            loop.append(nxt[loop[-1]])
            seen.add(loop[-1])
        tris.extend(split(loop))
    # Turn the triangles toward the set corners.
    for t in tris:
        a, b, c = (midpoint(e) for e in t)
        n = cross(sub(a, b), sub(b, c))
        toward = (0, 0, 0)
        for e in t:
            p, q = EDGES[e]
            s, u = (p, q) if is_set[p] else (q, p)
            toward = tuple(x + y for x, y in zip(toward, sub(CORNERS[s], CORNERS[u])))
        if dot(n, toward) < 0:
            t[1], t[2] = t[2], t[1]
    return tris


def main():
    edge_table, tri_table = [], []
    for case in range(256):
        mask = 0
        for e, (a, b) in enumerate(EDGES):
            if ((case >> a) & 1) != ((case >> b) & 1):
                mask |= 1 << e
        edge_table.append(mask)
        row = list(itertools.chain.from_iterable(triangles(case)))
        assert len(row) <= 15, (case, len(row))
        tri_table.append(row + [-1] * (16 - len(row)))
    out = sys.stdout
    out.write("// Generated by tools/make_cube_tables.py: the marching-cubes edge and triangle tables.\n")
    out.write("static const uint16_t kCubeEdgeTable[256] = {\n")
    for i in range(0, 256, 8):
        out.write("    " + ", ".join(f"0x{m:03x}" for m in edge_table[i:i + 8]) + ",\n")
    out.write("};\n\nstatic const int8_t kCubeTriangleTable[256][16] = {\n")
    for row in tri_table:
        out.write("    {" + ", ".join(str(v) for v in row) + "},\n")
    out.write("};\n")


if __name__ == "__main__":
    main()
