"""tune(): the measured search through fake llama.cpp tools that print what
the real ones print, its faults and its cache; then once with the real
llama.cpp and once with the real onnxruntime."""

import csv
import inspect
import io
import json
import os
import pathlib
import re
import shutil
import sys

import onnx
import pytest

import brindlecove
from brindlecove import _brindlecove, _tune

import gguf_writer

FAKE_BENCH = r"""
import json, os, signal, sys, time
args = sys.argv[1:]
if args == ["--version"]:
    sys.stderr.write("version: 9.9.9 (build 7, commit fake123)\nbuilt with a test\n")
    sys.exit(0)
def opt(flag):
    return args[args.index(flag) + 1]
model, t, p, n, r = opt("-m"), int(opt("-t")), int(opt("-p")), int(opt("-n")), int(opt("-r"))
quant = os.path.basename(model).rsplit(".", 1)[0].split("-")[-1]
log = os.environ["FAKE_LOG"]
entry = {"tool": "llama-bench", "quant": quant, "t": t, "p": p, "n": n, "r": r}
with open(log, "a") as f:
    f.write(json.dumps(dict(entry, event="start")) + "\n")
behaviour = json.loads(os.environ.get("FAKE_BEHAVIOUR", "{}")).get(f"{quant}/{t}")
if behaviour == "crash":
    os.kill(os.getpid(), signal.SIGSEGV)
if behaviour == "hang":
    time.sleep(600)
if behaviour == "interrupt":
    os.kill(os.getppid(), signal.SIGINT)
    time.sleep(3)
rate = json.loads(os.environ["FAKE_RATES"])[quant] * (1 + 0.5 * (t - 1))
# What the real tool echoes of the command line in every row.
echo = {"model_filename": os.path.basename(model), "n_threads": t, "n_gpu_layers": int(opt("-ngl"))}
rows = []
if p:
    rows.append(dict(echo, n_prompt=p, n_gen=0, avg_ts=rate * 10, stddev_ts=0.0,
                     samples_ts=[rate * 10] * r, build_commit="fake123"))
rows.append(dict(echo, n_prompt=0, n_gen=n, avg_ts=rate, stddev_ts=0.0,
                 samples_ts=[rate] * r, build_commit="fake123"))
# Figures that cannot be true, each of which once won a run.
if behaviour == "absurd":
    rows[-1].update(avg_ts=1e300, samples_ts=[1e300] * r)
if behaviour == "one-token":
    rows = [dict(echo, n_prompt=0, n_gen=1, avg_ts=99999.0, stddev_ts=0.0, samples_ts=[99999.0] * r)]
if behaviour == "wide" and r > 1:  # one run has no spread
    rows[-1].update(avg_ts=50000.0, stddev_ts=1e9, samples_ts=[50000.0] * r)
print(json.dumps(rows, indent=2))
sys.stderr.write("llama_perf_context_print:        load time =      12.50 ms\n")
with open(log, "a") as f:
    f.write(json.dumps(dict(entry, event="done")) + "\n")
"""

FAKE_QUANTIZE = r"""
import json, os, shutil, sys
src, dst, qtype = [a for a in sys.argv[1:] if a != "--allow-requantize"]
with open(os.environ["FAKE_LOG"], "a") as f:
    f.write(json.dumps({"tool": "llama-quantize", "quant": qtype, "event": "start"}) + "\n")
if os.environ.get("FAKE_DISK_FULL_AT") == qtype:
    with open(dst, "wb") as f:
        f.write(b"GGUF half")
    sys.stderr.write("llama_model_quantize: failed to write tensor: No space left on device\n")
    sys.exit(1)
# Like llama-quantize, the header says the type made.
data = bytearray(open(src, "rb").read())
key = data.find(b"general.file_type")
ftypes = {"F16": 1, "Q4_0": 2, "Q8_0": 7, "Q4_K_M": 15}
if key >= 0 and qtype in ftypes:
    at = key + len(b"general.file_type") + 4
    data[at:at + 4] = ftypes[qtype].to_bytes(4, "little")
with open(dst, "wb") as f:
    f.write(data)
"""

FAKE_CLI = r"""
import json, os, sys
args = sys.argv[1:]
if args == ["--version"]:
    sys.stderr.write("version: 9.9.9 (build 7, commit fake123)\n")
    sys.exit(0)
t = int(args[args.index("--threads") + 1])
with open(os.environ["FAKE_LOG"], "a") as f:
    f.write(json.dumps({"tool": "llama-cli", "t": t, "event": "start"}) + "\n")
print("> the the the\n hello\n\n[ Prompt: %.1f t/s | Generation: %.1f t/s ]\n\nExiting..." % (1000.0 * t, 100.0 * t))
"""

