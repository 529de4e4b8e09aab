"""Exports: what a link puts of the routes and topics it exports.

A graph's export log is read from a cursor of the link's own; the graph
packs each attachment and hands over the samples to put, a route's
envelopes that waited together as one batch, and the link puts them
through one outlet (publisher) per key, deciding the first time a route
shows whether it is exported. A bus is read by subscription (an
`InMemoryPubSub`) or by offset (a `PubSubRuntime`), skipping what links
published into it. Pumps put for a bounded time (`_export`).
"""

from __future__ import annotations

import functools
import time

import zenoh
import zenoh.ext as zext

import tarnwick as tw
from tarnwick._buses import read_new
from tarnwick.zenoh import _export, _kept, _keys, _wire
from tarnwick.zenoh._history import MAX_CACHE_SAMPLES, history_size

# The taint an imported envelope carries after its own: it crossed the
# network, from the link named by its origin. Envelopes carrying it are
# never exported again, so two links importing and exporting one route
# never send it back and forth.
CROSSED_TAINT = "NET_CROSSED"

# Routes whose lost samples would lose a command or its answer.
_COMMAND_VARIANTS = ("request", "desired", "ack")

HEARTBEAT_S = 0.5


def congestion_for(route: tw.RouteRef | None, history_limit: int | None):
    """Block, so that nothing is lost, unless the route keeps just its latest
    value and carries no command or acknowledgement: then a newer sample
    makes a dropped one worthless, and a slow receiver must not slow the
    sender. Topics (no route) always block."""
    if route is None or history_limit != 1:
        return zenoh.CongestionControl.BLOCK
    if route.namespace.plane == tw.Plane.Write or route.variant.value in _COMMAND_VARIANTS:
        return zenoh.CongestionControl.BLOCK
    return zenoh.CongestionControl.DROP


class _Outlet:
    """One exported key: its publisher, what the receiver needs to tell
    deliberate omissions from losses, and a route's history for late
    joiners (`_kept`)."""

    __slots__ = ("publisher", "put", "skipped", "number", "key", "history", "source")

    def __init__(self, publisher, key: str, kept: int = 0):
        # None for a route that shares its pattern's samples (`_shared_outlet`).
        self.publisher = publisher
        self.put = None if publisher is None else publisher.put
        self.skipped = 0
        self.number = 0
        self.key = key
        self.history = _kept.RouteHistory(key, kept) if kept else None
        # What a route's samples say of their sender (topics' publishers say it themselves).
        self.source = None


# How `Graph._export_batch` treats a route, by the log's route number.
_UNDECIDED, _SKIP, _SEND = 0, 1, 2


# The route id `Graph._export_samples` gives a sample of several routes,
# plus the index of its members (`_kept.MEMBER`).
_GROUPED = 0x80000000


class _GraphExport:
    __slots__ = (
        "graph",
        "cursor",
        "routes",
        "patterns",
        "outlets",
        "choices",
        "pending",
        "groups",
        "group_outlets",
        "skipping",
        "shared",
    )

    def __init__(self, graph: tw.Graph, cursor: int):
        self.graph = graph
        self.cursor = cursor
        self.routes: set = set()
        self.patterns: list[zenoh.KeyExpr] = []
        self.outlets: dict[int, _Outlet | None] = {}  # by the log's route number
        self.choices = bytearray()  # the same decisions, as the graph reads them
        # Samples taken from the log that a pump ran out of time to put,
        # put first by the next (`_Samples`).
        self.pending: _Samples | None = None
        # By the log's route number: (the pattern's index, the route's key
        # as bytes) for a route whose envelopes may share samples with the
        # pattern's other routes, else None; and the pattern's outlets.
        self.groups: list[tuple[int, bytes] | None] = []
        self.group_outlets: dict[int, _Outlet] = {}
        # How many outlets hold a skipped count not yet put.
        self.skipping = 0
        self.shared = _kept.SharedSamples(graph._tally_kept)

    def decide(self, route_id: int, outlet: _Outlet | None, group: int | None = None) -> None:
        self.outlets[route_id] = outlet
        if route_id >= len(self.choices):
            self.choices.extend(bytes(route_id + 1 - len(self.choices)))
            self.groups.extend([None] * (route_id + 1 - len(self.groups)))
        self.choices[route_id] = _SKIP if outlet is None else _SEND
        self.groups[route_id] = (
            None if outlet is None or group is None else (group, outlet.key.encode())
        )
        if self.groups[route_id] is not None:
            self.shared.track(route_id, outlet.history)


class _BusExport:
    __slots__ = ("bus", "topics", "subscription", "next_offset", "outlets")

    def __init__(self, bus, subscription, next_offset):
        self.bus = bus
        self.topics: set[str] = set()
        self.subscription = subscription
        self.next_offset = next_offset
        self.outlets: dict[str, _Outlet] = {}


