#!/usr/bin/env bash
# Runs the test command as a new machine would: in a fresh minimal Debian 12 system
# (debootstrap's minbase, from the archive this machine installs from) with the project
# cloned in, as root and without standard input. Needs root; takes the time of the whole
# test run and its installs. The system is removed afterwards.
#   bash scripts/fresh-root.sh [DIRECTORY]     (default: a new directory under /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "fresh-root.sh: needs root" >&2; exit 2; }
command -v debootstrap >/dev/null || bash scripts/setup.sh --package
root=${1:-$(mktemp -d /tmp/vt-fresh-XXXXXX)}
mirror=$({ find /etc/apt/sources.list /etc/apt/sources.list.d -name '*.list' -o -name '*.sources' 2>/dev/null || true; } |
  xargs -r sed -n 's/^URIs: *\([^ ]*\).*/\1/p; s/^deb \(\[[^]]*\] \)\?\([^ ]*\) .*/\2/p' | awk 'NR == 1')

mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -20 "$root.debootstrap.log"; exit 1; }
rm -f "$root.debootstrap.log"
cp /etc/resolv.conf "$root/etc/"
# What a booted machine has mounted: a root that is a mount point of its own (mount
# namespaces change its propagation), and for the tests' network namespaces and browser,
# /run, /sys and /dev.
mount --bind "$root" "$root"
mount --make-private "$root"
mounted+=("$root")
for target in proc sys dev run; do
  case "$target" in
    proc) mount -t proc proc "$root/proc" ;;
    sys) mount -t sysfs sysfs "$root/sys" ;;
    dev) mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" ;;
    run) mount -t tmpfs tmpfs "$root/run" ;;
  esac
  mounted+=("$root/$target")
done
git clone -q . "$root/root/veltrane"
chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin CI=true \
  bash -c 'cd /root/veltrane && bash .ci/run' </dev/null
