"""analyze_model on files written by the real `gguf` package, and on paths
that are not model files at all."""

import math
import os

import pytest

import real_gguf
from brindlecove import analyze_model


def write_real_gguf(path, tensors, parameter_count=None):
    kvs = [("block_count", "block_count", 2), ("embedding_length", "embedding_length", 64),
           ("context_length", "context_length", 512), ("head_count", "head_count", 4)]
    if parameter_count is not None:
        kvs.append(("general.parameter_count", "uint64", parameter_count))
    return real_gguf.write(path, kvs, [(name, list(shape), "float16") for name, shape in tensors.items()])


TENSORS = {
    "token_embd.weight": (300, 64),
    "blk.0.attn_norm.weight": (64,),
    "blk.0.attn_q.weight": (64, 64),
    "blk.0.ffn_gate_exps.weight": (4, 96, 64),
    "output.weight": (300, 64),
}


def test_parameter_count_is_the_sum_of_the_tensor_sizes(tmp_path):
    path = write_real_gguf(tmp_path / "model.gguf", TENSORS)
    expected = real_gguf.facts(path)["n_elements"]
    assert expected == sum(math.prod(s) for s in TENSORS.values())
    info = analyze_model(path)
    assert info["param_count"] == expected
    assert info["memory_footprint_mb"] == expected * 2 / 2**20


def test_the_parameter_count_key_still_wins(tmp_path):
    path = write_real_gguf(tmp_path / "model.gguf", TENSORS, parameter_count=123)
    assert analyze_model(path)["param_count"] == 123


def test_without_tensors_the_estimate_squares_the_width(tmp_path):
    path = write_real_gguf(tmp_path / "model.gguf", {})
    assert analyze_model(path)["param_count"] == 12 * 2 * 64 * 64


@pytest.mark.parametrize("device", ["/dev/zero", "/dev/urandom"])
@pytest.mark.parametrize("extension", ["onnx", "gguf"])
def test_devices_under_a_model_name_are_refused_at_once(tmp_path, device, extension):
    link = tmp_path / f"model.{extension}"
    os.symlink(device, link)
    with pytest.raises(RuntimeError, match=rf"{link}: not a regular file$"):
        analyze_model(str(link))


def test_a_fifo_is_refused_without_waiting_for_a_writer(tmp_path):
    fifo = tmp_path / "model.onnx"
    os.mkfifo(fifo)
    with pytest.raises(RuntimeError, match=r"^read ONNX file: .*model\.onnx: not a regular file$"):
        analyze_model(str(fifo))


def test_a_directory_error_names_the_path(tmp_path):
    directory = tmp_path / "model.gguf"
    directory.mkdir()
    with pytest.raises(RuntimeError) as caught:
        analyze_model(str(directory))
    assert str(caught.value) == f"open GGUF file: {directory}: Is a directory (os error 21)"