# Offsets of messages links published into a bus: exports skip them, so no
# two links of one process send a message back where it came from. Kept by
# the bus's identity while some link uses the bus (native objects take no
# weak references), and only while some link exports it: an export starts
# past the bus's newest message and reads on in order, so an offset matters
# to no export made later, nor once every export has read past it.
class _ImportedOffsets:
    __slots__ = ("bus", "offsets", "users", "exports")

    def __init__(self, bus):
        self.bus = bus
        self.offsets: set[int] = set()
        self.users = 0
        self.exports: list[_BusExport] = []

    def add(self, offset: int) -> None:
        if self.exports:
            self.offsets.add(offset)

    def read_past(self) -> None:
        """Lets go of the offsets every export has read past."""
        if len(self.offsets) > _OFFSETS_LOOKED_AT:
            low = min(export.next_offset for export in self.exports)
            self.offsets.difference_update([o for o in self.offsets if o < low])


# Imported offsets a bus's exports hold before they look for those all have
# read past (which a message dropped before an export read it leaves).
_OFFSETS_LOOKED_AT = 1024


_IMPORTED_OFFSETS: dict[int, _ImportedOffsets] = {}


def _use_bus(bus) -> _ImportedOffsets:
    entry = _IMPORTED_OFFSETS.get(id(bus))
    if entry is None:
        entry = _IMPORTED_OFFSETS[id(bus)] = _ImportedOffsets(bus)
    entry.users += 1
    return entry


def _release_bus(bus) -> None:
    entry = _IMPORTED_OFFSETS[id(bus)]
    entry.users -= 1
    if entry.users == 0:
        del _IMPORTED_OFFSETS[id(bus)]


def imported_offsets(link, bus) -> _ImportedOffsets:
    found = link._buses.get(id(bus))
    if found is None:
        found = link._buses[id(bus)] = (bus, _use_bus(bus))
    return found[1]


def release_buses(link) -> None:
    for bus, entry in link._buses.values():
        entry.exports = [e for e in entry.exports if e not in link._bus_exports]
        _release_bus(bus)
    link._buses.clear()


# ---- exports of routes -------------------------------------------------------


def graph_export(link, graph: tw.Graph) -> _GraphExport:
    for export in link._graph_exports:
        if export.graph is graph:
            return export
    cursor = graph._export_log(link._export_log_capacity, link._export_log_bytes)
    export = _GraphExport(graph, cursor)
    link._graph_exports.append(export)
    return export


def forget_decisions(export: _GraphExport) -> None:
    # Routes judged "not exported" may be now; the outlets made stay. A
    # route exported on its own since goes in samples of its own.
    for route_id in [i for i, outlet in export.outlets.items() if outlet is None]:
        del export.outlets[route_id]
        export.choices[route_id] = _UNDECIDED
    for route_id, group in enumerate(export.groups):
        if group is not None and export.graph._exported_route(route_id) in export.routes:
            export.groups[route_id] = None


class _Samples:
    """What `Graph._export_samples` handed over, one entry a sample, and
    how far it is put."""

    __slots__ = ("routes", "counts", "payloads", "attachments", "members", "at")

    def __init__(
        self, routes: bytes, counts: bytes, payloads: list, attachments: list, members: list
    ):
        self.routes = memoryview(routes).cast("I")
        self.counts = memoryview(counts).cast("I")
        self.payloads = payloads
        self.attachments = attachments
        # Of each sample of several routes: its pattern's index, then per
        # route its id, envelopes, where its first skipped count sits, and
        # where its entries and its payloads begin and end.
        self.members = members
        self.at = 0


def pump_graph(link, export: _GraphExport, budget: int) -> int:
    # The graph packs each attachment and each batch, a route's envelopes
    # of a chunk together; what is left here is one put per sample, and a
    # decision for each route the first time it shows.
    pacer = link._pacer
    if pacer.paused():
        return 0
    graph = export.graph
    counted = [0, 0]  # envelopes put, envelopes passed over as crossed
    # Past this, what is left stays in the log, or in `pending`, for the next pump.
    deadline = time.monotonic() + _export.SEND_BUDGET_S
    late = export.pending is not None and _put_samples(link, export, deadline, counted)
    chunk = _export.FIRST_CHUNK
    while budget > 0 and not late:
        start = export.cursor
        # In growing chunks: a pump that runs out of time has packed
        # little more than it put.
        count = min(budget, chunk)
        chunk = min(2 * chunk, _export.LAST_CHUNK)
        cursor, lost, undecided, *samples = graph._export_samples(
            start,
            count,
            export.choices,
            link._link_id,
            CROSSED_TAINT,
            link._incarnation,
            link._seal,
            # Never on an authenticated link: a receiver may read, or let
            # this link put, some of a pattern's routes and not others.
            None if link._security.keyed_by_route else export.groups,
        )
        export.cursor = cursor
        if lost:
            link._stats["export_lost"] += lost
        taken = cursor - start - lost
        budget -= taken
        if samples[2]:
            export.pending = _Samples(*samples)
            late = _put_samples(link, export, deadline, counted)
        if late:
            break
        if undecided is not None:
            export.decide(undecided, *_route_outlet(link, export, undecided))
        elif taken < count:
            break  # the log is read to its end
    sent, skipped_imported = counted
    if sent:
        link._stats["exported"] += sent
    if skipped_imported:
        link._stats["skipped_imported"] += skipped_imported
    return sent


