#!/usr/bin/python3
"""Cross-checks of the toolkit's tract and image files with independent readers and writers.

What the toolkit writes is read by nibabel (track files, NIfTI images), scipy's loadmat (MAT v4) and
zcat; what nibabel, scipy and Python's gzip write is read back by the toolkit (through tktool dump).

    file_oracles.py --tktool PATH [--synth PATH] --workdir DIR
"""
import argparse
import gzip
import os
import shutil
import struct
import subprocess
import sys
import warnings

import numpy as np
import nibabel as nib
import scipy.io
from nibabel.streamlines.trk import get_affine_rasmm_to_trackvis

TOOL = None
SYNTH = None
WORK = None
FAILURES = []

# Two tracts of 2 and 3 points in voxel coordinates.
TWO = [[1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [7.0, 8.0, 9.0, 1.5, 2.5, 3.5, 0.25, 1.0, 1.0]]


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what)


def path(name):
    return os.path.join(WORK, name)


def tool(*args, expect=0):
    r = subprocess.run([TOOL] + [str(a) for a in args], capture_output=True, text=True)
    check(r.returncode == expect, f"tktool {' '.join(map(str, args))}: exit {r.returncode}, wanted {expect} "
                                  f"({r.stderr.strip()})")
    return r.stdout


def write_text_tracts(name, tracts):
    with open(path(name), "w") as f:
        for t in tracts:
            f.write(" ".join(repr(v) for v in t) + "\n")


def dump(name, *opts):
    """Tracts and labels of a file as the toolkit reads it."""
    out = tool("dump", path(name), *opts).splitlines()
    tracts = [[float(v) for v in line.split()] for line in out[:-1]]
    labels = [int(v) for v in out[-1].split()[1:]]
    return tracts, labels


def voxmm(trk):
    """Streamlines of a loaded track file in the file's own millimetre coordinates."""
    aff = get_affine_rasmm_to_trackvis(trk.header)
    return [nib.affines.apply_affine(aff, s) for s in trk.streamlines]


def close(a, b, tol=1e-5):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return a.shape == b.shape and np.allclose(a, b, atol=tol, rtol=tol)


def track_files():
    write_text_tracts("two.txt", TWO)
    tool("convert", path("two.txt"), path("o.trk"), "--voxel", 2, 2, 2, "--dim", 10, 11, 12)
    check(os.path.getsize(path("o.trk")) == 1068, "o.trk is 1068 bytes")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        trk = nib.streamlines.load(path("o.trk"))
    check(len(trk.streamlines) == 2, "nibabel sees 2 streamlines")
    check([len(s) for s in trk.streamlines] == [2, 3], "nibabel sees 2 and 3 points")
    mm = voxmm(trk)
    for i, t in enumerate(TWO):
        check(close(mm[i], np.array(t).reshape(-1, 3) * 2), f"nibabel reads tract {i} in millimetres")
    hdr = trk.header
    check(list(hdr["dimensions"]) == [10, 11, 12], "header dimensions")
    check(close(hdr["voxel_sizes"], [2, 2, 2]), "header voxel sizes")
    check(hdr["voxel_order"] == b"LPS", "header voxel order")

    tool("sets", path("c.trk"), path("two.txt"), path("two.txt"), "--voxel", 2, 2, 2)
    check(os.path.getsize(path("c.trk")) == 1000 + 2 * (4 + 28 + 4 + 40), "cluster track file size")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        c = nib.streamlines.load(path("c.trk"))
    props = c.tractogram.data_per_streamline["properties"]
    check(list(props[:, 0]) == [0, 0, 1, 1], "nibabel reads the set index as the property")

    # Files written by nibabel: version 2 with a transform, scalars and properties.
    rng = np.random.default_rng(7)
    lines = [rng.uniform(1, 30, size=(n, 3)).astype(np.float32) for n in (2, 5, 3)]
    for scalars, props in ((0, 0), (2, 1), (1, 3)):
        header = {
            nib.streamlines.Field.VOXEL_SIZES: np.array([1.5, 2.0, 2.5], dtype=np.float32),
            nib.streamlines.Field.DIMENSIONS: np.array([40, 40, 40], dtype=np.int16),
            nib.streamlines.Field.VOXEL_TO_RASMM: np.diag([1.5, 2.0, 2.5, 1.0]).astype(np.float32),
            nib.streamlines.Field.VOXEL_ORDER: b"RAS",
        }
        dpp = {}
        if scalars:
            dpp["s"] = [rng.uniform(size=(len(s), scalars)).astype(np.float32) for s in lines]
        dps = {}
        labels = [4, 9, 2]
        if props:
            dps["p"] = np.array([[lab] + [0.5] * (props - 1) for lab in labels], dtype=np.float32)
        tg = nib.streamlines.Tractogram(lines, data_per_point=dpp, data_per_streamline=dps, affine_to_rasmm=np.eye(4))
        name = f"nib-{scalars}-{props}.trk"
        nib.streamlines.TrkFile(tg, header=header).save(path(name))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            back = nib.streamlines.load(path(name))
        expect = [m / np.array([1.5, 2.0, 2.5]) for m in voxmm(back)]
        tracts, got_labels = dump(name, "--voxel", 1.5, 2.0, 2.5)
        check(len(tracts) == 3, f"{name}: three tracts")
        for i in range(min(3, len(tracts))):
            check(close(np.array(tracts[i]).reshape(-1, 3), expect[i]), f"{name}: tract {i} points")
        check(got_labels == (labels if props == 1 else []), f"{name}: labels {got_labels}")


