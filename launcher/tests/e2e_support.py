"""What the end-to-end tests of the real programs share: a project of their own on a synthetic
brain, the program run with its output kept, and a user's hands on an X display (xdotool, a
screenshot, the clipboard). The display is the one the test runs under (testsupport/x_display.sh starts a
server of its own); nothing here names a display, a port or a folder of its own.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

CPU_ENGINE = ("<id>79b63c6c-45fc-401c-ae9c-28a5c523f23b</id><module_ia32>none</module_ia32>"
              "<module_x64>none</module_x64>")


class Failure(Exception):
    pass


def free_port():
    """A TCP port of the loopback that nobody holds now."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def write_config(folder, port):
    with open(os.path.join(folder, "BrenmoorConfig.xml"), "w") as f:
        f.write('<?xml version="1.0"?>\n<SystemConfig><RpcPort>%d</RpcPort><ComputeEngines><CpuEngine>%s'
                "</CpuEngine></ComputeEngines></SystemConfig>\n" % (port, CPU_ENGINE))


class Brain:
    """A synthetic brain data set and its tract caches, made once for a run of tests."""

    def __init__(self, brain_synth, tract_cache, folder, level=5):
        """level None: the generator's own default detail."""
        self.dir = os.path.join(folder, "brain-data")
        self.caches = os.path.join(folder, "DuzoZuvev")
        levels = [] if level is None else ["--level", str(level)]
        subprocess.run([brain_synth, self.dir, *levels], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([tract_cache, self.dir, self.caches], check=True, stdout=subprocess.DEVNULL)


def make_project(folder, source, brain, neurons, port=None, with_brain=True):
    """A copy of the project folder `source` in `folder`, with `neurons` cells, its own free RPC
    port and the brain (or, with_brain False, no brain data at all). The plain engine build is
    forced, which every build of the tree has: as text for the launcher, as the raw word for the
    IDE."""
    os.makedirs(folder, exist_ok=True)
    for entry in os.listdir(source):
        src = os.path.join(source, entry)
        (shutil.copytree if os.path.isdir(src) else shutil.copy)(src, os.path.join(folder, entry))
    if with_brain:
        os.symlink(brain.dir, os.path.join(folder, "brain"))
        os.symlink(brain.caches, os.path.join(folder, "DuzoZuvev"))
    write_config(folder, port if port is not None else free_port())
    project = os.path.join(folder, "Project.xml")
    tree = ET.parse(project)
    tree.getroot().find("BaseSimulationParams").find("NumNeurons").text = str(neurons)
    tree.write(project)
    return project


def force_plain_engine(folder, ide=False):
    with open(os.path.join(folder, "tallowin.debug"), "wb") as f:
        f.write(b"\x11\x11\x11\x11" if ide else b"1")


def sanitizer_preload(program):
    """Under AddressSanitizer the leak check runs when the program ends, after the graphics driver
    went away with the 3-D window's last display connection: what the driver keeps of those
    connections would be reported without a library name to suppress it by. Loading the software
    driver with the program keeps it, and its name, to the end; the sanitizer's runtime comes first.
    None for a build without the sanitizer, or without the driver."""
    linked = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    runtime = re.search(r"libasan\.so\S* => (\S+)", linked)
    drivers = [d for d in ("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib/dri/swrast_dri.so")
               if os.path.exists(d)]
    if not runtime or not drivers:
        return None
    return runtime.group(1) + ":" + drivers[0]


class Program:
    """A real program run in `cwd`, its standard output and error kept in one file."""

    def __init__(self, argv, cwd, display=True, env=None, log_path=None):
        self.log_path = log_path or os.path.join(cwd, "output-%d-%d.txt" % (os.getpid(), id(self)))
        environment = dict(os.environ)
        environment.pop("QT_QPA_PLATFORM", None)  # the real display, or none
        if not display:
            environment.pop("DISPLAY", None)
        preload = sanitizer_preload(argv[0])
        if preload:
            environment["LD_PRELOAD"] = preload
        environment.update(env or {})
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT, env=environment)

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def alive(self):
        return self.process.poll() is None

    def wait_output(self, text, seconds=90, count=1):
        until = time.time() + seconds
        while time.time() < until:
            if self.output().count(text) >= count:
                return True
            if not self.alive():
                return self.output().count(text) >= count
            time.sleep(0.1)
        return False

    def wait(self, seconds=120):
        try:
            return self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.alive():
            self.process.send_signal(signal.SIGTERM)
            if self.wait(60) is None:
                self.process.kill()
                self.process.wait()

    def mapped(self, *names):
        """The files this program maps now whose names start with one of `names` (e.g. "libQt6")."""
        found = set()
        with open("/proc/%d/maps" % self.process.pid) as f:
            for line in f:
                path = line.split(None, 5)[5].strip() if len(line.split(None, 5)) == 6 else ""
                if any(os.path.basename(path).startswith(name) for name in names):
                    found.add(path)
        return sorted(found)

    def resident_kib(self):
        """The program's resident size now (VmRSS)."""
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0


