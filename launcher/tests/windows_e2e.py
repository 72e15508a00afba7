#!/usr/bin/python3
"""The launcher's windows as a user meets them, one case per run: the real Tallowin64 and engine on
a project of their own (made small) with a synthetic brain, on an X display (run under testsupport/x_display.sh),
driven with xdotool; pictures in the artefacts folder.

    windows_e2e.py CASE LAUNCHER BRAIN_SYNTH FIB_SYNTH TRACT_CACHE STIMULUS_VIDEO DEFAULT_PROJECT
                   VISUAL_PROJECT ARTEFACT_DIR

  viewerbar   the retina viewer's bar on the visual project: its right arrow shows the next view (the
              thalamus layer, black without a GPU), the wheel over it the one before (the combined
              ganglion-cell output, grey), a click on the value opens the list of views, and a click
              on "Receptor Layer" shows the receptors' picture of the video
  afterstop   a run without -demo: before the start the 3-D window's idle text says to start from
              the toolbox, word for word; Start starts it; after Stop the start button says that a
              new simulation needs a new run (its text runs about twice as wide as "Stop
              Simulation"), the idle text says so word for word, and pressing the button says why in
              a box (copied with Ctrl+C) and ends the program. The words are read by comparing the
              window's pixels with the idle text drawn with the expected line by the window's own
              text code (IDLE_TEXT_TOOL in the environment: visualisation_idle_text)
  tweaks      "Visualization Tweaks" opens the transparency slider with a line under it that names
              the view it acts on (another line in the full network view, F12); the stimulus panel
              below moves down with the window's edge and shows its whole title
  benchhome   (headless) the benchmark's report goes to the home folder, and its messages name it
              there; an unknown switch is answered with its name and the status 255
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import CONTROL_CAPTION, MAIN_CAPTION, PANEL_CAPTION, STARTED, check  # noqa: E402

VIEWER_NAMES = "^(Mirrorpane: Visual Pathway|[0-9.]+ FPS)$"
STOPPED = "Simulation stopped. All resources are released."
START_LINE = "To start a new simulation, use the toolbox window (if not visible, press the 'C' key on the keyboard to " \
             "show it)."
NEW_RUN_LINE = "The simulation has ended. A new simulation needs a new run of Tallowin: press Escape to quit, then " \
               "start it again."
NEW_RUN_TEXT = "This version of Tallowin requires that you start it again for a new simulation!"
NEURONS = 4096

# The viewer's bar, in the viewer window's pixels (a 640 x 480 window, the bar's own area): its
# value field spans 190 .. 510 across and 21 .. 43 down, the arrows 20 wide at its ends; the list
# of views opens below the strip (from 50), one row of 16 per view.
FIELD_LEFT, FIELD_RIGHT, FIELD_MIDDLE_Y = 190, 510, 32
LIST_TOP, LIST_ROW = 50, 16


class Setup(e2e.ScratchRuns):
    def __init__(self, args):
        super().__init__("brenmoor-windows-e2e-")
        (self.launcher, self.brain_synth, self.fib_synth, self.tract_cache, self.stimulus, self.default_project,
         self.visual_project, self.artefacts) = args
        os.makedirs(self.artefacts, exist_ok=True)

    def default_home(self):
        """A project of the default network with its brain beside it: (folder, home)."""
        brain = e2e.Brain(self.brain_synth, self.tract_cache, self.folder)
        folder = os.path.join(self.folder, "run")
        e2e.make_project(folder, self.default_project, brain, NEURONS)
        e2e.force_plain_engine(folder)
        return folder, folder

    def visual_home(self):
        """The visual project, small, and a home with the synthetic brain, its fibre data, tract
        caches and the stimulus video: (folder, home)."""
        home = os.path.join(self.folder, "home")
        brain = os.path.join(home, "brain")
        os.makedirs(os.path.join(home, "stimulus"))
        for command in ([self.brain_synth, brain, "--level", "4"],
                        [self.fib_synth, os.path.join(brain, "dsi.fib.bin"), "--frame", "engine"],
                        [self.tract_cache, brain, os.path.join(home, "DuzoZuvev")],
                        [self.stimulus, os.path.join(home, "stimulus", "grating-and-bar.mkv")]):
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        folder = os.path.join(self.folder, "visual")
        shutil.copytree(self.visual_project, folder)
        e2e.write_config(folder, e2e.free_port())
        project = os.path.join(folder, "Project.xml")
        tree = e2e.ET.parse(project)
        tree.getroot().find("BaseSimulationParams").find("NumNeurons").text = str(NEURONS)
        tree.write(project)
        e2e.force_plain_engine(folder)
        return folder, home

    def run(self, folder, home, switches, display=True):
        return self.started(e2e.Program([self.launcher, *switches, "-project", "Project.xml", "-homedir", home],
                                        folder, display=display))


def pixels(x, y, w, h):
    """The screen's rectangle as rows of (r, g, b)."""
    raw = e2e.grab(x, y, w, h)
    return [[tuple(raw[(row * w + col) * 3:(row * w + col) * 3 + 3]) for col in range(w)] for row in range(h)]


