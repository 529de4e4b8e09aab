"""The native halves of a link alone, in one process: `Graph._export_samples`
over envelopes written round robin to --routes routes, then
`Graph._import_batch` of the samples it packed, in chunks of 1,000
envelopes as a link's pump makes them; prints ns per envelope for each.
With --alone, every envelope a sample of its own (`Graph._export_batch`),
as links sent them before batches; with --pattern, the routes exported by
one pattern, so that a chunk's envelopes of all of them share samples.

Made to run under callgrind, where the start-up cancels out of the
difference of two runs of different lengths (docs/ARCHITECTURE.md, "Scaling
the link"):

    N=20000 valgrind --tool=callgrind --callgrind-out-file=a.out \\
        python3 benchmarks/profile_batches.py --routes 1000
    N=60000 valgrind --tool=callgrind --callgrind-out-file=b.out \\
        python3 benchmarks/profile_batches.py --routes 1000
    callgrind_annotate --inclusive=yes a.out   # and b.out: subtract, divide by 40,000

(with PYTHONPATH naming a package whose native module keeps its symbols,
such as the one scikit-build leaves in build/).
"""

from __future__ import annotations

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from transport_link import routes_of  # noqa: E402

import tarnwick as tw  # noqa: E402
from tarnwick.zenoh import _keys  # noqa: E402

BATCH = 1000
SEND = 2  # the export decision "send", as a link's choices hold it
GROUPED = 0x80000000  # the route id of a sample of several routes
CROSSED = "NET_CROSSED"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--routes", type=int, default=1000)
    parser.add_argument("--messages", type=int, default=int(os.environ.get("N", 60_000)))
    parser.add_argument("--alone", action="store_true", help="one envelope a sample")
    parser.add_argument("--pattern", action="store_true", help="routes exported by a pattern")
    args = parser.parse_args()
    n, count = args.messages - args.messages % BATCH, args.routes
    routes = routes_of(f"o{count}", count)
    keys = [_keys.route_key(r, _keys.DEFAULT_PREFIX) for r in routes]
    source = tw.Graph()
    cursor = source._export_log(n + count)
    choices = bytes([SEND]) * count
    pattern = _keys.route_pattern(owner=f"o{count}")
    groups = [(0, key.encode()) for key in keys] if args.pattern else None
    emit, data = source.emit_single_if_unrouted_drop, bytes(64)
    for r in routes:  # every route's number is taken before the clock starts
        emit(r, data)
    cursor, lost, undecided, _ = source._export_batch(cursor, count, choices, "tx", CROSSED)
    assert not lost and undecided is None
    for i in range(n):
        emit(routes[i % count], data)
    chunks = []  # the samples of each chunk of BATCH envelopes
    exported = 0.0
    for _ in range(n // BATCH):
        started = time.perf_counter()
        if args.alone:
            cursor, lost, undecided, runs = source._export_batch(
                cursor, BATCH, choices, "tx", CROSSED
            )
        else:
            cursor, lost, undecided, ids, _, payloads, attachments, _ = source._export_samples(
                cursor, BATCH, choices, "tx", CROSSED, 0, 0, groups
            )
        exported += time.perf_counter() - started
        assert not lost and undecided is None
        if args.alone:
            chunks.append(
                [
                    (keys[route_id], p, a)
                    for route_id, ps, atts in runs
                    for p, a in zip(ps, atts, strict=True)
                ]
            )
        else:
            ids = memoryview(ids).cast("I")
            chunks.append(
                [
                    (pattern if i >= GROUPED else keys[i], p, a)
                    for i, p, a in zip(ids, payloads, attachments, strict=True)
                ]
            )
    target, by_key, last_seq = tw.Graph(), dict(zip(keys, routes, strict=True)), {}
    started = time.perf_counter()
    for samples in chunks:
        stop, imported, *_ = target._import_batch(
            samples, 0, by_key, last_seq, CROSSED, None, pattern
        )
        assert stop is None and imported == BATCH
    imported_s = time.perf_counter() - started
    shape = "one envelope a sample" if args.alone else "batched"
    if args.pattern:
        shape += " by a pattern"
    print(
        f"{count} routes, {n} envelopes, {shape}: export {exported / n * 1e9:.0f} ns, "
        f"_import_batch {imported_s / n * 1e9:.0f} ns per envelope"
    )


if __name__ == "__main__":
    main()
