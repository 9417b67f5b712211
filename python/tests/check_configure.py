"""Configuring with an interpreter that has no numpy: the package is left out
with one clear message (AUTO), or configure stops with it (ON).

usage: check_configure.py CMAKE SOURCE_DIR WORK_DIR"""

import os
import shutil
import subprocess
import sys
import venv


def configure(cmake, source, build, python, *extra):
    return subprocess.run([cmake, "-S", source, "-B", build, f"-DPython3_EXECUTABLE={python}",
                           "-DKALIBRO_BUILD_TESTS=OFF", "-DKALIBRO_BUILD_BENCH=OFF", "-DKALIBRO_BUILD_EXAMPLES=OFF",
                           *extra], capture_output=True, text=True)


def main(cmake, source, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # A fresh environment sees no site packages, so no numpy.
    env_dir = os.path.join(work, "no-numpy")
    venv.EnvBuilder(with_pip=False).create(env_dir)
    python = os.path.join(env_dir, "bin", "python")
    assert subprocess.run([python, "-c", "import numpy"], capture_output=True).returncode != 0

    hint = ("choose another interpreter with -DPython3_EXECUTABLE=/path/to/python3 (e.g. /usr/bin/python3 with "
            "python3-numpy), or -DKALIBRO_BUILD_PYTHON=OFF.")
    auto = configure(cmake, source, os.path.join(work, "auto"), python)
    text = " ".join((auto.stdout + auto.stderr).split())
    assert auto.returncode == 0, auto.stdout + auto.stderr
    assert f"The Python package is left out: no numpy for {python}; {hint}" in text, text
    assert not os.path.exists(os.path.join(work, "auto", "python", "kalibro")), "the package was configured anyway"

    forced = configure(cmake, source, os.path.join(work, "on"), python, "-DKALIBRO_BUILD_PYTHON=ON")
    text = " ".join((forced.stdout + forced.stderr).split())
    assert forced.returncode != 0
    assert f"KALIBRO_BUILD_PYTHON=ON needs numpy for {python}; {hint}" in text, text
    print("configure leaves the package out for", python)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])))
