"""Pixels in and out: to_pixels and Jto_pixels against the codec's djpeg,
spatial against a numpy inverse DCT, from_pixels against cjpeg, and
from_coefficients."""
import io
import os
import subprocess
import threading

import numpy as np
import pytest

import vantrel
from helpers import PY2, assert_io_error, blank, fixture, tool

Tesslin = vantrel.Tesslin


# --- pictures and the codec's tools ----------------------------------------

def picture(height, width, channels=3, seed=0):
    """A deterministic picture with smooth shading, edges and grain."""
    y, x = np.mgrid[0:height, 0:width].astype(float)
    rng = np.random.RandomState(seed)
    planes = []
    for c in range(channels):
        shade = 128 + 90 * np.sin(x / (5.0 + c) + y / 7.0) * np.cos(y / (9.0 - c))
        edge = np.where((x + 2 * y) % 23 < 11, 40.0, -40.0)
        planes.append(shade + edge + rng.normal(0, 12, (height, width)))
    out = np.clip(np.dstack(planes), 0, 255).astype(np.uint8)
    return out[:, :, 0] if channels == 1 else out


def pnm(pixels):
    kind = b'P5' if pixels.ndim == 2 else b'P6'
    return b'%s\n%d %d\n255\n' % (kind, pixels.shape[1], pixels.shape[0]) + pixels.tobytes()


def read_pnm(data):
    magic, width, height = data.split(None, 3)[:3]
    channels = 3 if magic == b'P6' else 1
    size = int(width) * int(height) * channels
    values = np.frombuffer(data[len(data) - size:], np.uint8)
    return values.reshape((int(height), int(width), 3) if channels == 3 else (int(height), int(width)))


