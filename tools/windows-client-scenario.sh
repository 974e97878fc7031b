#!/usr/bin/env bash
# A pad on a Windows client of a remote-desktop session, end to end under Wine: on the server
# side zeva.exe and the module's Windows DLL, whose RDP transport runs on its real WTS backend
# against the stand-in wtsapi32.dll (its channel a named pipe) and whose local transport finds no
# pad of the server's own (a stand-in setupapi.dll); on the client side the Remote Desktop
# Connection add-in, registered with regsvr32 and loaded from its registration by the stand-in of
# the client (rdc-client-stand-in.exe, which serves that pipe through the channel API as
# documented: 1600-byte chunks, writes reported done). zeva.exe lists the client's pad, reads its
# information, captures a signature, shows a picture (report 103 at the pad byte for byte, in
# more than one chunk), and an unplug at the client ends a capture with a message and takes the
# pad off the list. Each step is checked; the first that fails ends the run with status 1.
#
#   tools/windows-client-scenario.sh WINDOWS_BUILD_DIR simulated
#   tools/windows-client-scenario.sh WINDOWS_BUILD_DIR virtual-pad [LINUX_BUILD_DIR]
#
# WINDOWS_BUILD_DIR is a Windows build with its tests (build/windows-x64 or build/windows-x86).
# simulated: the add-in's test build serves a simulated pad (KLVANVC_SIMULATED_PAD=still), which
# signs and is unplugged when the client's stand-in is told. virtual-pad: the shipped add-in
# serves the machine's pads through Wine's HID stack, and the pad is zeva-virtual-pad of
# LINUX_BUILD_DIR (default build/debug) on /dev/uhid, as in tools/windows-pad-scenario.sh (root,
# and a Wine prefix whose HID bus lists hidraw devices; tools/windows-on-kernel.sh runs it in a
# virtual machine). Either
# way the strokes and the information are those of zeva.exe --simulated, whose built-in pad runs
# the same firmware.
set -uo pipefail

usage="usage: $0 WINDOWS_BUILD_DIR simulated | WINDOWS_BUILD_DIR virtual-pad [LINUX_BUILD_DIR]"
windows_build=${1:?$usage}
mode=${2:?$usage}
linux_build=${3:-build/debug}
here=$(dirname "$0")
server=$windows_build/tests/rdc_server  # zeva.exe and the module beside the stand-in DLLs
zeva=$server/zeva.exe
simulated_zeva=$windows_build/zeva.exe
client_stand_in=$windows_build/tests/rdc-client-stand-in.exe
exit_code=$windows_build/exit-code.exe
virtual_pad=$linux_build/zeva-virtual-pad
limit=60  # seconds any one step may take
work=$(mktemp -d)
pipe='\\.\pipe\kelvane-rdc-'$$
client_pid=
client_drain=
trap 'end_pad; end_client; end_zeva_runner; rm -rf "$work"' EXIT

source "$here/scenario-lib.sh"
source "$here/windows-scenario-lib.sh"

