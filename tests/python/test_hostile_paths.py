"""A model path built to break whatever would hand it to a shell or splice it
into code: quotes, backslashes, spaces, a newline, $(...), backticks, ';'
and letters beyond ASCII. Through every adapter (fake tools that note what
they were given), the generated vLLM script, re-quantization, the export and
both conversions (the real runners): each tool gets the path whole, nothing
the path spells runs, and errors name the path."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import brindlecove as bc

# Each would create a file named pwned-* in the working directory if a
# shell or an interpreter ever took the path for code.
HOSTILE = (
    "q'uo\"te \\back\\slash $(touch pwned-dollar) `touch pwned-tick`; touch pwned-semi '; touch pwned-sq; '"
    "\n touch pwned-newline \" + __import__('os').system('touch pwned-python') + \" \u00fc\u6a21\u578b"
)

# Every fake tool first notes its name and arguments.
NOTE = """
import json, os, sys
def note(**what):
    with open(os.environ["TOOL_NOTES"], "a") as f:
        f.write(json.dumps(what) + "\\n")
note(tool=os.path.basename(sys.argv[0]), argv=sys.argv[1:])
"""

TOOLS = {
    "llama-cli": NOTE + """
if sys.argv[1:] == ["--version"]:
    print("version: 1")
else:
    print("[ Prompt: 1000.0 t/s | Generation: 500.0 t/s ]")
""",
    "llama-quantize": NOTE + """
import shutil
shutil.copyfile(sys.argv[-3], sys.argv[-2])
""",
    "ollama": NOTE + """
print("eval count: 10 token(s)\\neval duration: 100ms\\neval rate: 100.0 tokens/s", file=sys.stderr)
""",
    "trtexec": NOTE + """
print("[I] Throughput: 1000 qps\\n[I] Latency: min = 0.5 ms, mean = 1.0 ms, median = 1.0 ms")
""",
    # The ONNX runner answers with figures after noting its request; the
    # vLLM script runs for real against a stand-in vllm package; the
    # conversion runners are the real ones.
    "python3": NOTE + """
args = sys.argv[1:]
if args == ["-c", "import vllm"]:
    sys.exit(0)
if args[0] == "-c":
    sys.path.insert(0, os.environ["FAKE_VLLM"])
    exec(compile(args[1], "<vllm script>", "exec"), {"__name__": "__main__"})
elif os.path.basename(args[0]) == "onnx_runner.py":
    if args[1:] == ["--check"]:
        sys.exit(0)
    note(tool="onnx_runner", model_path=json.load(sys.stdin)["model_path"])
    print(json.dumps({"tokens_per_sec": 100.0, "latency_ms": 10.0, "peak_memory_mb": 1}))
elif os.path.basename(args[0]) == "onnx_quantize_runner.py":
    import subprocess
    request = sys.stdin.buffer.read()
    note(tool="onnx_quantize", input_path=json.loads(request)["input_path"])
    sys.exit(subprocess.run([sys.executable] + args, input=request).returncode)
else:
    os.execv(sys.executable, [sys.executable] + args)
""",
}

FAKE_VLLM = """
import json, os
class SamplingParams:
    def __init__(self, max_tokens):
        self.max_tokens = max_tokens
class _Out:
    def __init__(self, n):
        self.token_ids = list(range(n))
class _Req:
    def __init__(self, n):
        self.outputs = [_Out(n)]
class LLM:
    def __init__(self, model, dtype, **kwargs):
        with open(os.environ["TOOL_NOTES"], "a") as f:
            f.write(json.dumps({"tool": "vllm", "model": model}) + "\\n")
    def generate(self, prompts, params):
        return [_Req(params.max_tokens) for _ in prompts]
