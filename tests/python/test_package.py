"""The package as users get it: its extras agree with the pinned releases the
set-up installs, a wheel built from the tree installs into a clean virtual
environment whose console script works, and `--version` names the llama.cpp
build on PATH."""

import json
import os
import pathlib
import re
import subprocess
import sys
import tomllib

import pytest
from packaging.requirements import Requirement

ROOT = pathlib.Path(__file__).resolve().parents[2]
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
EXTRAS = {
    "onnx": {"onnx", "onnxruntime", "numpy"},
    "convert": {"gguf", "onnx", "numpy"},
    "plot": {"matplotlib"},
}


def pinned():
    pins = {}
    for line in (ROOT / "scripts" / "requirements-runtimes.txt").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            name, version = line.split("==")
            pins[name.lower()] = version
    return pins


def test_extras_name_the_runtimes_packages_and_take_the_pinned_releases():
    extras = PYPROJECT["project"]["optional-dependencies"]
    assert PYPROJECT["project"]["dependencies"] == []
    assert set(extras) == set(EXTRAS) | {"all"}
    pins = pinned()
    for extra, names in EXTRAS.items():
        requirements = [Requirement(text) for text in extras[extra]]
        assert {r.name for r in requirements} == names, extra
        for r in requirements:
            # What the tests run with must be a release the extra accepts.
            assert r.specifier.contains(pins[r.name]), (extra, str(r), pins[r.name])
    (everything,) = [Requirement(text) for text in extras["all"]]
    assert everything.name == "brindlecove" and everything.extras == set(EXTRAS)


def version_lines(env):
    run = subprocess.run([sys.executable, "-m", "brindlecove", "--version"], capture_output=True, text=True,
                         env=env, stdin=subprocess.DEVNULL)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    return run.stdout.splitlines()


@pytest.mark.parametrize("tools, expected", [
    ({}, "llama.cpp: not found (neither llama-cli nor llama-bench is on PATH)"),
    # An old build that prints its version on stdout, and one that prints none.
    ({"llama-cli": "echo 'version: 4100 (abc1234)'"}, "llama.cpp: 4100 (abc1234) ({dir}/llama-cli)"),
    ({"llama-bench": "echo usage >&2; exit 1"}, "llama.cpp: unknown version ({dir}/llama-bench)"),
    ({"llama-cli": "echo 'version: 1 (a)' >&2", "llama-bench": "echo 'version: 2 (b)' >&2"},
     "llama.cpp: llama-cli 1 (a) ({dir}/llama-cli)\nllama.cpp: llama-bench 2 (b) ({dir}/llama-bench)"),
])
def test_version_names_the_package_and_the_llama_cpp_on_path(fake_tools, tools, expected):
    for name, body in tools.items():
        fake_tools.add(name, body + "\n")
    lines = version_lines(dict(os.environ))
    assert lines[0] == f"brindlecove {PYPROJECT['project']['version']}"
    assert "\n".join(lines[1:]) == expected.format(dir=fake_tools.dir)


def test_version_of_the_real_llama_cpp(real_llama):
    lines = version_lines(dict(os.environ))
    # The build directory is named for its commit and its options: llama.cpp-COMMIT-OPTIONS.
    commit = real_llama.parent.name.split("-")[1]
    assert re.fullmatch(rf"llama\.cpp: \S+ \(build \d+, commit {commit}\) \({real_llama}/llama-cli, "
                        rf"{real_llama}/llama-bench\)", lines[1]), lines


def test_a_wheel_from_the_tree_installs_and_runs_in_a_clean_environment(tmp_path, home, fake_tools):
    # The wheel reuses the tree's CMake build, so only what changed compiles.
    env = dict(os.environ, BRINDLECOVE_CMAKE_BUILD_DIR=str(ROOT / "build" / "cmake"), BRINDLECOVE_BUILD_JOBS="2")
    env.pop("PYTHONPATH", None)
    wheels = tmp_path / "wheels"
    build = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation",
                            "--disable-pip-version-check", "-q", "-w", str(wheels), str(ROOT)],
                           capture_output=True, text=True, env=env, cwd=tmp_path)
    assert build.returncode == 0, build.stderr[-3000:]
    (wheel,) = wheels.glob("brindlecove-*.whl")
    assert wheel.name.startswith(f"brindlecove-{PYPROJECT['project']['version']}-cp3")

    base = getattr(sys, "_base_executable", sys.executable)
    venv = tmp_path / "clean"
    subprocess.run([base, "-m", "venv", str(venv)], check=True, capture_output=True)
    install = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "--no-deps", "--no-index",
                              "--disable-pip-version-check", "-q", str(wheel)], capture_output=True, text=True,
                             env=env, cwd=tmp_path)
    assert install.returncode == 0, install.stderr[-3000:]

    script = str(venv / "bin" / "brindlecove")
    version = subprocess.run([script, "--version"], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert version.returncode == 0, version.stderr
    assert version.stdout.splitlines()[0] == f"brindlecove {PYPROJECT['project']['version']}"
    profile = subprocess.run([script, "profile", "--json"], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert profile.returncode == 0, profile.stderr
    assert json.loads(profile.stdout)["cpu"]["core_count"] >= 1
    # The installed metadata carries the extras, and the package came from the venv, not the tree.
    probe = subprocess.run([str(venv / "bin" / "python"), "-c",
                            "import importlib.metadata as m, json, brindlecove.plots as p; "
                            "print(json.dumps([m.requires('brindlecove'), p.__file__]))"],
                           capture_output=True, text=True, env=env, cwd=tmp_path)
    requires, plots_file = json.loads(probe.stdout)
    extras = {(r.name, str(r.marker)) for r in map(Requirement, requires)}
    assert ("matplotlib", 'extra == "plot"') in extras and ("onnxruntime", 'extra == "onnx"') in extras
    assert plots_file.startswith(str(venv))
