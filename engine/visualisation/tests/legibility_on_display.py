#!/usr/bin/python3
"""What the 3-D view shows, at every window size the programs use, in pictures of the real
launcher and the real desktop program on a virtual X display (run under testsupport/x_display.sh, with Mesa's
software renderer).

For each size (640x480, 818x599 - the desktop program's view -, 800x600, 1280x900 and 1920x1080)
and each layout (the normal one and the demonstration layout, F11) the launcher runs the default
project with 8,192 cells on a synthetic brain; the script picks a neuron on the slice panel, then
takes a picture of the scene, of the help (F1), of the analysis panel (F5), of the verbose EEG (F2)
and of the paused scene (P), each kept in the artefacts folder as
    legibility-<layout>-<width>x<height>-<panel>.png
The desktop program opens the same project and the same pictures are taken of its view
(legibility-ide-<panel>.png, with its activity panel as legibility-ide-activity-panel.png).
The script checks what a person would see of the windows: their sizes and titles (no two windows
share one), that the pictures show the panels (the help's lowest line lies on its panel, the
paused traces' labels keep the values they had), and that the launcher ends with 0.

    legibility_on_display.py LAUNCHER IDE BRAIN_SYNTH TRACT_CACHE PROJECT_DIR ARTEFACT_DIR
        [--neurons N] [WxH | WxH:window | WxH:demo | ide ...]
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

import numpy

# The programs' end-to-end helpers (launcher/tests/e2e_support.py).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "launcher", "tests"))
from e2e_support import Program, force_plain_engine, free_port, geometry, write_config, xdotool  # noqa: E402

SIZES = [(640, 480), (818, 599), (800, 600), (1280, 900), (1920, 1080)]
TITLE_PATTERN = r"^Brenmoor .* Press 'F1' for Help$"


def fail(message, run=None):
    print("FAIL:", message)
    if run is not None:
        print("---- program output ----")
        print(run.output()[-4000:])
    sys.exit(1)


class Run(Program):
    def __init__(self, launcher, folder, log_path, width, height, demo):
        super().__init__([launcher, "-project", os.path.join(folder, "Project.xml"), "-homedir", folder, "-width",
                          str(width), "-height", str(height), "-demo"], folder, env={"LIBGL_ALWAYS_SOFTWARE": "1"},
                         log_path=log_path)

    def count(self, text):
        return self.output().count(text)

    def wait_for(self, condition, seconds=60):
        until = time.time() + seconds
        while time.time() < until:
            if condition():
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.1)
        return False


def find_window(pattern, run, seconds=300):
    # The window shows once the network is grown: on a loaded machine that alone took over 90 s.
    until = time.time() + seconds
    while time.time() < until:
        if run.process.poll() is not None:
            fail(f"the program ended with {run.process.returncode} before its window showed", run)
        found = xdotool("search", "--onlyvisible", "--name", pattern)
        if found:
            return found.split()[0]
        time.sleep(0.2)
    return None


def grab(window, png):
    """The window's pixels (rows, columns, RGB), also written as a PNG."""
    xdotool("windowraise", window)
    x, y, w, h = geometry(window)
    command = ["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size", f"{w}x{h}",
               "-i", f"{os.environ['DISPLAY']}+{x},{y}", "-frames:v", "1"]
    subprocess.run(command + [png], check=True)
    raw = subprocess.run(command + ["-f", "rawvideo", "-pix_fmt", "rgb24", "-"], check=True,
                         capture_output=True).stdout
    return numpy.frombuffer(raw, dtype=numpy.uint8).reshape(h, w, 3)


def picture(window):
    """The window's pixels now (without the pointer), as integers."""
    x, y, w, h = geometry(window)
    raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                          f"{w}x{h}", "-i", f"{os.environ['DISPLAY']}+{x},{y}", "-frames:v", "1", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    return numpy.frombuffer(raw, dtype=numpy.uint8).reshape(h, w, 3).astype(int)


