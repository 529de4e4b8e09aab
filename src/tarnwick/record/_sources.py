"""What a recorder or a live view reads: a graph's export log from a cursor
of its own, and a bus from a subscription or an offset of its own, each in
O(what is new). Several readers of one graph share its log and never move
each other's cursor."""

from __future__ import annotations

import tarnwick as tw
from tarnwick._buses import read_new

# How `Graph._export_batch` treats a route, by the log's route number.
_UNDECIDED, _SKIP, _SEND = 0, 1, 2
# Taint values are never blank, so no envelope carries this one: a reader
# takes what links imported too (replayed writes excepted).
_KEEP_ALL = ""


def check_pattern(pattern: str):
    """A route key pattern as links take them, checked before anything
    changes; ValueError names what is wrong with it."""
    from tarnwick.zenoh import _keys

    return _keys.check_route_pattern(pattern)


def check_counts(**counts) -> None:
    """Every count a positive integer, checked before anything is made."""
    for name, value in counts.items():
        if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
            raise ValueError(f"{name} must be a positive integer")


def graph_source(sources: list, graph, capacity: int, sink_for) -> GraphSource:
    """The source of `graph` among `sources`, made and added on first use:
    one graph is read from one cursor, however many routes are asked for."""
    if not isinstance(graph, tw.Graph):
        raise TypeError(f"graph must be a Graph, not {type(graph).__name__}")
    for source in sources:
        if source.graph is graph:
            return source
    source = GraphSource(graph, capacity, sink_for)
    sources.append(source)
    return source


def check_bus(bus) -> None:
    if not isinstance(bus, (tw.InMemoryPubSub, tw.PubSubRuntime)):
        raise TypeError(f"bus must be an InMemoryPubSub or PubSubRuntime, not {type(bus).__name__}")


def bus_source(sources: list, bus, name: str) -> BusSource:
    """The source of `bus` among `sources`, made and added on first use."""
    source = next((s for s in sources if s.bus is bus), None)
    if source is None:
        source = BusSource(bus, name)
        sources.append(source)
    return source


class GraphSource:
    """The routes of one graph a reader takes: named ones and key patterns.
    `sink_for(route)` makes what a route's envelopes go to, or None to pass
    the route over; it is asked once per route."""

    __slots__ = (
        "graph",
        "cursor",
        "routes",
        "patterns",
        "sinks",
        "sink_list",
        "choices",
        "sink_for",
    )

    def __init__(self, graph: tw.Graph, capacity: int, sink_for):
        self.graph = graph
        # The log's end when the reader joins: what was stored before is
        # not taken.
        self.cursor = graph._export_log(capacity)
        self.routes: set = set()
        self.patterns: list = []
        self.sinks: dict[int, object] = {}
        # The same sinks by route number, as `Graph._export_to` takes them.
        self.sink_list: list = []
        self.choices = bytearray()
        self.sink_for = sink_for

    def add_route(self, route: tw.RouteRef) -> None:
        self.routes.add(route)
        self._forget_decisions()

    def add_pattern(self, key_expr) -> None:
        """Takes the routes a pattern made by `check_pattern` covers."""
        self.patterns.append(key_expr)
        self._forget_decisions()

    def covers(self, route: tw.RouteRef) -> bool:
        if route in self.routes:
            return True
        if not self.patterns:
            return False
        from tarnwick.zenoh import _keys

        key = _keys.route_key(route)
        return any(p.intersects(key) for p in self.patterns)

    def _forget_decisions(self) -> None:
        # Routes judged "not taken" may be now; the sinks made stay.
        for route_id in [i for i, sink in self.sinks.items() if sink is None]:
            del self.sinks[route_id]
            self.choices[route_id] = _UNDECIDED

    def _decide(self, route_id: int) -> None:
        route = self.graph._exported_route(route_id)
        sink = self.sink_for(route) if route is not None and self.covers(route) else None
        self.sinks[route_id] = sink
        if route_id >= len(self.choices):
            self.choices.extend(bytes(route_id + 1 - len(self.choices)))
        if route_id >= len(self.sink_list):
            self.sink_list.extend([None] * (route_id + 1 - len(self.sink_list)))
        self.sink_list[route_id] = sink
        self.choices[route_id] = _SKIP if sink is None else _SEND

    def take(self, budget: int, sender_id: str):
        """Runs of at most `budget` new envelopes as (sink, payloads,
        attachments), each attachment as a link sends it from `sender_id`;
        then (lost, replayed): envelopes that left the log before they were
        read, and replayed ones passed over."""
        graph, sinks = self.graph, self.sinks
        out = []
        lost_total = replayed = 0
        while budget > 0:
            start = self.cursor
            cursor, lost, undecided, runs = graph._export_batch(
                start, budget, self.choices, sender_id, _KEEP_ALL
            )
            self.cursor = cursor
            lost_total += lost
            budget -= cursor - start - lost
            for route_id, payloads, attachments in runs:
                if payloads is None:
                    replayed += attachments
                else:
                    out.append((sinks[route_id], payloads, attachments))
            if undecided is None:
                break
            self._decide(undecided)
        return out, lost_total, replayed

    def give(self, budget: int, sender_id: str) -> tuple[int, int, int, int]:
        """Hands at most `budget` new envelopes to their sinks, each as
        (attachment as a link sends it from `sender_id` + payload, ingest
        time in ns), without a Python object per envelope beyond the sink's
        argument; returns (given, their bytes, lost, replayed passed over)."""
        graph = self.graph
        given_total = size_total = lost_total = replayed = 0
        while budget > 0:
            start = self.cursor
            cursor, lost, undecided, given, size, passed = graph._export_to(
                start, budget, self.choices, sender_id, _KEEP_ALL, self.sink_list
            )
            self.cursor = cursor
            given_total += given
            size_total += size
            lost_total += lost
            replayed += passed
            budget -= cursor - start - lost
            if undecided is None:
                break
            self._decide(undecided)
        return given_total, size_total, lost_total, replayed


class BusSource:
    """The topics of one bus a reader takes."""

    __slots__ = ("bus", "topics", "subscription", "next_offset", "sinks")

    def __init__(self, bus, name: str):
        self.bus = bus
        self.topics: set[str] = set()
        self.sinks: dict = {}
        if isinstance(bus, tw.InMemoryPubSub):
            self.subscription = name
            bus.subscribe("*", name=name)
            newest = bus.latest()
            self.next_offset = 0 if newest is None else newest.offset + 1
        else:
            self.subscription = None
            row = bus.query_one("SELECT MAX(offset) AS last FROM stream_messages")
            last = None if row is None else row["last"]
            self.next_offset = 0 if last is None else last + 1

    def take(self, budget: int):
        """The new messages of the topics taken, as (topic, payload, offset,
        event time, key, pad name, the store's row or None), and how many
        the bus dropped before they were read."""
        messages = read_new(self.bus, self.subscription, self.next_offset, budget, True)
        lost = 0
        taken = []
        every = "*" in self.topics
        for m in messages:
            offset = m[2]
            if offset > self.next_offset:
                # Every message is seen in offset order: a jump is what the
                # bus's retention dropped before this read.
                lost += offset - self.next_offset
            self.next_offset = offset + 1
            if every or m[0] in self.topics:
                taken.append(m)
        return taken, lost

    def close(self) -> None:
        if self.subscription is not None:
            self.bus.unsubscribe(self.subscription)
