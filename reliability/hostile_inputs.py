"""Small files that make a load cost far more than their size, written byte by
byte (no tool, no randomness: the same bytes on every run).

usage: hostile_inputs.py OUTDIR [--max-bytes N] [NAME ...]

writes each named input (default: all) as OUTDIR/NAME.jpg, skipping those
larger than N bytes.  huge_header.py loads them; the ones of a few
kilobytes are also stored in fuzz/regressions/load.

  com-markers    160,000 empty COM segments, then a valid 16x16 grey image:
                 the decoder keeps every saved marker in a singly linked list
                 and walks it to the end for each new one.
  scans-4000     a valid progressive 3072x3072 grey image of 4,000 scans: one
                 DC scan, then 3,999 first AC scans of the whole band, each a
                 few end-of-band runs.  Ah = Al = 0 again and again is what the
                 decoder's progression check expects, so nothing warns; every
                 scan walks all 147,456 blocks.
  empty-scans    a progressive 20000x20000 grey frame with a DC scan and 100
                 AC scans that hold no entropy-coded data: each scan meets the
                 next marker at once and walks 6.25 million zero blocks.
  empty-20000    a baseline 20000x20000 grey frame whose only scan holds no
                 data: the whole coefficient store is made and filled with
                 zeros before the load finds the data missing.
  cmyk-65500     a baseline four-component Adobe (CMYK) frame of 65500x65500
                 with no data: about 100 GB of coefficients.
  zeros-after-eoi  the 16x16 grey image declaring 16384x16384, zeros after
                 its end-of-image marker up to 524,633 bytes: the file's
                 length once passed for scan data.
  zeros-in-scan  the same with the zeros ending its scan, before the marker:
                 there they are Huffman codes, which the decoder would read
                 as valid one-bit codes of a picture of zeros; a sequential
                 block takes two codes at least, which they fall short of.
  arith-268mp    an arithmetic-coded 16384x16384 frame of three components
                 at 4:4:4 (2^28 pixels) whose scan holds no data, zeros
                 after it up to 90,572 bytes: the arithmetic decoder makes
                 zeros of missing data without a warning, so 4.6 GB of
                 coefficients loaded.
  arith-random-25k  the same frame with 25,000 bytes of pseudo-random scan
                 data: the decoder reads them as coefficients, then makes
                 zeros of the rest.
  arith-40000    an arithmetic-coded grey 40000x40000 frame without data.
  arith-scans-100  an arithmetic-coded progressive grey 16000x16000 frame of
                 100 scans without data.
"""
import argparse
import os
import struct
import sys

SOI = b'\xff\xd8'
EOI = b'\xff\xd9'
M_SOF0, M_SOF2, M_DHT, M_SOS, M_DQT, M_APP14, M_COM = 0xC0, 0xC2, 0xC4, 0xDA, 0xDB, 0xEE, 0xFE

# Run lengths of one end-of-band symbol: EOBr with r extra bits covers
# 2^r to 2^(r+1)-1 blocks, r up to 14.
MAX_EOB_RUN = (1 << 15) - 1


def segment(marker, payload):
    return struct.pack('>BBH', 0xFF, marker, len(payload) + 2) + payload


def dqt(slot=0, value=8):
    """A flat 8-bit quantisation table."""
    return segment(M_DQT, struct.pack('B', slot) + struct.pack('B', value) * 64)


def sof(marker, width, height, components):
    """components: (id, h, v, table) for each."""
    payload = struct.pack('>BHHB', 8, height, width, len(components))
    for cid, h, v, table in components:
        payload += struct.pack('BBB', cid, (h << 4) | v, table)
    return segment(marker, payload)


def sos(components, ss=0, se=63, ah=0, al=0):
    """components: (id, dc table, ac table) for each."""
    payload = struct.pack('B', len(components))
    for cid, td, ta in components:
        payload += struct.pack('BB', cid, (td << 4) | ta)
    return segment(M_SOS, payload + struct.pack('BBB', ss, se, (ah << 4) | al))


def adobe(transform):
    """APP14 "Adobe" segment; transform 0 for CMYK, 1 YCbCr, 2 YCCK."""
    return segment(M_APP14, b'Adobe' + struct.pack('>HHHB', 100, 0, 0, transform))


class Huffman(object):
    """A table in which every symbol has the same code length, the shortest
    that leaves the all-ones code unused; symbols[i] gets code i."""

    def __init__(self, symbols):
        self.symbols = list(symbols)
        self.length = 1
        while (1 << self.length) - 1 < len(self.symbols):
            self.length += 1
        self.code = dict((s, i) for i, s in enumerate(self.symbols))

    def dht(self, table_class, slot):
        counts = [0] * 16
        counts[self.length - 1] = len(self.symbols)
        return segment(M_DHT, struct.pack('B', (table_class << 4) | slot) +
                       struct.pack('16B', *counts) + struct.pack('%dB' % len(self.symbols),
                                                                 *self.symbols))


