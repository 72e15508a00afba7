#!/usr/bin/python3
"""Cross-checks of the toolkit's tract and image files with independent readers and writers.

What the toolkit writes is read by nibabel (track files, NIfTI images), scipy's loadmat (MAT v4) and
zcat; what nibabel, scipy and Python's gzip write is read back by the toolkit (through tktool dump
and readregion). Positions are compared in nibabel's world: the toolkit's voxel p of a set lies at
frame . p, the frame being the fibre volume's transform, or the library's own frame (x to the left,
y to the back, voxel (w - 1, h - 1, 0) at the origin) without one. A tracking run's track file and
density image overlay exactly.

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
from nibabel.orientations import apply_orientation, io_orientation, ornt_transform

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


def close(a, b, tol=1e-5):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return a.shape == b.shape and np.allclose(a, b, atol=tol, rtol=tol)


def own_frame(dim, voxel):
    """The library's frame of a grid without a transform: x to the left, y to the back, z up, voxel
    (w - 1, h - 1, 0) at the origin."""
    return np.array([[-voxel[0], 0, 0, (dim[0] - 1) * voxel[0]], [0, -voxel[1], 0, (dim[1] - 1) * voxel[1]],
                     [0, 0, voxel[2], 0], [0, 0, 0, 1]], dtype=float)


def rotation_z(degrees, voxel, shift):
    c, s_ = np.cos(np.radians(degrees)), np.sin(np.radians(degrees))
    m = np.array([[c, -s_, 0], [s_, c, 0], [0, 0, 1]]) @ np.diag(voxel)
    a = np.eye(4)
    a[:3, :3] = m
    a[:3, 3] = shift
    return a.astype(np.float32).astype(float)


def set_options(dim, voxel, trans):
    opts = ["--dim", *dim, "--voxel", *voxel]
    if trans is not None:
        opts += ["--trans", *[repr(float(v)) for v in np.asarray(trans).reshape(-1)]]
    return opts


def world(frame, points):
    return nib.affines.apply_affine(frame, np.asarray(points, dtype=float).reshape(-1, 3))


def load_trk(name):
    """A track file as nibabel loads it; a header it has to guess at (no voxel-to-RAS matrix) fails."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return nib.streamlines.load(path(name))


# Track files the toolkit writes, read by nibabel: the points in the world where the set's frame puts
# them (the fibre volume's transform, else the library's own frame), a version 2 header.
TRACK_WRITES = [
    ("own frame", (10, 11, 12), (2, 2, 2), None),
    ("own frame, unequal voxels", (5, 6, 7), (1, 2, 3), None),
    ("a transform to the right and front", (10, 11, 12), (2, 2, 2), np.diag([2.0, 2.0, 2.0, 1.0]) + np.array(
        [[0, 0, 0, -10], [0, 0, 0, -20], [0, 0, 0, -30], [0, 0, 0, 0]])),
    ("an oblique transform", (20, 20, 20), (1.5, 1.5, 1.5), rotation_z(30, (1.5, 1.5, 1.5), (3, -4, 5))),
]

# Track files nibabel writes, read by the toolkit: what nibabel places at world w, the toolkit reads
# as the voxel p of its set with frame . p = w. (voxel-to-RAS, voxel order, voxel sizes, dims,
# scalars, properties, the loading set's transform)
TRACK_READS = [
    ("RAS grid", np.diag([1.5, 2.0, 2.5, 1.0]), b"RAS", (1.5, 2.0, 2.5), (40, 40, 40), 0, 0, None),
    ("RAS grid with scalars", np.diag([1.5, 2.0, 2.5, 1.0]), b"RAS", (1.5, 2.0, 2.5), (40, 40, 40), 2, 1, None),
    ("RAS grid with properties", np.diag([1.5, 2.0, 2.5, 1.0]), b"RAS", (1.5, 2.0, 2.5), (40, 40, 40), 1, 3, None),
    ("voxel order against the matrix", np.diag([2.0, 2.0, 2.0, 1.0]), b"LAS", (2, 2, 2), (30, 32, 34), 0, 0, None),
    ("LPS grid into a set with a transform", own_frame((30, 30, 30), (2, 2, 2)), b"LPS", (2, 2, 2), (30, 30, 30), 0, 1,
     rotation_z(10, (1, 1, 1), (-20, 5, 0))),
]