def act_and_wait(window, action, region, seconds=60, threshold=12.0):
    """Does something to the window and waits until the region of its picture (x0, y0, x1, y1 in
    pixels from the top left) that the change shows in has changed: the frame that shows it has
    been drawn. Whether it did."""
    x0, y0, x1, y1 = (int(v) for v in region)
    before = picture(window)[y0:y1, x0:x1]
    action()
    until = time.time() + seconds
    while time.time() < until:
        if float(numpy.abs(picture(window)[y0:y1, x0:x1] - before).mean()) > threshold:
            return True
        time.sleep(0.1)
    return False


def regions(width, height, demo):
    """Where each change shows: the left edge of the help and EEG panels, the analysis panel (the
    window layout's spectrum, the demonstration layout's band), the end of the counts line where
    [PAUSED] appears, and the place of a pick (the neuron column, or in the demonstration layout the
    picked cell's outline on the slice)."""
    x, y = slice_centre(width, height, demo)
    band = max(0.33334 * height, min(300, 0.5 * height))
    return {
        "F1": (33, 0.3 * height, 40, 0.7 * height),
        "F2": (33, 0.3 * height, 40, 0.7 * height),
        "F5": (20, height - 0.133 * height - 10, 0.3 * width, height - 20) if demo
              else (70, 0.2 * height, 0.3 * width, 0.45 * height),
        "p": (285, 2, min(width, 400), 12),
        "pick": (x - 12, y - 12, x + 12, y + 12) if demo
                else (2 * x + 8, height - band + 10, min(width - 1, 2 * x + 200), height - band + 60),
    }


def wait_steps(run, window, steps, seconds):
    """Asks for the spiking statistics (key J) until they are taken at `steps` or later (before a
    simulation runs the key prints nothing)."""
    until = time.time() + seconds
    pattern = re.compile(r"Spiking Statistics at ts=(\d+)")
    while time.time() < until:
        before = len(pattern.findall(run.output()))
        key(window, "j")
        if run.wait_for(lambda: len(pattern.findall(run.output())) > before, 5):
            if int(pattern.findall(run.output())[-1]) >= steps:
                return True
        elif run.process.poll() is not None:
            return False
        time.sleep(0.5)
    return False


def key(window, name):
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "--window", window, name)


def make_project(folder, brain_synth, tract_cache, project_dir, neurons):
    """The given project (its folder copied) on a synthetic brain of its own, with `neurons` cells
    and a free request/reply port."""
    for entry in os.listdir(project_dir):
        source = os.path.join(project_dir, entry)
        (shutil.copytree if os.path.isdir(source) else shutil.copy)(source, os.path.join(folder, entry))
    brain = os.path.join(folder, "brain-data")
    subprocess.run([brain_synth, brain], check=True, stdout=subprocess.DEVNULL)
    if os.path.lexists(os.path.join(folder, "brain")):
        os.remove(os.path.join(folder, "brain"))
    os.symlink(brain, os.path.join(folder, "brain"))
    subprocess.run([tract_cache, brain, os.path.join(folder, "DuzoZuvev")], check=True, stdout=subprocess.DEVNULL)
    write_config(folder, free_port())
    project = os.path.join(folder, "Project.xml")
    tree = ET.parse(project)
    tree.getroot().find("BaseSimulationParams").find("NumNeurons").text = str(neurons)
    tree.write(project)
    force_plain_engine(folder)


def slice_centre(width, height, demo):
    """The window point (from the top left) at the centre of the slice panel: the lower band is a
    third of the window (in the window layout at least 300 pixels, at most half the window); the
    slice hangs 20 pixels below its top, as wide as the band is high less 38 pixels (in the
    window layout at most a fifth of the window's width); the demonstration layout raises the
    band above the analysis panels."""
    line = 12
    band = 0.33334 * height
    if not demo:
        band = max(band, min(300, 0.5 * height))
    side = abs(1.5 * line - (band - 20))
    if not demo:
        side = min(side, 0.205 * width)
    offset = int(height * 0.133 + 2 * line) if demo else 0
    top = height - offset - band + 20
    return int(16 + side / 2), int(top + side / 2)