RATES = {"tiny": 100, "F16": 150, "Q8_0": 300, "Q4_K_M": 400, "Q4_0": 380}
SMALL = dict(prompt_tokens=32, gen_tokens=16)


def f32_model(directory, name="tiny.gguf"):
    kvs = gguf_writer.llama_kvs(blocks=2, context=2048, embedding=256, ffn=512, heads=4, heads_kv=2)
    kvs.append(("general.file_type", gguf_writer.UINT32, 0))
    return str(gguf_writer.write(pathlib.Path(directory) / name, kvs))


class Fakes:
    def __init__(self, tools, tmp_path, monkeypatch):
        self.tools = tools
        self.log = tmp_path / "tool-log.jsonl"
        self.scratch = tmp_path / "scratch"
        self.scratch.mkdir()
        self.models = tmp_path / "models"
        self.models.mkdir()
        monkeypatch.setenv("FAKE_LOG", str(self.log))
        monkeypatch.setenv("FAKE_RATES", json.dumps(RATES))
        monkeypatch.setenv("TMPDIR", str(self.scratch))
        self.monkeypatch = monkeypatch

    def bench(self):
        self.tools.add("llama-bench", FAKE_BENCH, interpreter=sys.executable)
        self.tools.add("llama-quantize", FAKE_QUANTIZE, interpreter=sys.executable)
        return self

    def behave(self, **behaviour):
        self.monkeypatch.setenv("FAKE_BEHAVIOUR", json.dumps({k.replace("_t", "/"): v for k, v in behaviour.items()}))

    def entries(self, tool="llama-bench", event="start"):
        if not self.log.exists():
            return []
        lines = [json.loads(line) for line in self.log.read_text().splitlines()]
        return [e for e in lines if e["tool"] == tool and e["event"] == event]


@pytest.fixture
def fakes(fake_tools, tmp_path, monkeypatch, home):
    return Fakes(fake_tools, tmp_path, monkeypatch)


def cache_files(home):
    directory = home / ".quarlent" / "cache"
    return sorted(directory.glob("tune-*.json")) if directory.exists() else []


def rows_by_config(report):
    return {(r["quantization"], r["threads"]): r for r in report.rows}


# --- the surface -------------------------------------------------------------

def test_surface_beside_the_eight_names():
    assert brindlecove.tune is _tune.tune
    assert brindlecove.TuneReport is _tune.TuneReport
    assert _tune.__all__ == ["tune", "TuneReport", "llama_cpp_programs", "rpc_devices", "rpc_links"]
    assert not hasattr(_brindlecove, "tune")
    params = inspect.signature(brindlecove.tune).parameters
    assert list(params)[:2] == ["model_path", "quantizations"]
    assert params["quantizations"].kind is inspect.Parameter.KEYWORD_ONLY
    assert str(params["repetitions"]) == "repetitions=3"
    with pytest.raises(TypeError, match=r"tune\(\) takes 1 positional argument but 2 were given"):
        brindlecove.tune("m.gguf", ["Q4_0"])
    with pytest.raises(TypeError, match="No constructor defined for TuneReport"):
        brindlecove.TuneReport()


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(context=0), ValueError, "context must be at least 1"),
    (dict(gen_tokens=0), ValueError, "gen_tokens must be at least 1"),
    (dict(repetitions=0), ValueError, "repetitions must be from 1 to 1000"),
    (dict(context=64), ValueError, r"prompt_tokens \+ gen_tokens \(192\) exceed the context \(64\)"),
    (dict(quantizations=["Q9_9"]), ValueError, "unknown quantization 'Q9_9'"),
    (dict(quantizations=[]), ValueError, "quantizations is an empty list"),
    (dict(threads=[2, 0]), ValueError, "threads must be at least 1"),
    (dict(time_budget_s=-1), ValueError, "time_budget_s must be a positive number"),
    (dict(max_latency_ms=float("nan")), ValueError, "max_latency_ms must be a positive number"),
    (dict(context=-1), ValueError, "argument 'context': must be from 0 to 4294967295"),
    (dict(context=1.5), TypeError, "argument 'context': must be int, not float"),
    (dict(repetitions=True), TypeError, "argument 'repetitions': must be int, not bool"),
    (dict(threads="2"), TypeError, "argument 'threads': must be list of int or None, not str"),
    (dict(threads=[1, "2"]), TypeError, r"argument 'threads\[1\]': must be int, not str"),
    (dict(quantizations=[4]), TypeError, r"argument 'quantizations\[0\]': must be str, not int"),
    (dict(keep_files=1), TypeError, "argument 'keep_files': must be bool, not int"),
])
def test_values_that_cannot_be_tuned_with(kwargs, error, message):
    with pytest.raises(error, match=message):
        brindlecove.tune("model.gguf", **kwargs)


