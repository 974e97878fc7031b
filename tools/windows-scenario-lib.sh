# Sourced by the Windows scenario scripts (after scenario-lib.sh): Windows programs under Wine,
# zeva.exe ($zeva) run by one Wine process for the whole round ($exit_code, each run within $limit
# seconds, its files in $work).

# A file of this machine as Windows programs under Wine name it (its drive Z: is /).
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# Starts the one Wine process that runs every zeva.exe of the round and tells each one's exit
# code as Windows gives it (tools/exit_code_win32.cpp): requests go to it through one pipe, the
# codes come back through another. Arguments NAME=VALUE are its environment beside the caller's.
runner_pid=
zeva_env=()
start_zeva_runner() {
    zeva_env=("$@")
    mkfifo "$work/requests" "$work/codes"
    env "$@" bash "$here/wine-run.sh" "$exit_code" --lines <"$work/requests" >"$work/codes" &
    runner_pid=$!
    exec {requests}>"$work/requests" {codes}<"$work/codes"
}
end_zeva_runner() {
    if [ -n "$runner_pid" ]; then
        exec {requests}>&-
        kill "$runner_pid" 2>/dev/null
        wait "$runner_pid" 2>/dev/null
        runner_pid=
    fi
}

# Runs zeva.exe with a time limit; its output (without the carriage returns of Windows' text
# files) in $work/out and $work/err, its exit code in $status.
run_zeva() {
    local command argument
    command=\"$(windows_path "$(realpath "$zeva")")\"
    for argument in "$@"; do
        command+=" \"$argument\""
    done
    printf '%s\t%s\t%s\n' "$(windows_path "$work/out.raw")" "$(windows_path "$work/err.raw")" \
        "$command" >&"$requests"
    status=
    IFS= read -r -t "$limit" status <&"$codes" || fail "zeva.exe $* did not end within $limit s"
    status=${status%$'\r'}
    [[ $status == "exit-code "* ]] || fail "no exit code for zeva.exe $*: $status"
    status=${status#exit-code }
    tr -d '\r' <"$work/out.raw" >"$work/out"
    tr -d '\r' <"$work/err.raw" >"$work/err"
    cat "$work/out" "$work/err"
}
listed_paths() { sed -n 's/^Path = //p' "$work/out"; }
# Lists the pads until the pad the script's pad_paths picks out of the listing is there (Wine
# lists a pad a second or two after the kernel made it); its path in $pad_path. $1 names it in a
# failure.
wait_until_listed() {
    local what=$1 until=$((SECONDS + limit))
    pad_path=
    while [ "$SECONDS" -lt "$until" ]; do
        run_zeva list >/dev/null
        [ "$status" -eq 0 ] || fail "zeva list ended with status $status: $(cat "$work/err")"
        pad_path=$(pad_paths)
        [ -z "$pad_path" ] || break
    done
    [ -n "$pad_path" ] || fail "$what is not listed within $limit s"
    [ "$(wc -l <<<"$pad_path")" -eq 1 ] || fail "more than one pad is listed: $pad_path"
}

# zeva.exe capture with the given options, in a Wine process of its own so that its output comes as
# it is written, as stream_capture runs it ($1 is what to do once it waits for the pen).
capture() {
    stream_capture "$1" timeout "$limit" env "${zeva_env[@]}" bash "$here/wine-run.sh" \
        "$exit_code" "$zeva" "${@:2}" capture
}
