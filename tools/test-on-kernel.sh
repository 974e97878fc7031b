#!/usr/bin/env bash
# The local path on a real kernel: runs, in a virtual machine with a stock Debian kernel
# (tools/vm-test.sh), the hidraw tests on /dev/uhid and the udev notice tests of a build, once
# with a udev daemon and once with the kernel's uevents only (a test that skips there fails), then
# the end-to-end scenario of the real module and zeva with a virtual pad
# (tools/virtual-pad-scenario.sh).
#
#   tools/test-on-kernel.sh [BUILD_DIR]     (default build/debug)
#
# When the virtual machine cannot start, the run fails under CI and is skipped with a loud notice
# elsewhere, recorded as the skipped leg "real-kernel" (tools/ci-lib.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
source tools/ci-lib.sh

build=${1:-build/debug}
# With udevd: the uhid tests and the notice tests; with the kernel's uevents only: the notices.
legs=(
    "--udev|^(hidraw_on_uhid|udev_notices)\\."
    "|^udev_notices\\."
)

# When the virtual machine could not start (status 125): fails under CI, else skips the rest.
vm_could_not_start() {
    leg_cannot_run real-kernel "no virtual machine could start here (tools/vm-test.sh says why)"
}

for leg in "${legs[@]}"; do
    vm_options=${leg%%|*}
    tests=${leg#*|}
    echo "=== on a real kernel${vm_options:+ with udevd}: $tests ==="
    start=$SECONDS
    log=$(mktemp)
    KELVANE_REQUIRE_UHID=1 bash tools/vm-test.sh $vm_options -- \
        ctest --test-dir "$build" -R "$tests" -j 2 --output-on-failure --no-tests=error |
        tee "$log"
    status=${PIPESTATUS[0]}
    skipped=$(grep -c '\*\*\*Skipped\|Not Run' "$log")
    rm -f "$log"
    if [ "$status" -eq 125 ]; then
        vm_could_not_start
    fi
    if [ "$status" -ne 0 ]; then
        echo "=== FAILED on a real kernel (status $status) ===" >&2
        exit 1
    fi
    if [ "$skipped" -ne 0 ]; then
        echo "=== FAILED: $skipped tests did not run on the real kernel ===" >&2
        exit 1
    fi
    echo "=== passed on a real kernel in $((SECONDS - start)) s ==="
done

echo "=== on a real kernel with udevd: the virtual pad scenario ==="
start=$SECONDS
bash tools/vm-test.sh --udev -- bash tools/virtual-pad-scenario.sh "$build"
status=$?
if [ "$status" -eq 125 ]; then
    vm_could_not_start
fi
if [ "$status" -ne 0 ]; then
    echo "=== FAILED: the virtual pad scenario (status $status) ===" >&2
    exit 1
fi
echo "=== passed on a real kernel in $((SECONDS - start)) s ==="