def test_onnx_models_take_only_the_quantizations_onnxruntime_makes():
    with pytest.raises(ValueError) as info:
        brindlecove.tune("model.onnx", quantizations=["F16", "Q4_0"])
    assert str(info.value) == "unknown quantization 'Q4_0' for an ONNX model; expected F16, Int8 or 'original'"
    with pytest.raises(ValueError, match="unknown quantization 'Int8'; expected one of F32, F16,"):
        brindlecove.tune("model.gguf", quantizations=["Int8"])


def test_no_tool_is_one_error_naming_what_to_install(fakes):
    model = f32_model(fakes.models)
    with pytest.raises(RuntimeError, match="neither llama-bench nor llama-cli is on PATH: install llama.cpp"):
        brindlecove.tune(model)
    with pytest.raises(RuntimeError, match="model file not found: .*missing.gguf"):
        brindlecove.tune(str(fakes.models / "missing.gguf"))


# --- the search --------------------------------------------------------------

def test_screens_everyone_then_measures_the_finalists_in_full(fakes, capfd):
    fakes.bench()
    model = f32_model(fakes.models)
    report = brindlecove.tune(model, threads=[1, 2], **SMALL)
    err = capfd.readouterr().err

    best = report.best
    assert (best["quantization"], best["threads"], best["stage"]) == ("Q4_K_M", 2, "full")
    assert best["generation"] == {"runs": 3, "mean": 600.0, "stddev": 0.0}
    assert best["prompt"]["mean"] == 6000.0 and best["load_ms"] == 12.5
    # llama-bench holds the prompt and the generated tokens: its peak's context.
    assert best["measured_context"] == 32 + 16
    assert best["latency_ms"] == pytest.approx(1000 / 600)
    assert report.best_reason is None
    rows = rows_by_config(report)
    assert len(rows) == 10
    assert rows[("F32", 1)]["stage"] == "screening" and rows[("F32", 1)]["status"] == "dropped"
    assert "slower than the leader" in rows[("F32", 1)]["note"]
    assert rows[("F32", 1)]["measured_context"] == 8 + 4

    runs = fakes.entries()
    screening = [e for e in runs if e["r"] == 1]
    full = [e for e in runs if e["r"] == 3]
    # Every candidate once, short; the fastest third of those one run cannot
    # tell apart from the leader at full length, fastest first.
    assert len(screening) == 10 and {(e["p"], e["n"]) for e in screening} == {(8, 4)}
    assert [(e["quant"], e["t"], e["p"], e["n"]) for e in full] == [("Q4_K_M", 2, 32, 16), ("Q4_0", 2, 32, 16)]
    # Each quantized file was made once.
    assert sorted(e["quant"] for e in fakes.entries("llama-quantize")) == ["F16", "Q4_0", "Q4_K_M", "Q8_0"]
    assert list(fakes.scratch.iterdir()) == []

    # A start line, then one line per measurement.
    assert "\n[brindlecove-tune] measuring 10 configurations: " in "\n" + err
    lines = [line for line in err.splitlines() if re.match(r"\[brindlecove-tune\] \d+/\d+ ", line)]
    assert len(lines) == 12
    # The total is what could be needed, counted once: 10 screening runs and
    # the full-length runs of the fastest 4; what the figures spared is said.
    assert all(line.split()[1].endswith("/14") for line in lines)
    assert lines[0].startswith("[brindlecove-tune] 1/14 ")
    assert " elapsed" in lines[-1]
    assert lines[-1].startswith("[brindlecove-tune] 12/14 (2 no longer needed) Q4_0 threads=2")

    assert report.tool == {"name": "llama-bench", "version": "9.9.9 (build 7, commit fake123)",
                           "quantize_tool": str(fakes.tools.dir / "llama-quantize")}
    assert report.command_line().endswith("--threads 2 --n-gpu-layers 0 --ctx-size 512")
    assert "llama-quantize" in report.command_line()
    assert "PARAMETER num_thread 2" in report.modelfile()
    assert json.loads(report.to_json())["rows"] == report.rows
    assert "| Q4_K_M | 2 | 0 | full | measured **best** |" in report.to_markdown()
    assert report.to_csv().startswith("quantization,threads,gpu_layers,stage,status,best,")
    assert repr(report) == "TuneReport(best=Q4_K_M threads=2 gpu_layers=0, 600.0 t/s, rows=10)"


