#!/usr/bin/env bash
# Installs the Debian packages that building and testing the module need.
set -euo pipefail

packages=(
    cmake make g++ pkg-config
    clang libclang-rt-14-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libssl-dev libudev-dev libstb-dev
    libpng-dev nlohmann-json3-dev
    dpkg-dev file
)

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
DEBIAN_FRONTEND=noninteractive run_as_root apt-get install -y "${missing[@]}"
