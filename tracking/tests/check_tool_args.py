#!/usr/bin/python3
"""The tracking tools' command lines and messages as a user meets them: every number is read whole
(no trailing text, within its range, finite) and a wrong one stops the tool with exit status 2 and a
line on standard error naming the option, before anything is written; errors name the file and the
cause on standard error; tracking_bench leaves no scratch file behind when it is interrupted.

    check_tool_args.py --fib-synth P --fibinfo P --tktool P --trk-cli P --connectometry-synth P [--bench P]
"""
import argparse
import gzip
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ap = argparse.ArgumentParser()
for name in ('--fib-synth', '--fibinfo', '--tktool', '--trk-cli', '--connectometry-synth'):
    ap.add_argument(name, required=True)
ap.add_argument('--bench', default='', help='tracking_bench (empty when it is not built)')
a = ap.parse_args()
fib_synth, fibinfo, tktool, bench = a.fib_synth, a.fibinfo, a.tktool, a.bench
scratch = tempfile.mkdtemp(prefix='tool-args-')
failures = []


def expect(what, ok):
    if not ok:
        failures.append(what)


def run(args, **kw):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=120, **kw)


def path(name):
    return os.path.join(scratch, name)


# brenmoor-fib-synth: each refused value leaves no file.
SYNTH = [
    (['--qa', 'nan'], '--qa takes a finite number above 0 up to 1000, not nan'),
    (['--qa', '-5'], '--qa takes a number above 0 up to 1000, not -5'),
    (['--qa', '3x'], '--qa takes a number above 0 up to 1000, not "3x"'),
    (['--background', '1e30'], '--background takes a number from 0 to 1000, not 1e30'),
    (['--background', 'inf'], '--background takes a finite number from 0 to 1000, not inf'),
    (['--background', '3'], '--background (3) must be below --qa (3)'),
    (['--voxel', ''], '--voxel takes a number from 1 to 8, not ""'),
    (['--voxel', '0.5'], '--voxel takes a number from 1 to 8, not 0.5'),
    (['--radius', '0'], '--radius takes a number above 0 up to 20, not 0'),
    (['--frame', 'sideways'], '--frame takes brain or engine, not "sideways"'),
]
for args, message in SYNTH:
    out = path('s.fib')
    r = run([fib_synth, out] + args)
    expect(f'fib-synth {args}: exit {r.returncode}, {r.stderr!r}',
           r.returncode == 2 and r.stderr == 'brenmoor-fib-synth: ' + message + '\n' and r.stdout == '')
    expect(f'fib-synth {args} wrote {out}', not os.path.exists(out))
r = run([fib_synth, path('ok.fib'), '--voxel', '8', '--qa', '2.5', '--background', '0.25'])
expect(f'fib-synth with good numbers: {r.returncode} {r.stderr!r}', r.returncode == 0 and os.path.exists(path('ok.fib')))

# fibinfo: the file and the cause on standard error, nothing on standard output.
with open(path('ok.fib'), 'rb') as f:
    raw = f.read()
with open(path('notgz.fib.gz'), 'wb') as f:
    f.write(b'\x1f\x8c' + gzip.compress(raw)[2:])
with open(path('cut.fib'), 'wb') as f:
    f.write(raw[:1000])
FIBINFO = [
    ('absent.fib', 'fopen failed: cannot open: No such file or directory'),
    ('notgz.fib.gz', 'read matrix failed: the file is not gzip-compressed (it does not start with 1f 8b); as it stands,'),
    ('cut.fib', 'read mat matrix failed: record '),
]
for name, cause in FIBINFO:
    r = run([fibinfo, path(name)])
    expect(f'fibinfo {name}: exit {r.returncode}, {r.stdout!r}, {r.stderr!r}',
           r.returncode == 1 and r.stdout == '' and r.stderr.startswith(f'fibinfo: {path(name)}: {cause}'))

# tktool: numbers read whole; a region file that cannot be read is named with its reason.
TKTOOL = [
    (['readregion', path('r.txt'), '--dim', '10', '10', 'x'], '--dim takes a whole number from 1 to 32767, not "x"'),
    (['readregion', path('r.txt'), '--voxel', '1', '1', '-1'], '--voxel takes a number above 0 up to 1000000, not -1'),
    (['region', path('o.txt'), '1,2'], 'a voxel takes x,y,z, not "1,2"'),
    (['region', path('o.txt'), '1,2,3x'], 'a voxel takes a whole number from -32768 to 32767, not "3x" (in "1,2,3x")'),
]
for args, message in TKTOOL:
    r = run([tktool] + args)
    expect(f'tktool {args}: exit {r.returncode}, {r.stderr!r}', r.returncode == 2 and r.stderr.startswith(f'tktool: {message}\n'))