def track_files():
    write_text_tracts("two.txt", TWO)
    for what, dim, voxel, trans in TRACK_WRITES:
        tool("convert", path("two.txt"), path("o.trk"), *set_options(dim, voxel, trans))
        check(os.path.getsize(path("o.trk")) == 1068, f"{what}: o.trk is 1068 bytes")
        trk = load_trk("o.trk")
        frame = own_frame(dim, voxel) if trans is None else np.asarray(trans, dtype=float)
        hdr = trk.header
        check(list(hdr["dimensions"]) == list(dim) and close(hdr["voxel_sizes"], voxel), f"{what}: header grid")
        check(close(hdr["voxel_to_rasmm"], frame), f"{what}: voxel-to-RAS matrix {hdr['voxel_to_rasmm'].tolist()}")
        check(hdr["voxel_order"] == "".join(nib.aff2axcodes(frame)).encode(), f"{what}: voxel order {hdr['voxel_order']}")
        check([len(s_) for s_ in trk.streamlines] == [2, 3], f"{what}: 2 and 3 points")
        for i, t in enumerate(TWO):
            check(close(trk.streamlines[i], world(frame, t), 1e-4), f"{what}: tract {i} where the set puts it")

    tool("sets", path("c.trk"), path("two.txt"), path("two.txt"), "--voxel", 2, 2, 2)
    check(os.path.getsize(path("c.trk")) == 1000 + 2 * (4 + 28 + 4 + 40), "cluster track file size")
    c = load_trk("c.trk")
    props = c.tractogram.data_per_streamline["properties"]
    check(list(props[:, 0]) == [0, 0, 1, 1], "nibabel reads the set index as the property")

    rng = np.random.default_rng(7)
    labels = [4, 9, 2]
    for what, to_ras, order, voxel, dim, scalars, props, trans in TRACK_READS:
        lines = [rng.uniform(-20, 30, size=(n, 3)).astype(np.float32) for n in (2, 5, 3)]
        header = {
            nib.streamlines.Field.VOXEL_SIZES: np.array(voxel, dtype=np.float32),
            nib.streamlines.Field.DIMENSIONS: np.array(dim, dtype=np.int16),
            nib.streamlines.Field.VOXEL_TO_RASMM: np.asarray(to_ras, dtype=np.float32),
            nib.streamlines.Field.VOXEL_ORDER: order,
        }
        dpp = {"s": [rng.uniform(size=(len(s_), scalars)).astype(np.float32) for s_ in lines]} if scalars else {}
        dps = {"p": np.array([[lab] + [0.5] * (props - 1) for lab in labels], dtype=np.float32)} if props else {}
        tg = nib.streamlines.Tractogram(lines, data_per_point=dpp, data_per_streamline=dps, affine_to_rasmm=np.eye(4))
        nib.streamlines.TrkFile(tg, header=header).save(path("nib.trk"))
        placed = list(load_trk("nib.trk").streamlines)
        # The track count left out ("not stored"): the records run to the end of the file.
        raw = bytearray(open(path("nib.trk"), "rb").read())
        raw[988:992] = struct.pack("<i", 0)
        open(path("nib0.trk"), "wb").write(raw)
        frame = own_frame(dim, voxel) if trans is None else np.asarray(trans, dtype=float)
        for name in ("nib.trk", "nib0.trk"):
            tracts, got_labels = dump(name, *set_options(dim, voxel, trans))
            check(len(tracts) == 3, f"{what} ({name}): three tracts")
            for i in range(min(3, len(tracts))):
                check(close(world(frame, tracts[i]), placed[i], 1e-3), f"{what} ({name}): tract {i} where nibabel puts it")
            check(got_labels == (labels if props == 1 else []), f"{what} ({name}): labels {got_labels}")


