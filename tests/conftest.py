"""Pytest fixtures of the Python tests; the plain helpers are in helpers.py."""
import pytest

from helpers import c_output


@pytest.fixture
def c_stdout(capfd):
    """Reads what reached file descriptor 1, the C library's buffer included."""
    return lambda: c_output(capfd).out


@pytest.fixture
def c_stdout_bytes(capfdbinary):
    """Like c_stdout, as bytes: comments need not be text."""
    return lambda: c_output(capfdbinary).out
