#!/usr/bin/python3
"""The console launcher end to end, as a user runs it: the real Tallowin64 and engine on the default
project (made small) with a synthetic brain, driven through its windows on an X display with
xdotool, or headless. One case per run:

    launcher_e2e.py CASE LAUNCHER BRAIN_SYNTH TRACT_CACHE PROJECT_DIR ARTEFACT_DIR

window cases (under testsupport/x_display.sh, a screen of 1600 x 1200 so that the dialogs fit beside the window):
  placement     the control window and the stimulus panel open beside the 3-D window, not under it
  keys          C shows and hides the control window with the stimulus panel, B the experiment panel
  escape        Escape while a simulation runs asks "Exit Tallowin?"; No keeps the run, Yes ends it with 0
  stimulus      the stimulus panel's slider makes the sensory cells fire at its rate, measured over
                simulated steps (key J)
  again         a second simulation in one run is refused in a box captioned "Warning"
  transparency  the transparency slider changes what the line renderer draws
  hardware      the benchmark overlay's hardware panel draws all its lines (where the kernel gives
                the counters; exits 77, skipped, where it does not)
  limits        what the README says the system does not do: -oculus finds no headset, says so and
                draws the ordinary view; -pmu without counters says so and the run goes on
headless cases:
  headless      without a display one line says so; no Win32 words, no dialog failures, the GPU note
                only beside a BrenmoorConfig.cuda
  headlessmaps  a headless run (no display) maps no library of Qt, OpenGL,
                X11, xcb or EGL, nor the engine's display part, while its simulation runs
  busyport      two launchers on one RPC port both run; the second says in one warning where to change it
  benchpath     -benchpath absolute is written there (report and CSV line); an unwritable one is refused
"""
import os
import subprocess
import sys
import time

import e2e_support as e2e
from e2e_support import CONTROL_CAPTION, MAIN_CAPTION, PANEL_CAPTION, STARTED, check

EXPERIMENT_CAPTION = "Experiment Panel"
QUESTION_CAPTION = "Exit Tallowin?"
NEURONS = 4096
# The libraries of the window system, OpenGL and the toolkit, and the engine's display part.
WINDOW_LIBRARIES = ("libQt6", "libGL", "libX11", "libxcb", "libEGL", "libBrenmoor64Display")


class Setup(e2e.ScratchRuns):
    def __init__(self, args):
        super().__init__("brenmoor-launcher-e2e-")
        self.launcher, brain_synth, tract_cache, self.project_dir, self.artefacts = args
        os.makedirs(self.artefacts, exist_ok=True)
        self.brain = e2e.Brain(brain_synth, tract_cache, self.folder)

    def project(self, name, port=None):
        folder = os.path.join(self.folder, name)
        e2e.make_project(folder, self.project_dir, self.brain, NEURONS, port)
        e2e.force_plain_engine(folder)
        return folder

    def run(self, folder, switches, display=True, env=None):
        return self.started(e2e.Program([self.launcher, *switches, "-project", "Project.xml", "-homedir", folder],
                                        folder, display=display, env=env))


def open_windows(setup, switches=("-demo",)):
    """A demonstration run with its three windows on the display: (program, main, control, panel)."""
    program = setup.run(setup.project("run"), list(switches))
    return (program, *e2e.open_windows(program))


def case_placement(setup):
    program, main, control, panel = open_windows(setup)
    # The windows come from the engine's display part, loaded for this run.
    check(any("libBrenmoor64Display" in path for path in program.mapped("libBrenmoor64Display")),
          "the display part is not loaded in a run with windows", program)
    gx, gy, gw, gh = e2e.geometry(main)
    cx, cy, cw, ch = e2e.geometry(control)
    px, py, pw, ph = e2e.geometry(panel)
    e2e.save_png(0, 0, *e2e.screen_size(), os.path.join(setup.artefacts, "launcher_windows.png"))
    # Beside the 3-D window: the control window 16 pixels right of it and 16 below its top, the
    # panel 16 below the control window; neither overlaps the window.
    check(cx >= gx + gw and px >= gx + gw, "a dialog lies under the 3-D window: window %s, control %s, panel %s"
          % ((gx, gy, gw, gh), (cx, cy, cw, ch), (px, py, pw, ph)), program)
    check(abs(cx - (gx + gw + 16)) <= 2 and abs(cy - (gy + 16)) <= 2, "the control window is at %d,%d" % (cx, cy),
          program)
    check(abs(px - cx) <= 2 and abs(py - (cy + ch + 16)) <= 2, "the stimulus panel is at %d,%d" % (px, py), program)