def grey_share(rows, level, spread=4):
    """The share of pixels of a neutral grey within `spread` of `level`."""
    total = hits = 0
    for row in rows:
        for r, g, b in row:
            total += 1
            hits += abs(r - level) <= spread and abs(g - level) <= spread and abs(b - level) <= spread
    return hits / max(1, total)


def ink_extent(rows, dark=True):
    """The columns between the first and the last one with text ink (dark on a light button, or
    light on a dark view)."""
    columns = [c for c in range(len(rows[0])) if any((max(row[c]) < 110) if dark else (min(row[c]) > 150) for row in rows)]
    return (columns[-1] - columns[0] + 1) if columns else 0


def open_demo(setup, folder, home, switches=()):
    program = setup.run(folder, home, ["-demo", *switches])
    return (program, *e2e.open_windows(program, started_seconds=180))


def case_viewerbar(setup):
    folder, home = setup.visual_home()
    program, main, control, panel = open_demo(setup, folder, home)
    found = []
    check(e2e.wait_until(lambda: found.extend(e2e.xdotool("search", "--onlyvisible", "--name", VIEWER_NAMES).split())
                         or found, 60), "the retina viewer did not open", program)
    viewer = found[0]
    # Over the 3-D window: raised (no window manager), at the screen's corner.
    e2e.xdotool("windowmove", viewer, 0, 0)
    e2e.xdotool("windowraise", viewer)
    x, y, w, h = e2e.geometry(viewer)
    check((w, h) == (640, 480), "the viewer is %dx%d" % (w, h), program)
    picture = (x + 20, y + 120, 600, 340)  # below the bar and its list

    def shows(test, seconds=30):
        return e2e.wait_until(lambda: test(pixels(*picture)), seconds)

    def click(cx, cy, button=1):
        e2e.xdotool("windowraise", viewer)
        e2e.xdotool("mousemove", "--window", viewer, cx, cy, "sleep", "0.1", "click", button)

    # The combined ganglion-cell output: grey (0.3 of white) with the spiking cells' lines.
    check(shows(lambda p: grey_share(p, 77) > 0.5), "the viewer does not start on the combined output", program)
    e2e.save_png(x, y, w, h, os.path.join(setup.artefacts, "viewer_combined_output.png"))
    # The right arrow: the next view, the thalamus layer of the GPU node, black here.
    click(FIELD_RIGHT - 8, FIELD_MIDDLE_Y)
    check(shows(lambda p: grey_share(p, 0, 2) > 0.98), "the right arrow did not show the next view", program)
    # The wheel towards the user over the bar: the view before again.
    click(FIELD_LEFT + 60, FIELD_MIDDLE_Y, 5)
    check(shows(lambda p: grey_share(p, 77) > 0.5), "the wheel did not step back to the combined output", program)
    # A click on the value opens the list of views; its first row is the receptor layer.
    click((FIELD_LEFT + FIELD_RIGHT) // 2, FIELD_MIDDLE_Y)
    strip = (x + FIELD_LEFT + 4, y + LIST_TOP + 2, 200, 12 * LIST_ROW - 4)

    def list_shown():
        rows = pixels(*strip)
        # The list's ground is the bar's blue (32 32 64 at nearly full opacity), its labels light.
        blue = sum(1 for row in rows for r, g, b in row if b > r + 15 and b > g + 15 and b < 110) / (len(rows) * len(rows[0]))
        return blue > 0.5 and ink_extent(rows, dark=False) > 60

    check(e2e.wait_until(list_shown, 20), "a click on the value did not open the list of views", program)
    e2e.save_png(x, y, w, h, os.path.join(setup.artefacts, "viewer_bar_list.png"))
    click(FIELD_LEFT + 40, LIST_TOP + LIST_ROW // 2)
    # The receptors' picture of the video: stretched to its range, no longer the output's grey.
    check(shows(lambda p: grey_share(p, 77) < 0.2 and grey_share(p, 0, 2) < 0.9), "the list's row did not show the "
          "receptor layer", program)
    check(e2e.wait_until(lambda: not list_shown(), 10), "the list stayed open after the pick", program)
    e2e.save_png(x, y, w, h, os.path.join(setup.artefacts, "viewer_receptor_layer.png"))
    check(program.alive(), "the program ended", program)


def start_button_extent(control):
    cx, cy, _, _ = e2e.geometry(control)
    # The button 1006 at 10,10 (240 x 26): its label's ink between the button's edges.
    return ink_extent(pixels(cx + 14, cy + 14, 232, 18))


class IdleText:
    """The idle text of a stopped simulation as the 3-D window `main` draws it with a given second
    line: drawn by the window's text code in a context of the window's size, and compared, pixel
    for pixel over the box of its text, with what the window shows."""

    def __init__(self, setup, main):
        self.setup, self.main = setup, main
        self.drawn = {}

    def expected(self, line):
        if line not in self.drawn:
            _, _, w, h = e2e.geometry(self.main)
            picture = os.path.join(self.setup.folder, "idle-%d.rgb" % len(self.drawn))
            made = subprocess.run([os.environ["IDLE_TEXT_TOOL"], str(w), str(h), picture, line], capture_output=True,
                                  text=True)
            check(made.returncode == 0, "the idle text could not be drawn: %s" % made.stderr)
            left, top, right, bottom = map(int, made.stdout.split()[1:5])
            box = (max(0, left - 2), max(0, top - 2), min(w, right + 2), min(h, bottom + 2))
            with open(picture, "rb") as f:
                self.drawn[line] = (box, crop(f.read(), w, box))
        return self.drawn[line]

    def shows(self, line):
        (left, top, right, bottom), want = self.expected(line)
        x, y, _, _ = e2e.geometry(self.main)
        return e2e.grab(x + left, y + top, right - left, bottom - top) == want


def crop(rgb, width, box):
    left, top, right, bottom = box
    return b"".join(rgb[(row * width + left) * 3:(row * width + right) * 3] for row in range(top, bottom))


def case_afterstop(setup):
    folder, home = setup.default_home()
    program = setup.run(folder, home, [])  # no -demo: the run waits for the toolbox
    main = e2e.find_window(MAIN_CAPTION, 120, program)
    control = e2e.find_window(CONTROL_CAPTION, 60, program)
    check(main and control, "the 3-D window and the control window did not open", program)
    idle = IdleText(setup, main)
    # Before the start: the toolbox's line, and not the line of a run that has had its simulation.
    check(e2e.wait_until(lambda: idle.shows(START_LINE), 60), "before the start the idle text's second line is not "
          "%r" % START_LINE, program)
    check(not idle.shows(NEW_RUN_LINE), "the idle text reads as both lines", program)
    gx, gy, gw, gh = e2e.geometry(main)
    e2e.save_png(gx, gy, gw, 60, os.path.join(setup.artefacts, "launcher_before_start.png"))
    check(STARTED not in program.output(), "the simulation started without the toolbox", program)
    e2e.click(control, 130, 23)  # "Start Simulation"
    check(program.wait_output(STARTED, 180), "the start button did not start the simulation", program)
    check(e2e.wait_until(lambda: start_button_extent(control) > 0, 30), "the start button shows no text", program)
    running = start_button_extent(control)  # "Stop Simulation"
    e2e.click(control, 130, 23)
    check(program.wait_output(STOPPED, 120), "the button did not stop the simulation", program)
    # The button, enabled again, reads "Quit (new simulation: new run)": about twice the width of
    # "Stop Simulation" (15 letters against 30).
    check(e2e.wait_until(lambda: start_button_extent(control) > 1.6 * running, 30),
          "the start button's text did not change after the stop (%d against %d pixels)"
          % (start_button_extent(control), running), program)
    # The idle text: a new simulation needs a new run, word for word.
    check(e2e.wait_until(lambda: idle.shows(NEW_RUN_LINE), 30), "after the stop the idle text's second line is not "
          "%r" % NEW_RUN_LINE, program)
    check(not idle.shows(START_LINE), "after the stop the idle text still reads as the toolbox's line", program)
    e2e.save_png(0, 0, *e2e.screen_size(), os.path.join(setup.artefacts, "launcher_after_stop.png"))
    before = set(e2e.xdotool("search", "--onlyvisible", "--pid", program.process.pid).split())
    e2e.click(control, 130, 23)
    boxes = []
    check(e2e.wait_until(lambda: boxes.extend(set(e2e.xdotool("search", "--onlyvisible", "--pid",
                                                              program.process.pid).split()) - before) or boxes, 30),
          "pressing the button showed no box", program)
    box = boxes[0]
    e2e.xdotool("windowraise", box)
    bx, by, bw, bh = e2e.geometry(box)
    e2e.save_png(bx, by, bw, bh, os.path.join(setup.artefacts, "launcher_new_run_box.png"))
    e2e.press(box, "ctrl+c")
    check(e2e.wait_until(lambda: NEW_RUN_TEXT in e2e.clipboard(), 10), "the box does not say why: %r" % e2e.clipboard(),
          program)
    e2e.press(box, "Return")
    check(program.wait(60) is not None, "the program did not end after the box", program)


def case_tweaks(setup):
    folder, home = setup.default_home()
    program, main, control, panel = open_demo(setup, folder, home)
    cx, cy, cw, ch = e2e.geometry(control)
    px, py, pw, ph = e2e.geometry(panel)
    check(py >= cy + ch, "the stimulus panel starts under the control window", program)
    e2e.click(control, 130, 151)  # "Visualization Tweaks"
    check(e2e.wait_until(lambda: e2e.geometry(control)[3] > ch + 40, 20), "the tweaks did not open", program)
    cx, cy, cw, grown = e2e.geometry(control)
    check(e2e.wait_until(lambda: e2e.geometry(panel)[1] >= cy + grown + 8, 20),
          "the grown control window covers the stimulus panel's title: control %s, panel %s"
          % ((cx, cy, cw, grown), e2e.geometry(panel)), program)
    e2e.save_png(cx, cy, max(cw, pw), e2e.geometry(panel)[1] + ph - cy, os.path.join(setup.artefacts,
                                                                                     "launcher_tweaks_open.png"))
    # The line under the transparency label (at 220 .. 252 of the dialog) names the view; in the
    # full network view another line says so.
    def hint():
        return ink_extent(pixels(cx + 10, cy + 222, 240, 28))

    check(e2e.wait_until(lambda: hint() > 100, 10), "no line under the transparency label", program)
    boxes = pixels(cx + 10, cy + 222, 240, 28)
    e2e.press(main, "F12")
    check(e2e.wait_until(lambda: pixels(cx + 10, cy + 222, 240, 28) != boxes, 20),
          "the line did not change in the full network view", program)
    e2e.save_png(cx, cy, cw, grown, os.path.join(setup.artefacts, "launcher_tweaks_full_network_view.png"))
    # Closed again, the panel follows the edge back up.
    e2e.click(control, 130, 151)
    check(e2e.wait_until(lambda: e2e.geometry(control)[3] == ch and e2e.geometry(panel)[1] == py, 20),
          "the panel did not come back under the closed tweaks: %s" % (e2e.geometry(panel),), program)


def case_benchhome(setup):
    folder, _ = setup.default_home()
    home = os.path.join(setup.folder, "elsewhere")
    os.makedirs(home)
    for entry in ("brain", "DuzoZuvev"):
        os.symlink(os.path.realpath(os.path.join(folder, entry)), os.path.join(home, entry))
    program = setup.run(folder, home, ["-noopengl", "-demo", "-bench", "-benchwrite", "-benchexit", "-warmupsamples",
                                       "20", "-benchsamples", "100"], display=False)
    check(program.wait(180) == 255, "a benchmark with -benchexit ends with 255", program)
    report = os.path.join(home, "Harrowmark.txt")
    check(os.path.isfile(report), "no report in the home folder", program)
    out = program.output()
    check("Benchmark results will be written to %s after" % report in out, "the announcement does not name the file",
          program)
    check("Benchmark results written to %s\n" % report in out.replace("\r", ""), "the report's path is not named",
          program)
    program = setup.run(folder, home, ["-noopengl", "-nosuchswitch"], display=False)
    check(program.wait(60) == 255, "an unknown switch ends with %s" % program.process.returncode, program)
    check("unrecognized switch: -nosuchswitch" in program.output(), "the unknown switch is not named", program)


CASES = {"viewerbar": case_viewerbar, "afterstop": case_afterstop, "tweaks": case_tweaks,
         "benchhome": case_benchhome}


def main():
    e2e.run_case(CASES, Setup, sys.argv[1:10])


if __name__ == "__main__":
    main()
