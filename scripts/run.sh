#!/usr/bin/env bash
# Sets up a fresh machine, builds the program and runs it. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh; fi
# Its own build folder: the test script's build/release keeps its tests and benchmarks.
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_BENCH=OFF \
  -DTESSALINE_TESTS=OFF -DTESSALINE_FUZZ=OFF -DTESSALINE_SANITIZE= >/dev/null
cmake --build build/run -j "$(nproc)"
exec build/run/tools/lyr-probe/lyr-probe "$@"