def _put_samples(link, export: _GraphExport, deadline: float, counted: list[int]) -> bool:
    """Puts `export.pending` in order until `deadline` has passed or a put
    waited as on a peer that reads nothing; True when some are left."""
    samples = export.pending
    assert samples is not None
    outlets, routes, counts = export.outlets, samples.routes, samples.counts
    payloads, attachments = samples.payloads, samples.attachments
    pacer = link._pacer
    blocked_s = pacer.blocked_s
    clock = time.monotonic
    slowest = 0.0
    last = clock()
    at, end = samples.at, len(payloads)
    sent = skipped = 0
    while at < end:
        route_id = routes[at]
        n = counts[at]
        payload = payloads[at]
        at += 1
        if route_id >= _GROUPED:
            _put_routes_batch(
                export, samples.members[route_id - _GROUPED], payload, attachments[at - 1]
            )
            sent += n
        else:
            outlet = outlets[route_id]
            if payload is None:  # crossed from elsewhere: `n` counts them
                if not outlet.skipped:
                    export.skipping += 1
                outlet.skipped += n
                skipped += n
                continue
            attachment = attachments[at - 1]
            if outlet.skipped:
                attachment = _wire.with_skipped(attachment, outlet.skipped)
                outlet.skipped = 0
                export.skipping -= 1
            outlet.put(payload, attachment=attachment)
            sent += n
            if outlet.history is not None:
                outlet.history.keep(payload, attachment, n)
        now = clock()
        if now - last > slowest:
            slowest = now - last
        last = now
        if slowest >= blocked_s or now > deadline:
            break
    counted[0] += sent
    counted[1] += skipped
    samples.at = at
    if at == end:
        export.pending = None
    return pacer.note(slowest) or at < end


def _put_routes_batch(export: _GraphExport, members: bytes, payload, attachment) -> None:
    """Puts a sample of several routes on their pattern's key expression,
    then keeps it for their late joiners."""
    listed = memoryview(members).cast("I")
    outlets = export.outlets
    if export.skipping:
        # What a route passed over goes in its first record here.
        patched = None
        for i in range(1, len(listed), _kept.MEMBER):
            outlet = outlets[listed[i]]
            if outlet.skipped:
                patched = patched or bytearray(attachment)
                at = listed[i + 2]
                patched[at : at + 8] = outlet.skipped.to_bytes(8, "little")
                outlet.skipped = 0
                export.skipping -= 1
        if patched is not None:
            attachment = bytes(patched)
    export.group_outlets[listed[0]].put(payload, attachment=attachment)
    export.shared.keep(payload, attachment, members)


def _route_outlet(link, export: _GraphExport, route_id: int) -> tuple[_Outlet | None, int | None]:
    """The outlet of a route newly met in the log, and the index of the
    pattern whose samples of several routes may carry it."""
    route = export.graph._exported_route(route_id)
    if route is None:
        return None, None
    key = _keys.route_key(route, link._prefix)
    key_expr = zenoh.KeyExpr(key)
    pattern = next((i for i, p in enumerate(export.patterns) if p.intersects(key_expr)), None)
    if route not in export.routes and pattern is None:
        return None, None
    limit = export.graph.retention_snapshot(route)[0].history_limit
    congestion = congestion_for(route, limit)
    # Routes exported one by one, routes whose samples may be dropped, and
    # every route of an authenticated link go in samples of their own.
    alone = (
        route in export.routes
        or link._security.keyed_by_route
        or congestion != zenoh.CongestionControl.BLOCK
    )
    if alone:
        return _plain_outlet(link, key, history_size(limit), congestion), None
    if pattern not in export.group_outlets:
        export.group_outlets[pattern] = _plain_outlet(link, str(export.patterns[pattern]), 0)
    group = export.group_outlets[pattern]
    return _shared_outlet(link, key, history_size(limit), group), pattern


