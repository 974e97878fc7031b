#!/usr/bin/env bash
# Builds the module and the zeva host, then lists the pads through the module. Without a pad
# attached it uses the simulated build of the module and its built-in pad.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$(nproc)" --target zeva >/dev/null

if ls /dev/hidraw* >/dev/null 2>&1 && ./build/debug/zeva list | grep -q "^Path = "; then
    exec ./build/debug/zeva list
fi
echo "(no pad attached: using the simulated pad)"
exec ./build/debug/zeva --simulated list
