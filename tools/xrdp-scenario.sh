#!/usr/bin/env bash
# The whole remote path against a real xrdp and a real FreeRDP on this machine: a private xrdp
# and xrdp-sesman (Xvnc sessions) on free ports, a local test user, xfreerdp under Xvfb with the
# project's add-in (/vc:klvanvc) serving the simulated pad, and zeva with the module inside the
# session, as the session's user with its environment. Each step is checked; the first that fails
# ends the run with status 1. The add-in is the test build that can serve a simulated pad
# ($BUILD_DIR/freerdp2-simulated/, neither installed nor packaged); the one that ships has no
# simulation in it.
#
#   tools/xrdp-scenario.sh [BUILD_DIR]     (default build/debug; as root)
#
# Everything runs in a mount namespace of its own: xrdp's run folder is a private tmpfs and the
# add-in folder of FreeRDP and the sesman.ini that xrdp reads (its fixed path names sesman's port)
# are bind mounts there, so no system service, port or file is touched. The test user is made
# (or reused) and removed at the end.
#
# Under CI (tools/ci-lib.sh) a scenario that cannot run fails; elsewhere it says so and is skipped.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/debug}
limit=30  # seconds any one step may take
user=klvanvc-scenario
password=klvanvc-Scen4rio
pad=/dev/hidraw-sim0

source tools/scenario-lib.sh
cannot_run() {
    source tools/ci-lib.sh
    leg_cannot_run xrdp "$*"
}

if [ -z "${KLVANVC_SCENARIO_NAMESPACE:-}" ]; then
    [ "$(id -u)" -eq 0 ] || cannot_run "it needs root (xrdp, sesman, a test user)"
    packages=(xrdp tigervnc-standalone-server freerdp2-x11 freerdp2-dev libwinpr2-dev xvfb)
    missing=()
    for package in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y \
            "${missing[@]}" >/dev/null || cannot_run "apt-get could not install ${missing[*]}"
    fi
    [ -x "$build/zeva" ] || fail "build $build first"
    [ -f "$build/freerdp2-simulated/libklvanvc-client.so" ] ||
        fail "$build has no test build of the FreeRDP add-in (configure again with freerdp2-dev" \
            "installed and the tests on)"
    unshare --mount --propagation private true 2>/dev/null ||
        cannot_run "no mount namespace can be made here"
    KLVANVC_SCENARIO_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

build=$(cd "$build" && pwd)
zeva=$build/zeva
work=$(mktemp -d /tmp/klvanvc-scenario.XXXXXX)
chmod 755 "$work"
pids=()
client_pid=
addin_folder=/usr/$(sed -n 's/^#define FREERDP_ADDIN_PATH "\(.*\)"$/\1/p' \
    /usr/include/freerdp2/freerdp/build-config.h)
made_addin_folder=

end_all() {
    # FreeRDP's own handler of the signal reports it as a fault; that report says nothing here.
    [ -n "$client_pid" ] && { kill -TERM "$client_pid" && wait "$client_pid"; } 2>/dev/null
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null
    done
    # What the session started runs as the test user, whom nothing else uses.
    if id "$user" >/dev/null 2>&1; then
        # Asked first, so that the session's X server removes its socket and lock file.
        pkill -TERM -u "$user" 2>/dev/null
        wait_for 5 sh -c "! pgrep -u $user >/dev/null" || pkill -KILL -u "$user" 2>/dev/null
        wait_for 10 sh -c "! pgrep -u $user >/dev/null"
        # Whatever a killed X server of the session left, which would keep its display taken.
        find /tmp/.X11-unix -maxdepth 1 -user "$user" -delete 2>/dev/null
        find /tmp -maxdepth 1 -name '.X*-lock' -user "$user" -delete 2>/dev/null
        userdel -r "$user" >/dev/null 2>&1 || echo "could not remove the test user $user" >&2
    fi
    wait 2>/dev/null
    if [ -n "$made_addin_folder" ]; then
        umount "$addin_folder" 2>/dev/null
        rmdir "$addin_folder" 2>/dev/null
    fi
    rm -rf "$work"
}
trap end_all EXIT


# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    local until=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $until ] || return 1
        sleep 0.2
    done
}
port_free() { ! ss -ltnH "sport = :$1" | grep -q .; }
free_port() {
    local port=$1
    until port_free "$port"; do port=$((port + 1)); done
    echo "$port"
}
free_display() {
    local display=$1
    while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
        display=$((display + 1))
    done
    echo "$display"
}
listening() { ! port_free "$1"; }

