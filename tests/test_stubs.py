"""The type stubs (vantrel-stubs): mypy, pointed at the interpreter that runs
the tests, passes a correct program over the module and catches the faults
of faulty ones.

mypy lives in an environment of its own (scripts/common.sh's typing_venv,
VANTREL_MYPY names its command).  Against an install it reads the stubs
from the interpreter's site-packages, as a user's mypy does; against the
module built in the tree, from the tree (MYPYPATH).
"""
import os
import re
import subprocess
import sys
import textwrap

import pytest

import vantrel
from helpers import PY2, ROOT

MYPY = os.environ.get('VANTREL_MYPY') or os.path.join(ROOT, 'deps', 'typing', 'bin', 'mypy')

pytestmark = [
    pytest.mark.skipif(PY2, reason='the stubs describe Python 3'),
    pytest.mark.skipif(not os.path.exists(MYPY), reason='no mypy (scripts/setup makes deps/typing)'),
]

CORRECT = '''
    import copy
    import io
    import numpy as np
    import vantrel

    im = vantrel.Tesslin('photo.jpg', max_pixels=None)
    y = im.coef_arrays[0]
    y[y > 1] ^= 1
    table = im.quant_tables[0]
    if table is not None:          # the slots the file leaves empty are None
        table[0, 0] = 4
    im.comments = [b'hello']
    im.save('out.jpg')
    im.save(io.BytesIO())
    w, h = im.Jgetcompdim(0)
    block = np.frombuffer(bytes(im.Jgetblock(0, 0, 0)), '<i2').copy()
    im.Jsetblock(0, 0, 0, block)
    im.Jwrite(io.BytesIO())
    again: vantrel.Tesslin = copy.deepcopy(vantrel.Tesslin(data=im.tobytes()))
    size: int = again.image_width * again.image_height + w + h
    name: str = vantrel.__version__ + repr(again) + (again.filename or '')
    space: int = vantrel.JCS_YCbCr
'''

# A faulty program each, and what mypy's message must name.
FAULTS = {
    'attribute_typo': ("vantrel.Tesslin('photo.jpg').image_widht", 'image_widht'),
    'method_typo': ("vantrel.Tesslin('photo.jpg').Jgetblocks(0, 0, 0)", 'Jgetblocks'),
    'keyword_typo': ("vantrel.Tesslin('photo.jpg', max_pixel=1)", 'max_pixel'),
    'missing_argument': ("vantrel.Tesslin('photo.jpg').Jgetblock(0, 0)", 'Jgetblock'),
    'wrong_type': ("vantrel.Tesslin('photo.jpg').image_width = 'wide'", 'str'),
}


def test_mypy_passes_a_correct_program_and_catches_faults(tmp_path):
    programs = {'correct': textwrap.dedent(CORRECT)}
    for name, (line, _) in FAULTS.items():
        programs[name] = 'import vantrel\n' + line + '\n'
    for name, text in programs.items():
        (tmp_path / (name + '.py')).write_text(text)
    env = dict(os.environ)
    env.pop('MYPYPATH', None)
    # An install has the stubs beside the module; a build in the tree (in
    # place, or a sanitizer's) reads them from the tree.
    folder = os.path.dirname(os.path.realpath(vantrel.__file__))
    installed = folder != os.path.realpath(ROOT) and os.path.isdir(os.path.join(folder, 'vantrel-stubs'))
    if not installed:
        env['MYPYPATH'] = ROOT
    run = subprocess.run(
        [MYPY, '--python-executable', sys.executable, '--no-incremental',
         '--cache-dir', str(tmp_path / 'cache'), '--show-error-codes']
        + sorted(name + '.py' for name in programs),
        cwd=str(tmp_path), env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        universal_newlines=True)
    errors = {}
    for file, message in re.findall(r'^(\w+)\.py:\d+: error: (.*)$', run.stdout, re.M):
        errors.setdefault(file, []).append(message)
    assert 'correct' not in errors, run.stdout
    for name, (_, named) in FAULTS.items():
        assert any(named in message for message in errors.get(name, [])), (name, run.stdout)
    assert run.returncode == 1
