"""bench_peers.py's stream-store pairs: ingest and five dashboard queries on
DataStreamProcessor against sqlite3 and DuckDB, on the same messages."""

import sqlite3

import duckdb
import numpy
from peers_compare import compare, timed

import tarnwick as tw

SCHEMA = """
CREATE TABLE stream_messages (pad_name TEXT, topic TEXT NOT NULL, "offset" BIGINT NOT NULL,
  process_sequence BIGINT NOT NULL, event_time BIGINT NOT NULL, message_key TEXT,
  payload BLOB NOT NULL, PRIMARY KEY (topic, "offset"))"""
INDEXES = [
    'CREATE INDEX stream_messages_offset_idx ON stream_messages ("offset")',
    "CREATE INDEX stream_messages_topic_pad_offset_idx"
    ' ON stream_messages (topic, pad_name, "offset")',
    "CREATE INDEX stream_messages_topic_pad_event_sequence_idx"
    " ON stream_messages (topic, pad_name, event_time, process_sequence)",
]
TOPICS = ["imu.accel", "imu.gyro", "gps.fix"]

# The five queries a dashboard asks again and again; the first three are the small ones.
QUERIES = {
    "one row by topic and offset": (
        'SELECT "offset", event_time FROM stream_messages WHERE topic = $topic AND "offset" = $o',
        {"topic": "imu.gyro", "o": 4_000},
    ),
    "latest of a topic": (
        'SELECT "offset", payload FROM stream_messages WHERE topic = $topic'
        ' ORDER BY "offset" DESC LIMIT 1',
        {"topic": "gps.fix"},
    ),
    "a window of 30 offsets": (
        'SELECT topic, "offset" FROM stream_messages WHERE "offset" >= $o AND "offset" < $o + 30'
        ' ORDER BY "offset"',
        {"o": 50_000},
    ),
    "count per topic": (
        "SELECT topic, count(*) AS n FROM stream_messages GROUP BY topic ORDER BY topic",
        {},
    ),
    "span and mean time per topic": (
        'SELECT topic, max("offset") - min("offset") AS span, avg(event_time) AS mean'
        " FROM stream_messages GROUP BY topic ORDER BY topic",
        {},
    ),
}
SMALL = list(QUERIES)[:3]


def as_rows(result):
    return [tuple(row.values()) if isinstance(row, dict) else tuple(row) for row in result]


def stream_pairs(reps, messages=100_000, query_calls=500):
    source = [(TOPICS[o % 3], o, bytes([o % 251]) * 48) for o in range(messages)]

    def ours_ingest():
        proc = tw.DataStreamProcessor(retained_messages=messages)

        def run():
            return proc.ingest_many([tw.PubSubMessage(t, p, o) for t, o, p in source])

        elapsed, records = timed(run)
        return elapsed, messages, len(records)

    def sqlite_ingest():
        conn = sqlite3.connect(":memory:", isolation_level=None)
        conn.execute(SCHEMA)
        for index in INDEXES:
            conn.execute(index)

        def run():
            conn.execute("BEGIN")
            conn.executemany(
                "INSERT OR REPLACE INTO stream_messages VALUES (NULL, ?, ?, ?, ?, NULL, ?)",
                [(t, o, o + 1, o + 1, p) for t, o, p in source],
            )
            conn.execute("COMMIT")

        elapsed, _ = timed(run)
        return elapsed, messages, conn.execute("SELECT count(*) FROM stream_messages").fetchone()[0]

    def duckdb_ingest():
        conn = duckdb.connect()
        conn.execute(SCHEMA)

        def run():
            columns = {
                "topic": numpy.array([t for t, _, _ in source], dtype=object),
                "o": numpy.fromiter((o for _, o, _ in source), dtype=numpy.int64),
                "payload": numpy.array([p for _, _, p in source], dtype=object),
            }
            conn.register("columns", columns)
            conn.execute(
                "INSERT INTO stream_messages SELECT NULL, topic, o, o + 1, o + 1, NULL, payload"
                " FROM columns"
            )
            conn.unregister("columns")

        elapsed, _ = timed(run)
        return elapsed, messages, conn.execute("SELECT count(*) FROM stream_messages").fetchone()[0]

    compare(
        f"ingest of {messages:,} messages",
        ours_ingest,
        {"sqlite3": sqlite_ingest, "DuckDB": duckdb_ingest},
        reps,
        tries=1,
    )

    # One store of each, filled alike, for the queries.
    proc = tw.DataStreamProcessor(retained_messages=messages)
    proc.ingest_many([tw.PubSubMessage(t, p, o) for t, o, p in source])
    lite = sqlite3.connect(":memory:")
    lite.execute(SCHEMA)
    for index in INDEXES:
        lite.execute(index)
    with lite:
        lite.executemany(
            "INSERT INTO stream_messages VALUES (NULL, ?, ?, ?, ?, NULL, ?)",
            [(t, o, o + 1, o + 1, p) for t, o, p in source],
        )
    duck = duckdb.connect()
    duck.execute(SCHEMA)
    for index in INDEXES:
        duck.execute(index)
    duck.register(
        "columns",
        {
            "topic": numpy.array([t for t, _, _ in source], dtype=object),
            "o": numpy.fromiter((o for _, o, _ in source), dtype=numpy.int64),
            "payload": numpy.array([p for _, _, p in source], dtype=object),
        },
    )
    duck.execute(
        "INSERT INTO stream_messages"
        " SELECT NULL, topic, o, o + 1, o + 1, NULL, payload FROM columns"
    )

    for title, (sql, params) in QUERIES.items():
        colon_sql = sql.replace("$", ":")  # DuckDB names parameters $name, the others :name
        small = title in SMALL
        calls = query_calls if small else 1

        # A side: `calls` runs of `ask(sql, params)` giving rows, floats rounded alike.
        def side(ask, sql, params=params, calls=calls):
            def run():
                for _ in range(calls):
                    rows = ask(sql, params)
                return rows

            def measured():
                elapsed, rows = timed(run)
                return (
                    elapsed,
                    calls,
                    [
                        tuple(round(v, 9) if isinstance(v, float) else v for v in row)
                        for row in as_rows(rows)
                    ],
                )

            return measured

        goal = {"sqlite3": 1 / 1.2} if title in SMALL else None
        compare(
            f"query: {title}",
            side(proc.query, colon_sql),
            {
                "sqlite3": side(lambda q, p: lite.execute(q, p).fetchall(), colon_sql),
                # A point query costs DuckDB milliseconds; a few show it.
                "DuckDB": side(
                    lambda q, p: duck.execute(q, p).fetchall(), sql, calls=min(calls, 5)
                ),
            },
            reps,
            goal,
            tries=5 if small else 2,
        )
