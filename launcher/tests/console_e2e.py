#!/usr/bin/python3
"""The console launcher end to end as a user meets it on the console and in its files: the real
Tallowin64 and engine on the default project (made small) with a synthetic brain, its output
captured to a file or read from a pseudo-terminal (keys typed into it, Ctrl+C too), headless. One
case per run:

    console_e2e.py CASE LAUNCHER BRAIN_SYNTH TRACT_CACHE PROJECT_DIR ARTEFACT_DIR

  nodemo        a run without windows and without -demo refuses at once, naming -demo
  homedir       a -homedir that is missing, a file, or empty, and brain data missing in it, are
                said as such, by full path; without -homedir the program's folder is named
  outofmemory   an allocation that fails (a 4 GiB address space, 16,777,216 cells) ends the process
                with -1 and "malloc() error!", no abort (skipped, 77, under the address or thread
                sanitizer, as are the next two)
  tracingmemory the fibre tracing runs out of memory (its volume does not fit in a 4 GiB address
                space, the build before it does): the process ends with -1 and "malloc() error!"
                after the tracing's own line, not as unreadable fibre data, no abort
  voxeldata     the activity map's cells cannot be had (a library loaded before the launcher refuses
                that one allocation): the run says "Error allocating memory for the voxel data",
                builds the rest, runs and ends with 0
  numbers       bad numbers on the command line and in the project's files, a port that is no
                number, a project file with a typo and a missing model file: each refused, naming
                the switch, or the file by its full path, the line and the element
  interrupt     Ctrl+C in the terminal while the network is being built says so and ends the
                process as the signal does, the terminal's modes given back
  progress      with the output in a file the build's progress comes as whole lines, at most one
                a tenth, never past the total; in a terminal the line overwrites itself
  texts         the usage's help texts of the retina viewer and V1 tuning dump switches
  nov1          H in a project without V1 input cells says there are none
"""
import bz2
import os
import re
import struct
import select
import shutil
import signal
import subprocess
import sys
import termios
import time

import e2e_support as e2e
from e2e_support import STARTED, check

NEURONS = 4096
SKIPPED = 77


class Setup(e2e.ScratchRuns):
    def __init__(self, args):
        super().__init__("brenmoor-console-e2e-")
        self.launcher, brain_synth, tract_cache, self.project_dir, self.artefacts = args
        os.makedirs(self.artefacts, exist_ok=True)
        self.folder = os.path.realpath(self.folder)
        self.brain = e2e.Brain(brain_synth, tract_cache, self.folder)

    def project(self, name):
        folder = os.path.join(self.folder, name)
        e2e.make_project(folder, self.project_dir, self.brain, NEURONS)
        e2e.force_plain_engine(folder)
        return folder

    def run(self, folder, switches, home=True, env=None):
        """The launcher with its output in a file (not a terminal), without a display."""
        words = [self.launcher, *switches, "-project", "Project.xml"] + (["-homedir", folder] if home is True else
                                                                         ["-homedir", home] if home else [])
        return self.started(e2e.Program(words, folder, display=False, env=env))

    def terminal_run(self, folder, switches):
        return self.started(TerminalProgram([self.launcher, *switches, "-project", "Project.xml", "-homedir", folder],
                                            folder))