# The client and its add-in, in a Wine process of their own with Wine's own DLLs; arguments
# NAME=VALUE are its environment beside this script's. Its lines go to $work/client (and here),
# its commands come from a pipe; it is started once it says it is ready.
clients=0
start_client() {
    local commands=$work/client-commands-$((++clients)) line=
    mkfifo "$commands"
    exec {client_out}< <(env "$@" bash "$here/wine-run.sh" "$exit_code" "$client_stand_in" \
        --pipe "$pipe" "$(windows_path "$(realpath "$addin")")" <"$commands" 2>&1 | sed -u 's/\r$//')
    client_pid=$!
    exec {client_commands}>"$commands"
    while IFS= read -r -t "$limit" line <&"$client_out"; do
        echo "client: $line"
        echo "$line" >>"$work/client"
        [ "$line" != ready ] || break
        if [[ $line == FAILED* ]]; then
            # The lines that explain it, as many as come within a few seconds.
            timeout 5 cat <&"$client_out" | sed 's/^/client: /'
            fail "the client could not start"
        fi
    done
    [ "$line" = ready ] || fail "the client was not ready within $limit s"
    # The rest of its lines, as they come.
    cat <&"$client_out" >>"$work/client" &
    client_drain=$!
    exec {client_out}<&-
}
# Ends the client; its exit code (0: the add-in did nothing against the API's documentation) in
# $client_status.
client_status=
end_client() {
    if [ -n "$client_pid" ]; then
        echo quit >&"$client_commands"
        exec {client_commands}>&-
        # A client that has not ended within the limit is ended, and fails the run below.
        sleep "$limit" </dev/null >/dev/null 2>&1 &
        local limit_pid=$!
        wait -n "$client_drain" "$limit_pid" 2>/dev/null
        if kill -0 "$client_drain" 2>/dev/null; then
            kill "$client_pid" 2>/dev/null
            wait "$client_drain" 2>/dev/null
        fi
        kill "$limit_pid" 2>/dev/null
        client_pid=
        client_status=$(sed -n 's/^exit-code \([0-9]*\)$/\1/p' "$work/client" | tail -n 1)
    fi
}
# Runs zeva.exe of the Windows build with its simulated module; its output (without carriage
# returns) in $work/simulated, its exit code in $status.
run_simulated_zeva() {
    timeout "$limit" bash "$here/wine-run.sh" "$exit_code" "$simulated_zeva" --simulated "$@" \
        2>/dev/null | tr -d '\r' >"$work/simulated"
    status=$(sed -n 's/^exit-code \([0-9]*\)$/\1/p' "$work/simulated" | tail -n 1)
    sed -i '/^exit-code [0-9]*$/d' "$work/simulated"
    [ "${status:-none}" = 0 ] || fail "zeva.exe --simulated $* ended with status ${status:-none}"
}
# The client's pads as zeva.exe lists them (the simulated pad's path, or the virtual pad's).
pad_paths() {
    if [ "$mode" = simulated ]; then
        listed_paths | grep -x '/dev/hidraw-sim0'
    else
        listed_paths | grep -i '#vid_7a3e&pid_0200#'
    fi
}
# Until the client's pad is listed, and no pad of the server's own beside it.
wait_until_client_pad_listed() {
    wait_until_listed "the client's pad"
    [ "$(listed_paths | wc -l)" -eq 1 ] || fail "pads beside the client's: $(listed_paths)"
}

case $mode in
    simulated)
        addin=$windows_build/rdc-simulated/klvanvc-client.dll
        pad_kind="the add-in's simulated pad"
        ;;
    virtual-pad)
        addin=$windows_build/rdc/klvanvc-client.dll
        pad_kind="a virtual pad through Wine's HID stack"
        [ -x "$virtual_pad" ] || fail "build $virtual_pad first"
        [ -w /dev/uhid ] || fail "/dev/uhid is missing or not writable"
        ;;
    *) fail "$usage" ;;
esac
for file in "$zeva" "$simulated_zeva" "$client_stand_in" "$exit_code" "$addin"; do
    [ -f "$file" ] || fail "build $file first"
done

echo "=== $windows_build: zeva.exe on the server, $pad_kind at the client ==="
start_zeva_runner KELVANE_WINE_NATIVE_DLLS=wtsapi32,setupapi KELVANE_WTS_STAND_IN_PIPE="$pipe"

step "the client's stand-in registers the add-in with regsvr32, loads it from there and connects"
if [ "$mode" = simulated ]; then
    start_client KLVANVC_SIMULATED_PAD=still KLVANVC_RECORD="$work/record"
    sign() { echo sign >&"$client_commands"; }
else
    start_pad --record "$work/record"
    echo "virtual pad at $node"
    start_client
    sign() { sign_now; }
fi
pass "$(grep '^loaded' "$work/client")"

step "zeva.exe lists the client's pad, and no pad of the server's own"
wait_until_client_pad_listed
cat "$work/out"
pass "listed at $pad_path"