def refused_voxel_orders():
    """Track files whose voxel order names no axes: nibabel refuses them, and so does the toolkit,
    with the reason, rather than taking the matrix's own order."""
    lines = [np.array([[1, 2, 3], [4, 5, 6]], dtype=np.float32)]
    header = {nib.streamlines.Field.VOXEL_SIZES: np.array((2, 2, 2), dtype=np.float32),
              nib.streamlines.Field.DIMENSIONS: np.array((10, 10, 10), dtype=np.int16),
              nib.streamlines.Field.VOXEL_TO_RASMM: np.diag([2.0, 2.0, 2.0, 1.0]).astype(np.float32),
              nib.streamlines.Field.VOXEL_ORDER: b"RAS"}
    tg = nib.streamlines.Tractogram(lines, affine_to_rasmm=np.eye(4))
    nib.streamlines.TrkFile(tg, header=header).save(path("vo.trk"))
    raw = bytearray(open(path("vo.trk"), "rb").read())
    for order, shown in ((b"XYZ\0", "XYZ"), (b"\xff\xff\xff\0", "\\xff\\xff\\xff"), (b"LPSR", "LPSR")):
        raw[948:952] = order
        open(path("bad_order.trk"), "wb").write(raw)
        try:
            nib.streamlines.load(path("bad_order.trk"))
            refused = False
        except Exception:
            refused = True
        check(refused, f"nibabel refuses the voxel order {order!r}")
        r = subprocess.run([TOOL, "dump", path("bad_order.trk")], capture_output=True, text=True)
        check(r.returncode == 1 and r.stderr == f"tktool: cannot load {path('bad_order.trk')}: the voxel order \"{shown}\" "
              "is not three of R/L, A/P, S/I, each axis once\n", f"voxel order {order!r}: {r.stderr!r}")
    raw[948:952] = b"ras\0"
    open(path("lower.trk"), "wb").write(raw)
    tracts, _ = dump("lower.trk", "--dim", 10, 10, 10, "--voxel", 2, 2, 2, "--trans",
                     *[repr(float(v)) for v in np.diag([2.0, 2.0, 2.0, 1.0]).reshape(-1)])
    placed = list(nib.streamlines.load(path("lower.trk")).streamlines)
    check(len(tracts) == 1 and close(np.asarray(tracts[0]).reshape(-1, 3) * 2, placed[0], 1e-4),
          "a voxel order in lower case reads as nibabel reads it")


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
    # Signed cluster labels and a string among the matrices: the labels stay signed, the string is
    # passed over.
    scipy.io.savemat(path("sp2.mat"), {"descrip": "tracts of one run", "tracts": pts,
                                       "length": np.array([[1, 3]], dtype=np.int32),
                                       "cluster": np.array([[-3, 2147483647]], dtype=np.int32)}, format="4")
    tracts, labels = dump("sp2.mat")
    check(tracts == [[0, 1, 2], [3, 4, 5, 6, 7, 8, 9, 10, 11]], "scipy tracts beside a string read back")
    check(labels == [-3, 2147483647], f"scipy int32 cluster labels read back signed: {labels}")
    with open(path("sp.mat"), "rb") as f, gzip.open(path("sp.mat.gz"), "wb") as g:
        g.write(f.read())
    tracts, labels = dump("sp.mat.gz")
    check(len(tracts) == 2 and labels == [5, 6], "gzip-compressed MAT file read back")
    scipy.io.savemat(path("bad.mat"), {"tracts": pts, "length": np.array([[2, 3]], dtype=np.int32)}, format="4")
    tool("dump", path("bad.mat"), expect=1)


def world_of_voxels(img, mask):
    """World coordinates (nibabel's) of the voxels where mask holds."""
    return nib.affines.apply_affine(img.affine, np.argwhere(mask))


def toolkit_voxels(frame, points_world, scale=1):
    """The set's voxels (times scale) that world points lie at, as rounded integers, and how far the
    points are from whole voxels."""
    v = nib.affines.apply_affine(np.linalg.inv(frame), points_world) * scale
    return np.rint(v).astype(int), (np.abs(v - np.rint(v)).max() if len(v) else 0.0)