class TerminalProgram(e2e.Program):
    """The launcher in a pseudo-terminal of its own (its controlling terminal, as in a shell): its
    output is read from the terminal, which must be drained as it comes."""

    def __init__(self, argv, cwd):
        self.master, slave = os.openpty()
        self.before = termios.tcgetattr(slave)
        self.slave = slave
        environment = dict(os.environ)
        environment.pop("DISPLAY", None)
        environment.pop("QT_QPA_PLATFORM", None)
        preload = e2e.sanitizer_preload(argv[0])
        if preload:
            environment["LD_PRELOAD"] = preload

        def controlling_terminal():
            os.setsid()
            import fcntl
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(argv, cwd=cwd, stdin=slave, stdout=slave, stderr=slave, env=environment,
                                        preexec_fn=controlling_terminal)
        self.text = b""

    def _read(self, seconds):
        ready, _, _ = select.select([self.master], [], [], seconds)
        if ready:
            try:
                self.text += os.read(self.master, 65536)
            except OSError:
                time.sleep(seconds)

    def output(self):
        self._read(0)
        return self.text.decode("utf-8", "replace")

    def wait_output(self, text, seconds=90, count=1):
        until = time.time() + seconds
        while time.time() < until:
            self._read(0.1)
            if self.text.decode("utf-8", "replace").count(text) >= count:
                return True
            if not self.alive():
                self._read(0.2)
                return self.text.decode("utf-8", "replace").count(text) >= count
        return False

    def type(self, keys):
        os.write(self.master, keys)

    def wait(self, seconds=120):
        until = time.time() + seconds
        while time.time() < until and self.alive():
            self._read(0.1)
        self._read(0.1)
        return self.process.poll()

    def modes(self):
        return termios.tcgetattr(self.slave)

    def stop(self):
        super().stop()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


def log_lines(text):
    """The log lines without their time prefix (nor the "^C" a terminal echoes before one). In a
    terminal a progress line ends in a carriage return, and the next line overwrites it: a line
    that follows one (a Ctrl+C's message during the build) is a line of its own, as it shows."""
    return [re.sub(r"^(\^C)?\[\d{13}\] ", "", line) for line in re.split(r"\r\n|\n|\r", text)]


def case_nodemo(setup):
    folder = setup.project("run")
    started = time.time()
    program = setup.run(folder, ["-noopengl"])
    status = program.wait(60)
    out = program.output()
    check(status == 255, "a run that nothing can start ended with %s" % status, program)
    check("Without windows nothing can start the simulation: give -demo (or a -cortexdemo or -benchpreset preset) "
          "to start it at once." in out, "the refusal does not name -demo", program)
    check("Loading brain geometry" not in out and STARTED not in out, "the run went on", program)
    print("refused after %.1f s" % (time.time() - started))


def case_homedir(setup):
    folder = setup.project("run")
    for name in ("brain", "DuzoZuvev"):
        os.remove(os.path.join(folder, name))  # the data only where -homedir says
    homes = os.path.join(setup.folder, "homes")
    os.makedirs(os.path.join(homes, "empty"))
    os.makedirs(os.path.join(homes, "half", "brain"))
    os.makedirs(os.path.join(homes, "other"))
    open(os.path.join(homes, "other", "notes.txt"), "w").close()
    open(os.path.join(homes, "afile"), "w").close()
    cases = [
        # (the -homedir given, the status, lines that must be there)
        (os.path.join(homes, "missing"), 255,
         ["wrong value for switch -homedir: the home folder %s/missing does not exist" % homes,
          'command line error ("-h" for help)']),
        (os.path.join(homes, "afile"), 255,
         ["wrong value for switch -homedir: the home folder %s/afile is not a folder" % homes]),
        (os.path.join(homes, "empty") + "/", None,
         ["-homedir: the home folder %s/empty is empty: the brain data and the tract caches are looked for there"
          % homes,
          "Cannot open the brain data: the folder %s/empty/brain does not exist, since the home folder %s/empty is "
          "empty" % (homes, homes),
          "Unable to open pial cortical surface!"]),
        (os.path.join(homes, "other"), None,
         ['Cannot open the brain data: the folder %s/other/brain does not exist (the anatomy file\'s <BrainData> '
          '"brain", in the home folder %s/other)' % (homes, homes)]),
        (os.path.join(homes, "half"), None,
         ["Cannot open %s/half/brain/lh.pial.bin: No such file or directory" % homes,
          "Cannot open %s/half/brain/brainstem.bin: No such file or directory" % homes,
          "Unable to open pial cortical surface!"]),
        # No -homedir: the program's folder, which is said.
        (None, None,
         ["in the home folder %s, the program's own folder, as no other home folder was named"
          % os.path.dirname(os.path.realpath(setup.launcher))]),
    ]
    for home, status, wanted in cases:
        program = setup.run(folder, ["-noopengl", "-demo"], home=home)
        code = program.wait(60)
        lines = log_lines(program.output())
        check(code is not None and code != 0, "-homedir %s: the run ended with %s" % (home, code), program)
        if status is not None:
            check(code == status, "-homedir %s: ended with %s, not %s" % (home, code, status), program)
        for line in wanted:
            check(any(l == line or (home is None and line in l) for l in lines),
                  "-homedir %s: no line %r" % (home, line), program)
        check(STARTED not in program.output(), "-homedir %s: the simulation started" % home, program)