def _plain_outlet(link, key: str, kept: int, congestion=zenoh.CongestionControl.BLOCK) -> _Outlet:
    # A plain publisher: the link keeps what late joiners get and
    # answers them itself (`_history.answer`), cheaper than Zenoh's
    # publisher cache and sequencing on every put.
    publisher = link._session.declare_publisher(key, congestion_control=congestion)
    outlet = _Outlet(publisher, key, kept)
    outlet.source = zenoh.SourceInfo(publisher.id, 0)
    # Every put says which session sent it: importers take a link's
    # samples only from the session that holds the link.
    _put_with(link, outlet, functools.partial(publisher.put, source_info=outlet.source))
    return outlet


def _shared_outlet(link, key: str, kept: int, group: _Outlet) -> _Outlet:
    # A route that shares its pattern's samples puts what goes alone (its
    # first envelope, a large payload, a skipped count) with no publisher
    # of its own: each publisher the session holds on a key the pattern
    # covers is a step of Zenoh's matching on every put on the pattern
    # (here, with a thousand of them, 52 us a put of 70 kB against 18).
    outlet = _Outlet(None, key, kept)
    put = functools.partial(
        link._session.put,
        key,
        congestion_control=zenoh.CongestionControl.BLOCK,
        source_info=group.source,
    )
    _put_with(link, outlet, put)
    return outlet


def _put_with(link, outlet: _Outlet, put) -> None:
    outlet.put = put if link._shm is None else link._shm.shared_put(put)


# ---- exports of topics ---------------------------------------------------------


def _topic_publisher(link, key: str, retained: int):
    # A bus keeps no per-key numbers to answer late joiners with, so a
    # topic's publisher keeps its own cache, and reports what it missed.
    return zext.declare_advanced_publisher(
        link._session,
        key,
        congestion_control=congestion_for(None, retained),
        cache=zext.CacheConfig(retained) if retained > 0 else None,
        sample_miss_detection=zext.MissDetectionConfig(heartbeat=HEARTBEAT_S),
        publisher_detection=True,
    )


def bus_export(link, bus) -> _BusExport:
    for export in link._bus_exports:
        if export.bus is bus:
            return export
    if isinstance(bus, tw.InMemoryPubSub):
        name = f"tarnwick.zenoh.{link._link_id}"
        bus.subscribe("*", name=name)
        newest = bus.latest()
        export = _BusExport(bus, name, 0 if newest is None else newest.offset + 1)
    else:
        row = bus.query_one("SELECT MAX(offset) AS last FROM stream_messages")
        last = None if row is None else row["last"]
        export = _BusExport(bus, None, 0 if last is None else last + 1)
    link._bus_exports.append(export)
    # Held from the start, so what a replay publishes meanwhile is
    # known as not live when the next pump reads it.
    imported_offsets(link, bus).exports.append(export)
    return export


def pump_bus(link, export: _BusExport, budget: int) -> int:
    if link._pacer.paused():
        return 0
    deadline = time.monotonic() + _export.SEND_BUDGET_S
    bus = export.bus
    messages = read_new(bus, export.subscription, export.next_offset, budget)
    noted = imported_offsets(link, bus)
    imported = noted.offsets
    sent = 0
    for topic, payload, offset, event_time, key, pad_name in messages:
        if offset > export.next_offset:
            # Every message of the bus is seen in offset order, so a
            # jump is what retention dropped before this pump.
            link._stats["topic_export_lost"] += offset - export.next_offset
        export.next_offset = offset + 1
        if offset in imported:
            imported.discard(offset)
            continue
        if "*" not in export.topics and topic not in export.topics:
            continue
        outlet = export.outlets.get(topic)
        if outlet is None:
            topic_key = _keys.topic_key(topic, link._prefix)
            outlet = export.outlets[topic] = _Outlet(
                _topic_publisher(link, topic_key, history_size(_retained(bus))), topic_key
            )
        outlet.number += 1
        attachment = _wire.pack_topic(
            _wire.TopicRecord(
                offset,
                outlet.number,
                event_time,
                key,
                pad_name,
                "{}",
                link._link_id,
                link._incarnation,
                link._seal,
            )
        )
        before = time.monotonic()
        outlet.put(payload, attachment=attachment)
        sent += 1
        now = time.monotonic()
        # What is left is read again by the next pump from a store, or
        # shows there as dropped from a bus's retention.
        if link._pacer.note(now - before) or now > deadline:
            break
    noted.read_past()
    link._stats["topics_exported"] += sent
    return sent


def _retained(bus) -> int:
    if isinstance(bus, tw.InMemoryPubSub):
        return bus.retained_messages
    return MAX_CACHE_SAMPLES
