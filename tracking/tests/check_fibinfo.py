#!/usr/bin/python3
"""fibinfo's view of each test volume, in each of its forms, against scipy's loadmat of the same data.

    check_fibinfo.py FIBINFO DATADIR
"""
import bz2
import gzip
import io
import math
import subprocess
import sys

import numpy as np
import scipy.io

fibinfo, data = sys.argv[1], sys.argv[2]
failures = []


def load(path):
    raw = open(path, 'rb').read()
    if path.endswith('.gz'):
        raw = gzip.decompress(raw)
    elif path.endswith('.bin'):
        raw = bz2.decompress(raw)
    return scipy.io.loadmat(io.BytesIO(raw), appendmat=False)


for name in ['tube.fib', 'tube.fib.gz', 'tube.fib.bin', 'crossing.fib', 'arc.fib', 'extras.fib', 'subjects.fib',
             'image_only.fib', 'signed.fib']:
    path = '%s/%s' % (data, name)
    out = subprocess.run([fibinfo, path], capture_output=True, text=True)
    lines = out.stdout.splitlines()
    if out.returncode != 0:
        failures.append('%s: fibinfo failed: %s' % (name, out.stdout))
        continue
    mats = load(path)
    ours = [l.split() for l in lines if l.startswith('matrix ')]
    # String matrices are passed over with a note each; the numbers around them load.
    strings = [k for k, v in mats.items() if not k.startswith('__') and v.dtype.kind in 'US']
    notes = [l for l in lines if l.startswith('note ')]
    if notes != ['note skipped the text matrix "%s"' % k for k in strings]:
        failures.append('%s: notes %s for the strings %s' % (name, notes, strings))
    theirs = [(k, v) for k, v in mats.items() if not k.startswith('__') and k not in strings]
    if [o[1] for o in ours] != [k for k, _ in theirs]:
        failures.append('%s: names %s vs %s' % (name, [o[1] for o in ours], [k for k, _ in theirs]))
        continue
    for o, (k, v) in zip(ours, theirs):
        rows, cols, total = int(o[2]), int(o[3]), float(o[4])
        if (rows, cols) != v.shape:
            failures.append('%s: %s shape %s vs %s' % (name, k, (rows, cols), v.shape))
        want = float(np.asarray(v, dtype=np.float64).sum())
        if not math.isclose(total, want, rel_tol=1e-7, abs_tol=1e-6):
            failures.append('%s: %s sum %r vs %r' % (name, k, total, want))
    facts = dict(l.split(' ', 1) for l in lines if not l.startswith(('matrix ', 'note ')))
    dim = mats['dimension'].reshape(-1)
    if facts['dimension'] != '%d %d %d' % tuple(dim):
        failures.append('%s: dimension %s vs %s' % (name, facts['dimension'], dim))
    fibres = len([k for k in mats if k[:2] == 'fa' and k[2:].isdigit() and len(k) == 3]) or 1
    if int(facts['fibres']) != fibres:
        failures.append('%s: fibres %s vs %d' % (name, facts['fibres'], fibres))
    if 'voxel_size' in mats:
        want = ' '.join('%g' % x for x in mats['voxel_size'].reshape(-1))
        if facts['voxel_size'] != want:
            failures.append('%s: voxel_size %s vs %s' % (name, facts['voxel_size'], want))

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
