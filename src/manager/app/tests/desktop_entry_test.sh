#!/bin/sh
# The installed desktop entry: valid, starting the installed program, with the
# application's own icon in the hicolor theme, which renders to a picture.
set -eu
prefix=$1
entry="$prefix/share/applications/QXBank_key.desktop"
out=$(desktop-file-validate "$entry" 2>&1) || { echo "$out"; exit 1; }
if echo "$out" | grep -q "warning:\|error:"; then echo "$out"; exit 1; fi
program=$(sed -n 's/^Exec=//p' "$entry")
[ -x "$program" ] || { echo "Exec=$program is not the installed program"; exit 1; }
icon=$(sed -n 's/^Icon=//p' "$entry")
svg="$prefix/share/icons/hicolor/scalable/apps/$icon.svg"
[ -f "$svg" ] || { echo "no icon $svg"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rsvg-convert -w 48 -h 48 "$svg" -o "$tmp/icon.png"
# A drawing: a good part of it opaque, in more than a few colours.
opaque=$(convert "$tmp/icon.png" -alpha extract -format '%[fx:mean]' info:)
colours=$(convert "$tmp/icon.png" -format '%k' info:)
awk -v o="$opaque" -v c="$colours" 'BEGIN { exit !(o > 0.33 && c > 8) }' ||
  { echo "the icon renders $opaque opaque in $colours colours"; exit 1; }
