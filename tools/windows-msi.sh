#!/usr/bin/env bash
# Makes the installers of the Remote Desktop Connection add-in, one per width, from the release
# builds the Windows zip takes (presets windows-x64-release and windows-x86-release, which it
# builds) and contrib/windows/klvanvc-client.wxs, with wixl (msitools). Then, under Wine, installs
# each silently with msiexec, upgrades it with one of a later version made for the check, and
# removes it (rdc-installer-check.exe of the same width, from the test presets windows-x64 and
# windows-x86): the file in Program Files and its registration for every user after each install,
# one version installed after the upgrade, and after the uninstall both gone and the registry as
# found.
#
#   tools/windows-msi.sh           writes build/windows-msi/klvanvc-client-VERSION-x64.msi and
#                                  -x86.msi, and checks them
#   tools/windows-msi.sh --no-check    only writes them
set -euo pipefail
cd "$(dirname "$0")/.."

check=1
case ${1:-} in
    "") ;;
    --no-check) check= ;;
    *)
        echo "usage: $0 [--no-check]" >&2
        exit 2
        ;;
esac

version=$(sed -n 's/^project(kelvane_access_module VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
out=build/windows-msi
work=$(mktemp -d)
# An add-in that a failed or interrupted check left installed in the shared Wine prefix goes
# again (msiexec /x of a product that is not installed changes nothing).
checking=()
clean_up() {
    local msi
    for msi in ${checking[@]+"${checking[@]}"}; do
        echo "windows-msi: removing what $msi may have left installed" >&2
        timeout 120 bash tools/wine-run.sh msiexec /x "Z:${msi//\//\\}" /qn </dev/null || true
    done
    rm -rf "$work"
}
trap clean_up EXIT

fail() {
    echo "windows-msi: $*" >&2
    exit 1
}

# make_msi WIDTH VERSION OUTPUT: the installer of the add-in installed under $work.
make_msi() {
    # wixl finds a source by a name relative to its folder only.
    (cd "$work" && wixl -a "$1" -D Width="$1" -D Version="$2" \
        -D AddIn="install-$1/bin/klvanvc-client.dll" -o "$3" \
        "$OLDPWD/contrib/windows/klvanvc-client.wxs")
}

command -v wixl >/dev/null || fail "wixl is missing; run tools/install-windows-deps.sh"
mkdir -p "$out"
for width in x64 x86; do
    cmake --preset "windows-$width-release" >/dev/null
    cmake --build --preset "windows-$width-release" -j "$(nproc)" >/dev/null
    # The add-in as it ships, stripped as in the zip; never the test build (rdc-simulated/).
    cmake --install "build/windows-$width-release" --strip --prefix "$work/install-$width" \
        >/dev/null
    msi=$out/klvanvc-client-$version-$width.msi
    rm -f "$msi"
    make_msi "$width" "$version" "$PWD/$msi"
    echo "windows-msi: $msi ($(du -k "$msi" | cut -f1) KiB)"
done
[ -n "$check" ] || exit 0

for width in x64 x86; do
    cmake --preset "windows-$width" >/dev/null
    cmake --build --preset "windows-$width" --target rdc-installer-check -j "$(nproc)" >/dev/null
done
# The same add-in at the next patch version, as a later release's installer.
newer_version=${version%.*}.$((${version##*.} + 1))
for width in x64 x86; do
    make_msi "$width" "$newer_version" "$work/newer-$width.msi"
    checking=("$PWD/$out/klvanvc-client-$version-$width.msi" "$work/newer-$width.msi")
    timeout 300 bash tools/wine-run.sh "build/windows-$width/tests/rdc-installer-check.exe" \
        "${checking[0]}" "$work/install-$width/bin/klvanvc-client.dll" "${checking[1]}" ||
        fail "the $width installer did not install, upgrade and uninstall cleanly"
    checking=()
done
echo "windows-msi: both installers installed, upgraded and removed the add-in cleanly under Wine"
