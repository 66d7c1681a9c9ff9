#!/usr/bin/env bash
# Regenerates the control panel's committed assets under src/panel/web/assets from pinned
# sources. Needed only when the page's classes, the icon or the pinned packages change; the C++
# build uses the committed files and needs none of these tools.
#
#   npm packages (pinned in package.json): @fortawesome/fontawesome-free, tailwindcss
#   Debian packages: librsvg2-bin (rsvg-convert), imagemagick (convert), icnsutils (png2icns)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
out="$root/src/panel/web/assets"
cd "$here"
npm ci --no-audit --no-fund --loglevel=error

# Font Awesome: the two web fonts and the licence as shipped; the stylesheet is the package's
# core, solid and regular sheets joined, with the font URLs pointed at webfonts/ beside it
# (the package's ../webfonts/ would resolve outside /assets/).
fa="$here/node_modules/@fortawesome/fontawesome-free"
mkdir -p "$out/webfonts"
cp "$fa/webfonts/fa-solid-900.woff2" "$fa/webfonts/fa-regular-400.woff2" "$out/webfonts/"
cp "$fa/LICENSE.txt" "$out/FONT-AWESOME-LICENSE.txt"
cat "$fa/css/fontawesome.css" "$fa/css/solid.css" "$fa/css/regular.css" |
  sed 's#url("\.\./webfonts/#url("webfonts/#g' > "$out/fontawesome.css"

# Tailwind: utilities for the classes of dashboard.html only.
npx --no-install tailwindcss -c tailwind.config.cjs -i tailwind.input.css -o "$out/tailwind.css" --minify
cp "$here/node_modules/tailwindcss/LICENSE" "$out/TAILWIND-LICENSE.txt"

# Product icon: vector, 192/512 PNG, ICO and macOS icon set, all from tessellon.svg.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp tessellon.svg "$out/tessellon.svg"
for size in 16 32 48 64 128 192 256 512 1024; do
  rsvg-convert -w "$size" -h "$size" tessellon.svg -o "$tmp/$size.png"
done
# -strip keeps the files free of timestamps, so a rerun changes nothing.
/usr/bin/convert "$tmp/192.png" -strip "$out/tessellon-192.png"
/usr/bin/convert "$tmp/512.png" -strip "$out/tessellon-512.png"
/usr/bin/convert "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/64.png" "$tmp/256.png" -strip "$out/tessellon.ico"
png2icns "$out/tessellon.icns" "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/128.png" "$tmp/256.png" "$tmp/512.png" "$tmp/1024.png" >/dev/null
echo "assets regenerated in $out"
