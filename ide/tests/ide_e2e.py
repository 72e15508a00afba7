#!/usr/bin/python3
"""The desktop program end to end, as a user runs it: the real BrenmoorIDE and engine on the default
project (made small) with a synthetic brain, on an X display (run under testsupport/x_display.sh), driven with
xdotool. One case per run:

    ide_e2e.py CASE IDE BRAIN_SYNTH TRACT_CACHE PROJECT_DIR ARTEFACT_DIR E2E_SUPPORT_DIR

  nobrain   a project whose brain data is missing: a message box titled "Brenmoor - FATAL ERROR!"
            says why (its text read from the clipboard with Ctrl+C, as a user copies it), and the
            program ends with a non-zero status once the user closes it
  switches  twenty switches between two projects from the File menu keep the resident size flat
            (the largest size of the last ten switches within 5 % of the largest of the second
            to tenth); each switch's simulation runs before the next, seen through its
            request/reply port as an outside client sees it
"""
import os
import shutil
import struct
import sys
import time

sys.path.insert(0, sys.argv[7])
import e2e_support as e2e  # noqa: E402
from e2e_support import check  # noqa: E402

import zmq  # noqa: E402
from zmq.utils import z85  # noqa: E402

NEURONS = 4096
FATAL_CAPTION = "Brenmoor - FATAL ERROR!"
SWITCHES = 20
RPC_MAGIC = 0xBEEFCAFE
GET_SIMULATION_STATE = 0x0100
RUNNING = 1


class Setup:
    def __init__(self, args):
        self.ide, brain_synth, tract_cache, self.project_dir, self.artefacts = args[:5]
        os.makedirs(self.artefacts, exist_ok=True)
        self.folder = e2e.scratch("brenmoor-ide-e2e-")
        self.brain = e2e.Brain(brain_synth, tract_cache, self.folder)
        self.home = os.path.join(self.folder, "home")  # the program's profile and recent files
        os.makedirs(self.home)
        self.runs = []

    def project(self, name, port=None, with_brain=True):
        folder = os.path.join(self.folder, name)
        e2e.make_project(folder, self.project_dir, self.brain, NEURONS, port, with_brain)
        return folder

    def run(self, cwd, arguments):
        e2e.force_plain_engine(cwd, ide=True)
        program = e2e.Program([self.ide, *arguments], cwd,
                              env={"HOME": self.home, "XDG_CONFIG_HOME": os.path.join(self.home, ".config")})
        self.runs.append(program)
        return program

    def close(self, failed=False):
        for number, program in enumerate(self.runs):
            program.stop()
            if failed:  # the whole output beside the pictures, for the one who looks into it
                shutil.copy(program.log_path, os.path.join(self.artefacts, "ide_output_%d.txt" % number))
        shutil.rmtree(self.folder, ignore_errors=True)


def secret_file(home):
    """The request/reply secret the engines of the run use: the file BRENMOOR_RPC_SECRET names, else
    the one in the program's configuration folder."""
    return os.environ.get("BRENMOOR_RPC_SECRET") or os.path.join(home, ".config", "brenmoor", "rpc.secret")


def client_keys(path):
    """(server public, client public, client secret) of a secret file, or None while it is missing:
    its first line that is neither empty nor a comment holds 64 bytes in Z85, the server's secret key
    and then the clients'."""
    try:
        with open(path) as f:
            lines = [line.strip() for line in f if line.strip() and not line.strip().startswith("#")]
    except OSError:
        return None
    if not lines:
        return None
    material = z85.decode(lines[0].encode())
    server_secret, client_secret = z85.encode(material[:32]), z85.encode(material[32:])
    return zmq.curve_public(server_secret), zmq.curve_public(client_secret), client_secret


