#!/usr/bin/env bash
# Installs the Debian packages that building and testing the module need.
set -euo pipefail

packages=(
    cmake make g++ pkg-config
    clang libclang-rt-14-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libssl-dev libudev-dev libstb-dev
    libpng-dev nlohmann-json3-dev
    freerdp2-dev libwinpr2-dev
    dpkg-dev file
)

source "$(dirname "$0")/packages.sh"
install_packages "${packages[@]}"
# The package leg's checks: lintian, and hardening-check from devscripts (without the many
# programs that devscripts recommends).
install_packages --no-install-recommends lintian devscripts
