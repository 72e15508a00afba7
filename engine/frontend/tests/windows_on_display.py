#!/usr/bin/python3
"""The standalone simulator's windows on a real X display (run under testsupport/x_display.sh).

Starts Tallowin64 -demo -paused on a project of the test library with a synthetic brain, finds the
control window and the stimulus panel by their captions, takes screenshots of the control window
(kept in the artefacts folder) and reads its buttons from the pictures: every button shows text,
and a disabled one only grey text. Then Escape asks before quitting (cancelled), the start/stop
button stops the simulation, the key C hides both windows, and a termination request ends the
program with 0.

    windows_on_display.py LAUNCHER BRAIN_SYNTH TRACT_CACHE LIBRARY_DIR ARTEFACT_DIR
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

CONTROL_CAPTION = "Simulation Control (press C to hide)"
PANEL_CAPTION = "Activity Panel (press C to hide)"
QUESTION_CAPTION = "Exit Tallowin?"
# Buttons of the control window as its template places them: id, (x, y, width, height).
BUTTONS = {
    1006: (10, 10, 240, 26),
    1002: (10, 42, 240, 26),
    1008: (10, 74, 240, 26),
    1017: (10, 106, 240, 26),
    1018: (10, 138, 240, 26),
}
COLLAPSED_HEIGHT = 138 + 26 + 16


def fail(message, run=None):
    print("FAIL:", message)
    if run is not None:
        print("---- program output ----")
        print(run.output())
    sys.exit(1)


class Run(Program):
    def __init__(self, launcher, folder):
        super().__init__([launcher, "-demo", "-paused", "-project", os.path.join(folder, "Project.xml"), "-homedir",
                          folder], folder, log_path=os.path.join(folder, "out.txt"))


def find_window(caption, seconds=60, run=None):
    until = time.time() + seconds
    while time.time() < until:
        if run is not None and run.process.poll() is not None:
            fail(f"the program ended with {run.process.returncode} before its window showed", run)
        found = xdotool("search", "--onlyvisible", "--name", "^" + re.escape(caption) + "$")
        if found:
            return found.split()[0]
        time.sleep(0.2)
    return None


def raise_window(window):
    """Puts a window above the others. The dialogs are made before the 3-D window, which then
    opens over them where they overlap; without a window manager nothing else restacks them."""
    xdotool("windowraise", window)
    time.sleep(0.2)


def screenshot(window, png):
    """The window's pixels as an array (rows, columns, RGB); also written as a PNG."""
    raise_window(window)
    x, y, w, h = geometry(window)
    grab = ["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", f"{w}x{h}",
            "-i", f"{os.environ['DISPLAY']}+{x},{y}", "-frames:v", "1"]
    subprocess.run(grab + [png], check=True)
    raw = subprocess.run(grab + ["-f", "rawvideo", "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    return numpy.frombuffer(raw, dtype=numpy.uint8).reshape(h, w, 3)


def button_text(picture, button):
    """Dark (enabled) and grey (disabled) text pixels inside a button, away from its frame."""
    x, y, w, h = BUTTONS[button]
    inner = picture[y + 5:y + h - 5, x + 6:x + w - 6].astype(int).sum(axis=2) // 3
    dark = int((inner < 90).sum())
    grey = int(((inner >= 90) & (inner < 200)).sum())
    return dark, grey


def check_buttons(picture, enabled, run):
    for button, on in enabled.items():
        dark, grey = button_text(picture, button)
        if on and dark < 20:
            fail(f"button {button} shows no text ({dark} dark pixels)", run)
        if not on and (dark > 5 or grey < 20):
            fail(f"button {button} should show grey text only ({dark} dark, {grey} grey pixels)", run)


def make_project(folder, brain_synth, tract_cache, library):
    for entry in os.listdir(library):
        source = os.path.join(library, entry)
        (shutil.copytree if os.path.isdir(source) else shutil.copy)(source, os.path.join(folder, entry))
    brain = os.path.join(folder, "brain-data")
    subprocess.run([brain_synth, brain, "--level", "5"], check=True, stdout=subprocess.DEVNULL)
    os.symlink(brain, os.path.join(folder, "brain"))
    # The tract caches that every network build reads.
    subprocess.run([tract_cache, brain, os.path.join(folder, "DuzoZuvev")], check=True, stdout=subprocess.DEVNULL)
    write_config(folder, free_port())
    project = os.path.join(folder, "Project.xml")
    tree = ET.parse(project)
    tree.getroot().find("BaseSimulationParams").find("NumNeurons").text = "2048"
    tree.write(project)
    # The plain engine build, which every build of the tree has.
    force_plain_engine(folder)


def main():
    launcher, brain_synth, tract_cache, library, artefacts = sys.argv[1:6]
    os.makedirs(artefacts, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="brenmoor-windows-")
    run = None
    try:
        make_project(folder, brain_synth, tract_cache, library)
        run = Run(launcher, folder)
        control = find_window(CONTROL_CAPTION, run=run)
        panel = find_window(PANEL_CAPTION, run=run)
        if not control or not panel:
            fail("the control window and the stimulus panel did not appear", run)
        if not run.wait_output("Simulation created in paused state."):
            fail("the demonstration did not start", run)
        if xdotool("getwindowname", control) != CONTROL_CAPTION:
            fail("the control window's caption", run)
        _, _, width, height = geometry(control)
        if (width, height) != (260, COLLAPSED_HEIGHT):
            fail(f"the control window is {width}x{height}, not collapsed 260x{COLLAPSED_HEIGHT}", run)

        # Paused: stop, resume and the visualisation switch are on, the configuration is off.
        time.sleep(0.5)
        picture = screenshot(control, os.path.join(artefacts, "control_window_paused.png"))
        screenshot(panel, os.path.join(artefacts, "stimulus_panel.png"))
        check_buttons(picture, {1006: True, 1002: True, 1008: True, 1017: False, 1018: True}, run)

        # Escape asks first while a simulation exists; Escape in the question cancels it.
        xdotool("windowfocus", "--sync", control)
        xdotool("key", "Escape")
        question = find_window(QUESTION_CAPTION, 20)
        if not question:
            fail("Escape did not ask before quitting", run)
        xdotool("windowfocus", "--sync", question)
        xdotool("key", "Escape")
        time.sleep(0.5)
        if run.process.poll() is not None or xdotool("search", "--onlyvisible", "--name", "^" + QUESTION_CAPTION + "$"):
            fail("cancelling the question did not keep the program running", run)

        # The start/stop button stops the simulation; the buttons follow.
        x, y, w, h = BUTTONS[1006]
        raise_window(control)
        xdotool("mousemove", "--window", control, str(x + w // 2), str(y + h // 2), "click", "1")
        if not run.wait_output("Simulation stopped. All resources are released.", 30):
            fail("the start/stop button did not stop the simulation", run)
        time.sleep(1.0)
        picture = screenshot(control, os.path.join(artefacts, "control_window_stopped.png"))
        check_buttons(picture, {1006: True, 1002: False, 1008: False, 1017: True, 1018: True}, run)

        # C hides the control window and the stimulus panel together.
        xdotool("windowfocus", "--sync", control)
        xdotool("key", "c")
        until = time.time() + 10
        while time.time() < until and (find_window(CONTROL_CAPTION, 0.1) or find_window(PANEL_CAPTION, 0.1)):
            time.sleep(0.1)
        if find_window(CONTROL_CAPTION, 0.1) or find_window(PANEL_CAPTION, 0.1):
            fail("C did not hide the windows", run)

        run.process.send_signal(signal.SIGTERM)
        status = run.process.wait(60)
        if status != 0:
            fail(f"the program ended with {status}", run)
        print("windows ok; pictures in", artefacts)
    finally:
        if run is not None and run.process.poll() is None:
            run.process.kill()
            run.process.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
