"""The package as pip builds and installs it: `pip wheel` of the checkout in
one fresh virtual environment (build isolation, so the build requirements come
from the index as they would on a fresh machine), the wheel installed with its
`test` extra into another, imported from outside the source tree without
LD_LIBRARY_PATH, one call made, and the package's pytest suite run on it.

usage: check_wheel.py SOURCE_DIR WORK_DIR

Exits 77 (a skip for CTest) with a message when pip cannot reach an index."""

import os
import shutil
import subprocess
import sys
import venv
import zipfile

SKIP = 77


def run(cmd, **kw):
    print("+", " ".join(cmd), flush=True)
    return subprocess.run(cmd, check=True, **kw)


def clean_env():
    env = dict(os.environ)
    for name in ("LD_LIBRARY_PATH", "LD_PRELOAD", "PYTHONPATH", "KALIBRO_LIB", "RANKFIT_LIB", "PYTHONHOME"):
        env.pop(name, None)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "2")
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


def make_venv(path):
    venv.EnvBuilder(with_pip=True, clear=True).create(path)
    return os.path.join(path, "bin", "python")


def main(source, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    env = clean_env()
    builder = make_venv(os.path.join(work, "build-env"))
    probe = subprocess.run([builder, "-m", "pip", "download", "--no-deps", "--retries", "1", "--timeout", "20",
                            "-d", os.path.join(work, "probe"), "scikit-build-core"],
                           env=env, capture_output=True, text=True)
    if probe.returncode != 0:
        last = (probe.stderr.strip().splitlines() or ["no output"])[-1]
        print(f"SKIPPED: pip cannot reach a package index to fetch the build requirements ({last})")
        return SKIP

    dist = os.path.join(work, "dist")
    run([builder, "-m", "pip", "wheel", "--no-deps", "-w", dist, source], env=env)
    wheels = [f for f in os.listdir(dist) if f.endswith(".whl")]
    assert len(wheels) == 1, wheels
    wheel = os.path.join(dist, wheels[0])
    names = set(zipfile.ZipFile(wheel).namelist())
    for required in ("kalibro/__init__.py", "kalibro/_errors.py", "kalibro/_kalibro.pyi", "kalibro/py.typed",
                     "kalibro/libkalibro.so.1", "kalibro/librankfit.so.1"):
        assert required in names, f"{required} missing from {sorted(names)}"
    assert any(n.startswith("kalibro/_kalibro.") and n.endswith(".so") for n in names), sorted(names)
    # Only the package: no headers, CMake files or programs beside it.
    assert all(n.startswith(("kalibro/", "kalibro-")) for n in names), sorted(names)

    python = make_venv(os.path.join(work, "run-env"))
    run([python, "-m", "pip", "install", wheel + "[test]"], env=env)
    outside = os.path.join(work, "outside")
    os.makedirs(outside)
    check = ("import sys, numpy, kalibro\n"
             "assert kalibro.__file__.startswith(sys.prefix), kalibro.__file__\n"
             "q, scale, offset = kalibro.arq(numpy.array([[-3.0, 1.0]], numpy.float32))\n"
             "assert scale.tolist() == [numpy.float32(3) / numpy.float32(128)] and q[0, 0] == -3.0\n"
             "print('imported', kalibro.__file__)\n")
    run([python, "-c", check], env=env, cwd=outside)
    # The suite finds its ctypes helper in the checkout and the libraries in the package.
    run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", os.path.join(source, "python", "tests")],
        env=dict(env, PYTHONDONTWRITEBYTECODE="1"), cwd=outside)
    return 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
