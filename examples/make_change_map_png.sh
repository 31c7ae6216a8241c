#!/bin/sh
# Remakes examples/change_map.png, the picture docs/tour.md shows: a 256x192
# cover made by the benchmark's picture generator, a message hidden in it by
# embed_lsb.py, and the change map of the two, as a 256-colour PNG.
#
#   sh examples/make_change_map_png.sh       (PYTHON=... picks the interpreter)
#
# Needs the module built in place, and matplotlib and Pillow.
set -e
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
make -s build/native/bench_gen_image
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
build/native/bench_gen_image "$tmp/cover.jpg" 256 192 baseline
message=''
for i in 1 2 3 4; do
    message="${message}Every carrier is an AC coefficient of magnitude two or more; each one holds a bit in the lowest bit of its magnitude. "
done
"$PYTHON" examples/embed_lsb.py "$tmp/cover.jpg" "$message" "$tmp/stego.jpg"
"$PYTHON" examples/change_map.py --palette "$tmp/cover.jpg" "$tmp/stego.jpg" examples/change_map.png
