#!/usr/bin/env bash
# Builds the Debian packages (preset "package": RelWithDebInfo with Debian's build flags, hardening
# all on, installed under /usr), checks what each holds and runs lintian on them, installs them
# all on this machine and checks every installed binary with hardening-check and its debugging
# symbols, then installs each package alone (with only the packages of this build that it depends
# on) and uses it as a user or host would. After each round it purges the packages, checking that
# nothing is left behind. Needs root (dpkg).
#
#   tools/package-test.sh [BUILD_JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${1:-$(nproc)}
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

# The packages, and what each holds besides its copyright file and changelog: every file of a
# package matches one of its patterns, and every pattern matches a file.
packages=(kelvane-pads-udev kelvane-access-module kelvane-access-module-dev kelvane-tools
    kelvane-client-peer)
debug_packages=(kelvane-access-module-dbgsym kelvane-tools-dbgsym kelvane-client-peer-dbgsym)
declare -A holds=(
    [kelvane-pads-udev]='usr/lib/udev/rules.d/60-kelvane-pads\.rules'
    [kelvane-access-module]='usr/lib/[^/]+/vantoro_kelvane_tavelio_access_module64\.so
usr/share/lintian/overrides/kelvane-access-module'
    [kelvane-access-module-dev]='usr/include/zeva\.h
usr/lib/[^/]+/pkgconfig/kelvane-access-module\.pc
usr/lib/[^/]+/cmake/KelvaneAccessModule/KelvaneAccessModuleConfig\.cmake
usr/lib/[^/]+/cmake/KelvaneAccessModule/KelvaneAccessModuleConfigVersion\.cmake'
    [kelvane-tools]='usr/bin/zeva
usr/bin/zeva-virtual-pad
usr/lib/[^/]+/kelvane/vantoro_kelvane_tavelio_access_module64_sim\.so
usr/share/man/man1/zeva\.1\.gz
usr/share/man/man1/zeva-virtual-pad\.1\.gz
usr/share/lintian/overrides/kelvane-tools'
    [kelvane-client-peer]='usr/bin/klvanvc-peer
usr/lib/[^/]+/freerdp2/libklvanvc-client\.so
usr/share/man/man1/klvanvc-peer\.1\.gz'
)