def case_outofmemory(setup):
    skip_under_a_sanitizer(setup, ADDRESS_SPACE)
    folder = setup.project("run")
    project = os.path.join(folder, "Project.xml")
    with open(project) as f:
        text = f.read()
    with open(project, "w") as f:
        f.write(text.replace("<NumNeurons>%d</NumNeurons>" % NEURONS, "<NumNeurons>16777216</NumNeurons>"))
    status, out = capped_run(folder, setup.launcher, os.path.join(folder, "oom.txt"))
    check(status == 255, "the process ended with %s, not -1 (255)\n%s" % (status, out[-3000:]))
    check("malloc() error!\n" in out, "no \"malloc() error!\"\n" + out[-3000:])
    check("terminate called" not in out and "Aborted" not in out, "the end was an abort\n" + out[-3000:])


def skip_under_a_sanitizer(setup, why):
    """Exit 77 (skipped) for a build with the address or thread sanitizer's run-time, saying why."""
    linked = subprocess.run(["ldd", setup.launcher], capture_output=True, text=True).stdout
    if e2e.sanitizer_preload(setup.launcher) or "libasan" in linked or "libtsan" in linked:
        print("skipped: " + why)
        sys.exit(SKIPPED)


ADDRESS_SPACE = "the sanitizer needs more address space than the limit leaves"


def capped_run(folder, launcher, log_path, kib=4194304):
    """The launcher headless in an address space of `kib` KiB, without a core: (status, output)."""
    with open(log_path, "wb") as log:
        process = subprocess.Popen(["/bin/sh", "-c", 'ulimit -c 0; ulimit -v %d; exec "$@"' % kib, "sh", launcher,
                                    "-noopengl", "-demo", "-project", "Project.xml", "-homedir", folder], cwd=folder,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                   env={k: v for k, v in os.environ.items() if k != "DISPLAY"})
        try:
            status = process.wait(240)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            status = None
    with open(log_path, "rb") as f:
        return status, f.read().decode("utf-8", "replace")


def write_large_fibre_volume(path, edge=(1024, 1024, 1025)):
    """A fibre volume (bzip2-compressed, as the brain data's dsi.fib.bin) of edge[0] x edge[1] x
    edge[2] voxels of no anisotropy, its images stored as bytes (2 GiB): the tracing widens the
    anisotropy to floats, 4 bytes a voxel, more than all of a 4 GiB address space. A few kilobytes
    on disk."""
    voxels = edge[0] * edge[1] * edge[2]

    def record(code, cols, name):  # MAT v4: type, rows, columns, imaginary flag, name length
        return struct.pack("<5I", code, 1, cols, 0, len(name) + 1) + name.encode() + b"\0"

    packer = bz2.BZ2Compressor(9)
    zeros = bytes(1 << 24)
    with open(path, "wb") as f:
        f.write(packer.compress(record(40, 3, "dimension") + struct.pack("<3H", *edge)))
        f.write(packer.compress(record(10, 3, "voxel_size") + struct.pack("<3f", 0.2, 0.2, 0.2)))
        for name in ("fa0", "index0"):  # 50: unsigned bytes
            f.write(packer.compress(record(50, voxels, name)))
            left = voxels
            while left:
                f.write(packer.compress(zeros[:min(left, len(zeros))]))
                left -= min(left, len(zeros))
        f.write(packer.flush())


