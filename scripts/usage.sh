# Usage and options for the scripts (sourced first, before anything that
# could fail or write, so that --help works on a machine with nothing set up).
#
# A script's usage is its header comment: the comment lines after the
# shebang, up to the first line that is not a comment.

script_usage() {
    echo "usage of scripts/$(basename "$0"):"
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
}

# usage [ARG]: with --help or -h, the usage on standard output and exit 0;
# otherwise ARG named as what was wrong, the usage on standard error, exit 2.
usage() {
    case ${1:-} in
        --help|-h) script_usage; exit 0 ;;
        '') ;;
        *) echo "$(basename "$0"): unknown option or missing value: $1" >&2 ;;
    esac
    script_usage >&2
    exit 2
}

# need_value "$@": the option in $1 has a value in $2 (one that is not
# itself an option), else usage.
need_value() { [ $# -ge 2 ] && [ "${2#-}" = "$2" ] || usage "$1"; }

# no_options "$@": a script that takes no options or arguments.
no_options() { [ $# -eq 0 ] || usage "$1"; }
