"""The runtimes for real: optimize() measuring a real ONNX model with the real
onnxruntime, conversions with the real gguf package checked by gguf, onnx,
analyze_model and llama.cpp, and the one message a missing package gives."""

import json
import re
import struct
import subprocess
import sys

import gguf
import numpy as np
import onnx
import pytest

import brindlecove as bc

# The estimate's most favourable factors for an ONNX configuration on the
# CPU (see src/optimizer/estimate.cpp): the fastest ONNX quantization (Int8,
# 0.55), the best SIMD level (AVX-512, 1.5), every core used (efficiency 1).
ONNX_BEST_SPEED_FACTOR = 0.55
BEST_SIMD_FACTOR = 1.5

GENERATION_LINE = re.compile(r"^\[ Prompt: [0-9.]+ t/s \| Generation: [0-9.]+ t/s \]$", re.MULTILINE)


def unreachable_latency_ms():
    """Half the lowest latency the estimate can give an ONNX configuration
    here, so that the Bayesian best always misses it."""
    cores = bc.profile_hardware().cpu_cores
    best_tokens_per_sec = cores * 2.0 * ONNX_BEST_SPEED_FACTOR * BEST_SIMD_FACTOR
    return 0.5 * 1000.0 / best_tokens_per_sec


def grid_size():
    cores = bc.profile_hardware().cpu_cores
    threads = {min(max(v, 1), 64) for v in (cores // 2, cores, cores * 2)}
    return 2 * len(threads)  # F16 and Int8


def test_optimize_measures_the_onnx_model_with_the_real_onnxruntime(
    fake_tools, home, real_onnx_model, tmp_path, capfd
):
    # The interpreter of .venv (with the real onnxruntime), noting each run.
    log = tmp_path / "python3.log"
    fake_tools.add("python3", f'echo "$*" >> {log}\nexec {sys.executable} "$@"\n')
    limit = unreachable_latency_ms()
    result = bc.optimize(real_onnx_model, "onnx", gpu="cpu", max_latency_ms=limit, use_cache=False)
    err = capfd.readouterr().err.splitlines()

    assert any(
        line.startswith("[Bayes final] Best config latency") and line.endswith("falling back to cartesian search")
        for line in err
    ), err
    assert not [line for line in err if "benchmark error" in line]
    assert result.runtime == "OnnxRuntime" and result.gpu_layers == 0
    assert result.latency_ms <= limit
    # Measured: one run feeds batch_size sequences, and the latency is per
    # token of one of them, so the two figures multiply to the batch size (an
    # estimate's multiply to 1).
    batch_size = json.loads(result.to_json())["config"]["batch_size"]
    assert result.tokens_per_sec * result.latency_ms / 1000 == pytest.approx(batch_size)
    assert result.peak_memory_mb >= 20  # an interpreter with onnxruntime loaded

    calls = log.read_text().splitlines()
    checks = [c for c in calls if c.endswith("onnx_runner.py --check")]
    runs = [c for c in calls if c.endswith("onnx_runner.py")]
    # One check per candidate, then a warm-up and a measured run.
    assert (len(checks), len(runs), len(calls)) == (grid_size(), 2 * grid_size(), 3 * grid_size())


# --- conversions --------------------------------------------------------------


def metadata(reader):
    """Every key-value pair in file order, each value as its raw typed bytes."""
    return [
        (name, [bytes(part) for part in field.parts[2:]])
        for name, field in reader.fields.items()
        if not name.startswith("GGUF.")
    ]


def as_float32(tensor):
    kind = gguf.GGMLQuantizationType(int(tensor.tensor_type))
    if kind == gguf.GGMLQuantizationType.F32:
        return np.asarray(tensor.data)
    return gguf.quants.dequantize(np.asarray(tensor.data), kind)


def round_trip(source, tmp_path):
    """GGUF -> ONNX -> GGUF under the python3 of .venv (see fake_tools)."""
    onnx_path = bc.convert_gguf_to_onnx(source, str(tmp_path / "model.onnx"))
    onnx.checker.check_model(onnx_path)
    back = bc.convert_onnx_to_gguf(onnx_path, str(tmp_path / "back.gguf"))
    assert back == str(tmp_path / "back.gguf")
    return back


def generates(llama_cpp_bin, model):
    run = subprocess.run(
        [str(llama_cpp_bin / "llama-cli"), "-m", model, "-p", "hi", "--n-predict", "4", "--threads", "1"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True,
    )
    assert run.returncode == 0, run.stderr[-2000:]
    assert GENERATION_LINE.search(run.stdout + run.stderr), run.stdout[-2000:]


def test_gguf_onnx_gguf_gives_back_the_real_model(fake_tools, real_models, llama_cpp_bin, tmp_path):
    source = real_models["F32"]
    back = round_trip(source, tmp_path)

    original, returned = gguf.GGUFReader(source), gguf.GGUFReader(back)
    assert metadata(returned) == metadata(original)
    assert [t.name for t in returned.tensors] == [t.name for t in original.tensors]
    for a, b in zip(original.tensors, returned.tensors):
        assert (b.tensor_type, list(b.shape)) == (a.tensor_type, list(a.shape)), a.name
        assert np.array_equal(np.asarray(b.data), np.asarray(a.data)), a.name
    assert bc.analyze_model(back) == bc.analyze_model(source)
    generates(llama_cpp_bin, back)


@pytest.mark.parametrize("quantization", ["Q8_0", "Q4_K_M"])
def test_quantized_models_come_back_as_float32(fake_tools, real_models, llama_cpp_bin, tmp_path, quantization):
    # ONNX holds the weights dequantized, so the model comes back in F32 and
    # its file type says so; everything else is as it was.
    source = real_models[quantization]
    back = round_trip(source, tmp_path)

    original, returned = gguf.GGUFReader(source), gguf.GGUFReader(back)
    f32 = [struct.pack("<I", gguf.GGUFValueType.UINT32), struct.pack("<I", gguf.LlamaFileType.ALL_F32)]
    expected = [(name, f32 if name == "general.file_type" else value) for name, value in metadata(original)]
    assert metadata(returned) == expected
    assert [t.name for t in returned.tensors] == [t.name for t in original.tensors]
    for a, b in zip(original.tensors, returned.tensors):
        assert b.tensor_type == gguf.GGMLQuantizationType.F32, a.name
        assert list(b.shape) == list(a.shape), a.name
        assert np.array_equal(np.asarray(b.data), as_float32(a)), a.name
    described = bc.analyze_model(back)
    for key in ("architecture", "context_length", "layer_count", "hidden_size", "attention_head_count",
                "attention_head_count_kv", "feed_forward_length"):
        assert described[key] == bc.analyze_model(source)[key], key
    generates(llama_cpp_bin, back)


# --- a missing package --------------------------------------------------------


def test_conversions_name_the_missing_package(system_python3, real_models, real_onnx_model, tmp_path):
    lacking = [name for name in ("gguf", "numpy", "onnx") if name in system_python3]
    expected = "required Python package%s not installed in /usr/bin/python3: %s (pip install %s)" % (
        "s" if len(lacking) > 1 else "", ", ".join(lacking), " ".join(lacking))
    for convert, source, target in (
        (bc.convert_gguf_to_onnx, real_models["F32"], tmp_path / "m.onnx"),
        (bc.convert_onnx_to_gguf, real_onnx_model, tmp_path / "m.gguf"),
    ):
        with pytest.raises(RuntimeError) as info:
            convert(source, str(target))
        assert str(info.value) == expected
        assert not target.exists()


def test_optimize_names_onnxruntime_once(system_python3, home, real_onnx_model, capfd):
    with pytest.raises(RuntimeError) as info:
        bc.optimize(real_onnx_model, "onnx", gpu="cpu", max_latency_ms=unreachable_latency_ms(), use_cache=False)
    assert str(info.value).startswith(
        "cartesian fallback also failed: no compatible runtimes found \u2014 required runtime binaries are "
        "missing: onnxruntime (python package)\nInstall the missing programs and retry.\n"
        "Additional failure reasons: required binary 'onnxruntime (python package)' was not found in PATH "
        "\u2014 install Python 3 and onnxruntime (pip install onnxruntime): "
    )
    err = capfd.readouterr().err.splitlines()
    after_search = err[next(i for i, line in enumerate(err) if "falling back" in line) + 1:]
    assert after_search == [
        "[brindlecove] onnxruntime (python package) not found \u2014 skipping configs that require it"
    ]
