#!/usr/bin/env bash
# Builds the module and runs the whole test suite: the plain build, again under AddressSanitizer
# with UndefinedBehaviorSanitizer (LeakSanitizer on), the concurrency tests under ThreadSanitizer,
# every fuzz target for a bounded number of runs, a RelWithDebInfo build with clang, the Debian
# package (built with gcc at RelWithDebInfo, installed, used and removed), both Windows DLLs
# (x86-64 and x86, cross-built with mingw-w64) with their suite under Wine, both again through
# Wine's HID stack on a real kernel, and the Windows zip.
#
# KELVANE_TEST_PRESETS picks legs, for instance "debug windows-x64". Besides the presets that
# build and run tests: "clang" only builds, "package" is tools/package-test.sh, "windows-kernel"
# is tools/windows-on-kernel.sh (the Windows DLLs against virtual pads in a virtual machine) and
# "windows-zip" is tools/windows-zip.sh, "xrdp" is tools/xrdp-scenario.sh (real xrdp and FreeRDP,
# after debug).
set -euo pipefail
cd "$(dirname "$0")/.."

presets=(${KELVANE_TEST_PRESETS:-debug asan tsan fuzz clang package windows-x64 windows-x86 windows-kernel windows-zip xrdp})

bash tools/install-deps.sh
for preset in "${presets[@]}"; do
    if [[ $preset == windows-* ]]; then
        bash tools/install-windows-deps.sh
        break
    fi
done

jobs=$(nproc)
for preset in "${presets[@]}"; do
    echo "=== $preset ==="
    start=$SECONDS
    case $preset in
        package) bash tools/package-test.sh "$jobs" ;;
        windows-kernel) bash tools/windows-on-kernel.sh ;;
        windows-zip) bash tools/windows-zip.sh ;;
        xrdp) bash tools/xrdp-scenario.sh build/debug ;;
        *)
            cmake --preset "$preset" >/dev/null
            cmake --build --preset "$preset" -j "$jobs"
            if [ "$preset" != clang ]; then
                # Under Wine a test program now and then fails at its start for Wine's own
                # reasons (seldom, under load); such a test is run once more, its first failure
                # still shown.
                retry=()
                [[ $preset == windows-* ]] && retry=(--repeat until-pass:2)
                ctest --preset "$preset" -j "$jobs" --output-on-failure "${retry[@]}"
            fi
            ;;
    esac
    if [ "$preset" = debug ]; then
        # The hidraw and udev tests on a real kernel's HID stack, in a virtual machine.
        bash tools/test-on-kernel.sh build/debug
    fi
    echo "=== $preset passed in $((SECONDS - start)) s ==="
done
echo "=== all test runs passed: ${presets[*]} ==="
