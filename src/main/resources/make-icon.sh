#!/usr/bin/env bash
# Draws the program's icon (a rounded copper board with a hatched pour and two
# pads) and packs it for Windows. Run by hand when the mark changes; the PNG
# and the ICO are committed. Needs ImageMagick and python3.
set -euo pipefail
cd "$(dirname "$0")"
# Hatch lines at 45 degrees, clipped to the pour rectangle.
mapfile -t hatch < <(python3 - <<'PY'
x0, y0, x1, y1 = 48, 120, 208, 208
for k in range(x0 - (y1 - y0), x1, 14):
    # the line x - k = y1 - y, clipped to the rectangle
    ax, ay = k, y1
    bx, by = k + (y1 - y0), y0
    if ax < x0: ay -= x0 - ax; ax = x0
    if bx > x1: by += bx - x1; bx = x1
    if ax <= bx:
        print("-draw")
        print(f"line {ax},{ay} {bx},{by}")
PY
)
convert -size 256x256 xc:none \
  -fill '#b87333' -stroke '#7a4a1e' -strokewidth 6 -draw 'roundrectangle 12,12 243,243 36,36' \
  -fill '#1f5a3a' -stroke none -draw 'roundrectangle 32,32 223,223 20,20' \
  -fill none -stroke '#d99a5b' -strokewidth 5 "${hatch[@]}" \
  -fill none -stroke '#e8b07a' -strokewidth 6 -draw 'rectangle 46,118 210,210' \
  -fill '#e8b07a' -stroke none -draw 'circle 86,72 86,50' -draw 'circle 170,72 170,50' \
  -fill '#1f5a3a' -draw 'circle 86,72 86,62' -draw 'circle 170,72 170,62' \
  -stroke '#e8b07a' -strokewidth 10 -draw 'line 108,72 148,72' \
  -define png:color-type=6 -strip PNG32:icon.png
# One 256 x 256 image, 32 bits per pixel, stored as PNG inside the ICO.
convert icon.png -define icon:auto-resize=256 -strip icon.ico
