#!/usr/bin/python3
"""Writes the tracking tests' volumes and region images with independent writers: scipy's MAT v4
writer (savemat format '4'), Python's gzip and bz2 modules, and nibabel. Expected figures that the
tests compare with (numpy counts, sums) go to expected.txt as "key value" lines.

    make_fixtures.py OUTDIR
"""
import bz2
import gzip
import os
import sys

import nibabel as nib
import numpy as np
import scipy.io

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
expected = {}

AXES = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [-1, 0, 0], [0, -1, 0], [0, 0, -1]], dtype=np.float32).T  # 3 x 6


def voxel_image(a):
    """A (w, h, d) array as the 1 x N row the volume stores, x fastest."""
    return np.asarray(a).reshape(-1, order='F')[np.newaxis, :]


def save_fib(name, d, forms=('',)):
    path = os.path.join(out, name)
    scipy.io.savemat(path, d, format='4', appendmat=False)
    raw = open(path, 'rb').read()
    if '.gz' in forms:
        with gzip.open(path + '.gz', 'wb') as f:
            f.write(raw)
    if '.bin' in forms:
        with open(path + '.bin', 'wb') as f:
            f.write(bz2.compress(raw))


# (a) a straight tube along x: 40 x 20 x 20 voxels of 2 mm, fa0 0.6 within 3 voxels of (y, z) = (10, 10).
W, H, D = 40, 20, 20
x, y, z = np.meshgrid(np.arange(W), np.arange(H), np.arange(D), indexing='ij')
tube = ((y - 10) ** 2 + (z - 10) ** 2) <= 9
fa0 = np.where(tube, 0.6, 0.0).astype(np.float32)
save_fib('tube.fib', {
    'dimension': np.array([[W, H, D]], dtype=np.uint16),
    'voxel_size': np.array([[2, 2, 2]], dtype=np.float32),
    'odf_vertices': AXES,
    'fa0': voxel_image(fa0),
    'index0': voxel_image(np.zeros((W, H, D), dtype=np.int16)),
    'gfa': voxel_image(np.where(tube, 0.3, 0.0).astype(np.float64)),
}, forms=('.gz', '.bin'))
expected['tube_voxels'] = int(np.count_nonzero(tube))

# (a') the same tube, everything below any anisotropy threshold: no start point can succeed.
save_fib('flat.fib.gz.tmp', {
    'dimension': np.array([[W, H, D]], dtype=np.uint16),
    'voxel_size': np.array([[2, 2, 2]], dtype=np.float32),
    'odf_vertices': AXES,
    'fa0': voxel_image(np.where(tube, 0.01, 0.0).astype(np.float32)),
    'index0': voxel_image(np.zeros((W, H, D), dtype=np.int16)),
})
raw = open(os.path.join(out, 'flat.fib.gz.tmp'), 'rb').read()
with gzip.open(os.path.join(out, 'flat.fib.gz'), 'wb') as f:
    f.write(raw)
os.remove(os.path.join(out, 'flat.fib.gz.tmp'))

# (b) a crossing: fibre 0 along x in a band of y, fibre 1 along y in a band of x (both where they meet).
cx = (abs(y - 10) <= 2) & (abs(z - 10) <= 2)
cy = (abs(x - 20) <= 2) & (abs(z - 10) <= 2)
f0 = np.where(cx | cy, 0.5, 0.0).astype(np.float32)
i0 = np.where(cx, 0, 1).astype(np.int16)
f1 = np.where(cx & cy, 0.4, 0.0).astype(np.float32)
i1 = np.ones((W, H, D), dtype=np.int16)
save_fib('crossing.fib', {
    'dimension': np.array([[W, H, D]], dtype=np.uint16),
    'odf_vertices': AXES,
    'fa0': voxel_image(f0), 'fa1': voxel_image(f1),
    'index0': voxel_image(i0), 'index1': voxel_image(i1),
})

# (c) an arc: directions tangent to circles about (20, 20) in each z plane, given as "dir0" vectors.
AW, AH, AD = 40, 40, 6
ax_, ay_, az_ = np.meshgrid(np.arange(AW), np.arange(AH), np.arange(AD), indexing='ij')
r = np.hypot(ax_ - 20.0, ay_ - 20.0)
ring = (abs(r - 12.0) <= 2.0) & (az_ >= 1) & (az_ <= 4)
tx = np.where(r > 0, -(ay_ - 20.0) / np.maximum(r, 1e-9), 1.0)
ty = np.where(r > 0, (ax_ - 20.0) / np.maximum(r, 1e-9), 0.0)
dirs = np.stack([tx, ty, np.zeros_like(tx)], axis=0).astype(np.float32)  # 3 x w x h x d
dir0 = np.stack([voxel_image(dirs[k])[0] for k in range(3)], axis=0)  # 3 x N, column v = direction of voxel v
save_fib('arc.fib', {
    'dimension': np.array([[AW, AH, AD]], dtype=np.uint16),
    'fa0': voxel_image(np.where(ring, 0.7, 0.0).astype(np.float32)),
    'index0': voxel_image(np.zeros((AW, AH, AD), dtype=np.int16)),
    'dir0': dir0,
})

