#!/usr/bin/env bash
# Runs a command as root inside a virtual machine with a stock Debian kernel whose HID stack has
# hid, hid-generic and uhid loaded, so that tests can make virtual HID devices on /dev/uhid and
# reach them through the kernel's hidraw nodes and uevents.
#
#   tools/vm-test.sh [--udev] [--timeout SECONDS] [--cpu MODEL] [--] COMMAND...
#
# The guest sees this machine's / read-only (over 9p, under a tmpfs overlay, so it can write
# anywhere without touching the host) and the work tree read-write at its own path, and runs
# COMMAND in the current directory with the host's programs unchanged. --udev also starts a udev
# daemon (Debian's udev package for the host's systemd version, unpacked as a further lower layer,
# not installed), so that notices come from udev rather than from the kernel alone. --cpu gives
# QEMU's CPU model (default max,-smap: with SMAP on, the stock kernel kills every Wine process with a
# page fault it takes for the kernel's own).
#
# Output streams from the guest's serial console. Exit status: COMMAND's own; 124 when COMMAND had
# not finished within the time limit (default 300 s, the serial log is printed); 125 when the
# virtual machine could not start or run (missing packages, no kernel, QEMU failing).
#
# The kernel and udev packages are downloaded once into $KELVANE_CACHE/vm (default
# /var/cache/kelvane/vm), keyed by their versions.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/.." && pwd)
cache=${KELVANE_CACHE:-/var/cache/kelvane}/vm
timeout=300
with_udev=
cpu=max,-smap

say() { echo "vm-test: $*" >&2; }
cannot_run() {
    say "error: $*"
    exit 125
}
usage() {
    sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0"
}

while [ $# -gt 0 ]; do
    case $1 in
        --udev) with_udev=1 ;;
        --timeout)
            [ $# -ge 2 ] || cannot_run "--timeout needs a number of seconds"
            timeout=$2
            shift
            ;;
        --cpu)
            [ $# -ge 2 ] || cannot_run "--cpu needs a QEMU CPU model"
            cpu=$2
            shift
            ;;
        --help) usage; exit 0 ;;
        --) shift; break ;;
        -*) usage >&2; exit 2 ;;
        *) break ;;
    esac
    shift
