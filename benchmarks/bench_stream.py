"""Pub/sub and stream store throughput against references measured in the same run.

Prints ns per message for each operation and its ratio to the reference:
- publish then poll in batches of 100 against queue.SimpleQueue put plus get;
- DataStreamProcessor.ingest_many of 1,000 messages against Python's sqlite3
  doing the same INSERT OR REPLACE and offset-window DELETE per row inside one
  transaction;
- a query binding N named parameters, for growing N, against Python's sqlite3
  running the same query (both pay SQLite's own prepare, which grows faster
  than N: a ratio that stays put shows the binding itself grows linearly);
- a query of a million VM-heavy rows against Python's sqlite3 running it, the
  cost of watching a running query for Ctrl-C.
Each operation and its reference take turns, run after run; each figure is the
best run.
Run with PYTHONPATH=src python benchmarks/bench_stream.py.
"""

import itertools
import queue
import sqlite3
import time

import tarnwick as tw

REPEATS = 7
BATCH = 100
BATCHES = 200
INGEST = 1_000
RETAINED = 1_024
PAYLOAD = bytes(range(64))
TOPIC = "imu.accel"


def elapsed_ns(fn, rounds):
    start = time.perf_counter_ns()
    for _ in range(rounds):
        fn()
    return time.perf_counter_ns() - start


def best_ns(fn, rounds):
    """Lowest ns of `rounds` calls of `fn` over REPEATS runs."""
    return min(elapsed_ns(fn, rounds) for _ in range(REPEATS))


def interleaved_best_ns(native, reference, rounds, repeats=REPEATS):
    """Lowest ns of `rounds` calls of each over `repeats` runs, the two taking
    turns so that a busy machine slows both alike."""
    native_ns, reference_ns = [], []
    for _ in range(repeats):
        native_ns.append(elapsed_ns(native, rounds))
        reference_ns.append(elapsed_ns(reference, rounds))
    return min(native_ns), min(reference_ns)


def floor_ns():
    version = tw.bridge_version
    calls = 100_000

    def run():
        for _ in range(calls):
            version()

    return best_ns(run, 1) / calls


def pubsub_figures():
    bus = tw.InMemoryPubSub(retained_messages=RETAINED)
    bus.subscribe(TOPIC, name="bench")
    publish, poll = bus.publish, bus.poll
    simple = queue.SimpleQueue()
    put, get = simple.put, simple.get

    def native():
        for _ in range(BATCH):
            publish(TOPIC, PAYLOAD)
        received = poll("bench", max_messages=BATCH)
        assert len(received) == BATCH

    def reference():
        for _ in range(BATCH):
            put((TOPIC, PAYLOAD))
        for _ in range(BATCH):
            get()

    native_ns, reference_ns = interleaved_best_ns(native, reference, BATCHES)
    per_message = BATCH * BATCHES
    return native_ns / per_message, reference_ns / per_message


REFERENCE_SCHEMA = """
CREATE TABLE stream_messages (pad_name TEXT, topic TEXT NOT NULL, "offset" INTEGER NOT NULL,
  process_sequence INTEGER NOT NULL, event_time INTEGER NOT NULL, message_key TEXT,
  payload BLOB NOT NULL, PRIMARY KEY (topic, "offset"));
CREATE INDEX stream_messages_offset_idx ON stream_messages ("offset");
CREATE INDEX stream_messages_topic_pad_offset_idx ON stream_messages (topic, pad_name, "offset");
CREATE INDEX stream_messages_topic_pad_event_sequence_idx
  ON stream_messages (topic, pad_name, event_time, process_sequence);
"""
INSERT = (
    'INSERT OR REPLACE INTO stream_messages (pad_name, topic, "offset", process_sequence,'
    " event_time, message_key, payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
)
PRUNE = 'DELETE FROM stream_messages WHERE "offset" < ?1'


