"""Header values no model can have (negative, zero widths, past 32 bits, an
alignment that is no power of two or past llama.cpp's 32 bits): each is a
warning naming the key, or an error for the strictly read parameter count,
through analyze_model, plan and optimize; never a sign-extended, wrapped or
saturated figure."""

import json
import math
import re

import pytest

import brindlecove as bc
import header_cases

WARNING = "[brindlecove] Warning: "


def warnings(err):
    return [line[len(WARNING):] for line in err.splitlines() if line.startswith(WARNING)]


@pytest.fixture
def written(tmp_path):
    def write(name, pairs=()):
        path = tmp_path / f"{name}.gguf"
        path.write_bytes(header_cases.model_bytes(pairs))
        return str(path)
    return write


def test_the_base_model_has_every_figure(written, capfd):
    path = written("base")
    info = bc.analyze_model(path)
    assert all(info[k] is not None for k in ("context_length", "layer_count", "hidden_size",
                                             "attention_head_count", "kv_cache_size_mb"))
    doc = json.loads(bc.plan(path, gpu="cpu").to_json())
    assert doc["kv"] and doc["compute"] and doc["quantizations"] and doc["warnings"] == []
    assert warnings(capfd.readouterr().err) == []


@pytest.mark.parametrize("name,pairs,warning,analyze_none,plan_absent", header_cases.CASES,
                         ids=[c[0] for c in header_cases.CASES])
def test_impossible_values_are_named_never_figures(written, capfd, fake_tools, home, name, pairs, warning,
                                                   analyze_none, plan_absent):
    path = written(name, pairs)
    key = pairs[0][0]
    if warning is None:
        # The strictly read key: an error naming it, from each reader.
        for call in (lambda: bc.analyze_model(path), lambda: bc.plan(path)):
            with pytest.raises(RuntimeError, match=re.escape(key) + r" = -\d+ is negative"):
                call()
    else:
        info = bc.analyze_model(path)
        assert [k for k in analyze_none if info[k] is not None] == []
        assert [w for w in warnings(capfd.readouterr().err) if re.match(warning, w)], warning

        plan = bc.plan(path, gpu="cpu")
        doc = json.loads(plan.to_json())
        assert [w for w in doc["warnings"] if re.match(warning, w)], doc["warnings"]
        assert [w for w in warnings(capfd.readouterr().err) if re.match(warning, w)], warning
        for figure in plan_absent:
            assert not doc[figure], figure
            assert re.match(warning, doc["absent"][figure]), doc["absent"]
        if "context" in key:
            assert doc["trained_context"] is None and doc["context_capped"] is False
        # What is planned stays within what the file describes.
        for q in doc["quantizations"]:
            assert q["file_bytes"] < 2**30, q

    capfd.readouterr()
    result = bc.optimize(path, "gguf", use_cache=False)
    err = capfd.readouterr().err
    assert [w for w in warnings(err) if key in w], err
    assert result.peak_memory_mb < 2**20  # once 144,115,188,075,855,872 MB
    # A model whose size is unknown has no predicted speed (0 tokens/s), never
    # an absurd one.
    assert 0 <= result.tokens_per_sec < 1e6 and result.latency_ms > 0


def test_a_layer_far_past_the_tensors_is_refused_at_once(tmp_path):
    # One tensor named for layer 65535 in a 1,664-byte file once took seconds
    # to plan 65,536 layers; now the plan is refused for the layers it lacks.
    import gguf_writer as g
    kvs = [("general.architecture", g.STRING, "llama"), ("general.name", g.STRING, "x" * 1400)]
    info = header_cases.tensor_info("blk.65535.attn_norm.weight", [64], 0, 0)
    path = tmp_path / "far.gguf"
    path.write_bytes(g.gguf_bytes(kvs, tensor_count=1, tensors=info))
    with pytest.raises(RuntimeError, match=r"tensor 'blk\.65535\.attn_norm\.weight' \(layer 65535\) makes "
                                           r"65536 layers, but only 1 of the file's tensors belong"):
        bc.plan(str(path))
    blocks = tmp_path / "blocks.gguf"
    blocks.write_bytes(header_cases.model_bytes([("llama.block_count", g.UINT32, 65536)]))
    with pytest.raises(RuntimeError, match="block_count 65536 makes 65536 layers, but only 14 "):
        bc.plan(str(blocks))
