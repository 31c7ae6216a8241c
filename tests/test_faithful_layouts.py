"""Faithful saves of sources whose layout the codec's own writer would not
make: padding blocks with content, 0 pad bits, restart markers and DRI
segments where the codec puts none, tables numbered and placed in the
source's own way, fill bytes and bytes between segments, and damaged
files.

Every source is a small file of the codec's tools, changed by byte surgery
where no tool makes the case."""
import copy
import os
import pickle
import struct
import subprocess

import numpy
import pytest

from helpers import tool, vantrel
from test_faithful import edit, picture, raw_segments, run

DHT, DAC, SOF0, SOF2, SOS, DQT, DRI, EOI, COM = 0xC4, 0xCC, 0xC0, 0xC2, 0xDA, 0xDB, 0xDD, 0xD9, 0xFE


def join(parts):
    return b''.join(segment + coded for _, segment, coded in parts)


def segment(code, body):
    return struct.pack('>BBH', 0xFF, code, len(body) + 2) + body


def first_index(parts, code):
    return [c for c, _, _ in parts].index(code)


def scan_header(part):
    """(components as (id, Td, Ta), Ss, Se, AhAl) of an SOS segment."""
    body = bytearray(part[4:])
    n = body[0]
    comps = [(body[1 + 2 * i], body[2 + 2 * i] >> 4, body[2 + 2 * i] & 15) for i in range(n)]
    return comps, body[1 + 2 * n], body[2 + 2 * n], body[3 + 2 * n]


def make_scan_header(comps, ss, se, ahal):
    body = bytearray([len(comps)])
    for cid, td, ta in comps:
        body += bytearray([cid, td << 4 | ta])
    return segment(SOS, bytes(body + bytearray([ss, se, ahal])))


def coefficients(data, strict=True):
    return [a.copy() for a in vantrel.Tesslin(data=data, strict=strict).coef_arrays]


def same_coefficients(a, b):
    return all(numpy.array_equal(x, y) for x, y in zip(a, b))