def mat_files():
    tool("convert", path("two.txt"), path("o.mat"))
    m = scipy.io.loadmat(path("o.mat"))
    check(m["tracts"].shape == (3, 5) and m["tracts"].dtype == np.float32, "loadmat: tracts 3 x 5 float32")
    check(np.array_equal(m["tracts"].T.reshape(-1), np.concatenate(TWO)), "loadmat: tracts in point order")
    check(m["length"].tolist() == [[2, 3]] and m["length"].dtype == np.int32, "loadmat: length [[2, 3]] int32")
    check("cluster" not in m, "loadmat: no cluster matrix for one set")
    tool("sets", path("c.mat"), path("two.txt"), path("two.txt"))
    m = scipy.io.loadmat(path("c.mat"))
    check(m["cluster"].tolist() == [[0, 0, 1, 1]], "loadmat: cluster [[0, 0, 1, 1]]")
    check(m["tracts"].shape == (3, 10), "loadmat: cluster file tracts 3 x 10")
    tool("ends", path("two.txt"), path("e.mat"))
    m = scipy.io.loadmat(path("e.mat"))
    check(m["end_points"].shape == (3, 4), "loadmat: end_points 3 x 4")
    check(m["end_points"].T.reshape(-1).tolist() == [1, 2, 3, 4, 5, 6, 7, 8, 9, 0.25, 1, 1], "end point values")

    # Files written by scipy (and gzip-compressed by Python) read back by the toolkit.
    pts = np.array([[0, 1, 2], [3, 4, 5], [6, 7, 8], [9, 10, 11]], dtype=np.float32).T
    for dtype in (np.float32, np.float64):
        scipy.io.savemat(path("sp.mat"), {"tracts": pts.astype(dtype), "length": np.array([[1, 3]], dtype=np.int32),
                                          "cluster": np.array([[5, 6]], dtype=np.uint8)}, format="4")
        tracts, labels = dump("sp.mat")
        check(tracts == [[0, 1, 2], [3, 4, 5, 6, 7, 8, 9, 10, 11]], f"scipy {dtype.__name__} tracts read back")
        check(labels == [5, 6], "scipy cluster read back")
    with open(path("sp.mat"), "rb") as f, gzip.open(path("sp.mat.gz"), "wb") as g:
        g.write(f.read())
    tracts, labels = dump("sp.mat.gz")
    check(len(tracts) == 2 and labels == [5, 6], "gzip-compressed MAT file read back")
    scipy.io.savemat(path("bad.mat"), {"tracts": pts, "length": np.array([[2, 3]], dtype=np.int32)}, format="4")
    tool("dump", path("bad.mat"), expect=1)


def nifti_images():
    write_text_tracts("d.txt", [[1, 2, 3, 1.2, 2, 3, 2, 2, 3], [1, 2, 3, 4, 4, 4], [3, 0, 0, 3, 0, 0.2]])
    opts = ("--dim", 5, 6, 7, "--voxel", 2, 3, 4)
    tool("density", path("d.txt"), path("d.nii"), *opts)
    tool("density", path("d.txt"), path("d.nii.gz"), *opts)
    plain = open(path("d.nii"), "rb").read()
    z = subprocess.run(["zcat", path("d.nii.gz")], capture_output=True)
    check(z.returncode == 0 and z.stdout == plain, "zcat d.nii.gz equals d.nii")
    check(plain[344:348] == b"\x6e\x2b\x31\x00", "magic n+1 at 344")
    check(struct.unpack_from("<i", plain, 0)[0] == 348 and struct.unpack_from("<f", plain, 108)[0] == 352.0,
          "sizeof_hdr 348 and vox_offset 352")
    check(struct.unpack_from("<hh", plain, 70) == (8, 32), "datatype 8, bitpix 32")
    check(len(plain) == 352 + 5 * 6 * 7 * 4, "image size")
    for name in ("d.nii", "d.nii.gz"):
        img = nib.load(path(name))
        h = img.header
        check(img.shape == (5, 6, 7), f"{name}: shape")
        check(h.get_data_dtype() == np.int32 and int(h["bitpix"]) == 32, f"{name}: int32")
        check(close(h["pixdim"][:4], [1, 2, 3, 4]), f"{name}: pixdim")
        check(img.dataobj.offset == 352 and int(h["sform_code"]) == 1, f"{name}: offset and sform")
        check(close(h.get_sform(), np.diag([2, 3, 4, 1])), f"{name}: sform rows")
        data = np.asanyarray(img.dataobj)
        counts = np.zeros((5, 6, 7), dtype=np.int32)
        counts[1, 2, 3] = 2
        counts[2, 2, 3] = 1
        counts[4, 4, 4] = 1
        counts[3, 0, 0] = 1
        # Each plane is stored reversed in x and y.
        check(np.array_equal(data[::-1, ::-1, :], counts), f"{name}: counts at the mirrored voxels")
    tool("density", path("d.txt"), path("r.nii.gz"), "--refine", *opts)
    img = nib.load(path("r.nii.gz"))
    check(img.shape == (20, 24, 28) and close(img.header["pixdim"][1:4], [0.5, 0.75, 1.0]), "refined image")
    check(int(np.asanyarray(img.dataobj).sum()) == 7, "refined counts")


