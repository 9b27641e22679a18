#!/usr/bin/env bash
# Installs what building and testing Veltrane needs on Debian, when it is missing.
#   --tests        and what the tests use
#   --package      and what building and checking the Debian package needs
#   --cross ARCH   and the cross toolchain for ARCH (arm64, armhf), the libraries in their
#                  ARCH form beside the machine's own, and qemu-user to run what it builds
set -euo pipefail

packages=(g++ cmake make pkg-config libtinyxml2-dev libsystemd-dev libmicrohttpd-dev libgtest-dev libbenchmark-dev)
# The Debian package needs these to be built and checked, in a system as small as a fresh one.
package_tools=(build-essential dpkg-dev debhelper lintian debootstrap)
architectures=()
while [ $# -gt 0 ]; do
  case "$1" in
    # The tests: namespaces, fuzzing, static analysis, an independent dissector, JSON, a
    # browser for the status page, an independent E1.31 sender, and the package.
    --tests) packages+=(iproute2 clang libclang-rt-14-dev cppcheck clang-tidy tshark nlohmann-json3-dev chromium ola
        "${package_tools[@]}") ;;
    --package) packages+=("${package_tools[@]}") ;;
    --cross)
      arch=${2:?--cross needs an architecture}
      shift
      architectures+=("$arch")
      packages+=(crossbuild-essential-"$arch" qemu-user nlohmann-json3-dev "${package_tools[@]}")
      for library in libtinyxml2-dev libsystemd-dev libmicrohttpd-dev libgtest-dev pkg-config; do
        packages+=("$library:$arch")
      done ;;
    *) echo "setup.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
# A target's libraries come from the same archive, as another architecture of this machine.
for arch in "${architectures[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
done
$sudo apt-get update -qq
# Installed packages start no service of theirs: OLA's daemon, say, runs only inside the
# tests' own namespaces. A policy the machine already has is left as it is.
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  own_policy=yes
fi
status=0
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null || status=$?
[ -z "$own_policy" ] || $sudo rm -f "$policy"
exit "$status"
