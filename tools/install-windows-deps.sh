#!/usr/bin/env bash
# Installs what the Windows builds need: Debian's mingw-w64 cross compilers (POSIX threads),
# Wine for 64-bit and 32-bit programs and wixl (msitools, for the add-in's installers), and fills
# a cache outside the work tree with GoogleTest built for each of x86-64 and x86, and a Wine
# prefix set up for tests.
# cmake/toolchain-mingw-x86_64.cmake and cmake/toolchain-mingw-i686.cmake point into that cache;
# tools/wine-run.sh runs programs in its prefix. Each part is keyed by the version of the Debian
# package it comes from, so a second run reuses it and takes seconds.
#
# Environment: KELVANE_CACHE (default /var/cache/kelvane), KELVANE_JOBS (default: all cores).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${KELVANE_CACHE:-/var/cache/kelvane}
jobs=${KELVANE_JOBS:-$(nproc)}
arches=(x86_64 i686)
wine_dir=/usr/lib/wine

say() { echo "install-windows-deps: $*"; }
fail() {
    echo "install-windows-deps: error: $*" >&2
    exit 1
}
source "$here/packages.sh"
# Runs a command with its output in a log file, shown only if the command fails.
quietly() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        fail "failed: $* (whole log: $log)"
    fi
}
# A Debian version as a folder name.
key() { echo "${1//[~:]/_}"; }
triple() { echo "$1-w64-mingw32"; }

# --- Debian packages --------------------------------------------------------------------------
# Wine's preloaders reserve the address ranges that Windows needs (the shared user data at
# 0x7ffe0000 among them) before the dynamic loader and the heap take any; without them a 64-bit
# process whose randomly placed heap happens to cover that page ends at its start with status 1
# and, WINEDEBUG being -all, no word (about 1 start in 6000).
packages=(
    g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64
    wine wine64 wine32:i386 wine64-preloader wine32-preloader:i386
    googletest cmake make util-linux coreutils procps wixl
)
apt_updated=
apt_log=${TMPDIR:-/tmp}/kelvane-windows-deps-apt.log
apt_update() {
    quietly "$apt_log" run_as_root apt-get update
    apt_updated=1
}
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    say "enabling the i386 architecture (for wine32)"
    run_as_root dpkg --add-architecture i386
    apt_update
fi
mapfile -t missing < <(missing_packages "${packages[@]}")
if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${missing[*]}"
    [ -n "$apt_updated" ] || apt_update
    quietly "$apt_log" run_as_root env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "${missing[@]}"
fi
for tool in "${arches[@]/%/-w64-mingw32-g++-posix}" "$wine_dir/wine64" "$wine_dir/wine" \
    "$wine_dir/wine64-preloader" "$wine_dir/wine-preloader" "$wine_dir/wineserver64" wixl; do
    command -v "$tool" >/dev/null || fail "$tool is missing after the install"
done

# --- the cache --------------------------------------------------------------------------------
if [ ! -d "$cache" ]; then
    run_as_root install -d -o "$(id -u)" -g "$(id -g)" "$cache"
fi
[ -w "$cache" ] || fail "$cache is not writable; set KELVANE_CACHE to a folder of yours"
cache=$(cd "$cache" && pwd)
exec 9>"$cache/.lock"
flock -w 3600 9 || fail "another install-windows-deps.sh holds $cache/.lock"
work=$(mktemp -d "$cache/.work.XXXXXX")
logs=$cache/logs
mkdir -p "$logs"
trap 'rm -rf "$work"' EXIT

# Points $cache/ARCH/NAME at the versioned folder that holds NAME for ARCH.
link_current() {
    mkdir -p "$cache/$1"
    ln -sfn "../$3/$1" "$cache/$1/$2"
}

