#!/usr/bin/env python3
"""The default project's network as the launcher builds and runs it, checked from outside.

Makes a synthetic brain data set and its tract caches in a folder of its own, copies the default
project there (a free request/reply port, the cell count asked for), and runs the report tool (the
launcher's switches and start, then the figures of the built network and of a run).

What is asked of a network: every connection rule, thalamic ones included (each thalamic and
brainstem type must have its rules in the report), gets between
--rule-share and --rule-upper per cent of its planned synapses (one grown from another start
within --random-margin points more on either side); no synapse is left unconnected; the relay axons
reach at least --relay-reach per cent of the cortical cells whose types take relay input; every
reticular cell follows a tract and the brainstem cells sit on the brainstem. What is asked of a run
(after --warmup steps, the start's transient): no cell family is silent (fewer than --silent per
cent silent cells), at most --relay-silent per cent of the relay cells are; the pyramidal cells
fire irregularly (mean ISI CV above --cv) and so do the relay and reticular cells (median ISI CV at
least --thalamic-cv); no family fires to one rhythm (its cells' mean pairwise coherence at the
frequency where their summed spikes are strongest is at most --rhythm-coherence); with --rates
every family fires within the published range projects/default/NETWORK.md cites for it; with
--delays the local interneurons' median axonal delays are shorter than the pyramidal cells'
long-range ones.

Two modes:
- the default: two runs with -fixrand, which must give the same network and the same spikes (with
  --other-tracking-library the second run traces its tracts with that build of the fibre-tracking
  library, so that two instruction-set levels are compared; with --other-threads a third run on
  that many threads); with --random-builds that many more networks are grown without -fixrand,
  each from a start of its own (network_report --start: another network than -fixrand's, the same
  one on every run, so that the check gives the same answer every time), and their rules and
  relay reach are checked too, and they must all be different networks;
- --random-run: one network grown and run without -fixrand (a larger network, say), checked whole;
  --one-run: the same with -fixrand (a check that gives the same answer on every run).

usage: check_default_network.py <brain synth> <tract cache> <report tool> <project folder> <work folder>
       [--neurons N] [--steps N] [--warmup N] [--threads N] [--rule-share PERCENT] [--rule-upper PERCENT]
       [--random-margin POINTS] [--relay-reach PERCENT] [--silent PERCENT] [--relay-silent PERCENT]
       [--cv CV] [--thalamic-cv CV]
       [--rhythm-coherence SHARE] [--rates] [--delays] [--reticular PERCENT] [--other-threads N]
       [--random-builds N] [--tracking-library FILE] [--other-tracking-library FILE] [--random-run]
       [--one-run]
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import time

# The published spontaneous rates (Hz) projects/default/NETWORK.md cites for each family.
PUBLISHED_RATES = {
    "L23Pyramidal": (0.5, 5.0),
    "L4SpinyStellate": (2.0, 10.0),
    "L5Pyramidal": (3.0, 10.0),
    "L6Pyramidal": (1.0, 5.0),
    "L23Basket": (5.0, 30.0),
    "L4Basket": (5.0, 30.0),
    "L56Basket": (5.0, 30.0),
    "L5Martinotti": (2.0, 15.0),
    "TCRelay": (5.0, 20.0),
}
# The thalamic and brainstem types, whose rules the report must list with the cortical ones.
THALAMIC = ("TCRelay", "RTNCell", "ThalamicInterneuron", "BrainstemPPT")
INHIBITORY_CORTICAL = ("L1Neurogliaform", "L23Basket", "L4Basket", "L5Martinotti", "L56Basket")
PYRAMIDAL = ("L23Pyramidal", "L5Pyramidal", "L6Pyramidal")


def free_port():
    # On a loaded machine the system may briefly have no free port to give: ask again.
    for attempt in range(50):
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                return s.getsockname()[1]
        except OSError:
            if attempt == 49:
                raise
            time.sleep(0.2)


def run(command, cwd=None):
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace")
    if result.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (result.returncode, " ".join(command), result.stdout[-4000:]))
    return result.stdout


def parse(text):
    rules, families, delays = [], {}, {}
    figures = {}
    section = None
    number = r"([\d.]+)"
    activity = re.compile(r"(\S+)\s+(\d+)\s+%s%%" % number + r"\s+%s" % number * 7 + r"%%\s+(\d+)\s+%s\s+%s$" %
                          (number, number))
    for line in text.splitlines():
        # The engine's log lines may run into the report's (they share the output).
        line = re.sub(r"\[\d{13}\] .*", "", line).rstrip()
        if line.startswith("=== network"):
            section = "network"
            continue
        if line.startswith("=== activity"):
            section = "activity"
            continue
        m = re.match(r"(\S+)\s+(\d)\s+(\S+)\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)%\s+([\d.]+)%$", line)
        if section == "network" and m:
            rules.append({"type": m.group(1), "slot": int(m.group(2)), "from": m.group(3),
                          "planned": float(m.group(5)), "made": float(m.group(6)), "share": float(m.group(7)),
                          "without": float(m.group(8))})
            continue
        m = re.match(r"(\S+)\s+(\d+)\s+([\d.]+)\s+(\d+)\s+([\d.]+)\s+(\d+)\s+([\d.]+)$", line)
        if section == "network" and m:
            delays[m.group(1)] = {"terminals": int(m.group(2)), "median": float(m.group(3)), "local": int(m.group(4)),
                                  "localMedian": float(m.group(5)), "tract": int(m.group(6)),
                                  "tractMedian": float(m.group(7))}
            continue
        m = activity.match(line)
        if section == "activity" and m:
            g = m.groups()
            families[g[0]] = {"cells": int(g[1]), "silent": float(g[2]), "rate": float(g[3]), "fired": float(g[4]),
                              "low": float(g[5]), "high": float(g[6]), "cv": float(g[7]), "cvMedian": float(g[8]),
                              "regular": float(g[9]), "cvCells": int(g[10]), "rhythmHz": float(g[11]),
                              "rhythmCoherence": float(g[12])}
            continue
        m = re.match(r"synapses (\d+), connected (\d+), unconnected (\d+)", line)
        if m:
            figures["synapses"], figures["connected"], figures["unconnected"] = map(int, m.groups())
        m = re.search(r"relay input: (\d+) of (\d+)", line)
        if m:
            figures["relayReached"], figures["relayTargets"] = map(int, m.groups())
        m = re.match(r"reticular cells with a tract: (\d+) of (\d+); brainstem cells on the brainstem: (\d+) of (\d+)", line)
        if m:
            figures["reticularTract"], figures["reticular"], figures["brainstemOn"], figures["brainstem"] = map(int, m.groups())
        m = re.match(r"network hash (\w+)", line)
        if m:
            figures["network"] = m.group(1)
        m = re.match(r"(\d+) steps, (\d+) spikes, raster hash (\w+)", line)
        if m:
            figures["steps"], figures["spikes"], figures["raster"] = int(m.group(1)), int(m.group(2)), m.group(3)
    return rules, families, delays, figures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("synth")
    p.add_argument("cache")
    p.add_argument("report")
    p.add_argument("project")
    p.add_argument("work")
    p.add_argument("--neurons", type=int, default=32768)
    p.add_argument("--steps", type=int, default=2000)
    p.add_argument("--warmup", type=int, default=0)
    p.add_argument("--threads", type=int, default=16)
    # The figures asked of the network: a rule's least and most share of its planned synapses (per
    # cent), the relay axons' least reach, the most silent cells of a family and of the relay cells
    # (per cent), the least mean ISI coefficient of variation of the pyramidal cells and the least
    # median one of the relay and reticular cells, the strongest rhythm of a family.
    p.add_argument("--rule-share", type=float, default=80.0)
    p.add_argument("--rule-upper", type=float, default=150.0)
    # A network grown from another start may fall this many points outside those shares.
    p.add_argument("--random-margin", type=float, default=0.0)
    p.add_argument("--relay-reach", type=float, default=80.0)
    p.add_argument("--silent", type=float, default=10.0)
    p.add_argument("--relay-silent", type=float, default=1.0)
    p.add_argument("--cv", type=float, default=0.5)
    p.add_argument("--thalamic-cv", type=float, default=0.5)
    p.add_argument("--rhythm-coherence", type=float, default=0.2)
    p.add_argument("--rates", action="store_true")
    p.add_argument("--delays", action="store_true")
    # The least share of reticular cells whose axon follows a tract (per cent).
    p.add_argument("--reticular", type=float, default=100.0)
    # A third run on this many threads (0: none), which must give the same network and spikes.
    p.add_argument("--other-threads", type=int, default=0)
    # Networks grown from starts of their own (one step each): their rules and relay reach are checked.
    p.add_argument("--random-builds", type=int, default=0)
    # The builds of the fibre-tracking library of the first and of the second -fixrand run.
    p.add_argument("--tracking-library")
    p.add_argument("--other-tracking-library")
    p.add_argument("--random-run", action="store_true")
    p.add_argument("--one-run", action="store_true")
    a = p.parse_args()

    shutil.rmtree(a.work, ignore_errors=True)
    home = os.path.join(a.work, "home")
    os.makedirs(home)
    run([a.synth, os.path.join(home, "brain")])
    run([a.cache, os.path.join(home, "brain"), os.path.join(home, "DuzoZuvev")])
    project = os.path.join(a.work, "project")
    shutil.copytree(a.project, project, ignore=shutil.ignore_patterns("tallowin.debug"))
    path = os.path.join(project, "Project.xml")
    text = open(path).read().replace("<NumNeurons>32768</NumNeurons>", "<NumNeurons>%d</NumNeurons>" % a.neurons)
    open(path, "w").write(text)

    def report(threads, steps, fixed, library=None, warmup=0, start=None):
        config = os.path.join(project, "BrenmoorConfig.xml")
        text = open(os.path.join(a.project, "BrenmoorConfig.xml")).read()
        open(config, "w").write(re.sub(r"<RpcPort>\d+</RpcPort>", "<RpcPort>%d</RpcPort>" % free_port(), text))
        return run([a.report, "--steps", str(steps), "--warmup", str(warmup), "--threads", str(threads)] +
                   (["--tracking-library", library] if library else []) + (["-fixrand"] if fixed else []) +
                   (["--start", str(start)] if start is not None else []) +
                   ["-demo", "-project", "Project.xml", "-homedir", home], cwd=project)

    if a.random_run or a.one_run:
        outputs = [report(a.threads, a.steps, a.one_run, a.tracking_library, a.warmup)]
        runs = [(a.threads, a.tracking_library)]
    else:
        runs = [(a.threads, a.tracking_library), (a.threads, a.other_tracking_library or a.tracking_library)]
        if a.other_threads:
            runs.append((a.other_threads, None))
        outputs = [report(t, a.steps, True, library, a.warmup) for t, library in runs]
    rules, families, delays, figures = parse(outputs[0])
    again = [parse(o)[3] for o in outputs[1:]]

    problems = []
    if not rules or not families:
        problems.append("no figures in the report:\n" + outputs[0][-3000:])

    def check_network(rules, figures, which, margin=0.0):
        for r in rules:
            if r["share"] < a.rule_share - margin or r["share"] > a.rule_upper + margin:
                problems.append("%s: rule %s layer %d from %s: %.1f of %.1f synapses per cell (%.1f %%)" %
                                (which, r["type"], r["slot"], r["from"], r["made"], r["planned"], r["share"]))
        for name in THALAMIC:
            if not any(r["type"] == name for r in rules):
                problems.append("%s: no rule of %s in the report" % (which, name))
        if figures.get("unconnected", 1) != 0:
            problems.append("%s: %s unconnected synapses" % (which, figures.get("unconnected")))
        if figures.get("connected") != figures.get("synapses"):
            problems.append("%s: connected %s of %s synapses" % (which, figures.get("connected"), figures.get("synapses")))
        reach = figures.get("relayReached", 0) / max(figures.get("relayTargets", 1), 1)
        if 100 * reach < a.relay_reach:
            problems.append("%s: relay axons reach %.1f %% of the cortical cells of relay-rule types" % (which, 100 * reach))
        shares = [r["share"] for r in rules] or [0.0]
        return min(shares), max(shares)

    which = "network of a random start" if a.random_run else "-fixrand network"
    check_network(rules, figures, which, a.random_margin if a.random_run else 0.0)
    networks = {figures.get("network")}
    for k in range(a.random_builds):
        # Starts far apart in the fixed source's count, so that no two networks share a generator's values.
        more_rules, _, _, more = parse(report(a.threads, 1, False, start=(k + 1) * 1000000 + 1))
        if not more_rules:
            problems.append("other start %d: no rules in the report" % (k + 1))
        least, most = check_network(more_rules, more, "other start %d" % (k + 1), a.random_margin)
        networks.add(more.get("network"))
        print("other start %d: network %s, rule shares %.1f to %.1f %%, relay input %s of %s" %
              (k + 1, more.get("network"), least, most, more.get("relayReached"), more.get("relayTargets")))
    if a.random_builds and len(networks) != a.random_builds + 1:
        problems.append("the networks grown from other starts are not all different: %s" % sorted(map(str, networks)))
    if figures.get("reticularTract", 0) < a.reticular / 100.0 * figures.get("reticular", 1):
        problems.append("reticular cells with a tract: %s of %s" % (figures.get("reticularTract"), figures.get("reticular")))
    if figures.get("brainstemOn", 0) < 0.95 * figures.get("brainstem", 1):
        problems.append("brainstem cells on the brainstem: %s of %s" % (figures.get("brainstemOn"), figures.get("brainstem")))
    for name, f in families.items():
        if f["silent"] >= a.silent:
            problems.append("%s: %.1f %% of its cells silent" % (name, f["silent"]))
        if name in PYRAMIDAL and f["cv"] <= a.cv:
            problems.append("%s: mean ISI CV %.2f" % (name, f["cv"]))
        if f["rhythmCoherence"] > a.rhythm_coherence:
            problems.append("%s fires to a rhythm: %.0f Hz, mean pairwise coherence %.3f" %
                            (name, f["rhythmHz"], f["rhythmCoherence"]))
        if a.rates and name in PUBLISHED_RATES:
            low, high = PUBLISHED_RATES[name]
            if not low <= f["rate"] <= high:
                problems.append("%s fires %.2f Hz, outside the published %g to %g Hz" % (name, f["rate"], low, high))
    relay = families.get("TCRelay")
    if relay and relay["silent"] > a.relay_silent:
        problems.append("TCRelay: %.1f %% of the relay cells silent" % relay["silent"])
    for name in ("TCRelay", "RTNCell"):
        f = families.get(name)
        if f and f["cvMedian"] < a.thalamic_cv:
            problems.append("%s: median ISI CV %.2f (%.1f %% of its cells below 0.5)" % (name, f["cvMedian"], f["regular"]))
    if a.delays:
        long_range = [delays[t]["tractMedian"] for t in PYRAMIDAL if t in delays and delays[t]["tract"]]
        if not long_range:
            problems.append("no pyramidal terminal takes a tract")
        for t in INHIBITORY_CORTICAL:
            if t in delays and long_range and delays[t]["median"] >= min(long_range):
                problems.append("%s: median delay %.1f ms, not below the pyramidal cells' long-range %.1f ms" %
                                (t, delays[t]["median"], min(long_range)))
    for k, other in enumerate(again):
        threads, library = runs[k + 1]
        for key in ("network", "raster", "spikes"):
            if figures.get(key) is None or figures.get(key) != other.get(key):
                problems.append("-fixrand runs on %d and %d threads (tracking library %s and %s) differ in %s: %s and %s" %
                                (a.threads, threads, a.tracking_library, library, key, figures.get(key), other.get(key)))

    section = None
    for line in outputs[0].splitlines():
        line = re.sub(r"\[\d{13}\] .*", "", line).rstrip()
        if line.startswith("==="):
            section = line
        if section and section != "=== build" and line:
            print(line)
    for k, f in enumerate([figures] + again):
        threads, library = runs[k]
        print("run %d on %d threads%s: network %s, %s spikes, raster %s" %
              (k + 1, threads, " (tracking library %s)" % library if library else "", f.get("network"), f.get("spikes"),
               f.get("raster")))
    if problems:
        print("\n".join(["", "PROBLEMS:"] + problems))
        return 1
    shutil.rmtree(a.work, ignore_errors=True)
    print("default network checked: %d rules, %d families" % (len(rules), len(families)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