# (d) a plain scalar image only.
save_fib('image_only.fib', {
    'dimension': np.array([[4, 3, 2]], dtype=np.uint16),
    'image': np.arange(24, dtype=np.float32)[np.newaxis, :],
})

# (e) subjects (one value per fibre and voxel of FA0 above 0), names and R2.
save_fib('subjects.fib', {
    'dimension': np.array([[4, 3, 2]], dtype=np.uint16),
    'fa0': np.linspace(0, 1, 24, dtype=np.float32)[np.newaxis, :],
    'index0': np.zeros((1, 24), dtype=np.int16),
    'subject0': np.ones((1, 23), dtype=np.float32), 'subject1': np.ones((1, 23), dtype=np.float32) * 2,
    'subject2': np.ones((1, 23), dtype=np.float32) * 3, 'subject3': np.ones((1, 23), dtype=np.float32) * 4,
    'subject_names': np.frombuffer(b'alpha\nbeta\ngamma\ndelta\n', dtype=np.uint8)[np.newaxis, :],
    'R2': np.array([[0.1, 0.2, 0.3, 0.4]], dtype=np.float32),
})

# (f) three fibres with further indices, extra images and ODF blocks.
N = 24
three = {'dimension': np.array([[4, 3, 2]], dtype=np.uint16), 'odf_vertices': AXES}
for k in range(3):
    three['fa%d' % k] = np.full((1, N), 0.5 - 0.1 * k, dtype=np.float32)
    three['index%d' % k] = np.full((1, N), k, dtype=np.int16)
for k in range(3):
    three['nqa%d' % k] = np.full((1, N), 0.25, dtype=np.float32)
three['partial0'] = np.full((1, N), 0.1, dtype=np.float32)
three['fa10'] = np.full((1, N), 0.2, dtype=np.float32)
three['odf5'] = np.ones((1, 9), dtype=np.float32)
three['odf12'] = np.ones((1, 6), dtype=np.float32)
three['odf05'] = np.ones((1, N), dtype=np.float32)
three['gfa'] = np.zeros((1, N), dtype=np.float32)
three['notvoxels'] = np.zeros((1, N + 1), dtype=np.float32)
save_fib('extras.fib', three)

# A region in MAT v4 with doubles: 0.5 converts to 0 (outside), 1.5 to 1 (inside).
img = np.zeros((W, H, D))
img[5, 6, 7] = 1.5
img[8, 9, 10] = 0.5
img[1, 2, 3] = -3
scipy.io.savemat(os.path.join(out, 'region.mat'), {
    'dimension': np.array([[W, H, D]], dtype=np.float64),
    'image': voxel_image(img),
}, format='4', appendmat=False)
scipy.io.savemat(os.path.join(out, 'region_text.mat'), {
    'descrip': 'drawn by hand',
    'dimension': np.array([[W, H, D]], dtype=np.int32),
    'image': voxel_image(img).astype(np.int32),
}, format='4', appendmat=False)
scipy.io.savemat(os.path.join(out, 'noimage.mat'), {
    'dimension': np.array([[W, H, D]], dtype=np.float64),
}, format='4', appendmat=False)

# NIfTI / Analyze regions on the tube's grid, with chosen affines.
def nifti(name, data, affine, cls=nib.Nifti1Image, dtype=None, endianness=None):
    hdr = cls.header_class(endianness=endianness) if endianness else None
    im = cls(data, affine, header=hdr)
    if dtype is not None:
        im.set_data_dtype(dtype)
    nib.save(im, os.path.join(out, name))


region = np.zeros((W, H, D), dtype=np.uint8)
region[3, 0, 0] = 1
region[10, 4, 5] = 1
region[30, 12, 15] = 1
expected['region_points'] = int(np.count_nonzero(region))
flip_rows = np.diag([-2.0, 2.0, 2.0, 1.0])
nifti('rows_flipped.nii', region, flip_rows)
nifti('as_is.nii', region, np.diag([-2.0, -2.0, 2.0, 1.0]))
nifti('both_flipped.nii.gz', region, np.diag([2.0, 2.0, 2.0, 1.0]))
# Resampling: image voxel (10, 10, 10) of a 20^3 grid, affine diag(2) + (10, 20, 30).
small = np.zeros((20, 20, 20), dtype=np.int16)
small[10, 10, 10] = 7
shift = np.diag([2.0, 2.0, 2.0, 1.0])
shift[:3, 3] = [10, 20, 30]
nifti('resample.nii.gz', small, shift)
nifti('singular.nii', small, np.eye(4))
with open(os.path.join(out, 'singular.nii'), 'r+b') as f:  # every affine row 0: no inverse
    f.seek(280)
    f.write(bytes(48))

