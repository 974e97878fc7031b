#!/usr/bin/env bash
# A Windows host's whole round with a Windows DLL and zeva.exe under Wine against a pad on
# /dev/uhid (zeva-virtual-pad), through Wine's HID stack: no pad, the pad arrives while Wine runs
# and is listed, its information, a captured signature, a picture on its display, the display
# cleared, an unplug during a capture, and the pad plugged in again. Each step is checked; the
# first that fails ends the run with status 1.
#
#   tools/windows-pad-scenario.sh WINDOWS_BUILD_DIR [LINUX_BUILD_DIR]
#
# WINDOWS_BUILD_DIR holds zeva.exe and the DLL (build/windows-x64 or build/windows-x86);
# LINUX_BUILD_DIR (default build/debug) holds zeva-virtual-pad, and zeva with the simulated module,
# which gives what the same firmware shows through the simulated HID stack. Needs /dev/uhid (as
# root) and a
# Wine prefix whose HID bus lists hidraw devices (README: "The Windows DLL against a pad, through
# Wine"); tools/windows-on-kernel.sh runs it in a virtual machine with a stock kernel.
set -uo pipefail

windows_build=${1:?usage: $0 WINDOWS_BUILD_DIR [LINUX_BUILD_DIR]}
linux_build=${2:-build/debug}
here=$(dirname "$0")
zeva=$windows_build/zeva.exe
# Runs it and tells its exit code as Windows gives it (tools/exit_code_win32.cpp).
exit_code=$windows_build/exit-code.exe
virtual_pad=$linux_build/zeva-virtual-pad
simulated_zeva=$linux_build/zeva
limit=60  # seconds any one step may take
work=$(mktemp -d)
trap 'end_pad; end_zeva_runner; rm -rf "$work"' EXIT

source "$here/scenario-lib.sh"
source "$here/windows-scenario-lib.sh"
start_zeva_runner

# The paths of the listed pads that are the virtual pad (vendor 7a3e, product 0200), none of Wine's
# own devices.
pad_paths() { listed_paths | grep -i '#vid_7a3e&pid_0200#'; }

# The fields of a region write (report 112) in its hex form: "number type flags x_min x_max y_min
# y_max", the coordinates as decimal numbers.
region_write() {
    local hex=$1
    printf '%d %d %s %d %d %d %d' "0x${hex:2:2}" "0x${hex:4:2}" "${hex:6:2}" \
        "0x${hex:20:2}${hex:18:2}" "0x${hex:24:2}${hex:22:2}" "0x${hex:28:2}${hex:26:2}" \
        "0x${hex:32:2}${hex:30:2}"
}

[ -f "$zeva" ] && [ -f "$exit_code" ] || fail "build $zeva and $exit_code first"
[ -x "$virtual_pad" ] && [ -x "$simulated_zeva" ] ||
    fail "build $virtual_pad and $simulated_zeva first"
[ -w /dev/uhid ] || fail "/dev/uhid is missing or not writable"

step "no pad: zeva.exe list shows none (Wine's own HID devices are no pads)"
run_zeva list
[ "$status" -eq 0 ] || fail "zeva list ended with status $status"
[ -z "$(listed_paths)" ] || fail "a pad is listed before any was plugged in"
pass "no pad listed"

step "the virtual pad arrives while Wine runs and is listed with its path"
start_pad --record "$work/record"
echo "virtual pad at $node"
wait_until_listed "the virtual pad"
cat "$work/out"
grep -q '^Name = Kelvane virtual pad$' "$work/out" || fail "the pad's name is not listed"
pass "listed at $pad_path"

step "zeva.exe info: every code as the same firmware gives through the simulated HID stack"
# The strings aside: the virtual pad's product name is its HID name, its manufacturer Wine's.
firmware_codes() { sed -n '/^ *[0-9]/p' "$1" | grep -Ev '^ *(2|3) '; }
timeout "$limit" "$simulated_zeva" --simulated info >"$work/simulated-info" ||
    fail "the simulated build's info failed"