def case_tracingmemory(setup):
    skip_under_a_sanitizer(setup, ADDRESS_SPACE)
    folder = setup.project("run")
    # The brain data as they are, but for a fibre volume too large for the address space.
    brain = os.path.join(folder, "brain")
    os.remove(brain)
    os.makedirs(brain)
    for entry in os.listdir(setup.brain.dir):
        if entry != "dsi.fib.bin":
            os.symlink(os.path.join(setup.brain.dir, entry), os.path.join(brain, entry))
    write_large_fibre_volume(os.path.join(brain, "dsi.fib.bin"))
    status, out = capped_run(folder, setup.launcher, os.path.join(folder, "tracing-oom.txt"))
    tail = "\n" + out[-3000:]
    check(status == 255, "the process ended with %s, not -1 (255)" % status + tail)
    check("terminate called" not in out and "Aborted" not in out, "the end was an abort" + tail)
    lines = log_lines(out)
    tracing = "Performing white matter DSI fiber tracking..."
    check(tracing in lines, "the tracing did not begin" + tail)
    after = [l for l in lines[lines.index(tracing) + 1:] if l.strip()]
    # The tracing's own word for the failure, then the allocation failure's, and nothing after: not
    # told as unreadable fibre data, and the build went no further.
    check(after == ["program terminated due to exception:std::bad_alloc", "malloc() error!"],
          "after the tracing began: %r" % after[:8] + tail)
    check("Unable to open DSI fiber data!" not in out and STARTED not in out, "the run went on" + tail)


# The activity map of a network of NEURONS cells: 48 x 48 columns across the volume of 32 cells,
# one layer a cell of it. Its values (4 bytes a cell) and its row values (4 bytes for each of the 32
# rows of the neuron grid) are allocated just before its cells (8 bytes each), which tells that
# allocation apart from others of its size.
ACTIVITY_CELLS = 48 * 48 * 32
ACTIVITY_CELL_BYTES = ACTIVITY_CELLS * 8
ACTIVITY_ALLOCATIONS = "%d,%d,%d" % (ACTIVITY_CELLS * 4, 32 * 4, ACTIVITY_CELL_BYTES)


def case_voxeldata(setup):
    skip_under_a_sanitizer(setup, "the sanitizer's allocator must come before any other")
    folder = setup.project("run")
    refusing = {"LD_PRELOAD": os.environ["BRENMOOR_REFUSED_ALLOCATION_LIBRARY"],
                "BRENMOOR_REFUSE_ALIGNED_SIZES": ACTIVITY_ALLOCATIONS}
    program = setup.run(folder, ["-noopengl", "-demo", "-stopbyframe", "200"], env=refusing)
    status = program.wait(240)
    out = program.output()
    lines = log_lines(out)
    refused = [l for l in lines if l.startswith("refused-allocation: ")]
    check(refused == ["refused-allocation: aligned_alloc(16, %d) refused" % ACTIVITY_CELL_BYTES],
          "not the one allocation of the activity map's cells was refused: %r" % refused, program)
    message = "Error allocating memory for the voxel data"
    check(lines.count(message) == 1, "no (or more than one) %r" % message, program)
    # After it the build goes on without the activity map: the neurons, their connections, the run.
    check(lines.index(message) < lines.index("Creating neuron somae...") < lines.index("Growing neural connections..."),
          "the build did not go on after the message", program)
    check(STARTED in lines and lines.index(message) < lines.index(STARTED), "the simulation did not start", program)
    check(status == 0, "the run ended with %s, not 0" % status, program)
    check("Simulation stopped. All resources are released." in lines, "the run did not stop cleanly", program)
    check("malloc() error!" not in out, "an allocation failure ended the run", program)


