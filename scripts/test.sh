#!/usr/bin/env bash
# Sets up a fresh machine, builds every configuration once and runs every test:
#   0. format check of the C++ files, layer check of the engine's includes; front end: lint, type check, unit tests, production
#      build (ui/dist), browser tests
#   1. release build (warnings as errors): unit and end-to-end tests, benchmark smoke run (the
#      Google Benchmark binaries and the desktop program's bench/desktop/desktop_bench.py)
#   2. ASan + UBSan build (clang) without the desktop program: engine and parser tests, then every
#      libFuzzer target of the same build for an equal share of FUZZ_TOTAL_SECONDS (default 240),
#      or FUZZ_SECONDS each when that is set
#   3. ThreadSanitizer build without the desktop program: the engine's and the client's tests
# Every stage sets each option it relies on, so a cache left by another script (scripts/run.sh
# builds in build/run) cannot switch its tests off; ctest fails when it finds no test.
# Debug information is line tables only (-g1): enough for every stack a failure prints, and the
# full form doubled the compile time. The sanitizer stages build only the programs they run.
# Stage times are printed so the CI budget (60 minutes on two cores) stays visible.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
failed=()

stage_start=0
stage() { stage_start=$(date +%s); echo; echo "=== $1"; }
stage_end() { echo "=== $1 took $(( $(date +%s) - stage_start ))s"; }

stage "set-up"
if [ "${SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh; fi
stage_end "set-up"

stage "format check"
# The C++ of every tree (the front end in ui/ has its own linters); prints each drifting line.
mapfile -t cxx_files < <(find engine src platform tests bench tools -type f \
  \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) 2>/dev/null | sort)
if [ ${#cxx_files[@]} -eq 0 ]; then
  echo "no C++ file found"; failed+=(format)
elif ! clang-format --dry-run -Werror "${cxx_files[@]}"; then
  failed+=(format)
else
  echo "${#cxx_files[@]} files formatted"
fi
stage_end "format check"

stage "layer check"
# Includes against the engine's layer order (engine/README.md).
/usr/bin/python3 scripts/check_layers.py || failed+=(layers)
stage_end "layer check"

configure_and_build() {  # dir, cmake args... (later -D options override the defaults here)
  local dir=$1; shift
  mkdir -p "$dir"
  cmake -S "$root" -B "$dir" -G Ninja -DTESSALINE_WERROR=ON -DTESSALINE_TESTS=ON \
    -DTESSALINE_BENCH=OFF -DTESSALINE_FUZZ=OFF -DTESSALINE_SANITIZE= -DTESSALINE_DESKTOP=ON "$@" \
    >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" ${build_targets:+--target $build_targets}
}

run_ctest() {  # name, dir, ctest args...
  local name=$1 dir=$2; shift 2
  if ! ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 --no-tests=error "$@"; then
    failed+=("$name")
  fi
}

stage "front end"
bash scripts/ui.sh test || failed+=("front end")
stage_end "front end"

stage "release build and tests"
configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_BENCH=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
run_ctest release build/release
stage_end "release build and tests"

stage "benchmark smoke run"
benches=0
for b in build/release/bench/lyr_bench_*; do
  [ -x "$b" ] || continue
  benches=$((benches + 1))
  "$b" --benchmark_min_time=0.01 >/dev/null || failed+=("$(basename "$b")")
done
if [ "$benches" -eq 0 ]; then echo "no benchmark was built"; failed+=(bench-smoke); fi
# The desktop program under Xvfb: one start and two pages at rest for two seconds each. It needs
# root (network namespaces, a TUN device) and fails only when the program cannot be driven.
rc=0
/usr/bin/python3 bench/desktop/desktop_bench.py --smoke --program build/release/src/shell/tessaline \
  --probe build/release/tools/lyr-probe/lyr-probe || rc=$?
case $rc in
  0) ;;
  77) echo "desktop benchmark skipped: it needs root" ;;
  *) failed+=(desktop-bench-smoke) ;;
esac
stage_end "benchmark smoke run"

# Sanitizer and fuzz stages cover the engine and the parsers of outside input, not the window.
# One clang build serves ASan/UBSan and libFuzzer (the fuzz targets run under the same
# sanitizers); -O1 keeps the fuzzers fast, and assertions stay on.
stage "ASan/UBSan engine and parser tests"
CC=clang CXX=clang++ build_targets="tests_engine tests_parser fuzz_targets" \
  configure_and_build build/asan-fuzz -DCMAKE_BUILD_TYPE=Debug -DTESSALINE_SANITIZE=address \
  -DTESSALINE_FUZZ=ON -DTESSALINE_DESKTOP=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest asan build/asan-fuzz -L 'engine|parser'
stage_end "ASan/UBSan engine and parser tests"

stage "fuzz targets"
fuzz_targets=()
for f in build/asan-fuzz/tests/fuzz/fuzz_*; do [ -x "$f" ] && fuzz_targets+=("$f"); done
# The stage has a fixed budget (FUZZ_TOTAL_SECONDS, default 240s): the targets run $jobs at a
# time and share it equally (at least 10s each), so adding a target does not lengthen the stage.
# FUZZ_SECONDS, when set, fixes the time per target instead.
fuzz_total=${FUZZ_TOTAL_SECONDS:-240}
fuzz_rounds=$(( (${#fuzz_targets[@]} + jobs - 1) / jobs ))
fuzz_seconds=${FUZZ_SECONDS:-$(( fuzz_total / (fuzz_rounds > 0 ? fuzz_rounds : 1) ))}
[ "$fuzz_seconds" -ge 10 ] || fuzz_seconds=10
echo "${#fuzz_targets[@]} fuzz targets, $jobs at a time, ${fuzz_seconds}s each"
run_fuzzer() {  # binary: runs it on its corpus and seeds; its exit code goes to CORPUS.rc
  local name corpus seeds
  name=$(basename "$1")
  corpus=build/asan-fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=tests/fuzz/seeds/$name
  [ -d "$seeds" ] || seeds=
  local rc=0
  "$1" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$corpus" $seeds >"$corpus.log" 2>&1 || rc=$?
  echo "$rc" >"$corpus.rc"
}
for f in "${fuzz_targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "build/asan-fuzz/corpus/$(basename "$f").rc"
  run_fuzzer "$f" &
done
wait
fuzzers=0
for f in "${fuzz_targets[@]}"; do
  fuzzers=$((fuzzers + 1))
  name=$(basename "$f")
  corpus=build/asan-fuzz/corpus/$name
  echo "--- $name"
  if [ "$(cat "$corpus.rc" 2>/dev/null)" != 0 ]; then
    tail -n 60 "$corpus.log"
    failed+=("$name")
  else
    grep -E 'stat::number_of_executed_units' "$corpus.log" || true
  fi
done
if [ "$fuzzers" -eq 0 ]; then echo "no fuzz target was built"; failed+=(fuzz); fi
stage_end "fuzz targets"

# The engine's threads, and the client's: run time, engine manager and its callback state,
# runtime state, settings, updates, the notification server, the commands (label client; the
# engine manager's namespace scenarios carry it too). The window's tests need the desktop program
# and stay in the release stage.
stage "ThreadSanitizer engine and client tests"
build_targets="tests_engine tests_client" configure_and_build build/tsan \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_SANITIZE=thread -DTESSALINE_DESKTOP=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp \
  run_ctest tsan build/tsan -L 'engine|client'
stage_end "ThreadSanitizer engine and client tests"

echo
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
