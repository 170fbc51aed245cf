"""A model split across real llama.cpp RPC servers on this machine: two
ggml-rpc-server processes bound to the loopback address on free ports,
started and ended here, and the real model of conftest split across them and
the local CPU. What llama.cpp lists behind them, tune() over splits, the
cost of a hop, and servers that are not there or die during a run."""

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import brindlecove
from brindlecove import _tune, tune
from llama_rpc import RpcServer, free_port

# One thread each: the machine's two cores are shared with the measuring run.
SERVER_THREADS = "1"


@pytest.fixture
def rpc_servers(real_llama, tmp_path):
    """Two servers on 127.0.0.1, ended (and reaped) whatever the test did."""
    servers = []
    try:
        for _ in range(2):
            servers.append(RpcServer(real_llama, tmp_path, threads=SERVER_THREADS))
        yield servers
    finally:
        for server in servers:
            server.stop()


@pytest.fixture
def split_model(real_models, tmp_path):
    """The real Q8_0 model under a name of this test's own, so that its
    children can be told from every other process on the machine."""
    target = tmp_path / "split-model.gguf"
    target.write_bytes(pathlib.Path(real_models["Q8_0"]).read_bytes())
    return str(target)


def processes_naming(text):
    """Processes whose command line holds `text` (ours are the only ones
    that could)."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if text in cmdline:
            found.append((int(entry.name), cmdline))
    return found


def closed_endpoint():
    """A loopback port nobody listens on."""
    return f"127.0.0.1:{free_port()}"


SHORT = dict(threads=[1], context=128, prompt_tokens=8, gen_tokens=8, repetitions=1, progress=False)


def test_llama_cpp_lists_the_devices_behind_both_servers(rpc_servers):
    devices = _tune.rpc_devices([s.endpoint for s in rpc_servers])
    assert [d["endpoint"] for d in devices] == [s.endpoint for s in rpc_servers]
    for index, (device, server) in enumerate(zip(devices, rpc_servers)):
        assert device["name"] == f"RPC{index}[{server.endpoint}]"
        # A CPU server reports its host's memory.
        assert 0 < device["free_bytes"] <= device["memory_bytes"]
    # Given by hand, a server is not asked; mixed, the list keeps its order.
    mixed = _tune.rpc_devices(f"10.9.9.9:50052=24GiB,{rpc_servers[0].endpoint}")
    assert [d["endpoint"] for d in mixed] == ["10.9.9.9:50052", rpc_servers[0].endpoint]
    assert mixed[0]["memory_bytes"] == 24 << 30


def test_plan_asks_llama_cpp_about_servers_given_without_a_size(rpc_servers, split_model):
    endpoints = [s.endpoint for s in rpc_servers]
    split = json.loads(brindlecove.plan(split_model, rpc=endpoints, context=256).to_json())["split"]
    assert [d["endpoint"] for d in split["devices"]] == endpoints
    assert [d["name"] for d in split["devices"]] == [f"RPC{i}[{e}]" for i, e in enumerate(endpoints)]
    assert all(d["free_bytes"] > 0 for d in split["devices"])
    # Mixed with one given by hand; a server that does not answer is named.
    mixed = json.loads(brindlecove.plan(split_model, rpc=f"10.9.9.9:50052=8GiB,{endpoints[0]}").to_json())
    assert [d["endpoint"] for d in mixed["split"]["devices"]] == ["10.9.9.9:50052", endpoints[0]]
    missing = closed_endpoint()
    with pytest.raises(RuntimeError, match=f"RPC server {missing} is not reachable: Failed to connect"):
        brindlecove.plan(split_model, rpc=[missing])


def test_tune_measures_each_split_across_the_servers(rpc_servers, split_model, home, tmp_path):
    endpoints = [s.endpoint for s in rpc_servers]
    # The servers' devices take the -ts shares of the offloaded layers; the
    # host's CPU keeps those below -ngl (here one of the model's two).
    report = tune(split_model, rpc=endpoints, tensor_splits=["1,1", "3,1"], gpu_layers=[2, 3], **SHORT)

    assert [(r["tensor_split"], r["gpu_layers"]) for r in report.rows] == [
        ([1, 1], 2), ([1, 1], 3), ([3, 1], 2), ([3, 1], 3)]
    assert all(r["split"] == "requested" for r in report.rows)
    assert all(r["generation"] and r["generation"]["mean"] > 0 for r in report.rows), report.rows
    assert report.best is not None
    assert report.hardware["rpc"]["endpoints"] == endpoints
    assert [d["endpoint"] for d in report.hardware["rpc"]["devices"]] == endpoints
    assert report.to_csv().startswith("quantization,threads,gpu_layers,tensor_split,split,")
    best = report.best
    assert f"--rpc {','.join(endpoints)} --tensor-split " in report.command_line()
    assert report.command_line().endswith(",".join(str(int(v)) for v in best["tensor_split"]))
    # The picture names the winner's split.
    figure = report.plot(str(tmp_path / "split.svg"))
    assert any(" -ts " in t.get_text() for t in figure.axes[0].texts)
    # Each run ended with the call.
    assert processes_naming(split_model) == []


def test_without_tensor_splits_tune_measures_the_split_plans_layouts(rpc_servers, split_model, home):
    endpoints = [s.endpoint for s in rpc_servers]
    report = tune(split_model, rpc=endpoints, **SHORT)
    splits = [r["split"] for r in report.rows]
    assert splits[0].startswith("llama.cpp default")
    assert sum(s.endswith("recommended") for s in splits) == 1
    assert len(report.rows) >= 2
    # Each layout once, each measured (screened at least) or skipped for a
    # prediction far below the measured leader's, saying so.
    assert len({(tuple(r["tensor_split"] or ()), r["gpu_layers"]) for r in report.rows}) == len(report.rows)
    measured = [r for r in report.rows if r["generation"] and r["generation"]["mean"] > 0]
    assert len(measured) >= 2, report.rows
    assert all(r in measured or (r["status"] == "skipped" and "predicted" in r["note"]) for r in report.rows), \
        report.rows
    assert report.best is not None


def test_a_server_that_is_not_there_is_named_and_nothing_is_left(rpc_servers, split_model, home):
    missing = closed_endpoint()
    with pytest.raises(RuntimeError, match=f"RPC server {missing} is not reachable: "):
        tune(split_model, rpc=[rpc_servers[0].endpoint, missing], tensor_splits=["1,1"], **SHORT)
    with pytest.raises(RuntimeError, match=f"RPC server {missing} is not reachable: "):
        _tune.rpc_devices([missing])
    assert processes_naming(missing) == []
    assert processes_naming(split_model) == []


# Kills the server (argv[2]) as soon as a llama-bench run of the model
# (argv[1]) starts. A process of its own: tune() keeps the interpreter lock
# while it waits, so a thread here would not run until the call ended.
KILL_WHEN_MEASURING = r"""
import os, pathlib, signal, sys, time
model, victim = sys.argv[1], int(sys.argv[2])
deadline = time.monotonic() + 300
while time.monotonic() < deadline:
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or entry.name == str(os.getpid()):  # "self" is this one too
            continue
        try:
            cmd = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        if b"llama-bench" in cmd and model.encode() in cmd:
            os.kill(victim, signal.SIGKILL)
            sys.exit(0)
    time.sleep(0.01)
