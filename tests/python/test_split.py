"""A model split across two real ggml-rpc-server processes and the host:
the plan's figures for each device against llama.cpp's own buffer report."""

import json
import subprocess
import sys

import pytest

import brindlecove
import real_gguf
from llama_rpc import RpcServer, buffer_report
from conftest import ROOT

MiB = 1 << 20


@pytest.fixture
def two_rpc_servers(llama_cpp_bin, tmp_path):
    """Two servers on free loopback ports, ended when the test ends."""
    servers = []
    try:
        for _ in range(2):
            servers.append(RpcServer(llama_cpp_bin, tmp_path))
        yield [server.endpoint for server in servers]
    finally:
        for server in servers:
            server.stop()


@pytest.fixture(scope="module")
def split_model(tmp_path_factory):
    """8 layers of width 512 that llama.cpp loads, in F16 (random weights)."""
    path = tmp_path_factory.mktemp("split") / "small-F16.gguf"
    made = subprocess.run([sys.executable, str(ROOT / "scripts" / "make_real_model.py"), str(path),
                           "--shape", "small", "--type", "f16"], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr[-2000:]
    return str(path)


@pytest.mark.parametrize("ts,ngl", [("1,1", 99), ("3,1", 99), ("1,2", 4)])
def test_each_device_holds_what_llama_cpp_reports(split_model, llama_cpp_bin, two_rpc_servers, ts, ngl):
    model = split_model
    context, ubatch = 2048, 256
    plan = brindlecove.plan(model, gpu="cpu", context=context, batch=ubatch,
                            rpc=[e + "=8GiB" for e in two_rpc_servers], tensor_split=ts, gpu_layers=ngl)
    layout = json.loads(plan.to_json())["split"]["requested"]
    real = buffer_report(llama_cpp_bin, model, two_rpc_servers, context, ubatch, ts, ngl)
    for i, share in enumerate(layout["shares"]):
        # Every server's buffers are named after the first RPC device.
        device = "CPU" if i == 0 else f"RPC0[{share['endpoint']}]"
        weights = real.get(("weight", device), 0.0)
        assert share["weight_bytes"] / MiB == pytest.approx(weights, rel=0.01, abs=0.01), device
        assert share["kv_bytes"] / MiB == pytest.approx(real.get(("kv", device), 0.0), abs=0.005), device
        if share["layer_count"] or i == 0:
            compute = share["compute_bytes"] / MiB
            if i == 0:
                compute -= 8000 * 4 / MiB  # the logits are an output buffer of their own
            assert compute == pytest.approx(real[("compute", device)], rel=0.10), device


def test_a_split_on_paper_and_what_is_refused(tmp_path):
    model = real_gguf.write_llama(tmp_path / "paper.gguf", n_layer=4)
    plan = brindlecove.plan(model, gpu="3090,3060", context=1024)
    split = json.loads(plan.to_json())["split"]
    assert [d["name"] for d in split["devices"]] == ["CUDA0", "CUDA1"]
    best = split["recommended"]
    assert best["fits"] and best["gpu_layers"] == 5
    assert best["generation_tokens_per_sec"] > 0
    assert "split over 2 devices" in repr(plan)
    for kwargs, message in [
        ({"rpc": ["10.0.0.2=8GiB"]}, "not HOST:PORT"),
        ({"rpc": ["10.0.0.2:50052=lots"]}, "not a memory size"),
        ({"rpc": ["10.0.0.2:50052=8GiB"], "tensor_split": "1,x"}, "must be numbers"),
        ({"rpc": ["10.0.0.2:50052=8GiB"], "tensor_split": "1,1"}, "2 values for 1 devices"),
        ({"tensor_split": "1,1"}, "name them with rpc="),
        ({"gpu": "3090,abacus"}, "abacus"),
    ]:
        with pytest.raises((ValueError, RuntimeError), match=message):
            brindlecove.plan(model, **kwargs)
