#!/usr/bin/env bash
# Draws the window icons: a ladder on a dark rounded tile, ask rungs red above, bid rungs green below, in the
# page's own colours. Drawn once at 256 px and scaled down, without time stamps, so reruns give identical files.
# Needs ImageMagick's convert. Usage: gui/icons/make_icons.sh
set -euo pipefail
cd "$(dirname "$0")"

tile='#141414' border='#2a2a2a' rail='#ececec' ask='#dc3232' bid='#00c850'
rungs=()
# Six rungs between the rails, 28 px apart; the upper three are asks, the lower three bids.
for i in 0 1 2 3 4 5; do
  y=$((62 + i * 28))
  if [ "$i" -lt 3 ]; then colour=$ask; else colour=$bid; fi
  rungs+=(-fill "$colour" -draw "rectangle 88,$y 168,$((y + 13))")
done

convert -size 256x256 xc:none \
  -fill "$tile" -stroke "$border" -strokewidth 6 -draw "roundrectangle 8,8 247,247 36,36" -stroke none \
  -fill "$rail" -draw "rectangle 70,36 86,220" -draw "rectangle 170,36 186,220" \
  "${rungs[@]}" \
  -strip -define png:exclude-chunks=date,time PNG32:256x256.png
convert 256x256.png -filter Lanczos -resize 128x128 \
  -strip -define png:exclude-chunks=date,time PNG32:128x128.png
