"""Writes the seed corpus of every fuzz target into fuzz/corpus/<name>/.

The seeds are checked in; run this again only to change them. Each seed is
a small, realistic input: a header our writer or python3-onnx produced, a
reply a runner gives, a report a tool prints. Inputs that once broke a
promise are added beside them by hand (named crash-*, timeout-*, ...) and
are never rewritten here.
"""

import json
import pathlib
import struct
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))
sys.path.insert(0, str(ROOT / "tests" / "python"))

import gguf_writer as g  # noqa: E402

CORPUS = ROOT / "fuzz" / "corpus"


def put(target, name, data):
    directory = CORPUS / target
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_bytes(data.encode() if isinstance(data, str) else data)


def tensor_info(name, dims, ggml_type, offset):
    return g.string(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims) + struct.pack(
        "<IQ", ggml_type, offset)


def gguf_seeds():
    kvs = g.llama_kvs(blocks=2, context=4096, embedding=64, ffn=256, heads=4, heads_kv=2, file_type=15)
    kvs += [
        ("general.alignment", g.UINT32, 32),
        ("llama.attention.key_length", g.UINT32, 16),
        ("llama.attention.value_length", g.UINT32, 16),
        ("llama.rope.freq_base", g.FLOAT32, 10000.0),
        ("tokenizer.ggml.tokens", g.ARRAY, (g.STRING, ["<s>", "</s>", "a", ""])),
        ("tokenizer.ggml.scores", g.ARRAY, (g.FLOAT32, [0.0, -1.0, -2.0, -3.0])),
        ("x.nested", g.ARRAY, (g.ARRAY, [(g.UINT8, [1, 2]), (g.INT64, [-1])])),
        ("x.flag", g.BOOL, True),
        ("x.f64", g.FLOAT64, 1.5),
    ]
    tensors = [("token_embd.weight", [64, 4], 0), ("blk.0.attn_q.weight", [64, 64], 12),
               ("blk.0.ffn_up.weight", [64, 256], 14), ("output_norm.weight", [64], 0)]
    infos = b"".join(tensor_info(n, d, t, i * 4096) for i, (n, d, t) in enumerate(tensors))
    put("gguf_reader", "llama-tensors.gguf", g.gguf_bytes(kvs, tensor_count=len(tensors), tensors=infos))
    put("gguf_reader", "no-tensors.gguf", g.gguf_bytes(g.llama_kvs(params=8030261248)))
    # Version 1 counts and lengths are 32-bit.
    v1 = b"GGUF" + struct.pack("<III", 1, 0, 1) + struct.pack("<I", 17) + b"llama.block_count" + struct.pack(
        "<II", g.UINT32, 32)
    put("gguf_reader", "v1.gguf", v1)
    # Per-layer head counts, a mixture of experts, a recurrent state.
    layered = [
        ("general.architecture", g.STRING, "granite"),
        ("granite.block_count", g.UINT32, 3),
        ("granite.attention.head_count", g.ARRAY, (g.UINT32, [8, 8, 0])),
        ("granite.attention.head_count_kv", g.ARRAY, (g.INT32, [2, 2, 0])),
        ("granite.expert_count", g.UINT32, 8),
        ("granite.expert_used_count", g.UINT32, 2),
        ("granite.ssm.state_size", g.UINT64, 16),
        ("granite.attention.sliding_window", g.UINT32, 4096),
        ("granite.attention.kv_lora_rank", g.UINT16, 512),
    ]
    put("gguf_reader", "per-layer.gguf", g.gguf_bytes(layered))
    # Larger than the file reader's 64 KiB buffer: its refills are read too.
    vocab = [f"tok{i}" for i in range(4600)]
    big = g.llama_kvs(blocks=1) + [("tokenizer.ggml.tokens", g.ARRAY, (g.STRING, vocab))]
    put("gguf_reader", "vocabulary-past-the-buffer.gguf",
        g.gguf_bytes(big, tensor_count=1, tensors=tensor_info("token_embd.weight", [16, 4600], 1, 0)))