# --- GoogleTest and GoogleMock ----------------------------------------------------------------
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
gtest_dir=googletest-$(key "$gtest_version")
for arch in "${arches[@]}"; do
    dest=$cache/$gtest_dir/$arch
    if [ ! -f "$dest/lib/cmake/GTest/GTestConfig.cmake" ]; then
        say "building GoogleTest $gtest_version for $(triple "$arch")"
        rm -rf "$dest" "$dest.new"
        quietly "$logs/gtest-$arch-configure.log" cmake -S /usr/src/googletest \
            -B "$work/gtest-$arch" -G "Unix Makefiles" \
            -DCMAKE_TOOLCHAIN_FILE="$here/../cmake/toolchain-mingw-$arch.cmake" \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dest.new" \
            -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
        quietly "$logs/gtest-$arch-build.log" cmake --build "$work/gtest-$arch" -j "$jobs"
        quietly "$logs/gtest-$arch-install.log" cmake --install "$work/gtest-$arch"
        mv "$dest.new" "$dest"
    fi
    link_current "$arch" googletest "$gtest_dir"
done

# --- the Wine prefix --------------------------------------------------------------------------
wine_version=$(dpkg-query -W -f='${Version}' wine64)
prefix=$cache/wine-$(key "$wine_version")
export WINEPREFIX=$prefix WINEDEBUG=-all WINESERVER=$wine_dir/wineserver64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
wine64() { timeout 120 "$wine_dir/wine64" "$@" </dev/null 9>&-; }
if [ ! -f "$prefix/.kelvane-ready" ]; then
    say "creating the Wine $wine_version prefix (about 15 s, 1.3 GB)"
    [ -d "$prefix" ] && { timeout 30 "$WINESERVER" -k >/dev/null 2>&1 || true; }
    rm -rf "$prefix"
    quietly "$logs/wineboot.log" wine64 wineboot --init
    # Without a display Wine's default graphics driver creates no window, not even a hidden one.
    quietly "$logs/wine-reg.log" wine64 reg add 'HKCU\Software\Wine\Drivers' \
        /v Graphics /t REG_SZ /d null /f
    quietly "$logs/wine-reg.log" wine64 reg add 'HKCU\Software\Wine\WineDbg' \
        /v ShowCrashDialog /t REG_DWORD /d 0 /f
    # No debugger on an unhandled exception: the process then ends at once with the exception
    # code as its exit status. With winedbg attached that status is now and then 0.
    for view in 64 32; do
        quietly "$logs/wine-reg.log" wine64 reg add \
            'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
            /v Debugger /t REG_SZ /d kelvane-no-debugger /f /reg:$view
    done
    quietly "$logs/winecfg.log" wine64 winecfg /v win10
    # The server writes the registry to disk as it exits.
    timeout 120 "$WINESERVER" -w || fail "the wineserver of $prefix did not exit"
    if ! grep -q '^"Graphics"="null"' "$prefix/user.reg" ||
        ! grep -q '^"ShowCrashDialog"=dword:00000000' "$prefix/user.reg" ||
        [ "$(grep -c '^"Debugger"="kelvane-no-debugger"' "$prefix/system.reg")" -ne 2 ]; then
        fail "the settings did not reach the registry files of $prefix"
    fi
    touch "$prefix/.kelvane-ready"
fi
ln -sfn "$(basename "$prefix")" "$cache/wineprefix"

