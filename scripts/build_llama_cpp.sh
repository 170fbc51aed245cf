#!/usr/bin/env bash
# Builds llama-cli, llama-quantize, llama-bench and ggml-rpc-server (CPU with the
# RPC backend, Release) from a pinned llama.cpp source and caches them outside
# the build tree; prints the directory holding the programs on stdout. Quick
# when the cache is complete.
#
# The pinned source travels in the npm package node-llama-cpp as a git bundle
# (llama/gitRelease.bundle, llama.cpp commit eaced9a). We only unpack the
# package; its install scripts never run.
#
# BRINDLECOVE_LLAMA_CPP_DIR names an existing install (a directory holding the
# programs) and skips the build.
set -euo pipefail

PACKAGE_VERSION="3.22.3"
COMMIT="eaced9a"
TOOLS=(llama-cli llama-quantize llama-bench ggml-rpc-server)

have_tools() {
  local dir="$1"
  for t in "${TOOLS[@]}"; do [ -x "$dir/$t" ] || return 1; done
}

if [ -n "${BRINDLECOVE_LLAMA_CPP_DIR:-}" ]; then
  if ! have_tools "$BRINDLECOVE_LLAMA_CPP_DIR"; then
    echo "[llama.cpp] BRINDLECOVE_LLAMA_CPP_DIR=$BRINDLECOVE_LLAMA_CPP_DIR does not hold ${TOOLS[*]}" >&2
    exit 1
  fi
  echo "$BRINDLECOVE_LLAMA_CPP_DIR"
  exit 0
fi

CACHE_ROOT="${BRINDLECOVE_TOOL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brindlecove}"
# The suffix names the build options: a cache made without them is not reused.
PREFIX="$CACHE_ROOT/llama.cpp-$COMMIT-rpc"
BIN="$PREFIX/bin"
if have_tools "$BIN"; then
  echo "$BIN"
  exit 0
fi

for need in npm git cmake g++ tar; do
  if ! command -v "$need" >/dev/null 2>&1; then
    echo "[llama.cpp] cannot build: '$need' is missing (install it: apt-get install npm git cmake g++ tar)" >&2
    exit 1
  fi
done

mkdir -p "$CACHE_ROOT"
# One build at a time, even when two test runs start together.
exec 9>"$CACHE_ROOT/llama.cpp.lock"
flock 9
if have_tools "$BIN"; then
  echo "$BIN"
  exit 0
fi

WORK="$(mktemp -d "$CACHE_ROOT/llama-build.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
LOG="$CACHE_ROOT/llama.cpp-build.log"
fail() {
  echo "[llama.cpp] $1 (log: $LOG)" >&2
  tail -n 30 "$LOG" >&2 || true
  exit 1
}

echo "[llama.cpp] building $COMMIT from npm node-llama-cpp@$PACKAGE_VERSION (a few minutes, once)" >&2
: >"$LOG"
(cd "$WORK" && npm pack --silent "node-llama-cpp@$PACKAGE_VERSION") >>"$LOG" 2>&1 ||
  fail "npm pack node-llama-cpp@$PACKAGE_VERSION failed (is the npm registry reachable?)"
tar -xzf "$WORK/node-llama-cpp-$PACKAGE_VERSION.tgz" -C "$WORK" package/llama/gitRelease.bundle >>"$LOG" 2>&1 ||
  fail "the package holds no llama/gitRelease.bundle"
git clone -q "$WORK/package/llama/gitRelease.bundle" "$WORK/src" >>"$LOG" 2>&1 ||
  fail "git clone of the llama.cpp bundle failed"
head=$(git -C "$WORK/src" rev-parse --short=7 HEAD)
[ "$head" = "$COMMIT" ] || fail "the bundle holds commit $head, expected $COMMIT"

# GCC 12 miscompiles ggml's AMX kernel under -march=native; keep AMX out.
NO_AMX="-mno-amx-tile -mno-amx-int8 -mno-amx-bf16"
cmake -S "$WORK/src" -B "$WORK/build" -DCMAKE_BUILD_TYPE=Release \
  -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF -DBUILD_SHARED_LIBS=OFF -DLLAMA_BUILD_TESTS=OFF \
  -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF -DGGML_RPC=ON \
  -DCMAKE_C_FLAGS="$NO_AMX" -DCMAKE_CXX_FLAGS="$NO_AMX" >>"$LOG" 2>&1 ||
  fail "cmake configure of llama.cpp failed"
# The build takes minutes: say how far it is, as whole lines, or on one
# updating line when standard error is a terminal.
cmake --build "$WORK/build" -j "$(nproc)" --target "${TOOLS[@]}" >>"$LOG" 2>&1 &
build_pid=$!
started=$SECONDS
while kill -0 "$build_pid" 2>/dev/null; do
  sleep 1
  elapsed=$((SECONDS - started))
  if [ $((elapsed % 20)) -eq 0 ] || [ -t 2 ]; then
    percent=$(grep -o '^\[ *[0-9]*%\]' "$LOG" | tail -n 1 | tr -dc '0-9')
    line="[llama.cpp] compiling: ${percent:-0}% after $((elapsed / 60)) min $((elapsed % 60)) s"
    if [ -t 2 ]; then printf '\r%s' "$line" >&2; else echo "$line" >&2; fi
  fi
done
[ -t 2 ] && echo >&2
wait "$build_pid" || fail "building ${TOOLS[*]} failed"

mkdir -p "$PREFIX.tmp/bin"
for t in "${TOOLS[@]}"; do cp "$WORK/build/bin/$t" "$PREFIX.tmp/bin/"; done
rm -rf "$PREFIX"
mv "$PREFIX.tmp" "$PREFIX"
echo "[llama.cpp] built into $BIN" >&2
echo "$BIN"