# Each data type, 4 x 3 x 2, values 0..23 (with negatives where the type has them), both byte orders.
vals = np.arange(24).reshape((4, 3, 2), order='F')
types = {2: np.uint8, 4: np.int16, 8: np.int32, 16: np.float32, 64: np.float64, 256: np.int8, 512: np.uint16,
         768: np.uint32}
for code, dt in types.items():
    data = vals.astype(dt)
    if np.issubdtype(dt, np.signedinteger) or np.issubdtype(dt, np.floating):
        data = (vals - 5).astype(dt)
    nifti('dt%d.nii' % code, data, np.eye(4))
    nifti('dt%d_be.nii' % code, data, np.eye(4), endianness='>')
    expected['dt%d_sum' % code] = float(np.asarray(data, dtype=np.float64).sum())
nifti('pair.img', vals.astype(np.int16), np.eye(4), cls=nib.Nifti1Pair)
nifti('analyze.img', vals.astype(np.int16), np.eye(4), cls=nib.AnalyzeImage)
nifti('analyze_be.img', vals.astype(np.int16), np.eye(4), cls=nib.AnalyzeImage, endianness='>')
four = np.arange(4 * 3 * 2 * 5, dtype=np.float32).reshape((4, 3, 2, 5), order='F')
nifti('four_d.nii', four, np.eye(4))
expected['four_d_sum'] = float(four[..., 0].sum())

# Orientation on the tube's grid (no transform: the library's frame runs x to the left, y to the back,
# z up). Each image holds the same region in another layout; the points the library must find are
# what nibabel's own reorientation of the array gives, as linear voxel indices of the grid.
from nibabel.orientations import apply_orientation, io_orientation, ornt_transform

LPS = np.array([[0, -1], [1, -1], [2, 1]])


def expected_points(key, path, ref=LPS):
    im = nib.load(os.path.join(out, path))
    data = np.asanyarray(im.get_fdata())
    turned = apply_orientation(data, ornt_transform(io_orientation(im.affine), ref))
    assert turned.shape == (W, H, D), (path, turned.shape)
    idx = sorted(int(v) for v in np.ravel_multi_index(np.nonzero(turned), turned.shape, order='F'))
    expected[key + '_count'] = len(idx)
    for i, v in enumerate(idx):
        expected['%s_%d' % (key, i)] = v


las = np.diag([-2.0, 2.0, 2.0, 1.0])
las[:3, 3] = [40, -20, -20]
im = nib.Nifti1Image(region, None)
im.set_qform(las, code=1)
im.set_sform(None, code=0)
nib.save(im, os.path.join(out, 'qform_only.nii'))
expected_points('qform_only', 'qform_only.nii')
im = nib.Nifti1Image(region, None)
im.set_qform(None, code=0)
im.set_sform(None, code=0)
nib.save(im, os.path.join(out, 'no_codes.nii'))
expected_points('no_codes', 'no_codes.nii')
nifti('analyze_mask.img', region, None, cls=nib.AnalyzeImage)
expected_points('analyze_mask', 'analyze_mask.hdr')
# The grid stored with x and y exchanged: voxel axis 0 runs to the front, axis 1 to the left.
swapped = np.ascontiguousarray(region.transpose(1, 0, 2))
nifti('permuted.nii', swapped, np.array([[0, -2.0, 0, 0], [2.0, 0, 0, 0], [0, 0, 2.0, 0], [0, 0, 0, 1]]))
expected_points('permuted', 'permuted.nii')
# Scaled values: stored 1 everywhere and 2 in the region, read as stored - 1 (scl_slope 1, scl_inter
# -1), so only the region's voxels are not 0; an int16 volume with slope 0.5 and intercept 3.
levels = (region + 1).astype(np.uint8)
nifti('scaled_region.nii', levels, np.diag([2.0, 2.0, 2.0, 1.0]))


def patch_scaling(name, slope, inter, big=False):
    with open(os.path.join(out, name), 'r+b') as f:
        f.seek(112)
        f.write(np.array([slope, inter], dtype='>f4' if big else '<f4').tobytes())


patch_scaling('scaled_region.nii', 1.0, -1.0)
expected_points('scaled_region', 'scaled_region.nii')
for name, big in (('scaled.nii', False), ('scaled_be.nii', True)):
    nifti(name, (vals - 5).astype(np.int16), np.eye(4), endianness='>' if big else None)
    patch_scaling(name, 0.5, 3.0, big)
    expected[name.replace('.nii', '_sum')] = float(nib.load(os.path.join(out, name)).get_fdata().sum())

