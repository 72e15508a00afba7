#!/usr/bin/python3
"""Every program in the build's bin folder answers -h and --help with its usage and exit code 0, an
option it does not know with its usage and a non-zero exit code, and --version with the line
"<program> (Brenmoor) <major>.<minor>.<patch>" and exit code 0, without writing a file.

The launcher keeps the front end's own answers: -h prints "Usage: Tallowin64" and ends with -1, and
any switch it does not know (--help among them) is "unrecognized switch" with -1.

    check_program_usage.py BIN_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

LAUNCHER = "Tallowin64"


def run(program, argument):
    """(exit code, standard output, standard error, files left in the working folder)."""
    with tempfile.TemporaryDirectory() as work:
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["HOME"] = work
        before = set()
        if os.path.basename(program) == LAUNCHER:
            # The plain engine build exists in every build configuration.
            with open(os.path.join(work, "tallowin.debug"), "w") as f:
                f.write("1\n")
            before.add("tallowin.debug")
        try:
            r = subprocess.run([program, argument], cwd=work, env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, errors="replace", timeout=60)
            code, out, err = r.returncode, r.stdout, r.stderr
        except subprocess.TimeoutExpired:
            code, out, err = None, "", "timed out (the program went on with its work)"
        left = sorted(set(os.listdir(work)) - before)
    return code, out, err, left


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    programs = sorted(p for p in os.listdir(bin_dir)
                      if os.path.isfile(os.path.join(bin_dir, p)) and os.access(os.path.join(bin_dir, p), os.X_OK))
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
            print("FAIL:", what)

    for name in programs:
        path = os.path.join(bin_dir, name)
        code, out, err, left = run(path, "--version")
        check(not left, f"{name} --version: wrote {left}")
        check(code == 0 and re.fullmatch(re.escape(name) + r" \(Brenmoor\) \d+\.\d+\.\d+\n", out) is not None,
              f"{name} --version: exit {code}, {out.strip()[:200]!r}")
        for argument in ("-h", "--help", "--no-such-option"):
            code, out, err, left = run(path, argument)
            what = f"{name} {argument}"
            check(not left, f"{what}: wrote {left}")
            if name == LAUNCHER:
                if argument == "-h":
                    check(code == 255 and f"Usage: {LAUNCHER}" in out, f"{what}: exit {code}, usage shown")
                else:
                    check(code == 255 and "unrecognized switch" in out + err, f"{what}: exit {code}")
                continue
            if argument == "--no-such-option":
                check(code not in (0, None), f"{what}: exit {code} ({err.strip()[:200]})")
                check("usage" in (out + err).lower() and "--no-such-option" in err, f"{what}: the usage and the option named")
            else:
                check(code == 0, f"{what}: exit {code} ({err.strip()[:200]})")
                check(out.lower().startswith("usage") or f"usage: {name}" in out.lower(), f"{what}: usage on standard output")
        print(f"{name}: checked")
    if not programs:
        failures.append("no programs found in " + bin_dir)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print(f"all {len(programs)} programs answer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
