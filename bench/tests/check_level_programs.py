#!/usr/bin/python3
"""A level's program of a benchmark (kernel_bench_AVX512, main_job_bench_AVX2, ...) started on a
processor below that level ends at once with exit code 1 and says why, instead of stopping at the
first instruction of the level; its plain program (the name without a level) still runs the build
the processor has. Levels the processor has are not started here (they would measure). Exits 77
(skipped) on a processor that has every level.

    check_level_programs.py BIN_DIR
"""
import os
import re
import subprocess
import sys

# The processor level (varnelinfo's "Instruction-set level") each build needs.
NEEDED = {"SSE4": 10, "AVX": 11, "AVX2": 14, "AVX512": 16}


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    info = subprocess.run([os.path.join(bin_dir, "varnelinfo")], capture_output=True, text=True, timeout=120)
    found = re.search(r"Instruction-set level: (\d+)", info.stdout + info.stderr)
    if not found:
        print("FAIL: varnelinfo names no instruction-set level")
        return 1
    level = int(found.group(1))
    failures, checked = [], 0
    for program in sorted(os.listdir(bin_dir)):
        m = re.fullmatch(r"(\w+?)_(SSE4|AVX|AVX2|AVX512)", program)
        if not m or level >= NEEDED[m.group(2)]:
            continue
        checked += 1
        try:
            r = subprocess.run([os.path.join(bin_dir, program)], capture_output=True, text=True,
                               errors="replace", timeout=60, stdin=subprocess.DEVNULL, cwd=bin_dir)
        except subprocess.TimeoutExpired:
            failures.append(f"{program}: went on with its work on a processor of level {level}")
            continue
        want = f"lacks the instructions of the {m.group(2)} build (its level is {level}, the build needs {NEEDED[m.group(2)]})"
        if r.returncode != 1 or want not in r.stderr:
            failures.append(f"{program}: exit {r.returncode}, {r.stderr.strip()[-300:]!r}")
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    if not checked:
        print(f"this processor (level {level}) has every level: nothing to refuse")
        return 77
    print(f"{checked} level programs refuse a processor of level {level}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