def onnx_seeds():
    import os
    import tempfile

    import onnx
    from onnx import TensorProto, helper

    import onnx_fixtures

    with tempfile.TemporaryDirectory() as tmp:
        onnx_fixtures.write_fixtures(tmp)
        for name in sorted(os.listdir(tmp)):
            data = pathlib.Path(tmp, name).read_bytes()
            if name.endswith(".onnx") and len(data) < 80_000:
                put("onnx_reader", name, data)
    # Weights past the file reader's 64 KiB buffer, then nodes to read.
    weights = helper.make_tensor("w", TensorProto.FLOAT, [128, 130], b"\0" * (128 * 130 * 4), raw=True)
    nodes = [helper.make_node("Identity", ["w" if i == 0 else f"t{i}"], [f"t{i + 1}"]) for i in range(20)]
    graph = helper.make_graph(nodes, "past-the-buffer", [], [helper.make_tensor_value_info("t20", TensorProto.FLOAT, [128, 130])],
                              initializer=[weights])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    put("onnx_reader", "weights-past-the-buffer.onnx", model.SerializeToString())


def json_seeds():
    result = {
        "config": {"runtime": "LlamaCpp", "quantization": "Q4_K_M", "threads": 8, "batch_size": 512,
                   "gpu_layers": 0},
        "metrics": {"tokens_per_sec": 41.5, "latency_ms": 24.096385542168676, "peak_memory_mb": 4920},
    }
    entry = {"result": result, "model_path": "/models/llama \u6a21\u578b.gguf", "created_at": 1718000000}
    put("cache_file", "entry.json", json.dumps(entry, separators=(",", ":"), ensure_ascii=False))
    gpu = dict(result, config=dict(result["config"], runtime="TensorRT", quantization="F16", gpu_layers=99))
    put("cache_file", "entry-indented.json", json.dumps({"result": gpu, "model_path": "m", "created_at": 0}, indent=2) + "\n")
    put("cache_file", "result-only.json", json.dumps(result))

    put("onnx_reply", "figures.json", '{"tokens_per_sec": 12.5, "latency_ms": 80.0, "peak_memory_mb": 512}\n')
    put("onnx_reply", "error.json", '{"error": "required Python package not installed: onnxruntime (pip install onnxruntime)"}')
    put("vllm_report", "report.json", '{"tokens": 50, "elapsed_s": 1.25, "tps": 40.0}\n')
    put("vllm_report", "noise-before.txt", 'INFO 06-10 loading\n{"tokens": 5, "elapsed_s": 1, "tps": 5}')
    put("conversion_reply", "output.json", '{"output_path": "/models/out.onnx"}\n')
    put("conversion_reply", "error.json", '{"error": "unsupported tensor type: Q4_K (12)"}')


