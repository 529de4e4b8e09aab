"""Recording, replay and SQL over a recording, in one run.

With 64-byte payloads, over 1 and 1,000 routes:

  cell cost    what a recorder costs the cell it records, per envelope: an
               emit plus the recorder's pump, in the cell's own process,
               against the same emits with no recorder (the difference is
               the recorder's share); goal under 1.5 µs;
  throughput   the recorder's pump, envelopes per second written into the
               MCAP file, next to what a link's import writes into a graph
               per second from the same envelopes' samples (the link's
               receiving core, `Graph._import_batch`, without the network
               that only slows it); goal: recorder / import at least 1.0;
               beside it, what the SDK's MCAP writer alone costs per
               message over as many channels, the floor under the
               recorder's share;
  bytes        on disk per envelope (compressed chunks, with the index);
  replay       envelopes per second played into a fresh graph as fast as
               possible;
  memory       the resident memory after each quarter of the recording.

Then topic messages: loading a recording's messages into a
`DataStreamProcessor` next to `ingest_many` of the same messages already in
memory (goal: load / ingest_many at least 0.8).

    PYTHONPATH=src python3 benchmarks/bench_record.py [--messages N]
"""

import argparse
import os
import pathlib
import tempfile
import time

import tarnwick as tw
from tarnwick import record
from tarnwick.zenoh import _keys

BATCH = 1000
PAYLOAD = bytes(64)


def route(i):
    ns = tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, "bench")
    return tw.RouteRef(ns, "accel", f"s{i}", tw.Variant.Payload, tw.SchemaRef("bench", 1))


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def emit_only(routes, n):
    g = tw.Graph()
    emit = g.emit_single_if_unrouted_drop
    start = time.perf_counter()
    for i in range(n):
        emit(routes[i % len(routes)], PAYLOAD)
    return time.perf_counter() - start


