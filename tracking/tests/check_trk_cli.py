#!/usr/bin/python3
"""The tracking library loaded with dlopen by trk_cli, called with the engine's command line.

    check_trk_cli.py TRK_CLI LIBRARY DATADIR FIB_SYNTH [--tube-only]
"""
import os
import subprocess
import sys
import tempfile
import time

cli, lib, data, synth = sys.argv[1:5]
# A build for an instruction set this processor lacks ends the process by design: nothing to check.
flags = set(open('/proc/cpuinfo').read().split())
if ('_AVX2' in lib and 'avx2' not in flags) or ('_AVX.' in lib and 'avx' not in flags):
    print('processor lacks the instruction set of', lib)
    sys.exit(0)
failures = []
scratch = tempfile.mkdtemp(prefix='trk-cli-')


def engine_line(source, count, threads, fa='0.3000', extra=()):
    return ['--silent=1', '--interpolation', '1', '--source=' + source, '--initial_dir=0', '--method=1',
            '--fiber_count=%d' % count, '--smoothing=0.0000', '--fa_threshold=' + fa, '--turning_angle=60.0000',
            '--step_size=-0.5000', '--min_length=25.000', '--max_length=250.000', '--thread_count=%d' % threads] + list(extra)


def run(args, env=None, timeout=60):
    report = os.path.join(scratch, 'report.txt')
    start = time.monotonic()
    out = subprocess.run([cli, lib, report] + args, capture_output=True, text=True, timeout=timeout,
                         env=dict(os.environ, **(env or {})))
    seconds = time.monotonic() - start
    lines = open(report).read().splitlines() if os.path.exists(report) else []
    head = dict(l.split(' ', 1) for l in lines if not l.startswith('tract '))
    tracts = [l.split()[1:] for l in lines if l.startswith('tract ')]
    return out, head, tracts, seconds


def expect(what, ok):
    if not ok:
        failures.append(what)


# The tube: quota 34 for each of 3 workers, every tract along +x, nothing printed.
out, head, tracts, _ = run(engine_line(data + '/tube.fib.gz', 100, 3))
expect('tube result %s' % head.get('result'), head.get('result') == '1')
expect('tube tracts %s' % head.get('tracts'), head.get('tracts') == '102' and len(tracts) == 102)
expect('tube progress %s' % head.get('progress'), head.get('progress') == '102')
expect('tube points', all(int(t[0]) >= 2 for t in tracts))
expect('tube along x', all(t[3] == '1' and float(t[2]) > float(t[1]) for t in tracts))
expect('silent run printed %r' % out.stdout, out.stdout == '' and out.stderr == '')

if '--tube-only' in sys.argv:
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)

# No source: the option library's error, whatever "silent" says.
out, head, _, _ = run(['--silent=1', '--fiber_count=5'])
expect('no source printed %r' % out.stdout, out.stdout == 'program terminated due to boost exception:\n')
expect('no source result', head.get('result') == '0')

# No start point can succeed (anisotropy below the threshold everywhere): ends within the cap.
out, head, _, seconds = run(engine_line(data + '/flat.fib.gz', 100, 2))
expect('flat result %s' % head.get('result'), head.get('result') == '0' and head.get('tracts') == '0')
expect('flat took %.1f s' % seconds, seconds < 30)

# Every tract rejected by an ROI far from the tube: the caller's cancel ends the run.
roi = os.path.join(scratch, 'roi.txt')
open(roi, 'w').write('0 0 0\n')
out, head, _, seconds = run(engine_line(data + '/tube.fib.gz', 100, 2, extra=['--roi=' + roi, '--start_point_limit=1e15']),
                            env={'TRK_CANCEL_AFTER_MS': '300'})
expect('cancelled result %s' % head.get('result'), head.get('result') == '0')
expect('cancel took %.1f s' % seconds, seconds < 20)

# The synthetic brain's volume, bzip2-compressed as the network build reads it, with its own threshold.
brain = os.path.join(scratch, 'dsi.fib.bin')
subprocess.run([synth, brain], check=True, capture_output=True)
# Its container as an independent reader sees it (Python's bz2 and scipy's MAT v4 reader).
import bz2, io, scipy.io  # noqa: E401
mats = scipy.io.loadmat(io.BytesIO(bz2.decompress(open(brain, 'rb').read())), appendmat=False)
dim = [int(v) for v in mats['dimension'].reshape(-1)]
expect('synthetic dimension %s' % dim, dim == [72, 88, 76])
expect('synthetic images', all(mats['fa%d' % k].size == 72 * 88 * 76 and mats['index%d' % k].max() < mats['odf_vertices'].shape[1]
                               for k in range(3)))
expect('synthetic anisotropy', float(mats['fa0'].max()) > 1.5 and mats['odf_vertices'].shape[0] == 3)
out, head, tracts, _ = run(engine_line(brain, 2000, 4, fa='1.5000'))
expect('brain result %s' % head.get('result'), head.get('result') == '1')
expect('brain tracts %s' % head.get('tracts'), int(head.get('tracts', 0)) >= 2000)
expect('brain points', all(int(t[0]) >= 2 for t in tracts))

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
