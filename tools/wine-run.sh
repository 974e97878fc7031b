#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine, in the prefix that tools/install-windows-deps.sh
# made. The mingw toolchain files name this script as CMAKE_CROSSCOMPILING_EMULATOR, so ctest and
# gtest_discover_tests run the test programs through it.
#
#   tools/wine-run.sh [--cache=DIR] PROGRAM.exe [ARGUMENTS...]
#
# The program's exit status is passed through; a crash ends with the low byte of its exception
# code (5 for an access violation, 0xC0000005); a run whose Wine loader itself dies by a signal is
# judged by the result the test program wrote (below), and never made again. The loader is picked
# from the program's PE header: 64-bit programs run on the wine64 loader, 32-bit ones on wine
# (WoW64 in the same prefix).
# One wineserver and the prefix's own processes are kept running between programs, so that a test
# process takes well under 0.1 s instead of about 0.5 s: they end KELVANE_WINE_LINGER seconds
# (default 60) after the last program started, and the server 10 s after that.
#
# Environment: KELVANE_CACHE (default /var/cache/kelvane), KELVANE_WINEPREFIX (default
# $KELVANE_CACHE/wineprefix), WINEDEBUG (default -all), KELVANE_WINE_LINGER,
# KELVANE_WINE_EXIT_CASES (below), and
# KELVANE_WINE_NATIVE_DLLS: names of DLLs (commas or spaces between them, as in "wtsapi32") that
# the program takes from its own folder rather than Wine's builtin ones, as Windows does with a DLL
# that is not a known one: each adds name=n to WINEDLLOVERRIDES. For the program alone: the
# prefix's own processes, which a first run starts and which outlive it, keep Wine's DLLs.
set -euo pipefail

cache=${KELVANE_CACHE:-/var/cache/kelvane}
if [[ ${1:-} == --cache=* ]]; then
    cache=${1#--cache=}
    shift
fi
if [ $# -lt 1 ]; then
    echo "usage: $0 [--cache=DIR] PROGRAM.exe [ARGUMENTS...]" >&2
    exit 2
fi
program=$1
shift

wine_dir=/usr/lib/wine
export WINEPREFIX=${KELVANE_WINEPREFIX:-$cache/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Debian's wineserver script adds -p0; the 64-bit server serves 32-bit programs too.
export WINESERVER=$wine_dir/wineserver64

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine-run: no Wine prefix at $WINEPREFIX; run tools/install-windows-deps.sh" >&2
    exit 127
fi

# The machine field of the PE header: 8664 for x86-64, 014c for x86.
pe_machine() {
    local offset signature
    [ "$(od -An -c -N2 "$1" 2>/dev/null | tr -d ' ')" = "MZ" ] || return 1
    offset=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
    signature=$(od -An -tx1 -j"$offset" -N4 "$1" | tr -d ' ')
    [ "$signature" = "50450000" ] || return 1
    od -An -tx2 -j$((offset + 4)) -N2 "$1" | tr -d ' '
}

case "$(pe_machine "$program" || true)" in
    8664) loader=$wine_dir/wine64 ;;
    014c) loader=$wine_dir/wine ;;
    *)
        if [ -f "$program" ]; then
            echo "wine-run: $program is not an x86 or x86-64 Windows program" >&2
            exit 126
        fi
        loader=$wine_dir/wine64 # a program of the prefix, such as reg or cmd
        ;;
esac
# Without its preloader the loader cannot keep the address ranges Windows needs free of the heap,
# and now and then a program dies at its start without a word (tools/install-windows-deps.sh).
for file in "$loader" "$loader-preloader"; do
    if [ ! -x "$file" ]; then
        echo "wine-run: $file is missing; run tools/install-windows-deps.sh" >&2
        exit 127
    fi
done

# DLLs the program takes from its own folder (KELVANE_WINE_NATIVE_DLLS above).
overrides=$WINEDLLOVERRIDES
native=${KELVANE_WINE_NATIVE_DLLS:-}
read -ra native_dlls <<<"${native//,/ }"
for dll in ${native_dlls[@]+"${native_dlls[@]}"}; do
    if [[ ! $dll =~ ^[A-Za-z0-9_.-]+$ ]]; then
        echo "wine-run: KELVANE_WINE_NATIVE_DLLS: \"$dll\" is not the name of a DLL" >&2
        exit 2
    fi
    overrides+=";${dll%.dll}=n"
done

# Programs that a test starts keep its stderr, and with it ctest's pipe, open while they run: the
# prefix's services (started for the first program of a new wineserver) for the server's whole
# life, explorer.exe (started for the first window) until a second after the last window closes.
# So the first run starts the wineserver and the keeper (made by the install script) with no
# descriptor of the caller: the keeper starts both and holds a hidden window until no program has
# started for the linger time; being a program itself, it keeps the server too.
linger=${KELVANE_WINE_LINGER:-60}
keeper=$WINEPREFIX/kelvane-keeper.exe
keeper_pid=$WINEPREFIX/.kelvane-keeper.pid
stamp=$WINEPREFIX/.kelvane-last-run
printf '%s\n' "$$" >"$stamp" # the keeper's idle time counts from here

