"""analyze_model on files written by the real `gguf` package, and on paths
that are not model files at all."""

import os

import numpy as np
import pytest

import gguf
from brindlecove import analyze_model


def write_real_gguf(path, tensors, file_type=None, parameter_count=None):
    w = gguf.GGUFWriter(str(path), "llama")
    w.add_block_count(2)
    w.add_embedding_length(64)
    w.add_context_length(512)
    w.add_head_count(4)
    if file_type is not None:
        w.add_file_type(file_type)
    if parameter_count is not None:
        w.add_uint64("general.parameter_count", parameter_count)
    for name, shape in tensors.items():
        w.add_tensor(name, np.zeros(shape, dtype=np.float16))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    return str(path)


TENSORS = {
    "token_embd.weight": (300, 64),
    "blk.0.attn_norm.weight": (64,),
    "blk.0.attn_q.weight": (64, 64),
    "blk.0.ffn_gate_exps.weight": (4, 96, 64),
    "output.weight": (300, 64),
}


def test_parameter_count_is_the_sum_of_the_tensor_sizes(tmp_path):
    path = write_real_gguf(tmp_path / "model.gguf", TENSORS)
    reader = gguf.GGUFReader(path)
    expected = sum(int(t.n_elements) for t in reader.tensors)
    assert expected == sum(int(np.prod(s)) for s in TENSORS.values())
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
