#!/usr/bin/python3
"""The reference network at 16 threads on a busy desktop: ours and the peer's, under the same load.

A user's desktop runs other programs beside the simulator. This runs network_bench's reference
network on 16 compute threads while N busy programs of the script's own run (N = 0, 2, 4, 8 by
default; each a process that spins for ever, pinned to no processor), alternating every run with
the peer simulator's 16-thread build of the same network under the same load, and prints steps per
second, the ratio to the quiet run (N = 0) and the target 0.8 x (16 - N) / 16 for both. With
--old-bench it also runs an earlier build of network_bench beside ours, quiet, at 1 and 16
threads, so that a change of the waits can be seen not to cost the quiet speeds.

    bench/busy_desktop.py                                      # all of it, about 10 minutes
    bench/busy_desktop.py --old-bench /path/to/old/network_bench --rounds 5
    bench/busy_desktop.py --main-job                           # the main job's network instead

With --main-job it measures the main job's network (main_job_bench's busy-desktop runs, the network
built once): on 16 threads with N = 4, 8, 12 and 16 busy programs beside it, each loaded run between
two quiet ones, five rounds, against the target 0.7 x (16 - N) / 16 of the quiet speed (0.3 with
16 busy programs).

The peer's programs are built once into build/peer (bench/side_by_side.py does the same; Debian's
python3-brian, which scripts/setup.sh --bench installs, run by /usr/bin/python3). The busy programs
belong to this script and end with it. Other load on the machine adds to theirs: the load average
is printed with every pair of runs; compare only the figures of one run of this script.
"""
import argparse
import json
import os
import shlex
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import side_by_side  # noqa: E402  (the peer's build and run, and our benchmark's RESULT line)

SPIN = 'while True:\n    pass\n'


def default_peer_script():
    """$BRENMOOR_PEER_SCRIPT, else shared/bench/peer_reference.py beside the repository (or beside the
    folder of worktrees it sits in)."""
    if os.environ.get('BRENMOOR_PEER_SCRIPT'):
        return os.environ['BRENMOOR_PEER_SCRIPT']
    for up in (os.path.dirname(REPO), os.path.dirname(os.path.dirname(REPO))):
        candidate = os.path.join(up, 'shared', 'bench', 'peer_reference.py')
        if os.path.exists(candidate):
            return candidate
    return os.path.join(os.path.dirname(REPO), 'shared', 'bench', 'peer_reference.py')