sys.exit(1)
"""


def test_a_server_that_dies_during_a_run_ends_the_call_naming_it(rpc_servers, split_model, home):
    doomed = rpc_servers[1]
    killer = subprocess.Popen([sys.executable, "-c", KILL_WHEN_MEASURING, split_model, str(doomed.process.pid)])
    try:
        with pytest.raises(RuntimeError) as failure:
            tune(split_model, rpc=[s.endpoint for s in rpc_servers], tensor_splits=["1,1", "1,0"],
                 threads=[1], context=512, prompt_tokens=0, gen_tokens=400, repetitions=1, progress=False)
    finally:
        if killer.poll() is None:
            killer.kill()
        killer.wait()
    assert killer.returncode == 0
    message = str(failure.value)
    assert f"RPC server {doomed.endpoint} is not reachable" in message
    # The run it died in is named (the killer may see the first run only once it is over).
    assert re.search(r"^measuring Q8_0 -ts 1,[01] -ngl 3 stopped: ", message), message
    assert processes_naming(split_model) == []


def test_the_command_line_measures_splits_and_names_a_missing_server(rpc_servers, split_model, home):
    def cli(*args):
        return subprocess.run([sys.executable, "-m", "brindlecove", "tune", split_model, "--threads", "1",
                               "--context", "128", "--prompt-tokens", "8", "--gen-tokens", "8",
                               "--repetitions", "1", "--format", "csv", *args],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600)

    endpoints = ",".join(s.endpoint for s in rpc_servers)
    measured = cli("--rpc", endpoints, "--tensor-split", "1,1", "--tensor-split", "1,0")
    assert measured.returncode == 0, measured.stderr[-2000:]
    lines = measured.stdout.splitlines()
    assert lines[0].startswith("quantization,threads,gpu_layers,tensor_split,split,")
    assert [line.split(",")[3:5] for line in lines[1:]] == [['"1', '1"'], ['"1', '0"']]

    missing = closed_endpoint()
    refused = cli("--rpc", f"{endpoints},{missing}")
    assert refused.returncode == 1
    assert refused.stderr.strip().splitlines() == [
        f"brindlecove: error: RPC server {missing} is not reachable: Failed to connect to {missing}"]
    assert refused.stdout == ""


def test_a_crossing_to_each_server_has_a_measured_cost(rpc_servers, split_model):
    links = _tune.rpc_links([s.endpoint for s in rpc_servers], split_model, gen_tokens=8)
    assert [link["endpoint"] for link in links] == [s.endpoint for s in rpc_servers]
    for link in links:
        assert link["remote_tokens_per_sec"] > 0 and link["local_tokens_per_sec"] > 0
        assert link["seconds_per_crossing"] == pytest.approx(
            max(0.0, 1 / link["remote_tokens_per_sec"] - 1 / link["local_tokens_per_sec"]) / 2)
    missing = closed_endpoint()
    with pytest.raises(RuntimeError, match=f"RPC server {missing}"):
        _tune.rpc_links([missing], split_model)


@pytest.mark.parametrize("call, message", [
    (lambda m: tune(m, rpc="127.0.0.1"), "not HOST:PORT"),
    (lambda m: tune(m, rpc="127.0.0.1:1=8GiB"), "for planning; tune measures on the real servers"),
    (lambda m: tune(m, rpc="127.0.0.1:1", gpu_layers=[1]), "gpu_layers go with tensor_splits"),
    (lambda m: tune(m, tensor_splits=["1,1"]), "give rpc too"),
    (lambda m: tune(m, rpc="127.0.0.1:1", tensor_splits=["1,x"]), "must be numbers of zero or more"),
    (lambda m: tune(m, rpc="127.0.0.1:1", tensor_splits=["0,0"]), "gives no device a share"),
    (lambda m: _tune.rpc_devices("a:1,a:1"), "a:1 is named twice"),
])
def test_requests_no_split_can_answer_are_refused_before_anything_runs(call, message, tmp_path):
    with pytest.raises(ValueError, match=message):
        call(str(tmp_path / "model.gguf"))
