"""Load and faults through the Python surface: a tool flooding both output
streams, a runner that quits before reading its request, a thousand child
runs in one process. Each call runs in a Python process of its own, which
measures itself (peak memory, open descriptors, children) and reports as
JSON on its last line."""

import importlib.resources
import json
import os
import subprocess
import sys

import pytest

SAMPLE = importlib.resources.files("brindlecove") / "data" / "sample-1b.gguf"


def run_python(code, *args):
    """Runs `code` in a fresh interpreter with this process's environment;
    returns the JSON of its last output line."""
    proc = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, env=dict(os.environ))
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.fixture
def model(tmp_path):
    path = tmp_path / "models" / "sample.gguf"
    path.parent.mkdir()
    path.write_bytes(SAMPLE.read_bytes())
    return str(path)


OPTIMIZE_AND_MEASURE = """
import json, resource, sys
import brindlecove as bc
r = bc.optimize(sys.argv[1], "gguf", gpu="cpu", max_latency_ms=2.5, use_cache=False)
print(json.dumps({"tps": r.tokens_per_sec, "peak_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""

# llama-cli whose first candidate (its warm-up and its measured run) writes
# 100 MB on standard output and 100 MB on standard error at the same time,
# its figures at the very end; the other runs answer at once.
FLOODING_LLAMA_CLI = """
if [ "$1" = --version ]; then echo "version: 1"; exit 0; fi
if {flood} && {{ mkdir {dir}/run1 || mkdir {dir}/run2; }} 2>/dev/null; then
  yes "llama_decode: a progress line no reader wants" | head -c 100000000 &
  yes "log: a line on standard error" | head -c 100000000 >&2
  wait
  echo "[ Prompt: 1000.0 t/s | Generation: 900.0 t/s ]"
  exit 0
fi
echo "[ Prompt: 1000.0 t/s | Generation: 500.0 t/s ]"
"""


def test_a_tool_flooding_both_streams_is_read_within_bounded_memory(fake_tools, home, model, tmp_path, record_property):
    peaks = {}
    for flood in ("false", "true"):
        fake_tools.add("llama-cli", FLOODING_LLAMA_CLI.format(flood=flood, dir=tmp_path))
        report = run_python(OPTIMIZE_AND_MEASURE, model)
        peaks[flood] = report["peak_kb"]
        # The figures come from the end of the flood (900) or not at all (500).
        assert report["tps"] == (900.0 if flood == "true" else 500.0)
    # Each stream keeps its last MiB (at most twice that between trims): the
    # 200 MB a run wrote would show here whole if it were held.
    growth_mb = (peaks["true"] - peaks["false"]) / 1024
    record_property("peak_rss_mb_quiet", peaks["false"] // 1024)
    record_property("peak_rss_mb_flooded", peaks["true"] // 1024)
    assert growth_mb < 32, peaks


EARLY_EXIT = """
import json, signal, sys
# A program embedding the module may leave SIGPIPE at its default, which
# ends the process; Python itself ignores it. Neither may matter here.
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
import brindlecove as bc
# Far more than a pipe holds, so the runner has certainly gone when the
# request is written.
source = "/" + "i" * (4 << 20) + ".gguf"
outcomes = []
for convert in (bc.convert_gguf_to_onnx, bc.convert_onnx_to_gguf):
    try:
        outcomes.append(["returned", convert(source, "out")])
    except RuntimeError as e:
        outcomes.append(["RuntimeError", str(e)])
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize(
    "reply, outcome",
    [
        ('{"output_path": "/models/out"}', ["returned", "/models/out"]),
        ('{"error": "required Python package not installed: gguf (pip install gguf)"}',
         ["RuntimeError", "required Python package not installed: gguf (pip install gguf)"]),
        ("", ["RuntimeError", "failed to write whole buffer"]),
    ],
)
def test_a_runner_that_quits_before_reading_its_request(fake_tools, reply, outcome):
    # The runner closes its standard input and answers (or not) at once.
    fake_tools.add("python3", f"exec 0<&-\nprintf '%s' '{reply}'\n[ -n '{reply}' ] || exit 1\n")
    assert run_python(EARLY_EXIT) == [outcome, outcome]


THOUSAND_RUNS = """
import json, os, sys
import brindlecove as bc

def open_descriptors():
    return len(os.listdir("/proc/self/fd"))

def resident_kb():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])

def children():
    mine = str(os.getpid())
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = open(f"/proc/{pid}/stat").read()
        except OSError:
            continue
        if stat[stat.rindex(")") + 2:].split()[1] == mine:
            found.append(stat[stat.rindex(")") + 2])
    return found

# Every ending a run can have: a reply, an error reply, garbage, a failure.
inputs = ["ok.gguf", "error.gguf", "garbage.gguf", "fail.gguf"]
outcomes = {}
def calls(n):
    for i in range(n):
        try:
            bc.convert_gguf_to_onnx(inputs[i % 4], "out.onnx")
            outcomes["returned"] = outcomes.get("returned", 0) + 1
        except RuntimeError as e:
            outcomes[str(e)] = outcomes.get(str(e), 0) + 1

calls(200)  # allocator and interpreter warmed up
before = {"fds": open_descriptors(), "rss_kb": resident_kb()}
calls(int(sys.argv[1]))
after = {"fds": open_descriptors(), "rss_kb": resident_kb()}
print(json.dumps({"before": before, "after": after, "children": children(), "outcomes": outcomes}))
"""

RUNNER_OF_EVERY_ENDING = """
request=$(cat)
case "$request" in
  *ok.gguf*) printf '{"output_path": "/o.onnx"}' ;;
  *error.gguf*) printf '{"error": "refused"}' ;;
  *garbage.gguf*) echo "Traceback (most recent call last):" ;;
  *) echo "boom" >&2; exit 1 ;;
esac
"""


def test_a_thousand_child_runs_leak_nothing(fake_tools, record_property):
    fake_tools.add("python3", RUNNER_OF_EVERY_ENDING)
    # bench/stress.sh asks for more.
    runs = int(os.environ.get("BRINDLECOVE_STRESS_RUNS", "1000"))
    report = run_python(THOUSAND_RUNS, str(runs))
    assert sum(report["outcomes"].values()) == 200 + runs
    assert report["outcomes"]["returned"] == report["outcomes"]["refused"] == (200 + runs) // 4
    assert report["after"]["fds"] == report["before"]["fds"]
    assert report["children"] == []  # neither running nor zombies
    growth_kb = report["after"]["rss_kb"] - report["before"]["rss_kb"]
    record_property("rss_growth_kb", growth_kb)
    # A leak of 4 KiB a run would show as 4 MB.
    assert growth_kb < 4096, report
