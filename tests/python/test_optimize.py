"""optimize() end to end, with fake inference tools on a temporary PATH and
a private HOME for the result cache."""

import hashlib
import importlib.resources
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import onnx
import pytest

import brindlecove as bc
from conftest import cache_paths
import onnx_fixtures

SAMPLE = str(importlib.resources.files("brindlecove") / "data" / "sample-1b.gguf")
CACHE_HIT = "[brindlecove] Cache hit \u2014 returning stored result (use --no-cache to force re-run)"
NO_QUANTIZE = (
    "[brindlecove] Warning: quantization failed: llama-quantize not found \u2014 "
    "install llama.cpp to enable model quantization"
)


def thread_candidates(cores):
    return sorted({min(max(v, 1), 64) for v in (cores // 2, cores, cores * 2)})


def stamp_tool(tools, name, log, body):
    """A fake tool that logs its argv and start/end stamps, then runs body."""
    return tools.add(
        name,
        f"""
        echo "start $(date +%s%N) $*" >> {log}
        sleep 0.05
        {body}
        status=$?
        echo "end $(date +%s%N)" >> {log}
        exit $status
        """,
    )


def max_overlap(log):
    events = []
    for line in pathlib.Path(log).read_text().splitlines():
        kind, stamp = line.split()[:2]
        events.append((int(stamp), 1 if kind == "start" else -1))
    active = peak = 0
    for _, delta in sorted(events, key=lambda e: (e[0], e[1])):
        active += delta
        peak = max(peak, active)
    return peak


@pytest.fixture
def sample(tmp_path):
    path = tmp_path / "models" / "sample.gguf"
    path.parent.mkdir()
    path.write_bytes(pathlib.Path(SAMPLE).read_bytes())
    return str(path)


def test_no_limit_returns_bayesian_best_and_caches_it(fake_tools, home, sample, capfd):
    paths = cache_paths(home, sample)
    first = bc.optimize(sample, "GGUF", gpu="cpu")
    capfd.readouterr()
    assert first.runtime in ("LlamaCpp", "Ollama") and first.gpu_layers == 0
    assert first.output_path is None
    assert first.measured is False  # the estimate alone
    data = json.loads(first.to_json())
    assert list(data) == ["config", "metrics"]
    assert data["config"]["batch_size"] in (128, 256, 512)
    assert repr(first) == f"OptimizationResult(runtime={first.runtime}, quant={first.quantization}, tps={first.tokens_per_sec:.1f})"

    entries = list((home / ".quarlent" / "cache").iterdir())
    assert len(entries) == 1 and entries[0] in paths  # the key computed here is the module's
    stored = json.loads(entries[0].read_text())
    assert list(stored) == ["result", "model_path", "created_at"]
    assert stored["model_path"] == sample
    assert stored["result"] == data

    # Whatever the available RAM is by now, the second call finds the entry.
    text = entries[0].read_text()
    for path in paths:
        path.write_text(text)
    second = bc.optimize(sample, "gguf", gpu="cpu")
    assert capfd.readouterr().err.splitlines() == [CACHE_HIT, NO_QUANTIZE]
    assert second.to_json() == first.to_json()
    assert second.measured is None  # the cache does not say


def test_damaged_or_foreign_cache_entries_are_warnings_and_recomputed(fake_tools, home, sample, capfd):
    # A FIFO would block the call forever and /dev/zero end it in MemoryError;
    # the others are files cut short, garbage, or valid JSON of another shape
    # or with something around it.
    bc.optimize(sample, "gguf", gpu="cpu")
    (good,) = [p.read_bytes() for p in (home / ".quarlent" / "cache").iterdir()]
    wrong_shape = json.loads(good)
    wrong_shape["result"]["config"] = [1, 2]
    kinds = {
        "fifo": (os.mkfifo, "not a regular file"),
        "/dev/zero": (lambda p: p.symlink_to("/dev/zero"), "not a regular file"),
        "directory": (os.mkdir, "not a regular file"),
        "oversized": (lambda p: p.write_bytes(good + b" " * 40_000), "larger than 32768 bytes"),
        "truncated": (lambda p: p.write_bytes(good[: len(good) // 2]), "parse error"),
        "garbage": (lambda p: p.write_bytes(b"\x8f\x00garbage\xff"), "not valid UTF-8"),
        "wrong shape": (lambda p: p.write_text(json.dumps(wrong_shape)), "invalid type: expected RuntimeConfig object"),
        "NUL then text": (lambda p: p.write_bytes(good + b"\0trailing"), "NUL byte at offset"),
        "byte order mark": (lambda p: p.write_bytes(b"\xef\xbb\xbf" + good), "byte order mark"),
    }
    for kind, (make, reason) in kinds.items():
        shutil.rmtree(home / ".quarlent")
        paths = cache_paths(home, sample)
        paths[0].parent.mkdir(parents=True)
        for path in paths:
            make(path)
        capfd.readouterr()
        bc.optimize(sample, "gguf", gpu="cpu")
        err = capfd.readouterr().err.splitlines()
        assert CACHE_HIT not in err and any(line.startswith("[Stage 1/4]") for line in err), kind
        warning = re.compile(r"\[brindlecove\] Warning: ignoring cache file '(.*)': (.*)")
        (found,) = [m for m in map(warning.fullmatch, err) if m]
        assert pathlib.Path(found[1]) in paths and found[2].startswith(reason), (kind, found[0])
        # The recomputed result replaced the damaged file (a directory stays,
        # and the store says so).
        if kind == "directory":
            assert any(line.startswith("[brindlecove] Warning: could not write cache: ") for line in err)
        else:
            assert json.loads(pathlib.Path(found[1]).read_bytes())["model_path"] == sample, kind


def test_cached_result_never_breaks_the_latency_limit(fake_tools, home, sample, capfd):
    # A stored result far slower than the limit, under the key of a call
    # without a limit and under the limit's own key: both are misses.
    bc.optimize(sample, "gguf", gpu="cpu")
    (entry,) = (home / ".quarlent" / "cache").iterdir()
    slow = json.loads(entry.read_text())
    slow["result"]["metrics"]["latency_ms"] = 1e9
    limited = cache_paths(home, sample, max_latency_ms=1e6)
    for path in cache_paths(home, sample) + limited:
        path.write_text(json.dumps(slow))
    capfd.readouterr()
    result = bc.optimize(sample, "gguf", gpu="cpu", max_latency_ms=1e6)
    assert CACHE_HIT not in capfd.readouterr().err
    assert result.latency_ms <= 1e6
    # The call stored its own result under one of the limit's keys: the slow
    # entry it read there was a miss, not an unknown key.
    replaced = [p for p in limited if json.loads(p.read_text())["result"] == json.loads(result.to_json())]
    assert len(replaced) == 1


def test_use_cache_false_neither_reads_nor_writes(fake_tools, home, sample, capfd):
    bc.optimize(sample, "gguf", gpu="cpu", use_cache=False)
    assert not (home / ".quarlent").exists()
    assert "[Stage 1/4]" in capfd.readouterr().err


def test_limit_forces_real_measurements(fake_tools, home, sample, tmp_path, capfd):
    log = tmp_path / "runs.log"
    stamp_tool(fake_tools, "llama-cli", log, 'echo "some generated text"; echo "[ Prompt: 812.5 t/s | Generation: 500.0 t/s ]"')
    stamp_tool(
        fake_tools, "ollama", log,
        'printf "prompt eval rate:     300.00 tokens/s\\neval duration:        1.5s\\neval rate:            40.00 tokens/s\\n" >&2',
    )
    # No CPU-only estimate reaches 400 tok/s, so the limit always forces the fallback.
    result = bc.optimize(sample, "gguf", gpu="cpu", max_latency_ms=2.5)
    err = capfd.readouterr().err.splitlines()

    assert (result.runtime, result.tokens_per_sec, result.latency_ms) == ("LlamaCpp", 500.0, 2.0)
    assert result.measured is True
    # The sample is an F16 file and there is no llama-quantize to make the
    # others: only F16 is measured, on the file itself; the rest keep the
    # estimate and say so.
    assert result.quantization == "F16"
    # The fake llama-cli's own peak, as measured; the estimate would be 2471 MB
    # (1,235,814,400 weights x 2 bytes / 1e6).
    assert 0 < result.peak_memory_mb < 1000
    assert result.context == 512  # llama-cli's run holds that much context at its peak
    assert any(line.startswith("[Bayes final] Best config latency") and line.endswith("falling back to cartesian search") for line in err)
    for q in ("Q8_0", "Q4_K_M", "Q4_0"):
        assert (f"[brindlecove] LlamaCpp {q} candidates keep the estimate: no {q} file could be made: "
                "llama-quantize not found \u2014 install llama.cpp to enable model quantization") in err

    starts = [line.split()[2:] for line in log.read_text().splitlines() if line.startswith("start")]
    runs = [argv for argv in starts if argv != ["--version"]]
    threads = len(thread_candidates(bc.profile_hardware().cpu_cores))
    # llama-cli is probed once per measured candidate (F16 only), then each
    # measured candidate gets a warm-up and a measured run; ollama measures
    # all four quantizations.
    assert len(starts) - len(runs) == threads
    assert len(runs) == 2 * threads + 2 * 4 * threads
    assert max_overlap(log) == 1
    llama = next(argv for argv in runs if argv[0] == "-m")
    assert llama[:2] == ["-m", sample]
    assert "--threads" in llama and "--n-gpu-layers" in llama


def test_no_tools_uses_estimates_then_explains(fake_tools, home, sample, capfd):
    with pytest.raises(RuntimeError) as info:
        bc.optimize(sample, "gguf", gpu="cpu", max_latency_ms=1.0)
    err = capfd.readouterr().err.splitlines()
    assert "[brindlecove] llama-cli not found \u2014 using hardware-aware estimates for GGUF configs" in err
    assert err[-1] == "[brindlecove] ollama not found \u2014 skipping configs that require it"
    hint_llama = "required binary 'llama-cli' was not found in PATH \u2014 "
    message = str(info.value)
    assert message.startswith(
        "cartesian fallback also failed: no compatible runtimes found \u2014 required runtime binaries are "
        "missing: llama-cli, ollama\nInstall the missing programs and retry.\nAdditional failure reasons: " + hint_llama
    )
    # One story: what stopped the measuring, after the estimate it followed.
    assert message.endswith(
        ": the estimated best configuration misses the latency limit of 1.0 ms; "
        "try relaxing --latency or freeing RAM"
    )
    assert "no configuration meets the latency constraint" not in message


def test_all_benchmarks_failing(fake_tools, home, sample):
    fake_tools.add("llama-cli", "echo 'llama broke' >&2; exit 1\n")
    fake_tools.add("ollama", "echo 'ollama broke' >&2; exit 2\n")
    with pytest.raises(RuntimeError) as info:
        bc.optimize(sample, "gguf", gpu="cpu", max_latency_ms=1.0)
    assert str(info.value).startswith(
        "cartesian fallback also failed: no compatible runtimes found \u2014 all benchmark attempts failed.\n"
        "Failure reasons: inference failed: llama-cli exited non-zero: llama broke; "
        "inference failed: ollama exited non-zero: ollama broke: the estimated best configuration misses"
    )


def test_a_hung_llama_cli_is_not_started_again(fake_tools, home, sample, tmp_path, capfd, monkeypatch):
    # A measured run's half hour scaled to 0.5 s. Started again, the hung
    # tool would wait out the bound for every llama.cpp candidate left.
    monkeypatch.setenv("BRINDLECOVE_TOOL_TIMEOUT_SCALE", str(0.5 / 1800))
    log = tmp_path / "runs.log"
    fake_tools.add("llama-cli", f'[ "$1" = --version ] && exit 0\necho "$*" >> {log}\nexec sleep 600\n')
    with pytest.raises(RuntimeError) as info:
        bc.optimize(sample, "gguf", gpu="cpu", max_latency_ms=2.5, use_cache=False)
    err = capfd.readouterr().err.splitlines()
    assert len(log.read_text().splitlines()) == 1
    threads = len(thread_candidates(bc.profile_hardware().cpu_cores))
    left = threads - 1
    hung = "inference failed: llama-cli did not finish within 0.5 s"
    assert (f"[brindlecove-optimizer] LlamaCpp hit its time bound ({hung}); its {left} remaining "
            f"candidate{'s are' if left != 1 else ' is'} not measured") in err
    skipped = f": not started: an earlier LlamaCpp candidate timed out ({hung})"
    assert len([line for line in err if line.startswith("[brindlecove-optimizer] benchmark error for LlamaCpp/")
                and line.endswith(skipped)]) == left
    assert f"not started: an earlier LlamaCpp candidate timed out ({hung})" in str(info.value)


def test_requantization(fake_tools, home, sample, tmp_path, capfd):
    log = tmp_path / "quantize.log"
    fake_tools.add("llama-quantize", f'echo "$@" > {log}\necho quantizing\n')
    result = bc.optimize(sample, "gguf", gpu="cpu", use_cache=False)
    expected = str(pathlib.Path(sample).with_name("sample-optimized.gguf"))
    assert result.output_path == expected
    args = log.read_text().split()
    assert args[:2] == ["--allow-requantize", sample] and args[3:] == [result.quantization.lower()]
    # The tool writes under a temporary name beside the output, renamed when whole.
    assert os.path.dirname(args[2]) == os.path.dirname(expected)
    assert os.path.basename(args[2]).startswith(".sample-optimized.gguf.") and args[2].endswith(".partial")
    assert sorted(os.listdir(os.path.dirname(expected))) == ["sample-optimized.gguf", "sample.gguf"]
    err = capfd.readouterr()
    assert "quantizing" in err.err and err.out == ""  # its progress goes where ours does, on fd 2

    out = str(tmp_path / "elsewhere.gguf")
    assert bc.optimize(sample, "gguf", gpu="cpu", output_path=out, use_cache=False).output_path == out

    fake_tools.add("llama-quantize", "exit 1\n")
    capfd.readouterr()
    assert bc.optimize(sample, "gguf", gpu="cpu", use_cache=False).output_path is None
    # The cause, without the upgrade advice meant for an old build refusing a
    # quantized source (the sample is F16); the previous output is untouched.
    assert capfd.readouterr().err.splitlines()[-1] == (
        "[brindlecove] Warning: quantization failed: llama-quantize exited with code Some(1)"
    )
    assert sorted(os.listdir(os.path.dirname(expected))) == ["sample-optimized.gguf", "sample.gguf"]


def test_output_path_naming_the_model_itself_is_refused(fake_tools, home, sample, tmp_path, capfd):
    log = tmp_path / "quantize.log"
    fake_tools.add("llama-quantize", f'echo started > {log}\n')
    before = pathlib.Path(sample).read_bytes()
    alias = str(pathlib.Path(sample).parent / "." / "sample.gguf")
    result = bc.optimize(sample, "gguf", gpu="cpu", output_path=alias, use_cache=False)
    assert result.output_path is None
    assert not log.exists()
    assert pathlib.Path(sample).read_bytes() == before
    last = capfd.readouterr().err.splitlines()[-1]
    assert last.startswith("[brindlecove] Warning: quantization failed: ") and "model file itself" in last


def test_onnx_model_and_argument_failures(fake_tools, home, tmp_path, capfd):
    paths = onnx_fixtures.write_fixtures(str(tmp_path))
    model = os.path.join(tmp_path, "mlp.onnx")
    assert "mlp.onnx" in paths
    result = bc.optimize(model, "onnx", gpu="cpu")
    assert (result.runtime, result.quantization) == ("OnnxRuntime", "Int8")
    # The chosen quantization written as ONNX beside the model, by onnxruntime.
    assert result.output_path == os.path.join(tmp_path, "mlp-optimized.onnx")
    assert "MatMulInteger" in {n.op_type for n in onnx.load(result.output_path).graph.node}
    # A GPU result runs in TensorRT or vLLM, which set their precision when
    # they load: no file then.
    result = bc.optimize(model, "onnx", gpu="4090", use_cache=False)
    assert result.runtime != "OnnxRuntime" and result.output_path is None
    assert "[brindlecove] Warning: quantization skipped: llama-quantize reads GGUF models only" in capfd.readouterr().err

    with pytest.raises(RuntimeError, match=r"^unknown model format 'ggml'; expected 'onnx' or 'gguf'$"):
        bc.optimize(model, "GGML")
    with pytest.raises(RuntimeError) as info:
        bc.optimize(model, "onnx", gpu="GeForce RTX-4090")
    assert str(info.value) == (
        "Unknown GPU model: 'geforcertx4090'. Try: 4090, 4080, 3090, 3080, 3070, 2080ti, a100, h100, or 'cpu'"
    )


def test_model_must_be_a_readable_regular_file(fake_tools, home, tmp_path):
    fifo = tmp_path / "pipe.gguf"
    os.mkfifo(fifo)
    cases = {
        tmp_path / "absent.gguf": "No such file or directory (os error 2)",
        tmp_path: "not a regular file",
        fifo: "not a regular file",  # refused without waiting for a writer
    }
    for path, reason in cases.items():
        message = f"cannot read model file '{path}': {reason}"
        with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
            bc.optimize(str(path), "gguf", gpu="4090", use_cache=False)
    # A readable file whose header makes no sense is still planned for.
    junk = tmp_path / "junk.gguf"
    junk.write_bytes(b"not a model")
    assert bc.optimize(str(junk), "gguf", gpu="4090", use_cache=False).runtime in ("LlamaCpp", "Ollama")


GOLDEN_DIR = pathlib.Path(__file__).parent / "golden"

TRACE_SCRIPT = """
import os, sys
# One usable CPU, decided before the module first counts cores.
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import brindlecove as bc
try:
    bc.optimize(sys.argv[1], "gguf", gpu="cpu", max_latency_ms=50.0, use_cache=False)
except RuntimeError as e:
    print(e)
"""


def test_whole_run_trace(fake_tools, home, gguf, tmp_path):
    # The estimates scale with the SIMD level, so there is one trace per level;
    # this runs the host's through the installed module, and CTest checks all
    # four (scripts/golden_traces.py, which also rewrites them after a
    # legitimate change). A short context keeps the KV cache far below any
    # machine's RAM, so the available RAM (masked) changes nothing else.
    simd = json.loads(bc.profile_hardware().to_json())["cpu"]["simd_level"]
    model = gguf("trace.gguf", context=2048, params=1_235_814_400)
    proc = subprocess.run(
        [sys.executable, "-c", TRACE_SCRIPT, model], capture_output=True, text=True, cwd=tmp_path, env=dict(os.environ)
    )
    assert proc.returncode == 0, proc.stderr
    lines = [re.sub(r"RAM=\d+MB", "RAM=<available>MB", line) for line in proc.stderr.splitlines()]
    assert lines == (GOLDEN_DIR / f"optimize_one_core_no_tools_{simd}.txt").read_text().splitlines()
    assert proc.stdout.startswith("cartesian fallback also failed: no compatible runtimes found")
