#!/usr/bin/python3
"""Runs network_bench and the peer simulator's build of the same reference network side by side.

For every thread count (and the plasticity run), each round runs our benchmark and the peer's
compiled program one after the other, the order swapped from round to round, so that both meet the
same load; then it prints the medians, their ratio, our scaling from one thread, the mean rates,
the load average and the share of processor time the host took (steal) during the runs.

The peer is the reference script of the shared bench folder (peer_reference.py, run by Debian's
/usr/bin/python3 with the python3-brian package): the first use of a thread count builds its C++
program into <work>/peer<threads>[s] once; the rounds then run that program directly, whose loop
time (results/last_run_info.txt) gives its steps per second, as ours leaves out the build too.

    bench/side_by_side.py --bench build/bin/network_bench --peer-script ../shared/bench/peer_reference.py

The machines these run on are shared: compare only figures of one run of this script.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cpu_times():
    """The machine's total and steal jiffies, from the first line of /proc/stat."""
    with open('/proc/stat') as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    # user nice system idle iowait irq softirq steal guest guest_nice: guest time is in user.
    total = sum(fields[:8])
    return total, fields[7] if len(fields) > 7 else 0


def load_average():
    with open('/proc/loadavg') as f:
        return float(f.read().split()[0])


def run_ours(bench, threads, steps, stdp):
    cmd = [bench, '--threads', str(threads), '--steps', str(steps), '--progress', '0']
    if stdp:
        cmd.append('--stdp')
    out = subprocess.run(cmd, capture_output=True, text=True)
    line = next((l for l in out.stdout.splitlines() if l.startswith('RESULT ')), None)
    if out.returncode != 0 or line is None:
        sys.exit('network_bench failed (%d):\n%s%s' % (out.returncode, out.stdout[-2000:], out.stderr[-2000:]))
    r = json.loads(line[len('RESULT '):])
    return r['steps_per_s'], r['rate_Hz'], r['stolen']  # stolen: -1 where the system does not say


def build_peer(script, folder, threads, steps, stdp):
    """Builds the peer's program for `threads` into `folder` (once); returns its mean rate."""
    info = os.path.join(folder, 'build_result.json')
    if os.path.exists(os.path.join(folder, 'main')) and os.path.exists(info):
        with open(info) as f:
            return json.load(f)['rate_Hz']
    print('building the peer for %d thread%s%s in %s ...' % (threads, '' if threads == 1 else 's',
                                                             ' with STDP' if stdp else '', folder), flush=True)
    cmd = ['/usr/bin/python3', script, '--dir', folder, '--threads', str(threads), '--T', str(steps / 1000.0),
           '--reps', '1']
    if stdp:
        cmd.append('--stdp')
    out = subprocess.run(cmd, capture_output=True, text=True)
    line = next((l for l in out.stdout.splitlines() if l.startswith('RESULT ')), None)
    if out.returncode != 0 or line is None:
        sys.exit('the peer script failed (%d):\n%s%s' % (out.returncode, out.stdout[-2000:], out.stderr[-3000:]))
    result = json.loads(line[len('RESULT '):])
    with open(info, 'w') as f:
        json.dump(result, f)
    return result['rate_Hz']


def run_peer(folder, steps):
    before = cpu_times()
    out = subprocess.run(['./main'], cwd=folder, capture_output=True, text=True)
    after = cpu_times()
    if out.returncode != 0:
        sys.exit('the peer program in %s failed (%d):\n%s' % (folder, out.returncode, out.stderr[-2000:]))
    with open(os.path.join(folder, 'results', 'last_run_info.txt')) as f:
        loop = float(f.read().split()[0])
    total = after[0] - before[0]
    return steps / loop, (after[1] - before[1]) / total if total > 0 else 0.0


