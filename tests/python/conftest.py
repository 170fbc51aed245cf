"""Shared fixtures: fake tools on a temporary PATH, a private HOME, and GGUF
files written by the repository's own writer."""

import hashlib
import json
import os
import signal
import pathlib
import stat
import sys
import textwrap

import pytest

# A test run started in the background by a non-interactive shell inherits
# SIGINT ignored, and so would every Python child the tests start, which then
# cannot be interrupted at all. A handler of our own is reset to the default
# at exec, so children start as they would from a terminal.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))

import gguf_writer  # noqa: E402

import brindlecove as bc  # noqa: E402


class FakeTools:
    """Writes executable scripts into one directory placed first on PATH."""

    def __init__(self, directory):
        self.dir = directory
        self.dir.mkdir(parents=True, exist_ok=True)

    def add(self, name, body, interpreter="/bin/sh"):
        path = self.dir / name
        path.write_text(f"#!{interpreter}\n" + textwrap.dedent(body).lstrip("\n"))
        path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        return path


# The machine every test predicts for, unless it asks for this one's probe:
# the nominal machine the golden traces use (one thread, 10 GB/s read, 50
# GFLOPS), so figures are the same on every machine and no test waits for a
# probe.
NOMINAL_SPEED = {
    "machine": "nominal",
    "points": [{"threads": 1, "read_bytes_per_sec": 1e10, "flops_per_sec": 5e10}],
    "probe_seconds": 0.0,
    "disturbed": False,
}


@pytest.fixture(autouse=True)
def nominal_machine(tmp_path_factory, monkeypatch):
    path = tmp_path_factory.getbasetemp() / "nominal-speed.json"
    if not path.exists():
        path.write_text(json.dumps(NOMINAL_SPEED))
    monkeypatch.setenv("BRINDLECOVE_MACHINE_SPEED", str(path))
    return path


# A machine so slow (a kilobyte a second) that the prediction for any model
# misses any latency limit a real tool meets: the fallback then measures.
SLOW_SPEED = {**NOMINAL_SPEED, "machine": "slow",
              "points": [{"threads": 1, "read_bytes_per_sec": 1e3, "flops_per_sec": 1e3}]}
# A limit every generated test model meets when a real tool runs it.
MEASURED_LIMIT_MS = 100.0


@pytest.fixture
def slow_machine(tmp_path, monkeypatch):
    path = tmp_path / "slow-speed.json"
    path.write_text(json.dumps(SLOW_SPEED))
    monkeypatch.setenv("BRINDLECOVE_MACHINE_SPEED", str(path))
    return path


@pytest.fixture
def fake_tools(tmp_path, monkeypatch):
    tools = FakeTools(tmp_path / "bin")
    # Keep the system directories so that fake shell scripts can run, but
    # nothing else that could hold a real inference tool.
    monkeypatch.setenv("PATH", f"{tools.dir}:{pathlib.Path(sys.executable).parent}:/usr/bin:/bin")
    return tools


@pytest.fixture
def home(tmp_path, monkeypatch):
    directory = tmp_path / "home"
    directory.mkdir()
    monkeypatch.setenv("HOME", str(directory))
    return directory


@pytest.fixture
def gguf(tmp_path):
    def make(name="model.gguf", kvs=None, **kwargs):
        return str(gguf_writer.write(tmp_path / name, kvs if kvs is not None else gguf_writer.llama_kvs(**kwargs)))

    return make


# The real llama.cpp and real models. The test command builds llama.cpp once
# (scripts/build_llama_cpp.sh, cached) and names it in BRINDLECOVE_LLAMA_CPP_BIN;
# a run without it builds or finds the cached copy here. A failure is a test
# failure, never a skip: these tests are what makes our figures true.
@pytest.fixture(scope="session")
def llama_cpp_bin():
    named = os.environ.get("BRINDLECOVE_LLAMA_CPP_BIN")
    if named:
        return pathlib.Path(named)
    import subprocess

    run = subprocess.run([str(ROOT / "scripts" / "build_llama_cpp.sh")], capture_output=True, text=True)
    if run.returncode != 0:
        pytest.fail(f"the real llama.cpp could not be built:\n{run.stderr}")
    return pathlib.Path(run.stdout.strip())


@pytest.fixture
def real_llama(fake_tools, llama_cpp_bin, monkeypatch):
    """PATH with the fake tools first, then the real llama.cpp programs."""
    monkeypatch.setenv("PATH", f"{fake_tools.dir}:{llama_cpp_bin}:{pathlib.Path(sys.executable).parent}:/usr/bin:/bin")
    return llama_cpp_bin


