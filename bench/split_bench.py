"""A model split across two real ggml-rpc-server processes on this host and
the host itself.

1. Each device's planned weights, KV cache and compute buffer against what
   llama-cli -v reports for it, for the 32 M, 200 M and 1.2 B models and
   several splits (-ts, -ngl, context, batch): targets weights within 1%,
   KV exact, compute within 10%.
2. plan() with several devices: the median time of a call (target < 5 ms).
3. Every layout plan() considers, measured with llama-bench --rpc -ts -ngl
   (generation, the median of 3 repetitions, one run at a time): the
   recommended one is the fastest measured or within 5% of it.

Usage: python3 bench/split_bench.py LLAMA_BIN_DIR
The models are those of bench/cost_model.py, kept in ~/.cache/brindlecove/bench-models.
"""

import json
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "scripts"))

import brindlecove  # noqa: E402
import cost_model  # noqa: E402
from llama_rpc import RpcServer, buffer_report  # noqa: E402

MiB = 1 << 20


def accuracy(bin_dir, models, endpoints):
    worst = {"weight": 0.0, "kv": 0.0, "compute": 0.0}
    rows = 0
    for model in models:
        for context, ubatch, ts, ngl in [(4096, 512, "1,1", 99), (1024, 128, "1,1", 99), (4096, 512, "3,1", 99),
                                         (4096, 512, "1,3", 99), (4096, 512, "1,1", 5), (2048, 256, "2,1", 3)]:
            plan = brindlecove.plan(str(model), gpu="cpu", context=context, batch=ubatch,
                                    rpc=[e + "=20GiB" for e in endpoints], tensor_split=ts, gpu_layers=ngl)
            whole = json.loads(plan.to_json())
            layout = whole["split"]["requested"]
            real = buffer_report(bin_dir, model, endpoints, context, ubatch, ts, ngl)
            for i, share in enumerate(layout["shares"]):
                device = "CPU" if i == 0 else f"RPC0[{share['endpoint']}]"
                planned = {"weight": share["weight_bytes"] / MiB, "kv": share["kv_bytes"] / MiB,
                           "compute": share["compute_bytes"] / MiB}
                if i == 0:
                    planned["compute"] -= whole["compute"]["output_bytes"] / MiB
                elif not share["layer_count"]:
                    continue
                for kind in worst:
                    got = real.get((kind, device), 0.0)
                    error = abs(planned[kind] - got) / got if got else (0.0 if planned[kind] < 0.2 else 1.0)
                    worst[kind] = max(worst[kind], error)
                rows += 1
            print(f"  {model.name:22s} -c {context:5d} -ub {ubatch:3d} -ts {ts} -ngl {ngl:2d}: checked", flush=True)
    print(f"per-device figures over {rows} device rows: worst weights {worst['weight']:.2%} (target 1%), "
          f"KV {worst['kv']:.2%} (exact), compute {worst['compute']:.2%} (target 10%)")


def plan_time(model, endpoints):
    rpc = [e + "=20GiB" for e in endpoints]
    brindlecove.plan(str(model), gpu="cpu", rpc=rpc)
    times = []
    for _ in range(30):
        start = time.perf_counter()
        brindlecove.plan(str(model), gpu="cpu", rpc=rpc)
        times.append(time.perf_counter() - start)
    print(f"plan() with 2 RPC devices on {model.name}: median {statistics.median(times) * 1e3:.2f} ms (target < 5 ms)")


def measured_splits(bin_dir, model, endpoints):
    plan = brindlecove.plan(str(model), gpu="cpu", rpc=[e + "=20GiB" for e in endpoints])
    split = json.loads(plan.to_json())["split"]
    layouts = {}
    for layout in [split["llama_default"]] + split["candidates"]:
        key = (layout["gpu_layers"], layout["ts_argument"])
        layouts.setdefault(key, layout)
    measured = {}
    for (ngl, ts), layout in layouts.items():
        args = [str(bin_dir / "llama-bench"), "-m", str(model), "--rpc", ",".join(endpoints), "-ngl", str(ngl),
                "-p", "0", "-n", "32", "-r", "3", "-o", "json"]
        if ts:
            args += ["-ts", ts.replace(",", "/")]
        run = subprocess.run(args, capture_output=True, text=True, timeout=900)
        rows = json.loads(run.stdout) if run.returncode == 0 else []
        measured[(ngl, ts)] = statistics.median(rows[0]["samples_ts"]) if rows else 0.0
        print(f"  -ngl {ngl:2d} -ts {ts or '(default)':6s} {layout['source']:30s} predicted "
              f"{layout['generation_tokens_per_sec']:7.1f}  measured {measured[(ngl, ts)]:7.1f} tokens/s", flush=True)
    best = max(measured.values())
    chosen = split["recommended"]
    got = measured[(chosen["gpu_layers"], chosen["ts_argument"])]
    print(f"recommended ({chosen['source']}) measured {got:.1f} tokens/s, the fastest {best:.1f}: "
          f"{got / best:.1%} of it (target >= 95%)")


def main():
    bin_dir = pathlib.Path(sys.argv[1])
    models = [cost_model.model_files(bin_dir, shape)[t] for shape, t in
              (("small", "F16"), ("medium", "Q4_K_M"), ("large", "Q4_0"))]
    servers = [RpcServer(bin_dir) for _ in range(2)]
    endpoints = [server.endpoint for server in servers]
    try:
        accuracy(bin_dir, models, endpoints)
        plan_time(models[2], endpoints)
        for model in models[:2]:
            measured_splits(bin_dir, model, endpoints)
    finally:
        for server in servers:
            server.stop()


if __name__ == "__main__":
    main()
