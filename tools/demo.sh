#!/usr/bin/env bash
# Builds the module and the zeva host, then lists the pads through the module and captures a
# signature (written to signature.svg). Without a pad attached it uses the simulated build of the
# module, whose built-in pad signs and taps its OK button by itself.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$(nproc)" --target zeva >/dev/null

if ls /dev/hidraw* >/dev/null 2>&1 && ./build/debug/zeva list | grep -q "^Path = "; then
    ./build/debug/zeva list
    exec ./build/debug/zeva capture --output build/signature.svg
fi
echo "(no pad attached: using the simulated pad)"
./build/debug/zeva --simulated list
exec ./build/debug/zeva --simulated capture --output build/signature.svg
