#!/usr/bin/env bash
# The one list of Debian packages that building and testing need.
# Idempotent: apt-get skips what is already installed.
#   scripts/install-deps.sh           installs the list
#   scripts/install-deps.sh --cross   also the host tools of the board's cross
#                                     build (scripts/cross-mipsel.sh)
#   scripts/install-deps.sh --list    prints the list, one a line (the cross
#                                     build takes its -dev packages from it)
set -euo pipefail

packages=(
  # The C library and libstdc++ that clang builds against.
  build-essential
  cmake
  ninja-build
  pkg-config
  # Kept between builds on one machine; an empty cache costs nothing.
  ccache
  libre2-dev
  nlohmann-json3-dev
  rapidjson-dev
  libfmt-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libboost-dev
  libssl-dev
  libtomlplusplus-dev
  libprotobuf-dev
  protobuf-compiler
  # The compiler of every build (GCC 12 builds some awaits wrongly), its
  # linker, which optimises the program at link time, and its sanitizer
  # runtimes.
  clang-16
  lld-16
  libclang-rt-16-dev
  llvm-16
  libcurl4-openssl-dev
  libxml2-dev
  # The console's tests drive a real headless browser.
  chromium
  chromium-driver
  # Chinese text in its screenshots (docs/console-*.png) instead of boxes.
  fonts-wqy-microhei
)

# The cross build for the board: the board's binutils, which link what
# clang-16 compiles (the cross GCC brings them, and builds plain C++ for the
# board beside), user-mode emulator, and dpkg-shlibdeps for the package's
# dependencies.
cross_packages=(
  g++-mipsel-linux-gnu
  qemu-user
  dpkg-dev
)

case "${1:-}" in
  --list)
    printf '%s\n' "${packages[@]}"
    exit 0
    ;;
  --cross) packages+=("${cross_packages[@]}") ;;
  "") ;;
  *)
    echo "usage: $0 [--cross | --list]" >&2
    exit 2
    ;;
esac

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${packages[@]}"
