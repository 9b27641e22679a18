#!/usr/bin/env bash
# Builds the Debian package and checks it: its files, links and conffiles, lintian, the
# unit's syntax and exposure, and the installed program run from PATH on the configuration
# in /etc. The package is seen installed through overlays in a private mount namespace, so
# the machine's own system is never changed. Prints "1 passed, 0 failed" or the reasons.
#   bash tests/system/package_test.sh [ARCH [EMULATOR...]]
# With ARCH (arm64, armhf) the package is cross-built for it, and the installed program runs
# through EMULATOR (qemu-aarch64 -L /, say).
set -uo pipefail
cd "$(dirname "$0")/../.."
host=${1:-}
emulator="${*:2}"
if ! command -v dpkg-buildpackage >/dev/null; then
  echo "skipped: dpkg-dev is not installed"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# From a copy of the tree without its .git, as a user who copied the project in has it.
tree="$work/tree"
mkdir "$tree"
tar --exclude=./.git --exclude='./build*' -cf - . | tar -xf - -C "$tree"
bash "$tree/scripts/package.sh" $host "$work" >"$work/package.log" 2>&1 || {
  cat "$work/package.log"
  echo "0 passed, 1 failed"
  exit 1
}
deb=$(ls "$work"/veltrane_*.deb)
[ "$(dpkg-deb -f "$deb" Architecture)" = "${host:-$(dpkg --print-architecture)}" ] ||
  fail "the package is for $(dpkg-deb -f "$deb" Architecture), not ${host:-this machine}"

contents=$(dpkg-deb -c "$deb" | awk '{print $6, $7, $8}' | sed 's/ *$//')
for expected in "./usr/lib/veltrane/veltrane" "./usr/bin/veltrane -> ../lib/veltrane/veltrane" \
  "./usr/lib/veltrane/Veltrane.xml -> /etc/veltrane/Veltrane.xml" "./etc/veltrane/Veltrane.xml" \
  "./etc/default/veltrane" "./lib/systemd/system/veltrane.service" "./usr/share/man/man1/veltrane.1.gz"; do
  grep -qxF "$expected" <<<"$contents" || fail "the package lacks $expected"
done
conffiles=$(dpkg-deb -I "$deb" conffiles)
for conffile in /etc/veltrane/Veltrane.xml /etc/default/veltrane; do
  grep -qxF "$conffile" <<<"$conffiles" || fail "$conffile is not a conffile"
done
dpkg-deb -f "$deb" Depends | grep -q "libtinyxml2" || fail "the dependencies were not computed from the binary"

if command -v lintian >/dev/null; then
  lintian --allow-root "$deb" >"$work/lintian.log" 2>&1
  grep -E "^(E|W): " "$work/lintian.log" && fail "lintian reports errors or warnings"
fi

root="$work/root"
mkdir "$root"
dpkg-deb -x "$deb" "$root"
grep -qxF 'ExecReload=/bin/kill -HUP $MAINPID' "$root/lib/systemd/system/veltrane.service" ||
  fail "the unit does not reload with a hangup"
