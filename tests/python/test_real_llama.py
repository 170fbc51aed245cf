"""optimize() against the real llama.cpp programs on real generated models:
what it measures, what it re-quantizes and what it leaves alone."""

import json
import os
import pathlib
import subprocess

import pytest

import brindlecove as bc
from conftest import MEASURED_LIMIT_MS, cache_paths


def loads_in_llama_cli(bin_dir, model):
    run = subprocess.run(
        [str(bin_dir / "llama-cli"), "-m", str(model), "-p", "hi", "--n-predict", "4", "--threads", "1"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300,
    )
    return run.returncode == 0 and "Generation:" in run.stdout


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    """The temporary directory the call makes its quantized files in."""
    directory = tmp_path / "scratch"
    directory.mkdir()
    monkeypatch.setenv("TMPDIR", str(directory))
    return directory


def copy_model(source, directory, name):
    target = pathlib.Path(directory) / name
    target.write_bytes(pathlib.Path(source).read_bytes())
    return str(target)


def test_fallback_measures_each_quantization_on_its_own_file(real_llama, real_models, home, scratch, tmp_path, capfd,
                                                             slow_machine):
    model = copy_model(real_models["F32"], tmp_path, "tiny.gguf")
    limit = MEASURED_LIMIT_MS
    result = bc.optimize(model, "gguf", gpu="cpu", max_latency_ms=limit, use_cache=False)
    err = capfd.readouterr().err

    assert "falling back to cartesian search" in err
    # Every quantization of the grid is below F32, so each had a file made and
    # measured; none kept the estimate.
    assert "keep the estimate" not in err
    assert result.runtime == "LlamaCpp"
    assert result.latency_ms <= limit
    assert result.tokens_per_sec == pytest.approx(1000.0 / result.latency_ms, rel=0.01)
    # llama-cli's own peak as the kernel counted it; the estimate for this
    # model's 1.4 M weights would be about 1 MB.
    assert result.peak_memory_mb >= 10
    # The quantized files lived only during the call.
    assert list(scratch.iterdir()) == []
    # The chosen quantization was written next to the model and runs.
    assert result.output_path == str(tmp_path / "tiny-optimized.gguf")
    assert loads_in_llama_cli(real_llama, result.output_path)
    assert bc.analyze_model(result.output_path)["param_count"] == bc.analyze_model(model)["param_count"]


def test_parameter_count_is_what_llama_cpp_counts(real_llama, real_models):
    bench = subprocess.run(
        [str(real_llama / "llama-bench"), "-m", real_models["Q4_K_M"], "-p", "0", "-n", "1", "-r", "1", "-o", "json"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300,
    )
    assert bench.returncode == 0, bench.stderr[-2000:]
    counted = json.loads(bench.stdout)[0]["model_n_params"]
    for path in real_models.values():
        assert bc.analyze_model(path)["param_count"] == counted


@pytest.mark.parametrize("chosen", ["F16", "Q8_0"])
def test_a_lower_precision_model_is_never_requantized_upward(real_llama, real_models, home, tmp_path, capfd, chosen):
    model = copy_model(real_models["Q4_K_M"], tmp_path, "small.gguf")
    before = pathlib.Path(model).read_bytes()
    # The first answer may re-quantize to a narrower type; it goes elsewhere.
    bc.optimize(model, "gguf", gpu="cpu", output_path=str(tmp_path / "first.gguf"))
    capfd.readouterr()
    # Make the stored answer name a higher precision than the file has, as a
    # cached result from another limit or a fallback could.
    (entry,) = (home / ".quarlent" / "cache").iterdir()
    stored = json.loads(entry.read_text())
    stored["result"]["config"]["quantization"] = chosen
    # Under every key the next call may compute: the key holds the available RAM.
    for path in cache_paths(home, model):
        path.write_text(json.dumps(stored))

    result = bc.optimize(model, "gguf", gpu="cpu")
    err = capfd.readouterr().err
    assert result.quantization == chosen
    assert result.output_path is None
    assert not (tmp_path / "small-optimized.gguf").exists()
    assert pathlib.Path(model).read_bytes() == before
    warning = next(line for line in err.splitlines() if "quantization skipped" in line)
    assert "Q4_K_M" in warning and chosen in warning


def test_higher_precision_is_still_requantized(real_llama, real_models, home, tmp_path, capfd):
    model = copy_model(real_models["F32"], tmp_path, "full.gguf")
    result = bc.optimize(model, "gguf", gpu="cpu", use_cache=False)
    assert result.quantization != "F32"
    assert result.output_path == str(tmp_path / "full-optimized.gguf")
    assert os.path.getsize(result.output_path) < os.path.getsize(model)
    assert loads_in_llama_cli(real_llama, result.output_path)


def test_a_path_that_looks_like_an_option_stays_a_path(real_llama, real_models, home, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    copy_model(real_models["F32"], tmp_path, "--pure.gguf")
    result = bc.optimize("--pure.gguf", "gguf", gpu="cpu", use_cache=False, output_path="--out.gguf")
    # llama-quantize read "--pure.gguf" as the model, not as an option, and
    # wrote where it was told; nothing else appeared.
    assert result.output_path == "--out.gguf"
    assert loads_in_llama_cli(real_llama, tmp_path / "--out.gguf")
    assert sorted(p.name for p in tmp_path.iterdir() if p.is_file()) == ["--out.gguf", "--pure.gguf"]


def test_measures_from_a_users_terminal(real_llama, real_models, home, tmp_path, slow_machine):
    # llama-cli writes to the controlling terminal instead of its standard
    # output when it has one; run the whole call the way a user at a terminal
    # would, under a pseudo-terminal, and read what it measured.
    import pty
    import sys

    model = copy_model(real_models["Q4_0"], tmp_path, "tty.gguf")
    script = (
        "import json, brindlecove as bc\n"
        f"r = bc.optimize({model!r}, 'gguf', gpu='cpu', max_latency_ms={MEASURED_LIMIT_MS!r}, use_cache=False)\n"
        "print('RESULT', r.to_json())\n"
    )
    out = bytearray()

    def read(fd):
        data = os.read(fd, 65536)
        out.extend(data)
        return data

    status = pty.spawn([sys.executable, "-c", script], read)
    text = out.decode(errors="replace")
    assert os.waitstatus_to_exitcode(status) == 0, text[-3000:]
    assert "could not parse timing output" not in text
    line = next(line for line in text.splitlines() if line.startswith("RESULT "))
    metrics = json.loads(line[len("RESULT "):])["metrics"]
    assert metrics["tokens_per_sec"] > 0


def test_exported_bundle_runs_in_llama_cli(real_llama, real_models, home, tmp_path):
    model = copy_model(real_models["Q8_0"], tmp_path, "bundle-source.gguf")
    result = bc.optimize(model, "gguf", gpu="cpu", use_cache=False)
    manifest = json.loads(bc.export_ollama(result, str(tmp_path / "bundle")))
    assert loads_in_llama_cli(real_llama, manifest["model_gguf_path"])