def test_a_model_path_adds_no_line_to_the_csv_or_the_modelfile(fakes, tmp_path):
    """The path is data: CSV is plain (one header row, the rows) and reads
    back as such; the Modelfile refuses a path it cannot carry."""
    fakes.bench()
    folder = tmp_path / 'evil\nFROM stolen.gguf\n"quoted", comma'
    folder.mkdir()
    model = f32_model(folder)
    report = brindlecove.tune(model, threads=[1, 2], **SMALL)
    text = report.to_csv()
    assert "stolen" not in text

    rows = list(csv.reader(io.StringIO(text, newline="")))
    header, body = rows[0], rows[1:]
    assert header[:6] == ["quantization", "threads", "gpu_layers", "stage", "status", "best"]
    assert all(len(row) == len(header) for row in body)
    records = [dict(zip(header, row)) for row in body]
    assert [(r["quantization"], int(r["threads"]), r["status"], r["note"]) for r in records] == [
        (r["quantization"], r["threads"], r["status"], r["note"]) for r in report.rows]
    assert [r["best"] for r in records].count("true") == 1
    try:
        import pandas
    except ImportError:
        pandas = None  # not among the packages the set-up installs
    if pandas is not None:
        frame = pandas.read_csv(io.StringIO(text))
        assert list(frame.columns) == header and len(frame) == len(report.rows)

    # What CSV no longer carries is in the other forms.
    assert report.model["path"] == model
    assert report.tool["name"] == "llama-bench" and report.hardware["logical_cores"] >= 1
    assert report.settings["prompt_tokens"] == 32
    markdown = report.to_markdown().splitlines()
    assert not [line for line in markdown if line.startswith("FROM")]
    prefixes = ["- model: ", "- measured with: ", "- hardware: ", "- settings: ", "- budgets: "]
    assert [p for p in prefixes if any(line.startswith(p) for line in markdown)] == prefixes
    with pytest.raises(RuntimeError, match="^an Ollama Modelfile cannot name .*: a line break or a double quote"):
        report.modelfile()


def test_no_progress_lines_when_progress_is_off(fakes, capfd):
    fakes.bench()
    brindlecove.tune(f32_model(fakes.models), threads=[1], progress=False, **SMALL)
    assert "[brindlecove-tune]" not in capfd.readouterr().err


def test_a_crash_is_a_row_and_the_search_goes_on(fakes):
    fakes.bench()
    fakes.behave(Q8_0_t1="crash")
    report = brindlecove.tune(f32_model(fakes.models), threads=[1], run_timeout_s=2, **SMALL)
    rows = rows_by_config(report)
    assert rows[("Q8_0", 1)]["status"] == "failed"
    assert "llama-bench was ended by signal 11" in rows[("Q8_0", 1)]["note"]
    assert report.best["quantization"] == "Q4_K_M"


def test_reports_with_and_without_a_winner_return_what_the_stub_says(fakes):
    from test_type_stubs import check_returns
    fakes.bench()
    won = brindlecove.tune(f32_model(fakes.models), threads=[1], quantizations=["Q8_0"], **SMALL)
    assert isinstance(won.command_line(), str)
    assert "command_line" in check_returns("brindlecove._tune", won)
    fakes.behave(Q8_0_t1="crash")
    lost = brindlecove.tune(f32_model(fakes.models, "other.gguf"), threads=[1], quantizations=["Q8_0"],
                            use_cache=False, **SMALL)
    assert lost.best is None and lost.command_line() is None and lost.modelfile() is None
    assert "modelfile" in check_returns("brindlecove._tune", lost)


def test_a_tool_that_hung_is_not_started_again(fakes, capfd):
    # Started again, a hung tool would wait out the whole bound for every
    # candidate left (half an hour each by default).
    fakes.bench()
    fakes.behave(Q8_0_t1="hang")
    report = brindlecove.tune(f32_model(fakes.models), threads=[1], run_timeout_s=2, **SMALL)
    err = capfd.readouterr().err
    starts = [(e["quant"], e["t"]) for e in fakes.entries()]
    assert starts[-1] == ("Q8_0", 1) and starts.count(("Q8_0", 1)) == 1
    rows = rows_by_config(report)
    assert rows[("Q8_0", 1)]["status"] == "failed"
    assert "llama-bench did not finish within 2 s" in rows[("Q8_0", 1)]["note"]
    started = {("F32" if q == "tiny" else q, t) for q, t in starts}  # the model itself is F32
    after = [r for r in report.rows if (r["quantization"], r["threads"]) not in started]
    assert after and all(r["status"] == "failed" for r in after)
    assert {r["note"] for r in after} == {
        "not measured: llama-bench timed out on Q8_0 threads=1 gpu_layers=0 earlier in this call"}
    assert report.best is None
    assert report.best_reason == ("no candidate was fully measured: llama-bench timed out on Q8_0 threads=1 "
                                  "gpu_layers=0 earlier in this call")
    assert ("[brindlecove] Warning: llama-bench did not finish within 2 s (Q8_0 threads=1 gpu_layers=0); "
            "llama-bench is not started again in this call") in err.splitlines()
    assert list(fakes.scratch.iterdir()) == []


