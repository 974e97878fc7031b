#!/usr/bin/env bash
# The Windows DLLs on a real kernel's HID stack: runs, in a virtual machine with a stock Debian
# kernel and a udev daemon (tools/vm-test.sh), Wine in its own copy of the tests' Wine prefix with
# its HID bus set to list the kernel's hidraw devices, and there, for the x86-64 and the x86
# build: the Windows backend's tests that need a real HID device (they make virtual pads on
# /dev/uhid through Wine), then a Windows host's whole round with zeva.exe and the DLL against a
# virtual pad (tools/windows-pad-scenario.sh), and the same pad at a Windows client of a remote
# session, served by the Remote Desktop Connection add-in to zeva.exe on the server
# (tools/windows-client-scenario.sh). A test that skips or does not run there fails.
#
#   tools/windows-on-kernel.sh
#
# It builds what it runs first: both Windows presets, and zeva-virtual-pad and zeva (with the
# simulated module, for what the virtual pad's firmware shows without a kernel) in build/debug. When
# the virtual machine, or Wine inside it, cannot start, the run fails under CI and is recorded as
# skipped elsewhere (tools/ci-lib.sh). The prefix on this machine is never changed: with that
# setting the Windows tests here would list, and open, this machine's own HID devices.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/ci-lib.sh

leg=windows-kernel
widths=(windows-x64 windows-x86)
# The Windows backend's tests of a real HID device, each suite of which must run.
suites=(HidListing HidOnUhid NoticeWindowOnUhid)
wine_cannot_start=3  # the guest's status when Wine does not start there
prefix=${KELVANE_WINEPREFIX:-${KELVANE_CACHE:-/var/cache/kelvane}/wineprefix}
winebus_key='System\\\\CurrentControlSet\\\\Services\\\\winebus'

# --- in the virtual machine ---------------------------------------------------------------------
if [ "${1:-}" = --guest ]; then
    # The prefix as this guest sees it: this machine's, under the guest's own writable layer, so
    # that what changes here stays here. Wine reads the setting once, as its server starts.
    prefix=$(realpath "$prefix")
    if [ ! -f "$prefix/system.reg" ]; then
        echo "no Wine prefix at $prefix in the virtual machine" >&2
        exit "$wine_cannot_start"
    fi
    # Wine takes only a prefix of the user's own; the guest runs as root.
    chown 0:0 "$prefix"
    # winebus lists the kernel's hidraw devices only with its SDL bus off.
    sed -i "s/^\\(\\[$winebus_key\\] .*\\)\$/\\1\\n\"Enable SDL\"=dword:00000000/" \
        "$prefix/system.reg"
    grep -A1 "^\\[$winebus_key\\] " "$prefix/system.reg" | grep -qx '"Enable SDL"=dword:00000000' ||
        { echo "the winebus setting did not reach $prefix/system.reg" >&2; exit 1; }

    # The prefix's server and services, started once, stay for the whole run.
    export KELVANE_WINE_LINGER=1800
    start=$SECONDS
    version=$(timeout 120 bash tools/wine-run.sh build/windows-x64/zeva.exe --version 2>&1)
    if [[ $version != zeva* ]]; then
        echo "Wine does not start: $version" >&2
        exit "$wine_cannot_start"
    fi
    echo "Wine started in $((SECONDS - start)) s"

    filter=$(printf '%s.*:' "${suites[@]}")
    for build in "${widths[@]/#/build/}"; do
        echo "=== $build: the Windows backend on a real HID stack ==="
        start=$SECONDS
        log=$(mktemp)
        # The exit code as Windows gives it (tools/exit_code_win32.cpp), not the Linux status of
        # Wine's process, which Wine's server may kill once the program has ended.
        KELVANE_REQUIRE_UHID=1 timeout 300 bash tools/wine-run.sh "$build/exit-code.exe" \
            "$build/tests/tests_platform_win32.exe" --gtest_filter="${filter%:}" 2>&1 |
            tr -d '\r' | tee "$log"
        status=$(sed -n 's/^exit-code \([0-9]*\)$/\1/p' "$log" | tail -n 1)
        [ "${status:-none}" = 0 ] ||
            { echo "FAILED: the tests (exit code ${status:-none})" >&2; exit 1; }
        if grep -q '^\[  SKIPPED \]' "$log"; then
            echo "FAILED: tests skipped on the real HID stack" >&2
            exit 1
        fi
        for suite in "${suites[@]}"; do
            grep -Eq "^\[----------\] [1-9][0-9]* tests? from $suite \(" "$log" ||
                { echo "FAILED: no test of $suite ran" >&2; exit 1; }
        done
        rm -f "$log"
        echo "=== passed in $((SECONDS - start)) s ==="

        echo "=== $build: zeva.exe and the DLL against a virtual pad ==="
        bash tools/windows-pad-scenario.sh "$build" build/debug || exit 1

        echo "=== $build: the pad at a Windows client, through the add-in and Wine's HID stack ==="
        bash tools/windows-client-scenario.sh "$build" virtual-pad build/debug || exit 1
    done
    exit 0
fi

# --- on this machine ----------------------------------------------------------------------------
jobs=$(nproc)
for preset in "${widths[@]}"; do
    cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$jobs" >/dev/null ||
        { echo "=== FAILED: the $preset build ===" >&2; exit 1; }
done
cmake --preset debug >/dev/null &&
    cmake --build --preset debug -j "$jobs" --target zeva-virtual-pad zeva >/dev/null ||
    { echo "=== FAILED: the debug build of zeva-virtual-pad and zeva ===" >&2; exit 1; }

echo "=== on a real kernel with udevd: the Windows DLLs through Wine's HID stack ==="
start=$SECONDS
bash tools/vm-test.sh --udev --timeout 600 -- bash tools/windows-on-kernel.sh --guest
status=$?
if grep -q '"Enable SDL"' "$(realpath "$prefix")/system.reg" 2>/dev/null; then
    echo "=== FAILED: the Wine prefix on this machine lists its HID devices (\"Enable SDL\" is" \
        "set under winebus in $prefix/system.reg) ===" >&2
    exit 1
fi
case $status in
    0) echo "=== passed on a real kernel in $((SECONDS - start)) s ===" ;;
    125) leg_cannot_run "$leg" "the virtual machine could not start" ;;
    "$wine_cannot_start") leg_cannot_run "$leg" "Wine could not start in the virtual machine" ;;
    *)
        echo "=== FAILED: the Windows DLLs on a real kernel (status $status) ===" >&2
        exit 1
        ;;
esac
