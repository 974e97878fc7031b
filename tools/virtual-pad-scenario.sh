#!/usr/bin/env bash
# A host's whole round with the shipped module against a pad on /dev/uhid (zeva-virtual-pad),
# through the kernel's hidraw nodes: no pad, the pad arrives and is listed, its information, a
# captured signature, a picture on its display, an unplug during a capture, and the pad plugged
# in again. Each step is checked; the first that fails ends the run with status 1.
#
#   tools/virtual-pad-scenario.sh [BUILD_DIR]     (default build/debug; needs /dev/uhid, as root)
#
# tools/vm-test.sh runs it in a virtual machine with a stock kernel.
set -uo pipefail

build=${1:-build/debug}
zeva=$build/zeva
virtual_pad=$build/zeva-virtual-pad
limit=30  # seconds any one step may take
work=$(mktemp -d)
trap 'end_pad; rm -rf "$work"' EXIT

source "$(dirname "$0")/scenario-lib.sh"
# Runs zeva with a time limit; its output in $work/out and $work/err, its status in $status.
run_zeva() {
    timeout "$limit" "$zeva" "$@" >"$work/out" 2>"$work/err"
    status=$?
    cat "$work/out" "$work/err"
}
listed_paths() { sed -n 's/^Path = //p' "$work/out"; }
# zeva capture with the given options, as stream_capture runs it.
capture() { stream_capture "$1" with_exit_code timeout "$limit" "$zeva" "${@:2}" capture; }
with_exit_code() {
    "$@"
    echo "exit-code $?"
}

[ -x "$zeva" ] && [ -x "$virtual_pad" ] || fail "build $zeva and $virtual_pad first"
[ -w /dev/uhid ] || fail "/dev/uhid is missing or not writable"

step "no pad: zeva list shows none"
run_zeva list
[ "$status" -eq 0 ] || fail "zeva list ended with status $status"
[ -z "$(listed_paths | grep '^/dev/hidraw')" ] || fail "a pad is listed before any was plugged in"
pass "no pad listed"

step "the virtual pad arrives and is listed with its path"
start_pad --record "$work/record"
echo "virtual pad at $node"
run_zeva list
[ "$status" -eq 0 ] || fail "zeva list ended with status $status"
listed_paths | grep -qx "$node" || fail "$node is not listed"
grep -q '^Name = Kelvane virtual pad$' "$work/out" || fail "the pad's name is not listed"
pass "listed at $node"

step "zeva info"
run_zeva --pad "$node" info
[ "$status" -eq 0 ] || fail "zeva info ended with status $status"
grep -Eq '^ *21 +display area +x 0 to 240, y 0 to 64$' "$work/out" || fail "no 240 x 64 display"
grep -Eq '^ *2 +product name +Kelvane virtual pad$' "$work/out" || fail "no product name"
pass "display 240 x 64, product name from the HID name"

step "zeva capture writes the signature's strokes"
capture sign_now --pad "$node" --output "$work/signature.svg"
[ "$status" -eq 0 ] || fail "zeva capture ended with status $status"
grep -q '^captured 3 strokes, 59 points$' "$work/out" || fail "not the scripted 3 strokes"
# The same firmware script through the simulated build's HID stack draws the same picture.
timeout "$limit" "$zeva" --simulated --output "$work/simulated.svg" capture >/dev/null 2>&1 ||
    fail "the simulated build's capture failed"
cmp -s "$work/signature.svg" "$work/simulated.svg" ||
    fail "the strokes differ from the simulated build's ($(diff "$work/signature.svg" \
        "$work/simulated.svg" | head -c 400))"
pass "3 strokes, the same picture as through the simulated HID stack"

step "zeva show puts the picture into the pad's report 103"
write_first_column_bmp "$work/first-column.bmp"
run_zeva --pad "$node" show "$work/first-column.bmp"
[ "$status" -eq 0 ] || fail "zeva show ended with status $status"
check_picture_report "$work/record"
pass "report 103 holds the 2049 bytes of the picture"
end_pad

step "unplugged during a capture, zeva ends with a message and a failure status"
start_pad
capture end_pad --pad "$node" --output "$work/unplugged.svg"
[ "$status" -ne 0 ] || fail "zeva capture ended with status 0"
[ "$status" -ne 124 ] || fail "zeva capture did not end within $limit s"
[ -s "$work/err" ] || fail "zeva said nothing on stderr"
[ ! -e "$work/unplugged.svg" ] || fail "a picture was written"
ended="status $status: $(head -n 1 "$work/err")"
run_zeva list
listed_paths | grep -qx "$node" && fail "$node is still listed after the unplug"
pass "$ended"
end_pad

step "plugged in again, the pad is listed again"
start_pad
run_zeva list
[ "$status" -eq 0 ] || fail "zeva list ended with status $status"
listed_paths | grep -qx "$node" || fail "$node is not listed"
pass "listed at $node"
end_pad

echo "scenario passed in $((SECONDS - started)) s"
