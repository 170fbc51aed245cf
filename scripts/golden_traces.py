#!/usr/bin/env python3
"""Writes (or checks) the whole-run golden traces in tests/python/golden.

Each file holds the progress lines of one optimize() road: a small GGUF model,
one core, no inference tools, gpu="cpu" and a 50 ms limit. The estimates
scale with the SIMD level, so there is one file per level; this script forces
each level through the golden_trace program (built with the C++ tests), so
every level is written and checked on any machine. tests/python/
test_optimize.py runs the same road through the installed module for the
host's own level.

    scripts/golden_traces.py                 rewrite all four files
    scripts/golden_traces.py AVX2            rewrite one
    scripts/golden_traces.py --check         compare, change nothing

The program is built first (in build/cmake) unless --tool names it.
"""

import argparse
import difflib
import os
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
GOLDEN = ROOT / "tests" / "python" / "golden"
BUILD = ROOT / "build" / "cmake"
LEVELS = ("None", "AVX", "AVX2", "AVX512")

sys.path.insert(0, str(ROOT / "scripts"))
import gguf_writer  # noqa: E402


def golden_path(level):
    return GOLDEN / f"optimize_one_core_no_tools_{level}.txt"


def mask(lines):
    """The available RAM changes from run to run; nothing else may."""
    return [re.sub(r"RAM=\d+MB", "RAM=<available>MB", line) for line in lines]


def build_tool():
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "golden_trace", "-j2"], check=True,
                   stdout=subprocess.DEVNULL)
    return BUILD / "tests" / "cpp" / "golden_trace"


def trace(tool, level, work):
    model = work / "trace.gguf"
    if not model.exists():
        gguf_writer.write(model, gguf_writer.llama_kvs(context=2048, params=1_235_814_400))
    no_tools = work / "bin"
    no_tools.mkdir(exist_ok=True)
    env = dict(os.environ, PATH=str(no_tools), HOME=str(work))
    env.pop("BRINDLECOVE_DEV_DIR", None)
    proc = subprocess.run([str(tool), str(model), level], capture_output=True, text=True, env=env,
                          cwd=work)
    if proc.returncode != 0:
        raise SystemExit(f"golden_trace {level} failed ({proc.returncode}): {proc.stderr}")
    return mask(proc.stdout.splitlines())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("levels", nargs="*", metavar="LEVEL",
                        help="None, AVX, AVX2 or AVX512 (default: all four)")
    parser.add_argument("--check", action="store_true", help="compare with the files instead")
    parser.add_argument("--tool", type=pathlib.Path, help="the golden_trace program to run")
    args = parser.parse_args()
    unknown = sorted(set(args.levels) - set(LEVELS))
    if unknown:
        parser.error("unknown SIMD level: " + ", ".join(unknown))
    tool = (args.tool or build_tool()).resolve()
    failed = False
    with tempfile.TemporaryDirectory(prefix="golden-") as tmp:
        for level in args.levels or LEVELS:
            lines = trace(tool, level, pathlib.Path(tmp))
            path = golden_path(level)
            if args.check:
                expected = path.read_text().splitlines() if path.exists() else []
                if lines != expected:
                    failed = True
                    sys.stdout.writelines(difflib.unified_diff(
                        [l + "\n" for l in expected], [l + "\n" for l in lines],
                        str(path.relative_to(ROOT)), f"golden_trace {level}"))
            else:
                path.write_text("".join(l + "\n" for l in lines))
                print(f"wrote {path.relative_to(ROOT)} ({len(lines)} lines)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
