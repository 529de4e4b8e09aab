"""The link's side of bench_transports.py: an importing child, the exporting
sender, and a serving cell that answers remote calls next to a raw Zenoh
queryable.

A link is reliable (its routes put with congestion control "block") and
numbers every envelope of a route, so the importing child checks a round by
the link's own counters, gaps and duplicates that must stay at zero, and by
the payload of the last envelope, which must be the round's last; it does
not read every envelope back out of the graph, which is no part of moving
it.
"""

from __future__ import annotations

import threading
import time

from transport_common import LatencyChecker, tell
from transport_peers import Sender, zenoh_listen_config

import tarnwick as tw
from tarnwick.zenoh import Link, route_pattern

BATCH = 1000
WAIT_S = 1.0
# No envelope for this long while a round is due: the rest is lost.
STALL_S = 20.0
# A child that has seen nothing for this long has taken all that was sent.
QUIET_S = 0.2
# Envelopes of large payloads each side keeps: the graph's history and the
# link's export log would otherwise hold thousands of them.
BIG_KEPT = 4


def route(owner: str, stream: str) -> tw.RouteRef:
    return tw.RouteRef(
        tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, owner),
        "accel",
        stream,
        tw.Variant.Payload,
        tw.SchemaRef("imu.accel", 1),
    )


def routes_of(owner: str, count: int) -> list[tw.RouteRef]:
    return [route(owner, f"s{i}") for i in range(count)]


def keep_few(graph: tw.Graph, routes) -> None:
    for r in routes:
        graph.configure_retention(r, "bounded_history", "memory", "history", "history", BIG_KEPT)


class LinkReceiver:
    """A child importing `count` routes of `owner`."""

    def __init__(self, spec: dict):
        self.session = __import__("zenoh").open(zenoh_listen_config(spec["port"]))
        self.graph = tw.Graph()
        self.routes = routes_of(spec["owner"], spec["routes"])
        if spec.get("big"):
            keep_few(self.graph, self.routes)
        self.link = Link(self.session, link_id=f"rx-{spec['owner']}-{spec['index']}")
        if len(self.routes) == 1:
            self.link.import_route(self.graph, self.routes[0])
        else:
            self.link.import_routes(self.graph, route_pattern(owner=spec["owner"]))
        self.hello = {}

    def arrived(self) -> int:
        stats = self.link.statistics()
        return stats["imported"] + stats["sequence_gaps"]

    def settle(self) -> None:
        """Takes what is still on the way (the warm-up's, an earlier
        round's) so that none of it counts in the next round."""
        quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < QUIET_S:
            if self.link.pump(timeout=QUIET_S / 4):
                quiet_since = time.monotonic()

    def warm(self) -> None:
        deadline = time.monotonic() + 60
        while self.link.pump(timeout=WAIT_S) == 0:
            if time.monotonic() > deadline:
                raise RuntimeError("nothing arrived to warm up with")

    def round(self, round_no: int, n: int, latency: bool) -> dict:
        self.settle()
        before = self.link.statistics()
        start_count = before["imported"] + before["sequence_gaps"]
        tell("counting")
        out = self._paced(round_no, n) if latency else self._count(start_count, n)
        after = self.link.statistics()
        out["received"] = after["imported"] - before["imported"]
        out["lost"] = after["sequence_gaps"] - before["sequence_gaps"]
        out["disordered"] = after["duplicates"] - before["duplicates"]
        expected = (round_no << 40) + n - 1
        if self.last_value(self.routes[(n - 1) % len(self.routes)]) != expected:
            # The round's last envelope is not the one its route holds now.
            out["disordered"] += 1
        return out

    def last_value(self, r) -> int | None:
        envelope = self.graph.latest(r)
        if envelope is None:
            return None
        return int.from_bytes(self.graph.payload_by_id(envelope.payload_id)[:8], "little")

    def _count(self, start_count: int, n: int) -> dict:
        pump = self.link.pump
        deadline = time.monotonic() + STALL_S
        while pump(max_messages=1, timeout=WAIT_S) == 0:
            if time.monotonic() > deadline:
                return {"rate": 0.0, "cpu": 0.0}
        end = start_count + n
        got = first = self.arrived()
        started, cpu = time.perf_counter(), time.process_time()
        last = started
        while got < end:
            if pump(timeout=WAIT_S):
                got = self.arrived()
                last = time.perf_counter()
            elif time.perf_counter() - last > STALL_S:
                break
        cpu = time.process_time() - cpu
        counted = max(got - first, 1)
        return {"rate": counted / (last - started), "cpu": cpu / counted}

    def _paced(self, round_no: int, n: int) -> dict:
        checker = LatencyChecker(round_no, n)
        latest, body, route0 = self.graph.latest, self.graph.payload_by_id, self.routes[0]
        last = time.monotonic()
        while True:
            if self.link.pump(timeout=WAIT_S):
                last = time.monotonic()
                if checker.take(body(latest(route0).payload_id)):
                    break
            elif time.monotonic() - last > STALL_S:
                break
        return checker.result()

    def close(self) -> None:
        self.link.close()
        self.session.close()