def check(condition, message, program=None):
    if not condition:
        if program is not None:
            message += "\n---- program output ----\n" + program.output()[-6000:]
        raise Failure(message)


def xdotool(*args):
    return subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True).stdout.strip()


def visible_windows(caption):
    found = xdotool("search", "--onlyvisible", "--name", "^" + re.escape(caption) + "$")
    return found.split() if found else []


def find_window(caption, seconds=60, program=None):
    until = time.time() + seconds
    while time.time() < until:
        if program is not None and not program.alive():
            raise Failure("the program ended with %s before its window %r showed\n%s"
                          % (program.process.returncode, caption, program.output()[-6000:]))
        found = visible_windows(caption)
        if found:
            return found[0]
        time.sleep(0.2)
    return None


def wait_until(condition, seconds=20):
    until = time.time() + seconds
    while time.time() < until:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def geometry(window):
    values = dict(line.split("=", 1) for line in xdotool("getwindowgeometry", "--shell", window).splitlines())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def screen_size():
    values = xdotool("getdisplaygeometry").split()
    return int(values[0]), int(values[1])


def press(window, *keys):
    """Keys typed into a window, as a user who first clicks into it."""
    xdotool("windowactivate", "--sync", window)
    xdotool("windowfocus", "--sync", window)
    for key in keys:
        xdotool("key", key)


def click(window, x, y):
    xdotool("windowraise", window)
    xdotool("mousemove", "--window", window, x, y, "click", "1")


def grab(x, y, w, h):
    """The screen's pixels of a rectangle as bytes of RGB."""
    return subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "%dx%d" % (w, h),
                           "-i", "%s+%d,%d" % (os.environ["DISPLAY"], x, y), "-frames:v", "1", "-f", "rawvideo",
                           "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout


def save_png(x, y, w, h, png):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "%dx%d" % (w, h),
                    "-i", "%s+%d,%d" % (os.environ["DISPLAY"], x, y), "-frames:v", "1", png], check=True)


def clipboard():
    """The text of the clipboard (what Ctrl+C in a message box copied)."""
    return subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True).stdout


def spiking_statistics(text):
    """Every "J" printout: (step, {cell type: average rate in Hz since the start})."""
    snapshots = []
    for part in text.split("Spiking Statistics at ts=")[1:]:
        step = int(re.match(r"\d+", part).group(0))
        rates = dict(re.findall(r"\[(\w+)\] - Average ISI [\d.]+ sec, average spike f=([\d.]+) Hz",
                                part.split("\n\n\n")[0]))
        snapshots.append((step, {k: float(v) for k, v in rates.items()}))
    return snapshots


def scratch(prefix):
    return tempfile.mkdtemp(prefix=prefix)


# The launcher's windows as a user finds them on the display, and the line that says a run began.
MAIN_CAPTION = "Brenmoor v1.32 (64-bit), Press 'F1' for Help"
CONTROL_CAPTION = "Simulation Control (press C to hide)"
PANEL_CAPTION = "Activity Panel (press C to hide)"  # the stimulus panel
STARTED = "Simulation started."


class ScratchRuns:
    """A test's scratch folder and the programs it started there: `close` stops them and removes it."""

    def __init__(self, prefix):
        self.folder = scratch(prefix)
        self.runs = []

    def started(self, program):
        self.runs.append(program)
        return program

    def close(self):
        for program in self.runs:
            program.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


def open_windows(program, main_seconds=120, started_seconds=120):
    """The launcher's three windows of a demonstration run, once it has started: (main, control, panel)."""
    main = find_window(MAIN_CAPTION, main_seconds, program)
    control = find_window(CONTROL_CAPTION, 60, program)
    panel = find_window(PANEL_CAPTION, 60, program)
    check(main and control and panel, "the 3-D window, the control window and the stimulus panel did not all open",
          program)
    check(program.wait_output(STARTED, started_seconds), "the demonstration did not start", program)
    return main, control, panel


def run_case(cases, make_setup, arguments, pictures=True):
    """Runs the case named by arguments[0] with the set-up made from the rest; exit 1 on a failure."""
    case = arguments[0]
    setup = make_setup(arguments[1:])
    try:
        cases[case](setup)
        print("%s ok; pictures in %s" % (case, setup.artefacts) if pictures else "%s ok" % case)
    except Failure as failure:
        print("FAIL:", failure)
        sys.exit(1)
    finally:
        setup.close()
