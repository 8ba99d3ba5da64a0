#!/bin/sh
# Removes the install of caesar that put it here, as the record beside it
# says: what stands at each name placed (a link is removed, not followed),
# then each directory an install made, deepest first, where it is empty.
# Run it as whoever installed. As root, it first refuses directories that
# others can write; `uninstall --check DIRECTORY...` makes only that check.
set -u

# Fails, with one line, where a user or group other than root can write a
# directory read from standard input or one above it, as named or with
# links resolved; a sticky directory, such as /tmp, is safe.
check() {
    while IFS= read -r dir; do
        while [ ! -d "$dir" ]; do dir=$(dirname -- "$dir"); done
        for d in "$(cd -- "$dir" && pwd)" "$(cd -P -- "$dir" && pwd -P)"; do
            while printf '%s\0' "$d" && [ "$d" != / ]; do d=$(dirname -- "$d"); done
        done
    done | sort -uz | xargs -0 sh -c 'find -L "$@" -maxdepth 0 \( ! -uid 0 -o ! -perm -1000 \
        \( -perm -2 -o -perm -20 ! -gid 0 \) \) -printf "%p (owner %u, group %g, mode %m)\n"' find | {
        IFS= read -r open || exit 0
        printf 'caesar: others than root can write %s; as root, install and remove only where %s\n' "$open" \
            'no one else can: install the package, or install without sudo as its owner or a member of its group' >&2
        exit 1
    }
}

if [ "${1-}" = --check ]; then
    shift
    printf '%s\n' "$@" | check
    exit
fi
here=$(cd -- "$(dirname -- "$0")" && pwd) || exit 1
record=$here/installed
if [ -L "$record" ] || [ ! -f "$record" ]; then
    printf 'caesar uninstall: %s: no record of an install; nothing removed\n' "$record" >&2
    exit 1
fi
if [ "$(id -u)" = 0 ]; then
    { printf '%s\n' "$here" && sed -n 's/^[a-z]* //p' "$record" | while IFS= read -r p; do dirname -- "$p"; done; } |
        check || exit 1
fi
made=$(sed -n 's/^dir //p' "$record" | sort -r)
status=0
while IFS= read -r line; do
    path=${line#file }
    if [ "$path" = "$line" ]; then
        continue
    elif [ -d "$path" ] && [ ! -L "$path" ]; then
        printf 'caesar uninstall: %s is a directory, not what the install placed: kept\n' "$path" >&2
        status=1
    else
        rm -f -- "$path" || status=1
    fi
done < "$record"
printf '%s\n' "$made" | while IFS= read -r dir; do
    [ -z "$dir" ] || rmdir -- "$dir" 2> /dev/null || true
done
exit "$status"
