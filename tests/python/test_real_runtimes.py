"""The runtimes for real: optimize() measuring a real ONNX model with the real
onnxruntime, conversions with the real gguf package checked by gguf, onnx,
analyze_model and llama.cpp, and the one message a missing package gives."""

import contextlib
import json
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys

import gguf
import numpy as np
import onnx
import pytest

import brindlecove as bc
from conftest import MEASURED_LIMIT_MS

RUNNERS = pathlib.Path(bc.__file__).resolve().parent

GENERATION_LINE = re.compile(r"^\[ Prompt: [0-9.]+ t/s \| Generation: [0-9.]+ t/s \]$", re.MULTILINE)

def grid_size():
    cores = bc.profile_hardware().cpu_cores
    threads = {min(max(v, 1), 64) for v in (cores // 2, cores, cores * 2)}
    return 2 * len(threads)  # F16 and Int8


def test_optimize_measures_the_onnx_model_with_the_real_onnxruntime(
    fake_tools, home, real_onnx_model, tmp_path, capfd, monkeypatch, slow_machine
):
    # The interpreter of .venv (with the real onnxruntime), noting each run
    # and each measurement's request.
    log = tmp_path / "python3.log"
    requests = tmp_path / "requests.log"
    fake_tools.add(
        "python3",
        f'echo "$*" >> {log}\n'
        f'case "$#:$1" in 1:*/onnx_runner.py)\n'
        f'  request=$(cat); printf "%s\\n" "$request" >> {requests}\n'
        f'  printf "%s" "$request" | {sys.executable} "$@"; exit;;\n'
        f'esac\n'
        f'exec {sys.executable} "$@"\n',
    )
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    limit = MEASURED_LIMIT_MS
    output = tmp_path / "chosen.onnx"
    result = bc.optimize(real_onnx_model, "onnx", gpu="cpu", max_latency_ms=limit, output_path=str(output),
                         use_cache=False)
    err = capfd.readouterr().err.splitlines()

    assert any(
        line.startswith("[Bayes final] Best config latency") and line.endswith("falling back to cartesian search")
        for line in err
    ), err
    assert not [line for line in err if "benchmark error" in line or "keep the estimate" in line], err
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
    made = [c for c in calls if c.endswith("onnx_quantize_runner.py")]
    # One check before the files are made and one per candidate, then a
    # warm-up and a measured run; the float32 model needed an F16 and an Int8
    # file to measure, and one more of the winner's type as the output.
    assert (len(checks), len(runs), len(made)) == (grid_size() + 1, 2 * grid_size(), 3)
    assert len(calls) == len(checks) + len(runs) + len(made)
    # Each quantization was measured on a file of its own, gone after the call.
    measured = {json.loads(line)["model_path"] for line in requests.read_text().splitlines()}
    assert {pathlib.Path(p).name for p in measured} == {"model-F16.onnx", "model-Int8.onnx"}
    # The winner's quantization was written where asked, and runs.
    assert result.output_path == str(output)
    weights = {t.data_type for t in onnx.load(output).graph.initializer if len(t.dims) == 2}
    assert {"F16": onnx.TensorProto.FLOAT16, "Int8": onnx.TensorProto.INT8}[result.quantization] in weights
    import onnxruntime as ort
    ort.InferenceSession(str(output), providers=["CPUExecutionProvider"])
    # (onnxruntime itself leaves a session file, ".ses", in the directory.)
    assert [p for p in scratch.iterdir() if p.name.startswith("brindlecove")] == []


def test_onnx_files_of_each_precision_are_what_they_claim(real_onnx_model, tmp_path):
    """The runner's F16 and Int8 files hold that precision and run; a file
    already of a precision is measured as it is, and nothing is made wider."""
    import onnxruntime as ort

    def make(source, quantization, name):
        request = {"input_path": str(source), "output_path": str(tmp_path / name), "quantization": quantization}
        run = subprocess.run(
            [sys.executable, str(RUNNERS / "onnx_quantize_runner.py")],
            input=json.dumps(request), capture_output=True, text=True,
        )
        return run.returncode, json.loads(run.stdout)

    status, f16 = make(real_onnx_model, "F16", "m-f16.onnx")
    assert status == 0, f16
    status, int8 = make(real_onnx_model, "Int8", "m-int8.onnx")
    assert status == 0, int8
    weights = lambda path: {t.data_type for t in onnx.load(path).graph.initializer if len(t.dims) == 2}
    assert weights(f16["output_path"]) == {onnx.TensorProto.FLOAT16}
    assert onnx.TensorProto.INT8 in weights(int8["output_path"])
    assert "MatMulInteger" in {n.op_type for n in onnx.load(int8["output_path"]).graph.node}
    for path in (f16["output_path"], int8["output_path"]):
        session = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
        ids = np.ones((1, 4), dtype=np.int64)
        (logits,) = session.run(None, {"input_ids": ids, "attention_mask": ids})
        assert logits.shape == (1, 4, 256)

    assert make(f16["output_path"], "F16", "again.onnx") == (0, {"output_path": f16["output_path"]})
    garbage, truncated = tmp_path / "garbage.onnx", tmp_path / "truncated.onnx"
    garbage.write_bytes(b"\xff" * 64)
    truncated.write_bytes(pathlib.Path(real_onnx_model).read_bytes()[:1000])
    assert not (tmp_path / "again.onnx").exists()
    for source, wanted, reason in [
        (int8["output_path"], "F16", "the model's weights are already Int8; F16 would not be narrower"),
        (f16["output_path"], "Int8", "onnxruntime makes Int8 from float32 weights only; the model's weights are F16"),
        (real_onnx_model, "Q9", "unknown quantization 'Q9'"),
        (garbage, "Int8", f"cannot read ONNX model {garbage}: "),
        (truncated, "F16", f"cannot read ONNX model {truncated}: "),
    ]:
        status, reply = make(source, wanted, "refused.onnx")
        assert status == 1 and reply["error"].startswith(reason), reply
        assert not (tmp_path / "refused.onnx").exists()


def test_onnx_files_with_external_weights_and_the_memory_they_need(real_onnx_model, tmp_path, monkeypatch):
    import onnxruntime as ort

    monkeypatch.syspath_prepend(str(RUNNERS))
    import onnx_quantize_runner as runner

    source = tmp_path / "split" / "model.onnx"
    source.parent.mkdir()
    onnx.save_model(onnx.load(real_onnx_model), str(source), save_as_external_data=True,
                    all_tensors_to_one_file=True, location="weights.bin", size_threshold=0)
    size = source.stat().st_size + (source.parent / "weights.bin").stat().st_size
    assert runner.model_bytes(str(source), ["weights.bin"]) == size
    for quantization in ("F16", "Int8"):
        made = runner.quantize(str(source), str(tmp_path / f"m-{quantization}.onnx"), quantization)
        session = ort.InferenceSession(made, providers=["CPUExecutionProvider"])
        ids = np.ones((2, 3), dtype=np.int64)
        assert session.run(None, {"input_ids": ids, "attention_mask": ids})[0].shape == (2, 3, 256)

    assert runner.memory_refusal(10**9, 3 * 10**9, "F16") is None
    assert runner.memory_refusal(10**9, None, "F16") is None
    assert runner.memory_refusal(10**9, 3 * 10**9 - 1, "Int8") == (
        "an Int8 copy of this 1000 MB model needs about 3000 MB of memory to make; 3000 MB are available"
    )
    meminfo = tmp_path / "meminfo"
    for text, expected in [("MemTotal: 8 kB\nMemAvailable:   2048 kB\n", 2048 * 1024),
                           ("MemTotal: 8 kB\n", None), ("MemAvailable: lots\n", None)]:
        meminfo.write_text(text)
        assert runner.available_memory_bytes(str(meminfo)) == expected
    assert runner.available_memory_bytes(str(tmp_path / "absent")) is None


def quantize_in_a_child(source, quantization, output):
    request = {"input_path": str(source), "output_path": str(output), "quantization": quantization}
    run = subprocess.run(
        [sys.executable, str(RUNNERS / "onnx_quantize_runner.py")],
        input=json.dumps(request), capture_output=True, text=True,
    )
    return run.returncode, json.loads(run.stdout)


@contextlib.contextmanager
def read_only_directory(path):
    """No file can be made in `path`, not even by root (who ignores the
    mode bits): the immutable attribute does that."""
    if os.geteuid() != 0:
        path.chmod(0o555)
        try:
            yield
        finally:
            path.chmod(0o755)
        return
    if subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode != 0:
        pytest.skip("chattr +i is not available here to make a folder read-only for root")
    try:
        yield
    finally:
        subprocess.run(["chattr", "-i", str(path)], check=True)


def test_int8_writes_nothing_beside_the_model(real_onnx_model, tmp_path):
    """onnxruntime's quantize_dynamic writes "<stem>-inferred.onnx" beside the
    model it reads: a user's file of that name survives, and a read-only model
    folder is no obstacle when the output folder is writable."""
    models, out = tmp_path / "models", tmp_path / "out"
    models.mkdir()
    out.mkdir()
    source = models / "tiny-lm.onnx"
    shutil.copyfile(real_onnx_model, source)
    precious = models / "tiny-lm-inferred.onnx"
    precious.write_bytes(b"precious")

    status, reply = quantize_in_a_child(source, "Int8", out / "m-int8.onnx")
    assert status == 0, reply
    assert precious.read_bytes() == b"precious"
    with read_only_directory(models):
        status, reply = quantize_in_a_child(source, "Int8", out / "again-int8.onnx")
    assert status == 0, reply
    assert "MatMulInteger" in {n.op_type for n in onnx.load(reply["output_path"]).graph.node}
    assert sorted(p.name for p in models.iterdir()) == ["tiny-lm-inferred.onnx", "tiny-lm.onnx"]
    assert sorted(p.name for p in out.iterdir()) == ["again-int8.onnx", "m-int8.onnx"]


def split_model(real_onnx_model, path, location):
    onnx.save_model(onnx.load(real_onnx_model), str(path), save_as_external_data=True,
                    all_tensors_to_one_file=True, location=location, size_threshold=0)
    return path


def test_quantize_runner_keeps_to_the_models_folder_and_never_writes_over_it(
    real_onnx_model, tmp_path, monkeypatch
):
    monkeypatch.syspath_prepend(str(RUNNERS))
    import onnx_quantize_runner as runner

    # Weights that a link in the model's folder leads out of it to: neither
    # runner reads them.
    (tmp_path / "secret").mkdir()
    (tmp_path / "models").mkdir()
    leaky = split_model(real_onnx_model, tmp_path / "models" / "leaky.onnx", "w.bin")
    (tmp_path / "models" / "w.bin").rename(tmp_path / "secret" / "w.bin")
    (tmp_path / "models" / "w.bin").symlink_to("../secret/w.bin")
    refusal = "tensor `[^`]+` keeps its data outside the model's directory: w.bin$"
    for quantization in ("F16", "Int8"):
        with pytest.raises(runner.ConversionError, match=refusal):
            runner.quantize(str(leaky), str(tmp_path / f"leak-{quantization}.onnx"), quantization)
    to_gguf = subprocess.run(
        [sys.executable, str(RUNNERS / "onnx_to_gguf_runner.py")], capture_output=True, text=True,
        input=json.dumps({"input_path": str(leaky), "output_path": str(tmp_path / "leak.gguf")}),
    )
    assert re.match(refusal, json.loads(to_gguf.stdout)["error"]), to_gguf.stdout
    assert sorted(p.name for p in tmp_path.iterdir()) == ["models", "secret"]

    # An output that is the model, or one of its weight files, by any name.
    folder = tmp_path / "own"
    folder.mkdir()
    model = shutil.copyfile(real_onnx_model, folder / "model.onnx")
    (folder / "link.onnx").symlink_to("model.onnx")
    os.link(model, folder / "hard.onnx")
    split = split_model(real_onnx_model, folder / "split.onnx", "out.onnx.data")
    before = {p.name: p.read_bytes() for p in folder.iterdir()}
    for source, output, replaced in [
        (model, model, "the model file itself"),
        (model, folder / ".." / "own" / "model.onnx", "the model file itself"),
        (model, folder / "link.onnx", "the model file itself"),
        (model, folder / "hard.onnx", "the model file itself"),
        (split, folder / "out.onnx.data", f"the model's weight file {folder / 'out.onnx.data'}"),
        # The weights of a model with external data go to "<output>.data".
        (split, folder / "out.onnx", f"the model's weight file {folder / 'out.onnx.data'}"),
    ]:
        for quantization in ("F16", "Int8"):
            with pytest.raises(runner.ConversionError) as info:
                runner.quantize(str(source), str(output), quantization)
            assert str(info.value) == f"output path {output} would replace {replaced}; refusing to overwrite it"
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == before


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


def test_optimize_names_onnxruntime_once(system_python3, home, real_onnx_model, capfd, slow_machine):
    with pytest.raises(RuntimeError) as info:
        bc.optimize(real_onnx_model, "onnx", gpu="cpu", max_latency_ms=MEASURED_LIMIT_MS, use_cache=False)
    assert str(info.value).startswith(
        "cartesian fallback also failed: no compatible runtimes found \u2014 required runtime binaries are "
        "missing: onnxruntime (python package)\nInstall the missing programs and retry.\n"
        "Additional failure reasons: required binary 'onnxruntime (python package)' was not found in PATH "
        "\u2014 install Python 3 and onnxruntime (pip install onnxruntime): "
    )
    err = capfd.readouterr().err.splitlines()
    after_search = err[next(i for i, line in enumerate(err) if "falling back" in line) + 1:]
    assert after_search[0].startswith("[brindlecove-optimizer] measuring ")  # the fallback's start
    assert after_search[1:] == [
        "[brindlecove] onnxruntime (python package) not found \u2014 skipping configs that require it"
    ]