def case_keys(setup):
    program, main, control, panel = open_windows(setup)

    def shown(window):
        return window in e2e.visible_windows(CONTROL_CAPTION) + e2e.visible_windows(PANEL_CAPTION)

    e2e.press(main, "c")
    check(e2e.wait_until(lambda: not shown(control) and not shown(panel)), "C did not hide the control window and "
          "the stimulus panel", program)
    e2e.press(main, "c")
    check(e2e.wait_until(lambda: shown(control) and shown(panel)), "C did not show them again", program)
    # The experiment panel starts hidden; B shows it and hides it again.
    check(not e2e.visible_windows(EXPERIMENT_CAPTION), "the experiment panel showed at the start", program)
    e2e.press(main, "b")
    check(e2e.wait_until(lambda: len(e2e.visible_windows(EXPERIMENT_CAPTION)) == 1), "B did not show the experiment "
          "panel", program)
    e2e.press(main, "b")
    check(e2e.wait_until(lambda: not e2e.visible_windows(EXPERIMENT_CAPTION)), "B did not hide the experiment panel",
          program)
    check(program.alive(), "the program ended", program)


def case_escape(setup):
    program, main, control, panel = open_windows(setup)
    e2e.press(main, "Escape")
    question = e2e.find_window(QUESTION_CAPTION, 20, program)
    check(question, "Escape did not ask before quitting", program)
    x, y, w, h = e2e.geometry(question)
    e2e.save_png(x, y, w, h, os.path.join(setup.artefacts, "launcher_exit_question.png"))
    e2e.press(question, "alt+n")
    check(e2e.wait_until(lambda: not e2e.visible_windows(QUESTION_CAPTION)), "No did not close the question", program)
    # The run goes on: its steps advance (J prints them).
    e2e.press(main, "j")
    check(program.wait_output("Spiking Statistics at ts=", 20), "no statistics after No", program)
    first = e2e.spiking_statistics(program.output())[-1][0]
    time.sleep(1.0)
    e2e.press(main, "j")
    check(program.wait_output("Spiking Statistics at ts=", 20, count=2), "no second statistics", program)
    check(e2e.spiking_statistics(program.output())[-1][0] > first and program.alive(),
          "the run did not go on after No", program)
    e2e.press(main, "Escape")
    question = e2e.find_window(QUESTION_CAPTION, 20, program)
    check(question, "Escape did not ask the second time", program)
    e2e.press(question, "alt+y")
    status = program.wait(60)
    check(status == 0, "Yes ended the program with %s" % status, program)
    check("Simulation stopped. All resources are released." in program.output(), "the simulation was not stopped",
          program)


AGAIN_TEXT = ("This version of Tallowin requires that you start it again for a new simulation! We apologize for the "
              "inconvenience.")


def case_again(setup):
    program, main, control, panel = open_windows(setup)
    # The control window's first button (1006) stops the one simulation of the run; pressed again
    # it would start a second, which the run refuses in a box captioned "Warning".
    e2e.click(control, 130, 23)
    check(program.wait_output("Simulation stopped. All resources are released.", 60), "the button did not stop the "
          "simulation", program)
    time.sleep(0.5)  # past the buttons' 300 ms between two actions
    e2e.click(control, 130, 23)
    box = e2e.find_window("Warning", 30, program)
    check(box, "no box captioned \"Warning\" for a second simulation", program)
    check(not e2e.visible_windows("Brenmoor - FATAL ERROR!"), "a second box for the same end", program)
    x, y, w, h = e2e.geometry(box)
    e2e.save_png(x, y, w, h, os.path.join(setup.artefacts, "launcher_one_simulation.png"))
    e2e.press(box, "ctrl+c")
    check(e2e.wait_until(lambda: AGAIN_TEXT in e2e.clipboard(), 10), "the box's text: %r" % e2e.clipboard(), program)
    e2e.press(box, "Return")
    status = program.wait(60)
    check(status == 1, "the run ended with %s after the box" % status, program)
    check(AGAIN_TEXT in program.output(), "the fatal line is missing", program)


def stimulus_line(program):
    lines = [l for l in program.output().splitlines() if l.startswith("Sensory stimulus (")]
    return lines[-1] if lines else ""