# The keeper that tools/wine-run.sh starts with the prefix's wineserver.
keeper_source=$(
    cat <<'EOF'
/* Keeps the Wine prefix of the tests warm: tools/wine-run.sh starts "hold" in the background when
 * none runs, with its standard streams on /dev/null, and waits with "wait" until it is ready.
 * Processes that a program starts keep its stderr, so ctest's pipe, open for as long as they run:
 * the prefix's services (started for the first program of a new wineserver) for the server's
 * whole life, explorer.exe (the desktop, started for the first window) until a second after the
 * last window closes. "hold" starts both itself, keeps the desktop in use with a hidden window,
 * and ends when no program has been run for LINGER seconds (STAMP is written at each run). */
#include <windows.h>
#include <stdlib.h>
#include <string.h>

#define READY_EVENT "kelvane-wine-keeper-ready"

static int hold(unsigned linger, const char *stamp)
{
    HWND window = CreateWindowExA(0, "STATIC", "kelvane-wine-keeper", WS_OVERLAPPEDWINDOW, 0, 0,
                                  1, 1, NULL, NULL, GetModuleHandleA(NULL), NULL);
    if (window == NULL)
        return 3;
    HANDLE ready = CreateEventA(NULL, TRUE, FALSE, READY_EVENT);
    if (ready == NULL)
        return 4;
    SetEvent(ready); /* left open while this runs: a later "wait" finds it set */
    for (;;) {
        if (MsgWaitForMultipleObjects(0, NULL, FALSE, 1000, QS_ALLINPUT) == WAIT_TIMEOUT) {
            WIN32_FILE_ATTRIBUTE_DATA data;
            FILETIME now;
            if (!GetFileAttributesExA(stamp, GetFileExInfoStandard, &data))
                break;
            GetSystemTimeAsFileTime(&now);
            ULARGE_INTEGER last = {.LowPart = data.ftLastWriteTime.dwLowDateTime,
                                   .HighPart = data.ftLastWriteTime.dwHighDateTime};
            ULARGE_INTEGER current = {.LowPart = now.dwLowDateTime, .HighPart = now.dwHighDateTime};
            if (current.QuadPart > last.QuadPart &&
                current.QuadPart - last.QuadPart > (ULONGLONG)linger * 10000000u)
                break;
            continue;
        }
        MSG message;
        while (PeekMessageA(&message, NULL, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT)
                goto done;
            DispatchMessageA(&message);
        }
    }
done:
    DestroyWindow(window);
    CloseHandle(ready);
    return 0;
}

static int wait_ready(unsigned seconds)
{
    HANDLE ready = CreateEventA(NULL, TRUE, FALSE, READY_EVENT);
    if (ready == NULL)
        return 4;
    DWORD woken = WaitForSingleObject(ready, seconds * 1000u);
    CloseHandle(ready);
    return woken == WAIT_OBJECT_0 ? 0 : 5;
}

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "hold") == 0)
        return hold((unsigned)strtoul(argv[2], NULL, 10), argv[3]);
    if (argc == 3 && strcmp(argv[1], "wait") == 0)
        return wait_ready((unsigned)strtoul(argv[2], NULL, 10));
    return 1;
}
EOF
)
if [ ! -f "$prefix/kelvane-keeper.exe" ] ||
    [ "$(cat "$prefix/kelvane-keeper.c" 2>/dev/null)" != "$keeper_source" ]; then
    printf '%s\n' "$keeper_source" >"$work/kelvane-keeper.c"
    quietly "$logs/keeper.log" x86_64-w64-mingw32-gcc-posix -std=c11 -O2 -Wall -Wextra -Werror \
        -mwindows -o "$work/kelvane-keeper.exe" "$work/kelvane-keeper.c"
    mv "$work/kelvane-keeper.exe" "$prefix/kelvane-keeper.exe"
    mv "$work/kelvane-keeper.c" "$prefix/kelvane-keeper.c"
fi

