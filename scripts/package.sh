#!/usr/bin/env bash
# Builds the Debian package from the work tree and leaves veltrane_<version>_<arch>.deb in
# the project root, or in the directory given:
#   bash scripts/package.sh [arm64|armhf] [DIRECTORY]
# With an architecture, the package is cross-built for it with Debian's cross toolchain.
set -euo pipefail
cd "$(dirname "$0")/.."
host=""
case "${1:-}" in
  arm64 | armhf) host=$1; shift ;;
esac
if [ -n "$host" ]; then
  bash scripts/setup.sh --package --cross "$host"
else
  bash scripts/setup.sh --package
fi
out=$(realpath "${1:-.}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(dpkg-parsechangelog -S Version)
source="$work/veltrane-$version"
mkdir "$source"
# The tree as it is, git checkout or not, less what .gitignore keeps out of the repository:
# build and run output.
excludes=(--exclude-vcs --anchored)
while IFS= read -r pattern; do
  pattern=${pattern%/}
  [ -n "$pattern" ] && [ "${pattern:0:1}" != "#" ] && excludes+=("--exclude=./${pattern#/}")
done <.gitignore
tar "${excludes[@]}" -cf - . | tar -xf - -C "$source"
(cd "$source" && DEB_BUILD_OPTIONS="noautodbgsym${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}" \
  dpkg-buildpackage --build=binary --no-sign -j"$(nproc)" ${host:+--host-arch "$host"} >"$work/build.log" 2>&1) || {
  tail -40 "$work/build.log"
  exit 1
}
cp "$work"/veltrane_"$version"_*.deb "$out/"
ls "$out"/veltrane_"$version"_*.deb