cmake --preset package >/dev/null
cmake --build --preset package -j "$jobs"
rm -f "$build"/*.deb "$build"/*.ddeb
(cd "$build" && cpack -G DEB >/dev/null)

declare -A deb
for package in "${packages[@]}" "${debug_packages[@]}"; do
    files=("$build/${package}"_*.deb)
    [ ${#files[@]} -eq 1 ] && [ -f "${files[0]}" ] || fail "there is no one package file of $package"
    deb[$package]=${files[0]}
done
made=("$build"/*.deb)
[ ${#made[@]} -eq ${#deb[@]} ] || fail "cpack made other packages too: ${made[*]}"

# What each package holds (files only: folders are shared).
for package in "${packages[@]}"; do
    file=${deb[$package]}
    echo "package: $file ($(du -k "$file" | cut -f1) KiB)"
    dpkg-deb --field "$file" Depends Installed-Size | sed 's/^/  /'
    contents=$(dpkg-deb --contents "$file" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6}')
    patterns="${holds[$package]}
usr/share/doc/$package/copyright
usr/share/doc/$package/changelog\.gz"
    while read -r path; do
        grep -qxE -f <(echo "$patterns") <<<"$path" || fail "$package holds $path"
    done <<<"$contents"
    while read -r pattern; do
        grep -qxE "$pattern" <<<"$contents" || fail "$package has no $pattern"
    done <<<"$patterns"
done
# The peer as it ships: one add-in, in FreeRDP's folder, not its test build with the simulated
# pad; neither it nor klvanvc-peer holds simulation code (the build tree's copies, unstripped).
[ "$(for file in "${made[@]}"; do dpkg-deb --contents "$file"; done |
    grep -c '/libklvanvc-client\.so$')" -eq 1 ] ||
    fail "the packages do not hold exactly one FreeRDP add-in"
for shipped in "$build/freerdp2/libklvanvc-client.so" "$build/klvanvc-peer"; do
    [ -f "$shipped" ] || fail "the build has no $shipped"
    simulation=$(nm -C "$shipped" | grep -c ' sim::' || true)
    [ "$simulation" -eq 0 ] || fail "$shipped holds $simulation symbols of the simulation"
done

echo "lintian:"
lintian --fail-on error,warning "${made[@]}" || fail "lintian found errors or warnings"

# A round: installs the package files named, runs the checks, purges them again and checks that
# everything they installed has gone (folders that other packages own stay).
install_packages() {
    local package files=()
    for package in "$@"; do
        files+=("./${deb[$package]}")
    done
    DEBIAN_FRONTEND=noninteractive run_as_root apt-get install -y -qq --no-install-recommends \
        "${files[@]}" >/dev/null
}
purge_packages() {
    local path package status
    mapfile -t installed < <(dpkg-query -L "$@" | sort -u)
    run_as_root dpkg --purge "$@" >/dev/null
    for path in "${installed[@]}"; do
        if [ "$path" = /. ] || { [ ! -e "$path" ] && [ ! -L "$path" ]; }; then
            continue
        fi
        if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then
            continue
        fi
        fail "$path is left after $* was purged"
    done
    for package in "$@"; do
        status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
        [ -z "$status" ] || [ "$status" = not-installed ] || fail "$package is left as $status"
    done
}
elf_files() {
    local path
    dpkg-query -L "$@" | while read -r path; do
        if [ -f "$path" ] && [ ! -L "$path" ] && [ "$(head -c 4 "$path" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
            echo "$path"
        fi
    done
}
not_installed() {
    local package
    for package in "$@"; do
        ! dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -q '^installed$' ||
            fail "$package is installed, though this round does without it"
    done
}

# Leftovers of an earlier run, or the single package of older builds, would hide what these do.
for package in "${debug_packages[@]}" "${packages[@]}"; do
    run_as_root dpkg --purge "$package" >/dev/null 2>&1 || true
done

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
module=/usr/lib/$multiarch/vantoro_kelvane_tavelio_access_module64.so
addin=/usr/lib/$multiarch/freerdp2/libklvanvc-client.so

echo "round: every package together"
install_packages "${packages[@]}" "${debug_packages[@]}"
mapfile -t binaries < <(elf_files "${packages[@]}")
[ ${#binaries[@]} -eq 6 ] || fail "expected 6 installed binaries, found: ${binaries[*]}"
# Control-flow protection is not asked for: Debian 12's dpkg-buildflags has no such feature.
hardening-check --nocfprotection "${binaries[@]}" || fail "an installed binary is not hardened"
for binary in "${binaries[@]}"; do
    id=$(readelf --notes "$binary" | sed -n 's/^ *Build ID: //p')
    symbols=/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    [ -n "$id" ] && [ -f "$symbols" ] || fail "no debugging symbols installed for $binary"
    # (readelf's complaint about the program interpreter, whose bytes stay in the binary, aside)
    readelf --section-headers "$symbols" 2>/dev/null | grep -q '\.debug_info' ||
        fail "$symbols holds no debugging information"
done
purge_packages "${debug_packages[@]}" "${packages[@]}"

echo "round: the udev rule alone"
install_packages kelvane-pads-udev
[ -f /usr/lib/udev/rules.d/60-kelvane-pads.rules ] || fail "the udev rule is not installed"
purge_packages kelvane-pads-udev

echo "round: the module alone"
install_packages kelvane-pads-udev kelvane-access-module
not_installed kelvane-access-module-dev kelvane-tools kelvane-client-peer
[ -f "$module" ] || fail "the module is not at $module"
# A C host loading the module by name, built against the header of this source tree.
cc -std=c99 -Wall -Wextra -Werror -Iinclude -o "$work/list_pads" tests/package/list_pads.c -ldl
"$work/list_pads" | grep -q "pads$" || fail "a C host could not list pads through the module alone"
purge_packages kelvane-access-module kelvane-pads-udev

echo "round: the development files"
install_packages kelvane-pads-udev kelvane-access-module kelvane-access-module-dev
# A C host built against the installed header through pkg-config, loading the module by name.
cc -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags kelvane-access-module) \
    -o "$work/list_pads_pkg_config" tests/package/list_pads.c -ldl
"$work/list_pads_pkg_config" | grep -q "pads$" ||
    fail "the C host could not list pads through the module"
[ "$(pkg-config --variable=module kelvane-access-module)" = "$module" ] ||
    fail "pkg-config names another module file"
# The same host built through the CMake package.
cmake -S tests/package -B "$work/cmake-host" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
"$work/cmake-host/list_pads" | grep -q "pads$" || fail "the CMake-built host could not list pads"
[ "$(cat "$work/cmake-host/module-path.txt")" = "$module" ] ||
    fail "the CMake package names another module file"
purge_packages kelvane-access-module-dev kelvane-access-module kelvane-pads-udev

echo "round: the tools"
install_packages kelvane-pads-udev kelvane-access-module kelvane-tools
not_installed kelvane-access-module-dev kelvane-client-peer
# The installed tool, from a folder that holds no module of its own.
(cd "$work" && zeva --version && zeva --simulated capture --output "$work/signature.png" >/dev/null) ||
    fail "the installed zeva could not capture on the simulated pad"
[ -s "$work/signature.png" ] || fail "the capture wrote no picture"
zeva list >/dev/null || fail "the installed zeva could not list the pads"
zeva-virtual-pad --help >/dev/null || fail "the installed zeva-virtual-pad does not start"
for page in zeva zeva-virtual-pad; do
    zcat "/usr/share/man/man1/$page.1.gz" | grep -q "^\.TH ${page^^} 1" ||
        fail "the manual page of $page is not installed"
done
purge_packages kelvane-tools kelvane-access-module kelvane-pads-udev

echo "round: the client-side peer alone"
install_packages kelvane-pads-udev kelvane-client-peer
not_installed kelvane-access-module kelvane-access-module-dev kelvane-tools
# klvanvc-peer sends the query every peer sends as its channel opens (a 5-byte message of type
# 17), then answers an enumerate request (type 1, sequence 7) with a device list (type 2) of the
# same sequence.
reply=$(printf '\x01\x07\x00\x00\x00' | timeout 10 klvanvc-peer | od -An -v -tx1 | tr -d ' \n')
[[ $reply == 11????????0207000000* ]] ||
    fail "klvanvc-peer did not answer an enumerate request: $reply"
# FreeRDP loads the add-in by path, binding every symbol at once: all it needs is there.
cc -std=c99 -Wall -Wextra -Werror -o "$work/load_addin" tests/package/load_addin.c -ldl
"$work/load_addin" "$addin" || fail "the add-in does not load without the module's package"
zcat /usr/share/man/man1/klvanvc-peer.1.gz | grep -q '^\.TH KLVANVC-PEER 1' ||
    fail "the manual page of klvanvc-peer is not installed"
purge_packages kelvane-client-peer kelvane-pads-udev

[ ! -e "/usr/lib/$multiarch/kelvane" ] || fail "the tools' own folder is left behind"
echo "package-test: built, checked, installed, used and purged cleanly"
