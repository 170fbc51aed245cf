#!/usr/bin/env bash
# The main job: set up (if needed) and optimize the bundled sample model.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/scripts/setup_env.sh"
setup_all
# The main job measures, re-quantizes and tunes with the real llama.cpp:
# set-up builds the pinned programs (once, cached) and puts them on PATH.
ensure_llama_cpp
export PATH="$BRINDLECOVE_LLAMA_CPP_BIN:$PATH"
cd "$ROOT"
exec python3 -m brindlecove "$@"