cp -a "$root/lib/." "$root/usr/lib/"  # /lib is /usr/lib on this system
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  # Inside: the package's files lie over the system's own, seen by this shell alone.
  unshare --mount sh -c "
    mount -t overlay overlay -o lowerdir=$root/usr:/usr /usr &&
    mount -t overlay overlay -o lowerdir=$root/etc:/etc /etc || exit 3
    if command -v systemd-analyze >/dev/null; then
      systemd-analyze verify --man=no /lib/systemd/system/veltrane.service || echo 'verify failed'
      systemd-analyze security --offline=true --threshold=20 /lib/systemd/system/veltrane.service |
        tail -1 || echo 'exposure above 2.0'
    fi
    veltrane=\$(command -v veltrane)
    unshare --net timeout 3 $emulator \$veltrane -q
    echo \"status \$?\"
    unshare --net sh -c '$emulator \$0 -q & pid=\$!; sleep 1; kill -HUP \$pid; sleep 1; kill \$pid' \$veltrane
    mount -t tmpfs tmpfs /etc/veltrane
    unshare --net timeout 3 $emulator \$veltrane -q
    echo \"status \$?\"
  " >"$work/installed.log" 2>&1
  log=$(cat "$work/installed.log")
  grep -q "verify failed" <<<"$log" && fail "systemd-analyze verify: $log"
  grep -q "exposure above 2.0" <<<"$log" && fail "the unit's exposure is above 2.0: $log"
  grep -q "Overall exposure level" <<<"$log" && grep "Overall exposure level" <<<"$log"
  grep -q "^Config file /usr/lib/veltrane/Veltrane.xml$" <<<"$log" || fail "veltrane from PATH: $log"
  grep -q "^Starting to listen now" <<<"$log" || fail "veltrane did not run on /etc/veltrane/Veltrane.xml: $log"
  grep -q "^Reloaded: 2 kept, 0 replaced, 0 added, 0 removed.$" <<<"$log" || fail "a hangup did not reload: $log"
  # With the file gone from /etc: the messages and status of a missing file.
  grep -q "^Veltrane node not found in XML file.$" <<<"$log" || fail "a missing /etc file: $log"
  grep -q "^status 2$" <<<"$log" || fail "a missing /etc file did not end with status 2: $log"
else
  echo "not root: the installed program and the unit are not checked"
fi

# The package on a system as small as a fresh one (debootstrap's minbase), from the archive
# this machine installs from: what the unit runs must be there, reload included.
if [ -z "$host" ] && [ "$(id -u)" -eq 0 ] && command -v debootstrap >/dev/null; then
  minimal="$work/minimal"
  mirror=$({ find /etc/apt/sources.list /etc/apt/sources.list.d -name '*.list' -o -name '*.sources' 2>/dev/null || true; } |
    xargs -r sed -n 's/^URIs: *\([^ ]*\).*/\1/p; s/^deb \(\[[^]]*\] \)\?\([^ ]*\) .*/\2/p' | awk 'NR == 1')
  if ! debootstrap --variant=minbase bookworm "$minimal" "$mirror" >"$work/debootstrap.log" 2>&1; then
    fail "debootstrap of a minimal system: $(tail -5 "$work/debootstrap.log")"
  else
    cp /etc/resolv.conf "$minimal/etc/"
    cp "$deb" "$minimal/tmp/"
    # In a mount and process namespace of its own: /proc of its own, and nothing it starts
    # outlives it.
    unshare --mount --pid --fork --mount-proc="$minimal/proc" chroot "$minimal" sh -c '
      export DEBIAN_FRONTEND=noninteractive
      apt-get update -qq && apt-get install -y -qq --no-install-recommends /tmp/veltrane_*.deb systemd \
        </dev/null >/tmp/install.log 2>&1 || { echo "install failed"; tail -20 /tmp/install.log; exit 1; }
      systemd-analyze verify --man=no /lib/systemd/system/veltrane.service 2>&1 | grep -v "^$" && echo "verify said so"
      reload=$(sed -n "s/^ExecReload=//p" /lib/systemd/system/veltrane.service)
      unshare --net sh -c "veltrane -q & pid=\$!; sleep 1; MAINPID=\$pid; eval \"$reload\"; sleep 1; kill \$pid"
    ' >"$work/minimal.log" 2>&1
    log=$(cat "$work/minimal.log")
    grep -q "install failed" <<<"$log" && fail "installing the package in a minimal system: $log"
    grep -q "verify said so" <<<"$log" && fail "systemd-analyze verify in a minimal system: $log"
    grep -q "^Reloaded: 2 kept, 0 replaced, 0 added, 0 removed.$" <<<"$log" ||
      fail "the unit's reload command did not reload in a minimal system: $log"
  fi
fi

if [ "$failures" -eq 0 ]; then
  echo "1 passed, 0 failed"
else
  echo "0 passed, 1 failed"
  exit 1
fi