with open(path('m.img'), 'wb') as f:
    f.write(bytes(1000))
shutil.copy(path('notgz.fib.gz'), path('notgz.nii.gz'))
REGIONS = [
    ('m.img', "a region file's name ends in .txt, .mat, .nii, .nii.gz or .hdr"),
    ('absent.nii.gz', 'cannot open ' + path('absent.nii.gz') + ': No such file or directory'),
    ('absent.hdr', 'cannot open ' + path('absent.hdr') + ': No such file or directory'),
    ('notgz.nii.gz', 'not a NIfTI or Analyze header: its size field holds'),
    ('absent.txt', 'cannot open ' + path('absent.txt')),
]
for name, cause in REGIONS:
    r = run([tktool, 'readregion', path(name)])
    expect(f'tktool readregion {name}: exit {r.returncode}, {r.stderr!r}',
           r.returncode == 1 and r.stderr.startswith(f'tktool: {path(name)}: {cause}'))
    expect(f'tktool readregion {name}: {r.stderr!r} does not say the file is not gzip-compressed',
           ('not gzip-compressed' in r.stderr) == (name == 'notgz.nii.gz'))

# The connectometry data set's writer and the library's command-line caller.
for args, message in (([path('cs'), 'abc'], 'SUBJECTS takes a whole number from 0 to 1000, not "abc"'),
                      ([path('cs'), '4', 'nan'], 'TREND takes a finite number from -10 to 10, not nan'),
                      ([path('cs'), '-1'], 'SUBJECTS takes a whole number from 0 to 1000, not -1')):
    r = run([a.connectometry_synth] + args)
    expect(f'connectometry_synth {args}: exit {r.returncode}, {r.stderr!r}',
           r.returncode == 2 and r.stderr.startswith(f'connectometry_synth: {message}\n'))
r = run([a.trk_cli, '/nonexistent.so', path('report.txt')], env=dict(os.environ, TRK_CANCEL_AFTER_MS='300ms'))
expect(f'trk_cli with TRK_CANCEL_AFTER_MS=300ms: exit {r.returncode}, {r.stderr!r}',
       r.returncode == 2 and r.stderr == 'trk_cli: TRK_CANCEL_AFTER_MS takes a whole number from 0 to 3600000, not "300ms"\n')

if bench:
    BENCH = [
        (['--tracts', 'abc'], '--tracts takes a whole number from 1 to 10000000, not "abc"'),
        (['--tracts', '-5'], '--tracts takes a whole number from 1 to 10000000, not -5'),
        (['--tracts', '1e3'], '--tracts takes a whole number from 1 to 10000000, not "1e3"'),
        (['--repeat', '0'], '--repeat takes a whole number from 1 to 1000, not 0'),
        (['--threads', '1,,2'], '--threads takes a whole number from 1 to 1024, not "" (in "1,,2")'),
        (['--threads', '4,0'], '--threads takes a whole number from 1 to 1024, not 0 (in "4,0")'),
        (['--tracts'], '--tracts takes a value'),
    ]
    for args, message in BENCH:
        r = run([bench] + args)
        expect(f'tracking_bench {args}: exit {r.returncode}, {r.stderr!r}',
               r.returncode == 2 and r.stderr.startswith(f'tracking_bench: {message}\n'))

    # Interrupted while it tracks (Ctrl+C) and at once after it starts (a termination request): its
    # scratch folder goes either way, and it ends by the signal.
    for sig, when in ((signal.SIGINT, 'tracking'), (signal.SIGTERM, 'start')):
        tmp = tempfile.mkdtemp(prefix='bench-tmp-', dir=scratch)
        child = subprocess.Popen([bench, '--tracts', '5000000', '--repeat', '1000', '--threads', '1'],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=dict(os.environ, TMPDIR=tmp))
        deadline = time.monotonic() + 60
        if when == 'tracking':
            for line in child.stdout:
                if line.startswith('synthetic brain volume') or time.monotonic() > deadline:
                    break
        else:
            while not os.listdir(tmp) and time.monotonic() < deadline:
                time.sleep(0.01)
        seen = os.listdir(tmp)
        child.send_signal(sig)
        try:
            child.wait(timeout=60)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        left = os.listdir(tmp)
        expect(f'tracking_bench interrupted ({when}) by {sig.name}: exit {child.returncode}, folders {seen} then {left}',
               child.returncode == -sig and len(seen) == 1 and left == [])
        child.stdout.close()
        child.stderr.close()

shutil.rmtree(scratch, ignore_errors=True)
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
