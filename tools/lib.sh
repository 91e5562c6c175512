# shellcheck shell=sh
# What the project's scripts share. POSIX sh, so that sh and bash scripts source it alike:
#
#   . "$repo/tools/lib.sh"
#
#   say TEXT...            "<name>: TEXT" on standard error (name: lib_name, else the script's)
#   die TEXT...            say, then exit with die_status (1 unless the script sets it)
#   as_root COMMAND...     COMMAND as root: as it is for root, through sudo for anyone else;
#                          dies when there is no sudo
#   become_root [SUDO-OPTION]... "$0" "$@"
#                          for anyone but root: the script again, as root, through sudo (exec);
#                          dies when there is no sudo. Returns at once for root.
#
# A script works both as root without sudo and as a sudo user.

lib_name=${lib_name:-$(basename "$0")}

say() { printf '%s: %s\n' "$lib_name" "$*" >&2; }
die() { say "$*"; exit "${die_status:-1}"; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null; then
        sudo "$@"
    else
        die "$1 needs root: run this as root, or install sudo"
    fi
}

become_root() {
    [ "$(id -u)" -ne 0 ] || return 0
    command -v sudo >/dev/null || die "needs root: run this as root, or install sudo"
    exec sudo "$@"
}
