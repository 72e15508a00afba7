#!/usr/bin/python3
"""The main job's speed, measured the ways its targets are stated, with one command.

  1. The launcher as a user runs it (scripts/run.sh's command) on a copy of the default project
     whose system configuration sets <WorkerThreads>, at each thread count: the wall clock from
     its "Simulation started." line to its "Stopping the simulation at step N." line, read as the
     lines come.
  2. main_job_bench on the same thread counts (--bound), its table beside the launcher's rates; with
     both parts each launcher run is followed by a bench run at its thread count (same load).
  3. The busy desktop on the main job's network (main_job_bench --busy), five rounds.
  4. The reference network beside the peer simulator (bench/side_by_side.py).

With --before OTHER_BUILD every part runs an earlier build's programs too, alternating with this
build's run by run so that both meet the same load, and prints the two side by side: the launcher's
rates, both benchmarks' tables, the busy desktop through the launcher itself (the earlier
main_job_bench has no busy-desktop runs: each round a quiet run and one run beside every N busy
programs, for each build in turn) and the reference network of both builds' network_bench.

    bench/speed_check.py                        # all of it, on a quiet machine (about an hour)
    bench/speed_check.py --parts launcher,bench --threads 1,16 --repeat 1
    bench/speed_check.py --before ../main/build --repeat 1 --busy-rounds 2   # before and after, ~10 min

Every part prints the command it runs. The machine should be otherwise idle: compare only the
figures of one run of this script.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def make_home(build, home):
    """The home folder as scripts/run.sh makes it: the synthetic brain, then its tract caches."""
    if not os.path.exists(os.path.join(home, 'brain', 'manifest.json')):
        os.makedirs(home, exist_ok=True)
        subprocess.check_call([os.path.join(build, 'bin', 'brenmoor-brain-synth'), os.path.join(home, 'brain')])
    if not os.path.exists(os.path.join(home, 'DuzoZuvev', 'v1.tracts')):
        subprocess.check_call([os.path.join(build, 'bin', 'brenmoor-tract-cache'), os.path.join(home, 'brain'),
                               os.path.join(home, 'DuzoZuvev')])


def project_copy(threads, port):
    """A copy of projects/default whose system configuration asks for `threads` worker threads."""
    folder = tempfile.mkdtemp(prefix='speed-check-%d-' % threads)
    shutil.rmtree(folder)
    shutil.copytree(os.path.join(REPO, 'projects', 'default'), folder)
    config = os.path.join(folder, 'BrenmoorConfig.xml')
    with open(config) as f:
        text = f.read()
    text = re.sub(r'<RpcPort>\d+</RpcPort>', '<RpcPort>%d</RpcPort>' % port, text)
    text = text.replace('<SystemConfig>', '<SystemConfig>\n  <WorkerThreads>%d</WorkerThreads>' % threads, 1)
    with open(config, 'w') as f:
        f.write(text)
    return folder


def busy_programs(count):
    """`count` processes of our own that spin for ever (pinned to no processor)."""
    return [subprocess.Popen([sys.executable, '-c', 'while True: pass']) for _ in range(count)]


def end_programs(programs):
    for p in programs:
        p.kill()
    for p in programs:
        p.wait()


def launcher_rate(build, home, threads, steps, busy=0):
    """Steps per second of one launcher run: from "Simulation started." to the stop at `steps`,
    with `busy` busy programs beside it from the start line on."""
    folder = project_copy(threads, 9300 + threads)
    cmd = [os.path.join(build, 'bin', 'Tallowin64'), '-noopengl', '-demo', '-project', 'Project.xml',
           '-homedir', home, '-stopbyframe', str(steps)]
    started = stopped = None
    tail = []
    spinning = []
    try:
        proc = subprocess.Popen(cmd, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                bufsize=1)
        for line in proc.stdout:
            now = time.monotonic()
            tail = (tail + [line])[-20:]
            if started is None and 'Simulation started.' in line:
                spinning = busy_programs(busy)
                started = time.monotonic()
            elif started is not None and stopped is None and 'Stopping the simulation at step' in line:
                stopped = now
                end_programs(spinning)
                spinning = []
        proc.wait()
    finally:
        end_programs(spinning)
        shutil.rmtree(folder, ignore_errors=True)
    if started is None or stopped is None:
        sys.exit('%s: no start or stop line (exit %s):\n%s' % (' '.join(cmd), proc.returncode, ''.join(tail)))
    return steps / (stopped - started), cmd


def results(text):
    """main_job_bench's RESULT lines by thread count, with the bound it printed where the line
    itself does not carry it (an earlier build prints it only as text)."""
    found = {}
    for l in text.splitlines():
        if l.startswith('RESULT '):
            r = json.loads(l[len('RESULT '):])
            found[r['threads']] = r
    for m in re.finditer(r'bound on (\d+) threads?:.*?= ([\d.]+) us: \d+ steps/s', text):
        r = found.get(int(m.group(1)))
        if r is not None and not r.get('bound_us'):
            r['bound_us'] = float(m.group(2))
    return found


def run(cmd):
    print('$ ' + ' '.join(cmd), flush=True)
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit('%s failed (%d):\n%s%s' % (' '.join(cmd), out.returncode, out.stdout[-3000:], out.stderr[-3000:]))
    return out.stdout


def load_average():
    with open('/proc/loadavg') as f:
        return f.read().split()[0]


def mean(values):
    return sum(values) / len(values) if values else None


def side_by_side_table(threads, launcher, bench):
    """The launcher's rates and the bench's beside them; with alternated runs the bench's cells are
    the means of its runs and the ratio is taken round by round (least-most in brackets)."""
    print('| threads | launcher | main_job_bench | bench / launcher | update us | delivery us | waits us | bound steps/s | share of bound |')
    print('|---|---|---|---|---|---|---|---|---|')
    for t in threads:
        l = launcher.get(t) or []
        runs = bench.get(t) or []
        lr = mean(l)
        cells = ['%d' % t, ', '.join('%.0f' % x for x in l) if l else '-']
        if runs:
            rate = mean([b['steps_per_s'] for b in runs])
            bounds = [b['bound_us'] for b in runs if b.get('bound_us')]
            bound = 1e6 / mean(bounds) if bounds else 0
            if lr and len(runs) == len(l) and len(runs) > 1:
                each = [b['steps_per_s'] / x for b, x in zip(runs, l)]
                ratio = '%.3f (%.3f-%.3f)' % (mean(each), min(each), max(each))
            else:
                ratio = '%.3f' % (rate / lr) if lr else '-'
            cells += [', '.join('%.0f' % b['steps_per_s'] for b in runs), ratio,
                      '%.0f' % mean([b['update_us'] for b in runs]), '%.0f' % mean([b['delivery_us'] for b in runs]),
                      '%.0f' % mean([b['wait1_us'] + b['wait2_us'] for b in runs]),
                      '%.0f' % bound if bound else '-', '%.0f %%' % (100 * rate / bound) if bound else '-']
        else:
            cells += ['-'] * 7
        print('| ' + ' | '.join(cells) + ' |')
    sys.stdout.flush()


def bench_command(build, threads, steps):
    return [os.path.join(build, 'bin', 'main_job_bench'), '--threads', ','.join(map(str, threads)), '--steps',
            str(steps), '--bound']


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', default=os.path.join(REPO, 'build'), help='the build folder (default: build)')
    ap.add_argument('--before', help='an earlier build folder, measured run by run beside --build')
    ap.add_argument('--threads', default='1,2,4,8,16', help='thread counts (default 1,2,4,8,16)')
    ap.add_argument('--steps', type=int, default=10000, help="steps of a launcher run (default 10000, scripts/run.sh's)")
    ap.add_argument('--bench-steps', type=int, default=2000, help='timed steps of main_job_bench (default 2000)')
    ap.add_argument('--repeat', type=int, default=2, help='launcher runs per thread count (default 2)')
    ap.add_argument('--busy', default='4,8,12,16', help='busy programs beside the job (default 4,8,12,16)')
    ap.add_argument('--busy-rounds', type=int, default=5, help='rounds of the busy desktop (default 5)')
    ap.add_argument('--busy-steps', type=int, default=20000,
                    help='steps of a launcher run of the busy desktop with --before (default 20000)')
    ap.add_argument('--parts', default='launcher,bench,busy,reference',
                    help='what to measure (default launcher,bench,busy,reference)')
    args = ap.parse_args()
    threads = [int(t) for t in args.threads.split(',') if t]
    busy = [int(n) for n in args.busy.split(',') if n]
    parts = set(p for p in args.parts.split(',') if p)
    unknown = parts - {'launcher', 'bench', 'busy', 'reference'}
    if unknown or not threads or args.repeat < 1 or args.steps < 100 or args.busy_rounds < 1:
        sys.exit('parts are launcher, bench, busy and reference; --repeat and --busy-rounds are at least 1 and '
                 '--steps at least 100')
    builds = [('after', os.path.abspath(args.build))]
    if args.before:
        builds.insert(0, ('before', os.path.abspath(args.before)))
        for _, b in builds:
            if not os.access(os.path.join(b, 'bin', 'Tallowin64'), os.X_OK):
                sys.exit('%s: no bin/Tallowin64 (is it a build folder?)' % b)
    homes = {}
    for name, b in builds:
        homes[name] = os.path.join(b, 'home')
        make_home(b, homes[name])
    print('load average at the start: %s' % load_average(), flush=True)

    launcher = {name: {} for name, _ in builds}
    bench = {name: {} for name, _ in builds}
    bench_text = {name: [] for name, _ in builds}
    if 'launcher' in parts:
        both = 'bench' in parts
        # With both parts, run by run: each launcher run is followed by a bench run at the same thread
        # count, so that the two meet the same load and the ratio of their rates says what the bench
        # leaves out, not what the machine was doing between a block of launcher runs and a later
        # block of bench runs.
        print('\n== The launcher (the default project with <WorkerThreads> set, %d steps)' % args.steps +
              (' and main_job_bench (--steps %d --bound), alternated' % args.bench_steps if both else ''), flush=True)
        for t in threads:
            for _ in range(args.repeat):
                for name, b in builds:
                    rate, cmd = launcher_rate(b, homes[name], t, args.steps)
                    launcher[name].setdefault(t, []).append(rate)
                    print('%-6s %2d threads: launcher %.1f steps/s   (%s, in a copy of projects/default; load %s)'
                          % (name, t, rate, ' '.join(cmd), load_average()), flush=True)
                    if not both:
                        continue
                    out = run(bench_command(b, [t], args.bench_steps))
                    bench_text[name].append(out)
                    r = results(out).get(t)
                    if r:
                        bench[name].setdefault(t, []).append(r)
                        print('%-6s %2d threads: main_job_bench %.1f steps/s (load %s)'
                              % (name, t, r['steps_per_s'], load_average()), flush=True)
    elif 'bench' in parts:
        print('\n== main_job_bench', flush=True)
        for name, b in builds:
            out = run(bench_command(b, threads, args.bench_steps))
            bench_text[name].append(out)
            for t, r in results(out).items():
                bench[name].setdefault(t, []).append(r)

    for name, _ in builds:
        if bench_text[name]:
            # The last run's full printout: what the bound is made of, the phases, the serial end.
            out = bench_text[name][-1]
            at = out.find('\nengine build')
            print('\n== main_job_bench, %s, its last run in full' % name)
            print(out[at if at >= 0 else out.find('\nmain job network'):], flush=True)

    if 'launcher' in parts or 'bench' in parts:
        for name, _ in builds:
            print('\n== Side by side (steps per second), %s' % name)
            side_by_side_table(threads, launcher[name], bench[name])

    if 'busy' in parts:
        top = max(threads)
        print('\n== The busy desktop on the main job\'s network (%d threads)' % top, flush=True)
        if args.before:
            # Through the launcher itself, as the earlier benchmark has no busy runs: each round, for
            # each build, a quiet run and a run beside each count of busy programs.
            kept = {name: {n: [] for n in busy} for name, _ in builds}
            for r in range(args.busy_rounds):
                for name, b in builds:
                    quiet, _ = launcher_rate(b, homes[name], top, args.busy_steps)
                    line = ['%-6s round %d: quiet %.0f' % (name, r + 1, quiet)]
                    for n in busy:
                        loaded, _ = launcher_rate(b, homes[name], top, args.busy_steps, busy=n)
                        kept[name][n].append(loaded / quiet)
                        line.append('N=%d %.0f (%.2f)' % (n, loaded, loaded / quiet))
                    print(', '.join(line) + '; load %s' % load_average(), flush=True)
            print('| N busy | target | ' + ' | '.join('%s: kept in each round' % name for name, _ in builds) + ' |')
            print('|---|---|' + '---|' * len(builds))
            for n in busy:
                target = 0.3 if n >= 16 else 0.7 * (16 - n) / 16
                print('| %d | %.2f | ' % (n, target) + ' | '.join(
                    ', '.join('%.2f' % k for k in kept[name][n]) + ' (least %.2f)' % min(kept[name][n])
                    for name, _ in builds) + ' |')
            sys.stdout.flush()
        else:
            out = run([os.path.join(builds[-1][1], 'bin', 'main_job_bench'), '--threads', str(top), '--busy',
                       ','.join(map(str, busy)), '--rounds', str(args.busy_rounds), '--steps', '3000', '--settle', '500'])
            print(out[out.find('\nbusy desktop'):], flush=True)

    if 'reference' in parts:
        print('\n== The reference network', flush=True)
        if args.before:
            # Both builds' network_bench, run by run, quiet; the peer beside them needs its own build.
            refs = {name: {} for name, _ in builds}
            for t in threads:
                for _ in range(args.repeat):
                    for name, b in builds:
                        out = run([os.path.join(b, 'bin', 'network_bench'), '--threads', str(t), '--steps', '2000',
                                   '--progress', '0'])
                        for l in out.splitlines():
                            if l.startswith('RESULT '):
                                refs[name].setdefault(t, []).append(json.loads(l[7:])['steps_per_s'])
            print('| threads | ' + ' | '.join('%s steps/s' % name for name, _ in builds) + ' | after / before |')
            print('|---|' + '---|' * (len(builds) + 1))
            for t in threads:
                v = [refs[name].get(t, []) for name, _ in builds]
                print('| %d | ' % t + ' | '.join(', '.join('%.0f' % x for x in vs) for vs in v) +
                      ' | %.2f |' % (mean(v[-1]) / mean(v[0])))
            sys.stdout.flush()
        cmd = [sys.executable, os.path.join(HERE, 'side_by_side.py'), '--bench',
               os.path.join(builds[-1][1], 'bin', 'network_bench')]
        print('$ ' + ' '.join(cmd), flush=True)
        subprocess.call(cmd)


if __name__ == '__main__':
    main()
