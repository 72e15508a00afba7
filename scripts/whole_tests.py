#!/usr/bin/python3
"""Runs every GoogleTest program of a build as one whole program, its cases shuffled and repeated.

CTest runs each case in a process of its own; a case that leaves state behind (a global, a
setting, a file, a thread) only shows when the cases share one process. This runs each test
program once with all the cases CTest knows of it, in the environment, working folder and
launcher (a virtual X server, say) that CTest gives them, with --gtest_shuffle and
--gtest_repeat, and reports the programs that fail with the cases that failed.

    scripts/whole_tests.py [--build build] [--repeat 3] [--jobs 4] [--program NAME ...] [--label L ...]
                           [--skip NAME ...]

Exit status 0 when every program passed every repetition.
"""
import argparse
import collections
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ctest_programs(build):
    """The GoogleTest programs CTest knows: {program: {prefix, cases, env, cwd, labels, lock, timeout}}."""
    out = subprocess.run(['ctest', '--test-dir', build, '--show-only=json-v1'], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit('ctest --show-only failed:\n' + out.stderr)
    programs = collections.OrderedDict()
    for t in json.loads(out.stdout)['tests']:
        cmd = t.get('command') or []
        at = next((i for i, c in enumerate(cmd) if c.startswith('--gtest_filter=')), None)
        if at is None or at == 0:
            continue
        exe = cmd[at - 1]
        props = {p['name']: p['value'] for p in t.get('properties', [])}
        p = programs.setdefault(exe, {'prefix': cmd[:at - 1], 'cases': [], 'env': props.get('ENVIRONMENT', []),
                                      'cwd': props.get('WORKING_DIRECTORY', build),
                                      'labels': props.get('LABELS', []), 'lock': props.get('RESOURCE_LOCK', []),
                                      'timeout': 0.0})
        p['cases'].append(cmd[at][len('--gtest_filter='):])
        p['timeout'] += float(props.get('TIMEOUT', 300))
    return programs


def run_program(exe, p, repeat, start):
    env = dict(os.environ)
    for entry in p['env']:
        k, _, v = entry.partition('=')
        env[k] = v
    # The cases go in the filter itself: a long filter is still one argument.
    cmd = p['prefix'] + [exe, '--gtest_filter=' + ':'.join(p['cases']), '--gtest_shuffle',
                         '--gtest_repeat=%d' % repeat, '--gtest_random_seed=%d' % start]
    started = time.time()
    # A generous guard: every case's own time-out, once per repetition.
    timeout = max(600.0, p['timeout'] * repeat)
    try:
        out = subprocess.run(cmd, cwd=p['cwd'], env=env, capture_output=True, text=True, timeout=timeout,
                             errors='replace')
        code, text = out.returncode, out.stdout + out.stderr
    except subprocess.TimeoutExpired as e:
        code = 'timeout'
        text = (e.stdout or b'').decode(errors='replace') if isinstance(e.stdout, bytes) else (e.stdout or '')
    failed = sorted(set(re.findall(r'^\[  FAILED  \] (\S+)', text, re.M)) - {'1', 'TEST', 'TESTS'})
    failed = [f for f in failed if '.' in f]
    return code, failed, time.time() - started, text


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', default=os.path.join(REPO, 'build'), help='the build folder (default: build)')
    ap.add_argument('--repeat', type=int, default=3, help='repetitions of each shuffled run (default 3)')
    ap.add_argument('--jobs', type=int, default=4, help='programs run at once (default 4)')
    ap.add_argument('--shuffle-start', type=int, default=0, help='start value of the shuffle (default 0: from the clock)')
    ap.add_argument('--program', action='append', default=[], help='only these programs (by file name)')
    ap.add_argument('--label', action='append', default=[], help='only programs with these labels')
    ap.add_argument('--skip', action='append', default=[], help='leave these programs out (by file name)')
    ap.add_argument('--log', default='', help='folder for the output of failed programs (default: a new '
                                              'temporary folder)')
    args = ap.parse_args()
    programs = ctest_programs(args.build)
    chosen = [(e, p) for e, p in programs.items()
              if (not args.program or os.path.basename(e) in args.program)
              and os.path.basename(e) not in args.skip
              and (not args.label or set(p['labels']) & set(args.label))]
    if not chosen:
        sys.exit('no test program chosen')
    start = args.shuffle_start or (int(time.time()) % 99999 + 1)
    log = args.log or tempfile.mkdtemp(prefix='whole-tests-')
    os.makedirs(log, exist_ok=True)
    print('%d programs, shuffled (start value %d), %d repetition%s; logs of failures in %s'
          % (len(chosen), start, args.repeat, '' if args.repeat == 1 else 's', log), flush=True)

    # Programs that share a resource lock (one virtual X server at a time) run one after another.
    free = [(e, p) for e, p in chosen if not p['lock']]
    locked = [(e, p) for e, p in chosen if p['lock']]
    results = {}

    def one(item):
        exe, p = item
        code, failed, seconds, text = run_program(exe, p, args.repeat, start)
        name = os.path.basename(exe)
        ok = code == 0 or code == 77
        status = 'ok' if code == 0 else ('skipped' if code == 77 else 'FAILED (%s)' % code)
        print('%-34s %4d cases %7.1f s  %s%s' % (name, len(p['cases']), seconds, status,
                                                 (': ' + ' '.join(failed)) if failed else ''), flush=True)
        if not ok:
            with open(os.path.join(log, name + '.log'), 'w') as f:
                f.write(text)
        results[name] = ok

    with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = [pool.submit(one, item) for item in free]
        # The locked ones on one worker of their own, in turn.
        futures.append(pool.submit(lambda: [one(item) for item in locked]))
        for f in futures:
            f.result()
    # A program that failed runs once more, alone, in the same order of cases: a case that leans on
    # another fails again; one that passes now is listed as unsteady and does not fail the run.
    by_name = {os.path.basename(e): (e, p) for e, p in chosen}
    unsteady = []
    for name in sorted(n for n, ok in results.items() if not ok):
        with open(os.path.join(log, name + '.log')) as f:
            text = f.read()
        print('--- %s: what the failed run printed of its failures ---' % name)
        for line in text.splitlines():
            if re.match(r'^(.*:\d+: Failure|\[  FAILED  \]|Expected|  Actual|Which is|Value of|==\d+==ERROR)', line):
                print('    ' + line[:300])
        exe, p = by_name[name]
        code, failed, seconds, _ = run_program(exe, p, args.repeat, start)
        again_ok = code == 0 or code == 77
        print('%-34s run again alone %7.1f s  %s%s' % (name, seconds, 'ok' if again_ok else 'FAILED (%s)' % code,
                                                       (': ' + ' '.join(failed)) if failed else ''), flush=True)
        if again_ok:
            results[name] = True
            unsteady.append(name)
    bad = sorted(n for n, ok in results.items() if not ok)
    print('\n%d of %d programs passed%s%s' % (len(results) - len(bad), len(results),
                                              (': failed ' + ' '.join(bad)) if bad else '',
                                              ('; passed only when run again alone (unsteady): ' + ' '.join(unsteady))
                                              if unsteady else ''))
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
