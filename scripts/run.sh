#!/usr/bin/env bash
# Sets up a fresh machine, builds the desktop program and runs it (as root: it makes a TUN device).
#   VEK_SERVER_URL set   the program against that config server (TESSALINE_DEMO=0 without it:
#                        against the operator's server built into the program)
#   otherwise            a local demo network of the tests' own servers in network namespaces
#                        (config server with three servers, relay server, one peer engine), and
#                        the program in its own namespace pointed at it
#   with a display       the window opens; closing the program stops the demo network
#   without a display    the program runs under Xvfb and is walked through first start, connect
#                        and peers; a screenshot per page goes to the folder it prints, and it
#                        prints the virtual address, the peer and its latency
# Everything it starts is ended by its own id, also on Ctrl-C. SKIP_SETUP=1 skips the package
# set-up. Arguments go to the program (in the modes that start it directly).
set -euo pipefail
cd "$(dirname "$0")/.."
# setup.sh also installs Node.js and the front end's npm packages.
if [ "${SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh; fi
# The page is built into the program: build it first when it is missing.
if [ ! -f ui/dist/index.html ] || [ "${SKIP_SETUP:-0}" != 1 ]; then bash scripts/ui.sh build; fi
# Its own build folder: the test script's build/release keeps its tests and benchmarks.
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_BENCH=OFF \
  -DTESSALINE_TESTS=OFF -DTESSALINE_FUZZ=OFF -DTESSALINE_SANITIZE= >/dev/null
cmake --build build/run -j "$(nproc)" --target tessaline lyr-probe
program=$PWD/build/run/src/shell/tessaline
probe=$PWD/build/run/tools/lyr-probe/lyr-probe

if [ -n "${VEK_SERVER_URL:-}" ] || [ "${TESSALINE_DEMO:-1}" = 0 ]; then
  echo "running against ${VEK_SERVER_URL:-the built-in config server}"
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then exec "$program" "$@"; fi
  # No display: a virtual one and a private session bus, both ended with the program.
  echo "no display: the window runs on a virtual display (Xvfb)"
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$program" "$@"
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec /usr/bin/python3 scripts/run_demo.py --program "$program" --probe "$probe" --display
fi
shots=$PWD/build/run/screenshots-$(date +%Y%m%d-%H%M%S)
exec /usr/bin/python3 scripts/run_demo.py --program "$program" --probe "$probe" --shots "$shots"