keeper_alive() {
    local pid arg0
    # Quiet first: a redirection that fails reports before a later 2>/dev/null applies.
    read -r pid 2>/dev/null <"$keeper_pid" || return 1
    [ -n "$pid" ] && read -r -d '' arg0 2>/dev/null <"/proc/$pid/cmdline"
    [[ ${arg0:-} == *kelvane-keeper.exe ]]
}
# Closes every descriptor but the standard three, so that no lock or pipe of the caller lingers.
close_descriptors() {
    local fd
    for fd in /proc/self/fd/*; do
        fd=${fd##*/}
        if [ "$fd" -gt 2 ] 2>/dev/null; then eval "exec $fd>&-" 2>/dev/null || true; fi
    done
}
if [ ! -f "$keeper" ]; then
    echo "wine-run: $keeper is missing; run tools/install-windows-deps.sh" >&2
    exit 127
fi
if ! keeper_alive; then
    (
        exec 8>>"$WINEPREFIX/.kelvane-start.lock"
        flock -w 120 8 || exit 0
        keeper_alive && exit 0
        (
            close_descriptors
            exec </dev/null >/dev/null 2>&1
            timeout 30 "$WINESERVER" -p10 || true # status 2: one runs already
            setsid "$wine_dir/wine64" "$keeper" hold "$linger" "Z:${stamp//\//\\}" &
            holder=$!
            echo "$holder" >"$keeper_pid"
            timeout 60 "$wine_dir/wine64" "$keeper" wait 50 &
            waiter=$!
            status=0
            wait -n -p finished "$holder" "$waiter" || status=$?
            if [ "$finished" != "$waiter" ]; then # the keeper ended: it failed
                kill "$waiter" 2>/dev/null
                exit 1
            fi
            exit "$status"
        ) || echo "wine-run: warning: the keeper of $WINEPREFIX did not start" >&2
    )
fi

# Wine 8 ends a process by having the wineserver kill its other threads with SIGQUIT, whose handler
# takes each thread down where it is. A thread caught while it starts or ends (in the dynamic
# loader, or in its own last calls to the server) leaves the loader's lock taken or its thread
# data half gone, and the process then hangs in its final exit() until the wineserver kills it
# (SIGKILL, half a second after its last thread ended) or crashes there (SIGSEGV); a program's own
# crash never shows so, it ends with its exception code. The program's work is over by then, but
# the threads that start and end by themselves (a read loop that a closed session leaves ending,
# the threads ZEVA_Initialize starts, GoogleTest's watcher of a thread that used its thread-local
# state, Wine's own) make it seldom but not avoidable. So a GoogleTest program writes its result
# (GTEST_OUTPUT, set here unless the caller set it), and a run whose loader died by a signal is
# judged by it, never run again: a whole result in which every test passed passes, said on stderr
# and recorded in the file named by KELVANE_WINE_EXIT_CASES (tools/test.sh counts them); anything
# else keeps the loader's status.
result=
result_setting=()
if [ -z "${GTEST_OUTPUT:-}" ]; then
    result=$(mktemp "${TMPDIR:-/tmp}/wine-run-result.XXXXXX")
    [[ $result == /* ]] || result=$PWD/$result
    trap 'rm -f "$result"' EXIT
    result_setting=("GTEST_OUTPUT=xml:Z:${result//\//\\}") # Z: is the prefix's drive for /
fi

# The number of tests in the result, when it is whole and none of them failed.
passed_tests() {
    local root
    [ -n "$result" ] && grep -q '</testsuites>' "$result" || return 1
    root=$(grep -m1 '<testsuites ' "$result") || return 1
    [[ $root =~ \ failures=\"0\" && $root =~ \ errors=\"0\" &&
        $root =~ \ tests=\"([1-9][0-9]*)\" ]] || return 1
    echo "${BASH_REMATCH[1]}"
}

# The loader runs as a child, so that its end can be judged; a signal that would end this script
# (a time limit's, say) goes on to it, as it reached the program when this script was the
# program. Ctrl-C reaches the program from the terminal already (a capture ends on it): this
# script waits for the program's end then too.
env ${result_setting[@]+"${result_setting[@]}"} WINEDLLOVERRIDES="$overrides" \
    "$loader" "$program" "$@" <&0 &
loader_pid=$!
forwarded=
for signal in HUP TERM; do
    trap "forwarded=$signal; kill -$signal $loader_pid 2>/dev/null" "$signal"
done
trap 'forwarded=INT' INT
while :; do
    status=0
    wait "$loader_pid" || status=$?
    kill -0 "$loader_pid" 2>/dev/null || break # a trapped signal ended the wait, not the loader
done
if [ "$status" -gt 128 ] && [ "$status" -le 192 ] && [ -z "$forwarded" ]; then
    signal=SIG$(kill -l $((status - 128)) 2>/dev/null || echo $((status - 128)))
    if tests=$(passed_tests); then
        case_text="${program##*/} $*: Wine's loader died by $signal after the result was"
        case_text+=" written ($tests passed, none failed)"
        echo "wine-run: $case_text; a Wine exit case, judged by that result" >&2
        if [ -n "${KELVANE_WINE_EXIT_CASES:-}" ]; then
            printf '%s\n' "$case_text" >>"$KELVANE_WINE_EXIT_CASES"
        fi
        status=0
    else
        echo "wine-run: Wine's loader died by $signal; $program left no passing result" >&2
    fi
fi
exit "$status"