# --- a probe of both widths through tools/wine-run.sh -----------------------------------------
cat >"$work/probe.c" <<'EOF'
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static DWORD WINAPI fault(void *unused)
{
    (void)unused;
    *(volatile int *)0 = 1;
    return 0;
}

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "window") == 0) {
        HWND window = CreateWindowExA(0, "STATIC", "probe", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                                      NULL, NULL, GetModuleHandleA(NULL), NULL);
        if (window == NULL)
            return 3;
        DestroyWindow(window);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "crash") == 0) {
        HANDLE thread = CreateThread(NULL, 0, fault, NULL, 0, NULL);
        WaitForSingleObject(thread, 30000);
        return 4;
    }
    if (argc > 2 && strcmp(argv[1], "result") == 0) {
        /* A result with argv[2] failures where GoogleTest would write it, then a wait to be
           killed. */
        const char *output = getenv("GTEST_OUTPUT");
        FILE *file = output != NULL && strncmp(output, "xml:", 4) == 0 ? fopen(output + 4, "w")
                                                                      : NULL;
        if (file == NULL)
            return 6;
        fprintf(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<testsuites tests=\"1\" failures=\"%s\" disabled=\"0\" errors=\"0\">\n"
                      "</testsuites>\n", argv[2]);
        fclose(file);
        puts("written");
        fflush(stdout);
        Sleep(60000);
        return 7;
    }
    return 42;
}
EOF
# Runs the probe through tools/wine-run.sh with its output read from a pipe, as ctest reads it:
# the pipe has to close when the probe ends, whatever processes Wine started meanwhile.
expect() {
    local want=$1 output status
    shift
    output=$({
        KELVANE_CACHE=$cache timeout 60 "$here/wine-run.sh" "$@" </dev/null 9>&-
        echo "exit status $?"
    } 2>&1 | timeout 20 cat) ||
        fail "wine-run.sh $* left its output pipe open (or did not end): $output"
    status=${output##*exit status }
    [ "$status" = "$want" ] || fail "wine-run.sh $* exited with $status, not $want: $output"
}
# expect_judged STATUS CASES PROBE FAILURES: the probe writes a result with FAILURES failures and
# its loader is killed (SIGKILL) once it says so; wine-run.sh must end with STATUS and have
# recorded CASES Wine exit cases.
expect_judged() {
    local want=$1 cases=$2 probe=$3 failures=$4 runner loader status=0 recorded
    : >"$work/exit-cases"
    rm -f "$work/result-out"
    mkfifo "$work/result-out"
    KELVANE_CACHE=$cache KELVANE_WINE_EXIT_CASES=$work/exit-cases \
        "$here/wine-run.sh" "$probe" result "$failures" </dev/null >"$work/result-out" \
        2>"$work/result-err" 9>&- &
    runner=$!
    timeout 60 grep -q -m1 written <"$work/result-out" ||
        fail "wine-run.sh $probe result $failures wrote no result: $(cat "$work/result-err")"
    loader=$(pgrep -P "$runner") || fail "wine-run.sh $probe result: no loader to kill"
    kill -KILL "$loader"
    wait "$runner" || status=$?
    recorded=$(wc -l <"$work/exit-cases")
    [ "$status" = "$want" ] && [ "$recorded" = "$cases" ] ||
        fail "wine-run.sh $probe result $failures ended with $status (not $want) and recorded" \
            "$recorded Wine exit cases (not $cases): $(cat "$work/result-err")"
}
for arch in "${arches[@]}"; do
    probe=$work/probe-$arch.exe
    quietly "$logs/probe-$arch.log" "$(triple "$arch")-gcc-posix" -O1 -o "$probe" "$work/probe.c"
    expect 0 "$probe" window # a hidden window: the null graphics driver
    expect 5 "$probe" crash  # an access violation in a thread: 0xC0000005, and no debugger
    expect 42 "$probe"       # a plain exit status
    # A loader that dies by a signal after the result was written: a passing result passes, and
    # is counted; a failing one keeps the signal's status.
    expect_judged 0 1 "$probe" 0
    expect_judged 137 0 "$probe" 1
done

# Older versions that the links no longer name go, the servers of their prefixes first.
for old in "$cache"/googletest-* "$cache"/openssl-* "$cache"/wine-*; do
    case "$old" in
        "$cache/$gtest_dir" | "$prefix") continue ;;
    esac
    [ -d "$old" ] || continue
    if [ -f "$old/system.reg" ]; then
        WINEPREFIX=$old timeout 30 "$WINESERVER" -k >/dev/null 2>&1 || true
    fi
    say "removing $old"
    rm -rf "$old"
done
# The Windows build takes MD5 from the system now: an earlier cache's libcrypto goes.
rm -f "$cache"/openssl-source-for-*
for arch in "${arches[@]}"; do
    rm -f "$cache/$arch/openssl"
done

say "ready in $cache"
for arch in "${arches[@]}"; do
    say "  $(triple "$arch"): GoogleTest $gtest_version in $cache/$arch/googletest"
done
say "  Wine $wine_version prefix (64-bit and 32-bit programs): $cache/wineprefix"
say "  toolchain files: cmake/toolchain-mingw-x86_64.cmake, cmake/toolchain-mingw-i686.cmake"
