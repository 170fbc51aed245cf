#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each one for
# FUZZ_SECONDS (default 60) from its checked-in seeds (fuzz/corpus/<name>/)
# and what earlier runs found (build/fuzz/corpus/<name>/). Names given as
# arguments ("gguf_reader", ...) choose targets; the default is all of them.
# Prints per target the runs, the coverage (libFuzzer's edge count "cov" and
# feature count "ft") and the peak memory; fails on the first broken promise
# (crash, sanitizer report, leak, timeout) and says where the input is.
#
# Compiler: libstdc++ 12's <expected> needs conditionally trivial special
# member functions, which clang implements from version 16 on; clang 16 to 18
# still announce the older concepts level, so the macro is raised for them.
# Set CXX to choose a compiler yourself.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds="${FUZZ_SECONDS:-60}"

clang_major() { "$1" --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n1; }

cxx="${CXX:-}"
if [[ -z "$cxx" ]] && ! command -v clang++-16 >/dev/null 2>&1; then
  sudo=""; [[ "$(id -u)" -ne 0 ]] && sudo="sudo"
  echo "fuzz/run.sh: installing clang-16 and its fuzzer runtime" >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang-16 libclang-rt-16-dev >&2 || true
fi
if [[ -z "$cxx" ]]; then
  for candidate in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
    if command -v "$candidate" >/dev/null 2>&1; then
      major=$(clang_major "$candidate")
      if [[ -n "$major" && "$major" -ge 16 ]]; then cxx="$candidate"; break; fi
    fi
  done
fi
major=$([[ -n "$cxx" ]] && clang_major "$cxx" || true)
if [[ -z "$cxx" || -z "$major" || "$major" -lt 16 ]]; then
  found=$(clang_major "${cxx:-clang++}" || true)
  echo "fuzz/run.sh: NOT RUN: no usable clang found (${cxx:-clang++} is ${found:+clang }${found:-not clang, or missing})." >&2
  echo "  clang 14 and 15 cannot compile std::expected from libstdc++ 12 (it needs" >&2
  echo "  conditionally trivial special members, P0848, implemented in clang 16)." >&2
  echo "  Install one: apt-get install clang-16 libclang-rt-16-dev" >&2
  exit 2
fi
cc="${cxx/clang++/clang}"

if [[ $# -gt 0 ]]; then
  names=("$@")
else
  names=()
  for source in "$root"/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    names+=("$name")
  done
fi

log="$build/last-build.log"
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -DBRINDLECOVE_FUZZ=ON \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L" &&
    cmake --build "$build" -j "$(nproc)" --target "${names[@]/%/_fuzz}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "fuzz/run.sh: build failed (log: $log)" >&2
  exit 1
fi
echo "fuzz/run.sh: $cxx (clang $major), ${seconds}s per target"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for name in "${names[@]}"; do
  seeds="$root/fuzz/corpus/$name"
  work="$build/corpus/$name"
  artifacts="$build/artifacts/$name/"
  run_log="$build/$name.log"
  mkdir -p "$work" "$artifacts"
  if ! "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "$seeds" 2>"$run_log"; then
    status=1
    tail -n 40 "$run_log" >&2
    echo "FAILED: $name (log: $run_log); the input is in $artifacts." >&2
    echo "  Fix the fault, then add the input to fuzz/corpus/$name/ so the replay test keeps it." >&2
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run_log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$run_log")
  done_line=$(grep -E '^#[0-9]+' "$run_log" | tail -n1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corpus=$(find "$work" -type f | wc -l)
  printf '%-18s runs %9s  cov %5s  ft %6s  corpus %5s  peak %s MB\n' \
    "$name" "$runs" "$cov" "$ft" "$corpus" "$rss"
done
exit "$status"
