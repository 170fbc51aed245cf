"""The command line run as users run it: a child process, with fake tools
where a fault is needed."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

import brindlecove as bc


def cli(*args, env=None, cwd=None, timeout=600):
    return subprocess.run([sys.executable, "-m", "brindlecove", *map(str, args)], capture_output=True,
                          text=True, env=env, cwd=cwd, timeout=timeout, stdin=subprocess.DEVNULL)


@pytest.fixture
def env(fake_tools, home):
    return dict(os.environ)


def test_profile_and_analyze(env, gguf):
    human = cli("profile", env=env)
    assert human.returncode == 0 and human.stdout.startswith("CPU")
    data = json.loads(cli("profile", "--json", env=env).stdout)
    assert data["cpu"]["core_count"] >= 1
    model = gguf("m.gguf")
    analyzed = cli("analyze", model, "--json", env=env)
    assert json.loads(analyzed.stdout)["architecture"] == "llama"
    assert "architecture" in cli("analyze", model, env=env).stdout


def test_optimize_defaults_to_the_sample_and_says_so(env, tmp_path):
    run = cli("optimize", "--gpu", "cpu", "--no-cache", "--json", env=env, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    document = json.loads(run.stdout)  # nothing but the document on stdout
    assert document["config"]["runtime"] in ("LlamaCpp", "Ollama")
    assert "bundled sample" in run.stderr
    # The old form without a subcommand still optimizes.
    old = cli("--gpu", "cpu", "--no-cache", env=env, cwd=tmp_path)
    assert old.returncode == 0 and "quantization" in old.stdout
    # Nothing was measured without a limit, and the figures say so.
    figures = [line for line in old.stdout.splitlines() if line.startswith(("throughput", "latency", "peak"))]
    assert len(figures) == 3 and all("(predicted)" in line for line in figures), old.stdout
    assert any(line.startswith("prediction") for line in old.stdout.splitlines()), old.stdout


def test_optimize_with_export_and_format_from_extension(env, gguf, tmp_path):
    model = gguf("m.gguf")
    run = cli("optimize", model, "--gpu", "cpu", "--no-cache", "--export", tmp_path / "bundle", "--json", env=env)
    assert run.returncode == 0, run.stderr
    document = json.loads(run.stdout)
    assert document["export"]["output_dir"] == str(tmp_path / "bundle")
    assert (tmp_path / "bundle" / "Modelfile").exists()


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["analyze", "/nonexistent/model.gguf"], 1, "brindlecove: error: "),
        (["optimize", "/nonexistent/model.gguf", "--gpu", "9999"], 1, "brindlecove: error: "),
        (["convert", "a.txt", "b.txt"], 1, "cannot tell the direction"),
        (["optimize", "--latency", "fast"], 2, "invalid float value"),
        # A limit that means nothing is a usage error, not an Ollama failure.
        (["optimize", "--latency", "nan"], 2, "argument --latency: must be a positive number, not 'nan'"),
        (["optimize", "--latency", "inf"], 2, "must be a positive number, not 'inf'"),
        (["optimize", "--latency", "0"], 2, "must be a positive number, not '0'"),
        (["optimize", "--latency=-5"], 2, "must be a positive number, not '-5'"),
        (["tune", "m.gguf", "--time-budget", "0"], 2, "argument --time-budget: must be a positive number"),
        (["tune", "m.gguf", "--memory-budget", "nan"], 2, "argument --memory-budget: must be a positive number"),
        # An empty name would quietly mean no GPU.
        (["optimize", "--gpu", ""], 2, 'argument --gpu: must name a GPU such as "4090", or "cpu"'),
        (["plan", "m.gguf", "--gpu", " "], 2, "argument --gpu: must name a GPU"),
        (["plan", "m.gguf", "--kv-type", "q3"], 2, "argument --kv-type: invalid choice: 'q3' (choose from"),
        # An empty list would quietly mean one host.
        (["tune", "m.gguf", "--rpc", " ,"], 2, "argument --rpc: must name at least one HOST:PORT"),
        (["plan", "m.gguf", "--rpc", ""], 2, "argument --rpc: must name at least one HOST:PORT"),
        (["plan"], 2, "required"),
        (["nonsense-command-that-is-a-missing-model"], 1, "brindlecove: error: "),
    ],
)
def test_errors_are_one_line_and_usage_errors_exit_2(env, args, status, message):
    run = cli(*args, env=env)
    assert run.returncode == status
    assert message in run.stderr
    assert "Traceback" not in run.stderr
    if status == 1:
        assert len(run.stderr.strip().splitlines()) == 1
        assert run.stdout == ""


def test_kv_type_choices_are_every_type_plan_takes(env, real_models):
    from brindlecove import cli as command_line

    # plan() names every type it takes when refusing one.
    with pytest.raises(ValueError) as info:
        bc.plan(real_models["Q4_0"], gpu="cpu", kv_type="q3")
    accepted = str(info.value).split("is not one of ", 1)[1].split(", ")
    assert list(command_line.KV_TYPES) == accepted
    for kv_type in accepted:
        run = cli("plan", real_models["Q4_0"], "--gpu", "cpu", "--kv-type", kv_type, "--json", env=env)
        assert run.returncode == 0 and json.loads(run.stdout)["kv_type"] == kv_type, run.stderr


def test_a_file_name_that_is_not_utf8_is_one_line_in_every_subcommand(env, gguf, tmp_path):
    model = os.fsencode(gguf("m.gguf", file_type=1))
    odd = os.path.join(os.fsencode(tmp_path), b"caf\xe9.gguf")
    os.link(model, odd)
    for args in (["analyze", odd], ["plan", odd], ["optimize", odd, "--gpu", "cpu"], ["tune", odd],
                 ["optimize", model, "--gpu", "cpu", "--output", odd + b".out.gguf"],
                 ["convert", odd, b"out.onnx"], ["launch", odd, "--gpu", "4090"]):
        run = subprocess.run([sys.executable, "-m", "brindlecove", *[os.fsencode(a) for a in args]],
                             capture_output=True, env=env, stdin=subprocess.DEVNULL, timeout=600)
        err = run.stderr.decode("utf-8", "backslashreplace")
        assert run.returncode == 1, (args, err)
        assert err.splitlines() == [f"brindlecove: error: the path '{tmp_path}/caf\\xe9.gguf"
                                    + (".out.gguf" if "--output" in args else "")
                                    + "' is not valid UTF-8; rename it or link to it under a UTF-8 name"], args
        assert run.stdout == b""
    assert not os.path.exists(odd + b".out.gguf")


def test_tune_exits_1_when_nothing_was_chosen(fake_tools, home, gguf):
    fake_tools.add("llama-bench", 'echo "broken build" >&2; exit 3\n')
    model = gguf("m.gguf", file_type=0)
    run = cli("tune", model, "--quantizations", "F32", "--threads", "1", "--format", "json",
              env=dict(os.environ))
    assert run.returncode == 1
    report = json.loads(run.stdout)  # the report is still the answer on stdout
    assert report["best"] is None and report["rows"][0]["status"] == "failed"
    assert run.stderr.splitlines()[-1] == (
        "brindlecove: error: tune chose no configuration: every measured candidate failed")


def test_ctrl_c_exits_130_without_a_traceback(fake_tools, home, gguf, tmp_path):
    # A llama-cli that never answers keeps the measured fallback waiting.
    started = tmp_path / "llama-cli-started"
    fake_tools.add("llama-cli", f'[ "$1" = --version ] && exit 0\ntouch {started}\nexec sleep 600\n')
    model = gguf("m.gguf", file_type=1)
    child = subprocess.Popen([sys.executable, "-m", "brindlecove", "optimize", model, "--gpu", "cpu",
                              "--latency", "0.001", "--no-cache"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    while not started.exists() and child.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    assert started.exists()
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 130, err[-2000:]
    assert "Traceback" not in err
    assert err.rstrip().endswith("brindlecove: interrupted")


# A tool that notes it started, leaves a partial file where it writes, and
# waits to be ended.
HANGING_QUANTIZE = 'echo partial > "$3"\ntouch {started}\nexec sleep 600\n'
HANGING_BENCH = '[ "$1" = --version ] && {{ echo "version: 1 (1)" >&2; exit 0; }}\ntouch {started}\nexec sleep 600\n'


@pytest.mark.parametrize("command, tool, signum", [
    ("optimize", "llama-quantize", signal.SIGTERM),
    ("optimize", "llama-quantize", signal.SIGHUP),
    ("tune-quantizing", "llama-quantize", signal.SIGTERM),
    ("tune-measuring", "llama-bench", signal.SIGTERM),
])
def test_sigterm_and_sighup_clean_up_as_ctrl_c_does(fake_tools, home, gguf, tmp_path, monkeypatch, command, tool,
                                                      signum):
    markers, scratch, work = tmp_path / "markers", tmp_path / "scratch", tmp_path / "work"
    for directory in (markers, scratch, work):
        directory.mkdir()
    started = markers / "started"
    monkeypatch.setenv("TMPDIR", str(scratch))
    if tool == "llama-bench":
        fake_tools.add("llama-quantize", 'cp "$2" "$3"\n')
        fake_tools.add("llama-bench", HANGING_BENCH.format(started=started))
    else:
        fake_tools.add("llama-bench", HANGING_BENCH.format(started=started))
        fake_tools.add("llama-quantize", HANGING_QUANTIZE.format(started=started))
    model = gguf("m.gguf", file_type=0)
    models = sorted(os.listdir(os.path.dirname(model)))
    args = {"optimize": ["optimize", model, "--gpu", "cpu", "--no-cache"],
            "tune-quantizing": ["tune", model, "--quantizations", "Q4_0", "--threads", "1"],
            "tune-measuring": ["tune", model, "--quantizations", "Q4_0", "--threads", "1", "--work-dir", work]}[command]
    # Under nohup the suite's SIGHUP is ignored, and brindlecove keeps a
    # signal ignored at start as it found it: give the child the default.
    child = subprocess.Popen([sys.executable, "-m", "brindlecove", *map(str, args)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                             preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_DFL))
    deadline = time.monotonic() + 120
    while not started.exists() and child.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert started.exists(), child.communicate()[1][-2000:]
    child.send_signal(signum)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 128 + signum, err[-2000:]
    assert "Traceback" not in err
    assert err.rstrip().endswith(f"brindlecove: terminated by {signal.Signals(signum).name}")
    # No partial model, scratch folder or made file is left anywhere.
    assert sorted(os.listdir(os.path.dirname(model))) == models
    assert list(scratch.iterdir()) == [] and list(work.iterdir()) == []


def test_tune_with_the_real_llama_cpp_in_every_format(real_llama, real_models, home, tmp_path):
    env = dict(os.environ)
    (tmp_path / "work").mkdir()
    args = ["tune", real_models["Q4_0"], "--threads", "1", "--prompt-tokens", "8", "--gen-tokens", "8",
            "--repetitions", "1", "--work-dir", tmp_path / "work"]
    as_json = cli(*args, "--format", "json", env=env)
    assert as_json.returncode == 0, as_json.stderr[-2000:]
    report = json.loads(as_json.stdout)
    assert report["rows"][report["best"]]["quantization"] == "Q4_0"
    # The second and third renderings come from the tune cache.
    markdown = cli(*args, env=env)
    assert markdown.returncode == 0 and markdown.stdout.lstrip().startswith(("#", "|"))
    csv = cli(*args, "--format", "csv", env=env)
    assert csv.returncode == 0 and "," in csv.stdout.splitlines()[0]
    assert list((tmp_path / "work").iterdir()) == []


def test_plan_table_and_json(real_models, env):
    human = cli("plan", real_models["Q4_K_M"], "--gpu", "4090", "--context", "1024", env=env)
    assert human.returncode == 0, human.stderr
    lines = [line.strip() for line in human.stdout.splitlines()]
    for label in ("weights", "KV cache", "compute buffers", "total on the CPU", "layers on the GPU"):
        assert any(line.startswith(label + "  ") for line in lines), label
    document = json.loads(cli("plan", real_models["Q4_K_M"], "--kv-type", "q8_0", "--json", env=env).stdout)
    assert document["kv_type"] == "q8_0" and document["weights"]["total_bytes"] > 0
    refused = cli("plan", real_models["Q4_K_M"], "--kv-type", "q3", env=env)
    assert refused.returncode == 2 and "q3" in refused.stderr


def test_json_stdout_holds_only_the_document_while_llama_quantize_talks(fake_tools, home, gguf, tmp_path):
    fake_tools.add("llama-quantize", 'echo "quantizing to stdout"; echo "and stderr" >&2; cp "$2" "$3"\n')
    model = gguf("m.gguf", file_type=0)  # F32: every choice is below it
    run = cli("optimize", model, "--gpu", "cpu", "--no-cache", "--json", env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout)["output_path"] == str(tmp_path / "m-optimized.gguf")
    # The tool's own log is not shown (it is kept for a failure's message):
    # one line says what runs.
    assert "quantizing to stdout" not in run.stdout + run.stderr
    assert "[brindlecove] Re-quantizing to " in run.stderr
