#!/usr/bin/python3
"""The desktop program's home folder end to end: the real BrenmoorIDE and engine, on an X display
(run under testsupport/x_display.sh), on the default project (made small) in a folder of its own without brain
data, the synthetic brain and its tract caches in a home folder elsewhere. One case per run:

    ide_home_e2e.py CASE IDE BRAIN_SYNTH TRACT_CACHE PROJECT_DIR ARTEFACT_DIR E2E_SUPPORT_DIR

  option   -homedir names the home folder: the project opens and runs (seen through its
           request/reply port), the log's first line names the folder and says where it came from
  setting  the HomeDirectory setting of the program's settings file does the same without the option
  wrong    -homedir naming a missing folder, or a file: a box names the folder and says what is
           wrong with it (copied with Ctrl+C), and the program ends with 2 once the user closes it
"""
import os
import sys
import time

sys.path.insert(0, sys.argv[7])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import check  # noqa: E402
import ide_e2e  # noqa: E402
from ide_e2e import RUNNING, Setup, simulation_state  # noqa: E402

import zmq  # noqa: E402

TITLE = "Project.xml - Brenmoor Simulation IDE v1.32 Alpha"
CAPTION = "Brenmoor Simulation IDE"
HOME_LINE = "Home folder (brain data and tract caches): "


def home_and_project(setup):
    """The home folder (brain data, tract caches) and a project folder without either."""
    home = os.path.join(setup.folder, "brenmoor-home")
    os.makedirs(home)
    os.symlink(setup.brain.dir, os.path.join(home, "brain"))
    os.symlink(setup.brain.caches, os.path.join(home, "DuzoZuvev"))
    port = e2e.free_port()
    folder = setup.project("project", port, with_brain=False)
    return home, folder, port


def runs_from(setup, program, port, home, source, picture):
    frame = e2e.find_window(TITLE, 90, program)
    check(frame, "the main window did not open", program)
    context = zmq.Context()
    try:
        check(e2e.wait_until(lambda: simulation_state(context, port, setup.home) == RUNNING, 180),
              "the project did not run from the home folder", program)
    finally:
        context.term()
    out = program.output()
    check("Unable to open" not in out, "a brain file was not found", program)
    line = [l for l in out.splitlines() if l.startswith(HOME_LINE)]
    check(line and line[0] == HOME_LINE + "%s (%s)" % (home, source), "the home folder line: %s" % line, program)
    time.sleep(1.0)  # a few frames of the running network
    x, y, w, h = e2e.geometry(frame)
    e2e.save_png(x, y, w, h, os.path.join(setup.artefacts, picture))


def case_option(setup):
    home, folder, port = home_and_project(setup)
    program = setup.run(folder, ["-homedir", home, os.path.join(folder, "Project.xml")])
    runs_from(setup, program, port, home, "given with -homedir", "ide_home_folder_option.png")


def case_setting(setup):
    home, folder, port = home_and_project(setup)
    settings = os.path.join(setup.home, ".config", "BrenmoorIDE_v0.8")
    os.makedirs(settings, exist_ok=True)
    with open(os.path.join(settings, "BrenmoorIDE.ini"), "w") as f:
        f.write("[Settings]\nHomeDirectory=%s\n" % home)
    program = setup.run(folder, [os.path.join(folder, "Project.xml")])
    runs_from(setup, program, port, home, "the setting Settings/HomeDirectory in %s"
              % os.path.join(settings, "BrenmoorIDE.ini"), "ide_home_folder_setting.png")


def case_wrong(setup):
    home, folder, port = home_and_project(setup)
    a_file = os.path.join(folder, "Project.xml")
    for number, (wrong, problem) in enumerate(((os.path.join(setup.folder, "no-such-folder"), "does not exist"),
                                               (a_file, "is not a folder"))):
        program = setup.run(folder, ["-homedir", wrong, a_file])
        box = e2e.find_window(CAPTION, 60, program)
        check(box, "no box for -homedir %s" % wrong, program)
        e2e.xdotool("windowraise", box)
        if number == 0:
            x, y, w, h = e2e.geometry(box)
            e2e.save_png(x, y, w, h, os.path.join(setup.artefacts, "ide_home_folder_wrong.png"))
        expected = 'The home folder "%s" given with -homedir %s' % (wrong, problem)
        e2e.press(box, "ctrl+c")
        check(e2e.wait_until(lambda: expected in e2e.clipboard(), 10), "the box does not say %r: %r"
              % (expected, e2e.clipboard()), program)
        check(expected in program.output(), "the program's output does not say why", program)
        check(not e2e.visible_windows(TITLE), "the main window opened regardless", program)
        e2e.press(box, "Return")
        status = program.wait(60)
        check(status == 2, "the program ended with %s" % status, program)


CASES = {"option": case_option, "setting": case_setting, "wrong": case_wrong}


def main():
    ide_e2e.run_case(CASES, sys.argv[1:7])


if __name__ == "__main__":
    main()
