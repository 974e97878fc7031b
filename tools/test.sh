#!/usr/bin/env bash
# Builds the module and runs the whole test suite: the plain build, again under AddressSanitizer
# with UndefinedBehaviorSanitizer (LeakSanitizer on), the concurrency tests under ThreadSanitizer,
# and every fuzz target for a bounded number of runs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs=$(nproc)
presets=(${KELVANE_TEST_PRESETS:-debug asan tsan fuzz})
for preset in "${presets[@]}"; do
    echo "=== $preset ==="
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
echo "=== all test runs passed: ${presets[*]} ==="
