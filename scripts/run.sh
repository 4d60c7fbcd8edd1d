#!/usr/bin/env bash
# Sets up a fresh machine, builds the program and runs it. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh; fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_BENCH=OFF \
  -DTESSALINE_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
exec build/release/tools/lyr-probe/lyr-probe "$@"
