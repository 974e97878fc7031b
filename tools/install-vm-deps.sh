#!/usr/bin/env bash
# Installs what tools/vm-test.sh needs: QEMU for x86-64 guests, a static busybox for the guest's
# first userland, and cpio to pack it.
set -euo pipefail

packages=(qemu-system-x86 busybox-static cpio)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

run_as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
echo "Installing: ${missing[*]}"
run_as_root apt-get update
DEBIAN_FRONTEND=noninteractive run_as_root apt-get install -y --no-install-recommends "${missing[@]}"
