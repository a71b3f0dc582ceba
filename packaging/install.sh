#!/bin/sh
# Installs Zephrin for this user alone, without root, from the unpacked package:
#
#   ./install.sh               the program into ~/.local/opt/zephrin, a link in ~/.local/bin,
#                              the desktop entries and icons under $XDG_DATA_HOME
#                              (~/.local/share when unset)
#   ./install.sh --uninstall   removes what the install made and the desktop's default
#                              for the deep-link scheme that named its handler; settings,
#                              sessions and caches stay
#
# What is written outside the program's folder is listed in its install manifest, so the
# uninstall removes exactly that. The program's folder is the program's own: its updater
# replaces the files there, so the whole folder goes with the uninstall.
set -eu

IDENTIFIER=com.kestrelia.veltrix.zephrin
SCHEME=veltrix-zephrin
PRODUCT=Zephrin
# The Debian packages that carry the libraries the program links, written in by the
# packaging from what dpkg-shlibdeps found.
PACKAGES="@PACKAGES@"

prefix=$HOME/.local/opt/zephrin
bin=$HOME/.local/bin
data=${XDG_DATA_HOME:-$HOME/.local/share}
manifest=$prefix/.install-manifest
# What the package holds at its top; the folder it was unpacked in may hold more.
MEMBERS="zephrin install.sh package-stamp fonts share licenses"

say() { printf 'install.sh: %s\n' "$*"; }
die() { printf 'install.sh: %s\n' "$*" >&2; exit 1; }

