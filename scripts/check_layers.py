#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

Layers, lowest first; a folder may include its own headers and those of lower layers. Folders of
one level that are not the same component may not include each other (the separate libraries sit
beside the engine, not under it). Tests belong to the folder they test. Headers are found the way
the build finds them: beside the file, then under the include roots below.

The test support (testsupport/: the networks, worlds and data that tests and benchmarks build in
code) has one folder per engine layer it serves; each counts as that layer for the table, so a
layer's tests and the layers above see it and it sees what its layer sees. Only tests, benchmarks
and the test support include it, and only tests include a tests folder's header (a benchmark or
the test support that needs a test's helper takes it from the test support).

Quoted includes and angle-bracket includes of our own headers are both checked. A quoted include
that names no file of the tree (nor of the system folders a component takes headers from) is an
error too, so that no include escapes the check by not being understood.

    check_layers.py [source root]       prints every upward or unknown include and exits 1 when there is one
    check_layers.py --folder F [root]   the same for the files under folder F of the tree only (one layer); for
                                        a folder of TYPE_CHECKED_FOLDERS also every type of a layer above
                                        that one of its headers names (higher_layer_types)
    check_layers.py --objects FILE      checks the calls of the engine's layers in their object files
                                        (FILE: one line per layer, "<layer> <level> <object>...", lowest first)
    check_layers.py --hooks TABLE F...  checks that the library's table (the source TABLE) lists every
                                        function pointer of the whole process that a header under the
                                        folders F declares (paths under --root R, default the tree's)
    check_layers.py --self-test         checks the checker on a small tree of its own

With --stamp FILE, a check that finds nothing writes FILE (the build's record that it passed).
"""
import os
import re
import sys

# (folder prefix, level). The longest matching prefix names a file's component.
LAYERS = [
    ("platform", 0),
    ("objectlib", 1),
    ("engine/runtime", 2),
    ("camserver", 2),
    # The retina starts the camera server and speaks its protocol (camserver/include): one level up.
    ("retina", 3),
    ("tracking", 2),
    ("engine/include", 3),
    ("engine/anatomy", 4),
    ("engine/NeuroProject", 5),
    ("engine/compute", 6),
    ("engine/circuit", 7),
    ("gpunode", 7),
    ("engine/control", 8),
    ("engine/console", 9),
    ("engine/NeuroDraw", 10),
    ("engine/visualisation", 11),
    ("engine/frontend", 11),
    ("engine/library", 12),
    ("launcher", 13),
    ("tools", 13),
    ("ide", 13),
    ("bench", 14),
    ("testsupport", 14),
]

# The test support's folders (headers and sources) and the layer each serves.
TEST_SUPPORT = [
    (f"testsupport/{part}/testsupport/{layer}" if part == "include" else f"testsupport/{part}/{layer}", f"engine/{layer}")
    for part in ("include", "src")
    for layer in ("runtime", "include", "anatomy", "NeuroProject", "compute", "circuit", "control")
]

# Where the build looks for an include, after the including file's own folder (quoted includes
# only): the roots every component has, then those of each component's targets (longest prefix
# first; a folder has the roots of every prefix it matches).
INCLUDE_ROOTS = [
    "testsupport/include",
    "engine",
    "engine/include",
    "objectlib/include",
    "objectlib/tests",
    "platform/include",
    "",
]
COMPONENT_ROOTS = [
    ("engine", ["retina/include", "tracking/include"]),
    ("engine/anatomy", ["tracking", "tracking/tools"]),
    ("engine/runtime", ["platform/tests"]),
    ("bench", ["bench", "retina/include", "launcher"]),
    ("gpunode", ["gpunode/tests"]),
    ("camserver", ["camserver", "camserver/include"]),
    ("ide", ["ide", "ide/controls"]),
    ("launcher", ["launcher"]),
    ("retina", ["retina", "retina/include", "camserver/include"]),
    ("tools", ["tools"]),
    ("tracking", ["tracking", "tracking/include", "tracking/tools", "tracking/tests", "tracking/toolkit",
                  "tracking/toolkit/tools"]),
]
# System folders whose headers a component includes with quotes (the LZMA SDK's sources).
SYSTEM_ROOTS = [
    ("engine/anatomy", ["/usr/include/lzma"]),
]

# The folders whose headers may not name a type of a layer above them at all: not by a forward
# declaration, a pointer member or any other use. A header that names a higher layer's type hands
# that layer's objects through a lower one, which then holds what it cannot include: the block's
# layer most of all (every layer reads it), but a thread pool that knows the compute threads' state
# or a project that points to its controller as much.
TYPE_CHECKED_FOLDERS = ("platform", "objectlib") + tuple(
    f"engine/{layer}" for layer in ("runtime", "include", "anatomy", "NeuroProject", "compute", "circuit", "control",
                                    "console", "NeuroDraw", "visualisation", "frontend", "library"))

# A higher layer's type that a header names by design, with the reason: (header, type) -> reason.
HIGHER_TYPES_BY_DESIGN = {
    ("engine/control/EngineContext.h", "CLgnInputView"):
        "the engine context is where every owner of a block's objects is found; the LGN view is the "
        "display's record, which the display makes and publishes there and its own windows read. Simulation "
        "control only keeps the pointer and clears it when no display is loaded, never reads through it",
}

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".cu", ".cuh")
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s+(?:"([^"]+)"|<([^>]+)>)')


def roots_of(path, table):
    """The roots `table` gives the file `path`, those of the longest prefix first."""
    found = []
    for prefix, roots in sorted(table, key=lambda e: -len(e[0])):
        if path.startswith(prefix + "/"):
            found += [r for r in roots if r not in found]
    return found


def component_of(path):
    """(prefix, level) of the longest folder prefix of `path`, or None outside every layer. A
    folder of the test support is the layer it serves."""
    for prefix, layer in TEST_SUPPORT:
        if path.startswith(prefix + "/"):
            return component_of(layer + "/")
    best = None
    for prefix, level in LAYERS:
        if path == prefix or path.startswith(prefix + "/"):
            if best is None or len(prefix) > len(best[0]):
                best = (prefix, level)
    return best


def is_test(path):
    return "/tests/" in "/" + path


def is_test_support(path):
    return path.startswith("testsupport/")


def may_use_test_support(path):
    """Tests, benchmarks (bench/ and a component's bench/ folder) and the test support itself."""
    return is_test(path) or is_test_support(path) or "/bench/" in "/" + path


def resolve(root, including, name, quoted=True):
    """Repository-relative path of the header `name` included from `including`, or None. A quoted
    include is looked for beside the file first; an angle-bracket one only under the roots."""
    bases = [os.path.dirname(including)] if quoted else []
    bases += roots_of(including, COMPONENT_ROOTS) + INCLUDE_ROOTS
    for base in bases:
        candidate = os.path.normpath(os.path.join(base, name))
        if candidate.startswith(".."):
            continue
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def is_system_header(including, name):
    return any(os.path.isfile(os.path.join(base, name)) for base in roots_of(including, SYSTEM_ROOTS))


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


def upward_includes(root, folder=None):
    found = []
    seen = set()
    for path in sorted(sources(root)):
        if path in seen or (folder and not path.startswith(folder.rstrip("/") + "/")):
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
            quoted = m.group(1) is not None
            name = m.group(1) if quoted else m.group(2)
            target = resolve(root, path, name, quoted)
            if target is None:
                # An angle-bracket include that is not ours is a system header; a quoted one must be found.
                if quoted and not is_system_header(path, name):
                    found.append(f'{path}:{number}: includes "{name}", which is no header of the tree')
                continue
            if is_test_support(target) and not may_use_test_support(path):
                found.append(f"{path}:{number}: includes {target}, the test support, from code that is no test or benchmark")
                continue
            if is_test(target) and not is_test(path):
                found.append(f"{path}:{number}: includes {target}, a test's header, from outside the tests "
                             f"(shared helpers belong in testsupport/)")
                continue
            theirs = component_of(target)
            if theirs is None or theirs[0] == own[0]:
                continue
            if theirs[1] >= own[1]:
                found.append(f"{path}:{number}: includes {target} ({theirs[0]}, level {theirs[1]}) "
                             f"from {own[0]} (level {own[1]})")
    return found


TYPE_DEFINITION = re.compile(r"\b(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(?:alignas\([^)]*\)\s+)?"
                             r"(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)\s*(?:final\s*)?(?::[^;{()]*)?\{")
# A type named after a class key (a forward declaration, an elaborated type), or any identifier
# spelt as this tree spells its types (S, C or I, a capital, then a lower-case letter somewhere).
ELABORATED = re.compile(r"\b(?:struct|class|union|enum)\s+([A-Za-z_]\w*)")
TYPE_LIKE = re.compile(r"\b[SCI][A-Z]\w*[a-z]\w*\b")


def code_of(text):
    """`text` without its comments and with its string literals emptied; line numbers stay."""
    return re.sub(r'"(?:\\.|[^"\\\n])*"', '""', without_comments(text))


def component_headers(root, keep, suffixes):
    """(path, component, code) of each header of a component that `keep(path)` takes."""
    for path in sorted(set(sources(root))):
        if not keep(path) or not path.endswith(suffixes):
            continue
        own = component_of(path)
        if own is None:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            yield path, own, code_of(f.read())


def type_definitions(root):
    """Per type name the components whose headers (not the tests' nor the test support's) define it."""
    defined = {}
    keep = lambda path: not is_test(path) and not is_test_support(path)
    for path, own, text in component_headers(root, keep, (".h", ".hpp", ".cuh")):
        for m in TYPE_DEFINITION.finditer(text):
            defined.setdefault(m.group(1), set()).add(own)
    return defined


def higher_layer_types(root, folder):
    """Each type that a header under `folder` names (declares, points to, uses) and that only a
    layer above the folder's defines: "<header>:<line>: names <type>, a type of <layer> ..."."""
    defined = type_definitions(root)
    found = []
    keep = lambda path: path.startswith(folder.rstrip("/") + "/") and not is_test(path)
    for path, own, text in component_headers(root, keep, (".h", ".hpp")):
        named = [(m.start(1), m.group(1)) for m in ELABORATED.finditer(text)]
        named += [(m.start(), m.group(0)) for m in TYPE_LIKE.finditer(text)]
        reported = set()
        for at, name in sorted(named):
            owners = defined.get(name)
            if not owners or name in reported:
                continue
            if any(c[0] == own[0] or c[1] < own[1] for c in owners):
                continue
            reported.add(name)
            if (path, name) in HIGHER_TYPES_BY_DESIGN:
                continue
            layer, level = min(owners, key=lambda c: c[1])
            found.append(f"{path}:{text.count(chr(10), 0, at) + 1}: names {name}, a type of {layer} (level {level}), "
                         f"from {own[0]} (level {own[1]})")
    return found


def self_test():
    """A tree with one include of each kind: only the upward and the unknown ones may be reported."""
    import tempfile
    global SYSTEM_ROOTS
    files = {
        "engine/compute/ComputeMgr.h": "",
        "engine/include/NeuronIndex.h": '#include "runtime/Topology.h"\n',
        "engine/runtime/Topology.h": '#include "platform/Clock.h"\n#include <vector>\n',
        "platform/include/platform/Clock.h": "",
        # Upward, quoted.
        "objectlib/src/Map.cpp": '#include "compute/ComputeMgr.h"\n#include "platform/Clock.h"\n',
        # Beside on one level, then a header found under the component's own root.
        "tracking/io/Reader.cpp": '#include "runtime/Topology.h"\n#include "io/Local.h"\n',
        "tracking/io/Local.h": "",
        # Upward in angle brackets; a system header of the component; a header that is nowhere.
        "engine/anatomy/Mesh.cpp": '#include <control/Window.h>\n#include "LzmaDec.h"\n#include "Missing.h"\n',
        "engine/control/Window.h": "",
        # The retina uses the camera server's protocol; the server's roots do not reach the retina.
        "retina/model/Model.cpp": '#include "camserver/Protocol.h"\n#include "filters/Map.h"\n',
        "camserver/include/camserver/Protocol.h": '#include "filters/Map.h"\n',
        "retina/filters/Map.h": "",
        "engine/compute/tests/T.cpp": '#include "NeuronIndex.h"\n#include "../ComputeMgr.h"\n'
                                      '#include "testsupport/compute/Net.h"\n',
        # The test support serves its layer: it sees that layer, its tests and benchmarks see it;
        # shipped code does not, and neither it nor a benchmark takes a test's header.
        "testsupport/include/testsupport/compute/Net.h": '#include "compute/ComputeMgr.h"\n#include "engine/compute/tests/H.h"\n',
        "engine/compute/tests/H.h": "",
        "engine/compute/Kernel.cpp": '#include "testsupport/compute/Net.h"\n',
        "engine/anatomy/tests/A.cpp": '#include "testsupport/compute/Net.h"\n',
        "bench/B.cpp": '#include "testsupport/compute/Net.h"\n#include "engine/compute/tests/H.h"\n',
    }
    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as system:
        for name, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        open(os.path.join(system, "LzmaDec.h"), "w").close()
        saved, SYSTEM_ROOTS = SYSTEM_ROOTS, [("engine/anatomy", [system])]
        try:
            found = upward_includes(root)
        finally:
            SYSTEM_ROOTS = saved
    expected = {"objectlib/src/Map.cpp:1", "tracking/io/Reader.cpp:1", "engine/anatomy/Mesh.cpp:1",
                "engine/anatomy/Mesh.cpp:3", "camserver/include/camserver/Protocol.h:1",
                "testsupport/include/testsupport/compute/Net.h:2", "engine/compute/Kernel.cpp:1",
                "engine/anatomy/tests/A.cpp:1", "bench/B.cpp:2"}
    got = {p.split(": ")[0] for p in found}
    if got != expected:
        print(f"self-test: expected {sorted(expected)}, got {found}")
        return 1
    # A header of the block's layer that declares or uses a type of a layer above it; one of its own
    # layer and one below it pass, and so does a name that a lower layer defines too. The same in
    # the runtime layer, where one name of a higher layer is named by design and passes.
    global HIGHER_TYPES_BY_DESIGN
    types = {
        "engine/compute/Pool.h": "struct SWorkerState { int x; };\nclass CPool final : public CBase {};\n"
                                 "struct SShared { int y; };\n",
        "engine/include/Block.h": "struct SWorkerState;\nstruct SRecord { int z; };\nstruct SBlock {\n"
                                  "    SRecord* own;\n    STopo* below;\n    class CPool* pool;  // SShared\n"
                                  "    const char* text = \"SWorkerState\";\n    SShared* shared;\n};\n",
        "engine/runtime/Topo.h": "struct STopo { int w; };\nstruct SShared { int v; };\n",
        "engine/runtime/Threads.h": "struct SWorkerState;\nclass CPool;\nstruct SFactory { CPool* (*make)(); };\n",
        "engine/include/tests/T.h": "struct SWorkerState;\n",
    }
    saved = HIGHER_TYPES_BY_DESIGN
    HIGHER_TYPES_BY_DESIGN = {("engine/runtime/Threads.h", "CPool"): "the probe's reason"}
    try:
        with tempfile.TemporaryDirectory() as root:
            for name, text in types.items():
                os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
                with open(os.path.join(root, name), "w") as f:
                    f.write(text)
            found = higher_layer_types(root, "engine/include") + higher_layer_types(root, "engine/runtime")
    finally:
        HIGHER_TYPES_BY_DESIGN = saved
    got = sorted(p.split(": ")[0] + " " + p.split(" ")[2].rstrip(",") for p in found)
    if got != ["engine/include/Block.h:1 SWorkerState", "engine/include/Block.h:6 CPool",
               "engine/runtime/Threads.h:1 SWorkerState"]:
        print(f"self-test: expected SWorkerState and CPool named from engine/include and SWorkerState (not the "
              f"CPool named by design) from engine/runtime, got {found}")
        return 1
    # A listing of the call check that names an object file which is not there is an error that
    # names the file, not a crash.
    with tempfile.TemporaryDirectory() as folder:
        listing = os.path.join(folder, "objects.txt")
        with open(listing, "w") as f:
            f.write(f"runtime 2 {folder}/Missing.cpp.o\n")
        try:
            upward_calls(listing)
            print("self-test: a listing with a missing object file passed the call check")
            return 1
        except ListingError as e:
            if "Missing.cpp.o" not in str(e):
                print(f"self-test: the missing object file is not named: {e}")
                return 1
    # Function pointers of the whole process: one of its own and a hand-written record, both tabled
    # but for one pointer and one member; a record of an entry list, tabled whole; one that is
    # const, and a function that only takes one, are none.
    hooks = {
        "engine/compute/Seams.h":
            "using ExitFn = void (*)(int status);\n"
            "struct SOps {\n    u32 (*size)(u32 count);\n    void (*release)(void* p);\n"
            "    void Reset(void (*done)(int));\n    u32 count = 0;\n};\n"
            "#define PROBE_LIST(ENTRY) ENTRY(first, control, nullptr, int, ())\n"
            "struct SRecord {\n    BRENMOOR_HOOK_MEMBERS(PROBE_LIST)\n};\n"
            "extern ExitFn benchExit;\nextern constinit SOps ops;\nextern SRecord record;\n"
            "extern void (*allocation)(size_t bytes);\nextern const SOps fixedOps;\n"
            "void SetExit(void (*exit)(int));\n",
        "engine/compute/tests/Seams.h": "extern void (*testOnly)();\n",
        "engine/library/Table.cpp":
            "BRENMOOR_HOOK_FUNCTION(own, benchExit);\nBRENMOOR_HOOK_ENTRY(own, ops, size);\n"
            "BRENMOOR_HOOK_TABLE(add, record, start.record, PROBE_LIST);\n"
            "// BRENMOOR_HOOK_FUNCTION(own, allocation);\n",
    }
    with tempfile.TemporaryDirectory() as root:
        for name, text in hooks.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        found = untabled_function_pointers(root, "engine/library/Table.cpp", ["engine/compute"])
    got = sorted(p.split(", ")[0].split(" ")[1] for p in found)
    if got != ["allocation", "ops.release"]:
        print(f"self-test: expected allocation and ops.release outside the table, got {found}")
        return 1
    print("self-test: the checker finds exactly the upward and the unknown includes and the test headers out of\n"
          "place, names a missing object, finds the function pointers outside the library's table and the types of\n"
          "a higher layer that a lower layer's headers name")
    return 0


def without_comments(text):
    """`text` with its comments blanked; line numbers stay."""
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def statements(body):
    """The statements of a brace block's top level (declarations up to their ';', and each
    member function with its body), with the offset of each in `body`."""
    found, depth, start = [], 0, 0
    for at, c in enumerate(body):
        if c in "({[":
            depth += 1
        elif c in ")}]":
            depth -= 1
            if depth == 0 and c == "}" and body[start:at].lstrip().find("(") != -1 and "=" not in body[start:at]:
                found.append((start, body[start:at + 1]))
                start = at + 1
        elif c == ";" and depth == 0:
            found.append((start, body[start:at]))
            start = at + 1
    if body[start:].strip():
        found.append((start, body[start:]))
    return found


FUNCTION_POINTER = re.compile(r"^[\w:<>,\s*&]*\(\s*\*\s*(\w+)\s*\)\s*\(")
ALIAS_OF_POINTER = (re.compile(r"\busing\s+(\w+)\s*=\s*[^;]*?\(\s*\*\s*\)\s*\("),
                    re.compile(r"\btypedef\s+[^;]*?\(\s*\*\s*(\w+)\s*\)\s*\("))
RECORD = re.compile(r"\b(?:struct|class)\s+(?:alignas\([^)]*\)\s+)?(\w+)\s*(?::[^{;]*)?\{")
EXTERN = re.compile(r"\bextern\s+(?!\"C\")([^;{]*);")
VARIABLE = re.compile(r"^(?:constinit\s+)?(?:std::atomic<\s*)?([\w:]+)\s*>?\s+(\w+)\s*(?:\[[^]]*\])?$")


def process_function_pointers(root, folders):
    """(header, line, name, members) of each mutable process-wide variable that the headers under
    `folders` declare and that holds functions: a function pointer (members None), or a record of
    them (members: the names of its function-pointer members, or "list" for a record that its
    entry list declares, runtime/HookRecord.h)."""
    headers = []
    for folder in folders:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames[:] = [d for d in dirnames if d != "tests" and not d.startswith(".")]
            headers += [os.path.join(dirpath, f) for f in filenames if f.endswith((".h", ".hpp"))]
    texts = {}
    for h in sorted(headers):
        with open(h, encoding="utf-8", errors="replace") as f:
            texts[os.path.relpath(h, root)] = without_comments(f.read())
    aliases, records = set(), {}
    for text in texts.values():
        for pattern in ALIAS_OF_POINTER:
            aliases.update(m.group(1) for m in pattern.finditer(text))
    for text in texts.values():
        for m in RECORD.finditer(text):
            depth, end = 1, m.end()
            while end < len(text) and depth:
                depth += {"{": 1, "}": -1}.get(text[end], 0)
                end += 1
            members = []
            for _, statement in statements(text[m.end():end - 1]):
                statement = " ".join(statement.split())
                if re.search(r"\bBRENMOOR_HOOK_MEMBER(?:S\(|_STARTING\b)", statement):
                    members = "list"
                    break
                pointer = FUNCTION_POINTER.match(statement)
                typed = VARIABLE.match(statement.split("=")[0].strip())
                if pointer:
                    members.append(pointer.group(1))
                elif typed and typed.group(1) in aliases:
                    members.append(typed.group(2))
            if members:
                records[m.group(1)] = members
    found = []
    for header, text in texts.items():
        for m in EXTERN.finditer(text):
            declaration = " ".join(m.group(1).split())
            if "constexpr" in declaration or declaration.startswith("const "):
                continue
            line = text.count("\n", 0, m.start()) + 1
            pointer = FUNCTION_POINTER.match(declaration)
            typed = VARIABLE.match(declaration)
            if pointer:
                found.append((header, line, pointer.group(1), None))
            elif typed and typed.group(1) in aliases:
                found.append((header, line, typed.group(2), None))
            elif typed and typed.group(1) in records:
                found.append((header, line, typed.group(2), records[typed.group(1)]))
    return found


def untabled_function_pointers(root, table, folders):
    """The process-wide function pointers of `folders` (and the function-pointer members of their
    records) that the library's table, the source `table`, leaves out: a record that its entry
    list declares is tabled whole (BRENMOOR_HOOK_TABLE), one written by hand entry by entry (BRENMOOR_HOOK_ENTRY), a pointer of its
    own by BRENMOOR_HOOK_FUNCTION."""
    try:
        with open(os.path.join(root, table), encoding="utf-8") as f:
            text = without_comments(f.read())
    except OSError as e:
        raise ListingError(f"{table}: {e.strerror}")
    whole = set(re.findall(r"\bBRENMOOR_HOOK_TABLE\(\s*\w+\s*,\s*(\w+)\s*,", text))
    entries = set(re.findall(r"\bBRENMOOR_HOOK_ENTRY\(\s*\w+\s*,\s*(\w+)\s*,\s*(\w+)\s*\)", text))
    functions = set(re.findall(r"\bBRENMOOR_HOOK_FUNCTION\(\s*\w+\s*,\s*(\w+)\s*\)", text))
    missing = []
    for header, line, name, members in process_function_pointers(root, folders):
        if members is None:
            if name not in functions:
                missing.append(f"{header}:{line}: {name}, a function pointer of the whole process, is not in the "
                               f"library's table ({table}: BRENMOOR_HOOK_FUNCTION, or an entry of a record's list)")
        elif members == "list":
            if name not in whole:
                missing.append(f"{header}:{line}: the record {name} is not in the library's table "
                               f"({table}: BRENMOOR_HOOK_TABLE)")
        else:
            for member in members:
                if (name, member) not in entries:
                    missing.append(f"{header}:{line}: {name}.{member}, a function pointer of the whole process, is "
                                   f"not in the library's table ({table}: BRENMOOR_HOOK_ENTRY)")
    return missing


class ListingError(Exception):
    """A listing or an object file of --objects that cannot be read."""


def defined_and_undefined(objects):
    """The global symbols the object files define, and those they use undefined (with the file)."""
    import subprocess
    defined, used = set(), {}
    for o in objects:
        if not os.path.isfile(o):
            raise ListingError(f"{o}: no such object file (is the engine built?)")
        run = subprocess.run(["nm", "-C", "-g", o], capture_output=True, text=True)
        if run.returncode:
            raise ListingError(f"{o}: nm cannot read it: {run.stderr.strip()}")
        out = run.stdout
        for line in out.splitlines():
            kind, name = line[17:18], line[19:]
            if kind in ("U", "w"):
                used.setdefault(name, set()).add(os.path.basename(o))
            elif kind not in ("V", "W", "v", "u", ""):
                defined.add(name)
    return defined, used


def upward_calls(listing):
    """Symbols a layer's objects use that only a layer of its level or above defines."""
    layers = []
    try:
        with open(listing) as f:
            lines = f.readlines()
    except OSError as e:
        raise ListingError(f"{listing}: {e.strerror}")
    for number, line in enumerate(lines, 1):
        words = line.split()
        if not words:
            continue
        if len(words) < 2 or not words[1].isdigit():
            raise ListingError(f"{listing}:{number}: not \"<layer> <level> <object>...\"")
        layers.append((words[0], int(words[1]), *defined_and_undefined(words[2:])))
    found = []
    for name, level, _, used in layers:
        for other, other_level, defined, _ in layers:
            if other == name or other_level < level:
                continue
            for symbol in sorted(set(used) & defined):
                found.append(f"{name} (level {level}) calls {symbol} of {other} (level {other_level}) "
                             f"from {', '.join(sorted(used[symbol]))}")
    return found


def take_option(args, name):
    """The value of option `name` in `args` (removed from them), or None."""
    if name not in args:
        return None
    at = args.index(name)
    if at + 1 >= len(args):
        sys.exit(f"check_layers.py: {name} needs a value")
    value = args[at + 1]
    del args[at:at + 2]
    return value


def passed(stamp):
    """Records a check that found nothing, for the build."""
    if stamp:
        with open(stamp, "w") as f:
            f.write("passed\n")
    return 0


def main():
    args = sys.argv[1:]
    stamp = take_option(args, "--stamp")
    folder = take_option(args, "--folder")
    root_option = take_option(args, "--root")
    if len(args) >= 3 and args[0] == "--hooks":
        root = os.path.abspath(root_option or os.path.join(os.path.dirname(__file__), ".."))
        try:
            problems = untabled_function_pointers(root, args[1], args[2:])
        except ListingError as e:
            print(f"check_layers.py --hooks: {e}", file=sys.stderr)
            return 2
        for p in problems:
            print(p)
        if problems:
            print(f"{len(problems)} function pointer(s) of the whole process outside the library's table")
            return 1
        return passed(stamp)
    if len(args) == 2 and args[0] == "--objects":
        try:
            problems = upward_calls(args[1])
        except ListingError as e:
            print(f"check_layers.py --objects: {e}", file=sys.stderr)
            return 2
        for p in problems:
            print(p)
        if problems:
            print(f"{len(problems)} call(s) reach a layer above their own")
            return 1
        print("every call of the engine's layers looks down")
        return passed(stamp)
    if args == ["--self-test"]:
        return self_test()
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    problems = upward_includes(root, folder)
    if folder and folder.rstrip("/") in TYPE_CHECKED_FOLDERS:
        problems += higher_layer_types(root, folder)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) or type(s) reach a layer above their own or name no header of the tree")
        return 1
    if not folder:
        print("every include is found and looks down")
    return passed(stamp)


if __name__ == "__main__":
    sys.exit(main())
