#!/usr/bin/env python3
"""What a list of Debian packages pulls in on a new machine: the packages apt's solver would install
(without recommended ones) and their installed size, as the archive lists it.

The new machine is a minimal Debian system: this machine's essential and required packages and
what they depend on, handed to apt as the whole of the installed system (with --empty: no package
at all, as apt sees a machine without a package database). Nothing is installed.

    package_footprint.py [--empty] [package ...]    default: scripts/setup.sh's list, then with --tests
"""
import os
import re
import subprocess
import sys
import tempfile

STATUS = "/var/lib/dpkg/status"


def stanzas(text):
    """(fields, text) of each installed package of a dpkg status file."""
    for block in text.strip("\n").split("\n\n"):
        fields, key = {}, None
        for line in block.split("\n"):
            m = re.match(r"^([A-Za-z0-9-]+):\s?(.*)", line)
            if m:
                key = m.group(1)
                fields[key] = m.group(2)
            elif key:
                fields[key] += " " + line.strip()
        if "install ok installed" in fields.get("Status", ""):
            yield fields, block


def minimal_status():
    """The status text of the essential and required packages with everything they depend on."""
    with open(STATUS, encoding="utf-8", errors="replace") as f:
        installed = {fields["Package"]: (fields, block) for fields, block in stanzas(f.read())}
    provided = {}
    for name, (fields, _) in installed.items():
        for p in fields.get("Provides", "").split(","):
            if p.strip():
                provided.setdefault(p.split()[0], name)
    todo = [n for n, (f, _) in installed.items() if f.get("Essential") == "yes" or f.get("Priority") == "required"]
    kept = set()
    while todo:
        name = todo.pop()
        if name in kept:
            continue
        kept.add(name)
        fields = installed[name][0]
        for relation in ("Pre-Depends", "Depends"):
            for choices in filter(None, (c.strip() for c in fields.get(relation, "").split(","))):
                for choice in choices.split("|"):
                    wanted = choice.split()[0].split(":")[0]
                    found = wanted if wanted in installed else provided.get(wanted)
                    if found:
                        todo.append(found)
                        break
    return "\n\n".join(installed[n][1] for n in sorted(kept)) + "\n"


def footprint(status_file, packages):
    out = subprocess.run(["apt-get", "install", "-s", "--no-install-recommends", "-o",
                          f"Dir::State::status={status_file}", *packages],
                         capture_output=True, text=True)
    if out.returncode:
        sys.exit(f"package_footprint: apt-get refused the list: {out.stderr.strip() or out.stdout[-500:]}")
    pulled = [line.split()[1] for line in out.stdout.splitlines() if line.startswith("Inst ")]
    shown = subprocess.run(["apt-cache", "show", "--no-all-versions", *pulled],
                           capture_output=True, text=True, check=True).stdout
    kib = sum(int(m) for m in re.findall(r"^Installed-Size:\s*(\d+)", shown, re.M))
    return len(pulled), kib / 1024


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    args = sys.argv[1:]
    empty = "--empty" in args
    args = [a for a in args if a != "--empty"]
    if args:
        lists = [("the packages named", args)]
    else:
        def setup_list(*options):
            return subprocess.run([os.path.join(here, "setup.sh"), "--list", *options],
                                  capture_output=True, text=True, check=True).stdout.split()
        lists = [("scripts/setup.sh", setup_list()), ("scripts/setup.sh --tests", setup_list("--tests"))]
    with tempfile.NamedTemporaryFile("w", suffix=".status") as status:
        status.write("" if empty else minimal_status())
        status.flush()
        for title, packages in lists:
            count, mib = footprint(status.name, packages)
            print(f"{title}: {count} packages, {mib:,.0f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
