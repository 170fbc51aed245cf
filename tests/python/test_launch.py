"""brindlecove.launch and `brindlecove launch`: the commands that start a
model across GPUs and hosts, from a model file's header."""

import json
import subprocess
import sys

import pytest

import brindlecove
import gguf_writer as g
from header_cases import tensor_info

# Llama 3.1 70B's shape: 80 layers of width 8192, 64 heads over 8 KV heads,
# FFN 28672, vocabulary 128256, trained on 131072 tokens.
SHAPE_70B = dict(blocks=80, embedding=8192, ffn=28672, heads=64, heads_kv=8, vocab=128256)


def header_of(path, blocks, embedding, ffn, heads, heads_kv, vocab):
    """An F16 llama's GGUF header with its tensor descriptions, no weights."""
    kv_width = embedding // heads * heads_kv
    infos = [("token_embd.weight", [embedding, vocab], 1)]
    for i in range(blocks):
        infos += [(f"blk.{i}.attn_norm.weight", [embedding], 0), (f"blk.{i}.attn_q.weight", [embedding, embedding], 1),
                  (f"blk.{i}.attn_k.weight", [embedding, kv_width], 1),
                  (f"blk.{i}.attn_v.weight", [embedding, kv_width], 1),
                  (f"blk.{i}.attn_output.weight", [embedding, embedding], 1),
                  (f"blk.{i}.ffn_norm.weight", [embedding], 0), (f"blk.{i}.ffn_gate.weight", [embedding, ffn], 1),
                  (f"blk.{i}.ffn_up.weight", [embedding, ffn], 1), (f"blk.{i}.ffn_down.weight", [ffn, embedding], 1)]
    infos += [("output_norm.weight", [embedding], 0), ("output.weight", [embedding, vocab], 1)]
    blob = b"".join(tensor_info(n, d, t, 0) for n, d, t in infos)
    kvs = g.llama_kvs(blocks=blocks, embedding=embedding, ffn=ffn, heads=heads, heads_kv=heads_kv, file_type=1)
    path.write_bytes(g.gguf_bytes(kvs, tensor_count=len(infos), tensors=blob))
    return str(path)


@pytest.fixture
def model_70b(tmp_path):
    return header_of(tmp_path / "llama-70b.gguf", **SHAPE_70B)


def cli(*args):
    return subprocess.run([sys.executable, "-m", "brindlecove", "launch", *map(str, args)], capture_output=True,
                          text=True, timeout=600, stdin=subprocess.DEVNULL)


def test_the_command_line_plans_vllm_on_two_nodes(model_70b):
    run = cli(model_70b, "--engine", "vllm", "--nodes", 2, "--gpus-per-node", 4, "--gpu", "4090",
              "--context", 8192, "--json")
    assert run.returncode == 0, run.stderr
    doc = json.loads(run.stdout)
    assert [c["line"] for c in doc["commands"]] == [
        "ray start --head --port=6379",
        "ray start --address=HEAD_IP:6379",
        f"vllm serve {model_70b} --tensor-parallel-size 4 --pipeline-parallel-size 2 --max-model-len 8192 "
        "--gpu-memory-utilization 0.9",
    ]
    assert [c["host"] for c in doc["commands"]] == ["HEAD_IP", "node 1", "HEAD_IP"]
    # The figures worked by hand in tests/cpp/launch: the file's header gives
    # the same bytes as the hand-made metadata.
    assert [d["weight_bytes"] for d in doc["per_device"]] == [17_638_752_256, 17_638_760_448]
    assert doc["max_context"] == 83_168
    assert "Ray's port 6379 has no authentication" in run.stderr

    text = cli(model_70b, "--nodes", 2, "--gpus-per-node", 4, "--gpu", "4090", "--context", 8192)
    assert text.returncode == 0, text.stderr
    assert "# on node 1: join node 1 to the head's Ray cluster\nray start --address=HEAD_IP:6379\n" in text.stdout
    assert "stage 1: node 1, GPUs 0-3 (each)  layers 40-79, output head" in text.stdout


@pytest.mark.parametrize("args, message", [
    (["--gpus-per-node", 3, "--gpu", "4090"], "64 attention heads do not divide among 3 GPUs"),
    (["--gpus-per-node", 4, "--gpu", "4090"], "the weights alone do not fit"),
    (["--nodes", 2, "--gpus-per-node", 4, "--gpu", "4090", "--context", 131072],
     "the longest context that fits is 83168 tokens"),
    (["--gpu", "9090"], "or a memory size such as 24GiB"),
    (["--engine", "llama.cpp", "--rpc", "10.0.0.2:50052"], "gives no memory; write HOST:PORT=24GiB"),
])
def test_the_command_line_refuses_with_the_reason(model_70b, args, message):
    run = cli(model_70b, *args)
    assert run.returncode == 1
    assert run.stdout == ""
    assert message in run.stderr and run.stderr.startswith("brindlecove: error: ")