def brainstem_of(line):
    # "...; brainstem 10.0 Hz, 41 cells, 643 spikes"
    part = line.split("brainstem ", 1)[1]
    rate, cells, spikes = part.split(", ")
    return float(rate.split()[0]), int(cells.split()[0]), int(spikes.split()[0])


STIMULUS_STEPS = 3000  # simulated steps the rate is measured over


def case_stimulus(setup):
    program, main, control, panel = open_windows(setup)

    def statistics():
        count = program.output().count("Sensory stimulus (")
        e2e.press(main, "j")
        check(program.wait_output("Sensory stimulus (", 20, count=count + 1), "J printed no sensory stimulus", program)
        return e2e.spiking_statistics(program.output())[-1][0], brainstem_of(stimulus_line(program))

    def pause_or_resume(word):
        count = program.output().count(word)
        e2e.press(main, "p")
        check(program.wait_output(word, 30, count=count + 1), "P did not say %r" % word, program)

    _, (rate, cells, spikes) = statistics()
    check(cells > 0, "the default network has no brainstem cells to stimulate", program)
    check(rate == 0.0 and spikes == 0, "the stimulus fired before its slider moved", program)
    # The brainstem slider (1034, at the top of the panel) to its end: 10 Hz.
    e2e.click(panel, 150, 37)
    e2e.press(panel, "End")
    # Counted while paused, so that the step and the spikes belong together; then over a stretch
    # of simulated steps, however long the machine takes for them.
    pause_or_resume("Simulation paused")
    step0, (rate, cells, spikes0) = statistics()
    check(rate == 10.0, "the slider's end gave the stimulator %.1f Hz" % rate, program)
    pause_or_resume("Simulation resumed")
    until = time.time() + 180
    step = step0
    while step < step0 + STIMULUS_STEPS and time.time() < until:
        time.sleep(2.0)
        step, _ = statistics()
    check(step >= step0 + STIMULUS_STEPS, "the simulation made %d steps in 180 s" % (step - step0), program)
    pause_or_resume("Simulation paused")
    step1, (_, _, spikes1) = statistics()
    seconds = (step1 - step0) / 1000.0
    fired = (spikes1 - spikes0) / cells / seconds
    # The stimulus fires in every step: its rate is the slider's in simulated time. Over 3000
    # steps of 41 cells one standard deviation is 2.9 %.
    check(8.5 < fired < 11.5, "the brainstem cells fired at %.2f Hz over %.2f s of simulated time" % (fired, seconds),
          program)
    print("the brainstem cells fired at %.2f Hz over %d steps" % (fired, step1 - step0))
    x, y, w, h = e2e.geometry(panel)
    e2e.save_png(x, y, w, h, os.path.join(setup.artefacts, "launcher_stimulus_panel.png"))


