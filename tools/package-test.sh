#!/usr/bin/env bash
# Builds the Debian package (preset "package": RelWithDebInfo, installed under /usr), installs it
# on this machine, checks the installed files as a user and a host would use them, and removes it
# again, checking that nothing is left behind. Needs root (dpkg).
#
#   tools/package-test.sh [BUILD_JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${1:-$(nproc)}
package_name=kelvane-access-module
build=build/package
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
fail() {
    echo "package-test: $*" >&2
    exit 1
}

cmake --preset package >/dev/null
cmake --build --preset package -j "$jobs"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/${package_name}_*.deb)
echo "package: $deb ($(du -k "$deb" | cut -f1) KiB)"
dpkg-deb --field "$deb" Package Version Architecture Depends Installed-Size
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
echo "$contents"
# The peer as it ships: one add-in, in FreeRDP's folder, not its test build with the simulated
# pad; neither it nor klvanvc-peer holds simulation code (the build tree's copies, unstripped).
[ "$(grep -c '/libklvanvc-client\.so$' <<<"$contents")" -eq 1 ] ||
    fail "the package does not hold exactly one FreeRDP add-in"
grep -q '^\./usr/lib/[^/]*/freerdp2/libklvanvc-client\.so$' <<<"$contents" ||
    fail "the add-in is not in FreeRDP's add-in folder"
for shipped in "$build/freerdp2/libklvanvc-client.so" "$build/klvanvc-peer"; do
    [ -f "$shipped" ] || fail "the build has no $shipped"
    simulation=$(nm -C "$shipped" | grep -c ' sim::' || true)
    [ "$simulation" -eq 0 ] || fail "$shipped holds $simulation symbols of the simulation"
done

# A package left over from an earlier run would hide what this one installs.
run_as_root dpkg --purge "$package_name" >/dev/null 2>&1 || true
DEBIAN_FRONTEND=noninteractive run_as_root apt-get install -y --no-install-recommends "./$deb"
mapfile -t installed < <(dpkg-query -L "$package_name")

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
module=/usr/lib/$multiarch/vantoro_kelvane_tavelio_access_module64.so
[ -f "$module" ] || fail "the module is not at $module"
[ -f /usr/lib/udev/rules.d/60-kelvane-pads.rules ] || fail "the udev rule is not installed"
[ -f /usr/share/man/man1/zeva.1 ] || fail "the manual page is not installed"

# The installed tool, from a folder that holds no module of its own.
(cd "$work" && zeva --version && zeva --simulated capture --output "$work/signature.png" >/dev/null) ||
    fail "the installed zeva could not capture on the simulated pad"
[ -s "$work/signature.png" ] || fail "the capture wrote no picture"
zeva list >/dev/null || fail "the installed zeva could not list the pads"

# A C host built against the installed header through pkg-config, loading the module by name.
cc -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags kelvane-access-module) \
    -o "$work/list_pads" tests/package/list_pads.c -ldl
"$work/list_pads" | grep -q "pads$" || fail "the C host could not list pads through the module"
[ "$(pkg-config --variable=module kelvane-access-module)" = "$module" ] ||
    fail "pkg-config names another module file"

# The same host built through the CMake package.
cmake -S tests/package -B "$work/cmake-host" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
"$work/cmake-host/list_pads" | grep -q "pads$" || fail "the CMake-built host could not list pads"
[ "$(cat "$work/cmake-host/module-path.txt")" = "$module" ] ||
    fail "the CMake package names another module file"

run_as_root dpkg --purge "$package_name"
for path in "${installed[@]}"; do
    # Folders that other packages own stay; every file of ours goes.
    if [ -e "$path" ] && [ ! -d "$path" ]; then
        fail "$path is left after the package was removed"
    fi
done
[ ! -e "/usr/lib/$multiarch/kelvane" ] || fail "the package's own folder is left behind"
echo "package-test: built, installed, used and removed cleanly"
