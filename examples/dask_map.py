"""One per-image function over a whole folder of JPEG files, on Dask's
distributed scheduler (Python 3, with dask[distributed] installed).

    python examples/dask_map.py histogram PHOTOS/ [--range 20] [--npz OUT.npz]
    python examples/dask_map.py embed PHOTOS/ --message 'hello' [--out DIR]
    python examples/dask_map.py ... --scheduler tcp://HOST:8786   # a running cluster
    python examples/dask_map.py ... --workers 8                   # a LocalCluster (default)
    python examples/dask_map.py ... --bytes                       # files travel as bytes

histogram  the per-mode histograms of the first component's quantised DCT
           coefficients (luminance, in a YCbCr or grey file): for each of the
           64 modes of the 8x8 block, in raster order (DC first), the count of
           each value from -RANGE to RANGE, values beyond counted at the ends.
embed      writes a payload into every cover: a 32-bit length and the bytes,
           one bit per AC coefficient of the first component that is neither
           0 nor 1, in raster order of the coefficient mosaic, by replacing
           its least significant bit (so the usable coefficients stay the
           same and extract() reads the payload back).  The result goes to
           NAME.embedded.jpg next to the cover, or into --out.

The inputs are JPEG files, or folders whose *.jpg and *.jpeg files are taken
(earlier outputs, *.embedded.jpg, are left out).  A file that cannot be
used (not a JPEG, damaged, too small for the payload) is reported with its
error, and the rest go on.

Without --scheduler the work runs on a LocalCluster of --workers processes
started here.  With --scheduler the workers of that cluster run it: its
scheduler and workers need vantrel importable (the scheduler reads the
tasks), and the workers, unless --bytes is given, the same paths (shared
storage); with --bytes the client reads each file and sends its bytes, and
embedded files come back as bytes and are written here.

Each per-image function (histogram_of, embed_into) is plain Python over
numpy and vantrel, and can as well be called in a loop; dask is imported only
by run() and main().
"""
import argparse
import os
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
try:
    import vantrel
except ImportError:  # built in place, not installed
    sys.path.insert(0, ROOT)
    import vantrel

DEFAULT_RANGE = 20
SUFFIX = '.embedded.jpg'
# Failures of one file that leave the others going: the load's and the save's
# OSError, a payload that does not fit.
FILE_ERRORS = (OSError, ValueError)


# ---------------------------------------------------------------------------
# Per image: plain numpy and vantrel