D_TRACTS = [[1, 2, 3, 1.2, 2, 3, 2, 2, 3], [1, 2, 3, 4, 4, 4], [3, 0, 0, 3, 0, 0.2]]

# Density images: every count nibabel finds lies at the world position of the set's voxel it counts.
DENSITY = [
    ("own frame", (5, 6, 7), (2, 3, 4), None, False),
    ("own frame, refined", (5, 6, 7), (2, 3, 4), None, True),
    ("a transform", (5, 6, 7), (2, 3, 4), rotation_z(0, (2, 3, 4), (-5, 6, -7)), False),
    ("an oblique transform, refined", (5, 6, 7), (2, 2, 2), rotation_z(20, (2, 2, 2), (1, 2, 3)), True),
]


def expected_counts(tracts, dim, scale):
    counts = {}
    for t in tracts:
        seen = {tuple(int(np.floor(c * scale + 0.5)) for c in t[k:k + 3]) for k in range(0, len(t), 3)}
        for v in seen:
            if all(0 <= v[a] < dim[a] * scale for a in range(3)):
                counts[v] = counts.get(v, 0) + 1
    return counts


def nifti_images():
    write_text_tracts("d.txt", D_TRACTS)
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
    for what, dim, voxel, trans, refine in DENSITY:
        scale = 4 if refine else 1
        for name in ("e.nii", "e.nii.gz"):
            tool("density", path("d.txt"), path(name), *set_options(dim, voxel, trans), *(["--refine"] if refine else []))
            img = nib.load(path(name))
            h = img.header
            check(img.shape == tuple(d * scale for d in dim), f"{what} {name}: shape {img.shape}")
            check(h.get_data_dtype() == np.int32 and int(h["sform_code"]) == 1, f"{what} {name}: int32, sform")
            check(close(h["pixdim"][1:4], np.array(voxel) / scale), f"{what} {name}: pixdim")
            data = np.asanyarray(img.dataobj)
            frame = own_frame(dim, voxel) if trans is None else np.asarray(trans, dtype=float)
            where = data > 0
            voxels, off = toolkit_voxels(frame, world_of_voxels(img, where), scale)
            got = {tuple(v): int(c) for v, c in zip(voxels, data[where])}
            check(off < 1e-3, f"{what} {name}: counted voxels {off} from the set's voxels")
            check(got == expected_counts(D_TRACTS, dim, scale), f"{what} {name}: counts at the set's voxels")


# Region masks the toolkit writes: nibabel finds the region's voxels where the frame puts them.
REGION_WRITES = [
    ("own frame", (20, 19, 18), (1, 2, 3), None),
    ("a transform", (20, 19, 18), (1, 2, 3), np.diag([1.0, 2.0, 3.0, 1.0])),
    ("an oblique transform", (16, 17, 18), (1.5, 1.5, 2), rotation_z(-35, (1.5, 1.5, 2), (10, 0, -3))),
]


def ball(dim, centre, radius):
    return {(x, y, z) for x in range(dim[0]) for y in range(dim[1]) for z in range(dim[2])
            if (x - centre[0]) ** 2 + (y - centre[1]) ** 2 + (z - centre[2]) ** 2 <= radius ** 2}


