"""tune() against an exhaustive measured grid of the same candidates, with the
real llama.cpp on a generated real model:

1. regret: the tuner's winner, measured by the grid, against the grid's best
   (target: within 5% of its tokens/s);
2. cost: the tuner's wall time against the grid's (target: at most half);
3. agreement: the tuner's figure for its winner beside llama-bench run by
   hand on the same file and threads (target: within 10%).

Both sides make their quantized files with llama-quantize and time it; both
run one tool at a time. Nothing else should compete for the machine.

Usage: python3 bench/tune_bench.py LLAMA_CPP_BIN [shape] [prompt gen repetitions]
       (defaults: medium 128 64 3; the smoke run is: tiny 32 16 2)
"""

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


def llama_bench(bin_dir, model, threads, prompt, gen, repetitions):
    run = subprocess.run(
        [str(bin_dir / "llama-bench"), "-m", str(model), "-t", str(threads), "-ngl", "0",
         "-p", str(prompt), "-n", str(gen), "-r", str(repetitions), "-o", "json"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, check=True,
    )
    (tg,) = [row for row in json.loads(run.stdout) if row["n_gen"] > 0 and row["n_prompt"] == 0]
    return tg["avg_ts"], tg["stddev_ts"]


def quantize(bin_dir, source, target, qtype):
    subprocess.run([str(bin_dir / "llama-quantize"), str(source), str(target), qtype],
                   stdin=subprocess.DEVNULL, capture_output=True, check=True)


def exhaustive_grid(bin_dir, model, own_type, candidates, prompt, gen, repetitions, work):
    """Every candidate at full length, its file made first; {(q, t): (tg, sd)} and the wall time."""
    start = time.perf_counter()
    files = {}
    grid = {}
    for q, t in candidates:
        if q not in files:
            files[q] = model if q == own_type else work / f"grid-{q}.gguf"
            if q != own_type:
                quantize(bin_dir, model, files[q], q)
        grid[(q, t)] = llama_bench(bin_dir, files[q], t, prompt, gen, repetitions)
    return grid, time.perf_counter() - start


def main():
    bin_dir = pathlib.Path(sys.argv[1])
    shape = sys.argv[2] if len(sys.argv) > 2 else "medium"
    prompt, gen, repetitions = (int(x) for x in (sys.argv[3:6] if len(sys.argv) > 5 else (128, 64, 3)))
    os.environ["PATH"] = f"{bin_dir}:{os.environ['PATH']}"
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        os.environ["HOME"] = str(scratch)
        model = make_real_model.write(scratch / f"{shape}.gguf", shape, "f16")
        kept = scratch / "kept"
        kept.mkdir()

        saved = os.dup(2)
        log = open(scratch / "stderr.log", "w")
        os.dup2(log.fileno(), 2)
        try:
            start = time.perf_counter()
            report = bc.tune(str(model), prompt_tokens=prompt, gen_tokens=gen, repetitions=repetitions,
                             work_dir=str(kept), keep_files=True, use_cache=False, progress=False)
            tune_wall = time.perf_counter() - start
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            log.close()
        if report.best is None:
            sys.exit(f"tune chose nothing: {report.best_reason}")
        candidates = [(r["quantization"], r["threads"]) for r in report.rows if r["status"] != "skipped"]
        own_type = report.model["type"]

        grid_dir = scratch / "grid"
        grid_dir.mkdir()
        grid, grid_wall = exhaustive_grid(bin_dir, model, own_type, candidates, prompt, gen, repetitions,
                                          grid_dir)

        best = report.best
        chosen = (best["quantization"], best["threads"])
        grid_best = max(grid, key=lambda k: grid[k][0])
        regret = 1 - grid[chosen][0] / grid[grid_best][0]
        cost = tune_wall / grid_wall
        winner_file = model if best["quantization"] == own_type else kept / f"{shape}-{best['quantization']}.gguf"
        by_hand, by_hand_sd = llama_bench(bin_dir, winner_file, best["threads"], prompt, gen, repetitions)
        agreement = abs(best["generation"]["mean"] - by_hand) / by_hand

        full = sum(1 for r in report.rows if r["stage"] == "full")
        print(f"model: {shape} F16 ({make_real_model.parameter_count(shape):,} parameters), "
              f"prompt {prompt}, generation {gen} tokens, {repetitions} repetitions, "
              f"{len(candidates)} candidates ({full} measured in full)")
        print(f"{'':<14}{'tuner':>28}{'exhaustive grid':>28}")
        print(f"{'choice':<14}{chosen[0] + ' t=' + str(chosen[1]):>28}"
              f"{grid_best[0] + ' t=' + str(grid_best[1]):>28}")
        print(f"{'wall time':<14}{tune_wall:>26.1f} s{grid_wall:>26.1f} s")
        print(f"{'tg (grid)':<14}{grid[chosen][0]:>22.1f} tok/s{grid[grid_best][0]:>22.1f} tok/s")
        ok = lambda good: "OK" if good else "MISSED"  # noqa: E731
        print(f"regret     {regret * 100:6.1f} %  (target: at most 5%)      {ok(regret <= 0.05)}")
        print(f"cost       {cost * 100:6.1f} %  of the grid (target: at most 50%) {ok(cost <= 0.5)}")
        print(f"agreement  {agreement * 100:6.1f} %  tuner {best['generation']['mean']:.1f} ± "
              f"{best['generation']['stddev']:.1f} vs llama-bench by hand {by_hand:.1f} ± {by_hand_sd:.1f} "
              f"tok/s (target: within 10%) {ok(agreement <= 0.10)}")


if __name__ == "__main__":
    main()
