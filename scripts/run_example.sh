#!/usr/bin/env bash
# Builds the libraries and the Python package in build/example when needed,
# then runs the model example: a small network trained on scikit-learn's
# digits, quantized layer by layer with the kalibro package (see --help).
#   scripts/run_example.sh [ARGS]         the model example (Python)
#   scripts/run_example.sh --cpp [ARGS]   the one-layer C++ example (ptq_layer)
#   scripts/run_example.sh --gpt [ARGS]   distilgpt2 from the hub, quantized with kalibro.onnx
#                                         and ONNX Runtime, measured by perplexity
# Arguments are passed through; relative paths are taken from the directory
# you run this in. Installs what is missing with apt when run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/example"
python=/usr/bin/python3

# --gpt: the language-model example, in a build and virtual environment of its
# own (build/example-gpt; pip packages from examples/model/requirements-gpt.txt),
# with Debian's python3-doc for the text.
if [ "${1:-}" = "--gpt" ]; then
  shift
  gpt_build="$root/build/example-gpt"
  gpt_python="$gpt_build/venv/bin/python"
  need=()
  command -v cmake >/dev/null 2>&1 || need+=(cmake)
  command -v g++ >/dev/null 2>&1 || need+=(g++)
  command -v make >/dev/null 2>&1 || need+=(make)
  [ -x /usr/bin/python3 ] || need+=(python3)
  /usr/bin/python3 -c "import ensurepip" >/dev/null 2>&1 || need+=(python3-venv)
  ls /usr/include/python3*/Python.h >/dev/null 2>&1 || need+=(python3-dev)
  [ -d /usr/share/doc/python3/html/howto ] || need+=(python3-doc)
  if [ ${#need[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
      apt-get update -q >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >&2
    else
      echo "missing packages: ${need[*]} (run as root to install them with apt)" >&2
      exit 1
    fi
  fi
  requirements="$root/examples/model/requirements-gpt.txt"
  [ -x "$gpt_python" ] || { mkdir -p "$gpt_build" && /usr/bin/python3 -m venv "$gpt_build/venv" >&2; }
  if ! cmp -s "$requirements" "$gpt_build/venv/requirements.installed"; then
    "$gpt_python" -m pip install -q -r "$requirements" >&2
    cp "$requirements" "$gpt_build/venv/requirements.installed"
  fi
  if [ ! -f "$gpt_build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$gpt_build" -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$gpt_python" \
      -Dpybind11_DIR="$("$gpt_python" -m pybind11 --cmakedir)" \
      -DKALIBRO_BUILD_TESTS=OFF -DKALIBRO_BUILD_BENCH=OFF -DKALIBRO_BUILD_EXAMPLES=OFF -DKALIBRO_BUILD_PYTHON=ON >&2
  fi
  cmake --build "$gpt_build" -j"${JOBS:-2}" --target kalibro_python >&2
  # The ONNX models and record files go to the build directory; --work overrides it.
  PYTHONPATH="$gpt_build/python${PYTHONPATH:+:$PYTHONPATH}" exec "$gpt_python" "$root/examples/model/quantize_gpt.py" \
    --work "$gpt_build/work" "$@"
fi

cpp=0
if [ "${1:-}" = "--cpp" ]; then
  cpp=1
  shift
fi

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v make >/dev/null 2>&1 || need+=(make)
if [ $cpp -eq 0 ]; then
  [ -x $python ] || need+=(python3)
  [ -f /usr/lib/cmake/pybind11/pybind11Config.cmake ] || need+=(pybind11-dev)
  ls /usr/include/python3*/Python.h >/dev/null 2>&1 || need+=(python3-dev)
  $python -c "import numpy" >/dev/null 2>&1 || need+=(python3-numpy)
  $python -c "import sklearn" >/dev/null 2>&1 || need+=(python3-sklearn)
fi
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -q >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >&2
  else
    echo "missing packages: ${need[*]} (run as root to install them with apt)" >&2
    exit 1
  fi
fi

# Only the libraries, the package and the C++ example: no test or benchmark
# dependencies.
if [ ! -f "$build/CMakeCache.txt" ] ||
   { [ $cpp -eq 0 ] && ! grep -q "^KALIBRO_BUILD_PYTHON:BOOL=ON" "$build/CMakeCache.txt"; }; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$python \
    -DKALIBRO_BUILD_TESTS=OFF -DKALIBRO_BUILD_BENCH=OFF -DKALIBRO_BUILD_PYTHON=$([ $cpp -eq 1 ] && echo OFF || echo ON) >&2
fi
# Build messages go to standard error: standard output is the example's.
if [ $cpp -eq 1 ]; then
  cmake --build "$build" -j"${JOBS:-2}" --target ptq_layer >&2
  # The default record file lives in the build directory; --record overrides it.
  exec "$build/examples/ptq_layer" --record "$build/ptq_layer_record.txt" "$@"
fi
cmake --build "$build" -j"${JOBS:-2}" --target kalibro_python >&2
PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" exec $python "$root/examples/model/quantize_digits.py" \
  --record "$build/digits_record.txt" "$@"
