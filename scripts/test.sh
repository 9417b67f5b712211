#!/usr/bin/env bash
# Builds and runs the whole test suite: a release build with warnings as
# errors, run once as detected and once more with the portable kernels forced
# (KALIBRO_ISA=scalar, the only path on processors without AVX2), then a build
# under AddressSanitizer + UndefinedBehaviorSanitizer; then the record writers'
# concurrency tests under ThreadSanitizer; then the libFuzzer targets of
# tests/fuzz built with clang, each run for FUZZ_SECONDS (default 30); any
# finding fails the run.
# Installs missing build dependencies (and clang) with apt when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v make >/dev/null 2>&1 || need+=(make)
[ -x /usr/bin/python3 ] || need+=(python3)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# The Python package and its tests.
[ -f /usr/lib/cmake/pybind11/pybind11Config.cmake ] || need+=(pybind11-dev)
ls /usr/include/python3*/Python.h >/dev/null 2>&1 || need+=(python3-dev)
/usr/bin/python3 -c "import numpy" >/dev/null 2>&1 || need+=(python3-numpy)
/usr/bin/python3 -c "import sklearn" >/dev/null 2>&1 || need+=(python3-sklearn)
/usr/bin/python3 -c "import pytest" >/dev/null 2>&1 || need+=(python3-pytest)
dpkg -s python3-venv >/dev/null 2>&1 || need+=(python3-venv)
# The prose the GPT example test reads (the Python documentation in HTML).
[ -d /usr/share/doc/python3/html/howto ] || need+=(python3-doc)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
  else
    echo "missing build dependencies: ${need[*]} (run as root to install them)" >&2
    exit 1
  fi
fi

# The release suite's Python side runs in a virtual environment of the build
# with pip's packages (scripts/test-requirements.txt): the ONNX front end's
# onnx and onnxruntime among them. The sanitizer builds keep Debian's
# interpreter, where the ONNX tests skip.
venv=build/venv
echo "== Python environment ($venv) =="
[ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q -r scripts/test-requirements.txt
venv_python=$(cd "$venv/bin" && pwd)/python

jobs=${JOBS:-2}
run_suite() {
  local dir=$1 python=$2; shift 2
  cmake -S . -B "$dir" -DKALIBRO_WERROR=ON -DPython3_EXECUTABLE="$python" "$@"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

echo "== release build =="
run_suite build/release "$venv_python" -DCMAKE_BUILD_TYPE=Release \
  -Dpybind11_DIR="$("$venv_python" -m pybind11 --cmakedir)"
echo "== release build, portable kernels forced =="
KALIBRO_ISA=scalar ctest --test-dir build/release --output-on-failure -j"$jobs"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
run_suite build/asan /usr/bin/python3 -DCMAKE_BUILD_TYPE=Debug -DKALIBRO_SANITIZE=ON -DKALIBRO_BUILD_BENCH=OFF
echo "== ThreadSanitizer: record writers in threads and processes =="
cmake -S . -B build/tsan -DKALIBRO_WERROR=ON -DPython3_EXECUTABLE=/usr/bin/python3 -DCMAKE_BUILD_TYPE=Debug \
  -DKALIBRO_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
cmake --build build/tsan -j"$jobs" --target record_ops_test
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/record/record_ops_test \
  --gtest_filter='RecordOps.Concurrent*:RecordOps.WriterWaits*'

# libFuzzer ships with clang; the fuzz stage needs its runtime and OpenMP for clang.
fuzz_ready() {
  command -v clang++ >/dev/null 2>&1 &&
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
      clang++ -x c++ -fsanitize=fuzzer - -o /dev/null >/dev/null 2>&1
}
if ! fuzz_ready && [ "$(id -u)" -eq 0 ]; then
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang libclang-rt-dev libomp-dev
fi
if fuzz_ready; then
  echo "== fuzz targets (clang, libFuzzer + ASan + UBSan, ${FUZZ_SECONDS:-30} s each) =="
  # Warnings are enforced by the GCC builds above; clang's own set is not.
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALIBRO_FUZZ=ON \
    -DKALIBRO_FUZZ_SECONDS="${FUZZ_SECONDS:-30}" -DKALIBRO_BUILD_TESTS=OFF -DKALIBRO_BUILD_BENCH=OFF \
    -DKALIBRO_BUILD_EXAMPLES=OFF -DPython3_EXECUTABLE=/usr/bin/python3
  cmake --build build/fuzz -j"$jobs"
  ctest --test-dir build/fuzz --output-on-failure -j"$jobs"
else
  echo "clang with libFuzzer is not available: fuzz targets skipped (run as root to install clang)" >&2
fi
