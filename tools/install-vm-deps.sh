#!/usr/bin/env bash
# Installs what tools/vm-test.sh needs: QEMU for x86-64 guests, a static busybox for the guest's
# first userland, and cpio to pack it.
set -euo pipefail

packages=(qemu-system-x86 busybox-static cpio)

source "$(dirname "$0")/packages.sh"
install_packages --no-install-recommends "${packages[@]}"
