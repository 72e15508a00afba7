"""A fresh synthetic brain data set for the Python cross-checks of the brain model."""
import os
import shutil
import subprocess


def fresh_brain(synth, workdir, level=None):
    """Empties `workdir`, writes a data set into its "brain" folder with the generator `synth`
    (at `level`, else the generator's default) and answers that folder's absolute path."""
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    data = os.path.abspath(os.path.join(workdir, "brain"))
    command = [synth, data] + (["--level", str(level)] if level is not None else [])
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return data