# Runs zeva in the session as its user, with a time limit; output in $work/out and $work/err,
# status in $status.
run_zeva() {
    timeout "$limit" runuser -u "$user" -- bash -c '. "$1" 2>/dev/null; shift; exec "$@"' _ \
        "$session_env" "$zeva" "$@" >"$work/out" 2>"$work/err"
    status=$?
    cat "$work/out" "$work/err"
}
listed_paths() { sed -n 's/^Path = //p' "$work/out"; }
pad_listed() {
    run_zeva list >/dev/null
    [ "$status" -eq 0 ] && listed_paths | grep -qx "$pad"
}


step "private xrdp and sesman"
mount -t tmpfs -o mode=755 tmpfs /run/xrdp 2>/dev/null || {
    mkdir -p /run/xrdp && mount -t tmpfs -o mode=755 tmpfs /run/xrdp
} || fail "cannot mount a private /run/xrdp"
mkdir -m 1777 /run/xrdp/sockdir
if [ ! -d "$addin_folder" ]; then
    mkdir -p "$addin_folder" && made_addin_folder=1
fi
mount --bind "$build/freerdp2-simulated" "$addin_folder" ||
    fail "cannot put the add-in into $addin_folder"
if id "$user" >/dev/null 2>&1; then
    echo "reusing the test user $user"
else
    useradd -m -s /bin/bash "$user" || fail "cannot make the test user $user"
fi
echo "$user:$password" | chpasswd || fail "cannot set the test user's password"
home=$(getent passwd "$user" | cut -d: -f6)
session_env=$home/.klvanvc-session-env
rm -f "$session_env"

xrdp_port=$(free_port 33989)
sesman_port=$(free_port 33950)
client_display=$(free_display 90)
cat >"$work/startwm.sh" <<'WM'
#!/bin/sh
# The session's window manager: records the session's environment for the scenario and waits.
export -p >"$HOME/.klvanvc-session-env.new" && mv "$HOME/.klvanvc-session-env.new" \
    "$HOME/.klvanvc-session-env"
exec sleep 100000
WM
printf '#!/bin/sh\n' >"$work/reconnectwm.sh"
chmod 755 "$work/startwm.sh" "$work/reconnectwm.sh"
cat >"$work/sesman.ini" <<INI
[Globals]
ListenAddress=127.0.0.1
ListenPort=$sesman_port
EnableUserWindowManager=false
DefaultWindowManager=$work/startwm.sh
ReconnectScript=$work/reconnectwm.sh
[Security]
AllowRootLogin=false
MaxLoginRetry=4
AlwaysGroupCheck=false
[Sessions]
X11DisplayOffset=$(free_display 70)
MaxSessions=4
KillDisconnected=false
DisconnectedTimeLimit=0
IdleTimeLimit=0
Policy=Default
[Logging]
LogFile=$work/sesman.log
LogLevel=INFO
EnableSyslog=false
[Xvnc]
param=Xvnc
param=-bs
param=-nolisten
param=tcp
param=-localhost
param=-dpi
param=96
[Chansrv]
FuseMountName=thinclient_drives
EnableFuseMount=false
[ChansrvLogging]
LogLevel=INFO
EnableSyslog=false
INI
cat >"$work/xrdp.ini" <<INI
[Globals]
ini_version=1
fork=true
port=tcp://.:$xrdp_port
security_layer=negotiate
crypt_level=high
certificate=
key_file=
autorun=Xvnc
allow_channels=true
max_bpp=24
[Logging]
LogFile=$work/xrdp.log
LogLevel=INFO
EnableSyslog=false
[Channels]
rdpdr=false
rdpsnd=false
drdynvc=false
cliprdr=false
rail=false
xrdpvr=false
tcutils=false
klvanvc=true
[Xvnc]
name=Xvnc
lib=libvnc.so
username=ask
password=ask
ip=127.0.0.1
port=-1
INI
mount --bind "$work/sesman.ini" /etc/xrdp/sesman.ini || fail "cannot give xrdp the private sesman.ini"
xrdp-sesman -n -c "$work/sesman.ini" >"$work/sesman.out" 2>&1 &
pids+=($!)
xrdp -n -c "$work/xrdp.ini" >"$work/xrdp.out" 2>&1 &
pids+=($!)
wait_for 10 listening "$sesman_port" || fail "sesman does not listen on $sesman_port"
wait_for 10 listening "$xrdp_port" || fail "xrdp does not listen on $xrdp_port"
Xvfb ":$client_display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.out" 2>&1 &
pids+=($!)
wait_for 10 test -S "/tmp/.X11-unix/X$client_display" || fail "Xvfb did not start"
pass "xrdp on $xrdp_port, sesman on $sesman_port, client display :$client_display"