"""

@pytest.fixture
def place(fake_tools, home, tmp_path, monkeypatch):
    """The hostile directory, the fake tools, and a working directory of its
    own where anything the path spells would land."""
    directory = tmp_path / HOSTILE
    directory.mkdir()
    notes = tmp_path / "notes.jsonl"
    monkeypatch.setenv("TOOL_NOTES", str(notes))
    (tmp_path / "fake-vllm" / "vllm").mkdir(parents=True)
    (tmp_path / "fake-vllm" / "vllm" / "__init__.py").write_text(FAKE_VLLM)
    monkeypatch.setenv("FAKE_VLLM", str(tmp_path / "fake-vllm"))
    for name, body in TOOLS.items():
        # Without site: these start a few hundred times.
        fake_tools.add(name, body, interpreter=f"{sys.executable} -S")
    (tmp_path / "cwd").mkdir()
    monkeypatch.chdir(tmp_path / "cwd")

    def read_notes():
        return [json.loads(line) for line in notes.read_text().splitlines()] if notes.exists() else []

    yield directory, read_notes
    assert sorted(p.name for p in tmp_path.rglob("pwned*")) == []


def arguments_of(notes, tool):
    return [n["argv"] for n in notes if n["tool"] == tool]


def test_gguf_adapters_requantization_and_export(place, fake_tools, tmp_path):
    directory, notes = place
    model = directory / "m\u00f6del 'x\".gguf"
    shutil.copyfile(bc.__path__[0] + "/data/sample-1b.gguf", model)
    result = bc.optimize(str(model), "gguf", gpu="cpu", max_latency_ms=2.5, use_cache=False)
    assert (result.runtime, result.tokens_per_sec) == ("LlamaCpp", 500.0)
    assert result.output_path == str(directory / "m\u00f6del 'x\"-optimized.gguf")

    runs = [argv for argv in arguments_of(notes(), "llama-cli") if argv != ["--version"]]
    quantized = arguments_of(notes(), "llama-quantize")
    assert runs and quantized and arguments_of(notes(), "ollama")
    # The model itself, or a quantized copy the fallback made; llama-quantize
    # writes each under a temporary name in the folder of the file it makes.
    made_in = {os.path.dirname(argv[-2]) for argv in quantized}
    for argv in runs:
        measured = argv[argv.index("-m") + 1]
        assert measured == str(model) or os.path.dirname(measured) in made_in, argv
    assert {argv[-3] for argv in quantized} == {str(model)}
    last = [argv[-2] for argv in quantized][-1]
    assert os.path.dirname(last) == os.path.dirname(result.output_path)
    assert os.path.basename(last).startswith("." + os.path.basename(result.output_path) + ".")
    assert sorted(p.name for p in directory.iterdir() if "optimized" in p.name) == [
        os.path.basename(result.output_path)]

    # The command printed for the bundle, pasted into a shell.
    bundle = directory / "bundle $(touch pwned-bundle)"
    fake_tools.add("ollama", 'for a in "$@"; do printf "%s\\0" "$a"; done > "$TOOL_NOTES.ollama"\n')
    manifest = json.loads(bc.export_ollama(result, str(bundle)))
    assert manifest["modelfile_path"] == str(bundle / "Modelfile")
    assert (bundle / "model.gguf").read_bytes() == pathlib.Path(result.output_path).read_bytes()
    subprocess.run(["sh", "-c", manifest["ollama_commands"][0]], check=True)
    args = pathlib.Path(os.environ["TOOL_NOTES"] + ".ollama").read_bytes().split(b"\0")[:-1]
    assert [a.decode() for a in args] == ["create", "mymodel", "-f", str(bundle / "Modelfile")]


def test_onnx_adapters_and_the_vllm_script(place, real_onnx_model):
    directory, notes = place
    model = directory / "m\u00f6del 'x\".onnx"
    shutil.copyfile(real_onnx_model, model)
    # No estimate meets a limit this tight, so every candidate of the grid is
    # measured, on the NVIDIA GPU with ONNX Runtime, TensorRT and vLLM; no
    # measurement meets it either.
    with pytest.raises(RuntimeError, match="latency"):
        bc.optimize(str(model), "onnx", gpu="4090", max_latency_ms=1e-9, use_cache=False)
    seen = notes()
    # ONNX Runtime measures the model itself or a copy of the quantization it
    # names, made from the model for this call.
    assert {n["input_path"] for n in seen if n["tool"] == "onnx_quantize"} == {str(model)}
    measured = {n["model_path"] for n in seen if n["tool"] == "onnx_runner"}
    assert {pathlib.Path(p).name for p in measured} == {"model-F16.onnx", "model-Int8.onnx"}
    assert {argv[0] for argv in arguments_of(seen, "trtexec")} == {"--onnx=" + str(model)}
    assert {n["model"] for n in seen if n["tool"] == "vllm"} == {str(model)}


def test_conversions_and_errors_name_the_path(place, real_onnx_model):
    directory, _ = place
    source = directory / "m\u00f6del 'x\".onnx"
    shutil.copyfile(real_onnx_model, source)
    gguf = directory / "back \u00fc.gguf"
    assert bc.convert_onnx_to_gguf(str(source), str(gguf)) == str(gguf)
    again = directory / "again $(x).onnx"
    assert bc.convert_gguf_to_onnx(str(gguf), str(again)) == str(again)
    assert bc.analyze_model(str(again))["param_count"] == bc.analyze_model(str(source))["param_count"]

    missing = directory / "missing.gguf"
    for call in (
        lambda: bc.analyze_model(str(missing)),
        lambda: bc.optimize(str(missing), "gguf", use_cache=False),
        lambda: bc.convert_gguf_to_onnx(str(missing), str(directory / "o.onnx")),
    ):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(missing) in str(info.value)
