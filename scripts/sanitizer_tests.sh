#!/usr/bin/env bash
# The C++ libraries and their GoogleTest suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan), then run; any report fails the run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"
ensure_packages
ensure_venv
build="$ROOT/build/asan"
log="$build/last-build.log"
mkdir -p "$build"
if ! { cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DBRINDLECOVE_SANITIZE=ON \
    -DPython3_EXECUTABLE="$VENV/bin/python3" -DBRINDLECOVE_MODULE_DIR="$build/module" &&
    cmake --build "$build" -j "$(nproc)" --target cpp_tests; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "[sanitizers] build failed (log: $log)" >&2
  exit 1
fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