# Masks nibabel writes on the set's grid, each holding the same ball: the toolkit reads the points
# that nibabel's reorientation of the array to the frame's axes gives (on the grid), or those whose
# world position falls into a mask voxel (another grid, resampled through both affines).
def region_reads():
    dim, voxel = (12, 10, 8), (2, 2, 2)
    mask = np.zeros(dim, dtype=np.uint8)
    for p in ball(dim, (3, 6, 2), 2):
        mask[p] = 1
    lps = own_frame(dim, voxel)
    ras = nib.orientations.inv_ornt_aff(ornt_transform(io_orientation(lps), io_orientation(np.eye(4))), dim)
    cases = [
        ("sform in the frame's axes", mask, lps, "sform", None),
        ("sform RAS", apply_orientation(mask, ornt_transform(io_orientation(lps), io_orientation(np.eye(4)))),
         lps @ ras, "sform", None),
        ("qform only, LAS", mask[:, ::-1, :], np.diag([-2.0, 2.0, 2.0, 1.0]), "qform", None),
        ("no form: Analyze's convention", mask[:, ::-1, :], None, "none", None),
        ("Analyze pair", mask[:, ::-1, :], None, "analyze", None),
        ("axes exchanged", np.ascontiguousarray(mask.transpose(1, 0, 2)), np.array(
            [[0, -2.0, 0, 0], [-2.0, 0, 0, 0], [0, 0, 2.0, 0], [0, 0, 0, 1]]), "sform", None),
        ("on the frame of a transform", mask, rotation_z(0, voxel, (-4, 5, 6)), "sform", rotation_z(0, voxel, (-4, 5, 6))),
        ("another grid, resampled", np.kron(mask, np.ones((2, 2, 2), dtype=np.uint8)),
         rotation_z(0, (1, 1, 1), (-0.5, -0.5, -0.5)), "sform", np.diag([2.0, 2.0, 2.0, 1.0])),
    ]
    # Analyze pairs whose origin field places them (nibabel's Spm2AnalyzeImage, which nib.load gives
    # for a pair without NIfTI magic): on the set's grid and resampled through a transform.
    origin_grid = np.zeros((7, 6, 5), dtype=np.uint8)
    origin_grid[2, 3, 1] = origin_grid[5, 1, 4] = 1
    cases += [
        ("Analyze pair with an origin, on the grid", mask[:, ::-1, :], (4, 5, 6), "spm", None),
        ("Analyze pair with an origin, resampled", origin_grid, (4, 5, 6), "spm", rotation_z(0, voxel, (-12, -9, -7))),
        ("Analyze pair with an origin, big-endian", origin_grid, (4, 5, 6), "spm>", rotation_z(0, voxel, (-12, -9, -7))),
    ]
    for what, data, affine, form, trans in cases:
        name = "rr.hdr" if form in ("analyze", "spm", "spm>") else "rr.nii"
        if form == "analyze":
            img = nib.AnalyzeImage(data, None)
        elif form.startswith("spm"):
            img = nib.Spm2AnalyzeImage(data, None, header=nib.Spm2AnalyzeHeader(endianness=form[3:] or "<"))
            img.header.set_zooms(voxel)
            img.header["origin"][:3] = affine
        else:
            img = nib.Nifti1Image(data, None)
            img.set_qform(affine if form == "qform" else None, code=1 if form == "qform" else 0)
            img.set_sform(affine if form == "sform" else None, code=1 if form == "sform" else 0)
        nib.save(img, path(name))
        back = nib.load(path(name))
        frame = lps if trans is None else np.asarray(trans, dtype=float)
        if back.shape == dim or back.shape == tuple(np.array(dim)[[1, 0, 2]]):
            turned = apply_orientation(np.asanyarray(back.dataobj), ornt_transform(io_orientation(back.affine),
                                                                                   io_orientation(frame)))
            want = {tuple(int(c) for c in p) for p in np.argwhere(turned)}
        else:
            inside = set()
            to_image = np.linalg.inv(back.affine) @ frame
            arr = np.asanyarray(back.dataobj)
            for p in np.ndindex(*dim):
                q = np.floor(nib.affines.apply_affine(to_image, p) + 0.5).astype(int)
                if np.all(q >= 0) and np.all(q < arr.shape) and arr[tuple(q)]:
                    inside.add(p)
            want = inside
        if form.startswith("spm"):
            check(isinstance(back, nib.Spm2AnalyzeImage) and back.affine[0, 3] != own_frame(data.shape, voxel)[0, 3],
                  f"{what}: nibabel places the pair by its origin")
        out = tool("readregion", path(name), *set_options(dim, voxel, trans))
        got = {tuple(int(v) for v in line.split()) for line in out.splitlines()}
        check(got == want and len(got) > 0, f"region read, {what}: {len(got)} points, {len(want)} wanted")

    # A mask of the set's dimensions is taken voxel for voxel (the grids' rule), and one whose affine
    # puts it elsewhere is reported: nibabel's mask moved 2 voxels along x reads as the aligned one,
    # with a line saying how far its affine has it.
    for what, shift, note in (("aligned", 0.0, False), ("moved 2 voxels", 4.0, True)):
        moved = lps.copy()
        moved[0, 3] += shift
        nib.save(nib.Nifti1Image(mask, moved), path("rm.nii"))
        r = subprocess.run([TOOL, "readregion", path("rm.nii"), *map(str, set_options(dim, voxel, None))],
                           capture_output=True, text=True)
        got = {tuple(int(v) for v in line.split()) for line in r.stdout.splitlines()}
        check(r.returncode == 0 and got == {tuple(p) for p in np.argwhere(mask)}, f"same-size mask, {what}: voxel for voxel")
        said = f"tktool: {path('rm.nii')}: note: the image has the fibre volume's dimensions and is taken voxel for voxel, " \
               "though its affine places its voxels up to 2 voxels from the fibre volume's own frame"
        check((said in r.stderr) == note and (r.stderr == "") == (not note), f"same-size mask, {what}: {r.stderr!r}")


