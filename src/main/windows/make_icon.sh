#!/usr/bin/env bash
# Draws the program's icon (nuo_vpn.ico) from the front end's emblem: the emblem on a rounded
# square in the page background colour, so it reads on light and dark taskbars alike. The result
# is committed; run this again only when the emblem changes (needs ImageMagick and librsvg).
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rsvg-convert -w 200 ../../../frontend/public/nuo_logo_dark.svg -o "$tmp/emblem.png"
convert -size 256x256 xc:none -fill '#1a1a2e' -draw 'roundrectangle 0,0 255,255 48,48' \
  "$tmp/emblem.png" -gravity center -composite "$tmp/icon256.png"
# 256 stays PNG-compressed inside the ICO; the small sizes are plain bitmaps.
convert "$tmp/icon256.png" -depth 8 -define icon:auto-resize=256,48,32,24,20,16 nuo_vpn.ico