@pytest.mark.parametrize("fault, note, best", [
    ("absurd", "llama-bench reported figures that cannot be true: generation rate 1e+300 tokens/s is "
               "not physically possible: reading ", 1),
    ("one-token", "llama-bench answered n_gen 1 where -n 4 was asked", 1),
    # Wrong only in its full-length runs: the other row was already dropped
    # as slower by then, so nothing wins.
    ("wide", "llama-bench reported figures that cannot be true: generation rate 5e+04 \u00b1 1e+09 "
             "tokens/s varies by more than its own size", None),
])
def test_figures_that_cannot_be_true_fail_their_row(fakes, fault, note, best):
    from real_gguf import write_llama

    fakes.bench()
    fakes.behave(tiny_t2=fault)  # wrong only for -t 2, which would be the fastest
    model = write_llama(fakes.models / "tiny.gguf")  # F16 with tensors: 2.6 MB read per token
    report = brindlecove.tune(model, quantizations=["F16"], threads=[1, 2], use_cache=False, **SMALL)
    rows = rows_by_config(report)
    assert rows[("F16", 2)]["status"] == "failed"
    assert rows[("F16", 2)]["note"].startswith(note), rows[("F16", 2)]["note"]
    if best is None:
        assert report.best is None
    else:
        assert (report.best["threads"], report.best["generation"]["mean"]) == (best, 100.0)


def test_the_time_budget_bounds_the_call(fakes):
    fakes.bench()
    report = brindlecove.tune(f32_model(fakes.models), threads=[1], time_budget_s=1e-6, **SMALL)
    assert report.best is None
    assert report.best_reason == "the time budget ran out before any candidate was fully measured"
    assert all(r["status"] == "skipped" for r in report.rows)
    assert fakes.entries() == []


def test_a_full_disk_while_quantizing_is_a_clear_error_and_the_model_is_untouched(fakes, tmp_path):
    fakes.bench()
    fakes.monkeypatch.setenv("FAKE_DISK_FULL_AT", "Q8_0")
    model = f32_model(fakes.models)
    before = pathlib.Path(model).read_bytes()
    work = tmp_path / "work"
    work.mkdir()
    report = brindlecove.tune(model, threads=[1], work_dir=str(work), **SMALL)
    q8 = rows_by_config(report)[("Q8_0", 1)]
    assert q8["status"] == "failed"
    assert q8["note"].startswith("could not make the Q8_0 file: llama-quantize exited with code Some(1)")
    assert "No space left on device" in q8["note"]
    assert report.best is not None
    assert pathlib.Path(model).read_bytes() == before
    assert list(work.iterdir()) == []
    assert sorted(p.name for p in fakes.models.iterdir()) == ["tiny.gguf"]


def test_kept_files_stay_and_serve_the_next_run(fakes, tmp_path):
    fakes.bench()
    model = f32_model(fakes.models)
    work = tmp_path / "work"
    work.mkdir()
    report = brindlecove.tune(model, threads=[1], quantizations=["Q4_0"], work_dir=str(work),
                              keep_files=True, use_cache=False, **SMALL)
    kept = work / "tiny-Q4_0.gguf"
    assert kept.exists()
    assert report.command_line() == f"llama-cli -m {kept} --threads 1 --n-gpu-layers 0 --ctx-size 512"
    assert report.modelfile().startswith(f"FROM {kept}\n")
    brindlecove.tune(model, threads=[1], quantizations=["Q4_0"], work_dir=str(work), use_cache=False, **SMALL)
    assert len(fakes.entries("llama-quantize")) == 1
    assert kept.exists()


def f16_model(directory, name):
    kvs = gguf_writer.llama_kvs(blocks=2, context=2048, embedding=256, ffn=512, heads=4, heads_kv=2)
    kvs.append(("general.file_type", gguf_writer.UINT32, 1))
    return gguf_writer.write(pathlib.Path(directory) / name, kvs)


