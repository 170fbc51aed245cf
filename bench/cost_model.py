"""The cost model against the real llama.cpp.

For generated llama-shaped models of three sizes (about 32 M, 200 M and
1.2 B parameters) in F16, Q8_0, Q4_K_M and Q4_0, at 1 and 2 threads: the
generation and prompt speed plan() predicts beside llama-bench's tg and pp
(the median of its repetitions), one run at a time; the Kendall tau between
the predicted and the measured order of every configuration of a model (the
fallback grid's question: which is fastest); the probe's time and the time
of optimize() without a limit on a kept profile.

Targets: generation within 20%, prompt within 30%, tau >= 0.8, probe
< 0.5 s, optimize < 20 ms.

Usage: python3 bench/cost_model.py LLAMA_BIN_DIR [SHAPE ...]   (default: small medium large)
The models are made once and kept in ~/.cache/brindlecove/bench-models.
Measured figures are also written to build/cost_model_runs.json (not tracked), for fitting.
"""

import itertools
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))

import make_real_model  # noqa: E402

TYPES = ("F16", "Q8_0", "Q4_K_M", "Q4_0")
THREADS = (1, 2)
PROMPT, GEN, REPS = 64, 32, 3
# Loading the model is the only single-threaded part of a run.
UNDISTURBED_SHARE, TRIES = 0.8, 3
CACHE = pathlib.Path(os.environ.get("XDG_CACHE_HOME", pathlib.Path.home() / ".cache")) / "brindlecove" / "bench-models"


def model_files(bin_dir, shape):
    CACHE.mkdir(parents=True, exist_ok=True)
    files = {}
    source = CACHE / f"{shape}-F16.gguf"
    if not source.exists():
        print(f"# writing the {shape} model", file=sys.stderr, flush=True)
        partial = source.with_suffix(".partial")
        make_real_model.write(partial, shape, "f16")
        partial.rename(source)
    files["F16"] = source
    for t in TYPES[1:]:
        target = CACHE / f"{shape}-{t}.gguf"
        if not target.exists():
            print(f"# quantizing the {shape} model to {t}", file=sys.stderr, flush=True)
            partial = target.with_suffix(".partial")
            subprocess.run([str(bin_dir / "llama-quantize"), str(source), str(partial), t],
                           check=True, capture_output=True)
            partial.rename(target)
        files[t] = target
    return files