def region_files():
    out = tool("region", path("b.mat"), "0,0,0", "1,0,0", "0,1,0", "1,1,0", "0,0,1", "1,0,1", "0,1,1", "1,1,1",
               "--dim", 2, 2, 2)
    check(out.strip() == "8", "2x2x2 block has 8 points")
    check(os.path.getsize(path("b.mat")) == 76, "2x2x2 block MAT file is 76 bytes")
    m = scipy.io.loadmat(path("b.mat"))
    check(m["dimension"].tolist() == [[2, 2, 2]], "loadmat: dimension [[2, 2, 2]]")
    check(m["image"].shape == (1, 8) and m["image"].dtype == np.uint8 and (m["image"] == 255).all(),
          "loadmat: image of 8 bytes of 255")
    for what, dim, voxel, trans in REGION_WRITES:
        points = ball(dim, (10, 9, 8), 4)
        frame = own_frame(dim, voxel) if trans is None else np.asarray(trans, dtype=float)
        for name in ("s.nii", "s.nii.gz", "s.mat"):
            count = int(tool("region", path(name), "--sphere", 10, 9, 8, 4, *set_options(dim, voxel, trans)))
            check(count == len(points), f"{what} {name}: {count} points")
            if name.endswith("mat"):
                img = scipy.io.loadmat(path(name))["image"].reshape(-1)
                check(int((img == 255).sum()) == count, f"{what} {name}: {count} set voxels")
                continue
            img = nib.load(path(name))
            data = np.asanyarray(img.dataobj)
            check(img.shape == dim and data.dtype == np.uint8, f"{what} {name}: shape and type")
            check(close(img.header["pixdim"][1:4], voxel), f"{what} {name}: pixdim")
            check(int((data == 255).sum()) == count and int((data == 0).sum()) == data.size - count,
                  f"{what} {name}: nibabel counts {count} voxels of 255")
            voxels, off = toolkit_voxels(frame, world_of_voxels(img, data == 255))
            check(off < 1e-3 and {tuple(v) for v in voxels} == points, f"{what} {name}: the ball where the set has it")
        z = subprocess.run(["zcat", path("s.nii.gz")], capture_output=True)
        check(z.stdout == open(path("s.nii"), "rb").read(), f"{what}: zcat s.nii.gz equals s.nii")
    region_reads()