# Analyze pairs whose origin field (bytes 253-258, SPM's) places them, as nibabel's Spm2AnalyzeImage
# reads it: resampled onto the tube's grid through its transform diag(2) - (40, 20, 20), the points
# are the tube voxels whose world position falls into a marked voxel of the image. Both byte orders;
# an origin far outside the grid is passed over (the grid is then centred).
ORIGIN_TRANSFORM = np.diag([2.0, 2.0, 2.0, 1.0])
ORIGIN_TRANSFORM[:3, 3] = [-40, -20, -20]
marked = np.zeros((11, 9, 7), dtype=np.uint8)
marked[3, 4, 5] = 1
marked[5, 6, 2] = 1
marked[10, 0, 6] = 1


def resampled_points(key, path, transform):
    im = nib.load(os.path.join(out, path))
    assert isinstance(im, nib.Spm2AnalyzeImage), type(im)
    data = np.asanyarray(im.dataobj)
    to_image = np.linalg.inv(im.affine) @ transform
    grid = np.stack(np.meshgrid(np.arange(W), np.arange(H), np.arange(D), indexing='ij'), axis=-1).reshape(-1, 3)
    q = np.floor(nib.affines.apply_affine(to_image, grid) + 0.5).astype(int)
    inside = np.all((q >= 0) & (q < np.array(data.shape)), axis=1)
    hit = np.zeros(len(grid), dtype=bool)
    hit[inside] = data[tuple(q[inside].T)] != 0
    idx = sorted(int(v) for v in np.ravel_multi_index(tuple(grid[hit].T), (W, H, D), order='F'))
    expected[key + '_count'] = len(idx)
    for i, v in enumerate(idx):
        expected['%s_%d' % (key, i)] = v


for name, origin, endian in (('origin_mask', (4, 5, 6), '<'), ('origin_mask_be', (4, 5, 6), '>'),
                             ('origin_far', (30, 5, 6), '<')):
    im = nib.Spm2AnalyzeImage(marked, None, header=nib.Spm2AnalyzeHeader(endianness=endian))
    im.header.set_zooms((2, 2, 2))
    im.header['origin'][:3] = origin
    nib.save(im, os.path.join(out, name + '.hdr'))
    resampled_points(name, name + '.hdr', ORIGIN_TRANSFORM)
assert expected['origin_mask_count'] == 3 and expected['origin_far_count'] > 0
# The affine nibabel gives an Analyze header of 11 x 9 x 7 voxels of 2 x 3 x 4 mm for each origin
# field: used when set and within (-size, 2 x size) on every axis, else the grid is centred.
ORIGINS = [(0, 0, 0), (4, 5, 6), (-10, 5, 6), (-11, 5, 6), (21, 5, 6), (22, 5, 6), (0, 5, 0), (4, 5, 14)]
for n, origin in enumerate(ORIGINS):
    h = nib.Spm2AnalyzeHeader()
    h.set_data_shape((11, 9, 7))
    h.set_zooms((2, 3, 4))
    h['origin'][:3] = origin
    for k, v in enumerate(h.get_best_affine()[:3].reshape(-1)):
        expected['origin_affine_%d_%d' % (n, k)] = float(v)
    for k in range(3):
        expected['origin_affine_%d_origin%d' % (n, k)] = origin[k]

# Masks on the tube's grid: one whose affine is the library's own frame of that grid (x to the left,
# y to the back, voxel (39, 19, 0) at the origin), and the same moved 4 mm (2 voxels) along x. Both
# are taken voxel for voxel (the grids agree); the moved one is reported.
own = np.array([[-2.0, 0, 0, 78], [0, -2.0, 0, 38], [0, 0, 2.0, 0], [0, 0, 0, 1]])
nifti('aligned.nii', region, own)
moved = own.copy()
moved[0, 3] += 4
nifti('moved.nii', region, moved)

# MAT v4 from scipy with signed 32-bit values and string matrices among the numbers.
save_fib('signed.fib', {
    'dimension': np.array([[4, 3, 2]], dtype=np.uint16),
    'fa0': np.linspace(0, 1, 24, dtype=np.float32)[np.newaxis, :],
    'index0': np.zeros((1, 24), dtype=np.int16),
    'descrip': 'a string between the numbers',
    'labels': np.array([[-5, 7, -2147483648, 2147483647]], dtype=np.int32),
    'names': np.array(['ab', 'cd']),
})

with open(os.path.join(out, 'expected.txt'), 'w') as f:
    for k, v in expected.items():
        f.write('%s %r\n' % (k, v))
open(os.path.join(out, 'stamp'), 'w').write('ok\n')