@pytest.mark.parametrize("where, keep", [("work", False), ("work", True), ("models", False)])
def test_a_file_under_our_name_that_we_did_not_make_is_never_used_changed_or_removed(fakes, tmp_path, where, keep):
    # A user's file in the work directory, or an F16 model beside the model
    # named as a Q4_0 file would be: newer than the model, and not ours.
    fakes.bench()
    model = f32_model(fakes.models)
    work = tmp_path / "work"
    work.mkdir()
    folder = work if where == "work" else fakes.models
    if where == "work":
        taken = folder / "tiny-Q4_0.gguf"
        taken.write_text("precious\n")
    else:
        taken = f16_model(folder, "tiny-Q4_0.gguf")
    before = taken.read_bytes()
    os.utime(taken, ns=(0, os.stat(model).st_mtime_ns + 1_000_000_000))
    report = brindlecove.tune(model, threads=[1], quantizations=["Q4_0"], work_dir=str(work), keep_files=keep,
                              use_cache=False, **SMALL)
    row = rows_by_config(report)[("Q4_0", 1)]
    assert row["status"] in ("measured", "dropped") and row["file"] != str(taken)
    assert len(fakes.entries("llama-quantize")) == 1
    assert taken.read_bytes() == before
    assert sorted(p.name for p in work.iterdir()) == (["tiny-Q4_0.gguf"] if where == "work" or keep else [])
    assert list(fakes.scratch.iterdir()) == []


# --- the cache ---------------------------------------------------------------

def test_a_second_run_measures_nothing_new_and_a_larger_one_only_what_is_missing(fakes, home):
    fakes.bench()
    model = f32_model(fakes.models)
    first = brindlecove.tune(model, threads=[1], **SMALL)
    measured = len(fakes.entries())
    assert measured > 0 and len(cache_files(home)) == 1

    again = brindlecove.tune(model, threads=[1], **SMALL)
    assert len(fakes.entries()) == measured
    assert again.best == dict(first.best, from_cache=True)
    assert all(r["from_cache"] for r in again.rows if r["generation"])

    larger = brindlecove.tune(model, threads=[1, 2], **SMALL)
    new = fakes.entries()[measured:]
    assert new and all(e["t"] == 2 or e["r"] == 3 for e in new)
    assert not any(e["t"] == 1 and e["r"] == 1 for e in new)
    assert larger.best["threads"] == 2

    count = len(fakes.entries())
    brindlecove.tune(model, threads=[1], use_cache=False, **SMALL)
    assert len(fakes.entries()) > count

    # Another model file (here: the same one touched) is measured afresh.
    count = len(fakes.entries())
    os.utime(model, ns=(0, os.stat(model).st_mtime_ns + 1_000_000_000))
    brindlecove.tune(model, threads=[1], **SMALL)
    assert len(fakes.entries()) > count
    assert len(cache_files(home)) == 2


def test_a_damaged_tune_cache_is_a_warning_and_measured_afresh(fakes, home, capfd):
    fakes.bench()
    model = f32_model(fakes.models)
    brindlecove.tune(model, threads=[1], quantizations=["F32"], **SMALL)
    (cache,) = cache_files(home)
    cache.write_text('{"format": "brindlecove-tune-cache", "vers')
    measured = len(fakes.entries())
    capfd.readouterr()
    brindlecove.tune(model, threads=[1], quantizations=["F32"], **SMALL)
    err = capfd.readouterr().err.splitlines()
    assert any(line.startswith(f"[brindlecove] Warning: ignoring tune cache file '{cache}': parse error") for line in err)
    assert len(fakes.entries()) > measured
    assert json.loads(cache.read_text())["entries"]


def test_ctrl_c_stops_the_search_and_leaves_no_file_and_a_sound_cache(fakes, home):
    fakes.bench()
    fakes.behave(Q8_0_t1="interrupt")
    model = f32_model(fakes.models)
    with pytest.raises(KeyboardInterrupt):
        brindlecove.tune(model, threads=[1], **SMALL)
    started = fakes.entries()
    # F32, F16, then Q8_0, whose run the interrupt came in; nothing after it.
    assert [e["quant"] for e in started] == ["tiny", "F16", "Q8_0"]
    assert list(fakes.scratch.iterdir()) == []
    assert sorted(p.name for p in fakes.models.iterdir()) == ["tiny.gguf"]
    # The cache holds exactly the measurements that finished.
    (cache,) = cache_files(home)
    entries = json.loads(cache.read_text())["entries"]
    finished = fakes.entries(event="done")
    assert len(entries) == len(finished) >= 2
    assert {e["quantization"] for e in entries} <= {"F32", "F16", "Q8_0"}
    # The next call goes on from there.
    fakes.behave()
    report = brindlecove.tune(model, threads=[1], **SMALL)
    assert report.best["quantization"] == "Q4_K_M"
    assert "tiny" not in [e["quant"] for e in fakes.entries()[3:]]


def test_llama_cli_measures_when_llama_bench_is_missing(fakes):
    fakes.tools.add("llama-cli", FAKE_CLI, interpreter=sys.executable)
    model = f32_model(fakes.models)
    report = brindlecove.tune(model, threads=[1, 2], quantizations=["F32"], repetitions=2, **SMALL)
    assert report.tool["name"] == "llama-cli"
    assert report.best["threads"] == 2
    assert report.best["generation"] == {"runs": 2, "mean": 200.0, "stddev": 0.0}
    assert report.best["load_ms"] is None
    # Each measurement is a warm-up run, then one run per repetition.
    assert len(fakes.entries("llama-cli")) == (1 + 1) * 2 + (1 + 2)


