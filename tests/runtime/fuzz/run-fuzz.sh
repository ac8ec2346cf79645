#!/bin/bash
# Builds the net fuzzer (clang, ASan + UBSan, libFuzzer) and runs it.
# usage: tests/runtime/fuzz/run-fuzz.sh <build-dir> [seconds] [workers]
# The corpus grows in <build-dir>/fuzz/corpus; crashes land in <build-dir>/fuzz/artifacts.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
BUILD=$(realpath -m "${1:?usage: run-fuzz.sh <build-dir> [seconds] [workers]}")
SECONDS_TOTAL=${2:-600}
WORKERS=${3:-4}

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DPython_EXECUTABLE=/usr/bin/python3 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROM_SANITIZE=ON -DKESTROM_BUILD_FUZZ=ON \
  -DKESTROM_BUILD_MODULE=OFF -DKESTROM_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target net_fuzzer make_net_seeds -j8 >/dev/null

WORK=$BUILD/fuzz
mkdir -p "$WORK/seeds" "$WORK/corpus" "$WORK/artifacts"
"$BUILD/bin/make_net_seeds" "$WORK/seeds"
cd "$WORK"
# A single allocation above 256 MiB is refused (std::bad_alloc, which the
# target catches) instead of counting as out-of-memory: big shapes are
# legitimate input, and their refusal is what is being tested.
export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=256:detect_leaks=1
# Standard error (the runtime's log lines) is discarded; sanitizer reports
# and libFuzzer's own lines still appear. Fork mode goes on after a finding,
# keeping each one in artifacts/.
exec "$BUILD/bin/net_fuzzer" corpus seeds -max_total_time="$SECONDS_TOTAL" \
  -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10 -max_len=8192 -close_fd_mask=2 \
  -dict="$ROOT/tests/runtime/fuzz/net.dict" -fork="$WORKERS" -ignore_crashes=1 -artifact_prefix="$WORK/artifacts/" -print_final_stats=1
