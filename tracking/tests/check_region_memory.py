#!/usr/bin/python3
"""What a region image costs, measured from outside: the peak resident size of each child (tktool's
readregion and a tracking call through trk_cli) against the same child given a small image.

A 255 KB gzip file (Python's zlib) whose header (nibabel's) claims 640^3 voxels is refused from its
header, before its data are read, and costs nothing; a 256^3 image (16 Mi voxels) resampled onto a
64^3 grid costs about a byte a voxel; a 256^3 image on a grid of its own dimensions is turned to
the grid's axes as it is read, at a few MiB whatever its size. The points are those nibabel finds.
Under a sanitizer (--sanitized) the sizes are not compared (its shadow memory and quarantine grow
with every allocation), the refusals and points are.

    check_region_memory.py TKTOOL TRK_CLI LIBRARY [--sanitized]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

import nibabel as nib
import numpy as np
import scipy.io
from nibabel.orientations import apply_orientation, io_orientation, ornt_transform

tktool, trk_cli, library = sys.argv[1:4]
sanitized = '--sanitized' in sys.argv
scratch = tempfile.mkdtemp(prefix='region-memory-')
failures = []
MiB = 1 << 20


def expect(what, ok):
    if not ok:
        failures.append(what)


# A child's peak resident size counts the pages of the process it was forked from (the kernel carries
# them over the exec), so each tool is started by a small helper process rather than by this one,
# which holds nibabel, numpy and their arrays.
LAUNCH = """
import os, sys
out = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
err = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
pid = os.fork()
if pid == 0:
    os.dup2(out, 1)
    os.dup2(err, 2)
    os.execv(sys.argv[3], sys.argv[3:])
_, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
"""


def run(args):
    """Exit status, standard output, standard error and peak resident bytes of one child."""
    out_path, err_path = os.path.join(scratch, 'out.txt'), os.path.join(scratch, 'err.txt')
    helper = subprocess.run(['/usr/bin/python3', '-S', '-c', LAUNCH, out_path, err_path] + [str(a) for a in args],
                            capture_output=True, text=True, check=True)
    code, kib = (int(v) for v in helper.stdout.split())
    return code, open(out_path).read(), open(err_path).read(), kib * 1024


def path(name):
    return os.path.join(scratch, name)


def write_claiming_gzip(name, shape, affine):
    """A NIfTI header claiming `shape` uint8 voxels, followed by that many zeros, gzip-compressed by
    zlib a MiB at a time (what is written never sits in memory whole)."""
    hdr = nib.Nifti1Header()
    hdr.set_data_shape(shape)
    hdr.set_data_dtype(np.uint8)
    hdr.set_sform(affine, code=1)
    hdr['vox_offset'] = 352
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    left = int(np.prod(shape))
    zeros = bytes(MiB)
    with open(path(name), 'wb') as f:
        f.write(packer.compress(hdr.binaryblock + bytes(4)))
        while left > 0:
            f.write(packer.compress(zeros[:min(left, MiB)]))
            left -= MiB
        f.write(packer.flush())
    return os.path.getsize(path(name))


def points(stdout):
    return {tuple(int(v) for v in line.split()) for line in stdout.splitlines()}


def check_cost(what, peak, baseline, bound):
    print(f'{what}: peak {peak / MiB:.1f} MiB, the small image\'s {baseline / MiB:.1f} MiB')
    if sanitized:
        return
    expect(f'{what}: peak {peak / MiB:.1f} MiB, {((peak - baseline) / MiB):.1f} MiB above the small image\'s '
           f'{baseline / MiB:.1f} MiB (at most {bound / MiB:.1f})', peak - baseline <= bound)


def ball(shape, centre, radius):
    g = np.indices(shape)
    return (sum((g[k] - centre[k]) ** 2 for k in range(3)) <= radius ** 2).astype(np.uint8)


# The fibre grids: 40 x 20 x 20 with a transform (2 mm, centred near the origin), and 64^3 of 4 mm.
fibre = np.diag([2.0, 2.0, 2.0, 1.0])
fibre[:3, 3] = [-40, -20, -20]
coarse = np.diag([4.0, 4.0, 4.0, 1.0])
coarse[:3, 3] = [-128, -128, -128]


def trans_options(m):
    return ['--trans'] + [repr(float(v)) for v in m.reshape(-1)]


small = np.zeros((8, 8, 8), dtype=np.uint8)
small[4, 4, 4] = 1
nib.save(nib.Nifti1Image(small, np.diag([2.0, 2.0, 2.0, 1.0])), path('small.nii.gz'))
grid40 = ['--dim', 40, 20, 20, '--voxel', 2, 2, 2] + trans_options(fibre)
_, _, _, base = run([tktool, 'readregion', path('small.nii.gz')] + grid40)

# (1) 640^3 claimed by a small gzip file: refused from its header.
size = write_claiming_gzip('huge.nii.gz', (640, 640, 640), np.eye(4))
expect(f'the claiming file is {size} bytes', size < 400000)
code, out, err, peak = run([tktool, 'readregion', path('huge.nii.gz')] + grid40)
expect(f'readregion of the 640^3 claim: exit {code}, {err!r}', code == 1 and out == '' and err.startswith(
    'tktool: ' + path('huge.nii.gz') + ': the image claims 640 x 640 x 640 voxels, more than a region of the fibre '
    "volume's 40 x 20 x 20 may be resampled from") and 'refused before its data are read' in err)
check_cost('readregion of the 640^3 claim', peak, base, 16 * MiB)

# The same claim as a tracking call's region (a fibre volume of that grid, written by scipy).
tube = ((np.indices((40, 20, 20))[1] - 10) ** 2 + (np.indices((40, 20, 20))[2] - 10) ** 2 <= 9)
scipy.io.savemat(path('t.fib'), {
    'dimension': np.array([[40, 20, 20]], dtype=np.uint16), 'voxel_size': np.array([[2, 2, 2]], dtype=np.float32),
    'odf_vertices': np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [-1, 0, 0], [0, -1, 0], [0, 0, -1]], dtype=np.float32).T,
    'fa0': np.where(tube, 0.6, 0.0).astype(np.float32).reshape(-1, order='F')[np.newaxis, :],
    'index0': np.zeros((1, 16000), dtype=np.int16),
    # MAT v4 stores by columns: the row-order transform goes in transposed.
    'trans': fibre.astype(np.float32).T}, format='4', appendmat=False)
line = ['--source=' + path('t.fib'), '--fiber_count=10', '--thread_count=1']
_, _, _, track_base = run([trk_cli, library, path('r.txt')] + line + ['--roi=' + path('absent.txt')])
code, out, _, peak = run([trk_cli, library, path('r.txt')] + line + ['--roi=' + path('huge.nii.gz')])
expect(f'tracking with the 640^3 claim: {out!r}', 'Invalid file format:' + path('huge.nii.gz') + '\nmsg:the image claims '
       '640 x 640 x 640 voxels' in out and open(path('r.txt')).read().startswith('result 0\n'))
check_cost('tracking with the 640^3 claim', peak, track_base, 16 * MiB)

# (2) 16 Mi voxels (a ball at 1 mm) resampled onto 64^3 voxels of 4 mm: the points nibabel's
# affines give; about one byte a voxel.
fine = np.eye(4)
fine[:3, 3] = [-128, -128, -128]
marked = ball((256, 256, 256), (100, 140, 120), 20)
nib.save(nib.Nifti1Image(marked, fine), path('fine.nii.gz'))
code, out, err, peak = run([tktool, 'readregion', path('fine.nii.gz'), '--dim', 64, 64, 64, '--voxel', 4, 4, 4]
                           + trans_options(coarse))
grid = np.indices((64, 64, 64)).reshape(3, -1).T
q = np.floor(nib.affines.apply_affine(np.linalg.inv(fine) @ coarse, grid) + 0.5).astype(int)
inside = np.all((q >= 0) & (q < 256), axis=1)
hit = np.zeros(len(grid), dtype=bool)
hit[inside] = marked[tuple(q[inside].T)] != 0
want = {tuple(int(c) for c in p) for p in grid[hit]}
expect(f'resampled 256^3: exit {code} {err!r}, {len(points(out))} points, {len(want)} wanted',
       code == 0 and points(out) == want and len(want) > 0)
check_cost('resampled 256^3', peak, base, 256 ** 3 + 16 * MiB)

# (3) 16 Mi voxels on a grid of the same dimensions, stored in RAS: turned to the grid's own axes
# (x to the left, y to the back) as the runs are read, as nibabel's reorientation turns them.
ras = np.diag([1.0, 1.0, 1.0, 1.0])
nib.save(nib.Nifti1Image(marked, ras), path('same.nii.gz'))
code, out, err, peak = run([tktool, 'readregion', path('same.nii.gz'), '--dim', 256, 256, 256])
own = np.array([[-1.0, 0, 0, 255], [0, -1.0, 0, 255], [0, 0, 1.0, 0], [0, 0, 0, 1]])
turned = apply_orientation(marked, ornt_transform(io_orientation(ras), io_orientation(own)))
want = {tuple(int(c) for c in p) for p in np.argwhere(turned)}
expect(f'turned 256^3: exit {code} {err!r}, {len(points(out))} points, {len(want)} wanted',
       code == 0 and points(out) == want and len(want) > 0)
check_cost('turned 256^3', peak, base, 16 * MiB)

shutil.rmtree(scratch, ignore_errors=True)
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
