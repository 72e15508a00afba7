#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

Layers, lowest first; a folder may include its own headers and those of lower layers. Folders of
one level that are not the same component may not include each other (the separate libraries sit
beside the engine, not under it). Tests belong to the folder they test. Headers are found the way
the build finds them: beside the file, then under the include roots below.

    check_layers.py [source root]       prints every upward include and exits 1 when there is one
    check_layers.py --self-test         checks the checker on a small tree of its own
"""
import os
import re
import sys

# (folder prefix, level). The longest matching prefix names a file's component.
LAYERS = [
    ("platform", 0),
    ("objectlib", 1),
    ("engine/runtime", 2),
    ("engine/FoundationClasses", 2),
    ("retina", 2),
    ("camserver", 2),
    ("tracking", 2),
    ("engine/include", 3),
    ("engine/anatomy", 4),
    ("engine/NeuroProject", 5),
    ("engine/compute", 6),
    ("engine/circuit", 7),
    ("gpunode", 7),
    ("engine/control", 8),
    ("engine/NeuroDraw", 9),
    ("engine/visualisation", 10),
    ("engine/frontend", 10),
    ("engine/library", 11),
    ("launcher", 11),
    ("tools", 11),
    ("ide", 11),
    ("bench", 12),
]

# Where the build looks for a quoted include, after the including file's own folder.
INCLUDE_ROOTS = [
    "engine",
    "engine/include",
    "objectlib/include",
    "objectlib/tests",
    "platform/include",
    "",
]

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".cu", ".cuh")
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def component_of(path):
    """(prefix, level) of the longest folder prefix of `path`, or None outside every layer."""
    best = None
    for prefix, level in LAYERS:
        if path == prefix or path.startswith(prefix + "/"):
            if best is None or len(prefix) > len(best[0]):
                best = (prefix, level)
    return best


def resolve(root, including, name):
    """Repository-relative path of the header `name` included from `including`, or None."""
    here = os.path.dirname(including)
    for base in [here] + INCLUDE_ROOTS:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def sources(root):
    for top, _ in LAYERS:
        folder = os.path.join(root, top)
        if not os.path.isdir(folder):
            continue
        for dirpath, dirnames, filenames in os.walk(folder):
            dirnames[:] = [d for d in dirnames if not d.startswith(".")]
            for f in filenames:
                if f.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, f), root)


def upward_includes(root):
    found = []
    seen = set()
    for path in sorted(sources(root)):
        if path in seen:
            continue
        seen.add(path)
        own = component_of(path)
        if own is None:
            continue
        try:
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
        except OSError:
            continue
        for number, line in enumerate(lines, 1):
            m = INCLUDE_LINE.match(line)
            if not m:
                continue
            target = resolve(root, path, m.group(1))
            if target is None:
                continue
            theirs = component_of(target)
            if theirs is None or theirs[0] == own[0]:
                continue
            if theirs[1] >= own[1]:
                found.append(f"{path}:{number}: includes {target} ({theirs[0]}, level {theirs[1]}) "
                             f"from {own[0]} (level {own[1]})")
    return found


def self_test():
    """A tree with one include of each kind: only the upward ones may be reported."""
    import tempfile
    files = {
        "engine/compute/ComputeMgr.h": "",
        "engine/include/NeuronIndex.h": '#include "runtime/Topology.h"\n',
        "engine/runtime/Topology.h": '#include "platform/Clock.h"\n',
        "platform/include/platform/Clock.h": "",
        "objectlib/src/Map.cpp": '#include "compute/ComputeMgr.h"\n#include "platform/Clock.h"\n',
        "retina/model/Model.cpp": '#include "runtime/Topology.h"\n#include "Local.h"\n',
        "retina/model/Local.h": "",
        "engine/compute/tests/T.cpp": '#include "NeuronIndex.h"\n#include "../ComputeMgr.h"\n',
    }
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        found = upward_includes(root)
    expected = {"objectlib/src/Map.cpp:1", "retina/model/Model.cpp:1"}
    got = {p.split(": ")[0] for p in found}
    if got != expected:
        print(f"self-test: expected {sorted(expected)}, got {found}")
        return 1
    print("self-test: the checker finds exactly the upward includes")
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = upward_includes(root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) reach a layer above their own")
        return 1
    print("every include looks down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
