"""optimize() against the real llama.cpp programs on real generated models:
what it measures, what it re-quantizes and what it leaves alone."""

import json
import os
import pathlib
import subprocess
import sys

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


# --- the files optimize writes ------------------------------------------------

def wrap_llama_quantize(fake_tools, real_llama, before_exec):
    """A llama-quantize first on PATH that runs `before_exec` (Python) and
    then becomes the real one."""
    fake_tools.add(
        "llama-quantize",
        "import os, resource, sys, time\n" + before_exec +
        f"\nos.execv({str(real_llama / 'llama-quantize')!r}, sys.argv)\n",
        interpreter=sys.executable,
    )


def test_concurrent_optimize_calls_to_one_output_end_with_one_whole_file(real_llama, real_models, fake_tools,
                                                                         home, tmp_path):
    a = copy_model(real_models["F32"], tmp_path, "a.gguf")
    b = str(tmp_path / "b.gguf")
    subprocess.run([sys.executable, str(pathlib.Path(__file__).parents[2] / "scripts" / "make_real_model.py"), b,
                    "--type", "f16"], check=True, capture_output=True)
    # What each call writes on its own.
    alone = {src: pathlib.Path(bc.optimize(src, "gguf", gpu="cpu", use_cache=False,
                                           output_path=str(tmp_path / f"alone-{n}.gguf")).output_path).read_bytes()
             for n, src in (("a", a), ("b", b))}
    assert alone[a] != alone[b]

    # Both tools start writing only once both have started.
    barrier = tmp_path / "barrier"
    barrier.mkdir()
    wrap_llama_quantize(fake_tools, real_llama, f"""
open(os.path.join({str(barrier)!r}, str(os.getpid())), "w").close()
deadline = time.monotonic() + 120
while len(os.listdir({str(barrier)!r})) < 2 and time.monotonic() < deadline:
    time.sleep(0.01)
""")
    shared = tmp_path / "shared.gguf"
    calls = [subprocess.Popen([sys.executable, "-m", "brindlecove", "optimize", src, "--gpu", "cpu", "--no-cache",
                               "--output", str(shared)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for src in (a, b)]
    outcomes = [call.communicate(timeout=600) for call in calls]
    assert [call.returncode for call in calls] == [0, 0], outcomes
    assert len(os.listdir(barrier)) == 2
    assert shared.read_bytes() in (alone[a], alone[b])
    assert loads_in_llama_cli(real_llama, shared)
    assert sorted(p.name for p in tmp_path.iterdir() if p.is_file()) == [
        "a.gguf", "alone-a.gguf", "alone-b.gguf", "b.gguf", "shared.gguf"]


def test_a_full_disk_leaves_the_previous_output_whole(real_llama, real_models, fake_tools, home, tmp_path, capfd):
    # The real tool with a file size limit: its writes fail past 200 kB as on
    # a full disk (Python ignores SIGXFSZ, and an ignored signal stays
    # ignored through exec, so the write fails instead of killing it).
    wrap_llama_quantize(fake_tools, real_llama, "resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, 200_000))")
    model = copy_model(real_models["F32"], tmp_path, "full.gguf")
    out = tmp_path / "out.gguf"
    previous = pathlib.Path(real_models["Q8_0"]).read_bytes()
    out.write_bytes(previous)
    result = bc.optimize(model, "gguf", gpu="cpu", output_path=str(out), use_cache=False)
    assert result.output_path is None
    assert out.read_bytes() == previous
    assert sorted(p.name for p in tmp_path.iterdir() if p.is_file()) == ["full.gguf", "out.gguf"]
    err = capfd.readouterr().err
    # The warning ends with the tool's own last lines.
    warning = err[err.index("[brindlecove] Warning: quantization failed"):]
    assert warning.startswith("[brindlecove] Warning: quantization failed: llama-quantize exited with code Some(1)")
    assert "failed to quantize" in warning and "b2606" not in warning


@pytest.mark.parametrize("place, reason", [
    ("missing/out.gguf", "No such file or directory (os error 2)"),
    ("folder", "Is a directory (os error 21)"),
])
def test_an_output_that_cannot_be_written_says_why(real_llama, real_models, home, tmp_path, capfd, place, reason):
    model = copy_model(real_models["F32"], tmp_path, "full.gguf")
    (tmp_path / "folder").mkdir()
    result = bc.optimize(model, "gguf", gpu="cpu", output_path=str(tmp_path / place), use_cache=False)
    assert result.output_path is None
    assert capfd.readouterr().err.splitlines()[-1] == (
        f"[brindlecove] Warning: quantization failed: cannot write '{tmp_path / place}': {reason}")
    assert list((tmp_path / "folder").iterdir()) == []
