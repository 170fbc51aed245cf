"""Pictures: MemoryPlan.plot and TuneReport.plot on real plans and on tune
reports measured through the fake llama-bench, checked by what the figure
holds and what the written SVG and PNG files say; the command line's --plot;
a missing matplotlib."""

import json
import os
import struct
import subprocess
import sys

import pytest

import brindlecove
from brindlecove import plots
from real_gguf import write_llama
from test_tune import SMALL, Fakes, f32_model

MIB = 2**20
# A small machine, so that the RAM line falls among the bars and is drawn.
SMALL_MACHINE = {"cpu": {"core_count": 2, "brand": "test", "simd_level": "AVX2"}, "gpu": None,
                 "ram": {"total_mb": 96, "available_mb": 80}}


def cli(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "brindlecove", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, stdin=subprocess.DEVNULL)


def png_size(path):
    data = open(path, "rb").read(24)
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def check_written(fig, path):
    """The file is the figure, whole: an SVG that names what is drawn, or a
    PNG of the figure's size."""
    if str(path).endswith(".svg"):
        text = open(path, encoding="utf-8").read()
        assert text.rstrip().endswith("</svg>")
        return text
    width, height = fig.get_size_inches()
    assert png_size(path) == (round(width * 120), round(height * 120))
    return ""


def bar_heights(ax, name):
    """The stacked segments of one quantization's bar, bottom up, by part."""
    parts = {}
    for patch in ax.patches:
        gid = patch.get_gid() or ""
        if gid.startswith(f"bar-{name}-"):
            parts[gid.rsplit("-", 1)[1]] = (patch.get_y(), patch.get_height())
    return parts


@pytest.fixture
def model(tmp_path):
    return write_llama(tmp_path / "m.gguf", n_layer=4, n_embd=512, n_ff=1024, n_vocab=2000, ctx=8192)


# --- the memory plan ---------------------------------------------------------

@pytest.mark.parametrize("gpu, extension", [("cpu", ".svg"), ("cpu", ".png"), ("4090", ".svg"), ("4090", ".png")])
def test_plan_picture_has_one_stacked_bar_per_quantization(model, tmp_path, gpu, extension):
    plan = brindlecove.plan(model, gpu=gpu)
    doc = json.loads(plan.to_json())
    path = tmp_path / f"plan{extension}"
    fig = plots.plot_plan(plan, str(path), hardware=SMALL_MACHINE)
    ax = fig.axes[0]
    names = [q["name"] for q in doc["quantizations"]]
    assert names == ["F16", "Q8_0", "Q4_K_M", "Q4_0"]
    labels = [t.get_text() for t in ax.get_xticklabels()]
    assert [label.split("\n")[0] for label in labels] == ["F16 (this file)", "Q8_0", "Q4_K_M", "Q4_0"]
    for q, label in zip(doc["quantizations"], labels):
        parts = bar_heights(ax, q["name"])
        assert list(parts) == ["weights", "kv", "compute", "overhead"]
        # The segments stack, and add up to what the plan puts on the CPU.
        bottom = 0.0
        for y, height in parts.values():
            assert y == pytest.approx(bottom)
            bottom += height
        assert bottom * MIB == pytest.approx(q["cpu_total_bytes"])
        assert parts["kv"][1] * MIB == doc["kv"]["bytes"]
        assert f"{q['generation_tokens_per_sec']:,.1f} tok/s" in label
        assert ("layers on GPU" in label) == (gpu == "4090")
    # Every bar fits the 80 MiB available at the planned context, so the
    # context that fits is at least that.
    for label in labels:
        fits = int(label.rsplit("ctx ≤ ", 1)[1].split(" ")[0].replace(",", ""))
        assert fits >= doc["context"] and fits % 256 == 0, label
    lines = {line.get_label(): line.get_ydata()[0] for line in ax.get_lines()}
    assert lines.pop("RAM 96.0 MiB") == 96
    if gpu == "4090":
        # 24 GiB is far above bars of tens of MiB: named, not drawn.
        assert "VRAM NVIDIA GeForce RTX 4090 24.0 GiB (above)" in ax.get_title(loc="left")
        assert "longest context all on the GPU 8,192" in ax.get_title(loc="left")
    assert lines == {}
    svg = check_written(fig, path)
    if svg:
        for text in names + ["KV cache", "compute buffers", "overhead", "RAM 96.0 MiB", "Memory plan: m.gguf"]:
            assert text in svg, text
        assert 'id="bar-Q4_K_M-weights"' in svg


