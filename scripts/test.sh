#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: plainly, under
# AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer; then the
# arm64 and armhf builds with the checks every architecture must pass, under emulation; then
# the static analysis and a bounded run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
# The builds for the small computers shows run on are checked under emulation; on one of
# those, its own architecture is what the suites below test.
cross=()
for arch in arm64 armhf; do
  [ "$arch" = "$(dpkg --print-architecture)" ] || cross+=("$arch")
done
setup=(--tests)
for arch in "${cross[@]}"; do setup+=(--cross "$arch"); done
bash scripts/setup.sh "${setup[@]}"

jobs=$(nproc)
run_suite() {
  local directory=$1 sanitize=$2 benchmarks=ON
  echo "=== tests in $directory (sanitizers: ${sanitize:-none})"
  # A benchmark is no test: the sanitized builds leave the micro-benchmarks out.
  [ -z "$sanitize" ] || benchmarks=OFF
  # Every option is given, whatever the build folder holds: run.sh configures build/ without
  # the tests, and a suite that finds none fails rather than passes.
  cmake -S . -B "$directory" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_SANITIZE="$sanitize" -DVELTRANE_TESTS=ON \
    -DVELTRANE_BENCHMARKS="$benchmarks" -DVELTRANE_FUZZ=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  cmake --build "$directory" -j"$jobs"
  ctest --test-dir "$directory" --output-on-failure --no-tests=error -j"$jobs"
}

# The builds for other architectures compile while the suites below run, at idle priority:
# they take only the time that the tests leave the processors idle (about two thirds of it),
# and none that a test wants.
cross_log=$(mktemp)
cross_builds=""
if [ ${#cross[@]} -gt 0 ]; then
  idle=(chrt --idle 0)
  "${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
  # In a process group of their own, so that a suite that fails ends the run and the builds
  # with it; in this session still, as a session of their own would be scheduled as the
  # equal of this one whatever their priority.
  set -m
  "${idle[@]}" bash -c 'for arch; do bash scripts/cross.sh "$arch" --build-checks || exit 1; done' cross \
    "${cross[@]}" </dev/null >"$cross_log" 2>&1 &
  cross_builds=$!
  set +m
fi
# Under errexit, a kill that finds the builds already gone must not fail the run.
trap 'if [ -n "$cross_builds" ]; then kill -- -"$cross_builds" 2>/dev/null || true; fi; rm -f "$cross_log"' EXIT

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite build ""
run_suite build-asan address
run_suite build-tsan thread
if [ -n "$cross_builds" ]; then
  wait "$cross_builds" || { cat "$cross_log"; echo "a cross build failed"; exit 1; }
  for arch in "${cross[@]}"; do bash scripts/cross.sh "$arch" --check; done
fi

echo "=== static analysis"
includes=()
for folder in src/*/; do includes+=(-I "$folder"); done
cppcheck --enable=warning,style,performance,portability --inline-suppr --error-exitcode=1 --std=c++17 -q "${includes[@]}" src/
# The build optimizes as a whole with GCC, whose flag for it clang does not know.
find src -name '*.cpp' | xargs -P "$jobs" -n 4 clang-tidy -p build --quiet --extra-arg=-Wno-ignored-optimization-argument

echo "=== fuzzing (${FUZZ_SECONDS:=30} s per target)"
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DVELTRANE_SANITIZE=address -DVELTRANE_FUZZ=ON \
  -DVELTRANE_TESTS=OFF -DVELTRANE_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs"
# The targets run side by side: each gets its time on the clock, whatever the cores.
targets="packet config merge artnet shaping"
declare -A runs
for target in $targets; do
  found=$(mktemp -d)  # new inputs go here, not into the committed corpus
  build-fuzz/fuzz/${target}_fuzz -max_total_time="$FUZZ_SECONDS" "$found" "fuzz/corpus/$target" >"$found.log" 2>&1 &
  runs[$target]="$! $found"
done
failed=0
for target in $targets; do
  read -r pid found <<<"${runs[$target]}"
  if ! wait "$pid"; then
    tail -60 "$found.log"
    echo "fuzz target $target failed; the crashing input is in the working directory"
    failed=1
    continue
  fi
  echo "$target: $(grep -E '^Done' "$found.log")"
  rm -rf "$found" "$found.log"
done
exit "$failed"
