"""The measured fallback against the real llama.cpp: optimize() on a real
generated model with a latency limit that forces the fallback, its wall time,
and the tokens/s it measured for the chosen configuration beside llama-bench's
tg figure for the same file and threads. Target: within 15%.

Usage: python3 bench/real_fallback_bench.py LLAMA_CPP_BIN [shape]
Runs one tool at a time; nothing else should compete for the machine."""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
import make_real_model  # noqa: E402

import brindlecove as bc  # noqa: E402


def llama_bench_tg(bin_dir, model, threads, tokens=50, repetitions=5):
    run = subprocess.run(
        [str(bin_dir / "llama-bench"), "-m", model, "-t", str(threads), "-p", "0", "-n", str(tokens),
         "-r", str(repetitions), "-o", "json"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, check=True,
    )
    row = json.loads(run.stdout)[0]
    return row["avg_ts"], row["stddev_ts"]


def main():
    bin_dir = pathlib.Path(sys.argv[1])
    shape = sys.argv[2] if len(sys.argv) > 2 else "tiny"
    os.environ["PATH"] = f"{bin_dir}:{os.environ['PATH']}"
    with tempfile.TemporaryDirectory() as work:
        os.environ["HOME"] = work
        model = str(make_real_model.write(pathlib.Path(work) / f"{shape}.gguf", shape, "f32"))
        limit = 1000.0 / (bc.profile_hardware().cpu_cores * 3.0) / 2
        saved = os.dup(2)
        log = open(pathlib.Path(work) / "stderr.log", "w")
        os.dup2(log.fileno(), 2)
        try:
            start = time.perf_counter()
            result = bc.optimize(model, "gguf", gpu="cpu", max_latency_ms=limit, use_cache=False)
            wall = time.perf_counter() - start
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            log.close()
        measured = result.tokens_per_sec
        tg, tg_sd = llama_bench_tg(bin_dir, result.output_path, result.threads)
        gap = abs(measured - tg) / tg * 100
        print(f"model: {shape} F32 ({make_real_model.parameter_count(shape):,} parameters), "
              f"limit {limit:.1f} ms")
        print(f"{'fallback wall time':<34} {wall:8.1f} s")
        print(f"{'chosen':<34} {result.runtime} {result.quantization} threads={result.threads}")
        print(f"{'fallback measured (llama-cli)':<34} {measured:8.1f} tokens/s")
        print(f"{'llama-bench tg50, same file/threads':<34} {tg:8.1f} ± {tg_sd:.1f} tokens/s")
        print(f"{'difference':<34} {gap:8.1f} %  (target: within 15%) {'OK' if gap <= 15 else 'MISSED'}")


if __name__ == "__main__":
    main()
