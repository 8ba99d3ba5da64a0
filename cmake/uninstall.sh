#!/bin/sh
# Takes back the install of caesar that put this script here, as the list
# beside it says: each file the install made, where it is still what the
# install put there (a link put in its place since is removed, never
# followed), then the list and this script, then each folder the install
# made, last first, where it is empty. A folder that was there before the
# install stays. The list is read only where it is the runner's own and
# no one else can write it or its folder, so root never reads a list that
# a user could have changed.
set -eu

list='@CAESAR_LIST@'
folder=$(dirname -- "$list")
script=$folder/uninstall
me="caesar uninstall"

# True where $1 is not a link, is the runner's own and is written by no
# one else.
own_and_closed() {
    [ ! -L "$1" ] && [ -O "$1" ] && [ -z "$(find "$1" -maxdepth 0 -perm /022)" ]
}

if [ ! -f "$list" ]; then
    echo "$me: $list is not there: nothing to take back" >&2
    exit 1
fi
for path in "$folder" "$list"; do
    if ! own_and_closed "$path"; then
        echo "$me: $path is not yours alone (a link, or another's, or writable by others): nothing removed" >&2
        exit 1
    fi
done

kept=0
folders=
while IFS= read -r line; do
    case $line in
    'folder '*)
        # Last first: a folder goes before the one it stands in.
        folders="${line#folder }
$folders"
        ;;
    'file '*)
        rest=${line#file }
        sum=${rest%% *}
        path=${rest#* }
        if [ -L "$path" ]; then
            rm -f -- "$path"
        elif [ -f "$path" ]; then
            if [ "$(sha256sum < "$path")" = "$sum  -" ]; then
                rm -f -- "$path"
            else
                echo "$me: $path changed since the install: kept" >&2
                kept=1
            fi
        elif [ -e "$path" ]; then
            echo "$me: $path is no longer a file: kept" >&2
            kept=1
        fi
        ;;
    esac
done < "$list"
rm -f -- "$script" "$list"
printf '%s' "$folders" | while IFS= read -r path; do
    rmdir -- "$path" 2> /dev/null || true
done
exit "$kept"