# Starts xfreerdp; KLVANVC_SIMULATED_PAD=still (as $1) gives it a pad that never signs.
start_client() {
    DISPLAY=":$client_display" KLVANVC_SIMULATED_PAD=${1:-1} KLVANVC_RECORD="$work/record" \
        xfreerdp /v:127.0.0.1:"$xrdp_port" /u:"$user" /p:"$password" /cert:ignore \
        /vc:klvanvc >>"$work/client.log" 2>&1 &
    client_pid=$!
}
socket_up() {
    local display
    display=$(sed -n "s/^export DISPLAY=[\"']\\?:\\([0-9]*\\).*/\\1/p" "$session_env")
    [ -n "$display" ] && test -S "/run/xrdp/sockdir/xrdpapi_$display"
}

step "xfreerdp with the add-in connects and a session comes up"
start_client
wait_for "$limit" test -s "$session_env" ||
    fail "no session came up: $(tail -n 5 "$work/client.log" "$work/sesman.log" 2>/dev/null)"
grep -q '^export XRDP_SESSION=' "$session_env" || fail "the session has no XRDP_SESSION"
wait_for 10 socket_up || fail "chansrv's socket did not appear: $(ls /run/xrdp/sockdir)"
pass "session environment recorded, chansrv's socket up"

step "zeva list shows the client's pad"
# Right after the client connects, xrdp may not yet have told chansrv of the channels.
wait_for "$limit" pad_listed || fail "$pad is not listed: $(cat "$work/out" "$work/err")"
cat "$work/out"
pass "listed at $pad"

step "zeva info"
run_zeva --pad "$pad" info >/dev/null
[ "$status" -eq 0 ] || fail "zeva info ended with status $status: $(cat "$work/err")"
grep -Eq '^ *21 +display area +x 0 to 240, y 0 to 64$' "$work/out" || fail "no 240 x 64 display"
grep -Eq '^ *2 +product name +Kelvane Tavelio 240$' "$work/out" || fail "no product name"
pass "display 240 x 64, product name"

output=$work/user-files
mkdir -m 755 "$output" && chown "$user" "$output"
step "zeva capture with the client's pad signing"
run_zeva --pad "$pad" --output "$output/signature.svg" capture >/dev/null
[ "$status" -eq 0 ] || fail "zeva capture ended with status $status: $(cat "$work/err")"
grep -q '^captured 3 strokes, 59 points$' "$work/out" || fail "not the scripted 3 strokes"
timeout "$limit" "$zeva" --simulated --output "$work/simulated.svg" capture >/dev/null 2>&1 ||
    fail "the simulated build's capture failed"
cmp -s "$output/signature.svg" "$work/simulated.svg" ||
    fail "the strokes differ from the simulated build's"
pass "3 strokes, the same picture as through the simulated HID stack"

step "zeva show puts the picture into the pad's report 103"
write_first_column_bmp "$work/first-column.bmp"
run_zeva --pad "$pad" show "$work/first-column.bmp" >/dev/null
[ "$status" -eq 0 ] || fail "zeva show ended with status $status: $(cat "$work/err")"
check_picture_report "$work/record"
pass "report 103 holds the 2049 bytes of the picture, through 1600-byte chunks"

step "zeva clear"
before=$(wc -l <"$work/record")
run_zeva --pad "$pad" clear >/dev/null
[ "$status" -eq 0 ] || fail "zeva clear ended with status $status: $(cat "$work/err")"
# The clear rewrites the last region (4) to span the whole 240 x 64 display.
tail -n +"$((before + 1))" "$work/record" | grep -Eq '^feature 7004[0-9a-f]{16}00ef0000003f' ||
    fail "no clearing region reached the pad: $(tail -n +"$((before + 1))" "$work/record" |
        cut -c1-60)"
pass "the clearing region reached the pad"

step "the client is killed during a capture: zeva ends with a message within 5 s"
# A client whose pad never signs, so that the capture is still waiting when the client goes.
{ kill -TERM "$client_pid" && wait "$client_pid"; } 2>/dev/null
start_client still
wait_for "$limit" pad_listed ||
    fail "$pad is not listed with the new client: $(cat "$work/out" "$work/err")
