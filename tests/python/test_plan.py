"""brindlecove.plan(): the Python surface of the memory plan, and its figures
against the buffer sizes the real llama-cli prints."""

import json
import os
import re
import subprocess

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

import real_gguf
from brindlecove import MemoryPlan, plan
from real_gguf import write_llama

MIB = 2**20


def test_plan_object_and_weights_match_the_file(tmp_path):
    path = write_llama(tmp_path / "m.gguf")
    p = plan(path, gpu="cpu", context=1000)
    assert isinstance(p, MemoryPlan)
    with pytest.raises(TypeError):
        MemoryPlan()
    assert p.weight_bytes == real_gguf.facts(path)["n_bytes"]
    assert p.context == 1000
    # 2 layers x 1024 cells x (128 + 128 values) x 2 bytes.
    assert p.kv_bytes == 2 * 1024 * 256 * 2
    doc = json.loads(p.to_json())
    assert doc["kv"]["cells"] == 1024
    assert doc["offload"] is None and doc["absent"]["offload"] == "no GPU"
    assert [q["name"] for q in doc["quantizations"]] == ["F16", "Q8_0", "Q4_K_M", "Q4_0"]
    assert doc["quantizations"][0]["file_bytes"] == os.path.getsize(path)
    assert repr(p).startswith(f"MemoryPlan(model='{path}', format=gguf, type=F16, context=1000")


def test_named_gpu_and_the_default_context(tmp_path):
    path = write_llama(tmp_path / "m.gguf", ctx=8192)
    p = plan(path, gpu="4090")
    doc = json.loads(p.to_json())
    assert doc["context"] == 4096 and doc["context_capped"] is True and doc["trained_context"] == 8192
    assert p.gpu_layers == 3  # everything: two layers and the output head
    assert doc["offload"]["headroom_bytes"] == 1024 * MIB
    assert doc["offload"]["max_context_all_on_gpu"] == 8192


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"context": 0}, ValueError, r"^context 0 is outside 1 to 16777216$"),
        ({"context": -3}, ValueError, r"^context -3 is outside the range a plan takes$"),
        ({"context": 2**70}, ValueError, r"^context 1180591620717411303424 is outside"),
        ({"batch": 0}, ValueError, r"^batch 0 is outside 1 to 1048576$"),
        ({"kv_type": "q3_k"}, ValueError, r"^kv_type 'q3_k' is not one of f32, f16,"),
        ({"vram_headroom_mb": -1}, ValueError, r"^vram_headroom_mb -1 is not a size of zero or more$"),
        ({"context": "4k"}, TypeError, r"^argument 'context' must be int, not str$"),
        ({"gpu": "no such card"}, RuntimeError, r"^Unknown GPU model: 'nosuchcard'"),
    ],
)
def test_bad_arguments_name_the_value(tmp_path, kwargs, error, message):
    path = write_llama(tmp_path / "m.gguf")
    with pytest.raises(error, match=message):
        plan(path, **kwargs)


def test_unreadable_files_give_the_readers_errors(tmp_path):
    bad = tmp_path / "bad.gguf"
    bad.write_bytes(b"GGUF\x03\x00\x00\x00")
    with pytest.raises(RuntimeError, match=r"^read GGUF file: .*bad\.gguf: read tensor_count: "):
        plan(str(bad))
    with pytest.raises(RuntimeError, match=r"unrecognised model file extension '\.bin'"):
        plan(str(tmp_path / "m.bin"))


def test_onnx_weights_from_initializer_types(tmp_path):
    inits = [
        numpy_helper.from_array(np.zeros((64, 32), np.float32), "w32"),
        numpy_helper.from_array(np.zeros((10,), np.float16), "w16"),
        numpy_helper.from_array(np.zeros((7,), np.int8), "w8"),
    ]
    external = TensorProto(name="ext", data_type=TensorProto.FLOAT, dims=[1000, 1000])
    external.data_location = TensorProto.EXTERNAL
    entry = external.external_data.add()
    entry.key, entry.value = "location", "weights.bin"  # never opened
    graph = helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])],
                              initializer=[*inits, external])
    path = tmp_path / "m.onnx"
    path.write_bytes(helper.make_model(graph).SerializeToString())
    p = plan(str(path))
    assert p.weight_bytes == 64 * 32 * 4 + 10 * 2 + 7 + 1000 * 1000 * 4
    doc = json.loads(p.to_json())
    assert doc["kv"] is None and "ONNX" in doc["absent"]["kv"]
    assert p.context is None


def printed_sizes(cli, model, context):
    run = subprocess.run([str(cli), "-m", model, "-p", "hi", "-n", "1", "-c", str(context), "-t", "1", "-v", "-st"],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    err = run.stderr.decode("utf-8", "replace")
    assert run.returncode == 0, err[-2000:]
    # The last pass is the real one; a dry run before it prints zeros.
    model_buffers = re.findall(r"load_tensors:\s+\S+ model buffer size =\s+([\d.]+) MiB", err)
    kv = re.findall(r"KV buffer size =\s+([\d.]+) MiB", err)[-1]
    compute = re.findall(r"compute buffer size =\s+([\d.]+) MiB", err)[-1]
    return sum(map(float, model_buffers)), float(kv), float(compute)


@pytest.mark.parametrize("context", [512, 2048])
def test_figures_match_what_llama_cli_prints(llama_cpp_bin, real_models, context):
    for name, path in sorted(real_models.items()):
        weights, kv, compute = printed_sizes(llama_cpp_bin / "llama-cli", path, context)
        p = plan(path, gpu="cpu", context=context)
        # Printed to 0.01 MiB: the weights within 1% or that rounding.
        assert abs(p.weight_bytes / MIB - weights) <= max(0.01 * weights, 0.011), name
        assert abs(p.kv_bytes / MIB - kv) <= 0.005, name
        assert abs(p.compute_bytes / MIB - compute) <= 0.10 * compute, name


def test_predicted_file_sizes_are_llama_quantizes(real_models):
    models = real_models
    predicted = {q["name"]: q for q in json.loads(plan(models["F32"], gpu="cpu").to_json())["quantizations"]}
    for name in ("Q8_0", "Q4_0", "Q4_K_M"):
        assert predicted[name]["file_bytes"] == os.path.getsize(models[name]), name
        assert predicted[name]["weight_bytes"] == plan(models[name], gpu="cpu").weight_bytes, name
