#!/usr/bin/env bash
# Builds the libraries and the example in build/example when needed, then runs
# the post-training quantization example. Arguments are passed through to it
# (see --help); relative paths are taken from the directory you run this in.
# Installs missing build tools with apt when run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/example"

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v make >/dev/null 2>&1 || need+=(make)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
  else
    echo "missing build tools: ${need[*]} (run as root to install them)" >&2
    exit 1
  fi
fi

# Only the libraries and the example: no test or benchmark dependencies.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DKALIBRO_BUILD_TESTS=OFF -DKALIBRO_BUILD_BENCH=OFF >&2
fi
# Build messages go to standard error: standard output is the example's.
cmake --build "$build" -j"${JOBS:-2}" --target ptq_layer >&2

# The default record file lives in the build directory; --record overrides it.
exec "$build/examples/ptq_layer" --record "$build/ptq_layer_record.txt" "$@"