def case_numbers(setup):
    folder = setup.project("run")

    def refused(switches, wanted, name):
        program = setup.run(folder, ["-noopengl", "-demo", *switches])
        code = program.wait(60)
        lines = log_lines(program.output())
        check(code == 255, "%s: ended with %s" % (name, code), program)
        for line in wanted:
            check(line in lines, "%s: no line %r" % (name, line), program)
        check("Loading brain geometry" not in program.output(), "%s: the project was loaded" % name, program)

    # The command line: the parser's line first, then what the switch takes.
    refused(["-stopbyframe", "-3"], ["wrong value for switch -stopbyframe: -3 (it takes the step to stop at, 0 to run "
                                     "until stopped, not a negative number)", 'command line error ("-h" for help)'],
            "-stopbyframe -3")
    refused(["-tracts", "12x"], ["wrong argument format for switch -tracts",
                                 '-tracts takes a whole number: "12x" is not one'], "-tracts 12x")
    refused(["-stopbyframe", "1e4"], ["wrong argument format for switch -stopbyframe",
                                      '-stopbyframe takes a whole number: "1e4" is not one'], "-stopbyframe 1e4")
    refused(["-cortexdemo", "7"], ["wrong value for switch -cortexdemo: 7 (it takes a preset: 1, 2, 3, 4, 5, 6, 33, "
                                   "222 or 999; 0 for none)"], "-cortexdemo 7")

    # The files: each mistake in a copy of the project, named by the file's full path and line.
    def broken(name, edit, wanted):
        copy = os.path.join(setup.folder, name)
        shutil.copytree(folder, copy, symlinks=True)
        edit(copy)
        program = setup.run(copy, ["-noopengl", "-demo"])
        code = program.wait(60)
        lines = log_lines(program.output())
        check(code not in (0, None), "%s: ended with %s" % (name, code), program)
        for line in wanted(copy):
            check(line in lines, "%s: no line %r" % (name, line), program)
        check("Unable to load simulation project!" in lines, "%s: the load did not fail" % name, program)
        check(STARTED not in program.output(), "%s: the simulation started" % name, program)

    def replace(file, old, new):
        def edit(copy):
            path = os.path.join(copy, file)
            with open(path) as f:
                text = f.read()
            check(old in text, "%s holds no %r" % (file, old))
            with open(path, "w") as f:
                f.write(text.replace(old, new, 1))
        return edit

    def line_of(copy, file, text):
        with open(os.path.join(copy, file)) as f:
            return next(n for n, l in enumerate(f, 1) if text in l)

    broken("cells", replace("Project.xml", "<NumNeurons>%d<" % NEURONS, "<NumNeurons>40x96<"), lambda c: [
        "OptionParser:  Unrecoverable error while parsing project configuration data parameter NumNeurons.  Please "
        "ensure that the parameter is defined and valid",
        '%s/Project.xml, line %d: <NumNeurons> "40x96" is not a whole number'
        % (c, line_of(c, "Project.xml", "<NumNeurons>"))])
    broken("typo", replace("Project.xml", "</NumNeurons>", "</NumNeuron>"), lambda c: [
        "Error loading project, tinyxml error code: 14!",
        "%s/Project.xml, line %d: the XML is not well formed (XML_ERROR_MISMATCHED_ELEMENT: XMLElement "
        "name=NumNeurons)" % (c, line_of(c, "Project.xml", "<NumNeurons>"))])
    def port_in_words(copy):
        path = os.path.join(copy, "BrenmoorConfig.xml")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(re.sub(r"<RpcPort>\d+</RpcPort>", "<RpcPort>ninety</RpcPort>", text))

    broken("port", port_in_words, lambda c: [
        '%s/BrenmoorConfig.xml, line %d: <RpcPort> "ninety" is not a port number (0 to 65535)'
        % (c, line_of(c, "BrenmoorConfig.xml", "<RpcPort>")),
        "Encountered an error while parsing system configuration (BrenmoorConfig.xml)"])
    broken("model", lambda c: os.remove(os.path.join(c, "models", "L23Basket.xml")), lambda c: [
        "Cannot open %s/models/L23Basket.xml: No such file or directory" % c])


def case_interrupt(setup):
    folder = setup.project("run")
    program = setup.terminal_run(folder, ["-noopengl", "-demo"])
    check(program.wait_output("Building the thalamocortical system...", 120), "the build did not begin", program)
    program.type(b"\x03")  # Ctrl+C, as the terminal delivers it
    status = program.wait(60)
    out = program.output()
    check(status == -signal.SIGINT, "the process ended with %s, not by the interrupt" % status, program)
    check("Ctrl+C while the simulation was being made: it will not start, and Tallowin ends now without it." in
          log_lines(out), "the end does not say why", program)
    check(STARTED not in out, "the simulation started", program)
    check(program.modes() == program.before, "the terminal's modes were not given back", program)