def region_files():
    out = tool("region", path("b.mat"), "0,0,0", "1,0,0", "0,1,0", "1,1,0", "0,0,1", "1,0,1", "0,1,1", "1,1,1",
               "--dim", 2, 2, 2)
    check(out.strip() == "8", "2x2x2 block has 8 points")
    check(os.path.getsize(path("b.mat")) == 76, "2x2x2 block MAT file is 76 bytes")
    m = scipy.io.loadmat(path("b.mat"))
    check(m["dimension"].tolist() == [[2, 2, 2]], "loadmat: dimension [[2, 2, 2]]")
    check(m["image"].shape == (1, 8) and m["image"].dtype == np.uint8 and (m["image"] == 255).all(),
          "loadmat: image of 8 bytes of 255")
    for name in ("s.nii", "s.nii.gz", "s.mat"):
        count = int(tool("region", path(name), "--sphere", 10, 9, 8, 4, "--dim", 20, 19, 18, "--voxel", 1, 2, 3))
        if name.endswith("mat"):
            m = scipy.io.loadmat(path(name))
            img = m["image"].reshape(-1)
            check(int((img == 255).sum()) == count, f"{name}: {count} set voxels")
            continue
        img = nib.load(path(name))
        data = np.asanyarray(img.dataobj)
        check(img.shape == (20, 19, 18) and data.dtype == np.uint8, f"{name}: shape and type")
        check(int((data == 255).sum()) == count and int((data == 0).sum()) == data.size - count,
              f"{name}: nibabel counts {count} voxels of 255")
        check(close(img.header["pixdim"][1:4], [1, 2, 3]), f"{name}: pixdim")
        # Stored with each plane mirrored in x and y: the ball's centre (10, 9, 8) lands at (9, 9, 8).
        check(data[19 - 10, 18 - 9, 8] == 255 and data[19 - 10 + 5, 18 - 9, 8] == 0, f"{name}: mirrored planes")
    z = subprocess.run(["zcat", path("s.nii.gz")], capture_output=True)
    check(z.stdout == open(path("s.nii"), "rb").read(), "zcat s.nii.gz equals s.nii")


def connectometry_files():
    if not SYNTH:
        return
    d = path("cs")
    os.makedirs(d)
    r = subprocess.run([SYNTH, d, "6"], capture_output=True, text=True)
    check(r.returncode == 0, f"connectometry_synth: {r.stderr.strip()}")
    check(r.stdout.split() == ["20", "25", "30", "35", "40", "45"], "covariate printed")
    with gzip.open(os.path.join(d, "database.fib.gz")) as g, open(path("db.mat"), "wb") as f:
        f.write(g.read())
    m = scipy.io.loadmat(path("db.mat"))
    subjects = sorted(k for k in m if k.startswith("subject") and k[7:].isdigit())
    check(subjects == [f"subject{i}" for i in range(6)], f"six subject matrices: {subjects}")
    check(m["subject0"].shape == (2, 14 * 8 * 4) and m["subject0"].dtype == np.float32, "subject0 is 2 x 448 float")
    names = bytes(m["subject_names"].reshape(-1)).decode()
    check(names == "".join(f"subject {i}\n" for i in range(6)), "subject_names, one a line")
    check(close(m["R2"], [[0.9 + 0.01 * i for i in range(6)]]), "R2 per subject")
    check(m["dimension"].tolist() == [[16, 10, 6]] and m["odf_vertices"].shape == (3, 12), "template matrices kept")


def failures():
    os.symlink("/dev/full", path("full.trk"))
    os.symlink("/dev/full", path("full.txt"))
    tool("convert", path("two.txt"), path("full.trk"), expect=1)
    tool("convert", path("two.txt"), path("full.txt"), expect=1)
    tool("convert", path("two.txt"), path("no-dir/o.mat"), expect=1)
    tool("density", path("two.txt"), path("no-dir/d.nii"), expect=1)
    tool("density", path("two.txt"), path("no-dir/d.nii.gz"), expect=1)
    tool("ends", path("two.txt"), path("full.txt"), expect=1)


def main():
    global TOOL, SYNTH, WORK
    ap = argparse.ArgumentParser()
    ap.add_argument("--tktool", required=True)
    ap.add_argument("--synth")
    ap.add_argument("--workdir", required=True)
    a = ap.parse_args()
    TOOL, SYNTH, WORK = a.tktool, a.synth, a.workdir
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    for part in (track_files, mat_files, nifti_images, region_files, connectometry_files, failures):
        part()
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
