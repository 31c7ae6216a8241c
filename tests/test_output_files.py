"""The files that save and Jwrite leave: modes, owners, links, leftovers.

A replaced or new target is written as a new file beside it and renamed over
it.  Where the file system allows, that file has no name until the rename
(O_TMPFILE); elsewhere it is a named .vantrel-XXXXXX from the start.  Each
scenario runs in a child process of its own, once as this machine's file
system allows ('unnamed') and once with O_TMPFILE refused by a seccomp
filter, as on a file system without it ('named').
"""
import ctypes
import errno
import os
import pickle
import platform
import shutil
import signal
import stat
import struct
import tempfile
import threading
import time
import traceback

import numpy as np
import pytest

import vantrel
from helpers import fixture, io_message

O_TMPFILE = 0o20000000 | os.O_DIRECTORY   # the kernel's value on x86 and arm
NOBODY = 65534


def small_image():
    return vantrel.Tesslin(fixture('gray_100x75.jpg'))


def large_image(side=2048):
    """A gray image whose save takes a good part of a second: noise in every
    coefficient of a side x side grid."""
    im = small_image()
    im.image_width = im.image_height = side
    im.coef_arrays[0] = np.random.RandomState(7).randint(-60, 60, (side, side)).astype(np.int16)
    return im


def leftovers(directory):
    return sorted(n for n in os.listdir(directory) if n.startswith('.vantrel-'))


def listing(directory):
    return dict((name, open(os.path.join(directory, name), 'rb').read())
                for name in sorted(os.listdir(directory)))


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def unnamed_files_work(directory):
    try:
        os.close(os.open(directory, O_TMPFILE | os.O_WRONLY, 0o600))
        return True
    except OSError:
        return False


# ---------------------------------------------------------------------------
# Children with and without unnamed files.

def _refuse_unnamed_files():
    """Makes every openat() with O_TMPFILE of this process fail with
    EOPNOTSUPP, as on a file system that has no unnamed files."""
    ld_abs, jeq, jset, ret = 0x20, 0x15, 0x45, 0x06
    program = [
        (ld_abs, 0, 0, 4),                  # the architecture
        (jeq, 0, 4, 0xC000003E),            # x86_64, or allow
        (ld_abs, 0, 0, 0),                  # the system call
        (jeq, 0, 2, 257),                   # openat, or allow
        (ld_abs, 0, 0, 32),                 # the low half of its flags
        (jset, 1, 0, 0o20000000),           # O_TMPFILE's own bit
        (ret, 0, 0, 0x7FFF0000),            # allow
        (ret, 0, 0, 0x00050000 | errno.EOPNOTSUPP),
    ]
    code = ctypes.create_string_buffer(b''.join(struct.pack('HBBI', *i) for i in program))
    fprog = struct.pack('HP', len(program), ctypes.addressof(code))
    libc = ctypes.CDLL(None, use_errno=True)
    prctl = libc.prctl
    prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_ulong,
                      ctypes.c_ulong]
    if prctl(38, 1, None, 0, 0) != 0 or prctl(22, 2, fprog, 0, 0) != 0:   # no new privileges;
        raise OSError(ctypes.get_errno(), 'seccomp filter refused')       # the filter
    try:
        os.close(os.open('.', O_TMPFILE | os.O_WRONLY, 0o600))
    except OSError as e:
        if e.errno == errno.EOPNOTSUPP:
            return
    raise OSError('the filter did not take effect')


