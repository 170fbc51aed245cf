#!/usr/bin/env bash
# The stress tests of the test command at ten times their counts: processes
# racing on one cache key (3,000 stores and lookups each, in the C++ suite
# and its sanitizer build when built), and 10,000 child runs in one Python
# process. Slow on purpose; the test command runs the ordinary counts.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup_env.sh"
setup_all
cd "$ROOT"
export BRINDLECOVE_STRESS_ROUNDS="${BRINDLECOVE_STRESS_ROUNDS:-3000}"
export BRINDLECOVE_STRESS_RUNS="${BRINDLECOVE_STRESS_RUNS:-10000}"
for build in "$BUILD_DIR" "$ROOT/build/asan"; do
  [ -x "$build/tests/cpp/optimizer_tests" ] || continue
  echo "== cache races, $BRINDLECOVE_STRESS_ROUNDS rounds per process ($build)"
  "$build/tests/cpp/optimizer_tests" --gtest_filter='CacheConcurrency.*'
done
echo "== $BRINDLECOVE_STRESS_RUNS child runs in one process"
python3 -m pytest -q tests/python/test_load_and_faults.py -k thousand
