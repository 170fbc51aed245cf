#!/usr/bin/env bash
# Every benchmark, one table each: model readers, Bayesian search, the
# measured fallback's scheduling, a whole optimize() call, and the fallback
# against the real llama.cpp, and tune() against an exhaustive grid.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup_env.sh"
setup_all
cd "$ROOT"

build="$ROOT/build/bench"
cmake -S "$ROOT" -B "$build" -DBRINDLECOVE_BENCH=ON -DCMAKE_BUILD_TYPE=Release \
  -DPython3_EXECUTABLE="$VENV/bin/python3" -DBRINDLECOVE_MODULE_DIR="$build/module" >/dev/null
cmake --build "$build" --target bayes_bench fallback_bench plan_bench -j "$(nproc)" >/dev/null

echo "== Model readers =="
"$ROOT/bench/run_model_bench.sh"
echo
echo "== Bayesian search (target: well under 1 ms) =="
"$build/bench/bayes_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
echo
echo "== Fallback scheduling: 10 candidates x 1 s, one at a time (ideal 10 s, target within 5%) =="
"$build/bench/fallback_bench"
echo
echo "== optimize() =="
python3 "$ROOT/bench/optimize_bench.py"
echo
echo "== The measured fallback against the real llama.cpp =="
ensure_llama_cpp
# The medium shape: on the tiny one llama-cli's own per-token overhead (its
# chat server and sampling, about 0.15 ms) outweighs the model and the
# comparison says more about llama-cli than about the measurement.
python3 "$ROOT/bench/real_fallback_bench.py" "$BRINDLECOVE_LLAMA_CPP_BIN" medium
echo
echo "== The cost model against llama-bench (32 M, 200 M and 1.2 B parameters; targets: generation within 20%, prompt within 30%, tau >= 0.8, probe < 0.5 s, optimize < 20 ms) =="
python3 "$ROOT/bench/cost_model.py" "$BRINDLECOVE_LLAMA_CPP_BIN"
echo
echo "== tune() against an exhaustive grid with the real llama.cpp (regret, cost, agreement) =="
python3 "$ROOT/bench/tune_bench.py" "$BRINDLECOVE_LLAMA_CPP_BIN" medium
echo
echo "== Memory plan speed: 8B-shaped header (target: under 2 ms and under 2x the one-pread read) =="
BRINDLECOVE_BENCH_DATA="$build/data" "$build/bench/plan_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
echo
echo "== Memory plan against the real llama.cpp (weights 1%, KV exact, compute 10%, total 10% of RSS) =="
python3 "$ROOT/bench/plan_accuracy.py" "$BRINDLECOVE_LLAMA_CPP_BIN" "$build/plan-models"
echo
echo "== A split across two ggml-rpc-server processes (per-device weights 1%, KV exact, compute 10%; plan < 5 ms; the recommended split within 5% of the fastest measured) =="
python3 "$ROOT/bench/split_bench.py" "$BRINDLECOVE_LLAMA_CPP_BIN"