def test_launch_returns_a_read_only_plan(model_70b):
    result = brindlecove.launch(model_70b, gpu="80GiB", gpus_per_node=4, context=4096,
                                head_address="10.1.0.1", gpu_memory_utilization=0.85)
    assert result.engine == "vllm" and result.quantization == "F16" and result.context == 4096
    assert result.commands == [{
        "host": "10.1.0.1", "argv": ["vllm", "serve", model_70b, "--tensor-parallel-size", "4", "--max-model-len",
                                     "4096", "--gpu-memory-utilization", "0.85"],
        "purpose": "serve the model on the node's 4 GPUs", "line": result.commands[0]["line"]}]
    assert json.loads(result.to_json())["per_device"] == result.per_device
    assert result.per_device[0]["limit_bytes"] == int(0.85 * 80 * 2**30)
    assert "vllm serve" in repr(result)
    with pytest.raises(AttributeError):
        result.engine = "llama.cpp"


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(engine="tgi"), ValueError, "engine 'tgi' is not one of vllm, llama.cpp"),
    (dict(nodes="2"), TypeError, "nodes"),
    (dict(rpc=["h:1=1GiB"]), ValueError, "rpc servers are for the llama.cpp engine"),
    (dict(engine="llama.cpp", rpc=["h:1=1GiB"], gpus_per_node=2), ValueError, "gpus_per_node is for the vllm engine"),
    (dict(engine="llama.cpp", rpc=["[::1]50052=1GiB"]), ValueError, "is not [IPV6]:PORT"),
    (dict(gpu_memory_utilization=0.0), ValueError, "gpu_memory_utilization"),
    (dict(context=0), ValueError, "a context of 0 tokens"),
])
def test_bad_arguments_are_refused_before_the_file_is_read(tmp_path, kwargs, error, message):
    with pytest.raises(error, match=message.replace("[", r"\[")):
        brindlecove.launch(str(tmp_path / "missing.gguf"), gpu="4090", **kwargs)


def test_llama_cpp_over_rpc_servers_from_the_split_plan(model_70b):
    run = cli(model_70b, "--engine", "llama.cpp", "--rpc", "10.0.0.2:50052=48GiB,10.0.0.2:50053=48GiB,gpu-box:50052=80GiB",
              "--gpu", "4090", "--context", 8192, "--json")
    assert run.returncode == 0, run.stderr
    doc = json.loads(run.stdout)
    servers, main = doc["commands"][:-1], doc["commands"][-1]
    # One server per endpoint, two of them on one host.
    assert [(c["host"], c["line"]) for c in servers] == [
        ("10.0.0.2", "ggml-rpc-server -H 10.0.0.2 -p 50052"),
        ("10.0.0.2", "ggml-rpc-server -H 10.0.0.2 -p 50053"),
        ("gpu-box", "ggml-rpc-server -H gpu-box -p 50052"),
    ]
    argv = main["argv"]
    assert main["host"] is None and argv[:3] == ["llama-server", "-m", model_70b]
    options = dict(zip(argv[3::2], argv[4::2]))
    assert options["--rpc"] == "10.0.0.2:50052,10.0.0.2:50053,gpu-box:50052"
    assert options["-c"] == "8192" and options["-ngl"] == "81"
    # The RPC servers' devices take the first -ts places, the host's GPU the last;
    # every layer lands on one of them, the output head on the last.
    devices = doc["per_device"]
    assert [d["device"] for d in devices] == ["CPU", "RPC0[10.0.0.2:50052]", "RPC1[10.0.0.2:50053]",
                                              "RPC2[gpu-box:50052]", "CUDA0"]
    assert len(options["-ts"].split(",")) == 4
    assert sum(d["layer_count"] for d in devices) == 80 and devices[-1]["output_head"]
    assert all(d["fits"] for d in devices)
    warnings = doc["warnings"]
    assert "ggml-rpc-server has no authentication" in warnings[0]
    assert "make sure gpu-box resolves to a private network address" in warnings[1]
    assert all(w in run.stderr for w in warnings)


def test_a_public_rpc_address_gets_the_louder_warning(model_70b):
    result = brindlecove.launch(model_70b, engine="llama.cpp", rpc=["127.0.0.1:50052=96GiB", "198.51.100.4:50052=96GiB"],
                                gpu="cpu", context=4096)
    assert [c["line"].split()[0] for c in result.commands] == ["ggml-rpc-server", "ggml-rpc-server", "llama-server"]
    assert [w.split(":")[0] for w in result.warnings] == ["ggml-rpc-server has no authentication", "DANGER"]
    assert "198.51.100.4:50052 is a public address" in result.warnings[1]
