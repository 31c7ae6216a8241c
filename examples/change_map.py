"""Draws where a stego file's coefficients differ from its cover's.

    python examples/change_map.py [--decoder auto|to_pixels|djpeg|none] [--palette]
                                  [--counts COUNTS.txt] COVER.jpg STEGO.jpg OUT.png

The map counts, for every 8x8 block of the luminance component, how many of
its 64 quantised coefficients changed; it is drawn as a heat map beside the
decoded cover and saved as a PNG (matplotlib, Agg backend).  The cover is
decoded to pixels in memory by the module itself (`to_pixels()`), or through
the codec's djpeg over pipes from its `tobytes()` JPEG (found in
VANTREL_JPEG_TOOLS, the checkout's deps/libjpeg8/prefix/bin or on PATH);
with none, the map is drawn alone.  --decoder picks one of these ways, --counts also writes the
map's counts as text, one row of blocks a line, and --palette writes a
256-colour PNG through Pillow (a third of the size for a grainy picture).  Both files must have the
same luminance block grid.
"""
from __future__ import print_function

import argparse
import io
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

try:
    import vantrel
except ImportError:  # run from a checkout, with the module built in place
    sys.path.insert(0, ROOT)
    import vantrel


def change_counts(cover, stego, component=0):
    """Changed coefficients per block of one component: an int array of
    (block rows, block columns)."""
    a, b = cover.coef_arrays[component], stego.coef_arrays[component]
    if a.shape != b.shape:
        raise ValueError('component %d has blocks %dx%d in the cover and %dx%d in the stego file'
                         % (component, a.shape[1] // 8, a.shape[0] // 8,
                            b.shape[1] // 8, b.shape[0] // 8))
    rows, cols = a.shape[0] // 8, a.shape[1] // 8
    return (a != b).reshape(rows, 8, cols, 8).sum(axis=(1, 3))


# --- decoding the cover -------------------------------------------------

def decode_to_pixels(cover):
    pixels = cover.to_pixels()
    if pixels.ndim == 3 and pixels.shape[2] == 4:
        # CMYK as an Adobe file holds it (inverted): RGB is each of C, M, Y
        # times K, as djpeg shows it.
        pixels = (pixels[:, :, :3] * (pixels[:, :, 3:] / 255.0) + 0.5).astype(np.uint8)
    return pixels


def djpeg_path():
    candidates = [os.environ.get('VANTREL_JPEG_TOOLS'),
                  os.path.join(ROOT, 'deps', 'libjpeg8', 'prefix', 'bin')]
    candidates += os.environ.get('PATH', '').split(os.pathsep)
    for folder in candidates:
        if folder and os.access(os.path.join(folder, 'djpeg'), os.X_OK):
            return os.path.join(folder, 'djpeg')
    return None


def read_pnm(data):
    """Pixels of a binary PGM or PPM with 8-bit samples."""
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b'#':
            pos = data.index(b'\n', pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic not in (b'P5', b'P6') or maxval > 255:
        raise ValueError('djpeg gave an unexpected %r picture' % magic)
    channels = 3 if magic == b'P6' else 1
    pixels = np.frombuffer(data, np.uint8, width * height * channels, pos + 1)
    return pixels.reshape((height, width, 3) if channels == 3 else (height, width))


def decode_djpeg(cover):
    jpeg = cover.tobytes()
    djpeg = djpeg_path()
    if djpeg is None:
        raise OSError('no djpeg found')
    proc = subprocess.Popen([djpeg, '-pnm'], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    out, err = proc.communicate(jpeg)
    if proc.returncode != 0:
        raise OSError('djpeg failed: %s' % err.decode('utf-8', 'replace').strip())
    return read_pnm(out)


DECODERS = [('to_pixels', decode_to_pixels), ('djpeg', decode_djpeg)]


def decode(cover, choice):
    """(pixels or None, name of the way that decoded them)."""
    if choice == 'none':
        return None, 'none'
    for name, fn in DECODERS:
        if choice not in ('auto', name):
            continue
        try:
            return fn(cover), name
        except (ImportError, OSError, ValueError) as e:
            if choice != 'auto':
                raise SystemExit('change_map: cannot decode with %s: %s' % (name, e))
    return None, 'none'


# --- drawing ----------------------------------------------------------------

def draw(counts, pixels, cover, title, out, palette=False):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    # Blocks of the luminance in picture pixels: a component sampled below
    # the largest factor covers more pixels per block.
    info = cover.comp_info
    hmax = max(c['h_samp_factor'] for c in info)
    vmax = max(c['v_samp_factor'] for c in info)
    sx = 8.0 * hmax / info[0]['h_samp_factor']
    sy = 8.0 * vmax / info[0]['v_samp_factor']
    width, height = cover.image_width, cover.image_height

    # Panels of the picture's shape, the longer side 3.2 inches; sizes in
    # inches, placed from the bottom left.
    side = 3.2
    pw, ph = (side, side * height / width) if width >= height else (side * width / height, side)
    margin, gap, bar, top = 0.15, 0.25, 0.12, 0.75
    panels = 1 if pixels is None else 2
    fw = margin + panels * pw + (panels - 1) * gap + 0.1 + bar + 0.45
    left = max(0.0, (4.2 - fw) / 2)     # room for the title over a narrow map
    fw += 2 * left
    fh = margin + ph + top
    fig = Figure(figsize=(fw, fh), dpi=100)
    FigureCanvasAgg(fig)

    def box(x, w):
        return [(left + x) / fw, margin / fh, w / fw, ph / fh]

    axes = [fig.add_axes(box(margin + n * (pw + gap), pw)) for n in range(panels)]
    if pixels is not None:
        cmap = 'gray' if pixels.ndim == 2 else None
        axes[0].imshow(pixels, cmap=cmap, vmin=0, vmax=255, extent=(0, width, height, 0),
                       interpolation='nearest')
        axes[0].set_title('cover', fontsize=9)
    heat = axes[-1].imshow(counts, cmap='magma', vmin=0, vmax=max(int(counts.max()), 1),
                           extent=(0, counts.shape[1] * sx, counts.shape[0] * sy, 0),
                           interpolation='nearest')
    axes[-1].set_title('changed coefficients per 8x8 block', fontsize=9)
    for ax in axes:
        ax.set_xlim(0, width)
        ax.set_ylim(height, 0)
        ax.set_xticks([])
        ax.set_yticks([])
    cax = fig.add_axes(box(margin + panels * pw + (panels - 1) * gap + 0.1, bar))
    fig.colorbar(heat, cax=cax, ticks=MaxNLocator(integer=True))
    cax.tick_params(labelsize=8)
    fig.suptitle(title, fontsize=9, y=1 - 0.08 / fh)
    if not palette:
        fig.savefig(out, format='png')
        return
    # 256 colours: a third of the size for a picture with grain.
    from PIL import Image
    full = io.BytesIO()
    fig.savefig(full, format='png')
    full.seek(0)
    Image.open(full).convert('RGB').quantize(256).save(out, format='PNG', optimize=True)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('cover')
    parser.add_argument('stego')
    parser.add_argument('out')
    parser.add_argument('--decoder', choices=['auto', 'to_pixels', 'djpeg', 'none'],
                        default='auto')
    parser.add_argument('--counts', help='also write the counts as text here')
    parser.add_argument('--palette', action='store_true',
                        help='write a 256-colour PNG (needs Pillow)')
    args = parser.parse_args(argv)
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise SystemExit('change_map: matplotlib is needed to draw the map')

    cover, stego = vantrel.Tesslin(args.cover), vantrel.Tesslin(args.stego)
    try:
        counts = change_counts(cover, stego)
    except ValueError as e:
        raise SystemExit('change_map: %s' % e)
    others = sum(int((a != b).sum()) for a, b in zip(cover.coef_arrays[1:],
                                                      stego.coef_arrays[1:])
                 if a.shape == b.shape)
    pixels, decoder = decode(cover, args.decoder)
    total, touched = int(counts.sum()), int((counts > 0).sum())
    title = ('%s -> %s\n%d luminance coefficients changed in %d of %d blocks'
             % (os.path.basename(args.cover), os.path.basename(args.stego), total, touched,
                counts.size))
    draw(counts, pixels, cover, title, args.out, args.palette)
    if args.counts:
        np.savetxt(args.counts, counts, fmt='%d')
    print('%s; at most %d in a block; %d changed in the other components; cover decoded by %s;'
          ' %s' % (title.replace('\n', ': '), counts.max(), others, decoder, args.out))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