class Bits(object):
    """Entropy-coded bytes: MSB first, 0xFF stuffed, padded with one bits."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.count = 0

    def put(self, value, length):
        self.acc = (self.acc << length) | (value & ((1 << length) - 1))
        self.count += length
        while self.count >= 8:
            self.count -= 8
            byte = (self.acc >> self.count) & 0xFF
            self.out.append(byte)
            if byte == 0xFF:
                self.out.append(0)
        self.acc &= (1 << self.count) - 1

    def symbol(self, table, sym):
        self.put(table.code[sym], table.length)

    def magnitude(self, table, run, value):
        """A (run, size) symbol and the size extra bits of value."""
        size = len(bin(abs(value))) - 2 if value else 0
        self.symbol(table, (run << 4) | size)
        if size:
            self.put(value if value > 0 else value + (1 << size) - 1, size)

    def end_of_band_run(self, table, blocks):
        """End-of-band runs covering exactly this many blocks."""
        while blocks > 0:
            run = min(blocks, MAX_EOB_RUN)
            r = len(bin(run)) - 3
            self.symbol(table, r << 4)
            if r:
                self.put(run - (1 << r), r)
            blocks -= run

    def data(self):
        if self.count:
            self.put((1 << (8 - self.count)) - 1, 8 - self.count)
        return bytes(self.out)


DC_SYMBOLS = range(12)
AC_SYMBOLS = [0x00, 0xF0] + [(run << 4) | size for run in range(16) for size in range(1, 11)]
EOB_SYMBOLS = [r << 4 for r in range(15)]
GREY = [(1, 1, 1, 0)]
GREY_SCAN = [(1, 0, 0)]


def blocks_of(width, height):
    return ((width + 7) // 8) * ((height + 7) // 8)


def small_grey_image(size=16):
    """Tables, frame and scan of a baseline grey image, its blocks a
    diagonal ramp of DC values with a few AC terms (no SOI, no EOI)."""
    dc, ac = Huffman(DC_SYMBOLS), Huffman(AC_SYMBOLS)
    bits = Bits()
    previous = 0
    cols = (size + 7) // 8
    for n in range(blocks_of(size, size)):
        row, col = divmod(n, cols)
        value = 16 * (row + col) - 24
        bits.magnitude(dc, 0, value - previous)
        previous = value
        bits.magnitude(ac, 0, 5 - row)    # zig-zag 1
        bits.magnitude(ac, 1, col - 3)    # zig-zag 3
        bits.symbol(ac, 0x00)
    return (dqt() + sof(M_SOF0, size, size, GREY) + dc.dht(0, 0) + ac.dht(1, 0) +
            sos(GREY_SCAN) + bits.data())


def com_markers(count=160000):
    return SOI + segment(M_COM, b'') * count + small_grey_image() + EOI


def many_scans(scans=4000, width=3072, height=3072):
    dc, eob = Huffman([0]), Huffman(EOB_SYMBOLS)
    blocks = blocks_of(width, height)
    out = [SOI, dqt(), sof(M_SOF2, width, height, GREY), dc.dht(0, 0), eob.dht(1, 0),
           sos(GREY_SCAN, 0, 0)]
    bits = Bits()
    for _ in range(blocks):
        bits.symbol(dc, 0)
    out.append(bits.data())
    bits = Bits()
    bits.end_of_band_run(eob, blocks)
    ac_scan = sos(GREY_SCAN, 1, 63) + bits.data()
    out.extend([ac_scan] * (scans - 1))
    out.append(EOI)
    return b''.join(out)


def empty_scans(scans=100, width=20000, height=20000):
    dc, eob = Huffman([0]), Huffman(EOB_SYMBOLS)
    return b''.join([SOI, dqt(), sof(M_SOF2, width, height, GREY), dc.dht(0, 0),
                     eob.dht(1, 0), sos(GREY_SCAN, 0, 0)] +
                    [sos(GREY_SCAN, 1, 63)] * scans + [EOI])


def empty_baseline(width=20000, height=20000):
    dc, ac = Huffman([0]), Huffman([0])
    return SOI + dqt() + sof(M_SOF0, width, height, GREY) + dc.dht(0, 0) + ac.dht(1, 0) + \
        sos(GREY_SCAN) + EOI


def cmyk_empty(width=65500, height=65500):
    dc, ac = Huffman([0]), Huffman([0])
    ids = range(1, 5)
    return SOI + adobe(0) + dqt() + sof(M_SOF0, width, height, [(c, 1, 1, 0) for c in ids]) + \
        dc.dht(0, 0) + ac.dht(1, 0) + sos([(c, 0, 0) for c in ids]) + EOI


M_SOF9, M_SOF10 = 0xC9, 0xCA


def declared_grey_image(width, height):
    """The 16x16 grey image with its frame header declaring width x
    height."""
    image = small_grey_image()
    at = image.index(b'\xff\xc0') + 5
    return image[:at] + struct.pack('>HH', height, width) + image[at + 4:]


def zeros_after_eoi(width=16384, height=16384, size=524633):
    data = SOI + declared_grey_image(width, height) + EOI
    return data + b'\0' * (size - len(data))


def zeros_in_scan(width=16384, height=16384, size=524633):
    data = SOI + declared_grey_image(width, height)
    return data + b'\0' * (size - len(data) - len(EOI)) + EOI


def arith_empty(marker, width, height, components, scans=1):
    """An arithmetic-coded frame whose scans hold no data: the first of all
    components, the others (progressive) AC scans of the first."""
    ids = range(1, len(components) + 1)
    first = sos([(c, 0, 0) for c in ids], 0, 0 if scans > 1 else 63)
    return b''.join([SOI, dqt(), sof(marker, width, height, components), first] +
                    [sos([(1, 0, 0)], 1, 63)] * (scans - 1) + [EOI])


COLOUR_444 = [(c, 1, 1, 0) for c in (1, 2, 3)]


def arith_268mp(size=90572):
    data = arith_empty(M_SOF9, 16384, 16384, COLOUR_444)
    return data + b'\0' * (size - len(data))


def pseudo_random_bytes(count, seed=88172645463325252):
    """xorshift64 bytes, 0xFF made 0xFE so that no marker starts among them."""
    out = bytearray()
    x = seed
    mask = (1 << 64) - 1
    while len(out) < count:
        x ^= (x << 13) & mask
        x ^= x >> 7
        x ^= (x << 17) & mask
        out.append(min(x & 0xFF, 0xFE))
    return bytes(out)


def arith_random(size=25000, width=16384, height=16384):
    """An arithmetic-coded frame at 4:4:4 whose one scan is size bytes of
    pseudo-random data."""
    ids = (1, 2, 3)
    return b''.join([SOI, dqt(), sof(M_SOF9, width, height, COLOUR_444),
                     sos([(c, 0, 0) for c in ids]), pseudo_random_bytes(size), EOI])


# name -> (maker, what it is)
INPUTS = [
    ('com-markers', com_markers, '160,000 empty COM markers, then a 16x16 image'),
    ('scans-4000', many_scans, 'progressive 3072x3072, 4,000 valid scans'),
    ('empty-scans', empty_scans, 'progressive 20000x20000, 101 scans without data'),
    ('empty-20000', empty_baseline, 'baseline 20000x20000, scan without data'),
    ('cmyk-65500', cmyk_empty, 'Adobe CMYK 65500x65500, scan without data'),
    ('zeros-after-eoi', zeros_after_eoi, '16x16 declaring 16384x16384, zeros after the end'),
    ('zeros-in-scan', zeros_in_scan, '16x16 declaring 16384x16384, zeros ending the scan'),
    ('arith-268mp', arith_268mp, 'arithmetic 16384x16384 4:4:4, no data, zeros after the end'),
    ('arith-random-25k', arith_random,
     'arithmetic 16384x16384 4:4:4, 25,000 bytes of pseudo-random scan data'),
    ('arith-40000', lambda: arith_empty(M_SOF9, 40000, 40000, GREY),
     'arithmetic grey 40000x40000, no data'),
    ('arith-scans-100', lambda: arith_empty(M_SOF10, 16000, 16000, GREY, 100),
     'arithmetic progressive 16000x16000, 100 scans without data'),
]


def make(name):
    return dict((n, m) for n, m, _ in INPUTS)[name]()


def main(argv):
    parser = argparse.ArgumentParser(
        usage='hostile_inputs.py OUTDIR [--max-bytes N] [NAME ...]',
        description=__doc__.split('\n\n')[0])
    parser.add_argument('outdir', metavar='OUTDIR', help='the folder the inputs are written to')
    parser.add_argument('--max-bytes', type=int, metavar='N', help='skip inputs larger than N bytes')
    parser.add_argument('names', nargs='*', metavar='NAME',
                        help='inputs to write (default: all): ' + ', '.join(n for n, _, _ in INPUTS))
    args = parser.parse_args(argv)
    unknown = [n for n in args.names if n not in [i[0] for i in INPUTS]]
    if unknown:
        parser.error('no input named %s' % ', '.join(unknown))
    outdir, max_bytes, names = args.outdir, args.max_bytes, args.names
    if not os.path.isdir(outdir):
        os.makedirs(outdir)
    for name, maker, what in INPUTS:
        if names and name not in names:
            continue
        data = maker()
        if max_bytes is not None and len(data) > max_bytes:
            continue
        with open(os.path.join(outdir, name + '.jpg'), 'wb') as f:
            f.write(data)
        print('%-16s %8d bytes  %s' % (name, len(data), what))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
