"""The type stubs (vantrel-stubs): mypy, pointed at the interpreter that runs
the tests, passes a correct program over the module and catches the faults
of faulty ones.

mypy lives in an environment of its own (scripts/common.sh's typing_venv,
VANTREL_MYPY names its command).  Against an install it reads the stubs
from the interpreter's site-packages, as a user's mypy does; against the
module built in the tree, from the tree (MYPYPATH).
"""
import ast
import inspect
import os
import re
import subprocess
import sys
import textwrap

import pytest

import vantrel
from helpers import PY2, ROOT

MYPY = os.environ.get('VANTREL_MYPY') or os.path.join(ROOT, 'deps', 'typing', 'bin', 'mypy')

pytestmark = pytest.mark.skipif(PY2, reason='the stubs describe Python 3')

def numpy_has_types():
    try:
        import numpy.typing  # noqa: F401 (numpy 1.20 and later)
    except ImportError:
        return False
    return True


needs_mypy = pytest.mark.skipif(not os.path.exists(MYPY) or not numpy_has_types(),
                                reason='no mypy (scripts/setup makes deps/typing), or a numpy '
                                       'without type information (before 1.20)')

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


@needs_mypy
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


# --- the stubs against the module itself -----------------------------------

def stub_names(body):
    """The public names a stub body declares (dunders included), each with
    its node."""
    names = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = node
    return dict((name, node) for name, node in names.items()
                if not name.startswith('_') or name.startswith('__'))


def public(names):
    return set(name for name in names if not name.startswith('_'))


def stub_parameters(node):
    """(name, kind, default) of each parameter of a stub function; a default
    of ... (left unsaid in the stub) as None."""
    args, P = node.args, inspect.Parameter
    plain = args.posonlyargs + args.args
    defaults = [None] * (len(plain) - len(args.defaults)) + list(args.defaults)
    parameters = [(a.arg, P.POSITIONAL_ONLY if a in args.posonlyargs else P.POSITIONAL_OR_KEYWORD, d)
                  for a, d in zip(plain, defaults)]
    if args.vararg:
        parameters.append((args.vararg.arg, P.VAR_POSITIONAL, None))
    parameters += [(a.arg, P.KEYWORD_ONLY, d) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        parameters.append((args.kwarg.arg, P.VAR_KEYWORD, None))
    shown = []
    for name, kind, default in parameters:
        value = None if default is None else ast.literal_eval(default)
        shown.append((name, kind, None if value is Ellipsis else value))
    return shown


def check_functions(stub_body, runtime, methods=False):
    """Each function of a stub body has the parameters of the module's (of
    a method, those after self)."""
    for name, node in stub_names(stub_body).items():
        if not isinstance(node, ast.FunctionDef):
            continue
        expected = stub_parameters(node)[1 if methods else 0:]
        actual = [(p.name, p.kind, None if p.default is p.empty else p.default)
                  for p in inspect.signature(runtime if name == '__init__' else getattr(runtime, name))
                  .parameters.values()]
        # The type's signature, and class methods seen through the class,
        # have no first parameter.
        if methods and name != '__init__' and not any(
                getattr(d, 'id', None) == 'classmethod' for d in node.decorator_list):
            actual = actual[1:]
        # A default the stub leaves unsaid is not compared.
        actual = [(n, k, d if e is not None else None)
                  for (n, k, d), (_, _, e) in zip(actual, expected)] + actual[len(expected):]
        assert actual == expected, name


def test_the_stubs_declare_what_the_module_has():
    # Every public name of the stub exists at run time and the other way
    # round, and the functions take the parameters their signatures show.
    # The tree's, or an install's (the tests run from a copy without them).
    path = os.path.join(ROOT, 'vantrel-stubs', '__init__.pyi')
    if not os.path.exists(path):
        path = os.path.join(os.path.dirname(vantrel.__file__), 'vantrel-stubs', '__init__.pyi')
    with open(path) as f:
        tree = ast.parse(f.read())
    declared = stub_names(tree.body)
    assert public(declared) == public(dir(vantrel))
    assert '__version__' in declared
    check_functions(tree.body, vantrel)
    members = stub_names(declared['Tesslin'].body)
    assert public(members) == public(dir(vantrel.Tesslin))
    assert set(n for n in members if n.startswith('__')) <= set(dir(vantrel.Tesslin))
    check_functions(declared['Tesslin'].body, vantrel.Tesslin, methods=True)
    for name in ('JPEGWarning', 'JPEGError'):
        assert [b.id for b in declared[name].bases] == [getattr(vantrel, name).__bases__[0].__name__]
