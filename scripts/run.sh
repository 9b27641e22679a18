#!/usr/bin/env bash
# Installs what is missing, builds, and runs Veltrane on the configuration beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_TESTS=OFF -DVELTRANE_BENCHMARKS=OFF
cmake --build build -j"$(nproc)"
exec build/veltrane "$@"