def case_transparency(setup):
    program, main, control, panel = open_windows(setup, ("-demo", "-wireframe"))
    time.sleep(2.0)  # some activity to colour the lines
    e2e.press(main, "r", "p")  # still: no rotation, and the step stands
    check(program.wait_output("Simulation paused", 20), "P did not pause", program)
    gx, gy, gw, gh = e2e.geometry(main)
    region = (gx, gy + 40, gw // 2, gh // 2)  # the network's view, below the status lines

    def changed_pixels(a, b):
        return sum(1 for x, y in zip(a[::3], b[::3]) if abs(x - y) > 30)

    # The pause shows once the window has drawn its last frames (late on a loaded machine): the
    # picture is still when two grabs a few frames apart agree.
    pictures = [e2e.grab(*region)]

    def still():
        time.sleep(0.3)  # a few frames between the two grabs
        pictures.append(e2e.grab(*region))
        del pictures[:-2]
        return changed_pixels(pictures[-2], pictures[-1]) < len(pictures[-1]) // 3000

    check(e2e.wait_until(still, 60), "the paused picture is not still (%d pixels changed)"
          % changed_pixels(pictures[-2], pictures[-1]), program)
    before = pictures[-1]
    # Visualization Tweaks opens the slider; its end is the largest transparency.
    e2e.click(control, 130, 151)
    time.sleep(0.5)
    e2e.click(control, 130, 187)
    e2e.press(control, "End")
    after = [before]

    def moved():
        after[0] = e2e.grab(*region)
        return changed_pixels(before, after[0]) > len(before) // 300

    e2e.wait_until(moved, 30)
    changed = changed_pixels(before, after[0])
    e2e.save_png(*region, os.path.join(setup.artefacts, "launcher_transparency.png"))
    check(changed > len(before) // 300, "the line view did not change with the slider (%d pixels)" % changed, program)


def case_hardware(setup):
    folder = setup.project("run")
    program = setup.run(folder, ["-demo", "-pmu", "-warmupsamples", "10"])
    main = e2e.find_window(MAIN_CAPTION, 120, program)
    check(main, "the 3-D window did not open", program)
    check(program.wait_output(STARTED, 120), "the benchmark did not start", program)
    if "PMU: Detected" not in program.output():
        print("SKIPPED: the kernel gives this process no hardware counters")
        sys.exit(77)
    time.sleep(3.0)
    gx, gy, gw, gh = e2e.geometry(main)
    e2e.save_png(gx, gy, gw, gh, os.path.join(setup.artefacts, "launcher_hardware_panel.png"))
    # The panel spans the window below the two graph panels: its lines are rows of white text.
    pixels = e2e.grab(gx + 40, gy, gw // 2, gh)
    rows = 0
    inside = False
    for y in range(gh // 2, gh):
        row = pixels[(y * (gw // 2)) * 3:((y + 1) * (gw // 2)) * 3]
        white = sum(1 for i in range(0, len(row), 3) if row[i] > 200 and row[i + 1] > 200 and row[i + 2] > 200)
        if white > 5 and not inside:
            rows += 1
        inside = white > 5
    check(rows >= 8, "the hardware panel shows %d lines" % rows, program)


def case_limits(setup):
    folder = setup.project("run")
    program = setup.run(folder, ["-demo", "-oculus", "-pmu", "-warmupsamples", "10"])
    main = e2e.find_window(MAIN_CAPTION, 120, program)
    check(main, "the 3-D window did not open", program)
    check(program.wait_output(STARTED, 120), "the simulation did not start", program)
    out = program.output()
    check("Oculus Rift not detected." in out, "-oculus did not say that there is no headset", program)
    if "PMU: Detected" not in out:
        check("PMU: Hardware performance measurement will NOT be available." in out
              or "PMU: Access to the hardware counters has been denied" in out,
              "-pmu without hardware counters did not say so", program)
    # The run goes on, and the window shows the ordinary view of the network: the same size as a
    # window without the switch (a headset would size it to its eyes) and a picture, not a blank.
    time.sleep(3.0)
    check(program.alive(), "the run ended after the headset and the counters were not found", program)
    gx, gy, gw, gh = e2e.geometry(main)
    e2e.save_png(gx, gy, gw, gh, os.path.join(setup.artefacts, "launcher_limits.png"))
    pixels = e2e.grab(gx, gy, gw, gh)
    colours = {pixels[i:i + 3] for i in range(0, len(pixels), 3 * 97)}
    check(len(colours) > 20, "the 3-D window shows %d colours: no view is drawn" % len(colours), program)
    program.stop()
    plain = setup.run(setup.project("plain"), ["-demo"])
    plain_main = e2e.find_window(MAIN_CAPTION, 120, plain)
    check(plain_main, "the 3-D window of a run without -oculus did not open", plain)
    pw, ph = e2e.geometry(plain_main)[2:]
    check((gw, gh) == (pw, ph), "with -oculus and no headset the window is %dx%d, without it %dx%d" % (gw, gh, pw, ph),
          program)


def case_headless(setup):
    folder = setup.project("run")
    program = setup.run(folder, ["-noopengl", "-demo", "-stopbyframe", "200"], display=False)
    check(program.wait(120) == 0, "the headless run did not end with 0", program)
    out = program.output()
    check(out.count("No display (") == 1 and "the dialogs and the 3-D window are off" in out,
          "not one line about the display", program)
    for word in ("Win32", "Failed to create", "GetLastError", "rename BrenmoorConfig.cuda"):
        check(word not in out, "a headless run printed %r" % word, program)
    # Beside a GPU configuration the note tells how to use it.
    with open(os.path.join(folder, "BrenmoorConfig.cuda"), "w") as f:
        f.write("<SystemConfig/>\n")
    program = setup.run(folder, ["-noopengl", "-demo", "-stopbyframe", "200"], display=False)
    check(program.wait(120) == 0, "the second headless run did not end with 0", program)
    check("NOTE: To enable CUDA GPU acceleration, rename BrenmoorConfig.cuda to BrenmoorConfig.xml" in program.output(),
          "no GPU note beside BrenmoorConfig.cuda", program)


def case_headlessmaps(setup):
    folder = setup.project("run")
    # Under the address sanitizer the runs take its run-time library alone: the software graphics
    # driver that the window cases load with the program is what this case looks for.
    preload = e2e.sanitizer_preload(setup.launcher)
    base = {"LD_PRELOAD": preload.split(":")[0]} if preload else {}
    # Without a display the engine does not load its windows at all. (On a display a -noopengl
    # run still shows the dialogs, so it loads them.)
    program = setup.run(folder, ["-noopengl", "-demo", "-stopbyframe", "1000000"], display=False, env=base)
    check(program.wait_output(STARTED, 120), "the headless simulation did not start", program)
    mapped = program.mapped(*WINDOW_LIBRARIES)
    check(program.alive() and not mapped, "a headless run maps %s" % mapped, program)
    check(program.mapped("libBrenmoor64"), "the engine is not mapped", program)
    program.stop()


def case_busyport(setup):
    port = e2e.free_port()
    first = setup.run(setup.project("first", port), ["-noopengl", "-demo", "-stopbyframe", "3000"], display=False)
    check(first.wait_output("RPC Server Started and Listening", 120), "the first server did not listen", first)
    second = setup.run(setup.project("second", port), ["-noopengl", "-demo", "-stopbyframe", "300"], display=False)
    check(second.wait(180) == 0, "the second launcher did not run to its end", second)
    out = second.output()
    check(STARTED in out, "the second simulation did not start", second)
    check("Unable to load simulation project!" not in out, "the busy port failed the load", second)
    warnings = [l for l in out.splitlines() if "The RPC server cannot listen on" in l]
    check(len(warnings) == 1, "not one warning about the port: %s" % warnings, second)
    check("port %d" % port in warnings[0] and "<RpcPort>" in warnings[0] and "<RpcAddress>" in warnings[0],
          "the warning does not name the port and the settings: " + warnings[0], second)
    check(first.wait(180) == 0, "the first launcher did not run to its end", first)
    check(STARTED in first.output() and "cannot listen" not in first.output(), "the first run was disturbed", first)


def case_benchpath(setup):
    folder = setup.project("run")
    results = os.path.join(setup.folder, "results")
    os.makedirs(results)
    bench = ["-noopengl", "-demo", "-bench", "-benchwrite", "-benchexit", "-warmupsamples", "20",
             "-benchsamples", "100"]
    report = os.path.join(results, "report.txt")
    program = setup.run(folder, bench + ["-benchpath", report], display=False)
    check(program.wait(180) == 255, "a benchmark with -benchexit ends with 255", program)
    check(os.path.isfile(report), "no report at the absolute path", program)
    with open(report, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    check(text.startswith("Harrowmark v1.32 (64-bit) Benchmark Results\r\n"), "the report: " + text[:200], program)
    check("Benchmark results written to " + report in program.output(), "the report was not announced", program)
    csv = os.path.join(results, "table.csv")
    for run in range(2):
        program = setup.run(folder, bench + ["-benchcsv", "-benchpath", csv], display=False)
        check(program.wait(180) == 255, "a CSV benchmark with -benchexit ends with 255", program)
    with open(csv) as f:
        lines = f.read().splitlines()
    check(len(lines) == 2 and all(l.count(", ") == 10 for l in lines), "the CSV table: %s" % lines)
    # A folder that does not exist: said before the run, and the program ends with an error.
    missing = os.path.join(results, "no-such-folder", "report.txt")
    program = setup.run(folder, bench + ["-benchpath", missing], display=False)
    status = program.wait(60)
    out = program.output()
    check(status not in (0, 255, None), "an unwritable -benchpath ended with %s" % status, program)
    check("Benchmark results cannot be written to " + missing in out, "no clear error for the path", program)
    check(STARTED not in out and "Building the thalamocortical system" not in out, "the run went on regardless",
          program)


CASES = {
    "placement": case_placement,
    "keys": case_keys,
    "escape": case_escape,
    "stimulus": case_stimulus,
    "again": case_again,
    "transparency": case_transparency,
    "hardware": case_hardware,
    "limits": case_limits,
    "headless": case_headless,
    "headlessmaps": case_headlessmaps,
    "busyport": case_busyport,
    "benchpath": case_benchpath,
}


def main():
    e2e.run_case(CASES, Setup, sys.argv[1:7])


if __name__ == "__main__":
    main()
