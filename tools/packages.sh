# Sourced by the install scripts: root rights and Debian's packages.

run_as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Prints those of the named packages that are not installed, one a line.
missing_packages() {
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            echo "$package"
    done
}

# Installs those of the named packages that are missing, after an apt-get update; options for
# apt-get (such as --no-install-recommends) may come first.
install_packages() {
    local options=() missing=()
    while [[ ${1:-} == --* ]]; do
        options+=("$1")
        shift
    done
    mapfile -t missing < <(missing_packages "$@")
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "Installing: ${missing[*]}"
    run_as_root apt-get update
    DEBIAN_FRONTEND=noninteractive run_as_root apt-get install -y "${options[@]}" "${missing[@]}"
}
