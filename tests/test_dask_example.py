"""examples/dask_map.py on a LocalCluster of two worker processes: the
histograms and the embedded files it makes over the fixtures are what a
plain loop makes, through paths and through bytes, in process and from its
command line pointed at the cluster's scheduler.  Skipped without
dask.distributed, and under Python 2.7.
"""
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

from helpers import FIXTURES, ROOT
import vantrel  # noqa: E402 (found through the path helpers sets)

if sys.version_info[0] < 3:
    pytest.skip('the example needs Python 3', allow_module_level=True)
pytest.importorskip('dask.distributed')

EXAMPLES = os.path.join(ROOT, 'examples')
sys.path.insert(0, EXAMPLES)
import dask_map  # noqa: E402

SCRIPT = os.path.join(EXAMPLES, 'dask_map.py')
MESSAGE = u'a payload \u00e9 for every cover'


def fixture_paths():
    return dask_map.find_inputs([FIXTURES])


def run_loop(*args, **kw):
    """dask_map.run_loop as the cluster's workers run it: the codec's
    warnings about the damaged fixtures shown, not made errors by the test
    run's own filters (-W error::vantrel.JPEGWarning), which the worker
    processes do not have."""
    with warnings.catch_warnings():
        warnings.simplefilter('ignore', vantrel.JPEGWarning)
        return dask_map.run_loop(*args, **kw)


@pytest.fixture(scope='module')
def client():
    client, cluster = dask_map.start_client(workers=2)
    try:
        yield client
    finally:
        dask_map.close_client(client, cluster)


def test_the_fixtures_hold_images_and_failures():
    results = run_loop('histogram', fixture_paths())
    assert any('error' in r for r in results)
    assert sum('histogram' in r for r in results) >= 10


def test_histogram_counts_each_mode_with_the_ends_clipped():
    path = os.path.join(FIXTURES, 'gray_100x75.jpg')
    mosaic = dask_map.open_image(path).coef_arrays[0]
    rng = 3
    h = dask_map.histogram_of(path, rng)
    assert h.shape == (64, 7)
    for mode in (0, 1, 8, 63):
        values = np.clip(mosaic[mode // 8::8, mode % 8::8].ravel(), -rng, rng)
        assert list(h[mode]) == [int((values == v).sum()) for v in range(-rng, rng + 1)]
    assert (h.sum(axis=1) == mosaic.size // 64).all()


@pytest.mark.parametrize('send_bytes', [False, True], ids=['paths', 'bytes'])
def test_histograms_on_the_cluster_are_the_loops(client, send_bytes):
    paths = fixture_paths()
    got = dask_map.run(client, 'histogram', paths, value_range=5, send_bytes=send_bytes,
                       show_progress=False)
    expected = run_loop('histogram', paths, value_range=5)
    assert [r['path'] for r in got] == paths
    for g, e in zip(got, expected):
        assert sorted(g) == sorted(e), g['path']
        if 'error' in e:
            assert g['error'] == e['error']
        else:
            assert g['histogram'].dtype == np.int64
            assert np.array_equal(g['histogram'], e['histogram']), g['path']


def embedded_files(folder):
    return dict((name, open(os.path.join(folder, name), 'rb').read())
                for name in sorted(os.listdir(folder)))


@pytest.mark.parametrize('send_bytes', [False, True], ids=['paths', 'bytes'])
def test_embedding_from_the_command_line_is_the_loops(client, tmpdir, send_bytes):
    paths = fixture_paths()
    payload = MESSAGE.encode('utf-8')
    looped = str(tmpdir.mkdir('loop'))
    expected = dict((r['path'], r) for r in
                    run_loop('embed', paths, payload=payload, out_dir=looped))
    out = str(tmpdir.join('cluster'))
    argv = [sys.executable, SCRIPT, 'embed', FIXTURES, '--message', MESSAGE, '--out', out,
            '--scheduler', client.scheduler.address]
    if send_bytes:
        argv.append('--bytes')
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stdout, stderr = proc.communicate()
    assert proc.returncode == 0, stderr.decode('utf-8', 'replace')
    stdout = stdout.decode('utf-8', 'replace')

    assert embedded_files(out) == embedded_files(looped)
    for path, r in expected.items():
        target = dask_map.output_path(path, out)
        if 'error' in r:
            assert '%s: %s' % (path, r['error']) in stdout
            assert not os.path.exists(target)
        else:
            assert dask_map.extract(target) == payload
    assert '%d files, %d failed' % (len(paths), sum('error' in r for r in expected.values())) \
        in stdout
    # A cover too small for the payload fails alone.
    small = os.path.join(FIXTURES, 'ycc420_17x17.jpg')
    assert 'the payload needs' in expected[small]['error']


def test_embedding_changes_only_low_bits_of_usable_ac_coefficients(tmpdir):
    path = os.path.join(FIXTURES, 'ycc444.jpg')
    out = str(tmpdir.join('out.jpg'))
    result = dask_map.embed_into(path, b'\xff\x00' * 20, out)
    before = dask_map.open_image(path)
    after = dask_map.open_image(out)
    a, b = before.coef_arrays[0], after.coef_arrays[0]
    changed = a != b
    assert int(changed.sum()) == result['changed'] > 0
    assert (np.abs(a - b)[changed] == 1).all()
    assert not changed[::8, ::8].any()
    assert not np.isin(a[changed], [0, 1]).any()
    assert (dask_map.usable_positions(a) == dask_map.usable_positions(b)).all()
    for c in range(1, before.jpeg_components):
        assert np.array_equal(before.coef_arrays[c], after.coef_arrays[c])
    assert dask_map.extract(out) == b'\xff\x00' * 20


def test_neither_the_module_nor_the_example_imports_dask():
    code = ('import sys; sys.path[:0] = [%r, %r]; import vantrel, dask_map; '
            'print(sorted(m for m in sys.modules if m.split(".")[0] in ("dask", "distributed")))'
            % (ROOT, EXAMPLES))
    out = subprocess.check_output([sys.executable, '-c', code])
    assert out.strip() == b'[]'