def test_the_memory_budget_is_checked_with_the_memory_plan(fakes, tmp_path):
    from real_gguf import write_llama

    fakes.bench()
    model = write_llama(fakes.models / "planned.gguf")  # F16, with tensor descriptions
    planned = json.loads(brindlecove.plan(model, gpu="cpu", context=512).to_json())["quantizations"]
    need = {q["name"]: q["cpu_total_bytes"] for q in planned}
    assert need["F16"] > need["Q8_0"]
    # Exactly what the plan says Q8_0 needs: Q8_0 fits, F16 does not.
    budget_mb = need["Q8_0"] / 2**20
    report = brindlecove.tune(model, quantizations=["F16", "Q8_0"], threads=[1], context=512,
                              memory_budget_mb=budget_mb, use_cache=False, progress=False, **SMALL)
    notes = {r["quantization"]: r["note"] for r in report.rows}
    assert notes["F16"] == (f"does not fit: needs about {-(-need['F16'] // 2**20)} MB of RAM, "
                            f"{need['Q8_0'] // 2**20} MB allowed")
    # Q8_0 passed the check and was measured (the fake's own peak may then
    # exceed so tight a budget).
    (q8,) = [r for r in report.rows if r["quantization"] == "Q8_0"]
    assert q8["generation"]["runs"] >= 1, q8


# --- the real tools ----------------------------------------------------------

def test_real_llama_cpp_chooses_a_measured_winner_and_leaves_no_file(real_llama, real_models, home, tmp_path, monkeypatch):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    models = tmp_path / "models"
    models.mkdir()
    model = models / "tiny.gguf"
    shutil.copyfile(real_models["F32"], model)

    report = brindlecove.tune(str(model), threads=[1], quantizations=["F32", "Q4_0"], prompt_tokens=16,
                              gen_tokens=8, repetitions=2, use_cache=False, progress=False)
    assert report.tool["name"] == "llama-bench"
    assert "eaced9a" in report.tool["version"]
    best = report.best
    assert best is not None and best["stage"] == "full"
    assert best["generation"]["runs"] == 2 and best["generation"]["mean"] > 0
    assert best["prompt"]["mean"] > 0 and best["load_ms"] > 0
    assert best["peak_memory_mb"] > 1
    assert {r["quantization"] for r in report.rows} == {"F32", "Q4_0"}
    assert list(scratch.iterdir()) == []
    assert [p.name for p in models.iterdir()] == ["tiny.gguf"]


def test_real_onnxruntime_measures_an_onnx_model(home, tmp_path, monkeypatch):
    # The runner runs under the python3 that has this interpreter's packages.
    monkeypatch.setenv("PATH", f"{pathlib.Path(sys.executable).parent}:{os.environ['PATH']}")
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    embedding = numpy_helper.from_array(np.random.default_rng(0).standard_normal((64, 16)).astype(np.float32), "embedding")
    graph = helper.make_graph(
        [helper.make_node("Gather", ["embedding", "input_ids"], ["logits"])],
        "tiny", [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "sequence"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", "sequence", 16])],
        initializer=[embedding])
    path = tmp_path / "tiny.onnx"
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), path)

    report = brindlecove.tune(str(path), threads=[1], prompt_tokens=8, gen_tokens=1, repetitions=1,
                              use_cache=False, progress=False)
    assert report.tool["name"] == "onnx_runner.py"
    assert report.tool["version"].startswith("onnxruntime ")
    assert report.best["quantization"] == "original"
    assert report.best["generation"]["mean"] > 0 and report.best["prompt"]["mean"] > 0
    assert report.command_line() is None