$(tail -n 5 "$work/client.log")"
timeout "$limit" runuser -u "$user" -- bash -c '. "$1" 2>/dev/null; shift; exec "$@"' _ \
    "$session_env" "$zeva" --pad "$pad" --output "$output/left.svg" capture \
    >"$work/out" 2>"$work/err" &
capture_pid=$!
session_starts() { grep -c '^feature 0a' "$work/record"; }
starts=$(session_starts)
another_start() { [ "$(session_starts)" -gt "$starts" ]; }
wait_for 10 another_start || fail "the capture started no session"
{ kill -KILL "$client_pid" && wait "$client_pid"; } 2>/dev/null
client_pid=
killed=$SECONDS
wait "$capture_pid"
status=$?
took=$((SECONDS - killed))
[ "$status" -eq 1 ] || fail "zeva capture ended with status $status"
[ "$took" -le 5 ] || fail "zeva capture ended $took s after the client was killed"
[ -s "$work/err" ] || fail "zeva said nothing on stderr"
[ ! -e "$output/left.svg" ] || fail "a picture was written"
pass "status 1 after $took s: $(head -n 1 "$work/err")"

step "the client comes back: the pads are listed again and a capture gets pen events"
start_client
wait_for "$limit" pad_listed || fail "$pad is not listed again: $(cat "$work/out" "$work/err")"
run_zeva --pad "$pad" --output "$output/back.svg" capture >/dev/null
[ "$status" -eq 0 ] || fail "zeva capture ended with status $status: $(cat "$work/err")"
grep -q '^captured 3 strokes, 59 points$' "$work/out" || fail "not the scripted 3 strokes"
pass "listed again, 3 strokes captured"

# A host that stays up across the client's leaving and return (tests/xrdp/scenario_host.cpp),
# driven a command a line through a FIFO; each answer is a line starting with "ok" or "failed".
# No zeva runs meanwhile: chansrv gives the channel's bytes to one program of the session only.
mkfifo -m 600 "$work/host.in"
runuser -u "$user" -- bash -c '. "$1" 2>/dev/null; shift; exec "$@"' _ "$session_env" \
    "$build/xrdp_scenario_host" "$build/vantoro_kelvane_tavelio_access_module64.so" \
    <"$work/host.in" >"$work/host.out" 2>"$work/host.err" &
exec {host_in}>"$work/host.in"
# Sends the host a command and waits for its answer, which must be "ok ...".
host() {
    local before
    before=$(wc -l <"$work/host.out")
    echo "$*" >&"$host_in"
    host_answered() { [ "$(wc -l <"$work/host.out")" -gt "$before" ]; }
    wait_for "$limit" host_answered || fail "the host did not answer \"$*\": $(cat "$work/host.err")"
    answer=$(tail -n 1 "$work/host.out")
    [[ $answer == ok* ]] || fail "the host answered \"$*\" with: $answer"
}

step "an idle open session: the module ends it within 5 s of the client leaving"
# A client whose pad never signs, so that the session is idle.
{ kill -TERM "$client_pid" && wait "$client_pid"; } 2>/dev/null
start_client still
host listed "$pad" 30000
host open "$pad"
# What the idle session costs the host's process while the client is there, the monitor's probe
# among it.
host wakeups - 6
echo "idle open session: $answer"
{ kill -TERM "$client_pid" && wait "$client_pid"; } 2>/dev/null
client_pid=
host ended "$pad" 5000
pass "$answer"

step "the client comes back: the host that stayed up lists the pad again and gets pen events"
start_client
host listed "$pad" 30000
host pens "$pad" 5 30000
pass "$answer"

milliseconds() { echo $(($(date +%s%N) / 1000000)); }
step "a fast return: the client is killed during a signing session and starts again at once"
host open "$pad"
host signing - 30000
killed_at=$(milliseconds)
{ kill -KILL "$client_pid" && wait "$client_pid"; } 2>/dev/null
start_client
returned_at=$(milliseconds)
# Whichever the module hears first, a write finding no client or the new peer asking who we
# are, ends the session the host still holds; the next look connects to the new client.
host stale "$pad" 15000
stale_answer=$answer
host listed "$pad" 30000
listed_at=$(milliseconds)
host pens "$pad" 1 30000
first_pen=$(($(milliseconds) - returned_at))
echo "killed and started again within $((returned_at - killed_at)) ms; $stale_answer;" \
    "listed again $((listed_at - returned_at)) ms after the start"
pass "the first pen event of a new session $first_pen ms after the client was started again"
echo quit >&"$host_in"

echo "xrdp scenario passed in $((SECONDS - started)) s"
