"""Children under a user's terminal, Ctrl-C, SIGTERM and time bounds: each
call of optimize() runs in a Python process of its own, so that signals reach
only it, with fake tools that record their helpers' process ids."""

import importlib.resources
import json
import os
import pathlib
import pty
import select
import signal
import subprocess
import sys
import time

import pytest

SAMPLE = importlib.resources.files("brindlecove") / "data" / "sample-1b.gguf"

# Runs one optimize() call; its arguments come as JSON in argv[1].
CALL = """
import json, sys, time
import brindlecove as bc
args, kwargs = json.loads(sys.argv[1])
try:
    result = bc.optimize(*args, **kwargs)
    print("returned", result.output_path, flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""

# A tool that notes whether it can open the controlling terminal, then
# waits on a helper of its own, as a shell-wrapped tool does.
HANG = """
if (exec 3<>/dev/tty) 2>/dev/null; then echo yes >> {dir}/tty; else echo no >> {dir}/tty; fi
/bin/sleep 1000 &
echo $! >> {dir}/helpers
wait
"""

# llama-cli whose --version answers and whose runs hang.
LLAMA_CLI_HANGING = """
if [ "$1" = --version ]; then echo "version: 1"; exit 0; fi
""" + HANG


@pytest.fixture
def model(tmp_path):
    path = tmp_path / "models" / "sample.gguf"
    path.parent.mkdir()
    path.write_bytes(SAMPLE.read_bytes())
    return str(path)


def wait_for_lines(path, what):
    """The lines of `path` once it has some; a generous bound only guards
    against a hang."""
    for _ in range(6000):
        if path.exists() and path.read_text().strip():
            return path.read_text().split()
        time.sleep(0.01)
    pytest.fail(f"{what} never started")


def ended(pid):
    """Whether `pid` has ended: gone, or a zombie waiting for its new parent."""
    for _ in range(3000):
        try:
            stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
        except OSError:
            return True
        if stat[stat.rindex(")") + 2] == "Z":
            return True
        time.sleep(0.01)
    return False


def cache_entries(home):
    cache = home / ".quarlent" / "cache"
    return sorted(cache.glob("*.json")) if cache.exists() else []


def fallback_call(model):
    # No CPU-only estimate meets 2.5 ms, so every candidate is measured.
    return [[model, "gguf"], {"gpu": "cpu", "max_latency_ms": 2.5}]


def test_tools_get_no_terminal_and_ctrl_c_ends_the_call(fake_tools, home, model, tmp_path):
    fake_tools.add("llama-cli", LLAMA_CLI_HANGING.format(dir=tmp_path))
    pid, terminal = pty.fork()
    if pid == 0:  # the child: a session whose controlling terminal is the pty
        try:
            os.execve(sys.executable, [sys.executable, "-c", CALL, json.dumps(fallback_call(model))], dict(os.environ))
        finally:
            os._exit(127)
    closed = False
    try:
        wait_for_lines(tmp_path / "helpers", "llama-cli")
        started = time.monotonic()
        os.write(terminal, b"\x03")  # Ctrl-C, as typed
        output = b""
        while time.monotonic() - started < 120:  # a bound against a hang only
            if not select.select([terminal], [], [], 1)[0]:
                continue
            try:
                chunk = os.read(terminal, 4096)
            except OSError:  # the child is gone and the pty closed
                chunk = b""
            if not chunk:
                closed = True
                break
            output += chunk
        elapsed = time.monotonic() - started
    finally:
        if not closed:
            os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        os.close(terminal)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, output
    assert b"KeyboardInterrupt" in output
    # Within a second in practice; the bound only tells a hang from a slow machine.
    assert elapsed < 30
    assert set((tmp_path / "tty").read_text().split()) == {"no"}
    helpers = (tmp_path / "helpers").read_text().split()
    assert all(ended(int(p)) for p in helpers)
    assert cache_entries(home) == []


def test_sigterm_ends_the_tools_with_the_process(fake_tools, home, model, tmp_path):
    fake_tools.add("llama-cli", LLAMA_CLI_HANGING.format(dir=tmp_path))
    proc = subprocess.Popen(
        [sys.executable, "-c", CALL, json.dumps(fallback_call(model))], env=dict(os.environ), stdout=subprocess.PIPE
    )
    try:
        wait_for_lines(tmp_path / "helpers", "llama-cli")
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert proc.returncode == -signal.SIGTERM
    helpers = (tmp_path / "helpers").read_text().split()
    assert all(ended(int(p)) for p in helpers)
    assert cache_entries(home) == []


def test_interrupted_quantization_leaves_no_partial_model(fake_tools, home, model, tmp_path):
    fake_tools.add("llama-quantize", 'echo partial > "$3"\n' + HANG.format(dir=tmp_path))
    proc = subprocess.Popen(
        [sys.executable, "-c", CALL, json.dumps([[model, "gguf"], {"gpu": "cpu", "use_cache": False}])],
        env=dict(os.environ),
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        wait_for_lines(tmp_path / "helpers", "llama-quantize")
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert out.splitlines() == ["KeyboardInterrupt"]
    assert not pathlib.Path(model).with_name("sample-optimized.gguf").exists()
    assert all(ended(int(p)) for p in (tmp_path / "helpers").read_text().split())


# Runs brindlecove.<name>(*args, **kwargs); its arguments come as JSON in argv[1].
CALL_ANY = """
import json, sys
import brindlecove as bc
name, args, kwargs = json.loads(sys.argv[1])
try:
    getattr(bc, name)(*args, **kwargs)
    print("returned", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""

# A tool that answers --version on standard error and hangs otherwise.
VERSION_THEN_HANG = """
if [ "$1" = --version ]; then echo "version: 1 (build 1, commit x)" >&2; exit 0; fi
""" + HANG


@pytest.mark.parametrize(
    "tool, model_name, call",
    [
        ("ollama", "m.gguf", ["optimize", {"gpu": "cpu", "max_latency_ms": 2.5}]),
        # The ONNX runner's package check, then its runs, use python3.
        ("python3", "m.onnx", ["optimize", {"gpu": "cpu", "max_latency_ms": 0.001}]),
        ("trtexec", "m.onnx", ["optimize", {"gpu": "4090", "max_latency_ms": 0.001}]),
        # tune() measures a quantized copy it made in the temporary directory.
        ("llama-bench", "m.gguf", ["tune", {"quantizations": ["Q8_0"], "threads": [1], "use_cache": False}]),
    ],
)
def test_ctrl_c_during_any_tool_ends_the_call_and_leaves_nothing(
    fake_tools, home, tmp_path, tool, model_name, call, record_property, monkeypatch
):
    model = tmp_path / "models" / model_name
    model.parent.mkdir()
    for scratch in ("cwd", "tmp"):
        (tmp_path / scratch).mkdir()
    monkeypatch.chdir(tmp_path / "cwd")
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    model.write_bytes(SAMPLE.read_bytes() if model_name.endswith(".gguf") else b"\x08\x07")
    fake_tools.add(tool, VERSION_THEN_HANG.format(dir=tmp_path))
    fake_tools.add("llama-quantize", 'cp "$2" "$3"\n')
    function, kwargs = call
    args = [str(model)] if function == "tune" else [str(model), model_name[-4:]]
    proc = subprocess.Popen(
        [sys.executable, "-c", CALL_ANY, json.dumps([function, args, kwargs])],
        env=dict(os.environ),
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        wait_for_lines(tmp_path / "helpers", tool)
        during = [p.name for p in (tmp_path / "tmp").iterdir() if p.name != ".ses"]
        proc.send_signal(signal.SIGINT)
        started = time.monotonic()
        out, _ = proc.communicate(timeout=120)
        elapsed = time.monotonic() - started
    finally:
        proc.kill()
    assert out.splitlines() == ["KeyboardInterrupt"]
    if function == "tune":
        assert during  # the quantized copy under measurement
    record_property("seconds_to_end", round(elapsed, 3))
    assert elapsed < 30  # within a second in practice; this only tells a hang from a slow machine
    assert all(ended(int(p)) for p in (tmp_path / "helpers").read_text().split())
    # No cache entry, no temporary file beside the model, in the temporary
    # directory or in the working directory.
    assert not (home / ".quarlent").exists()
    assert list(model.parent.iterdir()) == [model]
    # (onnxruntime, imported by the real runner's check, keeps a session note
    # of its own there.)
    assert [p for p in (tmp_path / "tmp").iterdir() if p.name != ".ses"] == []
    assert list((tmp_path / "cwd").iterdir()) == []


def test_a_tool_that_never_exits_is_bounded(fake_tools, home, model, tmp_path, monkeypatch, capfd):
    # The first measured run hangs; the others would answer, but a tool that
    # hung is not started again in the call. A measured run's half hour,
    # scaled down to three seconds.
    fake_tools.add(
        "llama-cli",
        f"""
        if [ "$1" = --version ]; then exit 0; fi
        if mkdir {tmp_path}/first 2>/dev/null; then
        """
        + HANG.format(dir=tmp_path)
        + """
        fi
        echo "[ Prompt: 812.5 t/s | Generation: 500.0 t/s ]"
        """,
    )
    monkeypatch.setenv("BRINDLECOVE_TOOL_TIMEOUT_SCALE", "0.00166667")
    import brindlecove as bc

    with pytest.raises(RuntimeError, match="not started: an earlier LlamaCpp candidate timed out"):
        bc.optimize(model, "gguf", gpu="cpu", max_latency_ms=2.5, use_cache=False)
    err = capfd.readouterr().err.splitlines()
    assert any(line.startswith("[brindlecove-optimizer] benchmark error for LlamaCpp/") and
               line.endswith(": inference failed: llama-cli did not finish within 3 s") for line in err), err
    assert all(ended(int(p)) for p in (tmp_path / "helpers").read_text().split())