def open_image(source):
    """A loaded image from a path, or from the bytes of a JPEG file."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return vantrel.Tesslin(data=source)
    return vantrel.Tesslin(source)


def modes_of(mosaic):
    """The 8x8-block mosaic as 64 rows, one per mode in raster order, each
    holding that mode's value from every block."""
    rows, cols = mosaic.shape
    blocks = mosaic.reshape(rows // 8, 8, cols // 8, 8)
    return blocks.transpose(1, 3, 0, 2).reshape(64, -1)


def histogram_of(source, value_range=DEFAULT_RANGE):
    """The first component's per-mode histograms: an int64 array of shape
    (64, 2 * value_range + 1), column j counting the value j - value_range,
    the end columns counting everything beyond them."""
    modes = modes_of(open_image(source).coef_arrays[0])
    width = 2 * value_range + 1
    bins = np.clip(modes, -value_range, value_range).astype(np.int64) + value_range
    bins += (np.arange(64, dtype=np.int64) * width)[:, None]
    return np.bincount(bins.ravel(), minlength=64 * width).reshape(64, width)


def usable_positions(mosaic):
    """Flat indices of the mosaic's AC coefficients that are neither 0 nor
    1, in raster order.  Replacing a least significant bit keeps a value out
    of {0, 1} (2 <-> 3, -1 <-> -2, ...), so the set is the same after
    embedding."""
    flat = mosaic.ravel()
    ac = np.ones(mosaic.shape, dtype=bool)
    ac[::8, ::8] = False
    return np.flatnonzero(ac.ravel() & (flat != 0) & (flat != 1))


def payload_bits(payload):
    header = struct.pack('>I', len(payload))
    return np.unpackbits(np.frombuffer(header + bytes(payload), dtype=np.uint8)).astype(np.int32)


def embed_into(source, payload, out=None):
    """Embeds payload (bytes) into the image; saves it to the path out, or,
    with out None, returns the new file's bytes.  A dict: capacity (bits),
    bits (written), changed (coefficients whose value changed), and data
    (the bytes, when out is None).  ValueError when the payload does not
    fit."""
    image = open_image(source)
    # The save reads the object's arrays: the changes go into one of them.
    mosaic = image.coef_arrays[0] = np.ascontiguousarray(image.coef_arrays[0])
    positions = usable_positions(mosaic)
    bits = payload_bits(payload)
    if len(bits) > len(positions):
        raise ValueError('the payload needs %d bits, the cover holds %d'
                         % (len(bits), len(positions)))
    flat = mosaic.reshape(-1)  # a view, the array being contiguous
    chosen = positions[:len(bits)]
    before = flat[chosen]
    after = (before & ~1) | bits
    flat[chosen] = after
    result = {'capacity': int(len(positions)), 'bits': int(len(bits)),
              'changed': int(np.count_nonzero(before != after))}
    if out is None:
        result['data'] = image.tobytes()
    else:
        image.save(out)
    return result


def extract(source):
    """The payload that embed_into wrote into the image."""
    mosaic = open_image(source).coef_arrays[0]
    lsb = (mosaic.ravel()[usable_positions(mosaic)] & 1).astype(np.uint8)
    if len(lsb) < 32:
        raise ValueError('no payload: the image holds %d bits' % len(lsb))
    length = struct.unpack('>I', np.packbits(lsb[:32]).tobytes())[0]
    if 32 + 8 * length > len(lsb):
        raise ValueError('no payload: a length of %d bytes does not fit' % length)
    return np.packbits(lsb[32:32 + 8 * length]).tobytes()


def output_path(path, out_dir=None):
    """Where the embedded copy of path goes."""
    stem = os.path.splitext(os.path.basename(path))[0]
    return os.path.join(out_dir or os.path.dirname(os.path.abspath(path)), stem + SUFFIX)


def describe(error):
    """One line for a file's failure: the load's and the save's OSError
    carry the codec's own message, when there is one."""
    text = (error.strerror if isinstance(error, OSError) else None) or str(error)
    codec = getattr(error, 'codec_message', None)
    return '%s (%s)' % (text, codec) if codec else text


# What a worker runs for one file: the per-image function, with the file's
# own failure recorded in the result instead of failing the whole map.

def histogram_task(source, value_range=DEFAULT_RANGE):
    try:
        return {'histogram': histogram_of(source, value_range)}
    except FILE_ERRORS as e:
        return {'error': describe(e)}


def embed_task(source, payload, out=None):
    try:
        return embed_into(source, payload, out)
    except FILE_ERRORS as e:
        return {'error': describe(e)}


def find_inputs(names):
    """The JPEG files named, and those in the folders named, sorted."""
    paths = []
    for name in names:
        if os.path.isdir(name):
            for entry in sorted(os.listdir(name)):
                if entry.lower().endswith(('.jpg', '.jpeg')) and not entry.endswith(SUFFIX):
                    paths.append(os.path.join(name, entry))
        else:
            paths.append(name)
    return paths


def run_loop(task, paths, value_range=DEFAULT_RANGE, payload=b'', out_dir=None):
    """The same work as run(), one file after another in this process."""
    results = []
    for path in paths:
        if task == 'histogram':
            result = histogram_task(path, value_range)
        else:
            result = embed_task(path, payload, output_path(path, out_dir))
        result['path'] = path
        results.append(result)
    return results


# ---------------------------------------------------------------------------
# Over a cluster

def start_client(scheduler=None, workers=None, threads_per_worker=1):
    """(client, cluster): a client of the scheduler at that address and None,
    or of a new LocalCluster of worker processes and that cluster."""
    from dask.distributed import Client, LocalCluster
    if scheduler:
        return Client(scheduler), None
    cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1,
                           threads_per_worker=threads_per_worker, processes=True,
                           dashboard_address=None)
    return Client(cluster), cluster


def check_cluster(client):
    """Fails clearly unless the scheduler and every worker can import
    vantrel: the scheduler reads the tasks, which name it, and cannot
    without it."""
    for where, call in (('the scheduler', client.run_on_scheduler), ('a worker', client.run)):
        try:
            call(exec, 'import vantrel')
        except ImportError as e:
            raise RuntimeError('%s cannot import vantrel (%s): install it there, or set '
                               'PYTHONPATH where it runs' % (where, e))


def close_client(client, cluster=None):
    client.close()
    if cluster is not None:
        cluster.close()