def bench_once(bin_dir, model, threads):
    """llama-bench's figures, and the share of the CPU it asked for that it got."""
    started = time.perf_counter()
    child = subprocess.Popen(
        [str(bin_dir / "llama-bench"), "-m", str(model), "-t", str(threads), "-p", str(PROMPT), "-n", str(GEN),
         "-r", str(REPS), "-o", "json"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise RuntimeError(f"llama-bench failed on {model} ({child.returncode})")
    wall = time.perf_counter() - started
    share = (usage.ru_utime + usage.ru_stime) / (wall * min(threads, os.cpu_count() or 1))
    figures = {}
    for row in json.loads(out):
        key = "pp" if row["n_gen"] == 0 else "tg"
        figures[key] = statistics.median(row["samples_ts"])
    return figures, share


def bench(bin_dir, model, threads):
    """A run that got much less CPU than it asked for was disturbed by other
    work: it is measured again, and the best-fed run is kept and flagged."""
    best = None
    for _ in range(TRIES):
        figures, share = bench_once(bin_dir, model, threads)
        if best is None or share > best[1]:
            best = (figures, share)
        if share >= UNDISTURBED_SHARE:
            break
    figures, share = best
    figures["disturbed"] = share < UNDISTURBED_SHARE
    figures["cpu_share"] = share
    return figures


def kendall_tau(a, b):
    concordant = discordant = 0
    for i, j in itertools.combinations(range(len(a)), 2):
        s = (a[i] - a[j]) * (b[i] - b[j])
        concordant += s > 0
        discordant += s < 0
    pairs = concordant + discordant
    return (concordant - discordant) / pairs if pairs else 1.0


def main():
    bin_dir = pathlib.Path(sys.argv[1])
    shapes = sys.argv[2:] or ["small", "medium", "large"]
    os.environ["PATH"] = f"{bin_dir}:{os.environ['PATH']}"
    home = tempfile.mkdtemp(prefix="brindlecove-bench-home-")
    os.environ["HOME"] = home  # no measured run calibrates what is being checked
    os.environ.pop("BRINDLECOVE_MACHINE_SPEED", None)
    import brindlecove as bc

    started = time.perf_counter()
    speed = json.loads(bc.machine_speed(refresh=True))
    probe_seconds = speed["probe_seconds"]
    print(f"probe: {probe_seconds:.3f} s (target < 0.5 s), wall {time.perf_counter() - started:.3f} s, "
          f"disturbed={speed['disturbed']}")
    for p in speed["points"]:
        print(f"  {p['threads']} thread(s): read {p['read_bytes_per_sec'] / 1e9:.2f} GB/s, "
              f"multiply-add {p['flops_per_sec'] / 1e9:.1f} GFLOP/s")

    records = []
    print()
    print(f"{'model':<8} {'type':<7} {'t':>2} {'tg pred':>9} {'tg meas':>9} {'err':>7} "
          f"{'pp pred':>9} {'pp meas':>9} {'err':>7}")
    for shape in shapes:
        files = model_files(bin_dir, shape)
        predicted, measured = [], []
        for t, threads in itertools.product(TYPES, THREADS):
            plan = json.loads(bc.plan(str(files[t]), gpu="cpu", threads=threads).to_json())
            row = next(q for q in plan["quantizations"] if q["is_source"])
            got = bench(bin_dir, files[t], threads)
            tg_err = row["generation_tokens_per_sec"] / got["tg"] - 1
            pp_err = row["prompt_tokens_per_sec"] / got["pp"] - 1
            print(f"{shape:<8} {t:<7} {threads:>2} {row['generation_tokens_per_sec']:>9.1f} {got['tg']:>9.1f} "
                  f"{tg_err:>+7.1%} {row['prompt_tokens_per_sec']:>9.1f} {got['pp']:>9.1f} {pp_err:>+7.1%}"
                  f"{'  disturbed (CPU share %.2f)' % got['cpu_share'] if got['disturbed'] else ''}",
                  flush=True)
            predicted.append(row["generation_tokens_per_sec"])
            measured.append(got["tg"])
            weights = plan["quantizations"][[q["is_source"] for q in plan["quantizations"]].index(True)]
            records.append({
                "shape": shape, "type": t, "threads": threads,
                "weight_bytes": weights["weight_bytes"] - plan["weights"]["token_embedding_bytes"],
                "layers": len(plan["weights"]["layer_bytes"]),
                "parameters": plan["parameter_count"],
                "predicted_tg": row["generation_tokens_per_sec"], "measured_tg": got["tg"],
                "predicted_pp": row["prompt_tokens_per_sec"], "measured_pp": got["pp"],
                "cpu_share": got["cpu_share"], "disturbed": got["disturbed"],
            })
        print(f"{shape:<8} Kendall tau of the {len(predicted)} configurations' order: "
              f"{kendall_tau(predicted, measured):.2f} (target >= 0.8)")

    tg_ok = sum(abs(r["predicted_tg"] / r["measured_tg"] - 1) <= 0.2 for r in records)
    pp_ok = sum(abs(r["predicted_pp"] / r["measured_pp"] - 1) <= 0.3 for r in records)
    print(f"\ngeneration within 20%: {tg_ok}/{len(records)}; prompt within 30%: {pp_ok}/{len(records)}")
    (ROOT / "build").mkdir(exist_ok=True)
    (ROOT / "build" / "cost_model_runs.json").write_text(json.dumps({"speed": speed, "runs": records}, indent=1))

    # optimize() without a limit on the kept profile (the probe above kept it);
    # without llama-quantize on PATH, so that only the decision is timed.
    model = str(model_files(bin_dir, shapes[0])["F16"])
    os.environ["PATH"] = os.environ["PATH"].split(":", 1)[1]
    times = []
    for _ in range(20):
        t0 = time.perf_counter()
        bc.optimize(model, "gguf", gpu="cpu", use_cache=False)
        times.append(time.perf_counter() - t0)
    print(f"optimize() without a limit, kept profile: median {statistics.median(times) * 1000:.1f} ms "
          f"(target < 20 ms)")


if __name__ == "__main__":
    main()
