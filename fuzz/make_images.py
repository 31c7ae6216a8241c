"""Makes the small JPEG images that the fuzz targets start from.

    python fuzz/make_images.py OUTDIR TOOLSDIR     (Python 2.7 or 3)

Every image is a deterministic synthetic picture a few blocks wide, encoded
by the codec's own cjpeg (and given comments by wrjpgcom) in one of the
layouts that the module has to handle: grayscale, the usual chroma
subsamplings, unusual sampling factors, progressive, arithmetic coding,
restart intervals, 16-bit quantisation tables, comments, RGB, and
four-component CMYK and YCCK files written by the module itself from a
colour image.  The images are small so that a fuzz iteration stays fast.
"""
import argparse
import os
import subprocess
import sys

# name, width, height, channels, cjpeg options
CJPEG_IMAGES = [
    ('gray_16x16.jpg', 16, 16, 1, ['-quality', '75']),
    ('gray_q1_16bit.jpg', 16, 16, 1, ['-quality', '1']),
    ('ycc420_17x17.jpg', 17, 17, 3, []),
    ('ycc444_16x8.jpg', 16, 8, 3, ['-sample', '1x1']),
    ('ycc422_24x16.jpg', 24, 16, 3, ['-sample', '2x1']),
    ('ycc_1x2_16x24.jpg', 16, 24, 3, ['-sample', '1x2']),
    ('ycc_mixed_32x32.jpg', 32, 32, 3, ['-sample', '2x2,1x2,2x1']),
    ('progressive_24x24.jpg', 24, 24, 3, ['-progressive']),
    ('arithmetic_16x16.jpg', 16, 16, 3, ['-arithmetic']),
    ('arith_progressive_16x16.jpg', 16, 16, 3, ['-arithmetic', '-progressive']),
    ('restart_32x16.jpg', 32, 16, 3, ['-restart', '1B']),
    ('rgb_16x16.jpg', 16, 16, 3, ['-rgb']),
    ('gray_progressive_24x8.jpg', 24, 8, 1, ['-progressive', '-quality', '95']),
]

# name, source image, comments
COMMENTED_IMAGES = [
    ('comments_24x24.jpg', 'progressive_24x24.jpg', [b'first comment', b'nul\x00inside', b'']),
]

# name, source image, colour space code (CMYK 4, YCCK 5)
FOUR_COMPONENT_IMAGES = [
    ('cmyk_16x16.jpg', 'ycc444_16x8.jpg', 4),
    ('ycck_16x16.jpg', 'ycc444_16x8.jpg', 5),
]


def image_names():
    """Every image's name, in the order in which the save fuzz target
    numbers them.  Add new images to the end of the last list, so that
    stored inputs keep their meaning."""
    return ([entry[0] for entry in CJPEG_IMAGES] + [entry[0] for entry in COMMENTED_IMAGES] +
            [entry[0] for entry in FOUR_COMPONENT_IMAGES])


def picture(width, height, channels):
    """A textured picture, so that blocks carry AC coefficients."""
    out = bytearray()
    for y in range(height):
        for x in range(width):
            for c in range(channels):
                v = (x * 37 + y * 91 + c * 53 + (x * y) % 29 * 7) % 256
                out.append(v)
    magic = 'P5' if channels == 1 else 'P6'
    header = '%s\n%d %d\n255\n' % (magic, width, height)
    return header.encode('ascii') + bytes(out)


def cjpeg_images(outdir, tools):
    pnm = os.path.join(outdir, 'picture.pnm')
    for name, width, height, channels, options in CJPEG_IMAGES:
        with open(pnm, 'wb') as f:
            f.write(picture(width, height, channels))
        subprocess.check_call([os.path.join(tools, 'cjpeg')] + options +
                              ['-outfile', os.path.join(outdir, name), pnm])
    os.unlink(pnm)


def commented_images(outdir, tools):
    for name, source, comments in COMMENTED_IMAGES:
        data = open(os.path.join(outdir, source), 'rb').read()
        for text in comments:
            # wrjpgcom stops a -comment argument at a NUL byte: feed the text
            # through a file instead.
            cfile = os.path.join(outdir, 'comment.txt')
            with open(cfile, 'wb') as f:
                f.write(text)
            proc = subprocess.Popen([os.path.join(tools, 'wrjpgcom'), '-cfile', cfile],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            data, _ = proc.communicate(data)
            assert proc.returncode == 0, 'wrjpgcom failed'
            os.unlink(cfile)
        with open(os.path.join(outdir, name), 'wb') as f:
            f.write(data)


def four_component_images(outdir):
    """Adds a fourth component to a 1x1-sampled colour image and saves it."""
    import vantrel
    for name, source, space in FOUR_COMPONENT_IMAGES:
        img = vantrel.Tesslin(os.path.join(outdir, source))
        extra = dict(img.comp_info[0])
        extra['component_id'] = 4
        img.comp_info = img.comp_info + [extra]
        img.coef_arrays = img.coef_arrays + [img.coef_arrays[0].copy()]
        img.jpeg_components = img.image_components = 4
        img.jpeg_color_space = img.image_color_space = space
        img.save(os.path.join(outdir, name))


def main(argv):
    parser = argparse.ArgumentParser(usage='make_images.py OUTDIR TOOLSDIR',
                                     description=__doc__.split('\n\n')[0])
    parser.add_argument('outdir', metavar='OUTDIR', help='the folder the images go to')
    parser.add_argument('tools', metavar='TOOLSDIR', help="the folder of the codec's cjpeg and wrjpgcom")
    args = parser.parse_args(argv)
    outdir, tools = args.outdir, args.tools
    # Made in a directory of this process's own and moved into place one by
    # one, so that a run beside it never sees a half-written image.
    work = os.path.join(outdir, '.making-%d' % os.getpid())
    os.makedirs(work)
    cjpeg_images(work, tools)
    commented_images(work, tools)
    four_component_images(work)
    for name in image_names():
        os.rename(os.path.join(work, name), os.path.join(outdir, name))
    os.rmdir(work)


if __name__ == '__main__':
    main(sys.argv[1:])
