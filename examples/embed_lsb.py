"""Hides a message in the least significant bits of a JPEG's luminance
coefficients, and reads it back.

    python examples/embed_lsb.py COVER.jpg MESSAGE STEGO.jpg
    python examples/embed_lsb.py --extract STEGO.jpg

The carriers are the AC coefficients of the luminance component whose
magnitude is 2 or more, taken block by block in raster order and, inside a
block, in natural order (DC first, then the AC positions row by row).  Each
carries one bit in the lowest bit of its magnitude; the sign is kept, and a
magnitude of 2 or more stays 2 or more, so the reader finds the same
carriers in the stego file.  The message goes in as a 4-byte big-endian
length and its bytes (MESSAGE as UTF-8 text, or the contents of the file
@NAME).  This is the embedding of the block-view tour (docs/tour.md), done
over the whole coefficient array at once, and saved with `save`.

An LSB embedding like this one changes about half of the carriers it uses,
and uses them from the top of the picture: examples/change_map.py shows
where.
"""
from __future__ import print_function

import os
import struct
import sys

import numpy as np

try:
    import vantrel
except ImportError:  # run from a checkout, with the module built in place
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    import vantrel


def blocks_of(mosaic):
    """The mosaic's 8x8 blocks as rows of 64 (raster order of blocks,
    natural order inside each); a view when the array allows it."""
    rows, cols = mosaic.shape[0] // 8, mosaic.shape[1] // 8
    return mosaic.reshape(rows, 8, cols, 8).swapaxes(1, 2).reshape(rows * cols, 64)


def carriers(blocks):
    """Boolean mask of the carrier positions, the shape of blocks."""
    mask = np.abs(blocks) >= 2
    mask[:, 0] = False                      # DC never carries
    return mask


def to_bits(payload):
    framed = struct.pack('>I', len(payload)) + payload
    return np.unpackbits(np.frombuffer(framed, np.uint8)).astype(np.int32)


def embed(image, payload):
    """Writes payload into image.coef_arrays[0]; returns the number of
    carriers used and the number of coefficients changed.  Raises
    ValueError when the picture has too few carriers."""
    luma = image.coef_arrays[0]
    blocks = blocks_of(luma).astype(np.int32)
    mask = carriers(blocks)
    bits = to_bits(payload)
    capacity = int(mask.sum())
    if len(bits) > capacity:
        raise ValueError('the message needs %d carriers, the picture has %d (%d bytes of message)'
                         % (len(bits), capacity, max(capacity // 8 - 4, 0)))
    rows, cols = np.nonzero(mask)
    rows, cols = rows[:len(bits)], cols[:len(bits)]
    values = blocks[rows, cols]
    new = np.sign(values) * ((np.abs(values) & ~1) | bits)
    changed = int((new != values).sum())
    blocks[rows, cols] = new
    h, w = luma.shape
    luma[...] = blocks.reshape(h // 8, w // 8, 8, 8).swapaxes(1, 2).reshape(h, w)
    return len(bits), changed


def extract(image):
    """The message hidden by embed, as bytes."""
    blocks = blocks_of(image.coef_arrays[0])
    bits = (np.abs(blocks[carriers(blocks)]) & 1).astype(np.uint8)
    if len(bits) < 32:
        raise ValueError('no message: too few carriers')
    length = struct.unpack('>I', np.packbits(bits[:32]).tobytes())[0]
    if 32 + 8 * length > len(bits):
        raise ValueError('no message: a length of %d bytes does not fit' % length)
    return np.packbits(bits[32:32 + 8 * length]).tobytes()


def message_bytes(arg):
    if arg.startswith('@'):
        with open(arg[1:], 'rb') as f:
            return f.read()
    return arg if isinstance(arg, bytes) else arg.encode('utf-8')


def main(argv):
    if len(argv) == 2 and argv[0] == '--extract':
        payload = extract(vantrel.Tesslin(argv[1]))
        out = getattr(sys.stdout, 'buffer', sys.stdout)
        out.write(payload + b'\n')
        return 0
    if len(argv) != 3:
        sys.stderr.write(__doc__.split('\n\n')[1] + '\n')
        return 2
    cover, message, stego = argv
    image = vantrel.Tesslin(cover)
    payload = message_bytes(message)
    try:
        used, changed = embed(image, payload)
    except ValueError as e:
        sys.stderr.write('embed_lsb: %s\n' % e)
        return 1
    image.save(stego)
    print('%d bytes hidden in %d carriers, %d coefficients changed: %s'
          % (len(payload), used, changed, stego))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
