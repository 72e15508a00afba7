#!/usr/bin/python3
"""Reads the synthetic brain's annotation and thickness files with nibabel and checks them
against the generator's manifest and against what the engine's reader makes of them.

    annot_nibabel.py --synth <generator> --dump <braindump> --workdir <folder>
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

import nibabel.freesurfer.io as fsio
import nibabel.volumeutils as vu
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from synth_brain import fresh_brain  # noqa: E402


def fail(message):
    print("FAILED:", message)
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--synth", required=True)
    ap.add_argument("--dump", required=True)
    ap.add_argument("--workdir", required=True)
    args = ap.parse_args()

    data = fresh_brain(args.synth, args.workdir, 4)
    with open(os.path.join(data, "manifest.json")) as f:
        manifest = json.load(f)
    engine = json.loads(subprocess.run([args.dump, data], check=True, capture_output=True, text=True).stdout)
    checks = 0
    for h, side in enumerate(("lh", "rh")):
        values, ctab, names = fsio.read_annot(os.path.join(data, side + ".aparc.annot"), orig_ids=True)
        mine = engine["hemispheres"][h]
        if len(values) != manifest["structure.%s.pial.vertices" % side]:
            fail("%s: %d annotation values for %d vertices" % (side, len(values), manifest["structure.%s.pial.vertices" % side]))
        # The colour table: names (the engine splits them into words), colours, alpha = 255 - T.
        names = [n.decode() for n in names]
        if len(names) != manifest["colortable.entries"] or len(mine["entries"]) != len(names):
            fail("%s: %d names in the table, engine %d" % (side, len(names), len(mine["entries"])))
        for (pos, name, r, g, b, alpha), nb_name, row in zip(mine["entries"], names, ctab):
            if name.replace(" ", "") != nb_name or [r, g, b, alpha] != [row[0], row[1], row[2], 255 - row[3]]:
                fail("%s: entry %d: engine %s, nibabel %s %s" % (side, pos, [name, r, g, b, alpha], nb_name, list(row[:4])))
            checks += 1
        # Labels: the lowest table position with the vertex's colour, or none.
        packed = ctab[:, 0] + 256 * ctab[:, 1] + 65536 * ctab[:, 2]
        expected = []
        for v in values:
            hit = np.nonzero(packed == v)[0]
            expected.append(int(hit[0]) if len(hit) else -1)
        if expected != mine["labels"]:
            bad = next(i for i, (a, b) in enumerate(zip(expected, mine["labels"])) if a != b)
            fail("%s: vertex %d: nibabel gives label %d, engine %d" % (side, bad, expected[bad], mine["labels"][bad]))
        counts = np.bincount([e for e in expected if e >= 0], minlength=36)
        for r in range(1, 36):
            if counts[r] != manifest["region.%s.%d.vertices" % (side, r)]:
                fail("%s: region %d has %d vertices, manifest %d" % (side, r, counts[r], manifest["region.%s.%d.vertices" % (side, r)]))
        if counts[0] != manifest["annotation.%s.unknown" % side] or expected.count(-1) != manifest["annotation.%s.unannotated" % side]:
            fail("%s: unknown/unannotated counts differ from the manifest" % side)
        checks += len(values)
        # Thickness: little-endian floats, one per vertex, no header.
        path = os.path.join(data, side + ".thickness")
        n = manifest["structure.%s.pial.vertices" % side]
        if os.path.getsize(path) != 4 * n:
            fail("%s: thickness file of %d bytes for %d vertices" % (side, os.path.getsize(path), n))
        with open(path, "rb") as f:
            thickness = np.array(vu.array_from_file((n,), np.dtype("<f4"), f, mmap=False))
        want = np.where(thickness < 0.001, np.float32(engine["defaultThickness"]), thickness)
        if not np.array_equal(want.astype(np.float32), np.array(mine["thickness"], dtype=np.float32)):
            fail("%s: thickness values differ" % side)
        if int(np.count_nonzero(thickness < 0.001)) != manifest["thickness.%s.zero" % side]:
            fail("%s: zero thickness count differs from the manifest" % side)
        checks += n
    shutil.rmtree(args.workdir, ignore_errors=True)
    print("%d passed, 0 failed" % checks)


if __name__ == "__main__":
    main()