def ppm(width, height):
    """A picture of any size, with the same kind of detail as picture()."""
    y, x = numpy.mgrid[0:height, 0:width]
    noise = numpy.random.RandomState(5).randint(0, 40, (height, width, 3))
    rgb = numpy.stack([(x * 5 + y) % 256, (y * 3) % 256, (x * y // 5) % 256], -1) + noise
    return b'P6 %d %d 255\n' % (width, height) + rgb.clip(0, 255).astype(numpy.uint8).tobytes()


# --- the sources -------------------------------------------------------------

PADDED_SIZE, SHOWN_SIZE = (96, 80), (88, 67)


def set_frame_size(data, size):
    parts = raw_segments(data)
    i = [n for n, (c, _, _) in enumerate(parts) if 0xC0 <= c <= 0xCF and c not in (DHT, DAC)][0]
    code, seg, coded = parts[i]
    parts[i] = (code, seg[:5] + struct.pack('>HH', size[1], size[0]) + seg[9:], coded)
    return join(parts)


def padding_blocks(tmp):
    """Interleaved 2x2 scans whose MCU padding blocks hold picture content:
    a 96x80 file whose frame header was cut to 88x67."""
    full = run([tool('cjpeg'), '-sample', '2x2'], ppm(*PADDED_SIZE))
    return set_frame_size(full, SHOWN_SIZE)


def segment_ends(data):
    """The offset of the last byte of each entropy-coded segment."""
    ends, parts, offset = [], raw_segments(data), 0
    for code, seg, coded in parts:
        offset += len(seg)
        if code == SOS:
            pieces, start = [], 0
            for k in range(len(coded) - 1):
                if coded[k:k + 1] == b'\xff' and 0xD0 <= bytearray(coded[k + 1:k + 2])[0] <= 0xD7:
                    pieces.append(k)
            pieces.append(len(coded))
            for end in pieces:
                last = end - 1
                if coded[last - 1:last + 1] == b'\xff\x00':
                    last -= 1
                ends.append(offset + last)
            del start
        offset += len(coded)
    return ends


def zero_padding(tmp):
    """Entropy-coded segments ending in 0 bits instead of the codec's 1 bits:
    each trailing 1 bit is cleared while the coefficients stay the same."""
    data = bytearray(run([tool('cjpeg'), '-restart', '2'], picture()))
    want = coefficients(bytes(data))
    cleared = 0
    for end in reversed(segment_ends(bytes(data))):
        for bit in range(8):
            if not data[end] >> bit & 1:
                break
            trial = data[:]
            trial[end] &= ~(1 << bit) & 0xFF
            if data[end] == 0xFF:  # no longer stuffed
                del trial[end + 1]
            try:
                ok = same_coefficients(coefficients(bytes(trial)), want)
            except IOError:
                ok = False
            if not ok:
                break
            data, cleared = trial, cleared + 1
    assert cleared > 0
    return bytes(data)


def rst_after_last_mcu(tmp):
    parts = raw_segments(run([tool('cjpeg'), '-restart', '1'], picture()))
    i = first_index(parts, SOS)
    code, seg, coded = parts[i]
    count = sum(1 for k in range(0xD0, 0xD8) for _ in range(coded.count(bytes(bytearray([0xFF, k])))))
    parts[i] = (code, seg, coded + bytes(bytearray([0xFF, 0xD0 + count % 8])))
    return join(parts)


def dri_zero(tmp):
    parts = raw_segments(run([tool('cjpeg')], picture()))
    i = first_index(parts, SOS)
    return join(parts[:i] + [(DRI, segment(DRI, b'\x00\x00'), b'')] + parts[i:])


def duplicate_dht(tmp):
    parts = raw_segments(run([tool('cjpeg')], picture()))
    i = first_index(parts, DHT)
    return join(parts[:i + 1] + [parts[i]] + parts[i + 1:])


def unused_selectors(tmp):
    """Progressive scans naming tables they do not use: an AC table in DC
    scans, a DC table in AC scans, both in DC refinements."""
    parts = raw_segments(run([tool('cjpeg'), '-progressive'], picture()))
    for n, (code, seg, coded) in enumerate(parts):
        if code == SOS:
            comps, ss, se, ahal = scan_header(seg)
            comps = [(cid, 3 if ss else td, ta if se else 2) for cid, td, ta in comps]
            parts[n] = (code, make_scan_header(comps, ss, se, ahal), coded)
    return join(parts)


FOUR_AC_SCANS = '0,1,2: 0 0 0 0;\n0: 1 5 0 0;\n0: 6 63 0 0;\n1: 1 63 0 0;\n2: 1 63 0 0;\n'


def shared_dht_four_ac(tmp):
    """One DHT before the first scan holds every table; the four AC scans
    use AC tables 0 to 3."""
    script = str(tmp.join('four.txt'))
    with open(script, 'w') as f:
        f.write(FOUR_AC_SCANS)
    parts = raw_segments(run([tool('jpegtran'), '-scans', script], run([tool('cjpeg')], picture())))
    entries, ac_scan, out = [], 0, []
    for code, seg, coded in parts:
        if code == DHT:
            body = bytearray(seg[4:])
            while body:
                size = 17 + sum(body[1:17])
                entry, body = body[:size], body[size:]
                if entry[0] >> 4:
                    entry[0] = 0x10 | ac_scan
                entries.append(bytes(entry))
            continue
        if code == SOS:
            comps, ss, se, ahal = scan_header(seg)
            if ss:
                comps = [(cid, td, ac_scan) for cid, td, _ in comps]
                ac_scan += 1
            seg = make_scan_header(comps, ss, se, ahal)
        out.append((code, seg, coded))
    assert ac_scan == 4
    i = first_index(out, SOS)
    return join(out[:i] + [(DHT, segment(DHT, b''.join(entries)), b'')] + out[i:])


def per_scan_dac(tmp):
    """An arithmetic-coded progressive file whose later scans have other
    DAC values than the first ones (K 6 instead of the default 5)."""
    source = run([tool('cjpeg'), '-arithmetic', '-progressive'], picture())
    parts = raw_segments(source)
    other = []
    for code, seg, coded in parts:
        if code == DAC:
            body = bytearray(seg[4:])
            for k in range(0, len(body), 2):
                if body[k] >> 4:
                    body[k + 1] = 6
            seg = segment(DAC, bytes(body))
        other.append((code, seg, coded))
    # The source's coefficients coded with K 6 in every scan.
    im = vantrel.Tesslin(data=join(other), strict=False)
    for mine, theirs in zip(im.coef_arrays, coefficients(source)):
        mine[...] = theirs
    recoded = raw_segments(im.tobytes(faithful=True))
    assert [c for c, _, _ in recoded] == [c for c, _, _ in parts]
    half = [n for n, (c, _, _) in enumerate(parts) if c == SOS][3]
    mixed = join(parts[:half + 1] + recoded[half + 1:])
    assert same_coefficients(coefficients(mixed), coefficients(source))
    return mixed


def quant_redefined(tmp):
    """A sequential file of one scan per component whose last scan is coded
    with a table 1 that a DQT between the scans redefines."""
    script = str(tmp.join('seq.txt'))
    with open(script, 'w') as f:
        f.write('0: 0 63 0 0;\n1: 0 63 0 0;\n2: 0 63 0 0;\n')
    parts = raw_segments(run([tool('jpegtran'), '-scans', script], run([tool('cjpeg')], picture())))
    table = [seg for c, seg, _ in parts if c == DQT][-1]
    body = bytearray(table[4:])
    assert body[0] == 1 and len(body) == 65  # the last DQT defines table 1 alone
    body[1:] = bytearray(min(255, v + 3) for v in body[1:])
    last = [n for n, (c, _, _) in enumerate(parts) if c == SOS][-1]
    while parts[last - 1][0] in (DHT,):
        last -= 1
    return join(parts[:last] + [(DQT, segment(DQT, bytes(body)), b'')] + parts[last:])


def after_last_scan(tmp):
    """A DHT and a COM segment between the last scan and the end of the
    image."""
    parts = raw_segments(run([tool('cjpeg')], picture()))
    dht = parts[first_index(parts, DHT)]
    com = (COM, segment(COM, b'after the scans'), b'')
    return join(parts[:-1] + [dht, com] + parts[-1:])


def fill_bytes(tmp):
    """0xFF fill bytes before markers: before a DQT, a scan and the end of
    the image."""
    parts = raw_segments(run([tool('cjpeg')], picture()))
    out = []
    for code, seg, coded in parts:
        if code in (DQT, SOS, EOI):
            seg = b'\xff\xff' + seg
        out.append((code, seg, coded))
    return join(out)


def bytes_between_segments(tmp):
    parts = raw_segments(run([tool('cjpeg')], picture()))
    code, seg, coded = parts[1]
    parts[1] = (code, seg, b'between')
    return join(parts)


# name: (maker, the load's strict, whether the source's Huffman tables were
# optimal: None for arithmetic coding)
LAYOUTS = {
    'padding-blocks': (padding_blocks, True, False),
    'zero-padding': (zero_padding, True, False),
    'rst-after-last-mcu': (rst_after_last_mcu, True, False),
    'dri-zero': (dri_zero, True, False),
    'duplicate-dht': (duplicate_dht, True, False),
    'unused-selectors': (unused_selectors, True, True),
    'shared-dht-four-ac': (shared_dht_four_ac, True, True),
    'per-scan-dri': (lambda tmp: run([tool('cjpeg'), '-progressive', '-restart', '1'], picture()),
                     True, True),
    'per-scan-dac': (per_scan_dac, True, None),
    'quant-redefined': (quant_redefined, True, False),
    'after-last-scan': (after_last_scan, True, False),
    'fill-bytes': (fill_bytes, True, False),
    'bytes-between-segments': (bytes_between_segments, False, False),
}

@pytest.fixture(params=sorted(LAYOUTS))
def layout(request, tmpdir):
    maker, strict, optimal = LAYOUTS[request.param]
    return request.param, maker(tmpdir), strict, optimal


def structure(data, mask_tables=False):
    """The file without its entropy-coded data (restart markers kept); with
    mask_tables, each DHT holds only its classes and slots."""
    data = bytearray(data)
    out, i, in_scan = bytearray(), 0, False
    while i < len(data):
        if data[i] != 0xFF:
            if not in_scan:
                out.append(data[i])
            i += 1
            continue
        j = i
        while j + 1 < len(data) and data[j + 1] == 0xFF:
            j += 1
        code = data[j + 1]
        if code == 0 and in_scan:
            i = j + 2
        elif code == EOI:
            out += data[i:]
            break
        elif 0xD0 <= code <= 0xD8 or code == 0x01 or code == 0:
            out += data[i:j + 2]
            i = j + 2
        else:
            end = j + 2 + struct.unpack('>H', bytes(data[j + 2:j + 4]))[0]
            head, body = data[i:j + 4], data[j + 4:end]
            if code == DHT and mask_tables:
                head, heads = data[i:j + 2], bytearray()
                while body:
                    heads.append(body[0])
                    body = body[17 + sum(body[1:17]):]
                body = heads
            out += head + body
            in_scan = code == SOS
            i = end
    return bytes(out)


def test_unedited_faithful_writes_are_the_source(layout):
    name, data, strict, _ = layout
    im = vantrel.Tesslin(data=data, strict=strict)
    assert im.tobytes(faithful=True) == data
    assert im.Jtobytes(faithful=True) == data
    # A block put back as it was: the object no longer hands its source
    # back, the coders write the same bytes.
    im.Jsetblock(0, 0, 0, im.Jgetblock(0, 0, 0))
    assert im.tobytes(faithful=True) == data
    assert im.Jtobytes(faithful=True) == data


def test_edited_faithful_save_keeps_the_layout(layout):
    name, data, strict, optimal = layout
    im = vantrel.Tesslin(data=data, strict=strict)
    edited = edit(im)
    out = im.tobytes(faithful=True)
    assert same_coefficients(coefficients(out, strict), edited)
    assert structure(out, mask_tables=bool(optimal)) == structure(data, mask_tables=bool(optimal))
    if name == 'padding-blocks':
        # Shown whole again, the padding blocks are the source's.
        grown = coefficients(set_frame_size(out, PADDED_SIZE))
        source = coefficients(set_frame_size(data, PADDED_SIZE))
        for got, want, shown in zip(grown, source, im.coef_arrays):
            rows, cols = shown.shape
            numpy.testing.assert_array_equal(got[rows:], want[rows:])
            numpy.testing.assert_array_equal(got[:, cols:], want[:, cols:])


# --- damaged sources ---------------------------------------------------------

def scan_starts(data):
    """The offsets where each scan's coded data begins."""
    starts, offset = [], 0
    for code, seg, coded in raw_segments(data):
        offset += len(seg)
        if code == SOS:
            starts.append(offset)
        offset += len(coded)
    return starts


@pytest.mark.parametrize('options, scan', [
    ([], 0),                    # inside the one scan of a sequential file
    (['-progressive'], 2),      # inside the third scan of a progressive one
])
def test_a_cut_source_is_written_as_far_as_it_went(options, scan):
    data = run([tool('cjpeg')] + options, picture())
    starts = scan_starts(data) + [len(data) - 2]
    cut = (starts[scan] + starts[scan + 1]) // 2
    im = vantrel.Tesslin(data=data[:cut], strict=False)
    out = im.tobytes(faithful=True)
    assert out == im.Jtobytes(faithful=True)
    # The source's segments up to the scan it ended in, that scan coded
    # from what the codec decoded (with optimal tables for that), and the
    # end of the image.
    assert structure(out, mask_tables=True) == structure(data[:cut], mask_tables=True) + b'\xff\xd9'
    assert out[:starts[scan - 1] if scan else cut - 16] == data[:starts[scan - 1] if scan else cut - 16]
    assert same_coefficients(coefficients(out), im.coef_arrays)
    # The scans the file never reached are no part of its layout.
    im.scan_script = im.scan_script + im.scan_script[:1]
    with pytest.raises(ValueError, match='the source ended inside scan %d' % (scan + 1)):
        im.tobytes(faithful=True)


def with_fill_in_coded_data(data):
    """data with a 0xFF fill byte before a stuffed zero and two before a
    restart marker, both inside the first scan that has them; the decoder
    reads the same coefficients."""
    parts = raw_segments(data)
    for i, (code, seg, coded) in enumerate(parts):
        coded = bytearray(coded)
        restart = next((k for k in range(len(coded) // 2, len(coded) - 2)
                        if coded[k] == 0xFF and 0xD0 <= coded[k + 1] <= 0xD7), None)
        if code != SOS or restart is None or coded.find(b'\xff\x00', 0, restart) < 0:
            continue
        coded[restart:restart] = b'\xff\xff'
        stuffed = coded.find(b'\xff\x00')
        coded[stuffed:stuffed] = b'\xff'
        parts[i] = (code, seg, bytes(coded))
        return join(parts)
    raise AssertionError('no scan with a stuffed zero before a restart marker')


def edit_both_ways(im):
    """The faithful writes of im after an edit of the attributes and one of
    the block store, with what each edit leaves."""
    edited = edit(im)
    out = im.tobytes(faithful=True)
    block = numpy.frombuffer(bytes(im.Jgetblock(0, 1, 0)), numpy.int16).copy()
    block[1] += 1
    im.Jsetblock(0, 1, 0, bytearray(block.tobytes()))
    return out, edited, im.Jtobytes(faithful=True), block


@pytest.mark.parametrize('make', [
    # written by the codec's writer
    lambda: run([tool('cjpeg'), '-restart', '1'], picture()),
    # padding blocks with content: written by the project's coder
    lambda: set_frame_size(run([tool('cjpeg'), '-sample', '2x2', '-restart', '1'],
                               ppm(*PADDED_SIZE)), SHOWN_SIZE),
], ids=['codecs-writer', 'own-coder'])
def test_fill_bytes_inside_coded_data_are_coded_data(make):
    clean = make()
    data = with_fill_in_coded_data(clean)
    assert same_coefficients(coefficients(data), coefficients(clean))
    im = vantrel.Tesslin(data=data)
    assert im.tobytes(faithful=True) == data == im.Jtobytes(faithful=True)
    # Edited, the file is written as the one without the fill bytes: no
    # coded data of the source, and no restart marker it did not have.
    out, edited, blocks_out, block = edit_both_ways(im)
    want, _, blocks_want, _ = edit_both_ways(vantrel.Tesslin(data=clean))
    assert out == want and blocks_out == blocks_want
    assert same_coefficients(coefficients(out), edited)
    assert numpy.array_equal(
        numpy.frombuffer(bytes(vantrel.Tesslin(data=blocks_out).Jgetblock(0, 1, 0)), numpy.int16),
        block)


# --- refusals ----------------------------------------------------------------

def refused(im, message, tmpdir, store=True):
    """The faithful writes of im (of the attributes, and with store those of
    the block store) raise ValueError matching message, and leave an
    existing target as it was."""
    target = tmpdir.join('target.jpg')
    target.write_binary(b'kept')
    writes = [lambda: im.save(str(target), faithful=True), lambda: im.tobytes(faithful=True)]
    if store:
        writes += [lambda: im.Jwrite(str(target), faithful=True),
                   lambda: im.Jtobytes(faithful=True)]
    for write in writes:
        with pytest.raises(ValueError, match=message):
            write()
        assert target.read_binary() == b'kept'


def test_a_scan_script_that_loses_bits_is_refused(tmpdir):
    im = vantrel.Tesslin(data=run([tool('cjpeg'), '-progressive'], picture()))
    assert im.scan_script[-1] == ((0,), 1, 63, 1, 0)
    im.scan_script[-1] = ((0,), 1, 5, 1, 0)
    refused(im, r'bit 0 of coefficients 6 to 63 of component 0', tmpdir)


STOPS_EARLY = '0,1,2: 0 0 0 0;\n0: 1 63 0 1;\n1: 1 63 0 0;\n2: 1 63 0 0;\n'


def test_a_source_that_stopped_early_saves_until_an_edit_needs_the_bits(tmpdir):
    script = tmpdir.join('early.txt')
    script.write(STOPS_EARLY)
    data = run([tool('jpegtran'), '-scans', str(script)], run([tool('cjpeg')], picture()))
    im = vantrel.Tesslin(data=data)
    assert im.tobytes(faithful=True) == data == im.Jtobytes(faithful=True)
    array = im.coef_arrays[0]
    array[0, 1] += 1 if array[0, 1] % 2 == 0 else 2  # now odd: bit 0 set
    refused(im, r'bit 0 of coefficients 1 to 63 of component 0', tmpdir, store=False)


def test_a_component_on_an_empty_quantisation_slot_is_refused(tmpdir):
    im = vantrel.Tesslin(data=run([tool('cjpeg')], picture()))
    assert im.quant_tables[3] is None
    im.comp_info[1]['quant_tbl_no'] = 3
    refused(im, r'quant_tables\[3\]', tmpdir, store=False)


def test_components_that_share_a_table_in_the_source_keep_sharing(tmpdir):
    im = vantrel.Tesslin(data=run([tool('cjpeg')], picture()))
    im.quant_tables[1] += 1  # both chroma components: written in the source's DQT
    back = vantrel.Tesslin(data=im.tobytes(faithful=True))
    for n in (1, 2):
        numpy.testing.assert_array_equal(back.quant_tables[back.comp_info[n]['quant_tbl_no']],
                                         im.quant_tables[1])
    im.quant_tables[3] = im.quant_tables[1] + 1  # one of them apart: no place for it
    im.comp_info[2]['quant_tbl_no'] = 3
    refused(im, 'share a quantisation table', tmpdir, store=False)


def test_copies_and_pickles_carry_the_padding_blocks_and_pad_bits(tmpdir):
    for data in (padding_blocks(tmpdir), zero_padding(tmpdir)):
        im = vantrel.Tesslin(data=data)
        edit(im)  # an unedited object would hand back its source
        want = im.tobytes(faithful=True)
        assert structure(want) == structure(data)
        for other in (copy.copy(im), copy.deepcopy(im), pickle.loads(pickle.dumps(im, 2))):
            assert other.tobytes(faithful=True) == want


def with_source_layout(im, skeleton):
    """A new object from im's pickled state with another skeleton."""
    state = im.__reduce_ex__(2)[2]
    layout = list(state[0]['source_layout'])
    layout[0] = skeleton
    state[0]['source_layout'] = tuple(layout)
    other = vantrel.Tesslin.__new__(vantrel.Tesslin)
    other.__setstate__(state)
    return other


def without(code):
    return lambda skeleton: join([p for p in raw_segments(skeleton) if p[0] != code])


def twice(code):
    def change(skeleton):
        parts = raw_segments(skeleton)
        i = first_index(parts, code)
        return join(parts[:i + 1] + [parts[i]] + parts[i + 1:])
    return change


@pytest.mark.parametrize('change, message', [
    (twice(SOF0), 'not one frame header'),
    (without(DQT), 'quantisation table'),
    (without(SOS), 'no scan'),
    (lambda skeleton: skeleton[:40], 'cannot be read'),
])
def test_a_pickled_layout_is_checked_as_a_load_would(tmpdir, change, message):
    data = run([tool('cjpeg')], picture())
    im = vantrel.Tesslin(data=data)
    edit(im)  # an unedited object would hand back its source
    refused(with_source_layout(im, change(structure(data))), message, tmpdir, store=False)


def test_a_source_read_from_a_pipe_keeps_its_layout(tmpdir):
    fifo = str(tmpdir.join('fifo'))
    os.mkfifo(fifo)
    data = run([tool('cjpeg')], picture())
    # Another process writes the pipe.
    feeder = subprocess.Popen(['dd', 'of=' + fifo], stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    feeder.stdin.write(data)
    feeder.stdin.close()
    im = vantrel.Tesslin(fifo)
    feeder.wait()
    # The pipe is read to its end first, and loaded as its bytes.
    assert im.tobytes(faithful=True) == data