def test_plan_method_draws_for_this_machine_and_onnx_weights_alone(model, tmp_path, real_onnx_model):
    fig = brindlecove.plan(model, gpu="cpu").plot(str(tmp_path / "p.svg"))
    ram = json.loads(brindlecove.profile_hardware().to_json())["ram"]["total_mb"]
    shown = [line.get_label() for line in fig.axes[0].get_lines()] + [fig.axes[0].get_title(loc="left")]
    assert any(f"RAM {ram / 1024:,.1f} GiB" in text for text in shown)
    # An ONNX plan has no quantizations, KV cache or compute buffers: one bar of weights.
    onnx_plan = brindlecove.plan(real_onnx_model)
    fig = onnx_plan.plot(tmp_path / "onnx.png")
    parts = bar_heights(fig.axes[0], "ONNX")
    assert list(parts) == ["weights"] and parts["weights"][1] * MIB == onnx_plan.weight_bytes
    check_written(fig, tmp_path / "onnx.png")


CELLS = 1024  # a KV cache of 100 bytes a cell and compute buffers of 28 bytes a cell: 128 grow per token
TOY_PLAN = {"kv": {"cells": CELLS, "bytes": 100 * CELLS}, "trained_context": 8192}
TOY_BAR = {"parts": {"kv": 100 * CELLS, "compute": 28 * CELLS}, "total": 50_000 + 128 * CELLS}


@pytest.mark.parametrize("plan, available, fits", [
    (TOY_PLAN, 50_000 + 128 * 3000, 2816),  # 3000 tokens' worth, down to a multiple of 256
    (TOY_PLAN, 50_000 + 128 * 256, 256),
    (TOY_PLAN, 10**12, 8192),  # never past what the model was trained for
    ({**TOY_PLAN, "trained_context": None}, 50_000 + 128 * 100_000, 99_840),
    (TOY_PLAN, 50_000, 0),  # the weights and overhead alone fill it
    (TOY_PLAN, 40_000, 0),
    ({"kv": None}, 10**9, None),  # an ONNX plan: no cache to grow
    (TOY_PLAN, None, None),
])
def test_context_that_fits_in_ram(plan, available, fits):
    assert plots.context_in_ram(plan, TOY_BAR, available) == fits


# --- the tuning run ----------------------------------------------------------

@pytest.mark.parametrize("points, front", [
    ([], []),
    ([(10, 5)], [0]),
    # More memory for less speed is beaten; equal memory keeps the faster.
    ([(10, 5), (20, 4), (30, 9), (10, 6)], [3, 2]),
    # A tie in both is one point on the front, not two.
    ([(5, 1), (5, 1)], [0]),
    ([(40, 10), (30, 20), (20, 30)], [2]),
])
def test_pareto_front(points, front):
    assert plots.pareto_front(points) == front


@pytest.fixture
def fakes(fake_tools, tmp_path, monkeypatch, home):
    return Fakes(fake_tools, tmp_path, monkeypatch).bench()


@pytest.mark.parametrize("extension", [".svg", ".png"])
def test_tune_picture_marks_the_winner_the_front_and_the_limit(fakes, tmp_path, extension):
    report = brindlecove.tune(f32_model(fakes.models), threads=[1, 2], max_latency_ms=4.0, **SMALL)
    doc = json.loads(report.to_json())
    path = tmp_path / f"tune{extension}"
    fig = report.plot(str(path))
    ax = fig.axes[0]
    measured = [r for r in doc["rows"] if r["generation"] is not None and r["status"] != "failed"]
    series = {line.get_gid(): sorted(zip(line.get_xdata(), line.get_ydata())) for line in ax.get_lines()
              if (line.get_gid() or "").startswith("rows-")}
    expected = {}
    for r in measured:
        # Screening rows are drawn hollow, in a series of their own.
        gid = f"rows-{r['quantization']}" + ("-screening" if r["stage"] == "screening" else "")
        expected.setdefault(gid, []).append((r["peak_memory_mb"], r["generation"]["mean"]))
    assert series == {gid: sorted(points) for gid, points in expected.items()}
    assert any(gid.endswith("-screening") for gid in series) and any(not gid.endswith("-screening") for gid in series)
    best = doc["rows"][doc["best"]]
    star = next(line for line in ax.get_lines() if line.get_gid() == "winner")
    assert (star.get_xdata()[0], star.get_ydata()[0]) == (best["peak_memory_mb"], best["generation"]["mean"])
    assert any(f"best: {best['quantization']}, {best['threads']} threads" in t.get_text() for t in ax.texts)
    front = next(line for line in ax.get_lines() if line.get_gid() == "pareto-front")
    assert (best["peak_memory_mb"], best["generation"]["mean"]) in set(zip(front.get_xdata(), front.get_ydata()))
    limit = next(line for line in ax.get_lines() if line.get_gid() == "latency-limit")
    assert limit.get_ydata()[0] == 250.0 and "latency limit 4 ms/token" in limit.get_label()
    legend = [t.get_text() for t in ax.get_legend().get_texts()]
    assert {r["quantization"] for r in measured} <= set(legend) and "Pareto front" in legend
    svg = check_written(fig, path)
    if svg:
        assert 'id="winner"' in svg and 'id="pareto-front"' in svg and "latency limit 4 ms/token" in svg


