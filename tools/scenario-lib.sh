# Sourced by the scenario scripts: their steps, the virtual pad they drive ($virtual_pad, each step
# within $limit seconds), and a picture for `zeva show` with what the pad must then hold.

started=$SECONDS
step_start=$SECONDS
step() {
    step_start=$SECONDS
    echo "--- $*"
}
pass() { echo "ok ($((SECONDS - step_start)) s): $*"; }
# The first check that fails ends the run with status 1.
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# Starts a virtual pad in the background with the given options; its node in $node.
pad_pid=
start_pad() {
    coproc pad { exec "$virtual_pad" "$@"; }
    pad_pid=$pad_PID
    node=
    read -r -t "$limit" node <&"${pad[0]}" || true
    [[ $node == /dev/hidraw* ]] || fail "the virtual pad gave no hidraw node"
}
# Makes the virtual pad write its signature and tap OK now.
sign_now() { kill -USR1 "$pad_pid"; }
# Unplugs it.
end_pad() {
    if [ -n "$pad_pid" ]; then
        kill -TERM "$pad_pid" 2>/dev/null
        wait "$pad_pid" 2>/dev/null
        pad_pid=
    fi
}

# Runs a capture, COMMAND..., that prints its output as it comes and then a line "exit-code N";
# once it says it waits for the pen, runs the command in $on_waiting (signs, unplugs) and sets
# $waited. Its output (without carriage returns) in $work/out and $work/err, N in $status.
stream_capture() {
    local on_waiting=$1 line said
    shift
    status=
    waited=
    : >"$work/out"
    exec {said}< <("$@" 2>"$work/err")
    while IFS= read -r -t "$limit" line <&"$said"; do
        line=${line%$'\r'}
        case $line in
            "exit-code "*) status=${line#exit-code } && break ;;
        esac
        echo "$line" | tee -a "$work/out"
        case $line in
            "sign on the pad"*) $on_waiting && waited=1 ;;
        esac
    done
    exec {said}<&-
    sed -i 's/\r$//' "$work/err"
    cat "$work/err"
    [ -n "$status" ] || fail "the capture did not end within $limit s: $*"
    [ -n "$waited" ] || fail "the capture ended before it waited for the pen"
}

# A 240 x 64 BMP (24 bits, rows bottom up) whose first column is black and the rest white.
write_first_column_bmp() {
    local le32 row
    le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) \
        $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
    {
        printf "BM$(le32 46134)$(le32 0)$(le32 54)"
        printf "$(le32 40)$(le32 240)$(le32 64)\\x01\\x00\\x18\\x00$(le32 0)$(le32 46080)"
        printf "$(le32 2835)$(le32 2835)$(le32 0)$(le32 0)"
        row=$(printf '\\x00\\x00\\x00'; head -c 717 /dev/zero | tr '\0' '\377' | od -An -v -tx1 |
            tr -s ' \n' ' ' | sed 's/ \([0-9a-f][0-9a-f]\)/\\x\1/g; s/ *$//')
        for _ in $(seq 64); do printf "$row"; done
    } >"$1"
}

# Report 103 for that picture, in hex: the header, then columns of 64 pixels at one bit each, so
# the first column fills bytes 10 to 17.
expected_picture_report() {
    printf '670000000000f0004001'
    printf 'ff%.0s' $(seq 8)
    printf '00%.0s' $(seq $((2049 - 18)))
}

# Fails unless the pad's record (the file of --record) holds exactly one report 103, and that is
# the picture.
check_picture_report() {
    local record=$1 reports
    reports=$(grep -c '^feature 67' "$record")
    [ "$reports" -eq 1 ] || fail "the pad received $reports picture reports, not 1"
    [ "$(sed -n 's/^feature \(67.*\)$/\1/p' "$record")" = "$(expected_picture_report)" ] ||
        fail "report 103 is not the picture: $(grep '^feature 67' "$record" | head -c 120)..."
}