def run_overlay():
    """One tracking run: its track file and its density image overlay in nibabel. The run's tracts
    (voxel coordinates, as the text file keeps them) lie in nibabel's track file where the fibre
    volume's frame puts them; counting nibabel's points in nibabel's image grid gives the image."""
    W, H, D = 30, 16, 14
    x, y, z = np.meshgrid(np.arange(W), np.arange(H), np.arange(D), indexing="ij")
    tube = ((y - 8) ** 2 + (z - 7) ** 2) <= 9
    base = {
        "dimension": np.array([[W, H, D]], dtype=np.uint16),
        "voxel_size": np.array([[2, 2, 2]], dtype=np.float32),
        "odf_vertices": np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [-1, 0, 0], [0, -1, 0], [0, 0, -1]],
                                 dtype=np.float32).T,
        "fa0": np.where(tube, 0.6, 0.0).astype(np.float32).reshape(-1, order="F")[np.newaxis, :],
        "index0": np.zeros((1, W * H * D), dtype=np.int16),
    }
    cases = [("no transform", None), ("an oblique transform", rotation_z(25, (2, 2, 2), (-30, 12, -9)))]
    for what, trans in cases:
        fib = dict(base)
        if trans is not None:
            # The volume keeps the 16 values of "trans" in row order as they are stored; MAT v4 stores
            # a matrix by columns, so the matrix goes in transposed.
            fib["trans"] = np.asarray(trans, dtype=np.float32).T
        scipy.io.savemat(path("run.fib"), fib, format="4", appendmat=False)
        frame = own_frame((W, H, D), (2, 2, 2)) if trans is None else np.asarray(trans, dtype=float)
        for refine in (False, True):
            scale = 4 if refine else 1
            out = tool("track", path("run.fib"), path("run.trk"), path("run.nii.gz"), path("run.txt"),
                       "--fiber_count=60", *(["--refine"] if refine else []))
            trk, img = load_trk("run.trk"), nib.load(path("run.nii.gz"))
            run = [[float(v) for v in line.split()] for line in open(path("run.txt"))]
            check(len(trk.streamlines) == len(run) == int(out.split()[0]) > 0, f"run, {what}: {len(run)} tracts")
            largest = max(float(np.abs(world(frame, t) - s_).max()) for t, s_ in zip(run, trk.streamlines))
            check(largest < 0.01, f"run, {what}: track file points {largest} mm from the run's")
            # nibabel's points in nibabel's image grid, counted as the density counts them.
            to_image = np.linalg.inv(img.affine)
            counts = np.zeros(img.shape, dtype=np.int64)
            for s_ in trk.streamlines:
                v = nib.affines.apply_affine(to_image, s_)
                seen = {tuple(c) for c in np.floor(v + 0.5).astype(int) if np.all(c >= 0) and np.all(c < img.shape)}
                for c in seen:
                    counts[c] += 1
            data = np.asanyarray(img.dataobj)
            check(np.array_equal(counts, data), f"run, {what}, refine {refine}: nibabel's points counted in "
                                                f"nibabel's grid give the density image ({int(np.abs(counts - data).sum())} off)")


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

    # Subject files rewritten by scipy: as they are they build a database; with the ODF block a row
    # short, with a value that is not a number, or with an ODF too few, they are refused with the
    # block and the file named.
    with gzip.open(os.path.join(d, "subject0.fib.gz")) as g:
        subject = {k: v for k, v in scipy.io.loadmat(g).items() if not k.startswith("__")}
    template = os.path.join(d, "template.fib.gz")
    odf = subject["odf0"]
    nan = odf.copy()
    nan[2, 7] = np.nan
    variants = [
        ("as written", odf, None),
        ("a row short", odf[:-1], "odf0 has 5 rows, but an ODF of the template has 6 values, in "),
        ("a value that is not a number", nan, "odf0 holds a value that is not a finite number, in "),
        ("an ODF too few", odf[:, :-1], f"the ODF blocks hold {odf.shape[1] - 1} ODFs for the {odf.shape[1]} voxels "
                                        "of the subject's fa0, in "),
    ]
    for what, block, error in variants:
        name = path("s_" + what.replace(" ", "_") + ".fib")
        scipy.io.savemat(name, dict(subject, odf0=block.astype(np.float32)), format="4", appendmat=False)
        r = subprocess.run([TOOL, "database", template, path("db_out.fib"), name], capture_output=True, text=True)
        if error is None:
            check(r.returncode == 0 and r.stdout.strip() == "1", f"subject file {what}: {r.returncode} {r.stderr!r}")
        else:
            check(r.returncode == 1 and r.stderr == f"tktool: {error}{name}\n", f"subject file {what}: {r.stderr!r}")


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
    for part in (track_files, refused_voxel_orders, mat_files, nifti_images, region_files, run_overlay,
                 connectometry_files, failures):
        part()
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
