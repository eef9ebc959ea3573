#!/usr/bin/env bash
# Builds the bot for the board (Debian 12 mipsel) and runs the whole suite
# under user-mode emulation.
#
# The board's libraries cannot be installed beside the host's (Debian's
# security archive has no mipsel builds, so versions differ), so they are
# resolved by apt against an empty package database, downloaded, and unpacked
# into a sysroot of their own. The sysroot, with a package database of it for
# dpkg-shlibdeps, is kept in VANTLE_MIPSEL_CACHE (default
# build/mipsel-cache) and made again only when the package list changes.
#
#   scripts/cross-mipsel.sh           sysroot, build, suite
#   scripts/cross-mipsel.sh package   the same, then the .deb in build/mipsel
#
# VANTLE_MIPSEL_JOBS sets the build's and the suite's parallelism (default:
# the build every core, the suite 2).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
. scripts/lib/steps.sh

cache="${VANTLE_MIPSEL_CACHE:-$root/build/mipsel-cache}"
mirror="${VANTLE_MIPSEL_MIRROR:-http://deb.debian.org/debian}"
mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"
sysroot="$cache/sysroot"
export VANTLE_MIPSEL_SYSROOT="$sysroot"

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

step mipsel-install scripts/install-deps.sh --cross

# The board's side of the native list (less the runtimes of the host's clang,
# for the fuzz build), the runtime of the compiler's atomics, which nothing
# in the list pulls in, and the C++ library and start files that clang
# builds the board's code against.
mapfile -t target_packages < <(scripts/install-deps.sh --list | grep -- '-dev$' | grep -v '^libclang-rt-')
target_packages+=(libatomic1 libstdc++-12-dev)

make_sysroot() {
  local apt="$cache/apt"
  rm -rf "$apt" "$sysroot" "$cache/dpkg"
  mkdir -p "$apt/state/lists/partial" "$apt/cache/archives/partial" "$sysroot"
  : > "$apt/status"
  cat > "$apt/sources.list" <<EOF
deb [arch=mipsel signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm main
deb [arch=mipsel signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm-updates main
EOF
  local opts=(
    -o Dir::State="$apt/state" -o Dir::State::status="$apt/status"
    -o Dir::Cache="$apt/cache" -o Dir::Etc::SourceList="$apt/sources.list"
    -o Dir::Etc::SourceParts=/nonexistent -o Debug::NoLocking=1
    -o APT::Architecture=mipsel -o APT::Architectures::=mipsel
    -o APT::Install-Recommends=false -q
  )
  apt-get "${opts[@]}" update
  apt-get "${opts[@]}" -y --download-only install "${target_packages[@]}"

  # A package database of the sysroot, so dpkg-shlibdeps finds the board's
  # packages and their symbols files for the libraries the program needs.
  local db="$cache/dpkg" deb pkg arch multi name
  mkdir -p "$db/info" "$db/updates"
  echo 1 > "$db/info/format"
  printf 'amd64\nmipsel\n' > "$db/arch"
  : > "$db/status"
  for deb in "$apt"/cache/archives/*.deb; do
    dpkg-deb -x "$deb" "$sysroot"
    pkg="$(dpkg-deb -f "$deb" Package)"
    arch="$(dpkg-deb -f "$deb" Architecture)"
    multi="$(dpkg-deb -f "$deb" Multi-Arch)"
    name="$pkg"
    if [ "$multi" = same ]; then name="$pkg:$arch"; fi
    dpkg-deb -c "$deb" | awk '{print $6}' | sed -e 's|^\./|/|' -e 's|/$||' |
      grep -v '^/\?$' | sed "s|^|$sysroot|" > "$db/info/$name.list"
    local control
    control="$(mktemp -d)"
    dpkg-deb -e "$deb" "$control"
    for part in shlibs symbols; do
      if [ -f "$control/$part" ]; then cp "$control/$part" "$db/info/$name.$part"; fi
    done
    rm -rf "$control"
    { dpkg-deb -f "$deb" | grep -v '^Status:' | sed '/^Package:/a Status: install ok installed'
      echo; } >> "$db/status"
  done

  # Links that point at /usr/... would leave the sysroot.
  local link target
  while IFS= read -r -d '' link; do
    target="$(readlink "$link")"
    case "$target" in
      /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$target")" "$link" ;;
    esac
  done < <(find "$sysroot" -type l -print0)
  rm -rf "$apt/cache/archives"
  printf '%s\n' "${target_packages[@]}" > "$cache/packages"
}

if [ ! -d "$sysroot" ] || ! printf '%s\n' "${target_packages[@]}" | cmp -s - "$cache/packages"; then
  step mipsel-sysroot make_sysroot
fi

jobs="${VANTLE_MIPSEL_JOBS:-2}"
step mipsel-configure cmake --preset mipsel
# The build takes every core unless told otherwise; the suite under the
# emulator runs two at a time, where its time limits hold.
step mipsel-build cmake --build --preset mipsel ${VANTLE_MIPSEL_JOBS:+-j"$jobs"}

# Five tests start a program as a child process; the kernel hands the
# board's executables to qemu only through a binfmt_misc handler.
binfmt=/proc/sys/fs/binfmt_misc
handler=vantle-mipsel
mounted=0
registered=0
cleanup() {
  if [ "$registered" = 1 ]; then echo -1 | $sudo tee "$binfmt/$handler" > /dev/null || true; fi
  if [ "$mounted" = 1 ]; then $sudo umount "$binfmt" || true; fi
}
trap cleanup EXIT
if [ ! -e "$binfmt/register" ]; then
  $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
  mounted=1
fi
existing=""
for entry in "$binfmt"/*; do
  case "${entry##*/}" in register | status) continue ;; esac
  if [ -f "$entry" ] && grep -q '^interpreter .*qemu-mipsel' "$entry" && grep -q '^enabled' "$entry"; then
    existing="$entry"
  fi
done
if [ -z "$existing" ]; then
  # ELF, 32-bit, little-endian, executable or shared object, machine MIPS.
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x08\x00'
  mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  echo ":$handler:M::$magic:$mask:$(command -v qemu-mipsel):" | $sudo tee "$binfmt/register" > /dev/null
  registered=1
fi
export QEMU_LD_PREFIX="$sysroot"

# The browser tests drive the build host's browser: the console's pages are
# the same bytes on the board, and its server's tests run here like the rest.
step mipsel-tests ctest --preset mipsel -j"$jobs" -E '^(browser_test|webdriver_test)$'

if [ "${1:-}" = package ]; then
  step mipsel-package bash -c 'cd build/mipsel && cpack -G DEB'
fi