class BusyPrograms:
    """N processes that each keep one processor busy, on whichever processors the system picks."""

    def __init__(self, count):
        self.procs = [subprocess.Popen([sys.executable, '-c', SPIN], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                      for _ in range(count)]
        # Every one of them running before the measured program starts.
        time.sleep(0.5 if count else 0)

    def stop(self):
        for p in self.procs:
            p.send_signal(signal.SIGKILL)
        for p in self.procs:
            p.wait()
        self.procs = []


def run_bench(bench, threads, steps, extra):
    """Steps per second of one network_bench run (its RESULT line)."""
    cmd = [bench, '--threads', str(threads), '--steps', str(steps), '--progress', '0'] + extra
    out = subprocess.run(cmd, capture_output=True, text=True)
    line = next((l for l in out.stdout.splitlines() if l.startswith('RESULT ')), None)
    if out.returncode != 0 or line is None:
        sys.exit('%s failed (%d):\n%s%s' % (' '.join(cmd), out.returncode, out.stdout[-2000:], out.stderr[-2000:]))
    return json.loads(line[len('RESULT '):])


def median(values):
    return statistics.median(values) if values else float('nan')


def counts(text, low, high, what):
    try:
        values = [int(x) for x in text.split(',') if x.strip()]
    except ValueError:
        sys.exit('%s are whole numbers separated by commas, not %r' % (what, text))
    if any(v < low or v > high for v in values):
        sys.exit('%s run from %d to %d' % (what, low, high))
    return values


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--bench', default=os.path.join(REPO, 'build', 'bin', 'network_bench'),
                    help='our benchmark program (default: build/bin/network_bench)')
    ap.add_argument('--old-bench', default='', help='an earlier build of network_bench, run quiet beside ours at '
                                                    '--quiet-threads (default: none)')
    ap.add_argument('--peer-script', default=default_peer_script(),
                    help="the peer's reference script (default: $BRENMOOR_PEER_SCRIPT, else "
                         "shared/bench/peer_reference.py beside the repository)")
    ap.add_argument('--work', default=os.path.join(REPO, 'build', 'peer'),
                    help="where the peer's programs are built (default: build/peer)")
    ap.add_argument('--threads', type=int, default=16, help='compute threads of both simulators (default 16)')
    ap.add_argument('--loads', default='0,2,4,8', help='busy programs of each configuration (default 0,2,4,8; '
                                                       'the first is the quiet reference)')
    ap.add_argument('--quiet-threads', default='1,16', help='thread counts of the quiet old/new comparison '
                                                            '(default 1,16)')
    ap.add_argument('--rounds', type=int, default=3, help='runs of each program per configuration (default 3)')
    ap.add_argument('--steps', type=int, default=2000, help='steps of 1 ms per run (default 2000)')
    ap.add_argument('--no-peer', action='store_true', help='leave the peer out')
    ap.add_argument('--bench-args', default='', help='further options of our benchmark, as one string '
                                                     '(say "--follow-free off")')
    ap.add_argument('--main-job', action='store_true', help="the main job's network: main_job_bench's busy-desktop "
                                                            "runs (--threads, --rounds 5, N = 4, 8, 12, 16 unless "
                                                            "--loads says otherwise)")
    ap.add_argument('--main-job-bench', default=os.path.join(REPO, 'build', 'bin', 'main_job_bench'),
                    help='the main job benchmark (default: build/bin/main_job_bench)')
    args = ap.parse_args()

    if args.main_job:
        if not os.access(args.main_job_bench, os.X_OK):
            sys.exit('no program at %s (build the main_job_bench target, or give --main-job-bench)' % args.main_job_bench)
        loads = args.loads if args.loads != '0,2,4,8' else '4,8,12,16'
        rounds = args.rounds if args.rounds != 3 else 5
        steps = args.steps if args.steps != 2000 else 3000
        cmd = [args.main_job_bench, '--threads', str(args.threads), '--busy', loads, '--rounds', str(rounds),
               '--steps', str(steps), '--settle', '500'] + shlex.split(args.bench_args)
        print(' '.join(cmd), flush=True)
        sys.exit(subprocess.call(cmd))

    if not os.access(args.bench, os.X_OK):
        sys.exit('no benchmark program at %s (build the network_bench target, or give --bench)' % args.bench)
    if args.old_bench and not os.access(args.old_bench, os.X_OK):
        sys.exit('no program at %s' % args.old_bench)
    if not args.no_peer and not os.path.exists(args.peer_script):
        sys.exit("no peer script at %s (give --peer-script, set BRENMOOR_PEER_SCRIPT or --no-peer)" % args.peer_script)
    if args.rounds < 1 or args.steps < 10 or not 1 <= args.threads <= 64:
        sys.exit('--rounds must be at least 1, --steps at least 10 and --threads from 1 to 64')
    loads = counts(args.loads, 0, 256, 'loads')
    extra = shlex.split(args.bench_args)
    quiet = counts(args.quiet_threads, 1, 64, 'thread counts') if args.old_bench else []
    if not loads:
        sys.exit('no load to run')

    folder = os.path.join(args.work, 'peer%d' % args.threads)
    if not args.no_peer:
        os.makedirs(args.work, exist_ok=True)
        side_by_side.build_peer(args.peer_script, folder, args.threads, args.steps, False)

    ours = {n: [] for n in loads}
    peer = {n: [] for n in loads}
    old = {t: [] for t in quiet}
    new = {t: [] for t in quiet}
    load_avg = {n: [] for n in loads}
    started = time.time()
    print('%d rounds of %d steps on %d threads; busy programs %s; every line is one pair of runs'
          % (args.rounds, args.steps, args.threads, ', '.join(str(n) for n in loads)), flush=True)
    for r in range(args.rounds):
        for t in quiet:
            order = ('new', 'old') if r % 2 == 0 else ('old', 'new')
            line = {}
            for who in order:
                sps = run_bench(args.bench if who == 'new' else args.old_bench, t, args.steps, [])['steps_per_s']
                (new if who == 'new' else old)[t].append(sps)
                line[who] = sps
            print('  round %d  quiet  %2d thread%s  new %8.1f  old %8.1f steps/s  new/old %5.2f  load %5.1f' % (
                r + 1, t, ' ' if t == 1 else 's', line['new'], line['old'], line['new'] / line['old'],
                side_by_side.load_average()), flush=True)
        for n in loads:
            busy = BusyPrograms(n)
            try:
                load = side_by_side.load_average()
                load_avg[n].append(load)
                order = ('ours', 'peer') if r % 2 == 0 else ('peer', 'ours')
                line = {}
                for who in order:
                    if who == 'ours':
                        result = run_bench(args.bench, args.threads, args.steps, extra)
                        line['ours'] = result['steps_per_s']
                        line['active'] = result.get('mean_active', float(args.threads))
                        ours[n].append(line['ours'])
                    elif not args.no_peer:
                        line['peer'] = side_by_side.run_peer(folder, args.steps)[0]
                        peer[n].append(line['peer'])
            finally:
                busy.stop()
            print('  round %d  %2d busy  ours %8.1f (%4.1f threads stepping)  peer %8s steps/s  load %5.1f' % (
                r + 1, n, line['ours'], line['active'], '%.1f' % line['peer'] if 'peer' in line else '-', load),
                  flush=True)

    print()
    print('Steps per second on %d threads with N busy programs, medians of %d runs each (%d steps of 1 ms; '
          '%.0f min in all)' % (args.threads, args.rounds, args.steps, (time.time() - started) / 60))
    base_ours, base_peer = median(ours[loads[0]]), median(peer[loads[0]])
    print('  N   target    ours (min-max)          ratio    peer (min-max)          ratio  ours/peer  load')
    for n in loads:
        target = 0.8 * max(0, args.threads - n) / args.threads
        o, p = median(ours[n]), median(peer[n])
        po = '%8.1f (%7.1f-%7.1f)' % (p, min(peer[n]), max(peer[n])) if peer[n] else '%-25s' % '       -'
        pr = '%5.2f' % (p / base_peer) if peer[n] else '    -'
        print('%3d  %6.2f  %8.1f (%7.1f-%7.1f)  %5.2f  %s  %s  %8s  %5.1f' % (
            n, target if n else 1.0, o, min(ours[n]), max(ours[n]), o / base_ours, po, pr,
            '%.2f' % (o / p) if peer[n] else '-', median(load_avg[n])))
    print('(ratio: against the run with %d busy programs; target: 0.8 x (%d - N) / %d of it; load: the load average '
          'at the start of a pair)' % (loads[0], args.threads, args.threads))
    if quiet:
        print()
        print('Quiet, this build against the old one (%s), medians of %d runs each' % (args.old_bench, args.rounds))
        print('threads      new (min-max)            old (min-max)       new/old')
        for t in quiet:
            nw, od = median(new[t]), median(old[t])
            print('%5d  %8.1f (%7.1f-%7.1f)  %8.1f (%7.1f-%7.1f)  %6.2f' % (
                t, nw, min(new[t]), max(new[t]), od, min(old[t]), max(old[t]), nw / od))


if __name__ == '__main__':
    main()
