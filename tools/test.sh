#!/usr/bin/env bash
# Builds the module and runs the whole test suite: the plain build, the hidraw and udev tests on a
# real kernel in a virtual machine, again under AddressSanitizer with UndefinedBehaviorSanitizer
# (LeakSanitizer on), the concurrency tests under ThreadSanitizer, every fuzz target for a bounded
# number of runs, a RelWithDebInfo build with clang, the Debian package (built with gcc at
# RelWithDebInfo, installed, used and removed), both Windows DLLs (x86-64 and x86, cross-built with
# mingw-w64) with their suite under Wine, both again through Wine's HID stack on a real kernel, the
# Windows zip, the client add-in's installers (installed and removed under Wine), and the remote
# path on a real xrdp.
#
# KELVANE_TEST_PRESETS picks legs, for instance "debug windows-x64". Besides the presets that
# build and run tests: "real-kernel" is tools/test-on-kernel.sh (on the debug build), "package" is
# tools/package-test.sh, "windows-kernel" is tools/windows-on-kernel.sh (the Windows DLLs against
# virtual pads in a virtual machine), "windows-zip" is tools/windows-zip.sh, "windows-msi" is
# tools/windows-msi.sh and "xrdp" is tools/xrdp-scenario.sh (real xrdp and FreeRDP, on the debug
# build).
#
# Every test runs once: a test that fails fails the run. A leg that cannot run here (no virtual
# machine, no root) fails the run under CI and is skipped with a loud notice elsewhere
# (tools/ci-lib.sh); the last line names every skipped leg and counts the runs whose Wine loader
# died by a signal after the test had written a passing result (tools/wine-run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/ci-lib.sh

default_legs="debug real-kernel asan tsan fuzz clang package windows-x64 windows-x86 windows-kernel"
default_legs+=" windows-zip windows-msi xrdp"
legs=(${KELVANE_TEST_PRESETS:-$default_legs})
jobs=$(nproc)

# Builds a preset and runs its tests.
build_and_test() {
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$jobs"
    ctest --preset "$1" -j "$jobs" --output-on-failure
}

# The debug build, for the legs that use it; its tests run in the debug leg.
debug_build() {
    cmake --preset debug >/dev/null
    cmake --build --preset debug -j "$jobs"
}

# One leg by its name. A leg that cannot run here ends with leg_cannot_run (tools/ci-lib.sh).
run_leg() {
    case $1 in
        real-kernel)
            debug_build
            bash tools/test-on-kernel.sh build/debug
            ;;
        package) bash tools/package-test.sh "$jobs" ;;
        windows-kernel) bash tools/windows-on-kernel.sh ;;
        windows-zip) bash tools/windows-zip.sh ;;
        windows-msi) bash tools/windows-msi.sh ;;
        xrdp)
            debug_build
            bash tools/xrdp-scenario.sh build/debug
            ;;
        *) build_and_test "$1" ;;
    esac
}

# The leg under way; when a leg fails the run ends, and its last line says which.
current=
run_ends() {
    [ -z "$current" ] ||
        echo "=== FAILED: $current (Wine exit cases so far: $(wine_exit_case_count)) ===" >&2
    test_record_end
}
trap run_ends EXIT
test_record_start
bash tools/install-deps.sh
for leg in "${legs[@]}"; do
    if [[ $leg == windows-* ]]; then
        bash tools/install-windows-deps.sh
        break
    fi
done

for leg in "${legs[@]}"; do
    echo "=== $leg ==="
    current=$leg
    start=$SECONDS
    cases_before=$(wine_exit_case_count)
    run_leg "$leg"
    show_wine_exit_cases $((cases_before + 1))
    if skipped_legs | grep -qxF "$leg"; then
        echo "=== $leg SKIPPED after $((SECONDS - start)) s ==="
    else
        echo "=== $leg passed in $((SECONDS - start)) s ==="
    fi
done
current=
test_record_summary "${legs[@]}"
