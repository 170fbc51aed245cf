"""Progress on standard error, as the command line shows it with the real
llama.cpp: whole lines for a log, one updating line for a terminal, nothing
but warnings with --quiet; standard output holds the answer in every mode."""

import json
import os
import re
import subprocess
import sys

import gguf
import pytest

# A warning every command prints, whatever it runs.
BAD_SCALE = "BRINDLECOVE_TOOL_TIMEOUT_SCALE"
WARNING = f"[brindlecove] Warning: {BAD_SCALE}=soon is not a positive number"


def cli(*args, env):
    # Bytes: text mode would read each "\r" as a line break.
    run = subprocess.run([sys.executable, "-m", "brindlecove", *map(str, args)], capture_output=True,
                         env=env, timeout=600, stdin=subprocess.DEVNULL)
    return subprocess.CompletedProcess(run.args, run.returncode, run.stdout.decode(), run.stderr.decode())


def progress_lines(err):
    """Every line on stderr that is not a warning."""
    return [line for line in err.splitlines() if "Warning" not in line]


def run_in(mode, *args):
    env = dict(os.environ, **{BAD_SCALE: "soon"})
    env.pop("BRINDLECOVE_PROGRESS", None)
    if mode == "quiet":
        args = (*args, "--quiet")
    else:
        env["BRINDLECOVE_PROGRESS"] = mode
    return cli(*args, env=env)


@pytest.mark.parametrize("mode", ["lines", "terminal", "quiet"])
def test_tune_progress_in_each_mode(real_llama, real_models, home, tmp_path, mode):
    run = run_in(mode, "tune", real_models["F32"], "--quantizations", "Q4_0", "--threads", "1,2",
                 "--prompt-tokens", "8", "--gen-tokens", "4", "--repetitions", "1", "--no-cache",
                 "--format", "json")
    assert run.returncode == 0, run.stderr[-3000:]
    assert len(json.loads(run.stdout)["rows"]) == 2  # the answer alone, in every mode
    err = run.stderr
    assert WARNING in err and err.endswith("\n")
    # Whole lines, in terminal mode each after the updating line is cleared.
    measured = re.findall(r"(?:^|\r\x1b\[K)(\[brindlecove-tune\] \d+/\d+ [^\r\n]*)$", err, re.M)
    if mode == "quiet":
        assert not measured and "\r" not in err
        assert not [line for line in progress_lines(err)
                    if line.startswith("[brindlecove-tune] measuring") or "Re-quantizing" in line]
        return
    # One line per measurement; the time left is said once one is done.
    assert measured and all(" elapsed" in line for line in measured)
    assert ", about " in measured[0] and measured[0].endswith(" left")
    if mode == "lines":
        assert "\r" not in err and "\x1b" not in err
        assert "[brindlecove-tune] measuring 2 configurations: " in err
    else:
        # Rewritten in place: the file being made, then the run in hand; the
        # line is cleared before each message and at the end, where one line
        # says what was done.
        drawn = [part.split("\x1b[K")[0] for part in err.split("\r")[1:]]
        assert any(" \u00b7 Re-quantizing to Q4_0 (" in text for text in drawn), drawn
        assert any(text.startswith("[brindlecove-tune] measuring ") for text in drawn), drawn
        assert re.search(r"\r\x1b\[K\[brindlecove-tune\] 1/\d+ Q4_0 threads=", err)
        assert re.search(r"\r\x1b\[K\[brindlecove-tune\] measuring: done \((\d+)/\1\) in \d+ s\n$", err), err[-500:]


def test_making_a_quantized_file_follows_llama_quantizes_tensors(real_llama, real_models, home, tmp_path):
    model = tmp_path / "full.gguf"
    model.write_bytes(open(real_models["F32"], "rb").read())
    tensors = len(gguf.GGUFReader(str(model)).tensors)
    run = run_in("terminal", "optimize", model, "--gpu", "cpu", "--no-cache", "--json")
    assert run.returncode == 0, run.stderr[-3000:]
    written = json.loads(run.stdout)["output_path"]
    assert re.search(r"\r\x1b\[K\[brindlecove\] Re-quantizing to \w+"
                     rf": done \({tensors}/{tensors}\) in \d+ s\n", run.stderr), run.stderr
    # Whole lines when standard error is a log: the start says what runs.
    lines = run_in("lines", "optimize", model, "--gpu", "cpu", "--no-cache", "--json")
    assert lines.returncode == 0 and "\r" not in lines.stderr
    assert f"[brindlecove] Re-quantizing to {json.loads(lines.stdout)['config']['quantization']} with " \
        f"llama-quantize: {written}\n" in lines.stderr and "[Stage 1/4]" in lines.stderr
    quiet = run_in("quiet", "optimize", model, "--gpu", "cpu", "--no-cache", "--json")
    assert quiet.returncode == 0 and json.loads(quiet.stdout)["output_path"] == written
    assert WARNING in quiet.stderr
    assert not [line for line in progress_lines(quiet.stderr) if line.startswith(("[Stage", "[Bayes"))
                or "Re-quantizing" in line]


def test_quiet_reaches_every_command(home):
    # The speed probe's line is progress too: a command without a progress
    # keyword of its own is quieted by the switch --quiet sets.
    env = dict(os.environ)
    env.pop("BRINDLECOVE_MACHINE_SPEED", None)
    env.pop("BRINDLECOVE_PROGRESS", None)
    loud = cli("profile", "--refresh", "--json", env=env)
    quiet = cli("profile", "--refresh", "--json", "--quiet", env=env)
    for run in (loud, quiet):
        assert run.returncode == 0, run.stderr
        assert json.loads(run.stdout)["speed"]["points"]
    assert "[brindlecove] Probed this machine's memory and arithmetic speed in " in loud.stderr
    assert progress_lines(quiet.stderr) == []
