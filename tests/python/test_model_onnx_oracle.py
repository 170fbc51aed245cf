"""analyze_model on ONNX files written by python3-onnx, against what that
library reports about the same files."""

import shutil

import pytest

# Hard imports: python3-onnx is part of the set-up, and a module that skipped
# itself here would hide a missing function or package behind a green run.
import onnx_fixtures
from brindlecove._brindlecove import analyze_model

KEYS = [
    "format",
    "param_count",
    "architecture",
    "context_length",
    "layer_count",
    "hidden_size",
    "attention_head_count",
    "attention_head_count_kv",
    "feed_forward_length",
    "kv_cache_size_mb",
    "memory_footprint_mb",
    "flops_per_token",
]


@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    out = tmp_path_factory.mktemp("onnx")
    return out, onnx_fixtures.write_fixtures(str(out))


def expected_dict(summary):
    total = summary["parameter_total"] if summary["has_graph"] else 0
    nodes = summary["graph_node_count"] if summary["has_graph"] else 0
    d = dict.fromkeys(KEYS)
    d["format"] = "onnx"
    if total:
        d["param_count"] = total
        d["memory_footprint_mb"] = float(total) * 2 / 2**20
        d["flops_per_token"] = float(total) * 2
    if nodes:
        d["layer_count"] = nodes & 0xFFFFFFFF
    return d


def test_every_fixture_matches_the_library(fixtures):
    out, expected = fixtures
    for name, summary in expected.items():
        if "refused" in summary:
            with pytest.raises(RuntimeError) as refused:
                analyze_model(str(out / name))
            assert str(refused.value).startswith(f"read ONNX file: {out / name}: decode ONNX protobuf: "
                                                 + summary["refused"] + " at byte "), name
            continue
        got = analyze_model(str(out / name))
        assert list(got) == KEYS, name
        assert got == expected_dict(summary), name


def test_known_figures(fixtures):
    out, _ = fixtures
    assert analyze_model(str(out / "chain1200.onnx"))["layer_count"] == 1200
    sparse = analyze_model(str(out / "sparse_only.onnx"))
    assert sparse["param_count"] is None and sparse["memory_footprint_mb"] is None
    assert analyze_model(str(out / "no_graph.onnx")) == dict.fromkeys(KEYS) | {"format": "onnx"}
    # No count past what a tensor can hold: the dims [-1, 4] once gave 2^64 - 1.
    refusals = {"overflow.onnx": "initializer 0 of the main graph holds more than 2^63 - 1 elements",
                "negative.onnx": r"initializer 0 of the main graph has a negative dimension \(-1\)",
                "sum_overflow.onnx": "the main graph's initializers hold more than 2^63 - 1 elements"}
    for name, message in refusals.items():
        with pytest.raises(RuntimeError, match=message.replace("^", r"\^")):
            analyze_model(str(out / name))


def test_upper_case_extension_and_truncated_file(fixtures, tmp_path):
    out, expected = fixtures
    upper = tmp_path / "MLP.ONNX"
    shutil.copy(out / "mlp.onnx", upper)
    assert analyze_model(str(upper)) == expected_dict(expected["mlp.onnx"])

    data = (out / "mlp.onnx").read_bytes()
    cut = tmp_path / "cut.onnx"
    cut.write_bytes(data[: len(data) // 2])
    with pytest.raises(RuntimeError, match=r"^read ONNX file: .*cut\.onnx: decode ONNX protobuf: "):
        analyze_model(str(cut))
