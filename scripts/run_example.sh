#!/usr/bin/env bash
# Builds the libraries and the Python package in build/example when needed,
# then runs an example (see its --help):
#   scripts/run_example.sh [ARGS]           ResNet-18 from the Hugging Face hub, quantized to int8
#                                           with kalibro beside ONNX Runtime's calibrators
#   scripts/run_example.sh --gpt [ARGS]     distilgpt2 from the hub, quantized with kalibro.onnx
#                                           and ONNX Runtime, measured by perplexity
#   scripts/run_example.sh --digits [ARGS]  a small network trained on scikit-learn's digits,
#                                           quantized layer by layer
#   scripts/run_example.sh --cpp [ARGS]     the one-layer C++ example (ptq_layer)
# Arguments are passed through; relative paths are taken from the directory
# you run this in. Installs missing Debian packages with apt when run as root;
# the Python examples run in a virtual environment of the build
# (build/example/venv, packages from examples/model/requirements.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/example"
venv="$build/venv"
python="$venv/bin/python"

mode=resnet
case "${1:-}" in
  --cpp) mode=cpp; shift ;;
  --digits) mode=digits; shift ;;
  --gpt) mode=gpt; shift ;;
esac

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v make >/dev/null 2>&1 || need+=(make)
if [ $mode != cpp ]; then
  [ -x /usr/bin/python3 ] || need+=(python3)
  /usr/bin/python3 -c "import ensurepip" >/dev/null 2>&1 || need+=(python3-venv)
  ls /usr/include/python3*/Python.h >/dev/null 2>&1 || need+=(python3-dev)
fi
if [ $mode = gpt ]; then
  # The text: the tutorial and HOWTO pages of the Python documentation.
  [ -d /usr/share/doc/python3/html/howto ] || need+=(python3-doc)
fi
if [ $mode = resnet ]; then
  # The wallpaper packages whose photographs examples/model/photos.py lists.
  for pkg in mate-backgrounds plasma-workspace-wallpapers; do
    dpkg-query -W -f='${Status}' $pkg 2>/dev/null | grep -q "ok installed" || need+=($pkg)
  done
fi
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -q >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >&2
  else
    echo "missing packages: ${need[*]} (run as root to install them with apt)" >&2
    exit 1
  fi
fi

if [ $mode != cpp ]; then
  requirements="$root/examples/model/requirements.txt"
  if [ ! -x "$python" ]; then
    mkdir -p "$build"
    /usr/bin/python3 -m venv "$venv" >&2
  fi
  # Installed once per change of the requirements.
  if ! cmp -s "$requirements" "$venv/requirements.installed"; then
    "$python" -m pip install -q -r "$requirements" >&2
    cp "$requirements" "$venv/requirements.installed"
  fi
fi

# Only the libraries, the package and the C++ example: no test or benchmark
# dependencies. Reconfigured when the package is wanted and the cache lacks it
# or was made for another interpreter.
if [ ! -f "$build/CMakeCache.txt" ] ||
   { [ $mode != cpp ] && { ! grep -q "^KALIBRO_BUILD_PYTHON:BOOL=ON" "$build/CMakeCache.txt" ||
                           ! grep -q "^Python3_EXECUTABLE:[A-Z]*=$python\$" "$build/CMakeCache.txt"; }; }; then
  extra=()
  if [ $mode != cpp ]; then
    extra=(-DPython3_EXECUTABLE="$python" -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)")
  fi
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release "${extra[@]}" \
    -DKALIBRO_BUILD_TESTS=OFF -DKALIBRO_BUILD_BENCH=OFF -DKALIBRO_BUILD_PYTHON=$([ $mode = cpp ] && echo OFF || echo ON) >&2
fi
# Build messages go to standard error: standard output is the example's.
if [ $mode = cpp ]; then
  cmake --build "$build" -j"${JOBS:-2}" --target ptq_layer >&2
  # The default record file lives in the build directory; --record overrides it.
  exec "$build/examples/ptq_layer" --record "$build/ptq_layer_record.txt" "$@"
fi
cmake --build "$build" -j"${JOBS:-2}" --target kalibro_python >&2
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
if [ $mode = digits ]; then
  exec "$python" "$root/examples/model/quantize_digits.py" --record "$build/digits_record.txt" "$@"
fi
if [ $mode = gpt ]; then
  # The ONNX models and record files go to the build directory; --work overrides it.
  exec "$python" "$root/examples/model/quantize_gpt.py" --work "$build/gpt" "$@"
fi
# The models, the record file and the crops go to the build directory; --out overrides it.
exec "$python" "$root/examples/model/quantize_resnet.py" --out "$build/resnet" "$@"
