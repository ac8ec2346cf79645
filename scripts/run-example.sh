#!/bin/bash
# Builds the module with the embedded reference network, then constructs a
# Predictor and submits one array.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${KESTROM_BUILD_DIR:-$ROOT/build}
cmake -S "$ROOT" -B "$BUILD" -DPython_EXECUTABLE=/usr/bin/python3 -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD" -j "$(nproc)" --target Kestrom_CPU
PYTHONPATH="$BUILD/python" /usr/bin/python3 "$ROOT/module/example.py"
