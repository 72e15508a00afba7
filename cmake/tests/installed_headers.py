#!/usr/bin/python3
"""Every function and variable that an installed header declares is exported by the library, so
that a program which calls what it reads there links. The declarations are read from clang's syntax
tree of all the installed headers together; the exports from the library's dynamic symbol table.

    installed_headers.py <include folder> <library> [clang++]
"""
import glob
import json
import os
import subprocess
import sys
import tempfile

FUNCTIONS = {"FunctionDecl", "CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl", "CXXConversionDecl"}


def declarations(include, clang):
    """(mangled name, header, line) of each function or variable the headers declare but do not
    define inline, outside templates."""
    headers = sorted(glob.glob(os.path.join(include, "varnel", "*.h")))
    if not headers:
        sys.exit(f"no headers in {include}/varnel")
    with tempfile.NamedTemporaryFile("w", suffix=".cpp") as unit:
        unit.write("".join(f'#include "varnel/{os.path.basename(h)}"\n' for h in headers))
        unit.flush()
        out = subprocess.run([clang, "-std=c++20", "-fsyntax-only", "-I", include, "-Xclang", "-ast-dump=json",
                              unit.name], capture_output=True, text=True)
    if out.returncode:
        sys.exit(f"the installed headers do not compile together:\n{out.stderr}")
    found = set()
    # The tree gives a location's file and line only where they change: follow them in order.
    where = {"file": None, "line": None}

    def locate(loc):
        if not loc:
            return None
        if "spellingLoc" in loc:
            locate(loc["spellingLoc"])
            return locate(loc.get("expansionLoc"))
        where.update({k: loc[k] for k in ("file", "line") if k in loc})
        return where["file"], where["line"]

    def walk(node, in_template, in_record):
        here = locate(node.get("loc"))
        for end in ("begin", "end"):
            locate(node.get("range", {}).get(end))
        kind = node.get("kind")
        in_template = in_template or kind in ("ClassTemplateDecl", "FunctionTemplateDecl")
        ours = here and here[0] and here[0].startswith(include) and not node.get("isImplicit")
        if ours and not in_template:
            body = any(c.get("kind") == "CompoundStmt" for c in node.get("inner", []))
            if kind in FUNCTIONS and not (body or node.get("inline") or node.get("pure") or node.get("constexpr")
                                          or node.get("explicitlyDeleted") or node.get("explicitlyDefaulted")):
                found.add((node.get("mangledName"), os.path.relpath(here[0], include), here[1]))
            if kind == "VarDecl" and not (node.get("inline") or node.get("constexpr") or node.get("init")):
                if node.get("storageClass") == "extern" or (in_record and node.get("storageClass") == "static"):
                    found.add((node.get("mangledName"), os.path.relpath(here[0], include), here[1]))
        for child in node.get("inner", []):
            walk(child, in_template, kind == "CXXRecordDecl")

    walk(json.loads(out.stdout), False, False)
    return found


def main():
    include, library = os.path.abspath(sys.argv[1]), sys.argv[2]
    clang = sys.argv[3] if len(sys.argv) > 3 else "clang++"
    exported = set(subprocess.run(["nm", "-D", "--defined-only", "--format=posix", library], capture_output=True,
                                  text=True, check=True).stdout.split("\n"))
    exported = {line.split()[0] for line in exported if line.strip()}
    declared = declarations(include, clang)
    missing = sorted((f, l, m) for m, f, l in declared if m not in exported)
    for f, l, m in missing:
        demangled = subprocess.run(["c++filt", m], capture_output=True, text=True).stdout.strip()
        print(f"{f}:{l}: {demangled} is declared but {os.path.basename(library)} does not export it")
    if missing:
        return 1
    print(f"all {len(declared)} functions and variables the installed headers declare are exported")
    return 0


if __name__ == "__main__":
    sys.exit(main())
