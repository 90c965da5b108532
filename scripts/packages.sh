# Sourced by the scripts that install what they need: EnsurePackages installs the Debian packages
# named that are not installed yet, through sudo when the script does not run as root.

# True when APackage is installed; a package removed with its configuration files left behind is not.
PackageInstalled() {  # package
    [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

AsRoot() {  # command...
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null; then
        sudo "$@"
    else
        echo "not root and no sudo: cannot run $*" >&2
        return 1
    fi
}

EnsurePackages() {  # package...
    local Missing=() P
    for P in "$@"; do PackageInstalled "$P" || Missing+=("$P"); done
    [ ${#Missing[@]} -gt 0 ] || return 0
    echo "=== installing ${Missing[*]}"
    # sudo drops the environment: the setting goes on the command line.
    AsRoot env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    AsRoot env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${Missing[@]}" >/dev/null
}
