#!/usr/bin/python3
"""The visual pathway in the simulator's window on a real X display (run under testsupport/x_display.sh).

Starts Tallowin64 -demo on the visual project (made small) with a synthetic brain and the stimulus
video in a home directory of its own. F puts the retina's ganglion-cell activity over the slice
panel: the panel turns the grey of the retina's display image, crossed by the grating's lines of
spiking cells. Then the test picks neurons in the slice panel (Y prints the statistics of each
pick's soma) until it holds an input cell of V1 with relay inputs, whose LGN input view (the ON,
OFF and receptive-field grids of its relay inputs) the neuron panel then draws: three squares of
grey cells in a row. The pictures stay in the artefacts folder. A termination request ends the
program with 0.

    visual_on_display.py LAUNCHER BRAIN_SYNTH FIB_SYNTH TRACT_CACHE STIMULUS_VIDEO PROJECT_DIR ARTEFACT_DIR
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy

# The programs' end-to-end helpers, beside this file.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Program, force_plain_engine, free_port, xdotool  # noqa: E402

WINDOW_NAME = "^Brenmoor .*Press .F1. for Help$"
# The occipital regions around the primary visual cortex, where the search for a V1 cell looks.
OCCIPITAL = ("pericalcarine", "cuneus", "lingual", "lateral occipital")
V1_TYPES = ("L23Pyramidal", "L4SpinyStellate", "L6Pyramidal")


def fail(message, run=None):
    print("FAIL:", message)
    if run is not None:
        print("---- program output ----")
        print(run.output()[-20000:])
    sys.exit(1)


class Run(Program):
    def __init__(self, launcher, folder, home):
        # Without the retina's own viewer window, which would open over the 3-D window.
        super().__init__([launcher, "-demo", "-noretinagl", "-width", "1280", "-height", "1100", "-project",
                          "Project.xml", "-homedir", home, "-stopbyframe", "0"], folder,
                         log_path=os.path.join(folder, "out.txt"))

    def wait_output(self, text, seconds=300, count=1):
        return super().wait_output(text, seconds, count)


def screenshot(png):
    """The whole screen as an array (rows, columns, RGB); also written as a PNG."""
    grab = ["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-i", os.environ["DISPLAY"], "-frames:v", "1"]
    subprocess.run(grab + [png], check=True)
    raw = subprocess.run(grab + ["-f", "rawvideo", "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    width, height = (int(v) for v in re.search(r"(\d+)x(\d+)", xdotool("getdisplaygeometry").replace(" ", "x")).groups())
    return numpy.frombuffer(raw, dtype=numpy.uint8).reshape(height, width, 3)


def neutral(picture, low, high):
    """Pixels whose three channels are equal and within [low, high]."""
    p = picture.astype(int)
    return (p[:, :, 0] == p[:, :, 1]) & (p[:, :, 1] == p[:, :, 2]) & (p[:, :, 0] >= low) & (p[:, :, 0] <= high)


def preview_box(before, after):
    """The rectangle that the retina preview covers: the bounding box of the rows and columns where
    the display image's grey (0.3 of white, with its spikes' lines) appeared."""
    grey = neutral(after, 60, 100) & ~neutral(before, 60, 100)
    rows = numpy.where(grey.sum(axis=1) > 80)[0]
    columns = numpy.where(grey.sum(axis=0) > 80)[0]
    if len(rows) < 80 or len(columns) < 80:
        return None
    return int(columns[0]), int(rows[0]), int(columns[-1]), int(rows[-1])


def runs(row):
    """(start, length) of the runs of True in a row."""
    padded = numpy.concatenate([[False], row, [False]]).astype(int)
    edges = numpy.flatnonzero(numpy.diff(padded))
    return list(zip(edges[0::2], edges[1::2] - edges[0::2]))


def lgn_grids(picture):
    """Places (x, y) where the LGN input view's three grids stand: three equal squares of neutral
    pixels (black, with grey cells) in a row on the neuron panel's blue, each one and a half of its
    width from the next (32 and 48 units of the panel's scale), the third (the receptive field) with
    mid-grey cells."""
    p = picture.astype(int)
    grey = (p[:, :, 0] == p[:, :, 1]) & (p[:, :, 1] == p[:, :, 2])
    band = (p[:, :, 2] > p[:, :, 0] + 20) & (p[:, :, 2] > p[:, :, 1] + 20)
    rows = {}
    for y in range(picture.shape[0]):
        line = runs(grey[y])
        for i in range(len(line) - 2):
            (x0, l0), (x1, l1), (x2, l2) = line[i:i + 3]
            if not 12 <= l0 <= 96 or abs(l1 - l0) > 1 or abs(l2 - l0) > 1:
                continue
            if abs((x1 - x0) - 1.5 * l0) > 2 or abs((x2 - x1) - 1.5 * l0) > 2:
                continue
            # The gaps and the pixels beside the group are the panel's blue.
            gaps = numpy.concatenate([band[y, x0 + l0:x1], band[y, x1 + l1:x2], band[y, max(0, x0 - 2):x0],
                                      band[y, x2 + l2:x2 + l2 + 2]])
            if gaps.mean() < 0.9:
                continue
            rows.setdefault((x0, l0), []).append(y)
    found = []
    for (x0, l0), ys in rows.items():
        if len(ys) < 0.8 * l0:
            continue
        top = ys[0]
        receptive = picture[top:top + l0, x0 + 3 * l0:x0 + 4 * l0, 0].astype(int)
        if ((receptive > 90) & (receptive < 170)).sum() >= l0 * l0 // 16:
            found.append((int(x0), int(top)))
    return found


def make_home(home, brain_synth, fib_synth, tract_cache, stimulus):
    brain = os.path.join(home, "brain")
    os.makedirs(home)
    subprocess.run([brain_synth, brain, "--level", "4"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([fib_synth, os.path.join(brain, "dsi.fib.bin"), "--frame", "engine"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([tract_cache, brain, os.path.join(home, "DuzoZuvev")], check=True, stdout=subprocess.DEVNULL)
    os.makedirs(os.path.join(home, "stimulus"))
    subprocess.run([stimulus, os.path.join(home, "stimulus", "grating-and-bar.mkv")], check=True,
                   stdout=subprocess.DEVNULL)


def make_project(source, folder):
    shutil.copytree(source, folder, dirs_exist_ok=True)
    port = free_port()
    config = os.path.join(folder, "BrenmoorConfig.xml")
    with open(config) as f:
        text = f.read().replace("<RpcPort>9107</RpcPort>", "<RpcPort>%d</RpcPort>" % port)
    with open(config, "w") as f:
        f.write(text)
    project = os.path.join(folder, "Project.xml")
    with open(project) as f:
        # Enough cells for the V1 input cells to be found by picking.
        text = f.read().replace("<NumNeurons>32768</NumNeurons>", "<NumNeurons>16384</NumNeurons>")
    with open(project, "w") as f:
        f.write(text)
    # The plain engine build, which every build of the tree has.
    force_plain_engine(folder)


def click(window, x, y):
    xdotool("mousemove", "--window", window, str(x), str(y))
    xdotool("mousedown", "1")
    xdotool("mouseup", "1")


MARK = "NEURON COMPARTMENT STATISTICS"


def last_pick(run, count):
    """What Y printed of the soma of the picked neuron after the first `count` printouts: (index,
    type, location, inputs from ON and OFF relay cells), or None."""
    blocks = run.output().split(MARK)
    if len(blocks) - 1 <= count or "GMax sum" not in blocks[-1]:
        return None
    block = blocks[-1]
    index = re.search(r"Neuron index: (\d+)", block)
    kind = re.search(r"ext family name: (\S+),", block)
    where = re.search(r"Neuron location: (.*)", block)
    if not (index and kind and where):
        return None
    relays = block.count("('ON')") + block.count("('OFF')")
    return index.group(1), kind.group(1), where.group(1), relays


PICKS = []
# The index of the neuron Y printed last: a click on an empty spot of the slice leaves the selection
# as it was, and Y prints that neuron again.
SELECTED = [None]


def pick(run, window, x, y):
    """Clicks the slice panel at (x, y) and presses Y (the statistics of the selected neuron's soma);
    what Y printed of the neuron the click selected, or None when it selected none (Y prints
    nothing while no neuron is selected, else the one selected before). The window takes its
    input on one thread in order: the printout follows the click. Every answer is kept in PICKS."""
    count = run.output().count(MARK)
    click(window, x, y)
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "y")
    until = time.time() + 10
    while time.time() < until:
        found = last_pick(run, count)
        if found:
            if found[0] == SELECTED[0]:
                break
            SELECTED[0] = found[0]
            PICKS.append(found[1:3])
            return found
        time.sleep(0.02)
    PICKS.append(None)
    return None


def occipital(location):
    """Whether a neuron's location names one of the occipital regions (not the precuneus)."""
    return re.search(r"\b(left|right) (%s)\b" % "|".join(OCCIPITAL), location) is not None


def v1_input_cell(found):
    """Whether a pick is an input cell of V1 (its statistics show its visual-field position) with
    inputs from relay cells."""
    return found is not None and found[1] in V1_TYPES and "(UV:" in found[2] and found[3] > 0


def key(window, name, times=1):
    for _ in range(times):
        xdotool("windowfocus", "--sync", window)
        xdotool("key", name)


def find_v1_cell(run, window, box):
    """An input cell of V1: a pyramidal or spiny stellate cell homed in layer 2, 4 or 6 of the primary
    visual cortex (with the project's cells the L4 spiny stellate and L6 pyramidal cells there; the
    L2/3 pyramidal cells are homed in layer 3), a few per thousand of the network, all in the
    occipital cortex, which lies towards one end of the slice panel's planes.

    First a neuron is selected on the plane the panel starts with, from its centre outwards (until
    then a click on an empty spot leaves Y silent, and each such pick waits out its time; later Y
    answers every click at once). A coarse pass then picks on an 8 x 8 grid of every tenth plane
    (Home, then Page Up), until planes with occipital picks are followed by two without any (the
    rest of the brain lies the other way). Around the plane with the most occipital picks, plane by
    plane, it picks on a 16 x 16 grid, and again and again on the spots of occipital cells (a click
    takes a random neuron of its voxel). It ends at the first input cell of V1 with relay inputs."""
    left, top, right, bottom = box
    # A search that finds nothing ends in time to say what it saw.
    until = time.time() + 600

    def grid(n):
        return [(int(left + (right - left) * (i + 0.5) / n), int(top + (bottom - top) * (j + 0.5) / n))
                for j in range(n) for i in range(n)]

    # A selection to begin with.
    middle = ((left + right) / 2, (top + bottom) / 2)
    spots = sorted(grid(8), key=lambda p: (p[0] - middle[0]) ** 2 + (p[1] - middle[1]) ** 2)
    for x, y in spots:
        found = pick(run, window, x, y)
        if found:
            break
    else:
        return None
    if v1_input_cell(found):
        return found

    key(window, "Home")
    hits = {}
    for coarse in range(13):
        if coarse:
            key(window, "Prior")
        plane = 10 * coarse
        hits[plane] = 0
        for x, y in grid(8):
            if time.time() > until:
                break
            found = pick(run, window, x, y)
            if v1_input_cell(found):
                return found
            hits[plane] += 1 if found and occipital(found[2]) else 0
        seen = [p for p in hits if hits[p]]
        if seen and plane - max(seen) >= 20:
            break
    best = max(hits, key=lambda plane: (hits[plane], -plane))
    key(window, "Home")
    key(window, "Prior", best // 10)
    plane = best
    for target in (best, best + 1, best - 1, best + 2, best - 2, best + 3, best - 3, best + 4, best - 4, best + 6,
                   best - 6, best + 8, best - 8):
        if target < 0:
            continue
        while plane != target:
            key(window, "Down" if target < plane else "Up")
            plane += -1 if target < plane else 1
        for x, y in grid(16):
            if time.time() > until:
                print("the search ran out of time on plane", target)
                print("occipital picks by plane of the coarse pass:", hits)
                return None
            found = pick(run, window, x, y)
            if v1_input_cell(found):
                return found
            if not found or not occipital(found[2]):
                continue
            for _ in range(10):
                found = pick(run, window, x, y)
                if v1_input_cell(found):
                    return found
    print("occipital picks by plane of the coarse pass:", hits)
    return None


def main():
    launcher, brain_synth, fib_synth, tract_cache, stimulus, project_dir, artefacts = sys.argv[1:8]
    os.makedirs(artefacts, exist_ok=True)
    root = tempfile.mkdtemp(prefix="brenmoor-visual-display-")
    run = None
    try:
        home = os.path.join(root, "home")
        make_home(home, brain_synth, fib_synth, tract_cache, stimulus)
        folder = os.path.join(root, "project")
        make_project(project_dir, folder)
        run = Run(launcher, folder, home)
        if not run.wait_output("Simulation started.", 900):
            fail("the simulation did not start", run)
        window = None
        until = time.time() + 60
        while not window and time.time() < until:
            window = xdotool("search", "--onlyvisible", "--name", WINDOW_NAME).split()[:1]
            time.sleep(0.2)
        if not window:
            fail("the 3-D window did not show", run)
        window = window[0]
        xdotool("windowmove", window, "0", "0")
        time.sleep(2.0)

        # F: the retina's activity over the slice panel.
        before = screenshot(os.path.join(artefacts, "visual_slice_panel.png"))
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "f")
        box = None
        until = time.time() + 60
        while box is None and time.time() < until:
            time.sleep(0.5)
            after = screenshot(os.path.join(artefacts, "visual_retina_preview.png"))
            box = preview_box(before, after)
        if box is None:
            fail("F did not show the retina preview over the slice panel", run)
        left, top, right, bottom = box
        inside = after[top:bottom + 1, left:right + 1]
        grey = neutral(inside, 60, 100).mean()
        spikes = (neutral(inside, 0, 40) | neutral(inside, 140, 255)).mean()
        if grey < 0.3 or spikes < 0.005:
            fail(f"the retina preview shows {grey:.2f} of its grey and {spikes:.3f} of spiking cells", run)
        print(f"retina preview at {box}: grey {grey:.2f}, spiking cells {spikes:.3f}")

        # An input cell of V1: its LGN input view. The 3-D view's neurons, brain and tracts are
        # hidden meanwhile (keys 7, 8, 9), so that the frames, during which no pick is taken, are short.
        xdotool("windowfocus", "--sync", window)
        for hidden in "789":
            xdotool("key", hidden)
        searching = time.time()
        found = find_v1_cell(run, window, box)
        answered = [p for p in PICKS if p]
        if not found:
            inside = [p for p in answered if occipital(p[1])]
            fail("no input cell of V1 could be picked in the slice panel: %d picks, %d answered, %d occipital (%s)"
                 % (len(PICKS), len(answered), len(inside), sorted(set(inside))[:20]), run)
        print("picked neuron %s (%s) at %s with %d relay inputs" % found)
        print("after %d picks (%d answered) in %.0f s" % (len(PICKS), len(answered), time.time() - searching))
        # It is still the selected neuron.
        count = run.output().count(MARK)
        key(window, "y")
        until = time.time() + 60
        again = None
        while not again and time.time() < until:
            time.sleep(0.1)
            again = last_pick(run, count)
        if not again or again[0] != found[0]:
            fail("the picked neuron is no longer the selected one (%s)" % (again,), run)
        grids = []
        until = time.time() + 60
        while not grids and time.time() < until:
            time.sleep(0.5)
            picture = screenshot(os.path.join(artefacts, "visual_lgn_input_view.png"))
            grids = lgn_grids(picture)
        if not grids:
            fail("the neuron panel shows no LGN input view for the V1 cell", run)
        print("LGN input view at", grids[0])

        run.process.send_signal(signal.SIGTERM)
        status = run.process.wait(120)
        if status != 0:
            fail(f"the program ended with {status}", run)
        if "Retina: stopped after " not in run.output():
            fail("the retina did not say it stopped", run)
        print("visual pathway on display ok; pictures in", artefacts)
    finally:
        if run is not None and run.process.poll() is None:
            run.process.kill()
            run.process.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