def ingest_figures():
    # A run takes milliseconds rather than microseconds, so more runs are
    # needed for one to miss the other processes of a busy machine.
    rounds, repeats = 2, 3 * REPEATS
    total = repeats * rounds
    topics = ["imu.accel", "imu.gyro", "gps.fix"]
    offsets = [range(r * INGEST, (r + 1) * INGEST) for r in range(total)]
    native_batches = iter(
        [[tw.PubSubMessage(topics[o % 3], PAYLOAD, o) for o in batch] for batch in offsets]
    )
    reference_batches = iter([[(topics[o % 3], o) for o in batch] for batch in offsets])

    proc = tw.DataStreamProcessor(retained_messages=RETAINED)

    def native():
        records = proc.ingest_many(next(native_batches))
        assert len(records) == INGEST

    conn = sqlite3.connect(":memory:", isolation_level=None)
    conn.executescript(REFERENCE_SCHEMA)
    sequence = itertools.count(1)

    def reference():
        conn.execute("BEGIN")
        for topic, offset in next(reference_batches):
            seq = next(sequence)
            conn.execute(INSERT, (None, topic, offset, seq, seq, None, PAYLOAD))
            if offset >= RETAINED:
                conn.execute(PRUNE, (offset - RETAINED + 1,))
        conn.execute("COMMIT")

    native_ns, reference_ns = interleaved_best_ns(native, reference, rounds, repeats)
    native_ns /= rounds * INGEST
    reference_ns /= rounds * INGEST
    kept = proc.query_one("SELECT count(*) AS n FROM stream_messages")["n"]
    assert kept == conn.execute("SELECT count(*) FROM stream_messages").fetchone()[0]
    conn.close()
    return native_ns, reference_ns


def named_parameter_figures(counts=(2_500, 5_000, 10_000)):
    proc = tw.DataStreamProcessor()
    # Without its statement cache, as the store prepares every query afresh.
    conn = sqlite3.connect(":memory:", cached_statements=0)
    figures = []
    for count in counts:
        names = [f"p{i}" for i in range(count)]
        sql = f"SELECT {count - 1} IN (" + ", ".join(f":{n}" for n in names) + ") AS hit"
        params = {n: i for i, n in enumerate(names)}

        def native(sql=sql, params=params):
            assert proc.query(sql, params) == [{"hit": 1}]

        def reference(sql=sql, params=params):
            assert conn.execute(sql, params).fetchall() == [(1,)]

        figures.append((count, *interleaved_best_ns(native, reference, 1, 3)))
    conn.close()
    return figures


LONG_QUERY = (
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000)"
    " SELECT count(*) AS n, sum(x % 7) AS s FROM c"
)


def long_query_figures():
    proc = tw.DataStreamProcessor()
    conn = sqlite3.connect(":memory:")

    def native():
        proc.query(LONG_QUERY)

    def reference():
        conn.execute(LONG_QUERY).fetchall()

    figures = interleaved_best_ns(native, reference, 1)
    conn.close()
    return figures


def main():
    floor = floor_ns()
    print(f"bridge_version() floor: {floor:.1f} ns per call")
    native, reference = pubsub_figures()
    print(
        f"publish + poll (batches of {BATCH}): {native:.1f} ns/message"
        f" ({native / floor:.1f}x floor); SimpleQueue put + get: {reference:.1f} ns/message;"
        f" cost ratio native/reference = {native / reference:.2f} (goal <= 1.50)"
    )
    native, reference = ingest_figures()
    print(
        f"ingest_many ({INGEST} messages): {native:.0f} ns/message"
        f" = {1e9 / native:,.0f} rows/s; sqlite3 insert + prune per row in one transaction:"
        f" {reference:.0f} ns/message = {1e9 / reference:,.0f} rows/s;"
        f" rows/s ratio native/reference = {reference / native:.2f} (goal >= 1.50)"
    )
    for count, native, reference in named_parameter_figures():
        print(
            f"query binding {count:,} named parameters: {native / 1e6:.1f} ms;"
            f" sqlite3: {reference / 1e6:.1f} ms; ratio native/reference = {native / reference:.2f}"
        )
    native, reference = long_query_figures()
    print(
        f"query of 1,000,000 recursive rows: {native / 1e6:.1f} ms;"
        f" sqlite3: {reference / 1e6:.1f} ms; ratio native/reference = {native / reference:.2f}"
    )


if __name__ == "__main__":
    main()
