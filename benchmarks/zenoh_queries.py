"""The remote queries of the Zenoh benchmark (bench_zenoh.py, which runs them
and documents the figures): the serving child's loop and the parent's case."""

import os
import time

import zenoh
from transport_common import median_call  # these two beside this file
from zenoh_bench_base import DATA, PAYLOAD, tell

import tarnwick as tw
from tarnwick.zenoh import Link

RAW_GET = "bench/raw-get"
STOP_KEY = "bench/stop"
COUNT_SQL = "SELECT count(*) AS n FROM stream_messages"
ROW_SQL = "SELECT payload FROM stream_messages WHERE offset = :offset"


# ---- the child: serves until told to stop -------------------------------------------


def filled_runtime(rows):
    runtime = tw.PubSubRuntime(retained_messages=max(rows, 1))
    for i in range(rows):
        runtime.publish("imu/z", PAYLOAD, key=f"k{i}", event_time=i)
    runtime.drain()
    return runtime


def filled_graph():
    graph = tw.Graph()
    for _ in range(10):
        graph.emit(DATA, PAYLOAD)
    return graph


def serve(session, link_id, rows):
    """Serves a graph and `rows` messages until a get on STOP_KEY, pumping in
    a loop as a cell would; a plain queryable answers RAW_GET the same way."""
    runtime = filled_runtime(rows)
    graph = filled_graph()
    raw = session.declare_queryable(RAW_GET, zenoh.handlers.FifoChannel(256), complete=True)
    stop = session.declare_queryable(STOP_KEY, zenoh.handlers.FifoChannel(16), complete=True)
    with Link(session, link_id=link_id) as link:
        link.serve_graph(graph)
        link.serve_sql(runtime, time_limit=10.0)
        tell("serving")
        idle = 0
        while True:
            link.pump()
            query = raw.try_recv()
            if query is not None:
                with query:
                    query.reply(RAW_GET, PAYLOAD)
                idle = 0
                continue
            stopping = stop.try_recv()
            if stopping is not None:
                with stopping:
                    stopping.reply(STOP_KEY, b"")
                break
            idle += 1
            if idle > 100:
                os.sched_yield()
    raw.undeclare()
    stop.undeclare()


# ---- the parent: asks and measures --------------------------------------------------


def queries_case(session, kids, rows, n):
    """Remote latest and SQL against local calls and a raw get; a fleet query."""
    for i, kid in enumerate(kids):
        kid.send(f"serve cell-{i} {rows if i == 0 else 1000}")
    for kid in kids:
        kid.expect("serving")
    link = Link(session, link_id="bench-console")
    try:
        deadline = time.monotonic() + 30
        while len([p for p in link.peers().values() if len(p.exports) == 2]) < len(kids):
            if time.monotonic() > deadline:
                raise RuntimeError("the serving children did not all appear")
            time.sleep(0.05)
        remote = link.remote("cell-0", timeout=30)
        runtime = filled_runtime(rows)
        graph = filled_graph()
        assert remote.query(COUNT_SQL) == runtime.query(COUNT_SQL) == [{"n": rows}]
        one = {"offset": rows // 2}
        assert remote.query(ROW_SQL, one) == runtime.query(ROW_SQL, one)
        assert remote.latest(DATA).seq_source == graph.latest(DATA).seq_source
        heavy = max(5, n // 50)

        def raw_get():
            for reply in session.get(RAW_GET, timeout=10):
                reply.ok.payload.to_bytes()

        figures = [
            ("raw Zenoh get round trip", median_call(raw_get, n), None),
            (
                "latest",
                median_call(lambda: remote.latest(DATA), n),
                median_call(lambda: graph.latest(DATA), n),
            ),
            (
                f"SQL count(*) over {rows} messages",
                median_call(lambda: remote.query(COUNT_SQL), heavy),
                median_call(lambda: runtime.query(COUNT_SQL), heavy),
            ),
            (
                "SQL one row by :offset",
                median_call(lambda: remote.query(ROW_SQL, one), n),
                median_call(lambda: runtime.query(ROW_SQL, one), n),
            ),
        ]
        raw = figures[0][1]
        print(
            f"\nremote queries to one child process ({n} calls each, {heavy} for count(*)), medians"
        )
        print(
            f"{'call':40} {'remote (us)':>12} {'local (us)':>12} {'remote-raw (us)':>16} "
            f"{'remote/raw':>10}"
        )
        for name, remote_s, local_s in figures:
            local_text = "-" if local_s is None else f"{local_s * 1e6:12.1f}"
            print(
                f"{name:40} {remote_s * 1e6:12.1f} {local_text:>12} "
                f"{(remote_s - raw) * 1e6:16.1f} {remote_s / raw:10.2f}"
            )
        fleet = link.fleet("cell-*", timeout=30)
        answer = fleet.query(COUNT_SQL)
        assert len(answer.answers) == len(kids) and not answer.failures, answer.failures
        fleet_s = median_call(lambda: fleet.query(COUNT_SQL), max(5, n // 10))
        single = link.remote("cell-1", timeout=30)
        single_s = median_call(lambda: single.query(COUNT_SQL), max(5, n // 10))
        print(
            f"\nfleet SQL count(*) to {len(kids)} child processes (1000 messages each): "
            f"{fleet_s * 1e6:.0f} us; one peer: {single_s * 1e6:.0f} us; "
            f"ratio {fleet_s / single_s:.2f}"
        )
    finally:
        # One get reaches every serving child: each ends its loop.
        for _ in session.get(STOP_KEY, timeout=10):
            pass
        link.close()
