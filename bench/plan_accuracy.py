"""The memory plan against the real llama.cpp: for generated llama models
(tiny and a few hundred MB) in F16, Q8_0 and Q4_K_M at two contexts, the
plan's weights, KV cache and compute buffer beside what llama-cli -v prints,
and its whole CPU figure beside the peak RSS of that llama-cli run (wait4).
The estimate optimize() uses today is shown beside it.

Targets: weights within 1%, KV exact, compute within 10%, total within 10%.
Usage: python3 bench/plan_accuracy.py LLAMA_BIN_DIR WORK_DIR
"""

import json
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))

import make_real_model  # noqa: E402
from brindlecove import analyze_model, plan  # noqa: E402

MIB = 2**20
FACTOR = {"F16": 1.0, "Q8_0": 0.5, "Q4_K_M": 0.25}


# The child's peak RSS from wait4. A child's peak includes the image it was
# forked from, so it is started by a bare interpreter, not by this process
# with brindlecove and numpy loaded.
_MEASURE = r"""
import os, sys
err = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
null = os.open(os.devnull, os.O_RDWR)
pid = os.posix_spawn(sys.argv[2], sys.argv[2:], os.environ,
                     file_actions=[(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1),
                                   (os.POSIX_SPAWN_DUP2, err, 2)])
_, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
"""


def run_cli(cli, model, context, work):
    log = work / "llama-cli.stderr"
    out = subprocess.run([sys.executable, "-S", "-c", _MEASURE, str(log), str(cli), "-m", model, "-p", "hello",
                          "-n", "4", "-c", str(context), "-t", "1", "-v", "-st"],
                         capture_output=True, text=True, check=True).stdout.split()
    err = log.read_text("utf-8", "replace")
    if out[0] != "0":
        raise SystemExit(f"llama-cli failed on {model}:\n{err[-2000:]}")
    buffers = sum(float(v) for v in re.findall(r"load_tensors:\s+\S+ model buffer size =\s+([\d.]+) MiB", err))
    kv = float(re.findall(r"KV buffer size =\s+([\d.]+) MiB", err)[-1])
    compute = float(re.findall(r"compute buffer size =\s+([\d.]+) MiB", err)[-1])
    return buffers, kv, compute, int(out[1]) / 1024


def models(bin_dir, work):
    for shape in ("tiny", "medium"):
        f16 = work / f"{shape}-F16.gguf"
        if not f16.exists():
            make_real_model.write(f16, shape, "f16")
        yield shape, "F16", str(f16)
        for q in ("Q8_0", "Q4_K_M"):
            out = work / f"{shape}-{q}.gguf"
            if not out.exists():
                subprocess.run([str(bin_dir / "llama-quantize"), str(f16), str(out), q], check=True,
                               capture_output=True)
            yield shape, q, str(out)


def main():
    bin_dir, work = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    work.mkdir(parents=True, exist_ok=True)
    head = (f"{'model':<14}{'ctx':>6} | {'weights plan/llama':>20} | {'KV plan/llama':>16} | "
            f"{'compute plan/llama':>20} | {'total plan/RSS':>18} | {'optimize() estimate':>20}")
    print(head)
    print("-" * len(head))
    for shape, q, path in models(bin_dir, work):
        info = analyze_model(path)
        for context in (512, 4096):
            weights, kv, compute, rss = run_cli(bin_dir / "llama-cli", path, context, work)
            doc = json.loads(plan(path, gpu="cpu", context=context).to_json())
            pw, pk = doc["weights"]["total_bytes"] / MIB, doc["kv"]["bytes"] / MIB
            pc, pt = doc["compute"]["bytes"] / MIB, doc["cpu_total_bytes"] / MIB
            estimate = int(info["memory_footprint_mb"] * FACTOR[q]) + int(info["kv_cache_size_mb"] or 0)
            print(f"{shape + ' ' + q:<14}{context:>6} | {pw:>8.2f} / {weights:>8.2f} | {pk:>6.2f} / {kv:>6.2f} | "
                  f"{pc:>8.2f} / {compute:>8.2f} | {pt:>7.1f} / {rss:>7.1f} | {estimate:>10} MB")


if __name__ == "__main__":
    main()
