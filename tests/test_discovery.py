"""What a program can learn about the module and its objects: the version,
the colour-space constants, the objects' repr, and the methods' text
signatures (Python 3) beside their unchanged doc strings.
"""
import inspect
import os
import pydoc
import re
import sys

import pytest

import vantrel
from helpers import PY2, ROOT, blank, fixture

Tesslin = vantrel.Tesslin


def project_version():
    """The version of the tree (pyproject.toml), or of the install when the
    tests run from a copy without the tree."""
    path = os.path.join(ROOT, 'pyproject.toml')
    if os.path.exists(path):
        with open(path) as f:
            return re.search(r'^version = "([^"]+)"', f.read(), re.M).group(1)
    if PY2:
        import pkg_resources
        return pkg_resources.get_distribution('vantrel').version
    from importlib import metadata
    return metadata.version('vantrel')


def test_version_is_the_projects():
    assert type(vantrel.__version__) is str
    assert vantrel.__version__ == project_version()


def test_colour_space_constants_are_the_codecs_numbers(printed):
    constants = dict((name, getattr(vantrel, name)) for name in
                     ('JCS_UNKNOWN', 'JCS_GRAYSCALE', 'JCS_RGB', 'JCS_YCbCr', 'JCS_CMYK', 'JCS_YCCK'))
    assert constants == {'JCS_UNKNOWN': 0, 'JCS_GRAYSCALE': 1, 'JCS_RGB': 2, 'JCS_YCbCr': 3,
                         'JCS_CMYK': 4, 'JCS_YCCK': 5}
    # The same numbers as printColourCodes prints and a load gives.
    blank().printColourCodes()
    for line in printed().splitlines():
        name, value = line.split('\t = ')
        assert constants[name] == int(value)
    assert Tesslin(fixture('gray_100x75.jpg')).jpeg_color_space == vantrel.JCS_GRAYSCALE
    assert Tesslin(fixture('adobe_cmyk.jpg')).jpeg_color_space == vantrel.JCS_CMYK


# --- repr ------------------------------------------------------------------

def from_memory(name):
    with open(fixture(name), 'rb') as f:
        return Tesslin(data=f.read())


@pytest.mark.parametrize('make, expected', [
    (lambda: Tesslin(fixture('ycc420_odd_rows.jpg')),
     "<vantrel.Tesslin {path!r} 48x40 YCbCr 3 components baseline>"),
    # Loaded from memory: no filename.
    (lambda: from_memory('ycc420_odd_rows.jpg'),
     "<vantrel.Tesslin 48x40 YCbCr 3 components baseline>"),
    (lambda: from_memory('progressive.jpg'),
     "<vantrel.Tesslin 64x48 YCbCr 3 components progressive>"),
    (lambda: from_memory('gray_100x75.jpg'),
     "<vantrel.Tesslin 100x75 greyscale 1 component baseline>"),
    (lambda: from_memory('adobe_cmyk.jpg'),
     "<vantrel.Tesslin 32x24 CMYK 4 components baseline>"),
    (blank, "<vantrel.Tesslin empty>"),
], ids=['file', 'memory', 'progressive', 'grey', 'cmyk', 'empty'])
def test_repr_shows_what_the_object_holds(make, expected):
    assert repr(make()) == expected.format(path=fixture('ycc420_odd_rows.jpg'))


class Hostile(object):
    """A filename whose every conversion raises."""
    def __repr__(self):
        raise AssertionError('repr ran code of the attribute')
    __str__ = __repr__


class QuietText(type(u'')):
    def __repr__(self):
        raise AssertionError('repr ran code of the attribute')


BYTES = str if PY2 else bytes


@pytest.mark.parametrize('filename, shown', [
    (Hostile(), None),
    ([u'photo.jpg'], None),
    (QuietText(u'sub.jpg'), type(u'').__repr__(u'sub.jpg')),
    (b'raw.jpg', BYTES.__repr__(b'raw.jpg')),
    (u'caf\xe9.jpg', type(u'').__repr__(u'caf\xe9.jpg')),
], ids=['hostile', 'list', 'str-subclass', 'bytes', 'non-ascii'])
def test_repr_never_runs_code_of_odd_attributes(filename, shown):
    im = from_memory('ycc420_odd_rows.jpg')
    im.filename = filename
    im.jpeg_color_space, im.progressive_mode, im.jpeg_components = 99, 7, 2
    details = "48x40 colour space 99 2 components progressive>"
    assert repr(im) == ("<vantrel.Tesslin %s %s" % (shown, details) if shown
                        else "<vantrel.Tesslin " + details)