step "zeva.exe info: every code as the same firmware gives through the simulated HID stack"
firmware_codes() {
    if [ "$mode" = simulated ]; then
        sed -n '/^ *[0-9]/p' "$1"
    else
        # The strings aside: the virtual pad's product name is its HID name, its manufacturer Wine's.
        sed -n '/^ *[0-9]/p' "$1" | grep -Ev '^ *(2|3) '
    fi
}
run_zeva --pad "$pad_path" info >/dev/null
[ "$status" -eq 0 ] || fail "zeva info ended with status $status: $(cat "$work/err")"
cp "$work/out" "$work/info"
run_simulated_zeva info
cp "$work/simulated" "$work/simulated-info"
grep -Eq '^ *21 +display area +x 0 to 240, y 0 to 64$' "$work/info" || fail "no 240 x 64 display"
diff <(firmware_codes "$work/simulated-info") <(firmware_codes "$work/info") ||
    fail "the codes differ from the simulated build's"
pass "$(firmware_codes "$work/info" | wc -l) codes as through the simulated HID stack"

step "zeva.exe capture writes the signature's strokes"
capture sign --pad "$pad_path" --output "$(windows_path "$work/signature.svg")"
[ "$status" -eq 0 ] || fail "zeva capture ended with status $status"
grep -q '^captured 3 strokes, 59 points$' "$work/out" || fail "not the scripted 3 strokes"
run_simulated_zeva --output "$(windows_path "$work/simulated.svg")" capture
cmp -s "$work/signature.svg" "$work/simulated.svg" ||
    fail "the strokes differ from the simulated build's" \
        "($(diff "$work/signature.svg" "$work/simulated.svg" | head -c 400))"
pass "3 strokes, the same picture as the simulated build's"

step "zeva.exe show puts the picture into the pad's report 103"
write_first_column_bmp "$work/first-column.bmp"
: >"$work/record"
run_zeva --pad "$pad_path" show "$(windows_path "$work/first-column.bmp")"
[ "$status" -eq 0 ] || fail "zeva show ended with status $status"
tr -d '\r' <"$work/record" >"$work/record-lines"  # the simulated pad's is a Windows text file
check_picture_report "$work/record-lines"
pass "report 103 holds the 2049 bytes of the picture"

step "the client ends: the add-in did nothing against the API, the picture came in chunks"
end_client
[ "$client_status" = 0 ] || fail "the client ended with status ${client_status:-none}"
chunks=$(sed -n 's/.*the longest server write came in \([0-9]*\) chunks.*/\1/p' "$work/client")
[ "${chunks:-0}" -ge 2 ] || fail "no write of the server's came in more than one chunk"
pass "the longest write of the server's in $chunks chunks of at most 1600 bytes"

# Again, with a new client, for a capture that still waits when the pad goes.
: >"$work/client"
if [ "$mode" = simulated ]; then
    start_client KLVANVC_SIMULATED_PAD=still
    unplug() { echo unplug >&"$client_commands"; }
else
    end_pad
    start_pad
    start_client
    unplug() { end_pad; }
fi
wait_until_client_pad_listed

step "unplugged at the client during a capture, zeva.exe ends with a message and status 1"
capture unplug --pad "$pad_path" --output "$(windows_path "$work/unplugged.svg")"
[ "$status" -eq 1 ] || fail "zeva capture ended with status $status, not 1"
grep -q 'was unplugged; nothing written$' "$work/err" || fail "zeva said nothing of the unplug"
[ ! -e "$work/unplugged.svg" ] || fail "a picture was written"
ended="status $status: $(head -n 1 "$work/err")"
run_zeva list >/dev/null
[ -z "$(pad_paths)" ] || fail "the pad is still listed after the unplug"
pass "$ended"

if [ "$mode" = virtual-pad ]; then
    step "plugged in again at the client, the pad is listed again"
    start_pad
    wait_until_client_pad_listed
    pass "listed at $pad_path"
    end_pad
fi

step "the client ends: the add-in did nothing against the channel API's documentation"
end_client
[ "$client_status" = 0 ] || fail "the client ended with status ${client_status:-none}"
pass "$(grep '^the add-in took' "$work/client" | tail -n 1)"

echo "scenario passed in $((SECONDS - started)) s"
