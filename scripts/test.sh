#!/bin/bash
# Builds everything and runs every test: GoogleTest suites through ctest, the
# Python tests through pytest, then the C++ unit suites again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the thread pool's
# suite under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${KESTROM_BUILD_DIR:-$ROOT/build}
JOBS=$(nproc)

cmake -S "$ROOT" -B "$BUILD" -DPython_EXECUTABLE=/usr/bin/python3 -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD" -j "$JOBS"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"

set +e
KESTROM_BUILD_DIR="$BUILD" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$ROOT/tests"
rc=$?
set -e
# 5: no Python tests collected, which is not a failure of the code.
if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then exit $rc; fi

ASAN_BUILD=${KESTROM_ASAN_BUILD_DIR:-$ROOT/build-asan}
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$ASAN_BUILD" -DPython_EXECUTABLE=/usr/bin/python3 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROM_SANITIZE=ON -DKESTROM_BUILD_MODULE=OFF -DKESTROM_BUILD_BENCH=OFF
cmake --build "$ASAN_BUILD" -j "$JOBS"
ctest --test-dir "$ASAN_BUILD" --output-on-failure -j "$JOBS" -L unit

# The pool and its suite alone: oneDNN and protobuf are not instrumented.
TSAN_BUILD=${KESTROM_TSAN_BUILD_DIR:-$ROOT/build-tsan}
CC=clang CXX=clang++ cmake -S "$ROOT/tests/runtime/tsan" -B "$TSAN_BUILD"
cmake --build "$TSAN_BUILD" -j "$JOBS"
ctest --test-dir "$TSAN_BUILD" --output-on-failure