PROGRESS = re.compile(r"Completed (\d+) of (\d+) (neurons|tracts) \(([\d.]+) %\)")


def case_progress(setup):
    folder = setup.project("run")
    program = setup.run(folder, ["-noopengl", "-demo", "-stopbyframe", "50"])
    check(program.wait(180) == 0, "the run did not end with 0", program)
    out = program.output()
    check("\r" not in out, "a carriage return in the output file", program)
    phases = []
    for line in log_lines(out):
        m = PROGRESS.search(line)
        if not m:
            if phases and phases[-1]:
                phases.append([])
            continue
        check(line == m.group(0), "a progress line with more on it: %r" % line, program)
        done, total = int(m.group(1)), int(m.group(2))
        check(done <= total, "a count past its total: %r" % line, program)
        if not phases:
            phases.append([])
        phases[-1].append((done, total))
    phases = [p for p in phases if p]
    check(len(phases) >= 3, "%d phases with progress" % len(phases), program)
    for p in phases:
        check(len(p) <= 10, "a phase of %d progress lines" % len(p), program)
        tenths = [d * 10 // t if t else 10 for d, t in p]
        check(tenths == sorted(set(tenths)), "a tenth written twice: %s" % p, program)
    # In a terminal the line overwrites itself.
    program = setup.terminal_run(folder, ["-noopengl", "-demo", "-stopbyframe", "50"])
    check(program.wait(180) == 0, "the terminal run did not end with 0", program)
    check(re.search(r"Completed \d+ of \d+ neurons \([\d.]+ %\)\r", program.output()),
          "no self-overwriting progress line in the terminal", program)


def case_texts(setup):
    folder = setup.project("run")
    program = setup.run(folder, ["-h"])
    check(program.wait(30) == 255, "-h did not end with -1", program)
    lines = [l.rstrip() for l in program.output().splitlines()]
    wanted = {
        "-noretinagl": "disable Retinal Ganglion Cell activity view (requires OpenGL)",
        "-dumpv1tuning": "Enable dumping of V1 orientation tuning (requires retinal simulation)",
        "-dumpv1interval <x>": "V1 orientation tuning dump interval in time steps (requires retinal simulation) "
                               "(default: 20000)",
    }
    entries = {}
    for line in lines:
        m = re.match(r"^(?:Switches:)?\s+(-\S+(?: <x>)?)\s{3,}(.*)$", line)
        if m:
            entries[m.group(1)] = m.group(2)
    for switch, text in wanted.items():
        check(entries.get(switch) == text, "the usage's line of %s: %r" % (switch, entries.get(switch)), program)
    check(not any("-noretinatwbar" in l for l in lines), "the hidden -noretinatwbar is listed", program)


def case_nov1(setup):
    folder = setup.project("run")
    program = setup.terminal_run(folder, ["-noopengl", "-demo"])
    check(program.wait_output(STARTED, 120), "the simulation did not start", program)
    program.type(b"h")
    check(program.wait_output("No V1 sensory neurons in this network", 30), "H said nothing", program)
    out = program.output()
    after = out[out.rfind("Spiking Statistics at ts="):]
    check("No V1 sensory neurons in this network: they are the input cells of V1 that the visual pathway feeds, "
          "and only a project with it (<RetinalInput>) has them." in after, "H's line: " + after[:400], program)
    check("] - Average ISI" not in after, "H printed a table", program)
    program.type(b"\x1b")
    check(program.wait_output("Are you sure you want to quit?", 20), "Escape did not ask", program)
    program.type(b"y")
    check(program.wait(60) == 0, "the run did not end with 0", program)


CASES = {
    "nodemo": case_nodemo,
    "homedir": case_homedir,
    "outofmemory": case_outofmemory,
    "tracingmemory": case_tracingmemory,
    "voxeldata": case_voxeldata,
    "numbers": case_numbers,
    "interrupt": case_interrupt,
    "progress": case_progress,
    "texts": case_texts,
    "nov1": case_nov1,
}


def main():
    e2e.run_case(CASES, Setup, sys.argv[1:7], pictures=False)


if __name__ == "__main__":
    main()