# The program makes its handler the desktop's default for its scheme at each start, in
# the user's mimeapps.list: once the handler is gone that default names nothing, so the
# entries that name the install's two desktop entries go from every association, and
# the user's other choices stay as they are.
forget_associations() {
    list=${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list
    [ -f "$list" ] && [ ! -L "$list" ] || return 0
    kept=$(mktemp "$list.XXXXXX") || return 0
    awk -v handler="$IDENTIFIER-url-handler.desktop" -v launcher="$IDENTIFIER.desktop" '
        /^[ \t]*[^#[ \t][^=]*=/ {
            at = index($0, "=")
            key = substr($0, 1, at - 1)
            value = substr($0, at + 1)
            count = split(value, ids, ";")
            left = ""
            named = 0
            for (i = 1; i <= count; i++) {
                id = ids[i]
                gsub(/^[ \t]+|[ \t]+$/, "", id)
                if (id == handler || id == launcher) { named = 1; continue }
                if (id != "") left = left (left == "" ? "" : ";") id
            }
            if (named) {
                if (left != "") print key "=" left (value ~ /;[ \t]*$/ ? ";" : "")
                next
            }
        }
        { print }' "$list" >"$kept" || { rm -f -- "$kept"; return 0; }
    if cmp -s -- "$kept" "$list"; then
        rm -f -- "$kept"
    else
        chmod --reference="$list" -- "$kept" 2>/dev/null || chmod 0644 -- "$kept"
        mv -f -- "$kept" "$list"
    fi
}

# Removes what the manifest lists (files and links), the program's folder, then the
# folders the install made, deepest first, where they are empty.
uninstall() {
    listed=
    if [ -f "$manifest" ]; then
        listed=$(cat -- "$manifest")
    fi
    printf '%s\n' "$listed" | sed -n 's/^f //p' | while IFS= read -r file; do
        rm -f -- "$file"
    done
    rm -rf -- "$prefix"
    printf '%s\n' "$listed" | sed -n 's/^d //p' | sort -r | while IFS= read -r folder; do
        rmdir -- "$folder" 2>/dev/null || true
    done
    # A cache of the desktop's that was there before the install is brought up to date.
    if command -v update-desktop-database >/dev/null 2>&1 && [ -f "$data/applications/mimeinfo.cache" ]; then
        update-desktop-database -q "$data/applications" 2>/dev/null || true
    fi
}

# Makes a folder and its missing parents, each one it made recorded for the uninstall.
make_folder() {
    missing=
    folder=$1
    while [ ! -d "$folder" ]; do
        missing="$folder
$missing"
        folder=$(dirname -- "$folder")
    done
    printf '%s' "$missing" | while IFS= read -r made; do
        [ -n "$made" ] || continue
        mkdir -- "$made"
        printf 'd %s\n' "$made" >>"$record"
    done
}

# Copies a file into place and records it.
put() { # source destination mode
    make_folder "$(dirname -- "$2")"
    rm -f -- "$2"
    cp -- "$1" "$2"
    chmod "$3" -- "$2"
    printf 'f %s\n' "$2" >>"$record"
}

# The program's path as the Exec key of a desktop entry takes it: in double quotes with
# its reserved characters escaped, then the escapes of a string value, then "%".
exec_argument() {
    printf '"%s"' "$(printf '%s' "$1" | sed -e 's/[\"`$]/\\&/g')" | sed -e 's/\\/\\\\/g' -e 's/%/%%/g'
}

if [ "${1:-}" = "--uninstall" ]; then
    uninstall
    forget_associations
    say "removed $PRODUCT; your settings, sessions and caches are kept (see docs/release.md)"
    exit 0
fi
[ $# -eq 0 ] || die "usage: install.sh [--uninstall]"
[ -n "${HOME:-}" ] || die "HOME is not set"

here=$(cd "$(dirname -- "$0")" && pwd)
[ -f "$here/zephrin" ] || die "run install.sh from the unpacked package (no program beside it)"
case "$prefix" in *'
'*) die "the install folder's path holds a line break" ;; esac

# The system libraries the program needs.
missing_libraries=$(ldd "$here/zephrin" 2>/dev/null | grep 'not found' | awk '{print $1}' | sort -u || true)

# What this install writes outside the program's folder, gathered apart and put in place
# at the end.
record=$(mktemp)
trap 'rm -f -- "$record"' EXIT

# An earlier install goes first, the program's folder with it.
if [ -d "$prefix" ] && [ "$here" != "$prefix" ]; then
    uninstall
fi
if [ "$here" != "$prefix" ]; then
    make_folder "$(dirname -- "$prefix")"
    staging=$(mktemp -d "$(dirname -- "$prefix")/.zephrin-install.XXXXXX")
    trap 'rm -f -- "$record"; rm -rf -- "$staging"' EXIT
    for member in $MEMBERS; do
        if [ -e "$here/$member" ]; then cp -R -- "$here/$member" "$staging/$member"; fi
    done
    chmod 0755 "$staging"
    mv -T -- "$staging" "$prefix"
    trap 'rm -f -- "$record"' EXIT
elif [ -f "$manifest" ]; then
    # Run again from the install itself: the share parts are written anew, in the
    # folders the first run made.
    grep '^f ' "$manifest" | sed 's/^f //' | while IFS= read -r file; do rm -f -- "$file"; done
    grep '^d ' "$manifest" >>"$record" || true
fi

program=$prefix/zephrin
exec_value=$(exec_argument "$program")

# The link on the PATH of a usual login.
make_folder "$bin"
rm -f -- "$bin/zephrin"
ln -s -- "$program" "$bin/zephrin"
printf 'f %s\n' "$bin/zephrin" >>"$record"

# The launcher's entry, its Exec naming the installed program.
entry=$(mktemp)
sed -e "s|^Exec=.*|Exec=$(printf '%s' "$exec_value" | sed 's/[|&\\]/\\&/g')|" \
    "$prefix/share/applications/$IDENTIFIER.desktop" >"$entry"
put "$entry" "$data/applications/$IDENTIFIER.desktop" 0644
# The deep-link scheme's handler, the entry the program registers itself at start.
cat >"$entry" <<EOF
[Desktop Entry]
Type=Application
Name=$PRODUCT
Exec=$exec_value %u
Terminal=false
NoDisplay=true
MimeType=x-scheme-handler/$SCHEME;
EOF
put "$entry" "$data/applications/$IDENTIFIER-url-handler.desktop" 0644
rm -f -- "$entry"

# The icons, each size in its place of the hicolor theme.
(cd "$prefix/share/icons" && find hicolor -type f) | while IFS= read -r icon; do
    put "$prefix/share/icons/$icon" "$data/icons/$icon" 0644
done

# The desktop's cache of which entry opens which type, so the scheme's handler is known
# before the program's first start; made here, it goes with the uninstall.
if command -v update-desktop-database >/dev/null 2>&1; then
    cache=$data/applications/mimeinfo.cache
    [ -e "$cache" ] || printf 'f %s\n' "$cache" >>"$record"
    update-desktop-database -q "$data/applications" 2>/dev/null || true
fi
sort -u "$record" >"$manifest"

say "installed $PRODUCT into $prefix"
case ":${PATH:-}:" in
*":$bin:"*) ;;
*) say "$bin is not on your PATH; start the program from the menu or as $program" ;;
esac
if [ -n "$missing_libraries" ]; then
    say "these system libraries are missing: $(printf '%s' "$missing_libraries" | tr '\n' ' ')"
    # The packages this system lacks, or all of them where dpkg cannot tell.
    needed=
    for package in $PACKAGES; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || needed="$needed $package"
    done
    say "add them with:"
    printf '  sudo apt install%s\n' "${needed:- $PACKAGES}"
fi