def in_child(function, args, refuse_unnamed):
    """function(*args) run in a child process: its result, or a failed test
    showing the child's traceback."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            try:
                if refuse_unnamed:
                    _refuse_unnamed_files()
                reply = ('ok', function(*args))
            except BaseException:
                reply = ('error', traceback.format_exc())
            data = pickle.dumps(reply)
            while data:
                data = data[os.write(write_end, data):]
        finally:
            os._exit(0)
    os.close(write_end)
    chunks = []
    while True:
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read_end)
    os.waitpid(pid, 0)
    assert chunks, 'the child died'
    kind, value = pickle.loads(b''.join(chunks))
    if kind == 'error':
        pytest.fail('in the child:\n' + value)
    return value


@pytest.fixture(params=['unnamed', 'named'])
def run(request):
    if request.param == 'named' and platform.machine() != 'x86_64':
        pytest.skip('the seccomp filter is written for x86_64')
    return lambda function, *args: in_child(function, args, request.param == 'named')


def as_user(uid, gid, groups):
    os.setgroups(groups)
    os.setgid(gid)
    os.setuid(uid)


# ---------------------------------------------------------------------------
# Modes.

def _save_new_under(directory, mask, method):
    os.umask(mask)
    target = os.path.join(directory, 'new.jpg')
    getattr(small_image(), method)(target)
    return mode_of(target), sorted(os.listdir(directory))


@pytest.mark.parametrize('mask, mode, method', [
    (0o027, 0o640, 'save'),
    (0o002, 0o664, 'save'),
    (0o077, 0o600, 'Jwrite'),
], ids=['027', '002', '077-Jwrite'])
def test_new_file_mode_follows_the_umask(mask, mode, method, run, tmpdir):
    assert run(_save_new_under, str(tmpdir), mask, method) == (mode, ['new.jpg'])


def _create_files_during_saves(directory, saves):
    """The modes other than the umask 022's that a thread's new files got
    while this one saved to new targets, and whether it made any."""
    os.umask(0o022)
    im = small_image()
    wrong, created = [], [0]
    done = threading.Event()

    def create():
        name = os.path.join(directory, 'other')
        while not done.is_set():
            fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            mode = stat.S_IMODE(os.fstat(fd).st_mode)
            os.close(fd)
            os.unlink(name)
            created[0] += 1
            if mode != 0o644:
                wrong.append(oct(mode))

    thread = threading.Thread(target=create)
    thread.start()
    try:
        for _ in range(saves):
            target = os.path.join(directory, 'saved.jpg')
            im.save(target)
            os.unlink(target)
            time.sleep(0)   # lets the thread start its next open
    finally:
        done.set()
        thread.join()
    return wrong, created[0] > 0


def test_umask_is_never_changed_by_a_save(run, tmpdir):
    wrong, created = run(_create_files_during_saves, str(tmpdir), 3000)
    assert created
    assert wrong == []


def _replace(directory, mode, owner, method):
    os.umask(0o022)
    target = os.path.join(directory, 'image.jpg')
    with open(fixture('ycc444.jpg'), 'rb') as f, open(target, 'wb') as out:
        out.write(f.read())
    if owner is not None:
        os.chown(target, *owner)
    os.chmod(target, mode)
    getattr(small_image(), method)(target)
    st = os.stat(target)
    return stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, sorted(os.listdir(directory))


@pytest.mark.parametrize('mode, method', [
    (0o4755, 'save'), (0o2755, 'save'), (0o1644, 'save'), (0o7777, 'save'),
    (0o6711, 'Jwrite'),
    (0o0666, 'save'),     # bits that the umask takes from a new file
    (0o0444, 'save'),
], ids=lambda v: oct(v) if isinstance(v, int) else v)
def test_replaced_file_keeps_only_the_permission_bits(mode, method, run, tmpdir):
    found, uid, gid, names = run(_replace, str(tmpdir), mode, None, method)
    assert found == mode & 0o777
    assert (uid, gid) == (os.geteuid(), os.getegid())
    assert names == ['image.jpg']


@pytest.mark.skipif(os.geteuid() != 0, reason='only root gives files away')
@pytest.mark.parametrize('owner, mode', [
    ((NOBODY, NOBODY), 0o644),
    ((NOBODY, 0), 0o4755),      # a set-user-ID file of another user
    ((0, NOBODY), 0o2750),
    ((1, 2), 0o600),
], ids=['nobody', 'set-uid-nobody', 'set-gid-group-nobody', 'uid-1-gid-2'])
def test_root_keeps_the_owner_and_group(owner, mode, run, tmpdir):
    found, uid, gid, names = run(_replace, str(tmpdir), mode, owner, 'save')
    assert (found, uid, gid, names) == (mode & 0o777, owner[0], owner[1], ['image.jpg'])


def _replace_as(directory, mode, owner, user):
    os.chmod(directory, 0o777)
    target = os.path.join(directory, 'image.jpg')
    with open(fixture('ycc444.jpg'), 'rb') as f, open(target, 'wb') as out:
        out.write(f.read())
    os.chown(target, *owner)
    os.chmod(target, mode)
    image = small_image()   # the project's folder may be root's alone
    as_user(*user)
    image.save(target)
    st = os.stat(target)
    return stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, leftovers(directory)


@pytest.mark.skipif(os.geteuid() != 0, reason='needs root to act as other users')
@pytest.mark.parametrize('owner, user, kept', [
    # The owner gives the file a group of its own: kept.
    ((NOBODY, 100), (NOBODY, NOBODY, [100]), (NOBODY, 100)),
    # Not a group of its own: the saving user's.
    ((NOBODY, 0), (NOBODY, NOBODY, []), (NOBODY, NOBODY)),
    # Another user's file that this one may write: the save is this user's,
    ((0, 0), (NOBODY, NOBODY, []), (NOBODY, NOBODY)),
    # in the file's group where this user is in it.
    ((0, 100), (NOBODY, NOBODY, [100]), (NOBODY, 100)),
], ids=['own-group', 'foreign-group', 'foreign-owner', 'foreign-owner-own-group'])
def test_owner_and_group_where_the_user_may_give_them(owner, user, kept, run):
    directory = tempfile.mkdtemp(prefix='owners-')   # tmpdir's parents are root's alone
    try:
        assert run(_replace_as, directory, 0o666, owner, user) == (0o666,) + kept + ([],)
    finally:
        shutil.rmtree(directory)


# ---------------------------------------------------------------------------
# Links, failures, descriptors.

def _save_over_a_hard_link(directory):
    target, other = os.path.join(directory, 'image.jpg'), os.path.join(directory, 'other.jpg')
    with open(fixture('ycc444.jpg'), 'rb') as f, open(target, 'wb') as out:
        out.write(f.read())
    os.link(target, other)
    inode = os.stat(target).st_ino
    small_image().save(target)
    return (os.stat(target).st_ino != inode, os.stat(other).st_ino == inode,
            os.stat(other).st_nlink, open(other, 'rb').read(), sorted(os.listdir(directory)))


def test_hard_link_is_split(run, tmpdir):
    # The rename gives the target a new inode; the other name keeps the old file.
    new_inode, other_kept, links, other, names = run(_save_over_a_hard_link, str(tmpdir))
    assert new_inode and other_kept and links == 1
    assert other == open(fixture('ycc444.jpg'), 'rb').read()
    assert vantrel.Tesslin(str(tmpdir.join('image.jpg'))).image_width == 100
    assert names == ['image.jpg', 'other.jpg']


def _failed_saves(directory):
    """The directory's files after saves that the codec gives up, over an
    existing target and to a new one."""
    target = os.path.join(directory, 'image.jpg')
    with open(fixture('ycc444.jpg'), 'rb') as f, open(target, 'wb') as out:
        out.write(f.read())
    os.chmod(target, 0o640)
    im = small_image()
    im.comp_info[0]['quant_tbl_no'] = 3  # an empty slot: the codec refuses
    errors = []
    for path in (target, os.path.join(directory, 'new.jpg')):
        try:
            im.save(path)
        except IOError as e:
            errors.append(io_message(e))
    return errors, listing(directory), mode_of(target)


def test_failed_save_creates_nothing(run, tmpdir):
    errors, files, mode = run(_failed_saves, str(tmpdir))
    assert errors == ['Error writing file'] * 2
    assert files == {'image.jpg': open(fixture('ycc444.jpg'), 'rb').read()}
    assert mode == 0o640


def _descriptors_after_saves(directory):
    def open_descriptors():
        return sorted(os.listdir('/proc/self/fd'))
    im = small_image()
    broken = small_image()
    broken.comp_info[0]['h_samp_factor'] = 5
    os.mkdir(os.path.join(directory, 'a_directory'))
    attempts = [(im.save, 'new.jpg'), (im.save, 'new.jpg'), (im.Jwrite, 'new.jpg'),
                (broken.save, 'new.jpg'), (broken.save, 'other.jpg'),
                (im.save, 'a_directory'), (im.save, 'missing/new.jpg'), (im.save, '/dev/null')]
    before = open_descriptors()
    for method, name in attempts * 3:
        try:
            method(os.path.join(directory, name))
        except (IOError, ValueError):
            pass
    return before, open_descriptors(), sorted(os.listdir(directory))


def test_no_descriptor_is_left_open(run, tmpdir):
    before, after, names = run(_descriptors_after_saves, str(tmpdir))
    assert after == before
    assert names == ['a_directory', 'new.jpg']


# ---------------------------------------------------------------------------
# A save killed half-way.

@pytest.mark.parametrize('signum', [signal.SIGTERM, signal.SIGHUP], ids=['SIGTERM', 'SIGHUP'])
def test_killed_save_leaves_no_temporary_file(signum, tmpdir):
    directory = str(tmpdir)
    if not unnamed_files_work(directory):
        pytest.skip('no unnamed files on this file system: a killed save leaves its file')
    im = large_image()
    target = os.path.join(directory, 'image.jpg')
    start = time.time()
    im.save(target)
    duration = time.time() - start
    os.unlink(target)
    # Kills at several points of the later saves of a child saving in a loop.
    for fraction in (0.1, 0.3, 0.5, 0.7, 0.9):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(read_end)
                im.save(target)
                os.write(write_end, b'.')
                while True:
                    im.save(target)
            finally:
                os._exit(1)
        os.close(write_end)
        assert os.read(read_end, 1) == b'.'
        os.close(read_end)
        time.sleep(duration * fraction)
        os.kill(pid, signum)
        _, status = os.waitpid(pid, 0)
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signum
        assert leftovers(directory) == []
        assert os.listdir(directory) == ['image.jpg']
        assert vantrel.Tesslin(target).image_width == 2048
