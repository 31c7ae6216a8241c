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
import shutil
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
    'method_typo': ("vantrel.Tesslin('photo.jpg').Jgetblcok(0, 0, 0)", 'Jgetblcok'),
    'keyword_typo': ("vantrel.Tesslin('photo.jpg', max_pixel=1)", 'max_pixel'),
    'missing_argument': ("vantrel.Tesslin('photo.jpg').Jgetblock(0, 0)", 'Jgetblock'),
    'wrong_type': ("vantrel.Tesslin('photo.jpg').image_width = 'wide'", 'str'),
}

# The documentation's idioms that the stubs must accept (each of README.md
# and docs/*.md is checked as a whole too), beside what the stubs must
# still catch.
IDIOMS = '''
    import numpy as np
    import vantrel

    im = vantrel.Tesslin('photo.jpg')
    im.quant_tables[0][0, 0] = 4                  # the slot a component names holds its table
    slots = [t.shape for t in im.quant_tables if t is not None]
    im.comments = ['hello']                       # str is saved as its UTF-8
    im.comments = [b'hello', 'again']
    texts = [c.decode() for c in im.comments]     # a load gives bytes
    for code, data in im.markers:
        size: int = code + len(data)
    components, ss, se, ah, al = im.scan_script[0]
    counts, values = im.dc_huff_tables[0]
    im.ac_huff_tables[1] = None
    modes = im.blocks(0)[:, :, 0, 1]
    whole = im.Jgetblocks(0)
    whole[:, :, 0, 0] += 1
    im.Jsetblocks(0, whole)
    k: int = vantrel.ZIGZAG[5]
'''

# Optional packages that the documentation's examples import, untyped or
# absent in the interpreter under test.
MYPY_CONFIG = '''
[mypy]
strict = True
untyped_calls_exclude = distributed,dask
[mypy-PIL.*,dask.*,distributed.*,matplotlib.*]
ignore_missing_imports = True
# The command line's module: its helpers are typed where the documentation
# calls them; its own body is not checked here.
[mypy-vantrel_cli]
follow_imports = silent
'''


def documentation_programs():
    """Each document's ```python blocks as one program, as the tests run them."""
    import test_docs
    programs = {}
    for path in test_docs.DOCUMENTS:
        blocks = test_docs.python_blocks(path)
        if blocks:
            name = 'doc_' + re.sub(r'\W', '_', os.path.relpath(path, ROOT)[:-3])
            programs[name] = '\n'.join(code for _, code in blocks)
    return programs


@pytest.fixture(scope='module')
def mypy_run(tmp_path_factory):
    """mypy --strict over the correct programs (CORRECT, IDIOMS, the
    documentation's) and the faulty ones at once: (errors by program,
    mypy's output, its exit status)."""
    folder = tmp_path_factory.mktemp('mypy')
    programs = {'correct': textwrap.dedent(CORRECT), 'idioms': textwrap.dedent(IDIOMS)}
    programs.update(documentation_programs())
    for name, (line, _) in FAULTS.items():
        programs[name] = 'import vantrel\n' + line + '\n'
    for name, text in programs.items():
        (folder / (name + '.py')).write_text(text)
    (folder / 'mypy.ini').write_text(MYPY_CONFIG)
    env = dict(os.environ)
    env.pop('MYPYPATH', None)
    # An install has the stubs beside the module; a build in the tree (in
    # place, or a sanitizer's) reads them from the tree.
    module_folder = os.path.dirname(os.path.realpath(vantrel.__file__))
    installed = (module_folder != os.path.realpath(ROOT) and
                 os.path.isdir(os.path.join(module_folder, 'vantrel-stubs')))
    if not installed:
        env['MYPYPATH'] = ROOT
    else:
        # An installed single-file module carries no type marker, so mypy
        # would skip it: the command line's module is checked as a local one.
        import vantrel_cli
        shutil.copy(vantrel_cli.__file__, str(folder / 'vantrel_cli.py'))
    run = subprocess.run(
        [MYPY, '--config-file', 'mypy.ini', '--python-executable', sys.executable,
         '--no-incremental', '--cache-dir', str(folder / 'cache'), '--show-error-codes']
        + sorted(name + '.py' for name in programs),
        cwd=str(folder), env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        universal_newlines=True)
    errors = {}
    for file, message in re.findall(r'^(.*?)\.pyi?:\d+: error: (.*)$', run.stdout, re.M):
        errors.setdefault(os.path.basename(file), []).append(message)
    return errors, run.stdout, run.returncode


@needs_mypy
def test_mypy_passes_the_correct_programs_and_the_documentation(mypy_run):
    errors, output, _ = mypy_run
    # The stubs themselves included (reported as __init__).
    assert set(errors) <= set(FAULTS), output


@needs_mypy
def test_mypy_catches_each_fault_by_name(mypy_run):
    errors, output, status = mypy_run
    for name, (_, named) in FAULTS.items():
        assert any(named in message for message in errors.get(name, [])), (name, output)
    assert status == 1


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
        # Attributes typed as properties are data, not functions.
        if not isinstance(node, ast.FunctionDef) or any(
                getattr(d, 'id', None) == 'property' or getattr(d, 'attr', None) == 'setter'
                for d in node.decorator_list):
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