def tool_output_seeds():
    captured = ROOT / "tests" / "data" / "llama.cpp-eaced9a"
    put("llama_cli_output", "summary.stdout", (captured / "llama-cli.stdout").read_bytes())
    put("llama_cli_output", "verbose-timings.stderr", (captured / "llama-cli-verbose-timings.stderr").read_bytes())
    put("llama_cli_output", "perf-lines.txt",
        "llama_perf_context_print: prompt eval time =      50.00 ms /     8 tokens (    6.25 ms per token,   160.00 tokens per second)\n"
        "llama_perf_context_print:        eval time =     227.40 ms /    49 runs   (    4.64 ms per token,   215.48 tokens per second)\r\n")

    put("quantize_tensor_line", "tensors.stderr",
        "llama_model_quantize_impl: model size  =     3.25 MB\n"
        "[   1/  21]                        output.weight - [  256,   512,     1,     1], type =    f32, "
        "converting to q6_K .. size =     0.50 MiB ->     0.10 MiB\n"
        "[   2/  21]                   output_norm.weight - [  256,     1,     1,     1], type =    f32, "
        "size =    0.001 MiB\n"
        "[  21/  21]                blk.1.ffn_up.weight - [  256,   512,     1,     1], type =    f32, "
        "converting to q4_0 .. size =     0.50 MiB ->     0.07 MiB\n")
    put("quantize_tensor_line", "odd-counts.txt", "[0/3] a\n[4/3] b\n[ 12 / 13 ]\n[1/1]\n[/]\n[999999999/999999999] c d\n")

    put("trtexec_output", "report.txt",
        "[08/01/2024-10:00:00] [I] === Performance summary ===\n"
        "[08/01/2024-10:00:00] [I] Throughput: 591.364 qps\n"
        "[08/01/2024-10:00:00] [I] Latency: min = 1.64258 ms, max = 1.77148 ms, mean = 1.68506 ms, "
        "median = 1.68359 ms, percentile(90%) = 1.70996 ms\n"
        "[08/01/2024-10:00:00] [I] GPU Memory: 1234 MiB\n")

    put("ollama_output", "verbose.stderr",
        "total duration:       2.345678901s\nload duration:        12.345678ms\n"
        "prompt eval count:    26 token(s)\nprompt eval duration: 123.456ms\nprompt eval rate:     210.60 tokens/s\n"
        "eval count:           50 token(s)\neval duration:        1m1.234567s\neval rate:            40.50 tokens/s\n")
    put("ollama_output", "microseconds.stderr", "eval count: 3 token(s)\neval duration: 850\u00b5s\neval rate: 3529.41 tokens/s\n")

    put("nvidia_smi", "gpu.csv", "NVIDIA GeForce RTX 4090, 24564, 8.9\n")
    put("nvidia_smi", "two-gpus.csv", "Tesla T4, 15360, 7.5\r\nNVIDIA A100-SXM4-80GB, 81920, 8.0\n")
    put("nvidia_smi", "capability.csv", "8.9\n")

    put("amd_smi_csv", "rocm-smi.csv",
        "device,Card series,Card model,VRAM Total Memory (B)\ncard0,Radeon RX 7900 XTX,0x744c,17163091968\n")
    put("amd_smi_csv", "amd-smi.csv", "gpu,name,gfx_clk,mem_total\n0,AMD Radeon PRO W7900,2000,49136\n")


def tuner_seeds():
    rows = [
        {"build_commit": "eaced9a", "n_prompt": 32, "n_gen": 0, "avg_ts": 812.5, "stddev_ts": 3.1,
         "samples_ts": [810.1, 812.0, 815.4]},
        {"build_commit": "eaced9a", "n_prompt": 0, "n_gen": 16, "avg_ts": 95.25, "stddev_ts": 0.5,
         "samples_ts": [95.0, 95.1, 95.6]},
    ]
    put("llama_bench_json", "prompt-and-generation.json", json.dumps(rows, indent=2) + "\n")
    put("llama_bench_json", "generation-only.json", json.dumps([{k: v for k, v in rows[1].items() if k != "samples_ts"}]))
    put("llama_cli_output", "tuner-summary-and-load-time",
        "> the the the\n hello\n\n[ Prompt: 1000.0 t/s | Generation: 100.0 t/s ]\n\nExiting...\n\0"
        "version: 9.9.9 (build 7, commit fake123)\nllama_perf_context_print:        load time =      12.50 ms\n")
    measured = {"prompt": {"count": 3, "mean": 1000.0, "stddev": 2.5}, "generation": {"count": 3, "mean": 100.0, "stddev": 0.5},
                "peak_rss_kb": 101900, "load_ms": 12.5, "load_count": 3, "wall_seconds": 0.25, "measured_at": 1718000000}
    entries = [dict({"quantization": "Q8_0", "threads": 4, "gpu_layers": 0, "kind": "screening", "context": 512,
                     "prompt_tokens": 8, "gen_tokens": 4}, **measured),
               dict({"quantization": "F16", "threads": 2, "gpu_layers": 99, "kind": "full-length", "context": 4096,
                     "prompt_tokens": 512, "gen_tokens": 128}, **dict(measured, prompt=None))]
    cache = {"format": "brindlecove-tune-cache", "version": 1,
             "identity": {"model_path": "/models/tiny \u6a21\u578b.gguf", "model_size": 375, "model_mtime_ns": 1718000000123456789,
                          "tool": "llama-bench 9.9.9 (build 7, commit fake123)", "hardware": "Test CPU|AVX2|8|16|32768"},
             "entries": entries}
    put("tune_cache", "cache.json", json.dumps(cache, separators=(",", ":"), ensure_ascii=False))
    record = {"format": "brindlecove-made-file", "version": 1,
              "file": {"path": "/m/tiny-Q4_0.gguf", "device": 2049, "inode": 131, "size": 1048576,
                       "mtime_ns": 1700000000123456789},
              "source": {"path": "/m/tiny.gguf", "device": 2049, "inode": 130, "size": 5785696,
                         "mtime_ns": 1699999999000000000},
              "type": "Q4_0"}
    put("made_file_record", "record.json", json.dumps(record, separators=(",", ":")))