@pytest.fixture(scope="session")
def real_models(tmp_path_factory, llama_cpp_bin):
    """A tiny llama model with random weights in F32, and its Q8_0, Q4_0 and
    Q4_K_M versions made by the real llama-quantize: {"F32": path, ...}."""
    import subprocess

    directory = tmp_path_factory.mktemp("real-models")
    models = {"F32": directory / "tiny-F32.gguf"}
    # A child of its own, so the gguf package it writes with is the real one
    # whatever this process has imported.
    made = subprocess.run([sys.executable, str(ROOT / "scripts" / "make_real_model.py"), str(models["F32"])],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.fail(f"the real test model could not be written:\n{made.stderr[-2000:]}")
    for q in ("Q8_0", "Q4_0", "Q4_K_M"):
        target = directory / f"tiny-{q}.gguf"
        run = subprocess.run([str(llama_cpp_bin / "llama-quantize"), str(models["F32"]), str(target), q],
                             capture_output=True, text=True)
        if run.returncode != 0:
            pytest.fail(f"llama-quantize {q} failed:\n{run.stderr[-2000:]}")
        models[q] = target
    return {k: str(v) for k, v in models.items()}


@pytest.fixture
def hidden_packages(tmp_path):
    """A directory for PYTHONPATH in which each named package fails to import
    as an absent one does, whether or not it is installed."""

    def make(*names):
        site = tmp_path / "hidden-site"
        for name in names:
            package = site / name
            package.mkdir(parents=True, exist_ok=True)
            (package / "__init__.py").write_text(
                f"raise ModuleNotFoundError(\"No module named '{name}'\", name={name!r})\n"
            )
        return str(site)

    return make


def cache_paths(home, model, max_latency_ms=None, width=2048):
    """Every cache file the next optimize(model, gpu="cpu") call may read.

    The key holds the available RAM in whole GiB, and the RAM moves with the
    machine's load between any two calls, so a test that needs a given entry
    to be found puts it under the key of every GiB within `width` MB of the
    current value (a handful of files), rather than hoping that no GiB
    boundary is crossed. The first path is the current GiB's."""
    hardware = json.loads(bc.profile_hardware().to_json())
    hardware["gpu"] = None
    st = os.stat(model)
    now = hardware["ram"]["available_mb"]
    buckets = [now // 1024 * 1024]
    buckets += [b for b in range(max(0, now - width) // 1024 * 1024, now + width + 1, 1024) if b != buckets[0]]
    paths = []
    for available in buckets:
        hardware["ram"]["available_mb"] = available
        text = f"{st.st_mtime_ns // 10**9}_{st.st_size}_" + json.dumps(hardware, separators=(",", ":"), ensure_ascii=False)
        if max_latency_ms is not None:
            text += f"_max_latency_ms={max_latency_ms:.17g}"
        paths.append(home / ".quarlent" / "cache" / (hashlib.sha256(text.encode()).hexdigest() + ".json"))
    return paths


@pytest.fixture(scope="session")
def real_onnx_model(tmp_path_factory):
    """A tiny ONNX language model with random weights that the real
    onnxruntime runs with the inputs onnx_runner.py builds."""
    import make_real_onnx_model

    return str(make_real_onnx_model.write(tmp_path_factory.mktemp("real-onnx") / "tiny-lm.onnx"))


SYSTEM_PYTHON = "/usr/bin/python3"


@pytest.fixture(scope="session")
def system_python_missing():
    """The runtimes' packages Debian's own interpreter lacks: the set-up
    installs them into .venv only."""
    import subprocess

    probe = subprocess.run(
        [SYSTEM_PYTHON, "-c", "import importlib.util, json; print(json.dumps([n for n in "
         "('gguf', 'numpy', 'onnx', 'onnxruntime') if importlib.util.find_spec(n) is None]))"],
        capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"},
    )
    assert probe.returncode == 0, probe.stderr
    missing = json.loads(probe.stdout)
    if "gguf" not in missing or "onnxruntime" not in missing:
        pytest.skip(f"{SYSTEM_PYTHON} has gguf and onnxruntime installed")
    return missing


@pytest.fixture
def system_python3(fake_tools, system_python_missing, monkeypatch):
    """A python3 first on PATH that is Debian's own interpreter; returns the
    packages it lacks."""
    monkeypatch.delenv("PYTHONPATH", raising=False)
    fake_tools.add("python3", f'exec {SYSTEM_PYTHON} "$@"\n')
    return system_python_missing
