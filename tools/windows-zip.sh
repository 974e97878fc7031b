#!/usr/bin/env bash
# Makes the Windows zip from the two Windows release builds (presets windows-x64-release and
# windows-x86-release, which it builds): both DLLs, zeva.exe of each width with the simulated
# module beside it, the Remote Desktop Connection add-in of each width, the header and a README. Then unpacks it elsewhere and runs each zeva.exe
# from there under Wine, to see that the zip holds all they need.
#
#   tools/windows-zip.sh        writes build/kelvane-access-module-VERSION-windows.zip
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(sed -n 's/^project(kelvane_access_module VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=kelvane-access-module-$version-windows
zip=$PWD/build/$name.zip
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "windows-zip: $*" >&2
    exit 1
}

for width in x64 x86; do
    cmake --preset "windows-$width-release" >/dev/null
    cmake --build --preset "windows-$width-release" -j "$(nproc)" >/dev/null
    cmake --install "build/windows-$width-release" --strip --prefix "$work/install-$width" >/dev/null
    mkdir -p "$work/$name/$width"
    cp "$work/install-$width"/bin/*.dll "$work/install-$width/bin/zeva.exe" "$work/$name/$width/"
done
mkdir -p "$work/$name/include"
cp include/zeva.h "$work/$name/include/"
# Windows' own tools read the README with its line ends.
sed 's/$/\r/' contrib/windows/README.txt >"$work/$name/README.txt"
rm -f "$zip"
(cd "$work" && zip -qr -X "$zip" "$name")
echo "windows-zip: $zip ($(du -k "$zip" | cut -f1) KiB)"
unzip -l "$zip"

mkdir "$work/unpacked"
(cd "$work/unpacked" && unzip -q "$zip")
for width in x64 x86; do
    folder=$work/unpacked/$name/$width
    for dll in $(cd "build/windows-$width-release" && ls vantoro_kelvane_tavelio_access_module*.dll) \
        klvanvc-client.dll; do
        [ -f "$folder/$dll" ] || fail "$dll is missing from $width"
    done
    (cd "$folder" && bash "$OLDPWD/tools/wine-run.sh" zeva.exe --simulated capture \
        --output signature.png >/dev/null) || fail "zeva.exe ($width) could not capture"
    [ -s "$folder/signature.png" ] || fail "zeva.exe ($width) wrote no picture"
done
echo "windows-zip: both zeva.exe captured from the unpacked zip"
