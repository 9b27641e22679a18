#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: plainly, under
# AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local directory=$1 sanitize=$2
  echo "=== tests in $directory (sanitizers: ${sanitize:-none})"
  cmake -S . -B "$directory" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_SANITIZE="$sanitize" >/dev/null
  cmake --build "$directory" -j"$jobs"
  ctest --test-dir "$directory" --output-on-failure -j"$jobs"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite build ""
run_suite build-asan address
run_suite build-tsan thread