def planning_seeds():
    # First byte: bits 0-2 the core count, bit 3 little RAM, bits 4-5 the GPU
    # (none, NVIDIA, AMD), bit 6 a latency limit no estimate meets, bit 7 the
    # largest context; bits 6-7 also choose the KV type.
    for name in ("llama-tensors.gguf", "no-tensors.gguf", "per-layer.gguf"):
        model = (CORPUS / "gguf_reader" / name).read_bytes()
        for choice in (0x00, 0x11, 0x49, 0x62, 0x9a):
            put("model_plan", f"{choice:02x}-{name}", bytes([choice]) + model)


def header_value_seeds():
    # Values no model can have: each is refused by name, never a figure.
    import header_cases

    for name, pairs, *_ in header_cases.CASES:
        model = header_cases.model_bytes(pairs)
        put("gguf_reader", f"header-{name}.gguf", model)
        put("model_plan", f"11-header-{name}.gguf", bytes([0x11]) + model)
    # One tensor named for layer 65535: no plan of 65,536 layers.
    far = g.gguf_bytes([("general.architecture", g.STRING, "llama")], tensor_count=1,
                       tensors=header_cases.tensor_info("blk.65535.attn_norm.weight", [64], 0, 0))
    put("model_plan", "11-layer-65535-alone.gguf", bytes([0x11]) + far)


def system_file_seeds():
    v2 = ["0::/user.slice/session-1.scope\n",
          "25 30 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec - cgroup2 cgroup2 rw,nsdelegate\n",
          "150000 100000\n", "", ""]
    put("proc_files", "cgroup-v2", "\0".join(v2))
    v1 = ["4:cpu,cpuacct:/docker/abc\n1:name=systemd:/\n",
          "30 25 0:26 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n",
          "", "250000\n", "100000\n"]
    put("proc_files", "cgroup-v1", "\0".join(v1))
    put("proc_files", "cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
        "flags\t\t: fpu sse2 avx avx2\n\nprocessor\t: 1\n")
    put("proc_files", "meminfo", "MemTotal:       16318480 kB\nMemFree:         1023456 kB\nMemAvailable:    8123456 kB\n")


def output_tail_seeds():
    # Two bytes of bound, one of piece size, then the stream.
    lines = "".join(f"line {i}\n" for i in range(100))
    put("output_tail", "lines", b"\x00\x40\x07" + lines.encode())
    put("output_tail", "one-long-line", b"\x00\x10\x3f" + b"x" * 300)
    put("output_tail", "fits", b"\x01\xff\x01" + b"short\nstream\n")


def rpc_seeds():
    # The first line is read as an endpoint, the rest as llama-cli's list.
    put("rpc_device_list", "two-servers",
        "127.0.0.1:50052=24GiB\nAvailable devices:\n"
        "  RPC0: 127.0.0.1:50052 (15948 MiB, 7421 MiB free)\n"
        "  RPC1: 127.0.0.1:50053 (15948 MiB, 7421 MiB free)\n")
    put("rpc_device_list", "bracketed-names",
        "[::1]:1\nAvailable devices:\n  RPC0[[::1]:1]: CPU (8 MiB, 4 MiB free)\n"
        "  CUDA0: NVIDIA (24080 MiB, 23500 MiB free)\n  (none)\n")


if __name__ == "__main__":
    gguf_seeds()
    onnx_seeds()
    json_seeds()
    tool_output_seeds()
    tuner_seeds()
    planning_seeds()
    header_value_seeds()
    system_file_seeds()
    output_tail_seeds()
    rpc_seeds()