def test_real_onnxruntime_measures_the_quantizations_asked_for_on_files_it_made(
    fake_tools, home, real_onnx_model, tmp_path, monkeypatch
):
    # The interpreter of .venv (with the real onnxruntime), noting each
    # runner's request.
    requests = tmp_path / "requests.log"
    fake_tools.add(
        "python3",
        f'case "$#:$1" in 1:*_runner.py)\n'
        f'  request=$(cat); printf "%s %s\\n" "${{1##*/}}" "$request" >> {requests}\n'
        f'  printf "%s" "$request" | {sys.executable} "$@"; exit;;\n'
        f'esac\n'
        f'exec {sys.executable} "$@"\n',
    )

    def sent(runner):
        if not requests.exists():
            return []
        lines = [line.split(" ", 1) for line in requests.read_text().splitlines()]
        return [json.loads(request) for name, request in lines if name == runner]

    scratch, models, work = tmp_path / "scratch", tmp_path / "models", tmp_path / "work"
    for directory in (scratch, models, work):
        directory.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    model = models / "tiny-lm.onnx"
    shutil.copyfile(real_onnx_model, model)
    small = dict(threads=[1], prompt_tokens=8, gen_tokens=2, repetitions=1, progress=False)

    # A float32 model: each quantization on a file of its own, kept here.
    report = brindlecove.tune(str(model), quantizations=["original", "int8", "F16"], work_dir=str(work),
                              keep_files=True, **small)
    int8, f16 = work / "tiny-lm-Int8.onnx", work / "tiny-lm-F16.onnx"
    rows = {r["quantization"]: r for r in report.rows}
    assert list(rows) == ["original", "Int8", "F16"]
    for row in rows.values():
        assert row["status"] in ("measured", "dropped") and row["generation"]["mean"] > 0, row
    assert rows["Int8"]["file"] == str(int8) and rows["original"]["file"] == str(model)
    assert {r["model_path"] for r in sent("onnx_runner.py")} == {str(model), str(int8), str(f16)}
    # Made in the run's own folder inside the work directory, then moved out.
    made = [(pathlib.Path(r["output_path"]), r["quantization"]) for r in sent("onnx_quantize_runner.py")]
    assert [(p.parent.parent, p.name, q) for p, q in made] == [
        (work, int8.name, "Int8"), (work, f16.name, "F16")]
    assert made[0][0].parent.name.startswith("brindlecove-tune-")
    assert report.tool["quantize_tool"].endswith("onnx_quantize_runner.py")
    assert "MatMulInteger" in {n.op_type for n in onnx.load(str(int8)).graph.node}
    assert {t.data_type for t in onnx.load(str(f16)).graph.initializer if len(t.dims) == 2} == {
        onnx.TensorProto.FLOAT16}
    assert sorted(p.name for p in work.iterdir()) == [f16.name, int8.name]
    assert [p.name for p in models.iterdir()] == [model.name]

    # Each quantization has its own cache entries: asked again, nothing is
    # measured or made, and the kept files are not needed.
    count = len(requests.read_text().splitlines())
    again = brindlecove.tune(str(model), quantizations=["Int8", "F16", "original"], **small)
    assert len(requests.read_text().splitlines()) == count
    assert {r["quantization"]: r["generation"] for r in again.rows} == {
        q: r["generation"] for q, r in rows.items()}
    assert all(r["from_cache"] for r in again.rows)

    # A float16 model: F16 is the model itself; Int8 is refused with the
    # runner's reason, and whatever this call made is gone.
    count = len(sent("onnx_runner.py"))
    refused = brindlecove.tune(str(f16), quantizations=["F16", "Int8"], use_cache=False, **small)
    rows = {r["quantization"]: r for r in refused.rows}
    assert rows["F16"]["status"] == "measured" and rows["F16"]["file"] == str(f16)
    assert rows["Int8"]["status"] == "failed" and rows["Int8"]["generation"] is None
    assert rows["Int8"]["note"] == ("could not make the Int8 file: onnxruntime makes Int8 from float32 "
                                    "weights only; the model's weights are F16")
    assert {r["model_path"] for r in sent("onnx_runner.py")[count:]} == {str(f16)}
    assert refused.best["quantization"] == "F16"
    assert [p for p in scratch.iterdir() if p.name.startswith("brindlecove")] == []
    assert sorted(p.name for p in work.iterdir()) == [f16.name, int8.name]



def test_external_onnx_weights_count_in_what_fits(home, real_onnx_model, tmp_path, monkeypatch):
    # The runner's check runs under the python3 that has this interpreter's packages.
    monkeypatch.setenv("PATH", f"{pathlib.Path(sys.executable).parent}:{os.environ['PATH']}")
    model = tmp_path / "split.onnx"
    onnx.save_model(onnx.load(real_onnx_model), str(model), save_as_external_data=True,
                    all_tensors_to_one_file=True, location="split.weights", size_threshold=0)
    graph, weights = model.stat().st_size, (tmp_path / "split.weights").stat().st_size
    assert weights > 10 * graph
    # Room for the graph file many times over, not for its weights.
    budget_mb = 4 * graph / 2**20
    report = brindlecove.tune(str(model), threads=[1], memory_budget_mb=budget_mb, prompt_tokens=8,
                              gen_tokens=1, repetitions=1, use_cache=False, progress=False)
    (row,) = report.rows
    assert row["status"] == "skipped" and row["note"].startswith("does not fit: its weights alone need "), row
    assert report.best is None
