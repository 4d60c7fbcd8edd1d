#!/usr/bin/env bash
# Sets up a fresh machine, builds the program and runs it. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh; fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_BENCH=OFF \
  -DTESSALINE_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
probe=build/release/tools/lyr-probe/lyr-probe
if [ ! -x "$probe" ]; then
  echo "built the engine libraries; the engine's test driver (lyr-probe) is not part of this tree yet"
  exit 0
fi
exec "$probe" "$@"