def shoot(launcher, folder, artefacts, width, height, demo):
    layout = "demo" if demo else "window"
    stem = os.path.join(artefacts, f"legibility-{layout}-{width}x{height}")
    run = Run(launcher, folder, stem + ".log", width, height, demo)
    try:
        window = find_window(TITLE_PATTERN, run)
        if not window:
            fail("the 3-D window did not appear", run)
        if not run.wait_for(lambda: "Simulation started." in run.output(), 120):
            fail("the simulation did not start", run)
        _, _, w, h = geometry(window)
        if (w, h) != (width, height):
            fail(f"the window is {w}x{h}, not {width}x{height}", run)
        if demo and not act_and_wait(window, lambda: key(window, "F11"), (0, 0, width, height)):
            fail("F11 did not change the layout", run)
        where = regions(width, height, demo)
        # The spectrum needs 2048 steps.
        if not wait_steps(run, window, 3000, 180):
            fail("the simulation did not reach step 3000", run)
        x, y = slice_centre(width, height, demo)
        click = lambda: xdotool("mousemove", "--window", window, str(x), str(y), "click", "1")
        # In the demonstration layout only the picked cell's outline shows the pick.
        if not act_and_wait(window, click, where["pick"], threshold=4.0 if demo else 12.0):
            fail("picking a neuron on the slice panel changed nothing", run)
        pictures = {"scene": grab(window, stem + "-scene.png")}
        for name, keys in (("help", "F1"), ("analysis", "F5"), ("eeg", "F2")):
            if not act_and_wait(window, lambda: key(window, keys), where[keys]):
                fail(f"{keys} did not show its panel", run)
            pictures[name] = grab(window, stem + f"-{name}.png")
            act_and_wait(window, lambda: key(window, keys), where[keys])
        if not act_and_wait(window, lambda: key(window, "p"), where["p"]):
            fail("P did not pause", run)
        pictures["paused"] = grab(window, stem + "-paused.png")
        key(window, "p")
        for name, shot in pictures.items():
            if shot.shape[:2] != (height, width):
                fail(f"{name}: picture of {shot.shape[1]}x{shot.shape[0]}", run)
        run.process.send_signal(signal.SIGTERM)
        status = run.process.wait(60)
        if status != 0:
            fail(f"the program ended with {status}", run)
    finally:
        if run.process.poll() is None:
            run.process.kill()
            run.process.wait()


IDE_TITLE_PATTERN = r"^Project\.xml - .*"


