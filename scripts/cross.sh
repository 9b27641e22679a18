#!/usr/bin/env bash
# Builds Veltrane for another architecture with Debian's cross toolchain, in build-<arch>,
# and runs its tests there through qemu-user.
#   bash scripts/cross.sh arm64|armhf              the program, its tests and benchmark tools
#   bash scripts/cross.sh arm64|armhf --check      the program and the tests every
#                                                  architecture must pass, run under emulation
#   bash scripts/cross.sh arm64|armhf --build-checks  the same, built and not run
#   bash scripts/cross.sh arm64|armhf --all-tests  every test, run under emulation
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-}
mode=${2:-}
usage="usage: bash scripts/cross.sh arm64|armhf [--check|--build-checks|--all-tests]"
case "$arch" in
  arm64 | armhf) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
case "$mode" in
  "" | --check | --build-checks | --all-tests) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
options=(--cross "$arch")
[ "$mode" != --all-tests ] || options+=(--tests)
bash scripts/setup.sh "${options[@]}"

jobs=$(nproc)
directory=build-$arch
cmake -S . -B "$directory" -DCMAKE_TOOLCHAIN_FILE="cmake/$arch.cmake" -DVELTRANE_BENCHMARKS=OFF >/dev/null
case "$mode" in
  "") cmake --build "$directory" -j"$jobs" ;;
  --check | --build-checks)
    # What a system of another word size, alignment rules or char signedness gets
    # wrong first: the wire (discovery pages and the list they make included), value and
    # counting logic, the watchdog's arithmetic, the level map and the power budget's
    # arithmetic, the table look-ups that use the processor's vector registers, and the program itself starting up and forwarding frames in both wire
    # forms, dimmed, trimmed and curved.
    cmake --build "$directory" -j"$jobs" --target veltrane packet_test artnet_reader_test artnet_sender_test \
      node_check_test discovery_announcer_test source_directory_test config_test console_test metrics_test service_test startup_test output_test \
      byte_table_test level_map_test power_limit_test shaping_test
    [ "$mode" = --check ] || exit 0
    echo "=== $arch: the checks under emulation"
    ctest --test-dir "$directory" --output-on-failure -j"$jobs" -R \
      '(^|/)(Packet|PacketValidity|SyncRead|SyncWrite|ArtDmxFrames|ArtNetDrops|PollReplies|ArtDmxOut|ArtDmxSequence|NodeRounds|Mismatch|Counts/Paging|DiscoveryPage|SourceDirectory|ConfigPath|Flags|Targets|ValueKinds|Console|Metrics|SafeText|Heartbeats|ControllerEcho|MissingRoot|Startup|ByteTable|LevelMap|PowerScale|Budget|Gamma)\.|^Output\.(FramesCarry|Trimming|Brightness)' ;;
  --all-tests)
    echo "=== $arch: every test under emulation"
    cmake --build "$directory" -j"$jobs"
    ctest --test-dir "$directory" --output-on-failure -j"$jobs" ;;
esac