def simulation_state(context, port, home):
    """The state the engine serving `port` answers (None when nothing answers within a second). The
    client speaks CURVE with the keys of the run's secret (client_keys) once the file exists, as the
    server asks of every peer; without it, the plain mechanism of a server that serves loopback only."""
    socket = context.socket(zmq.REQ)
    keys = client_keys(secret_file(home))
    if keys:
        socket.curve_serverkey, socket.curve_publickey, socket.curve_secretkey = keys
    socket.setsockopt(zmq.LINGER, 0)
    socket.setsockopt(zmq.RCVTIMEO, 1000)
    socket.setsockopt(zmq.SNDTIMEO, 1000)
    try:
        socket.connect("tcp://127.0.0.1:%d" % port)
        socket.send(struct.pack("<IIQQ8QQ", RPC_MAGIC, GET_SIMULATION_STATE, 0, 0, *([0] * 8), 0))
        reply = socket.recv()
        if len(reply) < 96:
            return None
        fields = struct.unpack("<IIQQ8QQ", reply[:96])
        return fields[4] if fields[0] == RPC_MAGIC else None
    except zmq.error.Again:
        return None
    finally:
        socket.close()


def case_nobrain(setup):
    folder = setup.project("nobrain", with_brain=False)
    program = setup.run(folder, [os.path.join(folder, "Project.xml")])
    box = e2e.find_window(FATAL_CAPTION, 90, program)
    check(box, "no message box came", program)
    check(program.alive(), "the program ended before the user closed the box", program)
    # Without a window manager the engine's window raises the program's frame over the box: a
    # user's click would bring it to the front.
    e2e.xdotool("windowraise", box)
    time.sleep(0.5)
    x, y, w, h = e2e.geometry(box)
    e2e.save_png(x, y, w, h, os.path.join(setup.artefacts, "ide_fatal_message.png"))
    e2e.press(box, "ctrl+c")
    check(e2e.wait_until(lambda: "Unable to open pial cortical surface!" in e2e.clipboard(), 10),
          "the box does not say what failed: %r" % e2e.clipboard(), program)
    text = e2e.clipboard()
    # The reason names the folder looked in by its full path: here the program's own.
    check(text.startswith(FATAL_CAPTION) and "Cannot open the brain data: the folder %s/brain does not exist"
          % os.path.dirname(os.path.realpath(setup.ide)) in text, "the box does not give the reason: %r" % text, program)
    e2e.press(box, "Return")
    status = program.wait(60)
    check(status not in (0, None), "the program ended with %s after the box" % status, program)


def installation(setup):
    """The program as a user installs it, in a folder of the test's own: the program, its
    libraries beside it, and the brain data and tract caches in the program's folder, which is
    the engine's home directory in the program."""
    bin_dir = os.path.join(setup.folder, "install", "bin")
    os.makedirs(bin_dir)
    program = os.path.join(bin_dir, os.path.basename(setup.ide))
    shutil.copy2(setup.ide, program)
    os.symlink(os.path.realpath(os.path.join(os.path.dirname(setup.ide), "..", "lib")),
               os.path.join(setup.folder, "install", "lib"))
    os.symlink(setup.brain.dir, os.path.join(bin_dir, "brain"))
    os.symlink(setup.brain.caches, os.path.join(bin_dir, "DuzoZuvev"))
    return program