def recorded(routes, n, path):
    """(seconds of emit + pump, seconds of pump alone, resident memory by quarter)."""
    g = tw.Graph()
    emit = g.emit_single_if_unrouted_drop
    rec = record.Recorder(path, export_log_capacity=4 * BATCH, max_per_pump=2 * BATCH)
    rec.record_routes(g, _keys.route_pattern(owner="bench"))
    pumping = 0.0
    memory = []
    quarter = max(n // 4, 1)
    start = time.perf_counter()
    for i in range(n):
        emit(routes[i % len(routes)], PAYLOAD)
        if i % BATCH == BATCH - 1:
            t = time.perf_counter()
            rec.pump()
            pumping += time.perf_counter() - t
        if i % quarter == quarter - 1:
            memory.append(resident_bytes())
    t = time.perf_counter()
    rec.pump()
    rec.close()
    pumping += time.perf_counter() - t
    total = time.perf_counter() - start
    stats = rec.statistics()
    assert stats["envelopes"] == n and stats["export_lost"] == 0, stats
    return total, pumping, memory


def sdk_write_ns(n, path, channels):
    """What the SDK's writer alone costs per message of a route's size, over
    as many channels as the run has routes: the floor under the recorder's
    share."""
    import foxglove

    context = foxglove.Context()
    writer = foxglove.open_mcap(
        path,
        context=context,
        writer_options=foxglove.mcap.MCAPWriteOptions(
            compression=foxglove.mcap.MCAPCompression.Lz4, compression_threads=0
        ),
    )
    schema = foxglove.Schema(name="x", encoding="x", data=b"")
    logs = [
        foxglove.Channel(
            f"floor/{c}", message_encoding="x", schema=schema, context=context
        ).base.log
        for c in range(channels)
    ]
    data = bytes(140) + PAYLOAD  # about a route's attachment and its payload
    start = time.perf_counter()
    for i in range(n):
        logs[i % channels](data, i)
    took = time.perf_counter() - start
    writer.close()
    return took / n * 1e9


def import_rate(routes, n):
    """Envelopes per second a link's import writes into a graph."""
    source = tw.Graph()
    source._export_log(n + 1)
    for i in range(n):
        source.emit_single_if_unrouted_drop(routes[i % len(routes)], PAYLOAD)
    keys = {}
    samples = []
    cursor = 0
    choices = bytes([2]) * len(routes)
    while True:
        cursor, _, _, runs = source._export_batch(cursor, 65536, choices, "bench", "NET_CROSSED")
        if not runs:
            break
        for route_id, payloads, attachments in runs:
            r = source._exported_route(route_id)
            key = keys.setdefault(route_id, _keys.route_key(r))
            samples.extend((key, p, a) for p, a in zip(payloads, attachments, strict=True))
    by_key = {_keys.route_key(r): r for r in routes}
    target = tw.Graph()
    last: dict = {}
    start = time.perf_counter()
    for at in range(0, len(samples), 4096):
        target._import_batch(samples[at : at + 4096], 0, by_key, last, "NET_CROSSED")
    took = time.perf_counter() - start
    assert sum(len(target.replay(r)) > 0 for r in routes) == len(routes)
    return n / took


def topic_case(n, directory):
    runtime = tw.PubSubRuntime(retained_messages=n)
    path = directory / "topics.mcap"
    rec = record.Recorder(path)
    rec.record_topic(runtime)
    for i in range(n):
        runtime.publish(f"cell/t{i % 10}", PAYLOAD)
        if i % BATCH == BATCH - 1:
            rec.pump()
    rec.close()
    messages = [tw.PubSubMessage(f"cell/t{i % 10}", PAYLOAD, i) for i in range(n)]
    start = time.perf_counter()
    store = tw.DataStreamProcessor(retained_messages=n)
    for at in range(0, n, 4096):
        store.ingest_many(messages[at : at + 4096])
    ingest = time.perf_counter() - start
    start = time.perf_counter()
    loaded = record.load(path, tw.DataStreamProcessor(retained_messages=n))
    load = time.perf_counter() - start
    count = loaded.query_one("SELECT count(*) AS n FROM stream_messages")["n"]
    assert count == store.query_one("SELECT count(*) AS n FROM stream_messages")["n"] == n
    return n / load, n / ingest


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=1_000_000)
    parser.add_argument("--topic-messages", type=int, default=100_000)
    args = parser.parse_args()
    n = args.messages
    print(f"{n:,} envelopes of {len(PAYLOAD)} bytes; load average {os.getloadavg()[0]:.2f}")
    header = (
        f"{'routes':>6}  {'cell ns/env':>11}  {'share ns':>8}  {'rec env/s':>10}  "
        f"{'import env/s':>12}  {'rec/import':>10}  {'SDK ns/msg':>10}  {'bytes/env':>9}  "
        f"{'replay env/s':>12}  "
        f"{'RSS MB by quarter':<24}"
    )
    print(header)
    with tempfile.TemporaryDirectory() as directory:
        directory = pathlib.Path(directory)
        for count in (1, 1000):
            routes = [route(i) for i in range(count)]
            path = directory / f"routes-{count}.mcap"
            bare = emit_only(routes, n)
            total, pumping, memory = recorded(routes, n, path)
            imports = import_rate(routes, min(n, 200_000))
            floor = sdk_write_ns(min(n, 200_000), directory / f"floor-{count}.mcap", count)
            size = path.stat().st_size
            start = time.perf_counter()
            report = record.replay(path, tw.Graph(), speed=None)
            replay = report.envelopes / (time.perf_counter() - start)
            assert report.envelopes == n
            share = (total - bare) / n * 1e9
            quarters = " ".join(f"{m / 1e6:.0f}" for m in memory)
            print(
                f"{count:>6}  {total / n * 1e9:>11.0f}  {share:>8.0f}  {n / pumping:>10,.0f}  "
                f"{imports:>12,.0f}  {n / pumping / imports:>10.2f}  {floor:>10.0f}  "
                f"{size / n:>9.1f}  {replay:>12,.0f}  {quarters}"
            )
        load, ingest = topic_case(args.topic_messages, directory)
    print(
        f"SQL load of {args.topic_messages:,} messages from a file: {load:,.0f} msg/s; "
        f"ingest_many: {ingest:,.0f} msg/s; load / ingest_many {load / ingest:.2f}"
    )


if __name__ == "__main__":
    main()
