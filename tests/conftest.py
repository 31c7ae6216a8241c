"""Pytest fixtures of the Python tests; the plain helpers are in helpers.py."""
import pytest

from helpers import module_output


@pytest.fixture
def printed(request):
    """Reads what the module printed since the last read, as text."""
    return module_output(request)


@pytest.fixture
def printed_bytes(request):
    """Like printed, as bytes: comments need not be text."""
    return module_output(request, binary=True)
