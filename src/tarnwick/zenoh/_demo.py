"""The two processes of the tour's "across processes" section.

`python -m tarnwick.zenoh._demo cell PORT` runs the tour's cell, as the tour
leaves it, and writes new IMU samples to it: it listens on 127.0.0.1:PORT,
exports its IMU route and the valve's reported route,
imports the valve's request route (the write binding mirrors it onto the
desired route, and the valve's firmware answers on the reported route), and
serves its graph and its telemetry store to queries. It prints "ready" and
runs until it is terminated or interrupted.

`python -m tarnwick.zenoh._demo console PORT` runs the console: it connects,
sends a valve request, waits for the reported answer and the IMU samples,
asks the cell's graph and SQL store, prints what it saw as tables and ends.
"""

from __future__ import annotations

import sys
import time

import tarnwick as tw
from tarnwick import _cell, show
from tarnwick._cell import IMU_Z, VALVE
from tarnwick._tour import say, table
from tarnwick.zenoh import Link

CELL = "cell-1"
CONSOLE = "console-1"


def cell(port: int) -> int:
    built = _cell.build()
    graph = built.graph
    telemetry = _cell.telemetry()
    with Link(listen=[f"tcp/127.0.0.1:{port}"], link_id=CELL) as link:
        link.export_route(graph, IMU_Z)
        link.export_route(graph, VALVE["reported"])
        link.import_route(graph, VALVE["request"])
        link.serve_graph(graph)
        link.serve_sql(telemetry, time_limit=2.0)
        print("ready", flush=True)
        answered = graph.latest(VALVE["desired"]).seq_source
        tick = 0
        while True:
            tick += 1
            g = 9.80 + 0.01 * (tick % 5)
            graph.emit(IMU_Z, _cell.imu_sample(g), _cell.IMU_PRODUCER, tick)
            telemetry.publish("imu/z", _cell.imu_sample(g), event_time=tick * 20, key="z")
            link.pump()
            desired = graph.latest(VALVE["desired"])
            if desired.seq_source > answered:
                answered = desired.seq_source
                # The firmware reports that it reached what was asked.
                asked = graph.payload_by_id(desired.payload_id)
                graph.emit(VALVE["reported"], asked + b" (reached)", _cell.FIRMWARE)
                link.pump()
            # Waiting in the pump, not asleep: what comes meanwhile is
            # taken, and queries answered, at once.
            link.pump(timeout=0.02)


def console(port: int) -> int:
    graph = tw.Graph()
    operator = tw.ProducerRef("operator-console", tw.ProducerKind.Application)
    with Link(connect=[f"tcp/127.0.0.1:{port}"], link_id=CONSOLE) as link:
        link.import_route(graph, IMU_Z)
        link.import_route(graph, VALVE["reported"])
        link.export_route(graph, VALVE["request"])
        _pump_until(
            link,
            lambda: CELL in link.peers() and graph.latest(IMU_Z) is not None,
            "the cell's IMU samples",
        )
        graph.emit(VALVE["request"], b"open 45%", operator, 1)
        _pump_until(
            link, lambda: graph.latest(VALVE["reported"]) is not None, "the valve's reported answer"
        )
        table(
            "the console's graph, written over the link",
            ["route", "seq", "producer", "payload"],
            [
                (
                    e.route.display(),
                    e.seq_source,
                    e.producer.producer_id,
                    show.payload(
                        graph.payload_by_id(e.payload_id), decode=_cell.DECODE.get(schema(e))
                    ),
                )
                for e in (
                    graph.latest(VALVE["request"]),
                    graph.latest(VALVE["reported"]),
                    graph.latest(IMU_Z),
                )
            ],
        )
        remote = link.remote(CELL)
        table(
            f"asked of {CELL}: its valve routes (remote latest)",
            ["role", "seq", "producer"],
            [
                (role, e.seq_source, e.producer.producer_id) if e else (role, "-", "-")
                for role in ("request", "desired", "reported")
                for e in [remote.latest(VALVE[role])]
            ],
        )
        rows = remote.query(
            "SELECT count(*) AS samples, min(event_time) AS first, max(event_time) AS last "
            "FROM stream_messages WHERE topic = :topic",
            {"topic": "imu/z"},
        )
        table(
            f"SQL on {CELL}'s telemetry store (:topic = 'imu/z')",
            ["samples", "first event time", "last event time"],
            [(r["samples"], r["first"], r["last"]) for r in rows],
        )
        try:
            remote.query("DELETE FROM stream_messages")
        except ValueError as e:
            print()
            say(f"a DELETE sent to {CELL} is refused there: {e}")
    return 0


def schema(envelope: tw.ClosedEnvelope) -> str:
    return envelope.route.schema.schema_id


def _pump_until(link: Link, predicate, what: str, timeout: float = 10) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} did not arrive within {timeout:g} s")
        link.pump()
        time.sleep(0.005)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("cell", "console") or not sys.argv[2].isdigit():
        print("usage: python -m tarnwick.zenoh._demo cell|console PORT", file=sys.stderr)
        sys.exit(2)
    role, port = sys.argv[1], int(sys.argv[2])
    try:
        sys.exit({"cell": cell, "console": console}[role](port))
    except KeyboardInterrupt:
        sys.exit(0)
