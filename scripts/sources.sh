# shellcheck shell=sh
# The project's own sources of a kind, one path a line, relative to the top
# of the tree: what git tracks, or in a copy without git (the fresh-machine
# test's), the same files found by name. Sourced, from the top of the tree.
#
#   c_sources       C and C++ files, for clang-format
#   shell_scripts   POSIX shell scripts, for shellcheck: every file whose
#                   first line runs sh, and the .sh files that are sourced

tracked_files() {
    if command -v git >/dev/null 2>&1 && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files
    else
        find . \( -path ./.git -o -path './build*' -o -name __pycache__ \) -prune -o -type f -print |
            sed 's|^\./||' | sort
    fi
}

c_sources() {
    tracked_files | grep -E '\.(c|cpp|h|hpp)$'
}

shell_scripts() {
    tracked_files | while IFS= read -r file; do
        case $file in
            *.sh) echo "$file" ;;
            *) head -n 1 "$file" 2>/dev/null | grep -qE '^#! */bin/sh( |$)' && echo "$file" ;;
        esac
    done
}