def test_error_bars_are_the_repetitions_spread_and_failed_rows_stay_out(fakes, tmp_path):
    report = brindlecove.tune(f32_model(fakes.models), threads=[1], quantizations=["Q8_0", "Q4_0"], **SMALL)
    doc = json.loads(report.to_json())
    full = next(r for r in doc["rows"] if r["stage"] == "full")
    full["generation"].update(runs=3, stddev=7.5)
    failed = dict(full, status="failed", generation={"runs": 3, "mean": 1e300, "stddev": 0.0})
    doc["rows"].append(failed)
    doc["best"] = None
    doc["best_reason"] = "nothing met the limit"
    fig = plots.tune_figure(doc)
    ax = fig.axes[0]
    spans = [seg for c in ax.collections for seg in c.get_segments()]
    low, high = next(s for s in spans if s[0][0] == full["peak_memory_mb"] and s[0][1] != s[1][1])
    assert (low[1], high[1]) == (full["generation"]["mean"] - 7.5, full["generation"]["mean"] + 7.5)
    assert ax.get_ylim()[1] < 1e6  # the impossible figure is not on the chart
    title = ax.get_title(loc="left")
    assert "1 row without figures not drawn" in title and "no winner: nothing met the limit" in title
    assert not any(line.get_gid() == "winner" for line in ax.get_lines())


# --- the command line and writing --------------------------------------------

def test_command_line_plots_a_plan_and_a_tune(fakes, model, tmp_path):
    run = cli("plan", model, "--gpu", "cpu", "--plot", tmp_path / "plan.png")
    assert run.returncode == 0, run.stderr
    assert png_size(tmp_path / "plan.png")[0] > 0
    assert "as Q4_0" in run.stdout and f"plot written to {tmp_path / 'plan.png'}" in run.stderr
    tune_svg = tmp_path / "tune.svg"
    run = cli("tune", f32_model(fakes.models), "--threads", "1", "--prompt-tokens", "32", "--gen-tokens", "16",
              "--format", "json", "--plot", tune_svg)
    assert run.returncode == 0, run.stderr
    json.loads(run.stdout)  # the answer alone on stdout
    assert 'id="winner"' in tune_svg.read_text()


@pytest.mark.parametrize("argv_tail, message", [
    (["--plot", "p.pdf"], "a plot is written as .svg or .png, not 'p.pdf'"),
    (["--plot", "missing-dir/p.svg"], "cannot write the plot"),
])
def test_a_plot_that_cannot_be_written_is_one_error_line(model, tmp_path, argv_tail, message):
    run = cli("plan", model, "--gpu", "cpu", *argv_tail, cwd=tmp_path)
    assert run.returncode == 1
    assert run.stderr.count("\n") == 1 and run.stderr.startswith("brindlecove: error: ") and message in run.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.gguf"]


def test_a_failed_drawing_leaves_the_old_file_and_no_scraps(model, tmp_path, monkeypatch):
    from matplotlib.figure import Figure

    target = tmp_path / "plan.svg"
    target.write_text("the user's picture")

    def fail_midway(self, out, **kwargs):
        out.write(b"<svg half")
        raise RuntimeError("disk trouble")

    monkeypatch.setattr(Figure, "savefig", fail_midway)
    with pytest.raises(RuntimeError, match="disk trouble"):
        brindlecove.plan(model, gpu="cpu").plot(str(target))
    assert target.read_text() == "the user's picture"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.gguf", "plan.svg"]


def test_without_matplotlib_the_error_names_the_extra(model, tmp_path, monkeypatch, hidden_packages):
    hint = "drawing needs matplotlib, which is not installed: pip install brindlecove[plot]"
    # In the API: the method raises an ImportError that says what to install.
    with monkeypatch.context() as patch, pytest.raises(ImportError) as missing:
        patch.setitem(sys.modules, "matplotlib", None)
        brindlecove.plan(model, gpu="cpu").plot(str(tmp_path / "p.svg"))
    assert str(missing.value) == hint
    # On the command line: one line, before any work, nothing written.
    env = dict(os.environ, PYTHONPATH=hidden_packages("matplotlib"))
    run = subprocess.run([sys.executable, "-m", "brindlecove", "tune", model, "--plot", str(tmp_path / "t.svg")],
                         capture_output=True, text=True, env=env, cwd=tmp_path)
    assert (run.returncode, run.stdout, run.stderr) == (1, "", f"brindlecove: error: {hint}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hidden-site", "m.gguf"]