run_zeva --pad "$pad_path" info
[ "$status" -eq 0 ] || fail "zeva info ended with status $status"
grep -Eq '^ *21 +display area +x 0 to 240, y 0 to 64$' "$work/out" || fail "no 240 x 64 display"
grep -Eq '^ *2 +product name +Kelvane virtual pad$' "$work/out" || fail "no product name"
diff <(firmware_codes "$work/simulated-info") <(firmware_codes "$work/out") ||
    fail "the codes differ from the simulated build's"
pass "$(firmware_codes "$work/out" | wc -l) codes as through the simulated HID stack," \
    "the product name from the HID name"

step "zeva.exe capture writes the signature's strokes"
capture sign_now --pad "$pad_path" --output "$(windows_path "$work/signature.svg")"
[ "$status" -eq 0 ] || fail "zeva capture ended with status $status"
grep -q '^captured 3 strokes, 59 points$' "$work/out" || fail "not the scripted 3 strokes"
# The same firmware script through the simulated build's HID stack draws the same picture (in
# Windows' text file, its lines end in carriage returns too).
timeout "$limit" "$simulated_zeva" --simulated --output "$work/simulated.svg" capture \
    >/dev/null 2>&1 || fail "the simulated build's capture failed"
tr -d '\r' <"$work/signature.svg" | cmp -s - "$work/simulated.svg" ||
    fail "the strokes differ from the simulated build's ($(tr -d '\r' <"$work/signature.svg" |
        diff - "$work/simulated.svg" | head -c 400))"
pass "3 strokes, the same picture as through the simulated HID stack"

step "zeva.exe show puts the picture into the pad's report 103"
write_first_column_bmp "$work/first-column.bmp"
run_zeva --pad "$pad_path" show "$(windows_path "$work/first-column.bmp")"
[ "$status" -eq 0 ] || fail "zeva show ended with status $status"
check_picture_report "$work/record"
pass "report 103 holds the 2049 bytes of the picture"

step "zeva.exe clear rewrites the last region over the whole display, and its end restores it"
: >"$work/record"
run_zeva --pad "$pad_path" clear
[ "$status" -eq 0 ] || fail "zeva clear ended with status $status"
mapfile -t writes < <(sed -n 's/^feature \(70.*\)$/\1/p' "$work/record")
[ "${#writes[@]}" -eq 3 ] || fail "the pad received ${#writes[@]} region writes, not 3"
first=$(region_write "${writes[0]}")
second=$(region_write "${writes[1]}")
restored=$(region_write "${writes[2]}")
# Region 4, the last, of type 0 over 0 to 239 by 0 to 63: once to clear, then again with that
# flag off, so that the cleared region takes no pen; the session's end puts back the pad's own.
[[ $first == "4 0 "??" 0 239 0 63" && $second == "4 0 "??" 0 239 0 63" ]] ||
    fail "not the last region over the display: '$first', '$second'"
[ "${first:4:2}" != "${second:4:2}" ] || fail "both region writes carry the same flags"
[[ $restored == "4 "* && $restored != *" 0 239 0 63" ]] ||
    fail "the session's end did not restore region 4: '$restored'"
pass "region 4 written twice over 240 x 64 (flags ${first:4:2}, then ${second:4:2}), then restored"
end_pad

step "unplugged during a capture, zeva.exe ends with a message and status 1"
start_pad
wait_until_listed "the virtual pad"
capture end_pad --pad "$pad_path" --output "$(windows_path "$work/unplugged.svg")"
[ "$status" -eq 1 ] || fail "zeva capture ended with status $status, not 1"
grep -q 'was unplugged; nothing written$' "$work/err" || fail "zeva said nothing of the unplug"
[ ! -e "$work/unplugged.svg" ] || fail "a picture was written"
ended="status $status: $(head -n 1 "$work/err")"
run_zeva list
[ -z "$(pad_paths)" ] || fail "the pad is still listed after the unplug"
pass "$ended"

step "plugged in again, the pad is listed again"
start_pad
wait_until_listed "the virtual pad"
pass "listed at $pad_path"
end_pad

echo "scenario passed in $((SECONDS - started)) s"
