"""optimize() with a latency limit against the real llama.cpp: a limit the
real tool meets with room to spare is answered from the cost model, without
the measured fallback; one the real tool misses runs the fallback.

The configuration optimize() answers without a limit is measured with
llama-bench (tg, the median of its repetitions) on the cached bench model of
that type and thread count; its latency L sets two limits:
- met:    L / 0.7, which the real tool meets by 30%: answered without the fallback;
- missed: L * 0.7, which the real tool misses by 30%: the fallback runs.

Usage: python3 bench/latency_limit.py LLAMA_BIN_DIR [SHAPE]   (default: medium, about 200 M parameters)
The models are those of bench/cost_model.py (~/.cache/brindlecove/bench-models).
A fresh home: no earlier measurement calibrates the prediction. Nothing else
should compete for the machine.
"""

import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import cost_model  # noqa: E402

FALLBACK_LINE = "falling back to cartesian search"
MARGIN = 0.7


def llama_bench_latency_ms(bin_dir, model, threads, tokens=50, repetitions=3):
    out = subprocess.run(
        [str(bin_dir / "llama-bench"), "-m", str(model), "-t", str(threads), "-p", "0", "-n", str(tokens),
         "-r", str(repetitions), "-o", "json"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, check=True).stdout
    return 1000.0 / statistics.median(json.loads(out)[0]["samples_ts"])


def optimize_quietly(bc, model, limit, log_path):
    """optimize() with its stderr in a file: the result (or the error text),
    whether the fallback ran, and the wall time."""
    saved = os.dup(2)
    with open(log_path, "w") as log:
        os.dup2(log.fileno(), 2)
        try:
            start = time.perf_counter()
            try:
                result, error = bc.optimize(str(model), "gguf", gpu="cpu", max_latency_ms=limit,
                                            use_cache=False, output_path=f"{log_path}.gguf"), None
            except RuntimeError as e:
                result, error = None, str(e).splitlines()[0]
            wall = time.perf_counter() - start
        finally:
            os.dup2(saved, 2)
            os.close(saved)
    fallback = any(FALLBACK_LINE in line for line in pathlib.Path(log_path).read_text().splitlines())
    return result, error, fallback, wall


def describe(result, error):
    if result is None:
        return f"no answer: {error}"
    source = {True: "measured", False: "predicted", None: "cached"}[result.measured]
    return (f"{result.runtime} {result.quantization} threads={result.threads}: "
            f"{result.latency_ms:.1f} ms/token ({source})")


def main():
    bin_dir = pathlib.Path(sys.argv[1])
    shape = sys.argv[2] if len(sys.argv) > 2 else "medium"
    files = cost_model.model_files(bin_dir, shape)
    os.environ["PATH"] = f"{bin_dir}:{os.environ['PATH']}"
    work = tempfile.mkdtemp(prefix="brindlecove-bench-limit-")
    try:
        run(bin_dir, shape, files, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(bin_dir, shape, files, work):
    os.environ["HOME"] = work
    os.environ.pop("BRINDLECOVE_MACHINE_SPEED", None)
    import brindlecove as bc

    model = files["F16"]
    answer, error, _, _ = optimize_quietly(bc, model, None, os.path.join(work, "no-limit.log"))
    if answer is None:
        sys.exit(f"optimize() without a limit failed: {error}")
    latency = llama_bench_latency_ms(bin_dir, files[answer.quantization], answer.threads)
    print(f"model: {shape} F16 ({model.stat().st_size / 2**20:,.0f} MiB)")
    # Other work on the machine slows the reference run and the fallback's
    # alike, and the limits below then say nothing: the probe says whether it saw any.
    if json.loads(bc.machine_speed())["disturbed"]:
        print("warning: other work kept the cores busy during the speed probe: the figures are not sound")
    print(f"answer without a limit: {describe(answer, None)}")
    print(f"llama-bench tg50 of that configuration: {latency:.1f} ms/token")
    print()
    print(f"{'case':<8} {'limit ms':>9} {'fallback':>9} {'wall s':>7} {'target':>7}  answer")
    failures = 0
    for case, limit, wanted in (("met", latency / MARGIN, False), ("missed", latency * MARGIN, True)):
        result, error, fallback, wall = optimize_quietly(bc, model, limit, os.path.join(work, f"{case}.log"))
        ok = fallback == wanted
        failures += not ok
        print(f"{case:<8} {limit:>9.1f} {'ran' if fallback else 'no':>9} {wall:>7.1f} "
              f"{'ok' if ok else 'MISSED':>7}  {describe(result, error)}", flush=True)
    print()
    print("targets: the met limit answered without the fallback, the missed one ran it: "
          + ("both hold" if failures == 0 else f"{failures} of 2 missed"))


if __name__ == "__main__":
    main()
