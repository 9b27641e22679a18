#!/usr/bin/env bash
# Installs what building and testing Veltrane needs on Debian, when it is missing.
set -euo pipefail

packages=(g++ cmake make pkg-config libtinyxml2-dev libsystemd-dev libmicrohttpd-dev libgtest-dev libbenchmark-dev)
# The Debian package needs these to be built and checked.
package_tools=(dpkg-dev debhelper lintian)
case "${1:-}" in
  # The tests: namespaces, fuzzing, static analysis, an independent dissector, JSON, a
  # browser for the status page, and the package.
  --tests) packages+=(iproute2 clang libclang-rt-14-dev cppcheck clang-tidy tshark nlohmann-json3-dev chromium
      "${package_tools[@]}") ;;
  --package) packages+=("${package_tools[@]}") ;;
esac
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