def run(client, task, paths, value_range=DEFAULT_RANGE, payload=b'', out_dir=None,
        send_bytes=False, show_progress=True):
    """Maps the task over paths on the client's cluster; the results in the
    order of paths, each a dict with its path and either the task's values
    or an error."""
    from dask.distributed import progress, wait
    if __name__ != '__main__':
        # Functions of an imported module are sent by name: the workers must
        # be able to import it.
        client.upload_file(os.path.abspath(__file__))
    if send_bytes:
        sources = []
        for path in paths:
            with open(path, 'rb') as f:
                sources.append(f.read())
        sources = client.scatter(sources)
    else:
        sources = [os.path.abspath(p) for p in paths]
    if task == 'histogram':
        futures = client.map(histogram_task, sources, value_range=value_range, pure=False)
    else:
        # Absolute: the workers need not share this process's folder.
        outs = [None if send_bytes else os.path.abspath(output_path(p, out_dir)) for p in paths]
        futures = client.map(embed_task, sources, [payload] * len(paths), outs, pure=False)
    if show_progress:
        progress(futures)
        print()
    wait(futures)
    results = client.gather(futures)
    for path, result in zip(paths, results):
        result['path'] = path
        if task == 'embed':
            data = result.pop('data', None)
            if data is not None:
                with open(output_path(path, out_dir), 'wb') as f:
                    f.write(data)
    return results


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('task', choices=['histogram', 'embed'])
    parser.add_argument('inputs', nargs='+', help='JPEG files, or folders of them')
    parser.add_argument('--scheduler', metavar='ADDRESS',
                        help="a running cluster's scheduler, e.g. tcp://10.0.0.5:8786")
    parser.add_argument('--workers', type=int, default=None,
                        help='worker processes of the LocalCluster (default: the core count)')
    parser.add_argument('--threads-per-worker', type=int, default=1)
    parser.add_argument('--bytes', action='store_true',
                        help='send each file as bytes, for workers that cannot see the paths')
    parser.add_argument('--no-progress', action='store_true')
    parser.add_argument('--range', type=int, default=DEFAULT_RANGE, dest='value_range',
                        help='histogram values from -RANGE to RANGE (default %(default)s)')
    parser.add_argument('--npz', help='histogram: save paths and histograms to this .npz file')
    payload = parser.add_mutually_exclusive_group()
    payload.add_argument('--message', help='embed: the payload, as UTF-8 text')
    payload.add_argument('--payload', metavar='FILE', help='embed: the payload, a file')
    parser.add_argument('--out', metavar='DIR', help='embed: the folder of the outputs')
    args = parser.parse_args(argv)
    if args.value_range < 0:
        parser.error('--range must not be negative')
    if args.task == 'embed':
        if args.message is None and args.payload is None:
            parser.error('embed needs --message or --payload')
        if args.payload is not None:
            with open(args.payload, 'rb') as f:
                data = f.read()
        else:
            data = args.message.encode('utf-8')
        if args.out:
            os.makedirs(args.out, exist_ok=True)
    else:
        data = b''
    paths = find_inputs(args.inputs)
    if not paths:
        parser.error('no JPEG files found')

    client, cluster = start_client(args.scheduler, args.workers, args.threads_per_worker)
    try:
        if args.scheduler:
            try:
                check_cluster(client)
            except RuntimeError as e:
                parser.exit(2, '%s\n' % e)
        results = run(client, args.task, paths, args.value_range, data, args.out,
                      args.bytes, not args.no_progress)
    finally:
        close_client(client, cluster)

    failed = 0
    for r in results:
        if 'error' in r:
            failed += 1
            print('%s: %s' % (r['path'], r['error']))
        elif args.task == 'histogram':
            h = r['histogram']
            zeros = h[1:, args.value_range].sum() / float(max(1, h[1:].sum()))
            print('%s: %d blocks, %.1f%% of AC coefficients zero'
                  % (r['path'], h[0].sum(), 100 * zeros))
        else:
            print('%s: %d of %d bits written, %d coefficients changed -> %s'
                  % (r['path'], r['bits'], r['capacity'], r['changed'],
                     output_path(r['path'], args.out)))
    if args.task == 'histogram' and args.npz:
        good = [r for r in results if 'error' not in r]
        np.savez(args.npz, paths=np.array([r['path'] for r in good]),
                 histograms=np.array([r['histogram'] for r in good]).reshape(-1, 64, 2 * args.value_range + 1))
        print('saved %d histograms to %s' % (len(good), args.npz))
    print('%d files, %d failed' % (len(results), failed))
    return 1 if failed == len(results) else 0


if __name__ == '__main__':
    sys.exit(main())
