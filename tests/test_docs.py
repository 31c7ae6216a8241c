"""Every example of the documentation runs: the ```python blocks of README.md
and of each docs/*.md.

The blocks of one file run in order in one namespace, in a fresh working
folder holding photo.jpg (a small three-component 4:2:0 JPEG with a
comment) and grey.jpg (a small greyscale JPEG), under Python 3.  ```sh
blocks are shell lines and are not run.  A file whose example imports an
optional package that is missing (Pillow, Dask, matplotlib) is skipped from
that block on, and the skip names the package.
"""
import glob
import os
import re
import subprocess

import numpy
import pytest

from helpers import PY2, ROOT, TOOLS

pytestmark = pytest.mark.skipif(PY2, reason='the examples are written for Python 3')

DOCUMENTS = sorted([os.path.join(ROOT, 'README.md')] + glob.glob(os.path.join(ROOT, 'docs', '*.md')))

# Import names of the examples' optional packages, and what to install.
OPTIONAL = {'PIL': 'Pillow', 'dask': 'dask[distributed]', 'distributed': 'dask[distributed]',
            'matplotlib': 'matplotlib'}

FENCE = re.compile(r'^```(\w*)[ \t]*\n(.*?)^```[ \t]*$', re.M | re.S)


def python_blocks(path):
    """(first line number, code) of each ```python block of a Markdown file."""
    with open(path) as f:
        text = f.read()
    return [(text.count('\n', 0, m.start(2)) + 1, m.group(2))
            for m in FENCE.finditer(text) if m.group(1) == 'python']


def make_photos(folder):
    """photo.jpg: 96x64, 4:2:0, quality 90, one comment, of a shaded and
    grainy picture (enough AC coefficients of magnitude 2 and more to carry
    a message); grey.jpg: its greyscale."""
    rows, cols = numpy.mgrid[0:64, 0:96]
    noise = numpy.random.RandomState(7).randint(0, 48, (64, 96, 3))
    rgb = numpy.dstack([cols * 2, rows * 3, (rows + cols) % 64 * 3]) + noise
    ppm = os.path.join(folder, 'picture.ppm')
    with open(ppm, 'wb') as f:
        f.write(b'P6 96 64 255\n' + numpy.clip(rgb, 0, 255).astype(numpy.uint8).tobytes())
    cjpeg = os.path.join(TOOLS, 'cjpeg')
    plain = os.path.join(folder, 'plain.jpg')
    subprocess.check_call([cjpeg, '-quality', '90', '-sample', '2x2', '-outfile', plain, ppm])
    subprocess.check_call([os.path.join(TOOLS, 'wrjpgcom'), '-comment', 'a COM marker',
                           '-replace', plain], stdout=open(os.path.join(folder, 'photo.jpg'), 'wb'))
    subprocess.check_call([cjpeg, '-quality', '90', '-grayscale',
                           '-outfile', os.path.join(folder, 'grey.jpg'), ppm])
    for name in ('picture.ppm', 'plain.jpg'):
        os.remove(os.path.join(folder, name))


def test_no_python_example_hides_under_another_name():
    # Only ```python blocks run: one fenced as py or python3 would silently not.
    for path in DOCUMENTS:
        with open(path) as f:
            languages = set(m.group(1) for m in FENCE.finditer(f.read()))
        assert not languages & {'py', 'python2', 'python3', 'pycon', 'ipython'}, (path, languages)


@pytest.mark.parametrize('path', DOCUMENTS, ids=lambda p: os.path.relpath(p, ROOT))
def test_examples_run(path, tmp_path, monkeypatch):
    blocks = python_blocks(path)
    if not blocks:
        pytest.skip('no python examples')
    make_photos(str(tmp_path))
    monkeypatch.chdir(tmp_path)
    name = os.path.relpath(path, ROOT)
    namespace = {'__name__': '__main__'}
    for line, code in blocks:
        # Line numbers of a failure are those of the Markdown file.
        compiled = compile('\n' * (line - 1) + code, name, 'exec')
        try:
            exec(compiled, namespace)
        except ImportError as e:
            if getattr(e, 'name', None) not in OPTIONAL:
                raise
            pytest.skip('%s from line %d: needs %s, which is not installed'
                        % (name, line, OPTIONAL[e.name]))
