#!/usr/bin/env bash
# The one list of Debian packages that building and testing need.
# Idempotent: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential
  cmake
  ninja-build
  pkg-config
  libre2-dev
  nlohmann-json3-dev
  libfmt-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libboost-dev
  libssl-dev
  libtomlplusplus-dev
  libprotobuf-dev
  protobuf-compiler
  clang-16
  libclang-rt-16-dev
  llvm-16
  libcurl4-openssl-dev
  libxml2-dev
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${packages[@]}"