done
[ $# -gt 0 ] || { usage >&2; exit 2; }
[[ $timeout =~ ^[0-9]+$ ]] || cannot_run "--timeout needs a number of seconds, not '$timeout'"

bash "$here/install-vm-deps.sh" >&2 || cannot_run "could not install QEMU, busybox and cpio"
for program in qemu-system-x86_64 cpio; do
    command -v "$program" >/dev/null || cannot_run "$program is missing"
done
busybox=/bin/busybox
[ -x "$busybox" ] && "$busybox" --list | grep -qx switch_root || cannot_run "no static busybox"

# Unpacks a package the archive offers (NAME or NAME=VERSION) into DIR, once.
unpack_package() {
    local package=$1 dir=$2
    [ -d "$dir" ] && return 0
    local download
    download=$(mktemp -d "$cache/download.XXXXXX")
    if ! (cd "$download" && apt-get download "$package" >/dev/null 2>&1); then
        rm -rf "$download"
        return 1
    fi
    dpkg-deb -x "$download"/*.deb "$download/root" && mv "$download/root" "$dir"
    rm -rf "$download"
}

mkdir -p "$cache" || cannot_run "cannot write $cache"

# --- kernel -------------------------------------------------------------------------------------
kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
if [ -z "$kernel_package" ]; then
    # No package lists (apt-get update never ran): any kernel downloaded before still does.
    kernel_dir=$(ls -d "$cache"/kernel-* 2>/dev/null | tail -n 1)
    [ -n "$kernel_dir" ] || cannot_run "apt knows no linux-image-amd64 (run apt-get update)"
else
    kernel_version=$(apt-cache show --no-all-versions "$kernel_package" |
        sed -n 's/^Version: //p' | head -n 1)
    kernel_dir=$cache/kernel-${kernel_package#linux-image-}-${kernel_version//[~:]/_}
    unpack_package "$kernel_package" "$kernel_dir" ||
        cannot_run "could not download $kernel_package"
fi
release=$(ls "$kernel_dir/lib/modules" | head -n 1)
vmlinuz=$kernel_dir/boot/vmlinuz-$release
[ -f "$vmlinuz" ] || cannot_run "no kernel image in $kernel_dir"
modules=$kernel_dir/lib/modules/$release
if [ ! -f "$modules/modules.dep" ]; then
    "$busybox" depmod -b "$kernel_dir" "$release" || cannot_run "depmod failed"
fi

# --- udev ---------------------------------------------------------------------------------------
udev_dir=
if [ -n "$with_udev" ]; then
    systemd_version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null) ||
        cannot_run "--udev needs systemd's libraries installed on the host"
    udev_dir=$cache/udev-${systemd_version//[~:]/_}
    if [ ! -d "$udev_dir" ]; then
        unpack_package "udev=$systemd_version" "$udev_dir.tmp" ||
            cannot_run "could not download udev $systemd_version"
        # On a merged-/usr host /bin, /sbin and /lib are links into /usr; the layer's own
        # folders of those names would hide them, so their files move to where the links lead.
        for top in bin sbin lib lib64; do
            if [ -L "/$top" ] && [ -d "$udev_dir.tmp/$top" ] && [ ! -L "$udev_dir.tmp/$top" ]; then
                mkdir -p "$udev_dir.tmp/usr/$top"
                cp -a "$udev_dir.tmp/$top/." "$udev_dir.tmp/usr/$top/"
                rm -rf "${udev_dir:?}.tmp/$top"
            fi
        done
        mv "$udev_dir.tmp" "$udev_dir"
    fi
fi

# --- the guest's first userland -----------------------------------------------------------------
run=$(mktemp -d /tmp/kelvane-vm.XXXXXX)
trap 'rm -rf "$run"' EXIT
tag=$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')
wanted=(virtio_pci 9pnet_virtio 9p overlay hid hid-generic uhid)

initramfs=$run/initramfs
mkdir -p "$initramfs"/{bin,dev,proc,sys,host,rw,newroot} "$initramfs/lib/modules/$release"
cp "$busybox" "$initramfs/bin/busybox"
# The wanted modules and what they depend on, with modules.dep for busybox's modprobe.
needed=$(for module in "${wanted[@]}"; do
    grep -E "^([^:]*/)?${module//[-_]/[-_]}\.ko(\.xz)?:" "$modules/modules.dep"
done | tr ' ' '\n' | sed 's/:$//' | sort -u)
for file in $needed; do
    mkdir -p "$initramfs/lib/modules/$release/$(dirname "$file")"
    cp "$modules/$file" "$initramfs/lib/modules/$release/$file"
done
cp "$modules/modules.dep" "$modules/modules.builtin" "$initramfs/lib/modules/$release/"

cat >"$initramfs/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
fail() { echo "vm-init: \$*"; poweroff -f; }
for module in ${wanted[*]}; do
    modprobe "\$module" || fail "cannot load \$module"
done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro host /host || fail "no host root"
mount -t tmpfs -o mode=755 tmpfs /rw
mkdir -p /rw/upper /rw/work
lower=/host
# A layer of its own share: overlayfs refuses a lower layer that lies inside another one.
if [ -n "$udev_dir" ]; then
    mkdir -p /udev
    mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro udev /udev || fail "no udev"
    lower=/udev:/host
fi
mount -t overlay -o lowerdir=\$lower,upperdir=/rw/upper,workdir=/rw/work overlay /newroot ||
    fail "no overlay"
for fs in proc sys dev; do mount --move /\$fs /newroot/\$fs; done
mount -t tmpfs -o mode=755 tmpfs /newroot/run
mount -t tmpfs -o mode=1777 tmpfs /newroot/tmp
mkdir -p /newroot/dev/pts /newroot/dev/shm
mount -t devpts devpts /newroot/dev/pts
mount -t tmpfs -o mode=1777 tmpfs /newroot/dev/shm
# What udev or systemd would make: bash's process substitution, for one, opens /dev/fd/N.
ln -s /proc/self/fd /newroot/dev/fd
ln -s /proc/self/fd/0 /newroot/dev/stdin
ln -s /proc/self/fd/1 /newroot/dev/stdout
ln -s /proc/self/fd/2 /newroot/dev/stderr
# Last, so that the tree is seen also where it lies under /tmp or /run.
mkdir -p /newroot$tree
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose tree /newroot$tree || fail "no tree"
mkdir -p /newroot/run/kelvane-vm
cp /guest.sh /newroot/run/kelvane-vm/guest.sh
exec switch_root /newroot /bin/bash /run/kelvane-vm/guest.sh
EOF
chmod +x "$initramfs/init"

# What runs after switch_root: the udev daemon if asked, then COMMAND in the host's directory with
# the host's test settings, then the marker the host looks for.
{
    echo 'export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
    echo 'export HOME=/root LANG=C.UTF-8 TERM=dumb'
    env | grep -E '^(CI|KELVANE_[A-Z0-9_]*|GTEST_[A-Z0-9_]*|CTEST_[A-Z0-9_]*)=' |
        while IFS='=' read -r name value; do printf 'export %s=%q\n' "$name" "$value"; done || true
    # A line of its own: the firmware's escape sequences end without a newline.
    echo "echo; echo 'kelvane-vm-started $tag'"
    if [ -n "$udev_dir" ]; then
        cat <<'EOF'
/lib/systemd/systemd-udevd --daemon || { echo "vm-guest: udevd did not start"; }
udevadm trigger --action=add >/dev/null 2>&1
udevadm settle --timeout=30
EOF
    fi
    printf 'cd %q || exit 1\n' "$PWD"
    printf '%q ' "$@"
    echo
    echo 'status=$?'
    echo "echo; echo \"kelvane-vm-exit $tag \$status\""
    echo 'sync'
    echo 'exec /bin/busybox poweroff -f'
} >"$initramfs/guest.sh"

(cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$run/initramfs.cpio.gz"

# --- the virtual machine ------------------------------------------------------------------------
log=$run/serial.log
: >"$log"  # before tail looks for it
start=$SECONDS
# KVM guests hang after the kernel's decompressor on these machines: software emulation only.
timeout -k 10 "$timeout" qemu-system-x86_64 \
    -accel tcg -cpu "$cpu" -smp 2 -m 2G -nographic -no-reboot -net none \
    -kernel "$vmlinuz" -initrd "$run/initramfs.cpio.gz" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1" \
    -virtfs "local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap" \
    -virtfs "local,path=$tree,mount_tag=tree,security_model=none,multidevs=remap" \
    ${udev_dir:+-virtfs "local,path=$udev_dir,mount_tag=udev,security_model=none,readonly=on"} \
    </dev/null >"$log" 2>&1 &
qemu=$!
# Streams what the command prints: the lines between the two markers.
tail -n +1 --pid="$qemu" -f "$log" | tr -d '\r' |
    awk -v started="kelvane-vm-started $tag" -v ended="kelvane-vm-exit $tag " '
        index($0, started) { on = 1; next }
        index($0, ended) { on = 0 }
        on { print; fflush() }' || true
wait "$qemu" || true

serial=$(tr -d '\r' <"$log")
if ! grep -q "kelvane-vm-started $tag$" <<<"$serial"; then
    say "the virtual machine did not reach the command within $timeout s; serial log:"
    echo "$serial" >&2
    exit 125
fi
status=$(sed -n "s/^kelvane-vm-exit $tag \([0-9]*\)$/\1/p" <<<"$serial" | tail -n 1)
if [ -z "$status" ]; then
    say "the command did not finish within $timeout s (or the guest died); serial log:"
    echo "$serial" >&2
    exit 124
fi
say "the command ended with status $status after $((SECONDS - start)) s in the virtual machine"
exit "$status"