class LinkSender(Sender):
    """Emits round robin over `routes` of one graph and pumps the link."""

    def __init__(self, link: Link, graph: tw.Graph, routes: list[tw.RouteRef], batch: int = BATCH):
        # `batch` stays within the link's export log: what passes it before
        # a pump is lost at the sender (large payloads keep a short log).
        self.link, self.graph, self.routes, self.batch = link, graph, routes, batch

    def send_all(self, payloads):
        emit, pump, routes = self.graph.emit_single_if_unrouted_drop, self.link.pump, self.routes
        count, batch = len(routes), self.batch
        for at in range(0, len(payloads), batch):
            for i in range(at, min(at + batch, len(payloads))):
                emit(routes[i % count], payloads[i])
            pump()
        # What the last pump left (more than a pump's budget) goes now.
        while pump():
            pass

    def send_one(self, data):
        self.graph.emit_single_if_unrouted_drop(self.routes[0], data)
        self.link.pump()

    def warm(self):
        """One envelope on each route the first time: the link decides about
        each route on its first envelope (and declares its publisher, if it
        puts on a key of its own), which no round should pay for. Then one at
        a time: every route is decided already."""
        if not getattr(self, "warmed", False):
            self.warmed = True
            self.send_all([bytes(8)] * len(self.routes))
        else:
            self.send_one(bytes(8))


# ---- a serving cell -------------------------------------------------------------------

RAW_GET = "bench/raw-get"
RAW_THREAD_GET = "bench/raw-thread-get"
COUNT_SQL = "SELECT count(*) AS n FROM stream_messages"
ROW_SQL = "SELECT payload FROM stream_messages WHERE offset = :offset"
SERVED = route("cell", "data")
BUSY = route("cell", "busy")


def filled_runtime(rows: int) -> tw.PubSubRuntime:
    runtime = tw.PubSubRuntime(retained_messages=max(rows, 1))
    data = bytes(64)
    for i in range(rows):
        runtime.publish("imu/z", data, key=f"k{i}", event_time=i)
    runtime.drain()
    return runtime


def filled_graph() -> tw.Graph:
    graph = tw.Graph()
    for i in range(10):
        graph.emit(SERVED, i.to_bytes(8, "little") + bytes(56))
    return graph


class Cell:
    """A cell that serves its graph and a store of `rows` messages from its
    loop, idle in `pump(timeout=...)` or busy emitting, beside a raw
    queryable that answers on Zenoh's own thread."""

    def __init__(self, spec: dict):
        import zenoh

        self.session = zenoh.open(zenoh_listen_config(spec["port"]))
        self.raw = self.session.declare_queryable(
            RAW_GET, lambda query: query.reply(RAW_GET, bytes(64)), complete=True
        )
        # The same answer from a queryable whose own thread takes each query
        # from its channel, as the link's helpers do: it shows what the hand
        # over to a thread costs by itself.
        self.raw_threaded = self.session.declare_queryable(
            RAW_THREAD_GET, zenoh.handlers.FifoChannel(256), complete=True
        )
        threading.Thread(target=self._answer_raw, daemon=True).start()
        self.graph = filled_graph()
        self.runtime = filled_runtime(spec["rows"])
        self.link = Link(self.session, link_id="cell")
        self.link.serve_graph(self.graph)
        self.link.serve_sql(self.runtime, time_limit=10.0)
        self.mode = "idle"
        self.stopped = threading.Event()

    def _answer_raw(self) -> None:
        import zenoh

        # The handler's own recv: blocking in the queryable's would hold it
        # borrowed, and its undeclare at close would fail.
        recv = self.raw_threaded.handler.recv
        while True:
            try:
                query = recv()
            except zenoh.ZError:
                return  # undeclared at close
            with query:
                query.reply(RAW_THREAD_GET, bytes(64))

    def serve(self) -> None:
        """The cell's loop, on the main thread; commands come on another."""
        pump, emit = self.link.pump, self.graph.emit_single_if_unrouted_drop
        data = bytes(64)
        while not self.stopped.is_set():
            if self.mode == "busy":
                for _ in range(100):
                    emit(BUSY, data)
                pump()
            else:
                pump(timeout=0.2)

    def close(self) -> None:
        self.link.close()
        self.raw.undeclare()
        self.raw_threaded.undeclare()
        self.session.close()