def median(values):
    return statistics.median(values) if values else float('nan')


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--bench', default=os.path.join(REPO, 'build', 'bin', 'network_bench'),
                    help='our benchmark program (default: build/bin/network_bench)')
    ap.add_argument('--peer-script', default=os.environ.get(
        'BRENMOOR_PEER_SCRIPT', os.path.join(os.path.dirname(REPO), 'shared', 'bench', 'peer_reference.py')),
                    help="the peer's reference script (default: $BRENMOOR_PEER_SCRIPT, else "
                         "../shared/bench/peer_reference.py beside the repository)")
    ap.add_argument('--work', default=os.path.join(REPO, 'build', 'peer'),
                    help="where the peer's programs are built (default: build/peer)")
    ap.add_argument('--threads', default='1,2,4,8,16', help='thread counts (default 1,2,4,8,16)')
    ap.add_argument('--stdp-threads', default='16', help='thread counts of the plasticity runs (default 16; '
                                                          'empty for none)')
    ap.add_argument('--rounds', type=int, default=3, help='runs of each program per configuration (default 3)')
    ap.add_argument('--steps', type=int, default=2000, help='steps of 1 ms per run (default 2000)')
    args = ap.parse_args()

    if not os.access(args.bench, os.X_OK):
        sys.exit('no benchmark program at %s (build the network_bench target, or give --bench)' % args.bench)
    if not os.path.exists(args.peer_script):
        sys.exit("no peer script at %s (give --peer-script or set BRENMOOR_PEER_SCRIPT)" % args.peer_script)
    if args.rounds < 1 or args.steps < 10:
        sys.exit('--rounds must be at least 1 and --steps at least 10')
    def counts(text):
        try:
            values = [int(x) for x in text.split(',') if x.strip()]
        except ValueError:
            sys.exit('thread counts are whole numbers separated by commas, not %r' % text)
        if any(v < 1 or v > 64 for v in values):
            sys.exit('thread counts run from 1 to 64')
        return values
    configs = [(t, False) for t in counts(args.threads)] + [(t, True) for t in counts(args.stdp_threads)]
    if not configs:
        sys.exit('nothing to run')
    os.makedirs(args.work, exist_ok=True)

    peer_rate = {}
    for threads, stdp in configs:
        folder = os.path.join(args.work, 'peer%d%s' % (threads, 's' if stdp else ''))
        peer_rate[(threads, stdp)] = build_peer(args.peer_script, folder, threads, args.steps, stdp)

    figures = {c: {'ours': [], 'peer': [], 'rate': [], 'load': [], 'stolen_ours': [], 'stolen_peer': []}
               for c in configs}
    started = time.time()
    print('%d rounds of %d steps; every line is one pair of runs' % (args.rounds, args.steps), flush=True)
    for r in range(args.rounds):
        for threads, stdp in configs:
            f = figures[(threads, stdp)]
            folder = os.path.join(args.work, 'peer%d%s' % (threads, 's' if stdp else ''))
            load = load_average()
            order = ('ours', 'peer') if r % 2 == 0 else ('peer', 'ours')
            line = {}
            for who in order:
                if who == 'ours':
                    sps, rate, stolen = run_ours(args.bench, threads, args.steps, stdp)
                    f['ours'].append(sps)
                    f['rate'].append(rate)
                    if stolen >= 0:
                        f['stolen_ours'].append(stolen)
                    line['ours'] = sps
                else:
                    sps, stolen = run_peer(folder, args.steps)
                    f['peer'].append(sps)
                    f['stolen_peer'].append(stolen)
                    line['peer'] = sps
            f['load'].append(load)
            print('  round %d  %2d threads%s  ours %8.1f  peer %8.1f steps/s  ratio %5.2f  load %5.1f' % (
                r + 1, threads, ' STDP' if stdp else '     ', line['ours'], line['peer'], line['ours'] / line['peer'],
                load), flush=True)

    print()
    print('Steps per second, medians of %d runs each (%d steps of 1 ms; %.0f min in all)' % (
        args.rounds, args.steps, (time.time() - started) / 60))
    print('threads        ours (min-max)           peer (min-max)      ours/peer  scaling  rate ours/peer (Hz)'
          '  load  stolen ours/peer')
    base = median(figures[configs[0]]['ours']) / configs[0][0] if not configs[0][1] else None
    for threads, stdp in configs:
        f = figures[(threads, stdp)]
        ours, peer = median(f['ours']), median(f['peer'])
        scaling = '%6.0f %%' % (100.0 * ours / (base * threads)) if base and not stdp else '     -  '
        print('%3d%-5s %8.1f (%7.1f-%7.1f) %8.1f (%7.1f-%7.1f) %9.2f  %s  %8.2f / %-8.2f %6.1f  %5.1f / %.1f %%' % (
            threads, ' STDP' if stdp else '', ours, min(f['ours']), max(f['ours']), peer, min(f['peer']),
            max(f['peer']), ours / peer, scaling, median(f['rate']), peer_rate[(threads, stdp)], median(f['load']),
            100.0 * median(f['stolen_ours']), 100.0 * median(f['stolen_peer'])))
    print('(scaling: steps per second per thread against the first thread count; load: load average at the start of a '
          'pair; stolen: the host\'s share of processor time during the runs)')


if __name__ == '__main__':
    main()
