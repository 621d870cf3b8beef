#!/bin/sh
# SPDX-License-Identifier: MIT
# Renders the pictures from src/*.svg. Run it by hand after changing a source and commit
# the results: the build uses the committed files and needs neither tool.
# Needs rsvg-convert (librsvg2-bin) and ImageMagick's convert.
set -eu
cd "$(dirname "$0")"

# name size: the resource collection's pictures, at the sizes the form was laid out with
render() {
    rsvg-convert --width "$2" --height "$2" "src/$1.svg" -o "$1.png.tmp"
    # 8-bit RGBA whatever the renderer picked, without text chunks or times, so a
    # re-render of an unchanged source gives the same bytes
    convert "$1.png.tmp" -strip PNG32:"$3"
    rm -f "$1.png.tmp"
}
render kfilereplace 48 kfilereplace.png
render emblem-mail 32 emblem-mail.png
render smb4k 64 smb4k.png
render kepas 64 kepas.png
render folder 32 folder.png
render gtk-cancel 32 gtk-cancel.png
render document-new 32 document-new.png

# The program icon as an .ico: one 32 x 32 image of 32 bits per pixel, the picture of smb4k.png.
render smb4k 32 smb4k-32.png
convert smb4k-32.png -define icon:auto-resize=32 -depth 8 smb4k.ico
rm -f smb4k-32.png

# The desktop's icon theme (hicolor) in the usual sizes; 64 x 64 is smb4k.png itself.
mkdir -p desktop
for size in 16 24 32 48 128 256; do
    render smb4k "$size" "desktop/ferrik-$size.png"
done
