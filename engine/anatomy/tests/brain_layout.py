#!/usr/bin/python3
"""Checks the synthetic brain of the default level from outside the engine: its meshes read with
the independent codec (quiv.py), its parcellation with nibabel.

- Every EEG electrode's anchor triangle (the engine's table, read from its source) lies in the
  hemisphere and the region its name gives: a triangle's region is that of its first vertex
  with a label other than "unknown", the left hemisphere's triangles coming first.
- Each thalamus lies inside its hemisphere's pial surface, and the thalami and the brainstem
  neither overlap nor touch.

    brain_layout.py --synth <generator> --anchors <EegAnchors.cpp> --workdir <folder>
"""
import argparse
import os
import re
import sys

import nibabel.freesurfer.io as fsio
import numpy as np
from scipy.spatial import cKDTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quiv  # noqa: E402
from synth_brain import fresh_brain  # noqa: E402

ALIASES = {"inferotemporal": "inferiortemporal"}


def fail(message):
    print("FAILED:", message)
    sys.exit(1)


def mesh(path):
    with open(path, "rb") as f:
        m = quiv.read_mesh(f.read())
    return np.array(m["vertices"], dtype=np.float64), np.array(m["triangles"], dtype=np.int64)


def inside(points, vertices, triangles):
    """Per point: whether a vertical ray from it crosses the closed surface an odd number of
    times (the points are moved by a few hundredths of a micrometre so that no ray meets an edge)."""
    corners = vertices[triangles]  # (T, 3, 3)
    low = corners[:, :, :2].min(axis=1)
    high = corners[:, :, :2].max(axis=1)
    jitter = np.random.default_rng(1).uniform(-3e-5, 3e-5, size=(len(points), 2))
    result = []
    for point, shift in zip(points, jitter):
        x, y = point[0] + shift[0], point[1] + shift[1]
        near = (low[:, 0] <= x) & (x <= high[:, 0]) & (low[:, 1] <= y) & (y <= high[:, 1])
        crossings = 0
        for a, b, c in corners[near]:
            # Barycentric weights of (x, y) in the triangle's projection; above the point when
            # the plane's height there exceeds the point's.
            d = (b[1] - c[1]) * (a[0] - c[0]) + (c[0] - b[0]) * (a[1] - c[1])
            if abs(d) < 1e-15:
                continue
            wa = ((b[1] - c[1]) * (x - c[0]) + (c[0] - b[0]) * (y - c[1])) / d
            wb = ((c[1] - a[1]) * (x - c[0]) + (a[0] - c[0]) * (y - c[1])) / d
            wc = 1.0 - wa - wb
            if wa < 0 or wb < 0 or wc < 0:
                continue
            if wa * a[2] + wb * b[2] + wc * c[2] > point[2]:
                crossings += 1
        result.append(crossings % 2 == 1)
    return np.array(result)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--synth", required=True)
    ap.add_argument("--anchors", required=True)
    ap.add_argument("--workdir", required=True)
    args = ap.parse_args()

    data = fresh_brain(args.synth, args.workdir)

    # The electrode table as the engine has it.
    with open(args.anchors) as f:
        table = re.findall(r'\{"((?:Left|Right) [A-Za-z ]+)",\s*(\d+)\}', f.read())
    if len(table) != 22:
        fail("%d electrodes in the engine's table" % len(table))

    pial, labels, names = [], [], None
    for side in ("lh", "rh"):
        vertices, triangles = mesh(os.path.join(data, side + ".pial.bin"))
        values, ctab, names = fsio.read_annot(os.path.join(data, side + ".aparc.annot"), orig_ids=True)
        if len(values) != len(vertices):
            fail("%s: %d annotation values for %d vertices" % (side, len(values), len(vertices)))
        packed = ctab[:, 0] + 256 * ctab[:, 1] + 65536 * ctab[:, 2]
        label = np.full(len(values), -1)
        for position in range(len(packed) - 1, -1, -1):  # the lowest position with the colour wins
            label[values == packed[position]] = position
        pial.append((vertices, triangles))
        labels.append(label)
    names = [n.decode() for n in names]
    left = len(pial[0][1])

    for name, number in table:
        number = int(number)
        side = 1 if name.startswith("Right ") else 0
        if (number >= left) != (side == 1):
            fail("%s: triangle %d lies in the other hemisphere (the left has %d)" % (name, number, left))
        local = number - left if side else number
        if local >= len(pial[side][1]):
            fail("%s: triangle %d is beyond the cortex" % (name, number))
        region = None
        for v in pial[side][1][local]:
            if labels[side][v] > 0:
                region = names[labels[side][v]]
                break
        wanted = name.split(" ", 1)[1].replace(" ", "").lower()
        wanted = ALIASES.get(wanted, wanted)
        if region != wanted:
            fail("%s: triangle %d lies in region %s" % (name, number, region))
    print("%d electrode anchors lie on their regions" % len(table))

    thalami = [mesh(os.path.join(data, side + ".thalamus.bin")) for side in ("lh", "rh")]
    stem = mesh(os.path.join(data, "brainstem.bin"))
    for side in range(2):
        vertices, triangles = thalami[side]
        sample = vertices[:: max(1, len(vertices) // 400)]
        out = np.count_nonzero(~inside(sample, *pial[side]))
        if out:
            fail("%d of %d thalamus vertices (side %d) lie outside the hemisphere" % (out, len(sample), side))
        if np.any(inside(sample, *stem)):
            fail("thalamus %d reaches into the brainstem" % side)
        stem_sample = stem[0][:: max(1, len(stem[0]) // 1000)]
        if np.any(inside(stem_sample, vertices, triangles)):
            fail("the brainstem reaches into thalamus %d" % side)
        gap = cKDTree(stem[0]).query(vertices)[0].min()
        if gap < 2.0:
            fail("thalamus %d comes within %.2f mm of the brainstem" % (side, gap))
        print("thalamus %d: inside its hemisphere, %.1f mm above the brainstem" % (side, gap))


if __name__ == "__main__":
    main()