def case_switches(setup):
    # Two projects in one folder (the engine reads a project's files and the system configuration
    # from the program's current folder): the second a network of another size.
    port = e2e.free_port()
    setup.ide = installation(setup)
    folder = setup.project("run", port)
    projects = [os.path.join(folder, "Project.xml"), os.path.join(folder, "Other.xml")]
    tree = e2e.ET.parse(projects[0])
    tree.getroot().find("BaseSimulationParams").find("NumNeurons").text = str(NEURONS * 3 // 4)
    tree.write(projects[1])
    context = zmq.Context()
    program = setup.run(folder, [projects[0]])
    frame = e2e.find_window("Project.xml - Brenmoor Simulation IDE v1.32 Alpha", 90, program)
    check(frame, "the main window did not open", program)

    def unreachable():
        return "The RPC server cannot listen" in program.output()

    def wait_next_run():
        # The load in between stops the server: the new run is the next one that answers.
        check(e2e.wait_until(lambda: simulation_state(context, port, setup.home) != RUNNING, 60), "no switch began", program)
        check(e2e.wait_until(lambda: simulation_state(context, port, setup.home) == RUNNING or unreachable(), 120),
              "the next project did not run", program)
        check(not unreachable(), "the server of the next project could not listen", program)

    check(e2e.wait_until(lambda: simulation_state(context, port, setup.home) == RUNNING, 120), "the first project did not run",
          program)
    sizes = []
    def windows_of_program():
        return set(e2e.xdotool("search", "--onlyvisible", "--pid", program.process.pid).split())

    def file_menu(window):
        # A click on "File" in the menu bar (the 3-D view inside the window holds the keys); the
        # menu is there once a window more of the program shows.
        before = windows_of_program()
        e2e.click(window, 18, 8)
        check(e2e.wait_until(lambda: len(windows_of_program() - before) > 0, 30), "the File menu did not open",
              program)
        return windows_of_program() - before

    window = frame
    for switch in range(SWITCHES):
        began = time.time()
        menu = file_menu(window)
        if switch == 0:
            # The second project through the file dialog: its name typed, as a user does.
            e2e.xdotool("key", "o")
            dialog = e2e.find_window("Open", 30, program)
            check(dialog, "the file dialog did not open", program)
            # On a loaded machine the dialog may show before its name field takes keys: the name is
            # typed again (over what was typed) while the dialog stays open. Alt+N ("File name:")
            # puts the keys into the name field wherever the dialog's focus was.
            for _ in range(4):
                if not e2e.visible_windows("Open"):
                    break
                e2e.xdotool("windowactivate", "--sync", dialog)
                e2e.xdotool("key", "alt+n")
                e2e.xdotool("key", "ctrl+a")
                e2e.xdotool("type", "--delay", "5", projects[1])
                e2e.xdotool("key", "Return")
                if e2e.wait_until(lambda: not e2e.visible_windows("Open"), 20):
                    break
            if e2e.visible_windows("Open"):
                x, y, w, h = e2e.geometry(dialog)
                e2e.save_png(x, y, w, h, os.path.join(setup.artefacts, "ide_open_dialog_left_open.png"))
            check(not e2e.visible_windows("Open"), "the file dialog did not take the project's name", program)
        else:
            # The other project from the recent files: it is always the second.
            e2e.xdotool("key", "2")
        check(e2e.wait_until(lambda: not (windows_of_program() & menu), 30), "the menu did not close", program)
        wait_next_run()
        title = os.path.basename(projects[(switch + 1) % 2]) + " - Brenmoor Simulation IDE v1.32 Alpha"
        window = e2e.find_window(title, 10, program)
        check(window, "the window's title does not name " + title, program)
        sizes.append(program.resident_kib())
        print("switch %2d: %s, resident %d KiB, %.0f s" % (switch + 1, title.split()[0], sizes[-1], time.time() - began),
              flush=True)
    x, y, w, h = e2e.geometry(window)
    e2e.save_png(x, y, w, h, os.path.join(setup.artefacts, "ide_after_switches.png"))
    # The size at a run's start swings by some per cent with the project and the moment it is
    # read (two levels about 6 % apart, taken at random): the largest of the first half against
    # the largest of the second. A leak of a project's grids at every switch shows as tens of
    # per cent; one of 1.5 MB a switch already passes the 5 %.
    # Under the address sanitizer freed blocks wait in its quarantine (up to 256 MB) before they
    # are reused, and the size swings by some 15 % with it: a leak of tens of per cent still shows.
    half = SWITCHES // 2
    settled = max(sizes[1:half])
    growth = (max(sizes[half:]) - settled) / settled
    allowed = 0.15 if b"__asan_init" in open(setup.ide, "rb").read() else 0.05
    check(growth <= allowed, "the resident size grew by %.1f %% over the switches: %s" % (growth * 100, sizes), program)
    context.term()


CASES = {"nobrain": case_nobrain, "switches": case_switches}


def run_case(cases, arguments):
    """Runs the case named by arguments[0] on the set-up made from the rest; exit 1 on a failure."""
    case = arguments[0]
    setup = Setup(arguments[1:])
    failed = True
    try:
        cases[case](setup)
        failed = False
        print("%s ok; pictures in %s" % (case, setup.artefacts))
    except e2e.Failure as failure:
        print("FAIL:", failure)
        print("the programs' whole output is in", setup.artefacts)
        sys.exit(1)
    finally:
        setup.close(failed)


def main():
    run_case(CASES, sys.argv[1:7])


if __name__ == "__main__":
    main()