def run_tool(name, args, data):
    proc = subprocess.Popen([tool(name)] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    out, err = proc.communicate(data)
    assert proc.returncode == 0, err
    return out


def cjpeg(pixels, args):
    return run_tool('cjpeg', args, pnm(pixels))


def djpeg(jpeg, args=()):
    return read_pnm(run_tool('djpeg', list(args), jpeg))


def cmyk_as_djpeg_writes_it(cmyk):
    """djpeg writes a CMYK picture as RGB, each channel times K / 255."""
    c = cmyk.astype(float)
    return (c[:, :, :3] * c[:, :, 3:] / 255.0 + 0.5).astype(np.uint8)


# --- the sources ---------------------------------------------------------------

CJPEG_SOURCES = {
    'ycc422': (picture(40, 48), ['-sample', '2x1']),
    'restarts': (picture(40, 48), ['-restart', '1', '-sample', '2x2']),
    'size_1x1': (picture(1, 1), []),
    'size_17x9': (picture(9, 17), []),
}
FIXTURE_SOURCES = {'grey': 'gray_100x75.jpg', 'ycc420': 'ycc420_odd_rows.jpg',
                   'ycc444': 'ycc444.jpg', 'cmyk': 'adobe_cmyk.jpg', 'ycck': 'adobe_ycck.jpg',
                   'progressive': 'progressive.jpg', 'rgb': 'rgb_coded.jpg'}
SOURCES = sorted(FIXTURE_SOURCES) + sorted(CJPEG_SOURCES)


@pytest.fixture(scope='module')
def sources():
    """Each source's JPEG bytes."""
    made = {}
    for name, path in FIXTURE_SOURCES.items():
        with open(fixture(path), 'rb') as f:
            made[name] = f.read()
    for name, (pixels, args) in CJPEG_SOURCES.items():
        made[name] = cjpeg(pixels, args)
    return made


DCT = [('islow', 'int'), ('ifast', 'fast'), ('float', 'float')]


@pytest.mark.parametrize('name', SOURCES)
def test_to_pixels_equals_djpeg_of_tobytes(name, sources):
    im = Tesslin(data=sources[name])
    jpeg = im.tobytes()
    for method, option in DCT:
        for fancy in (True, False):
            args = ['-dct', option] + ([] if fancy else ['-nosmooth'])
            got = im.to_pixels(dct_method=method, fancy_upsampling=fancy)
            assert got.dtype == np.uint8 and got.flags['C_CONTIGUOUS']
            expected = djpeg(jpeg, args)
            if im.jpeg_components == 4:
                assert got.shape == expected.shape[:2] + (4,)
                got = cmyk_as_djpeg_writes_it(got)
            assert got.shape == expected.shape, (method, fancy)
            assert (got == expected).all(), (method, fancy)
            # The block store holds the same coefficients.
            assert (im.Jto_pixels(dct_method=method, fancy_upsampling=fancy) ==
                    im.to_pixels(dct_method=method, fancy_upsampling=fancy)).all()


@pytest.mark.parametrize('name, colour, args', [
    ('ycc420', 'gray', ['-grayscale']),
    ('progressive', 'gray', ['-grayscale']),
    ('grey', 'rgb', ['-rgb']),
    ('rgb', 'gray', ['-grayscale']),
    ('ycc444', 'rgb', []),
])
def test_colour_choices_match_djpeg(name, colour, args, sources):
    im = Tesslin(data=sources[name])
    assert (im.to_pixels(colour=colour) == djpeg(im.tobytes(), args)).all()


def test_ycbcr_gives_the_decoded_components(sources):
    im = Tesslin(data=sources['ycc420'])
    ycc = im.to_pixels(colour='ycbcr')
    assert ycc.shape == (im.image_height, im.image_width, 3)
    assert (ycc[:, :, 0] == im.to_pixels(colour='gray')).all()
    assert not (ycc == im.to_pixels()).all()


def test_the_decoding_follows_edits(sources):
    im = Tesslin(data=sources['ycc420'])
    before = im.to_pixels()
    # Edits that keep the pixels in range, where every build of the codec
    # (with or without its vector code) decodes alike.
    im.coef_arrays[0][8:10, 0:2] += 7
    im.quant_tables[1] = im.quant_tables[1] + 2
    after = im.to_pixels()
    assert (after != before).any()
    assert (after == djpeg(im.tobytes())).all()
    # The block store keeps the loaded blocks until it is changed itself.
    assert (im.Jto_pixels() == before).all()
    block = bytearray(np.array([20, -3, 2] + [0] * 5 + [4] + [0] * 55, '<i2').tobytes())
    im.Jsetblock(1, 1, 0, block)
    assert (im.Jto_pixels() == djpeg(im.Jtobytes())).all()


# The default decoding works on the coefficients directly; every sampling
# and colour space, and the edges of odd sizes, must come out as the codec's.
SAMPLED = [
    # (height, width, cjpeg options, colour, djpeg options)
    (23, 37, ['-sample', '1x1'], 'auto', []),
    (23, 37, ['-sample', '2x1'], 'auto', []),          # the width's triangle filter
    (23, 37, ['-sample', '1x2'], 'auto', []),          # the height's
    (23, 37, ['-sample', '2x2'], 'auto', []),          # both
    (29, 35, ['-sample', '4x1'], 'auto', []),          # replication
    (29, 35, ['-sample', '1x4'], 'auto', []),
    (29, 35, ['-sample', '4x2'], 'auto', []),          # doubled from 2x1 chroma: both filters
    (29, 35, ['-sample', '2x4'], 'auto', []),
    (29, 35, ['-sample', '3x1'], 'auto', []),
    (29, 35, ['-sample', '3x2'], 'auto', []),
    (33, 41, ['-sample', '1x3'], 'auto', []),
    (19, 27, ['-sample', '1x1,2x2,2x2'], 'auto', []),  # luminance upsampled
    (19, 27, ['-sample', '2x1,1x2,1x1'], 'auto', []),  # a method for each component
    (7, 3, ['-sample', '2x2'], 'auto', []),            # chroma two samples wide: replicated
    (5, 4, ['-sample', '2x1'], 'auto', []),
    (9, 5, ['-sample', '2x2'], 'auto', []),            # three wide: filtered
    (1, 1, ['-sample', '2x2'], 'auto', []),
    (23, 37, ['-sample', '2x2'], 'gray', ['-grayscale']),
    (23, 37, ['-sample', '2x2', '-progressive'], 'auto', []),
    (23, 37, ['-grayscale'], 'auto', []),
    (23, 37, ['-grayscale'], 'rgb', ['-rgb']),
    (23, 37, ['-rgb', '-sample', '2x1'], 'auto', []),
    (23, 37, ['-rgb'], 'gray', ['-grayscale']),
]


@pytest.mark.parametrize('height, width, options, colour, args', SAMPLED)
def test_the_default_decoding_equals_the_codecs(height, width, options, colour, args):
    jpeg = cjpeg(picture(height, width, seed=height), ['-quality', '90'] + options)
    im = Tesslin(data=jpeg)
    expected = djpeg(jpeg, args)
    assert (im.to_pixels(colour=colour) == expected).all()
    assert (im.Jto_pixels(colour=colour) == expected).all()


def four_components(space):
    """A 4:2:0 YCCK or CMYK object with a full-size fourth component."""
    im = Tesslin(data=cjpeg(picture(21, 30, seed=4), ['-sample', '2x2']))
    arrays = im.coef_arrays + [im.coef_arrays[0][:, ::-1].copy()]
    info = [dict(im.comp_info[c]) for c in range(3)] + [dict(im.comp_info[0], component_id=4)]
    return Tesslin.from_coefficients(arrays, im.quant_tables, comp_info=info,
                                     jpeg_color_space=space, image_width=30, image_height=21)


@pytest.mark.parametrize('space', [vantrel.JCS_CMYK, vantrel.JCS_YCCK])
def test_four_components_decode_as_the_codec_does(space):
    im = four_components(space)
    expected = djpeg(im.tobytes())
    assert (cmyk_as_djpeg_writes_it(im.to_pixels()) == expected).all()
    assert (cmyk_as_djpeg_writes_it(im.Jto_pixels()) == expected).all()


def set_every_block(im, component, row, col, targets):
    """Coefficient (row, col) of every block of a component, so that its
    dequantised values are the targets in turn (rounded towards zero)."""
    step = int(im.quant_tables[im.comp_info[component]['quant_tbl_no']][row, col])
    blocks = im.coef_arrays[component][row::8, col::8]
    values = [int(t / float(step)) for t in targets]
    blocks[...] = np.resize(values, blocks.size).reshape(blocks.shape)


def test_clipped_samples_are_upsampled_as_the_codec_does():
    im = Tesslin(data=cjpeg(picture(27, 45, seed=9), ['-sample', '2x2']))
    set_every_block(im, 0, 0, 0, [-1500, 1500, -700, 1600])
    set_every_block(im, 1, 0, 1, [-900, 900])
    set_every_block(im, 2, 1, 1, [800, -800])
    assert (im.to_pixels() == djpeg(im.tobytes())).all()


# Dequantised values that take samples far out of range, near the limits of
# what the codec's every form of the inverse DCT takes alike, and beyond.  An
# arithmetic-coded file holds any of them, so djpeg decodes them too.
EXTREMES = [
    ('clipped', [(0, 0, 0, [-1500, 1500, -700, 1600])]),
    ('ringing', [(0, 1, 1, [1200, -1200, 600])]),
    ('at the limit', [(0, 0, 0, [16383, -16383]), (0, 0, 4, [16383, 0])]),
    ('odd sums at the limit', [(0, 1, 0, [16383]), (0, 7, 0, [16383]), (0, 3, 0, [-16383])]),
    ('rows at the limit', [(0, 0, 1, [9000]), (0, 0, 7, [9000]), (0, 0, 3, [-9000])]),
    ('beyond it', [(0, 0, 0, [20000, 0]), (1, 2, 2, [-17000])]),
    ('largest AC', [(0, 7, 7, [32767]), (2, 5, 3, [-32767])]),
    ('unread chroma beyond it', [(2, 0, 0, [16000]), (1, 1, 0, [30000])]),
]

# Extreme values decode as the codec's own build decodes them (between the
# passes of its inverse DCT the x86-64 vector code saturates to 16 bits where
# the aarch64 one wraps), so the tools must be that build's: the aarch64
# leg gives the djpeg of the wheel's libjpeg, under the emulator.


@pytest.mark.parametrize('what, edits', EXTREMES)
@pytest.mark.parametrize('sampling', ['1x1', '2x2'])
def test_extreme_coefficients_decode_as_the_codec_does(what, edits, sampling):
    im = Tesslin(data=cjpeg(picture(27, 45, seed=9), ['-arithmetic', '-sample', sampling]))
    for component, row, col, targets in edits:
        set_every_block(im, component, row, col, targets)
    jpeg = im.tobytes(faithful=True)
    for colour, args in (('auto', []), ('gray', ['-grayscale'])):
        assert (im.to_pixels(colour=colour) == djpeg(jpeg, args)).all(), colour


def test_extreme_blocks_in_the_store_decode_as_the_codec_does():
    im = Tesslin(data=cjpeg(picture(27, 45, seed=9, channels=1), ['-quality', '80']))
    for x, block in enumerate([[2000, 0, 1500], [-2000] + [0] * 8 + [1800], [16000], [1] * 64]):
        im.Jsetblock(x, 1, 0, bytearray(np.array(block + [0] * (64 - len(block)), '<i2').tobytes()))
        assert (im.Jto_pixels() == im.Jto_pixels(fancy_upsampling=False)).all(), x


def test_steps_of_sixteen_bits_decode_as_the_codec_does():
    im = Tesslin(data=cjpeg(picture(16, 24, seed=2), ['-arithmetic', '-sample', '2x2']))
    im.quant_tables[0] = im.quant_tables[0].copy()
    im.quant_tables[0][0, 1] = 1000
    im.quant_tables[0][7, 7] = 40000      # beyond the 16-bit steps the codec multiplies by
    im.coef_arrays[0][0::8, 1::8] = 3
    im.coef_arrays[0][7::16, 7::8] = 1
    assert (im.to_pixels() == djpeg(im.tobytes(faithful=True))).all()


def pillow_with_turbo():
    try:
        from PIL import Image, features
    except ImportError:
        return None
    return Image if features.check_feature('libjpeg_turbo') else None


@pytest.mark.parametrize('name', ['grey', 'ycc420', 'ycc422', 'progressive', 'size_17x9'])
def test_an_edited_object_decodes_as_pillow_decodes_its_bytes(name, sources):
    image = pillow_with_turbo()
    if image is None:
        pytest.skip('no Pillow over libjpeg-turbo')
    im = Tesslin(data=sources[name])
    im.coef_arrays[0][::8, ::8] += 5
    im.coef_arrays[0][1::8, 2::8] -= 3
    expected = np.asarray(image.open(io.BytesIO(im.tobytes())))
    assert (im.to_pixels() == expected).all()


def test_decoding_refusals(sources):
    im = Tesslin(data=sources['ycc420'])
    with pytest.raises(ValueError, match="colour must be one of 'auto', 'rgb', 'gray', 'ycbcr'"):
        im.to_pixels(colour='cmyk')
    with pytest.raises(ValueError, match='dct_method'):
        im.Jto_pixels(dct_method='fastest')
    with pytest.raises(ValueError, match="colour 'rgb' is not available"):
        Tesslin(data=sources['cmyk']).to_pixels(colour='rgb')
    with pytest.raises(ValueError, match='block store is not open'):
        blank().Jto_pixels()
    # A DC coefficient that no intermediate stream can code is refused, in
    # the attributes and in the block store alike.
    im.coef_arrays[0][0, 0] = 20000
    with pytest.raises(ValueError, match='cannot be decoded'):
        im.to_pixels()
    im.Jsetblock(0, 0, 0, bytearray(np.array([-20000] + [0] * 63, '<i2').tobytes()))
    with pytest.raises(ValueError, match='cannot be decoded'):
        im.Jto_pixels()
    im.coef_arrays[0][0, 0] = 0
    for value in (-32768, 40000):
        im.coef_arrays[1][0, 1] = value
        with pytest.raises(ValueError, match='cannot be decoded'):
            im.to_pixels()
    # Other integer arrays are copied, and checked the same way.
    im.coef_arrays[1] = im.coef_arrays[1].astype(np.int64)
    with pytest.raises(ValueError, match='cannot be decoded'):
        im.to_pixels()
    im.coef_arrays[1][0, 1] = 2 ** 40
    with pytest.raises(ValueError, match='coef_arrays.1. holds a coefficient that cannot be decoded'):
        im.to_pixels()


@pytest.mark.parametrize('name, component, row, col, value', [
    ('ycc420', 2, -8, -8, 20000),  # the last block of the last block row
    ('ycc420', 0, -8, 1, -32768),
    ('size_17x9', 0, 8, -7, 40000),  # a last row that is not a whole iMCU row
    ('grey', 0, 0, 0, -16384),
])
def test_the_refused_coefficient_is_named_wherever_it_is(name, component, row, col, value,
                                                         sources):
    im = Tesslin(data=sources[name])
    im.coef_arrays[component][row, col] = value
    with pytest.raises(ValueError, match=r'coef_arrays\[%d\] holds a coefficient that cannot '
                                         'be decoded' % component):
        im.to_pixels()


def test_coefficients_beyond_what_files_hold_still_decode(sources):
    # Larger than the optimised save can code, within the fixed tables.
    im = Tesslin(data=sources['grey'])
    im.coef_arrays[0][0::8, 0::8] = np.where(np.arange(im.coef_arrays[0].shape[1] // 8) % 2,
                                             16000, -16000)
    im.coef_arrays[0][3::8, 5::8] = 32767
    pixels = im.to_pixels()
    assert pixels.shape == (im.image_height, im.image_width)
    assert (im.to_pixels() == pixels).all()


@pytest.mark.parametrize('dtype', [np.int8, np.uint8, np.int16, np.uint16, np.uint32, np.int64,
                                   np.uint64])
def test_every_integer_type_decodes_as_int32_does(dtype, sources):
    # Values that every type holds; the unsigned ones lose the negatives.
    im = Tesslin(data=sources['ycc420'])
    info = np.iinfo(dtype)
    im.coef_arrays = [np.clip(a, max(info.min, -128), min(info.max, 127)) for a in im.coef_arrays]
    expected = im.to_pixels()
    im.coef_arrays = [a.astype(dtype) for a in im.coef_arrays]
    assert (im.to_pixels() == expected).all()


def test_decoding_in_threads_gives_the_same_pixels(sources):
    images = [Tesslin(data=sources[name]) for name in ('ycc420', 'grey', 'progressive')]
    expected = [im.to_pixels() for im in images]
    failures = []

    def work(k):
        for _ in range(20):
            if not (images[k % 3].to_pixels() == expected[k % 3]).all():
                failures.append(k)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# --- the spatial domain ------------------------------------------------------

def dct_matrix():
    m = np.array([[np.cos((2 * x + 1) * u * np.pi / 16) for x in range(8)] for u in range(8)])
    m *= 0.5
    m[0] = np.sqrt(0.125)
    return m


def spatial_reference(coefs, quant):
    """Block by block, the orthonormal inverse DCT of coefficients x steps,
    plus 128."""
    m = dct_matrix()
    out = np.empty(coefs.shape)
    for y in range(0, coefs.shape[0], 8):
        for x in range(0, coefs.shape[1], 8):
            block = coefs[y:y + 8, x:x + 8] * quant.astype(float)
            out[y:y + 8, x:x + 8] = m.T.dot(block).dot(m) + 128
    return out


@pytest.mark.parametrize('name', ['grey', 'ycc420', 'ycc422', 'cmyk', 'size_1x1'])
def test_spatial_is_the_inverse_dct_of_every_block(name, sources):
    im = Tesslin(data=sources[name])
    for c in range(im.jpeg_components):
        got = im.spatial(c)
        assert got.dtype == np.float64 and got.shape == im.coef_arrays[c].shape
        quant = im.quant_tables[im.comp_info[c]['quant_tbl_no']]
        assert np.abs(got - spatial_reference(im.coef_arrays[c], quant)).max() < 1e-9


def test_spatial_reads_the_attributes_unclipped(sources):
    im = Tesslin(data=sources['grey'])
    coefs = np.zeros_like(im.coef_arrays[0], dtype=np.int64)   # any integer type
    coefs[0, 0] = 50                    # a flat block of 128 + 50 q / 8
    coefs[8, 8] = -400
    im.coef_arrays[0] = coefs
    im.quant_tables[0] = np.full((8, 8), 3)
    s = im.spatial(component=0)
    assert np.allclose(s[:8, :8], 128 + 50 * 3 / 8.0, atol=1e-12)
    assert np.allclose(s[8:16, 8:16], 128 - 400 * 3 / 8.0, atol=1e-12)   # below 0: kept
    assert np.allclose(s[:8, 8:16], 128, atol=1e-12)


def test_spatial_refusals(sources):
    im = Tesslin(data=sources['ycc420'])
    with pytest.raises(IndexError):
        im.spatial(3)
    with pytest.raises(IndexError):
        im.spatial(-1)
    im.coef_arrays[1] = im.coef_arrays[1].astype(float)
    with pytest.raises(TypeError, match=r'coef_arrays\[1\]'):
        im.spatial(1)
    im.coef_arrays[2] = im.coef_arrays[2][:, :12]
    with pytest.raises(ValueError, match='8x8 blocks'):
        im.spatial(2)
    im.comp_info[0]['quant_tbl_no'] = 3
    with pytest.raises(ValueError, match=r'quant_tables\[3\]'):
        im.spatial(0)


@pytest.mark.parametrize('quality', [75, 100])
@pytest.mark.parametrize('channels', [1, 3])
def test_pixels_come_back_from_spatial_within_the_quantisation_error(quality, channels):
    pixels = picture(24, 40, channels, seed=3)
    im = Tesslin.from_pixels(pixels, quality=quality, subsampling='4:4:4', dct_method='float')
    luma = pixels.astype(float) if channels == 1 else \
        np.dot(pixels.astype(float), [0.299, 0.587, 0.114])
    error = im.spatial(0)[:24, :40] - luma
    steps = im.quant_tables[0].astype(float)
    # The inverse DCT keeps each block's energy: a block's error is the
    # rounding of its coefficients (half a step each), with one grey level
    # of slack for the 8-bit colour conversion and the forward DCT.
    bound = np.sqrt((0.5 * steps ** 2).sum() / 2) + 8
    for y in range(0, 24, 8):
        for x in range(0, 40, 8):
            assert np.sqrt((error[y:y + 8, x:x + 8] ** 2).sum()) <= bound


# --- from_pixels -------------------------------------------------------------

SAMPLING = {'4:4:4': '1x1', '4:2:2': '2x1', '4:2:0': '2x2', '4:4:0': '1x2', '4:1:1': '4x1'}


@pytest.mark.parametrize('quality', [10, 75, 95, 100])
def test_from_pixels_writes_what_cjpeg_writes(quality):
    rgb, grey = picture(40, 48), picture(9, 17, 1)
    for subsampling, factors in sorted(SAMPLING.items()):
        im = Tesslin.from_pixels(rgb, quality=quality, subsampling=subsampling)
        assert im.tobytes() == cjpeg(rgb, ['-quality', str(quality), '-sample', factors,
                                           '-optimize']), subsampling
    assert Tesslin.from_pixels(grey, quality=quality).tobytes() == \
        cjpeg(grey, ['-quality', str(quality), '-optimize'])
    # Not optimised: the standard tables, kept by the object's saves.
    assert Tesslin.from_pixels(rgb, quality=quality, optimize=False).tobytes() == \
        cjpeg(rgb, ['-quality', str(quality)])


@pytest.mark.parametrize('options, args', [
    (dict(progressive=True), ['-progressive']),
    (dict(dct_method='float', subsampling='4:2:2'), ['-dct', 'float', '-sample', '2x1']),
    (dict(dct_method='ifast', progressive=True), ['-dct', 'fast', '-progressive']),
    (dict(smoothing=30), ['-smooth', '30']),
    (dict(quality=10, force_baseline=True), ['-quality', '10', '-baseline']),
])
def test_from_pixels_options_as_cjpeg_takes_them(options, args):
    rgb = picture(33, 21)
    assert Tesslin.from_pixels(rgb, **options).tobytes() == cjpeg(rgb, args + ['-optimize'])


def test_from_pixels_with_tables_of_its_own(tmpdir):
    rgb = picture(16, 24)
    luma = np.arange(1, 65).reshape(8, 8)
    chroma = np.full((8, 8), 300)
    path = str(tmpdir.join('tables.txt'))
    for tables, slots in (([luma, chroma], '0,1'), ([luma], '0')):
        with open(path, 'w') as f:
            for t in tables:
                f.write(' '.join(str(v) for v in t.ravel()) + '\n')
        im = Tesslin.from_pixels(rgb, quant_tables=tables)
        assert im.tobytes() == cjpeg(rgb, ['-qtables', path, '-qslots', slots, '-optimize'])
        assert (im.quant_tables[0] == luma).all()


def test_from_pixels_makes_a_whole_object():
    rgb = picture(40, 48)
    im = Tesslin.from_pixels(rgb, quality=90)
    loaded = Tesslin(data=cjpeg(rgb, ['-quality', '90']))
    assert im.filename is None
    for name in ('image_width', 'image_height', 'jpeg_color_space', 'jpeg_components',
                 'image_color_space', 'progressive_mode', 'comp_info', 'comments'):
        assert getattr(im, name) == getattr(loaded, name), name
    for a, b in zip(im.coef_arrays, loaded.coef_arrays):
        assert (a == b).all()
    assert im.Jgetcompdim(0) == loaded.Jgetcompdim(0)
    assert im.Jtobytes() == loaded.Jtobytes()
    # Without optimised tables the coefficients are the same, and the saves
    # keep the standard tables, as cjpeg writes them.
    plain = Tesslin.from_pixels(rgb, quality=90, optimize=False)
    assert plain.optimize_coding == 0
    assert plain.tobytes() == cjpeg(rgb, ['-quality', '90'])
    assert [(a == b).all() for a, b in zip(plain.coef_arrays, im.coef_arrays)] == [True] * 3
    # A view that is not contiguous is taken as its pixels.
    wide = np.ascontiguousarray(np.repeat(rgb, 2, axis=1))
    assert Tesslin.from_pixels(wide[:, ::2], quality=90).tobytes() == im.tobytes()


class Subclass(Tesslin):
    pass


def test_the_class_methods_make_objects_of_their_class():
    assert type(Subclass.from_pixels(picture(8, 8, 1))) is Subclass
    im = Tesslin.from_pixels(picture(8, 8, 1))
    assert type(Subclass.from_coefficients(im.coef_arrays, im.quant_tables[:1])) is Subclass


class NewGivesAnother(Tesslin):
    """A subclass whose __new__ returns something else, or an object in use."""
    made = []

    def __new__(cls, *args, **kw):
        if cls.made == ['int']:
            return 42
        if cls.made:
            return cls.made[0]
        cls.made.append(Tesslin.__new__(cls))
        return cls.made[0]


@pytest.mark.parametrize('make', [
    lambda cls: cls.from_pixels(picture(8, 8, 1)),
    lambda cls: cls.from_coefficients([np.zeros((8, 8), np.int32)], [np.ones((8, 8), int)]),
])
def test_the_class_methods_take_only_a_new_unused_object_from_new(make):
    NewGivesAnother.made[:] = ['int']
    with pytest.raises(TypeError, match='new, unused NewGivesAnother .* not a int'):
        make(NewGivesAnother)
    NewGivesAnother.made[:] = []
    first = make(NewGivesAnother)
    before = first.tobytes()
    with pytest.raises(TypeError, match='not an object in use'):
        make(NewGivesAnother)
    assert first.tobytes() == before


@pytest.mark.parametrize('pixels, options, error, text', [
    (np.zeros((8, 8)), {}, TypeError, 'uint8'),
    ([[1, 2], [3, 4]], {}, TypeError, 'uint8'),
    (np.zeros((8, 8, 4), np.uint8), {}, ValueError, 'shape'),
    (np.zeros(8, np.uint8), {}, ValueError, 'shape'),
    (np.zeros((0, 8), np.uint8), {}, ValueError, 'pixels must be 1 to'),
    (np.zeros((8, 8), np.uint8), dict(quality=0), ValueError, 'quality'),
    (np.zeros((8, 8), np.uint8), dict(quality=101), ValueError, 'quality'),
    (np.zeros((8, 8), np.uint8), dict(smoothing=101), ValueError, 'smoothing'),
    (np.zeros((8, 8), np.uint8), dict(subsampling='4:2:1'), ValueError, 'subsampling'),
    (np.zeros((8, 8), np.uint8), dict(dct_method='int'), ValueError, 'dct_method'),
    (np.zeros((8, 8), np.uint8), dict(quant_tables=[np.ones((8, 8), int)] * 2), ValueError,
     'quant_tables'),
    (np.zeros((8, 8, 3), np.uint8), dict(quant_tables=[]), ValueError, 'quant_tables'),
    (np.zeros((8, 8), np.uint8), dict(quant_tables=[np.zeros((8, 8), int)]), ValueError,
     '1 to 32767'),
    (np.zeros((8, 8), np.uint8), dict(quant_tables=[np.ones((4, 4), int)]), ValueError,
     '64 values'),
    (np.zeros((8, 8), np.uint8), dict(quant_tables=[np.ones((8, 8))]), TypeError,
     'integer'),
])
def test_from_pixels_refusals(pixels, options, error, text):
    with pytest.raises(error, match=text):
        Tesslin.from_pixels(pixels, **options)


def test_from_pixels_keeps_the_loads_size_limit():
    with pytest.raises(IOError) as info:
        Tesslin.from_pixels(np.zeros((100, 100), np.uint8), max_pixels=9999)
    assert_io_error(info.value, 'Image too large: declared size over the limit (max_pixels)')
    assert Tesslin.from_pixels(np.zeros((100, 100), np.uint8), max_pixels=10000).image_width == 100
    assert Tesslin.from_pixels(np.zeros((100, 100), np.uint8), max_pixels=None).image_width == 100
    # As a load takes it: the module's default, and no bool or overflowing number.
    limits = vantrel.get_load_limits()
    vantrel.set_load_limits(max_pixels=9999)
    try:
        with pytest.raises(IOError, match='max_pixels'):
            Tesslin.from_pixels(np.zeros((100, 100), np.uint8))
    finally:
        vantrel.set_load_limits(**limits)
    for value, error in [(True, TypeError), (2 ** 64, ValueError), (0, ValueError),
                         (1.5, TypeError)]:
        with pytest.raises(error, match='max_pixels|integer|index'):
            Tesslin.from_pixels(np.zeros((8, 8), np.uint8), max_pixels=value)


# --- from_coefficients ---------------------------------------------------------

@pytest.mark.parametrize('name', ['grey', 'ycc420', 'ycc422', 'cmyk', 'ycck', 'size_17x9'])
def test_from_coefficients_rebuilds_a_loaded_object(name, sources):
    im = Tesslin(data=sources[name])
    made = Tesslin.from_coefficients(
        im.coef_arrays, [t for t in im.quant_tables if t is not None], comp_info=im.comp_info,
        jpeg_color_space=im.jpeg_color_space, image_width=im.image_width,
        image_height=im.image_height)
    assert made.filename is None
    assert made.tobytes() == im.tobytes()
    assert (made.to_pixels() == im.to_pixels()).all()
    assert (made.Jto_pixels() == im.to_pixels()).all()
    assert made.comp_info == im.comp_info


def test_from_coefficients_defaults():
    luma, chroma = np.zeros((24, 32), np.int32), np.zeros((16, 16), np.int32)
    luma[::8, ::8] = 40
    tables = [np.full((8, 8), 2), np.full((8, 8), 5)]
    im = Tesslin.from_coefficients([luma, chroma, chroma], tables)
    assert (im.image_width, im.image_height) == (32, 24)
    assert im.jpeg_color_space == 3 and im.image_color_space == 2
    assert [(c['component_id'], c['h_samp_factor'], c['v_samp_factor'], c['quant_tbl_no'],
             c['dc_tbl_no'], c['ac_tbl_no']) for c in im.comp_info] == \
        [(1, 2, 2, 0, 0, 0), (2, 1, 1, 1, 1, 1), (3, 1, 1, 1, 1, 1)]
    assert (im.to_pixels() == djpeg(im.tobytes())).all()
    assert np.allclose(im.spatial(0), 128 + 40 * 2 / 8.0)

    grey = Tesslin.from_coefficients([luma], tables[:1], image_width=30, image_height=17)
    assert (grey.image_width, grey.image_height, grey.jpeg_color_space) == (30, 17, 1)
    assert grey.to_pixels().shape == (17, 30)
    # One table for three components: all of them use it.
    one = Tesslin.from_coefficients([luma, chroma, chroma], tables[:1])
    assert [c['quant_tbl_no'] for c in one.comp_info] == [0, 0, 0]
    cmyk = Tesslin.from_coefficients([chroma] * 4, tables[:1])
    assert cmyk.jpeg_color_space == 4 and cmyk.to_pixels().shape == (16, 16, 4)


@pytest.mark.parametrize('arrays, options, error, text', [
    ([np.zeros((8, 8), np.int32)] * 2, {}, ValueError, '1, 3 or 4 arrays'),
    ([np.zeros((8, 8))], {}, TypeError, r'coef_arrays\[0\]'),
    ([np.zeros(64, np.int32)], {}, TypeError, 'two-dimensional'),
    ([np.zeros((8, 8), np.int32)], dict(jpeg_color_space=3), ValueError, 'components'),
    ([np.zeros((8, 8), np.int32)], dict(jpeg_color_space=9), ValueError, 'jpeg_color_space'),
    ([np.zeros((8, 8), np.int32)], dict(comp_info=[]), ValueError, 'comp_info'),
    ([np.zeros((8, 8), np.int32)], dict(image_width=9), ValueError, 'block grid'),
    ([np.zeros((8, 8), np.int32)], dict(image_height=0), ValueError, 'image_height'),
    ([np.zeros((8, 8), np.int32)], dict(image_width=8.5), TypeError, 'integer|index'),
    ([np.zeros((8, 8), np.int32)], dict(jpeg_color_space=1.0), TypeError, 'integer|index'),
    ([np.zeros((8, 8), np.int32)], dict(comp_info=[dict(
        component_id=1, h_samp_factor=1, v_samp_factor=1, quant_tbl_no=2, dc_tbl_no=0,
        ac_tbl_no=0)]), ValueError,
     r'comp_info\[0\] uses quantisation table 2, which quant_tables does not hold'),
])
def test_from_coefficients_refusals(arrays, options, error, text):
    with pytest.raises(error, match=text):
        Tesslin.from_coefficients(arrays, [np.ones((8, 8), int)], **options)


def _blocks(rows, cols):
    return np.arange(rows * cols * 64, dtype=np.int32).reshape(rows * 8, cols * 8) % 200 - 100


@pytest.mark.parametrize('shapes, sampling', [
    ([(3, 4)] * 3, [(1, 1)] * 3),                        # 4:4:4
    ([(2, 4), (2, 2), (2, 2)], [(2, 1), (1, 1), (1, 1)]),  # 4:2:2
    ([(4, 2), (2, 2), (2, 2)], [(1, 2), (1, 1), (1, 1)]),  # 4:4:0
    ([(3, 3), (2, 2), (2, 2)], [(2, 2), (1, 1), (1, 1)]),  # 4:2:0 of an odd size (17 x 17)
    ([(2, 2)] * 4, [(1, 1)] * 4),
])
def test_from_coefficients_samples_as_the_shapes_say(shapes, sampling):
    # Every coefficient of every array is written: none is cropped.
    arrays = [_blocks(*shape) for shape in shapes]
    im = Tesslin.from_coefficients(arrays, [np.ones((8, 8), int)])
    assert [(c['h_samp_factor'], c['v_samp_factor']) for c in im.comp_info] == sampling
    back = Tesslin(data=im.tobytes())
    for a, b in zip(arrays, back.coef_arrays):
        assert np.array_equal(a, b)


@pytest.mark.parametrize('shapes, options, text', [
    # Chroma wider than a half, or arrays that disagree.
    ([(3, 4), (2, 3), (2, 3)], {}, r'coef_arrays\[0\] has the shape \(24, 32\), but the block '
                                   r'grid of component 0 in a 24 x 24 picture is \(24, 24\)'),
    ([(2, 2), (1, 1), (2, 2)], {}, r'coef_arrays\[2\] has the shape \(16, 16\).* is \(8, 8\)'),
    # A picture smaller than the arrays would crop them.
    ([(2, 2)], dict(image_width=8), r'coef_arrays\[0\] has the shape \(16, 16\).* is \(16, 8\)'),
    ([(2, 2)] * 3, dict(comp_info=[dict(component_id=n, h_samp_factor=2 if n == 1 else 1,
                                        v_samp_factor=2 if n == 1 else 1, quant_tbl_no=0,
                                        dc_tbl_no=0, ac_tbl_no=0) for n in (1, 2, 3)]),
     r'coef_arrays\[1\] has the shape \(16, 16\).* is \(8, 8\)'),
])
def test_from_coefficients_refuses_arrays_the_frame_would_crop(shapes, options, text):
    with pytest.raises(ValueError, match=text):
        Tesslin.from_coefficients([_blocks(*shape) for shape in shapes], [np.ones((8, 8), int)],
                                  **options)


@pytest.mark.skipif(PY2, reason='text signatures are a Python 3 feature')
def test_signatures():
    import inspect
    assert str(inspect.signature(Tesslin.from_pixels)).startswith('(pixels, quality=75,')
    assert str(inspect.signature(Tesslin(fixture('gray_100x75.jpg')).to_pixels)) == \
        "(colour='auto', dct_method='islow', fancy_upsampling=True)"


@pytest.mark.skipif(PY2, reason='Python 2.7 keeps the interpreter lock through the codec work')
def test_a_signal_handler_stops_the_codec_work():
    import signal
    import time

    class Stop(Exception):
        pass

    def stop(*unused):
        raise Stop()

    y, x = np.mgrid[0:3000, 0:3000]
    pixels = ((x * 7 + y * 3) % 251).astype(np.uint8)
    # The default decoding ends within the interval at which signals are
    # looked at; the codec's own decoding, through a stream for any other
    # options, of a colour picture takes a few of them.
    im = Tesslin.from_pixels(np.dstack([pixels, pixels[::-1], pixels[:, ::-1]]), quality=95)
    calls = [('to_pixels', lambda: im.to_pixels(fancy_upsampling=False)),
             ('Jto_pixels', lambda: im.Jto_pixels(fancy_upsampling=False)),
             ('from_pixels', lambda: Tesslin.from_pixels(pixels, quality=95))]
    old = signal.signal(signal.SIGALRM, stop)
    try:
        for name, call in calls:
            start = time.time()
            call()
            whole = time.time() - start
            signal.setitimer(signal.ITIMER_REAL, 0.001)
            start = time.time()
            with pytest.raises(Stop):
                call()
            assert time.time() - start < 0.6 * whole, name
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
