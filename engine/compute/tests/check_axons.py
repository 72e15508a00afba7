#!/usr/bin/python3
"""Reads "axons.bin" written by the engine with nothing but the format's description (u32 neuron
count, then per neuron a u32 terminal count and that many u16 delays, all little-endian) and
compares it with the counts and delays the writer reports."""
import argparse
import os
import shutil
import struct
import subprocess
import sys


def read_axons(path):
    data = open(path, "rb").read()
    (count,) = struct.unpack_from("<I", data, 0)
    offset = 4
    neurons = []
    for _ in range(count):
        (terminals,) = struct.unpack_from("<I", data, offset)
        offset += 4
        delays = list(struct.unpack_from("<%dH" % terminals, data, offset))
        offset += 2 * terminals
        neurons.append([terminals] + delays)
    if offset != len(data):
        raise ValueError("%d bytes left after the last neuron" % (len(data) - offset))
    return neurons


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.workdir, ignore_errors=True)
    failures = 0
    for neurons, state in ((1, 1), (2, 7), (1000, 3), (5000, 11)):
        work = os.path.join(args.workdir, "n%d" % neurons)
        os.makedirs(work)
        subprocess.run([args.tool, work, str(neurons), str(state)], check=True)
        read = read_axons(os.path.join(work, "axons.bin"))
        expected = [[int(x) for x in line.split()] for line in open(os.path.join(work, "axons.expected.txt"))]
        size = os.path.getsize(os.path.join(work, "axons.bin"))
        want = 4 + sum(4 + 2 * e[0] for e in expected)
        if len(read) != neurons or read != expected or size != want:
            print("FAIL: %d neurons: %d read, %d bytes (want %d)" % (neurons, len(read), size, want))
            failures += 1
        else:
            terminals = sum(e[0] for e in expected)
            print("ok: %d neurons, %d terminals, %d bytes" % (neurons, terminals, size))
    shutil.rmtree(args.workdir, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
