# Sourced by the test scripts: the one rule for "under CI", how a leg that cannot run says so, and
# the record of a test command's run that its last line sums up.
#
# Under CI (CI set to anything but empty or "false") a leg that cannot run fails the run. Elsewhere
# it prints a loud notice and is recorded in the file named by KELVANE_SKIPPED_LEGS, then the leg
# ends with status 0. tools/wine-run.sh records in the file named by KELVANE_WINE_EXIT_CASES every
# run whose Wine loader died by a signal after the test program had written a passing result (see
# there). tools/test.sh makes both files (test_record_start) and names every skipped leg and counts
# the Wine exit cases in its last line (test_record_summary).

under_ci() {
    [ -n "${CI:-}" ] && [ "${CI:-}" != false ]
}

# leg_cannot_run LEG REASON: ends the calling script (status 1 under CI, else 0). LEG is the leg's
# name in tools/test.sh's KELVANE_TEST_PRESETS.
leg_cannot_run() {
    local leg=$1 reason=$2
    if under_ci; then
        echo "=== FAILED: $leg cannot run: $reason (under CI it must) ===" >&2
        exit 1
    fi
    {
        echo "================================================================="
        echo "=== SKIPPED: $leg did NOT run: $reason"
        echo "================================================================="
    } >&2
    if [ -n "${KELVANE_SKIPPED_LEGS:-}" ]; then
        printf '%s: %s\n' "$leg" "$reason" >>"$KELVANE_SKIPPED_LEGS"
    fi
    exit 0
}

# Makes the two record files for this run, unless the caller named them already, and exports
# their names to every script the run starts; test_record_end removes what this made.
test_record_folder=
test_record_start() {
    if [ -z "${KELVANE_SKIPPED_LEGS:-}" ] || [ -z "${KELVANE_WINE_EXIT_CASES:-}" ]; then
        test_record_folder=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-test-record.XXXXXX")
        : "${KELVANE_SKIPPED_LEGS:=$test_record_folder/skipped-legs}"
        : "${KELVANE_WINE_EXIT_CASES:=$test_record_folder/wine-exit-cases}"
    fi
    touch "$KELVANE_SKIPPED_LEGS" "$KELVANE_WINE_EXIT_CASES"
    export KELVANE_SKIPPED_LEGS KELVANE_WINE_EXIT_CASES
}
test_record_end() {
    [ -z "$test_record_folder" ] || rm -rf "$test_record_folder"
}

# The names of the legs recorded as skipped, one a line.
skipped_legs() {
    sed -n 's/^\([^:]*\): .*/\1/p' "$KELVANE_SKIPPED_LEGS"
}

# Wine exit cases recorded so far.
wine_exit_case_count() {
    wc -l <"$KELVANE_WINE_EXIT_CASES" | tr -d ' '
}

# Prints the Wine exit cases recorded since line FIRST (1: all of them).
show_wine_exit_cases() {
    local first=$1 line
    while IFS= read -r line; do
        echo "=== Wine exit case: $line"
    done < <(tail -n +"$first" "$KELVANE_WINE_EXIT_CASES")
}

# test_record_summary LEG...: after every leg passed, the skipped legs and the Wine exit cases
# again, then the last line: the legs that ran, the skipped ones by name, the Wine exit cases.
test_record_summary() {
    local leg line ran=() skipped=() cases
    mapfile -t skipped < <(skipped_legs)
    for leg in "$@"; do
        [[ " ${skipped[*]} " == *" $leg "* ]] || ran+=("$leg")
    done
    while IFS= read -r line; do
        echo "=== SKIPPED: $line"
    done <"$KELVANE_SKIPPED_LEGS"
    show_wine_exit_cases 1
    cases=$(wine_exit_case_count)
    local skipped_text=none
    if [ ${#skipped[@]} -gt 0 ]; then
        skipped_text="${#skipped[@]} (${skipped[*]}), which did NOT run"
    fi
    echo "=== all test runs passed: ${ran[*]:-(no leg ran)}; legs skipped: $skipped_text;" \
        "Wine exit cases (loader died by a signal after a passing result): $cases ==="
}
