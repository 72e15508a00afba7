#!/usr/bin/env python3
"""The default project's network as the launcher builds and runs it, checked from outside.

Makes a synthetic brain data set and its tract caches in a folder of its own, copies the default
project there (a free request/reply port), and runs the report tool (the launcher's switches and
start, then the figures of the built network and of a run) twice with -fixrand. Asserts: every
connection rule of a cortical type gets at least 80 % of its planned synapses, no synapse is left
unconnected, the relay axons reach at least 80 % of the cortical cells whose types take relay
input, every reticular cell follows a tract and the brainstem cells sit on the brainstem, no cell
family is silent (fewer than 10 % silent cells) and the pyramidal cells fire irregularly (ISI CV
above 0.5), and the two runs give the same network and the same spikes; with --other-threads, a
third run on that many threads must give them too. With --random-builds, that many more networks
are grown without -fixrand, as the main job grows its own, each from another random start, and
their rules and relay reach are held to the same figures.

usage: check_default_network.py <brain synth> <tract cache> <report tool> <project folder> <work folder>
       [--neurons N] [--steps N] [--threads N] [--rule-share PERCENT] [--relay-reach PERCENT] [--silent PERCENT]
       [--cv CV] [--reticular PERCENT] [--other-threads N] [--random-builds N]
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(command, cwd=None):
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace")
    if result.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (result.returncode, " ".join(command), result.stdout[-4000:]))
    return result.stdout


def parse(text):
    rules, families = [], {}
    figures = {}
    section = None
    for line in text.splitlines():
        if line.startswith("=== network"):
            section = "network"
            continue
        if line.startswith("=== activity"):
            section = "activity"
            continue
        m = re.match(r"(\S+)\s+(\d)\s+(\S+)\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)%$", line)
        if section == "network" and m:
            rules.append({"type": m.group(1), "slot": int(m.group(2)), "from": m.group(3),
                          "planned": float(m.group(5)), "made": float(m.group(6)), "share": float(m.group(7))})
            continue
        m = re.match(r"(\S+)\s+(\d+)\s+([\d.]+)%\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+(\d+)$", line)
        if section == "activity" and m:
            families[m.group(1)] = {"cells": int(m.group(2)), "silent": float(m.group(3)), "rate": float(m.group(4)),
                                    "cv": float(m.group(6)), "cvCells": int(m.group(7))}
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
    return rules, families, figures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("synth")
    p.add_argument("cache")
    p.add_argument("report")
    p.add_argument("project")
    p.add_argument("work")
    p.add_argument("--neurons", type=int, default=32768)
    p.add_argument("--steps", type=int, default=2000)
    p.add_argument("--threads", type=int, default=16)
    # The figures asked of the network: a rule's least share of its planned synapses (per cent),
    # the relay axons' least reach, the most silent cells of a family (per cent), the least ISI
    # coefficient of variation of the pyramidal cells.
    p.add_argument("--rule-share", type=float, default=80.0)
    p.add_argument("--relay-reach", type=float, default=80.0)
    p.add_argument("--silent", type=float, default=10.0)
    p.add_argument("--cv", type=float, default=0.5)
    # The least share of reticular cells whose axon follows a tract (per cent).
    p.add_argument("--reticular", type=float, default=100.0)
    # A third run on this many threads (0: none), which must give the same network and spikes.
    p.add_argument("--other-threads", type=int, default=0)
    # Networks grown without -fixrand (one step each): their rules and relay reach are checked.
    p.add_argument("--random-builds", type=int, default=0)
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

    def report(threads, steps, fixed):
        config = os.path.join(project, "BrenmoorConfig.xml")
        text = open(os.path.join(a.project, "BrenmoorConfig.xml")).read()
        open(config, "w").write(re.sub(r"<RpcPort>\d+</RpcPort>", "<RpcPort>%d</RpcPort>" % free_port(), text))
        return run([a.report, "--steps", str(steps), "--threads", str(threads)] + (["-fixrand"] if fixed else []) +
                   ["-demo", "-project", "Project.xml", "-homedir", home], cwd=project)

    outputs = [report(t, a.steps, True) for t in [a.threads, a.threads] + ([a.other_threads] if a.other_threads else [])]
    rules, families, figures = parse(outputs[0])
    again = [parse(o)[2] for o in outputs[1:]]

    problems = []
    if not rules or not families:
        problems.append("no figures in the report:\n" + outputs[0][-3000:])

    def check_network(rules, figures, which):
        cortical = [r for r in rules if r["slot"] <= 6]
        for r in cortical:
            if r["share"] < a.rule_share:
                problems.append("%s: rule %s layer %d from %s: %.1f of %.1f synapses per cell (%.1f %%)" %
                                (which, r["type"], r["slot"], r["from"], r["made"], r["planned"], r["share"]))
        if figures.get("unconnected", 1) != 0:
            problems.append("%s: %s unconnected synapses" % (which, figures.get("unconnected")))
        if figures.get("connected") != figures.get("synapses"):
            problems.append("%s: connected %s of %s synapses" % (which, figures.get("connected"), figures.get("synapses")))
        reach = figures.get("relayReached", 0) / max(figures.get("relayTargets", 1), 1)
        if 100 * reach < a.relay_reach:
            problems.append("%s: relay axons reach %.1f %% of the cortical cells of relay-rule types" % (which, 100 * reach))
        return min([r["share"] for r in cortical] or [0.0])

    check_network(rules, figures, "-fixrand network")
    networks = {figures.get("network")}
    for k in range(a.random_builds):
        more_rules, _, more = parse(report(a.threads, 1, False))
        if not more_rules:
            problems.append("random start %d: no rules in the report" % (k + 1))
        least = check_network(more_rules, more, "random start %d" % (k + 1))
        networks.add(more.get("network"))
        print("random start %d: network %s, least cortical rule share %.1f %%, relay input %s of %s" %
              (k + 1, more.get("network"), least, more.get("relayReached"), more.get("relayTargets")))
    if a.random_builds and len(networks) != a.random_builds + 1:
        problems.append("the networks grown without -fixrand are not all different: %s" % sorted(map(str, networks)))
    if figures.get("reticularTract", 0) < a.reticular / 100.0 * figures.get("reticular", 1):
        problems.append("reticular cells with a tract: %s of %s" % (figures.get("reticularTract"), figures.get("reticular")))
    if figures.get("brainstemOn", 0) < 0.95 * figures.get("brainstem", 1):
        problems.append("brainstem cells on the brainstem: %s of %s" % (figures.get("brainstemOn"), figures.get("brainstem")))
    for name, f in families.items():
        if f["silent"] >= a.silent:
            problems.append("%s: %.1f %% of its cells silent" % (name, f["silent"]))
        if "Pyramidal" in name and f["cv"] <= a.cv:
            problems.append("%s: ISI CV %.2f" % (name, f["cv"]))
    for k, other in enumerate(again):
        threads = a.threads if k == 0 else a.other_threads
        for key in ("network", "raster", "spikes"):
            if figures.get(key) is None or figures.get(key) != other.get(key):
                problems.append("-fixrand runs on %d and %d threads differ in %s: %s and %s" %
                                (a.threads, threads, key, figures.get(key), other.get(key)))

    for line in outputs[0].splitlines():
        if line.startswith(("type ", "synapses ", "relay:", "reticular ", "network hash")) or re.search(r"%$|raster hash", line):
            print(line)
    for k, f in enumerate([figures] + again):
        print("run %d on %d threads: network %s, %s spikes, raster %s" %
              (k + 1, a.other_threads if k == 2 else a.threads, f.get("network"), f.get("spikes"), f.get("raster")))
    if problems:
        print("\n".join(["", "PROBLEMS:"] + problems))
        return 1
    shutil.rmtree(a.work, ignore_errors=True)
    print("default network checked: %d rules, %d families" % (len(rules), len(families)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
