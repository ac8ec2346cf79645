#!/bin/sh
# Installs every Debian package that the build, the tests and the benchmarks need.
set -eu
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  cmake make g++ clang libclang-rt-14-dev libomp-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libprotobuf-dev protobuf-compiler \
  libdnnl-dev libcpuinfo-dev \
  python3-dev python3-numpy python3-pytest pybind11-dev \
  python3-torch python3-onnx python3-protobuf