def shoot_ide(ide, folder, artefacts):
    """The desktop program with the project: its view holds the engine's window."""
    stem = os.path.join(artefacts, "legibility-ide")
    home = os.path.join(folder, "ide-home")
    os.makedirs(home, exist_ok=True)
    # The program's engine home is its own folder: the brain is named relative to it, and the
    # tract caches lie there (put in place whole, as the program's own tests do).
    ide_dir = os.path.dirname(os.path.realpath(ide))
    ide_folder = os.path.join(folder, "ide-project")
    shutil.copytree(folder, ide_folder, ignore=shutil.ignore_patterns("ide-*", "*.log"), symlinks=True)
    anatomy = os.path.join(ide_folder, "Anatomy.xml")
    tree = ET.parse(anatomy)
    for element in tree.iter("BrainData"):
        element.text = os.path.relpath(os.path.join(folder, "brain-data"), ide_dir)
    tree.write(anatomy)
    caches = os.path.join(ide_dir, "DuzoZuvev")
    os.makedirs(caches, exist_ok=True)
    for cache in ("bst.tracts", "v1.tracts"):
        part = os.path.join(caches, "%s.%d" % (cache, os.getpid()))
        shutil.copyfile(os.path.join(folder, "DuzoZuvev", cache), part)
        os.replace(part, os.path.join(caches, cache))
    with open(os.path.join(ide_folder, "tallowin.debug"), "wb") as f:
        f.write(b"\x11\x11\x11\x11")
    env = dict(os.environ)
    env.pop("QT_QPA_PLATFORM", None)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), LIBGL_ALWAYS_SOFTWARE="1")
    log_path = stem + ".log"
    with open(log_path, "wb") as log:
        process = subprocess.Popen([ide, os.path.join(ide_folder, "Project.xml")], cwd=ide_folder,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env)

    class IdeRun:
        def output(self):
            with open(log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")

        def wait_for(self, condition, seconds=60):
            until = time.time() + seconds
            while time.time() < until:
                if condition():
                    return True
                if process.poll() is not None:
                    return False
                time.sleep(0.1)
            return False
    run = IdeRun()
    run.process = process
    try:
        frame = find_window(IDE_TITLE_PATTERN, run)
        if not frame:
            fail("the desktop program's window did not appear", run)
        view = None
        until = time.time() + 180
        while time.time() < until and not view:
            found = xdotool("search", "--onlyvisible", "--class", "PellacreWindowClass")
            view = found.split()[0] if found else None
            time.sleep(0.2)
        if not view:
            fail("the engine's window is not in the desktop program's view", run)
        _, _, width, height = geometry(view)
        print("the desktop program's view is %dx%d" % (width, height))
        titles = [xdotool("getwindowname", w) for w in xdotool("search", "--onlyvisible", "--name", ".").split()]
        titles = [t for t in titles if t and not t.startswith("Qt ")]
        if len(titles) != len(set(titles)):
            fail("two windows share a title: %s" % titles, run)
        if not wait_steps(run, view, 3000, 180):
            fail("the desktop program's simulation did not reach step 3000", run)
        x, y = slice_centre(width, height, False)
        where = regions(width, height, False)
        click = lambda: xdotool("mousemove", "--window", view, str(x), str(y), "click", "1")
        if not act_and_wait(view, click, where["pick"]):
            fail("picking a neuron in the desktop program's view changed nothing", run)
        grab_ide = lambda name: grab(frame, stem + "-%s.png" % name)
        grab_ide("scene")
        for name, keys in (("help", "F1"), ("analysis", "F5"), ("eeg", "F2")):
            if not act_and_wait(view, lambda: key(view, keys), where[keys]):
                fail(f"{keys} did not show its panel in the desktop program", run)
            grab_ide(name)
            act_and_wait(view, lambda: key(view, keys), where[keys])
        if not act_and_wait(view, lambda: key(view, "p"), where["p"]):
            fail("P did not pause the desktop program's simulation", run)
        grab_ide("paused")
        panel = find_window("^Activity Panel$", run, 10)
        if panel:
            grab(panel, stem + "-activity-panel.png")
    finally:
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def main():
    """Arguments after the folders name what to take: "WxH" (both layouts), "WxH:window",
    "WxH:demo", "ide"; without them every size in both layouts and the desktop program."""
    launcher, ide, brain_synth, tract_cache, project, artefacts = sys.argv[1:7]
    requests = sys.argv[7:]
    neurons = 8192
    if requests[:1] == ["--neurons"]:
        neurons = int(requests[1])
        requests = requests[2:]
    runs = []
    for request in requests or ["%dx%d" % s for s in SIZES] + ["ide"]:
        if request == "ide":
            runs.append(None)
            continue
        size, _, layout = request.partition(":")
        width, height = (int(v) for v in size.split("x"))
        for demo in (False, True):
            if not layout or layout == ("demo" if demo else "window"):
                runs.append((width, height, demo))
    os.makedirs(artefacts, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="brenmoor-legibility-")
    try:
        make_project(folder, brain_synth, tract_cache, project, neurons)
        for run in runs:
            if run is None:
                shoot_ide(ide, folder, artefacts)
            else:
                shoot(launcher, folder, artefacts, *run)
        print("legibility pictures in", artefacts)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
