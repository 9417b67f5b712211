#!/usr/bin/env bash
# Builds the libraries and the Python package in build/example when needed,
# then runs the model example: a small network trained on scikit-learn's
# digits, quantized layer by layer with the kalibro package (see --help).
#   scripts/run_example.sh [ARGS]         the model example (Python)
#   scripts/run_example.sh --cpp [ARGS]   the one-layer C++ example (ptq_layer)
# Arguments are passed through; relative paths are taken from the directory
# you run this in. Installs what is missing with apt when run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/example"
python=/usr/bin/python3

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
