#!/usr/bin/env bash
# Runs Veltrane with two controllers, captures what they receive and has Wireshark's E1.31
# dissector (tshark) read it: untrimmed full datagrams must show no malformed packet; the
# last line reports what it makes of trimmed ones.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target interop_test
build/tests/interop_test
