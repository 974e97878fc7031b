# Sourced by the test scripts: the one rule for "under CI", and how a leg that cannot run says so.
#
# Under CI (CI set to anything but empty or "false") a leg that cannot run fails the run. Elsewhere
# it prints a loud notice and is recorded in the file named by KELVANE_SKIPPED_LEGS (tools/test.sh
# sets it and names every recorded leg in its last line), then the leg ends with status 0.

under_ci() {
    [ -n "${CI:-}" ] && [ "${CI:-}" != false ]
}

# leg_cannot_run LEG REASON: ends the calling script (status 1 under CI, else 0).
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