def test_repr_inside_a_call_of_the_object():
    # A writer that logs the object runs while the save holds the object.
    im = Tesslin(fixture('ycc420_odd_rows.jpg'))
    seen = []

    class Writer(object):
        def write(self, data):
            seen.append(repr(im))

    im.save(Writer())
    assert seen == [repr(im)]


def test_repr_of_a_subclass_names_it():
    class Photo(Tesslin):
        pass
    assert repr(Photo(fixture('gray_100x75.jpg'))).startswith('<Photo ')


# --- text signatures ---------------------------------------------------------

SIGNATURES = {
    'save': '(self, /, file=None, *, faithful=False)',
    'printColourCodes': '(self, /, *args, **kwargs)',
    'Jgetcompdim': '(self, comp, /)',
    'Jgetblock': '(self, x, y, comp, /)',
    'Jsetblock': '(self, x, y, comp, data, /)',
    'Jwrite': '(self, file, /, *, faithful=False)',
    'tobytes': '(self, /, *, faithful=False)',
    'Jtobytes': '(self, /, *, faithful=False)',
    '__copy__': '(self, /)',
    '__deepcopy__': '(self, memo, /)',
    '__reduce_ex__': '(self, protocol, /)',
    '__setstate__': '(self, state, /)',
    'to_pixels': "(self, /, colour='auto', dct_method='islow', fancy_upsampling=True)",
    'Jto_pixels': "(self, /, colour='auto', dct_method='islow', fancy_upsampling=True)",
    'spatial': '(self, /, component)',
    'blocks': '(self, /, component)',
    'Jgetblocks': '(self, comp, /)',
    'Jsetblocks': '(self, comp, blocks, /)',
    # Class methods, seen through the class: no first parameter.
    'from_pixels': ("(pixels, quality=75, quant_tables=None, subsampling='4:2:0', "
                    "dct_method='islow', optimize=True, progressive=False, smoothing=0, "
                    "force_baseline=False, max_pixels=268435456)"),
    'from_coefficients': ('(coef_arrays, quant_tables, comp_info=None, jpeg_color_space=None, '
                          'image_width=None, image_height=None)'),
}
CONSTRUCTOR = ('(file=None, *, max_pixels=268435456, max_scans=1000, max_work=33554432, '
               'data=None, strict=True)')

py3_only = pytest.mark.skipif(PY2, reason='Python 2.7 has no text signatures')


@py3_only
def test_every_method_and_the_constructor_has_a_signature():
    for name, expected in sorted(SIGNATURES.items()):
        assert str(inspect.signature(getattr(Tesslin, name))) == expected, name
    assert str(inspect.signature(Tesslin)) == CONSTRUCTOR
    # help() shows them; test_module.py checks that __doc__ is unchanged.
    shown = pydoc.render_doc(Tesslin, renderer=pydoc.plaintext)
    # Python 3.13 wraps a long signature over lines of its own: compared
    # without blanks and the margin's bars.
    flat = re.sub(r'[\s|]', '', shown)
    for signature in ('save(self, /, file=None, *, faithful=False)', 'Tesslin' + CONSTRUCTOR):
        assert signature.replace(' ', '') in flat, signature


@py3_only
def test_constructor_signature_is_what_it_takes():
    # Every keyword of the signature is taken, with its default as the value.
    parameters = inspect.signature(Tesslin).parameters
    limits = dict((name, p.default) for name, p in parameters.items()
                  if name.startswith('max_'))
    path = fixture('ycc420_odd_rows.jpg')
    assert repr(Tesslin(path, **limits)) == repr(Tesslin(path))
    with open(path, 'rb') as f:
        assert Tesslin(data=f.read(), **limits).image_width == 48
    with pytest.raises(TypeError):
        Tesslin(path, path)


def test_methods_cover_the_type():
    # A new method gets a signature here too.
    methods = set(name for name, value in vars(Tesslin).items()
                  if type(value).__name__ in ('method_descriptor', 'classmethod_descriptor'))
    assert methods == set(SIGNATURES)
    if sys.version_info >= (3, 4):
        assert all(getattr(Tesslin, name).__text_signature__ for name in methods)
