"""The link: routes and topics carried over one Zenoh session.

Nothing moves by itself: `Link.pump()` takes what was stored on exported
routes and published on exported topics since the last pump and puts it,
then writes what arrived for imported routes and topics. Every Zenoh entity
is read by polling (FIFO channels), so no callback ever runs tarnwick code
on a thread of Zenoh's, and a pump can never make a user's call fail with
"Already borrowed". A pump asked to wait parks while helper threads block
in Zenoh's channels (`_wait`); they receive and touch nothing else. The
one helper that does more answers history queries, from only the samples
the link itself kept. A link still open at exit is closed (`_exit`).
"""

from __future__ import annotations

import functools
import json
import os
import secrets
import time
import uuid
from collections import deque
from dataclasses import dataclass, field

import zenoh
import zenoh.ext as zext

import tarnwick as tw
from tarnwick.zenoh import _exit, _export, _keys, _provenance, _remote, _security, _wait, _wire
from tarnwick.zenoh._permissions import Grant
from tarnwick.zenoh._wait import drain

# The taint an imported envelope carries after its own: it crossed the
# network, from the link named by its origin. Envelopes carrying it are
# never exported again, so two links importing and exporting one route
# never send it back and forth.
CROSSED_TAINT = "NET_CROSSED"

# Routes whose lost samples would lose a command or its answer.
_COMMAND_VARIANTS = ("request", "desired", "ack")

DEFAULT_LEASE_MS = 2000
DEFAULT_MAX_PER_PUMP = 4096
# The log holds each store's body until it is overwritten: its memory is
# about this many payloads.
DEFAULT_EXPORT_LOG = 1 << 13
# ... and at most this many bytes of them: large payloads bound it first.
DEFAULT_EXPORT_LOG_BYTES = 32 << 20
# A received sample can hold a whole receive buffer of Zenoh's, so the
# channel stays small: when it is full, the sender is held back instead.
DEFAULT_RECEIVE_CAPACITY = 1 << 12
# A route without a history limit still keeps a bounded history for late
# joiners.
MAX_CACHE_SAMPLES = 1024
HEARTBEAT_S = 0.5
# How long an import waits for the history of the routes it covers from the
# links that export them; what arrives live meanwhile is written after it.
HISTORY_TIMEOUT_S = 2.0
# Live samples held behind awaited history; past this many, the history
# still awaited is given up and the held samples are written.
MAX_HELD_SAMPLES = 1 << 16
# A waiting pump looks for awaited history this often.
HISTORY_POLL_S = 0.005

_STAT_NAMES = (
    "exported",
    "imported",
    "export_lost",
    "skipped_imported",
    "sequence_gaps",
    "missed_in_transit",
    "duplicates",
    "topics_exported",
    "topics_imported",
    "topic_export_lost",
    "topic_gaps",
    "bad_missing",
    "bad_truncated",
    "bad_unknown_version",
    "bad_malformed",
    "bad_key",
    "bad_rejected",
    "refused_permission",
    "bad_sender",
    "bad_sequence",
    "restarts",
)


def peer_config(
    listen=(),
    connect=(),
    lease_ms: int | None = DEFAULT_LEASE_MS,
    send_wait_ms: int = _export.DEFAULT_SEND_WAIT_MS,
) -> zenoh.Config:
    """A peer configuration that only uses the given endpoints: multicast
    and gossip scouting are off, so it never finds peers by itself. A put
    blocked by a peer that reads nothing waits at most `send_wait_ms`."""
    listen = _endpoints(listen, "listen")
    connect = _endpoints(connect, "connect")
    tx = {**_export.block_wait_config(_export.check_send_wait(send_wait_ms))}
    if not listen and not connect:
        raise ValueError("a link needs at least one listen or connect endpoint")
    config: dict = {
        "mode": "peer",
        "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
        "listen": {"endpoints": listen},
        "connect": {"endpoints": connect},
        "transport": {"link": {"tx": tx}},
    }
    if lease_ms is not None:
        if isinstance(lease_ms, bool) or not isinstance(lease_ms, int) or lease_ms <= 0:
            raise ValueError("lease_ms must be a positive integer or None")
        tx.update(lease=lease_ms, keep_alive=4)
    return zenoh.Config.from_json5(json.dumps(config))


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


def _endpoints(value, name: str) -> list[str]:
    if isinstance(value, str):
        value = [value]
    out = list(value)
    for endpoint in out:
        if not isinstance(endpoint, str) or "/" not in endpoint:
            raise ValueError(f"{name} endpoints must be texts such as 'tcp/127.0.0.1:7447'")
    return out


@dataclass(frozen=True)
class Peer:
    """A live link seen through its liveliness token."""

    link_id: str
    exports: frozenset[str] = field(default_factory=frozenset)


class _Outlet:
    """One exported key: its publisher, and what the receiver needs to tell
    deliberate omissions from losses."""

    __slots__ = ("publisher", "put", "skipped", "number", "key", "kept", "source")

    def __init__(self, publisher, key: str, kept: int = 0):
        self.publisher = publisher
        self.put = publisher.put
        self.skipped = 0
        self.number = 0
        self.key = key
        # A route's last (payload, attachment) pairs put, for late joiners:
        # the very objects put, so keeping them copies nothing.
        self.kept: deque[tuple[bytes, bytes]] | None = deque(maxlen=kept) if kept else None
        # What a route's samples say of their sender (topics' publishers say it themselves).
        self.source = None


# How `Graph._export_batch` treats a route, by the log's route number.
_UNDECIDED, _SKIP, _SEND = 0, 1, 2


class _GraphExport:
    __slots__ = ("graph", "cursor", "routes", "patterns", "outlets", "choices")

    def __init__(self, graph: tw.Graph, cursor: int):
        self.graph = graph
        self.cursor = cursor
        self.routes: set = set()
        self.patterns: list[zenoh.KeyExpr] = []
        self.outlets: dict[int, _Outlet | None] = {}  # by the log's route number
        self.choices = bytearray()  # the same decisions, as the graph reads them

    def decide(self, route_id: int, outlet: _Outlet | None) -> None:
        self.outlets[route_id] = outlet
        if route_id >= len(self.choices):
            self.choices.extend(bytes(route_id + 1 - len(self.choices)))
        self.choices[route_id] = _SKIP if outlet is None else _SEND


class _Inlet:
    """One declared import: a subscriber and where what arrives goes."""

    __slots__ = (
        "subscriber",
        "receive",
        "misses",
        "target",
        "kind",
        "key",
        "last_seq",
        "take",
        "watcher",
        "key_expr",
        "history",
        "answers",
        "held",
        "ready",
    )

    def __init__(self, subscriber, misses, target, kind: str, key: str, last_seq: dict):
        self.subscriber = subscriber
        self.receive = subscriber.handler.try_recv
        self.misses = misses
        self.target = target
        self.kind = kind
        self.key = key
        # The last number written into this target, per remote stream:
        # shared by every inlet of the same target, so overlapping imports
        # write a sample once, and kept apart between targets, so a second
        # graph importing the same key is not starved as a duplicate.
        self.last_seq = last_seq
        # What writes a batch of samples to the target; set by the link.
        self.take = None
        # The helper that waits in the channel for a pump that waits.
        self.watcher: _wait.Watcher | None = None
        self.key_expr = zenoh.KeyExpr(key)
        # A route import's history queries still answering, what they
        # answered so far, and the samples that came live meanwhile, as
        # (key, payload, attachment, the id of the session that sent it).
        self.history: list = []
        self.answers: list[tuple[str, bytes, bytes | None, object]] = []
        self.held: list[tuple[str, bytes, bytes | None, object]] = []
        # Once the history is in: what is written next, in order, as
        # [samples, whether they are history answers, how many are written],
        # a pump's budget at a time; the channel is read again only when
        # this is empty.
        self.ready: deque[list] = deque()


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
# weak references).
class _ImportedOffsets:
    __slots__ = ("bus", "offsets", "users")

    def __init__(self, bus):
        self.bus = bus
        self.offsets: set[int] = set()
        self.users = 0


_IMPORTED_OFFSETS: dict[int, _ImportedOffsets] = {}


def _use_bus(bus) -> set[int]:
    entry = _IMPORTED_OFFSETS.get(id(bus))
    if entry is None:
        entry = _IMPORTED_OFFSETS[id(bus)] = _ImportedOffsets(bus)
    entry.users += 1
    return entry.offsets


def _release_bus(bus) -> None:
    entry = _IMPORTED_OFFSETS[id(bus)]
    entry.users -= 1
    if entry.users == 0:
        del _IMPORTED_OFFSETS[id(bus)]


class Link:
    """Routes and topics carried over one Zenoh session.

    Pass an open `zenoh.Session` (the link then leaves it open on `close`),
    or explicit endpoints (``listen=["tcp/127.0.0.1:7447"]``,
    ``connect=[...]``) for a session the link opens, with scouting off, and
    closes. There is no default: a link never joins a multicast group.

    Plain TCP is for a trusted network only. Over ``tls/`` endpoints the
    link authenticates with `tls_ca`, `tls_cert` and `tls_key` (mutual
    unless `mutual_tls` is False); `users_file` (``USER:PASSWORD`` lines)
    admits peers that give a `user` and `password`. `permissions` maps peer
    identities (certificate common name or user name) to a `Grant` and
    denies the rest.

    In a session it opens, a put blocked by a peer that reads nothing waits
    at most `send_wait_ms`; a pump puts for about 20 ms at most and leaves
    the rest for the next pump (`_export`).
    """

    def __init__(
        self,
        session: zenoh.Session | None = None,
        *,
        listen=(),
        connect=(),
        link_id: str | None = None,
        prefix: str = _keys.DEFAULT_PREFIX,
        lease_ms: int | None = DEFAULT_LEASE_MS,
        send_wait_ms: int = _export.DEFAULT_SEND_WAIT_MS,
        max_per_pump: int = DEFAULT_MAX_PER_PUMP,
        export_log_capacity: int = DEFAULT_EXPORT_LOG,
        export_log_bytes: int = DEFAULT_EXPORT_LOG_BYTES,
        receive_capacity: int = DEFAULT_RECEIVE_CAPACITY,
        observability: tw.ObservabilityRuntime | None = None,
        tls_ca: str | os.PathLike | None = None,
        tls_cert: str | os.PathLike | None = None,
        tls_key: str | os.PathLike | None = None,
        mutual_tls: bool = True,
        user: str | None = None,
        password: str | None = None,
        users_file: str | os.PathLike | None = None,
        permissions: dict[str, Grant] | None = None,
    ):
        self._prefix = _keys.check_prefix(prefix)
        for name, value in (
            ("max_per_pump", max_per_pump),
            ("export_log_capacity", export_log_capacity),
            ("export_log_bytes", export_log_bytes),
            ("receive_capacity", receive_capacity),
        ):
            if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
                raise ValueError(f"{name} must be a positive integer")
        _export.check_send_wait(send_wait_ms)
        if link_id is None:
            link_id = uuid.uuid4().hex
        if not isinstance(link_id, str) or link_id.strip() == "":
            raise ValueError("link_id must be a non-empty string")
        if observability is not None and not isinstance(observability, tw.ObservabilityRuntime):
            raise TypeError("observability must be an ObservabilityRuntime or None")
        self._security = _security.Security(
            self._prefix,
            _endpoints(listen, "listen"),
            _endpoints(connect, "connect"),
            session_given=session is not None,
            tls_ca=tls_ca,
            tls_cert=tls_cert,
            tls_key=tls_key,
            mutual_tls=mutual_tls,
            user=user,
            password=password,
            users_file=users_file,
            permissions=permissions,
        )
        if session is not None:
            if listen or connect:
                raise ValueError("pass a session or endpoints, not both")
            if not isinstance(session, zenoh.Session):
                raise TypeError("session must be a zenoh.Session")
            self._session, self._owns_session = session, False
        else:
            config = peer_config(listen, connect, lease_ms, send_wait_ms)
            self._security.configure(config)
            self._session, self._owns_session = zenoh.open(config), True
        self._link_id = link_id
        self._link_chunk = _keys.encode_chunk(link_id)
        self._max_per_pump = max_per_pump
        self._export_log_capacity = export_log_capacity
        self._export_log_bytes = export_log_bytes
        self._receive_capacity = receive_capacity
        self.observability = observability or tw.ObservabilityRuntime()
        self._stats = dict.fromkeys(_STAT_NAMES, 0)
        self._graph_exports: list[_GraphExport] = []
        self._bus_exports: list[_BusExport] = []
        self._inlets: list[_Inlet] = []
        self._export_tokens: dict[str, object] = {}
        # The route of each key seen, or why it names none.
        self._routes_by_key: dict[str, tw.RouteRef | ValueError] = {}
        self._peers: dict[str, set[str]] = {}
        self._buses: dict[int, tuple[object, set[int]]] = {}
        self._closed = False
        self._retained = None
        self._answerer: _wait.Answerer | None = None
        self._waiting: _wait.Waiting | None = None
        self._pacer = _export.Pacer(send_wait_ms)
        self._server = _remote.Server(self)
        # New for every link made, so that importers tell a restarted
        # sender's numbers from those of the one before.
        self._incarnation = secrets.randbits(64) or 1
        self._seal = secrets.randbits(64)
        self._owners = _provenance.Owners(self._forget_stream)
        # Before the link's own token: an importer that sees this link sees
        # which session holds it.
        self._session_token = self._session.liveliness().declare_token(
            _provenance.session_token_key(
                self._prefix, self._link_chunk, self._session, self._incarnation
            )
        )
        self._token = self._session.liveliness().declare_token(
            f"{self._prefix}/link/{self._link_chunk}"
        )
        self._liveliness = self._session.liveliness().declare_subscriber(
            f"{self._prefix}/link/**", zenoh.handlers.FifoChannel(4096), history=True
        )
        self._security.start(self)
        self._opened_at = time.monotonic_ns()
        _exit.opened(self)

    # ---- identity ----------------------------------------------------------

    @property
    def link_id(self) -> str:
        return self._link_id

    @property
    def session(self) -> zenoh.Session:
        return self._session

    @property
    def prefix(self) -> str:
        return self._prefix

    # ---- routes ----------------------------------------------------------------

    def export_route(self, graph: tw.Graph, route: tw.RouteRef) -> str:
        """Puts every envelope stored on `route` from now on; returns its key."""
        key = _keys.route_key(self._check_route(route), self._prefix)
        export = self._graph_export(self._check_graph(graph))
        export.routes.add(route)
        self._forget_decisions(export)
        self._serve_retained()
        self._announce(key)
        return key

    def export_routes(self, graph: tw.Graph, pattern: str) -> str:
        """Puts every envelope stored on any route whose key matches `pattern`."""
        key_expr = _keys.check_route_pattern(pattern, self._prefix)
        export = self._graph_export(self._check_graph(graph))
        export.patterns.append(key_expr)
        self._forget_decisions(export)
        self._serve_retained()
        self._announce(pattern)
        return pattern

    def import_route(self, graph: tw.Graph, route: tw.RouteRef) -> str:
        """Writes what arrives for `route` to the same route of `graph`."""
        key = _keys.route_key(self._check_route(route), self._prefix)
        self._declare_inlet(self._check_graph(graph), "route", key)
        return key

    def import_routes(self, graph: tw.Graph, pattern: str) -> str:
        """Writes what arrives for any route matching `pattern` to `graph`."""
        _keys.check_route_pattern(pattern, self._prefix)
        self._declare_inlet(self._check_graph(graph), "route", pattern)
        return pattern

    # ---- topics ----------------------------------------------------------------

    def export_topic(self, bus, topic: str) -> str:
        """Puts every message published on `topic` (``*``: on any topic) of an
        `InMemoryPubSub` or `PubSubRuntime` from now on."""
        key = _keys.topic_key(topic, self._prefix)
        export = self._bus_export(self._check_bus(bus))
        export.topics.add(topic)
        self._announce(key)
        return key

    def import_topic(self, bus, topic: str) -> str:
        """Publishes what arrives for `topic` (``*``: any topic) on `bus`."""
        key = _keys.topic_key(topic, self._prefix)
        self._declare_inlet(self._check_bus(bus), "topic", key)
        return key

    # ---- queries -----------------------------------------------------------------

    def serve_graph(
        self,
        graph: tw.Graph,
        *,
        max_reply_bytes: int | None = None,
        query_budget: float | None = None,
    ) -> str:
        """Answers other processes' `latest`, `replay`, `catalog`,
        `describe_route`, `topology`, `credit_snapshot` and `validate_graph`
        on `graph`, from `pump()`; returns the key pattern it serves. A pump
        spends at most `query_budget` seconds (default 2 ms) on queries."""
        key = self._server.serve_graph(self._check_graph(graph), max_reply_bytes, query_budget)
        self._announce(key)
        return key

    def serve_sql(
        self,
        store,
        *,
        time_limit: float | None = None,
        max_reply_bytes: int | None = None,
        query_budget: float | None = None,
    ) -> str:
        """Answers other processes' read-only SQL on a `PubSubRuntime` or
        `DataStreamProcessor`, from `pump()`. A query still running, its
        reply included, after `time_limit` seconds (default 3) or the pump's
        `query_budget` (default 2 ms), whichever is less, is stopped and
        answered with a TimeoutError; a reply longer than `max_reply_bytes`
        (default 16 MiB) is refused with a ValueError."""
        self._check_open()
        if not isinstance(store, (tw.PubSubRuntime, tw.DataStreamProcessor)):
            raise TypeError(
                f"store must be a PubSubRuntime or DataStreamProcessor, not {type(store).__name__}"
            )
        key = self._server.serve_sql(store, time_limit, max_reply_bytes, query_budget)
        self._announce(key)
        return key

    def remote(self, peer: str, *, timeout: float = _remote.DEFAULT_TIMEOUT) -> _remote.Remote:
        """The graph and SQL a peer's link serves, called like the local
        objects (blocking until the peer's loop pumps its link, at most
        `timeout` seconds, then TimeoutError naming the peer)."""
        self._check_open()
        return _remote.Remote(self, peer, timeout)

    def fleet(self, pattern: str, *, timeout: float = _remote.DEFAULT_TIMEOUT) -> _remote.Fleet:
        """Every peer whose link id matches `pattern` (``*`` for any text),
        asked at once: answers by peer, and failures by peer beside them."""
        self._check_open()
        return _remote.Fleet(self, pattern, timeout)

    # ---- moving ------------------------------------------------------------------

    def pump(self, max_messages: int | None = None, timeout: float | None = None) -> int:
        """Moves at most `max_messages` (default: the link's `max_per_pump`)
        each way and answers at most as many queries; returns how many
        envelopes and messages it moved.

        With `timeout` (seconds), a pump that found nothing to do waits up
        to that long until a sample or a query arrives from another process,
        then moves what came; it returns 0 when nothing came in time or the
        link was closed meanwhile. It pumps again for about half a
        millisecond, yielding the processor in between, then parks with the
        interpreter lock released. Writes to exported graphs and buses do
        not end the wait: they go out with the next pump."""
        if max_messages is None:
            max_messages = self._max_per_pump
        elif (
            isinstance(max_messages, bool) or not isinstance(max_messages, int) or max_messages <= 0
        ):
            raise ValueError("max_messages must be a positive integer or None")
        if timeout is not None and (
            isinstance(timeout, bool)
            or not isinstance(timeout, (int, float))
            or not 0 <= timeout < float("inf")
        ):
            raise ValueError("timeout must be a non-negative number of seconds or None")
        if self._closed:
            raise RuntimeError("link is closed")
        moved, answered = self._pump_once(max_messages)
        if moved or answered or not timeout:
            return moved
        now = time.monotonic()
        deadline = now + timeout
        spin_until = now + min(timeout, _wait.SPIN_S)
        # Pumping again for a moment takes a stream, or an answer within a
        # round trip, without the cost of waking a parked thread.
        while now < spin_until:
            os.sched_yield()
            if self._closed:
                return 0
            moved, answered = self._pump_once(max_messages)
            if moved or answered:
                return moved
            now = time.monotonic()
        while now < deadline:
            # Awaited history arrives with no sample to wake the wait.
            until = deadline
            if any(inlet.history or inlet.ready for inlet in self._inlets):
                until = min(deadline, now + HISTORY_POLL_S)
            # Queries taken in but not yet answered wait for no sample either.
            if self._server.queues:
                until = min(until, now + self._server.resting())
            if self._wait(until - now):
                return self._pump_once(max_messages)[0]
            if self._closed:
                return 0
            if until < deadline:
                moved, answered = self._pump_once(max_messages)
                if moved or answered:
                    return moved
            now = time.monotonic()
        return 0

    def _wait(self, timeout: float) -> bool:
        waiting = self._waiting
        if waiting is None:
            waiting = self._waiting = _wait.Waiting()
        for inlet in self._inlets:
            if inlet.watcher is None:
                inlet.watcher = waiting.watcher(inlet.subscriber.handler)
        self._server.watch(waiting)
        return waiting.wait(timeout)

    def _pump_once(self, max_messages: int) -> tuple[int, int]:
        moved = 0
        budget = max_messages
        for export in self._graph_exports:
            sent = self._pump_graph(export, budget)
            moved += sent
            budget -= sent
            if budget <= 0:
                break
        budget = max_messages
        for export in self._bus_exports:
            if budget <= 0:
                break
            sent = self._pump_bus(export, budget)
            moved += sent
            budget -= sent
        # Before the samples: a link that comes back is asked for its
        # history before what it sends live is read.
        sample = self._liveliness.try_recv()
        if sample is not None:
            self._pump_liveliness(sample)
        budget = max_messages
        # A pump that finds nothing makes one Zenoh call per channel.
        for inlet in self._inlets:
            if inlet.history:
                self._pump_history(inlet)
            if inlet.ready:
                got = self._write_ready(inlet, budget)
                moved += got
                budget -= got
            if not inlet.ready and budget > 0:
                got = drain(inlet.watcher, inlet.receive, inlet.take, budget)
                moved += got
                budget -= got
            if inlet.misses is not None:
                miss = inlet.misses.try_recv()
                if miss is not None:
                    self._count_misses(inlet, miss)
            if budget <= 0:
                break
        # Queries are answered, not moved: the count stays that of envelopes and messages.
        answered = self._server.pump(max_messages) if self._server.queryables else 0
        return moved, answered

    def statistics(self) -> dict[str, int]:
        """Counters since the link was made (a copy)."""
        return dict(self._stats)

    def peers(self) -> dict[str, Peer]:
        """The other live links and what they export, by link id."""
        self._check_open()
        self._pump_liveliness()
        return {
            link: Peer(link, frozenset(exports)) for link, exports in sorted(self._peers.items())
        }

    def close(self) -> None:
        """Undeclares everything; closes the session if the link opened it.
        A close flushes what was put."""
        if self._closed:
            return
        self._closed = True
        _exit.closed(self)
        for bus, _ in self._buses.values():
            _release_bus(bus)
        self._buses.clear()
        for export in self._bus_exports:
            if isinstance(export.bus, tw.InMemoryPubSub):
                export.bus.unsubscribe(export.subscription)
        self._server.close()
        self._security.close()
        for entity in self._entities():
            try:
                entity.undeclare()
            except zenoh.ZError:
                pass
        if self._waiting is not None:
            # The channels are closed: the watchers end, and a pump waiting
            # on another thread returns.
            self._waiting.close()
        if self._answerer is not None:
            self._answerer.stop()
        if self._owns_session:
            self._session.close()

    def __enter__(self) -> Link:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # ---- exports of routes -------------------------------------------------------

    def _graph_export(self, graph: tw.Graph) -> _GraphExport:
        for export in self._graph_exports:
            if export.graph is graph:
                return export
        cursor = graph._export_log(self._export_log_capacity, self._export_log_bytes)
        export = _GraphExport(graph, cursor)
        self._graph_exports.append(export)
        return export

    @staticmethod
    def _forget_decisions(export: _GraphExport) -> None:
        # Routes judged "not exported" may be now; the outlets made stay.
        for route_id in [i for i, outlet in export.outlets.items() if outlet is None]:
            del export.outlets[route_id]
            export.choices[route_id] = _UNDECIDED

    def _pump_graph(self, export: _GraphExport, budget: int) -> int:
        # The graph packs each attachment and hands over runs of envelopes
        # of one route; what is left here is one put per envelope, and a
        # decision for each route the first time it shows.
        if self._pacer.paused():
            return 0
        graph, outlets = export.graph, export.outlets
        skipped_imported = 0
        sent = 0
        # Past this, what is left stays in the log for the next pump.
        deadline = time.monotonic() + _export.SEND_BUDGET_S
        late = False
        chunk = _export.FIRST_CHUNK
        while budget > 0 and not late:
            start = export.cursor
            # In growing chunks: a pump that runs out of time has packed
            # little more than it put.
            count = min(budget, chunk)
            chunk = min(2 * chunk, _export.LAST_CHUNK)
            cursor, lost, undecided, runs = graph._export_batch(
                start,
                count,
                export.choices,
                self._link_id,
                CROSSED_TAINT,
                self._incarnation,
                self._seal,
            )
            export.cursor = cursor
            if lost:
                self._stats["export_lost"] += lost
            taken = cursor - start - lost
            budget -= taken
            position = start + lost  # of the next record of the runs in the log
            for route_id, payloads, attachments in runs:
                outlet = outlets[route_id]
                if payloads is None:  # crossed from elsewhere: `attachments` counts them
                    outlet.skipped += attachments
                    skipped_imported += attachments
                    position += attachments
                    continue
                if outlet.skipped:
                    attachments[0] = _wire.with_skipped(attachments[0], outlet.skipped)
                    outlet.skipped = 0
                put, slowest = _export.put_in_time(
                    outlet.put,
                    payloads,
                    attachments,
                    deadline,
                    self._pacer.blocked_s,
                )
                if self._pacer.note(slowest) or put < len(payloads):
                    payloads, attachments = payloads[:put], attachments[:put]
                    late = True
                kept = outlet.kept
                if kept is not None:
                    n = kept.maxlen
                    kept.extend(zip(payloads[-n:], attachments[-n:], strict=True))
                sent += put
                position += put
                if late:
                    export.cursor = position
                    break
            if late:
                break
            if undecided is not None:
                export.decide(undecided, self._route_outlet(export, undecided))
            elif taken < count:
                break  # the log is read to its end
        if sent:
            self._stats["exported"] += sent
        if skipped_imported:
            self._stats["skipped_imported"] += skipped_imported
        return sent

    def _route_outlet(self, export: _GraphExport, route_id: int) -> _Outlet | None:
        route = export.graph._exported_route(route_id)
        if route is None:
            return None
        key = _keys.route_key(route, self._prefix)
        if route not in export.routes and not any(
            p.intersects(zenoh.KeyExpr(key)) for p in export.patterns
        ):
            return None
        limit = export.graph.retention_snapshot(route)[0].history_limit
        # A plain publisher: the link keeps what late joiners get and
        # answers them itself (_answer_retained), cheaper than Zenoh's
        # publisher cache and sequencing on every put.
        publisher = self._session.declare_publisher(
            key, congestion_control=congestion_for(route, limit)
        )
        outlet = _Outlet(publisher, key, _history_size(limit))
        outlet.source = zenoh.SourceInfo(publisher.id, 0)
        # Every put says which session sent it: importers take a link's
        # samples only from the session that holds the link.
        outlet.put = functools.partial(publisher.put, source_info=outlet.source)
        return outlet

    def _topic_publisher(self, key: str, retained: int):
        # A bus keeps no per-key numbers to answer late joiners with, so a
        # topic's publisher keeps its own cache, and reports what it missed.
        return zext.declare_advanced_publisher(
            self._session,
            key,
            congestion_control=congestion_for(None, retained),
            cache=zext.CacheConfig(retained) if retained > 0 else None,
            sample_miss_detection=zext.MissDetectionConfig(heartbeat=HEARTBEAT_S),
            publisher_detection=True,
        )

    # ---- exports of topics ---------------------------------------------------------

    def _bus_export(self, bus) -> _BusExport:
        for export in self._bus_exports:
            if export.bus is bus:
                return export
        if isinstance(bus, tw.InMemoryPubSub):
            name = f"tarnwick.zenoh.{self._link_id}"
            bus.subscribe("*", name=name)
            newest = bus.latest()
            export = _BusExport(bus, name, 0 if newest is None else newest.offset + 1)
        else:
            row = bus.query_one("SELECT MAX(offset) AS last FROM stream_messages")
            last = None if row is None else row["last"]
            export = _BusExport(bus, None, 0 if last is None else last + 1)
        self._bus_exports.append(export)
        # Held from the start, so what a replay publishes meanwhile is
        # known as not live when the next pump reads it.
        self._imported_offsets(bus)
        return export

    def _pump_bus(self, export: _BusExport, budget: int) -> int:
        if self._pacer.paused():
            return 0
        deadline = time.monotonic() + _export.SEND_BUDGET_S
        bus = export.bus
        if isinstance(bus, tw.InMemoryPubSub):
            messages = [
                (m.topic, m.payload, m.offset, None, None, None)
                for m in bus.poll(export.subscription, max_messages=budget)
            ]
        else:
            rows = bus.query(
                "SELECT topic, payload, offset, event_time, message_key, pad_name "
                "FROM stream_messages WHERE offset >= :next ORDER BY offset LIMIT :count",
                {"next": export.next_offset, "count": budget},
            )
            messages = [
                (
                    r["topic"],
                    r["payload"],
                    r["offset"],
                    r["event_time"],
                    r["message_key"],
                    r["pad_name"],
                )
                for r in rows
            ]
        imported = self._imported_offsets(bus)
        sent = 0
        for topic, payload, offset, event_time, key, pad_name in messages:
            if offset > export.next_offset:
                # Every message of the bus is seen in offset order, so a
                # jump is what retention dropped before this pump.
                self._stats["topic_export_lost"] += offset - export.next_offset
            export.next_offset = offset + 1
            if offset in imported:
                imported.discard(offset)
                continue
            if "*" not in export.topics and topic not in export.topics:
                continue
            outlet = export.outlets.get(topic)
            if outlet is None:
                topic_key = _keys.topic_key(topic, self._prefix)
                outlet = export.outlets[topic] = _Outlet(
                    self._topic_publisher(topic_key, _history_size(_retained(bus))), topic_key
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
                    self._link_id,
                    self._incarnation,
                    self._seal,
                )
            )
            before = time.monotonic()
            outlet.put(payload, attachment=attachment)
            sent += 1
            now = time.monotonic()
            # What is left is read again by the next pump from a store, or
            # shows there as dropped from a bus's retention.
            if self._pacer.note(now - before) or now > deadline:
                break
        self._stats["topics_exported"] += sent
        return sent

    # ---- imports -----------------------------------------------------------------

    def _declare_inlet(self, target, kind: str, key: str) -> None:
        self._check_open()
        # Links already known are asked by the query this import makes; only
        # one that appears later is asked on its own (_ask_history_of).
        self._pump_liveliness()
        channel = zenoh.handlers.FifoChannel(self._receive_capacity)
        if kind == "route":
            # A plain subscriber: a route's samples carry their own numbers,
            # which tell every gap, and its history comes from the exporting
            # links when asked (_ask_history). Zenoh's own sequencing on top
            # was the largest cost of a sample crossing.
            subscriber = self._session.declare_subscriber(
                key, channel, allowed_origin=zenoh.Locality.REMOTE
            )
            misses = None
        else:
            # History, not recovery: with heartbeat recovery on, a subscriber
            # under sustained back-pressure was seen to lose samples that
            # were put with congestion control "block"; without it, none.
            # Samples still missing are counted by numbers and miss reports.
            subscriber = zext.declare_advanced_subscriber(
                self._session,
                key,
                channel,
                allowed_origin=zenoh.Locality.REMOTE,
                history=zext.HistoryConfig(detect_late_publishers=True),
                subscriber_detection=True,
            )
            misses = subscriber.sample_miss_listener(zenoh.handlers.FifoChannel(4096))
        last_seq = next((inlet.last_seq for inlet in self._inlets if inlet.target is target), {})
        inlet = _Inlet(subscriber, misses, target, kind, key, last_seq)
        if kind == "route":
            inlet.take = lambda samples: self._take_route_samples(inlet, samples)
        else:
            inlet.take = lambda samples: sum(self._take_topic(target, s, last_seq) for s in samples)
        self._inlets.append(inlet)
        if kind == "route":
            self._ask_history(inlet, "*")

    def _take_route_samples(self, inlet: _Inlet, received) -> int:
        # Samples are taken apart here only as far as Zenoh makes us; the
        # graph parses, checks and writes the whole batch in one call.
        samples = [
            (
                str(sample.key_expr),
                sample.payload.to_bytes(),
                None if (attachment := sample.attachment) is None else attachment.to_bytes(),
                sample,  # who sent it is read only when the seal does not say
            )
            for sample in received
        ]
        if inlet.history or inlet.ready:
            # Older envelopes are on their way: these are written after them.
            inlet.held += samples
            return 0
        return self._import_route_samples(inlet.target, samples, inlet.last_seq)

    def _import_route_samples(
        self,
        graph: tw.Graph,
        samples: list[tuple[str, bytes, bytes | None, object]],
        last_seq: dict,
        history: bool = False,
    ) -> int:
        if self._security.rights is not None:
            samples = self._security.admitted(samples, self._refuse)
        if not samples:
            return 0
        stats = self._stats
        got = 0
        start = 0
        while True:
            unresolved, imported, duplicates, gaps, refusals = graph._import_batch(
                samples, start, self._routes_by_key, last_seq, CROSSED_TAINT, self._owners.table
            )
            got += imported
            if not history:
                # History overlaps what came live by design.
                stats["duplicates"] += duplicates
            # A route's samples carry their own numbers: a gap is what went
            # missing on the way, or left a sender's export log before it
            # was sent (counted there as export_lost).
            stats["sequence_gaps"] += gaps
            stats["missed_in_transit"] += gaps
            for counter, key, reason in refusals:
                self._refuse(counter, key, reason)
            if unresolved is None:
                break
            key, _, attachment, _ = samples[unresolved]
            if key in self._routes_by_key:
                self._resolve_sender(_wire.route_stream(attachment))
            else:
                self._resolve_key(key)
            start = unresolved
        stats["imported"] += got
        return got

    # ---- history of routes: what late joiners and links that come back get ----------

    def _retained_key(self, key: str, link_chunk: str) -> str:
        """Where `link_chunk`'s link answers with the history of the routes
        `key` (a route key or pattern) covers."""
        return f"{self._prefix}/retained/{link_chunk}/{key[len(self._prefix) + 1 :]}"

    def _retained_route_key(self, key: str) -> str | None:
        """The route key or pattern a key made by `_retained_key` names; None
        when `key` is not one."""
        rest = key[len(self._prefix) + 1 :].split("/", 2)
        return f"{self._prefix}/{rest[2]}" if len(rest) == 3 else None

    def _serve_retained(self) -> None:
        if self._retained is None:
            self._retained = self._session.declare_queryable(
                self._retained_key(f"{self._prefix}/**", self._link_chunk),
                zenoh.handlers.FifoChannel(256),
            )
            self._answerer = _wait.Answerer(self._retained, self._answer_retained)

    def _answer_retained(self, query) -> None:
        """Answers a history query on the answerer's thread, from what the
        outlets kept: it touches no graph or bus, so no call of the user's
        can find one borrowed, and an exporter that does not pump still
        answers. What the link puts later reaches the asker live."""
        try:
            route_key = self._retained_route_key(str(query.key_expr))
            if self._closed or route_key is None:
                return
            asked = zenoh.KeyExpr(route_key)
            # Copies taken at once, with the interpreter lock held: the
            # pump's thread adds to them meanwhile.
            for export in list(self._graph_exports):
                for outlet in list(export.outlets.values()):
                    if outlet is None or outlet.kept is None or not asked.intersects(outlet.key):
                        continue
                    key = self._retained_key(outlet.key, self._link_chunk)
                    for payload, attachment in list(outlet.kept):
                        query.reply(key, payload, attachment=attachment)
        except zenoh.ZError:
            pass  # a malformed query, or the session closing: nothing to answer

    def _ask_history(self, inlet: _Inlet, link_chunk: str) -> None:
        """Asks the link `link_chunk` (``*``: every link) for the history of
        the routes `inlet` imports; live samples wait behind the answers."""
        inlet.history.append(
            self._session.get(
                self._retained_key(inlet.key, link_chunk),
                zenoh.handlers.FifoChannel(self._receive_capacity),
                consolidation=zenoh.ConsolidationMode.NONE,
                allowed_destination=zenoh.Locality.REMOTE,
                timeout=HISTORY_TIMEOUT_S,
            )
        )

    def _pump_history(self, inlet: _Inlet) -> None:
        """Takes the history answers that came; once every query of `inlet`
        is answered, queues them to be written, then the samples that came
        live meanwhile (`_write_ready`)."""
        waiting = []
        for replies in inlet.history:
            while True:
                try:
                    reply = replies.try_recv()
                except zenoh.ZError:  # answered in full, or timed out
                    break
                if reply is None:
                    waiting.append(replies)
                    break
                sample = self._history_sample(reply)
                if sample is not None:
                    inlet.answers.append(sample)
        if waiting and len(inlet.held) + len(inlet.answers) < MAX_HELD_SAMPLES:
            inlet.history = waiting
            return
        # A sender puts before it keeps, so what it put before answering
        # came ahead of the answers, into the channel: held with the rest,
        # it is not taken for a duplicate of its own answer.
        room = MAX_HELD_SAMPLES - len(inlet.held)
        if room > 0:
            drain(inlet.watcher, inlet.receive, inlet.take, room)
        inlet.history = []
        answers, held = inlet.answers, inlet.held
        inlet.answers, inlet.held = [], []
        # What came live is newer than any answer of its sender: of each
        # sender's answers only those before its first live sample are
        # written, and first, so that every route reads in storage order.
        first_live: dict[tuple[str, int, str], int] = {}
        for key, _, attachment, _ in held:
            stream = _wire.route_stream(attachment)
            if stream is not None:
                first_live.setdefault((stream[0], stream[1], key), stream[2])
        older = []
        for sample in answers:
            stream = _wire.route_stream(sample[2])
            if stream is None or stream[2] < first_live.get(
                (stream[0], stream[1], sample[0]), stream[2] + 1
            ):
                older.append(sample)
        if older:
            inlet.ready.append([older, True, 0])
        if held:
            inlet.ready.append([held, False, 0])

    def _write_ready(self, inlet: _Inlet, budget: int) -> int:
        """Writes at most `budget` of the samples queued by `_pump_history`,
        in order; the rest wait for later pumps."""
        moved = 0
        ready = inlet.ready
        while ready and budget > 0:
            batch = ready[0]
            samples, history, start = batch
            stop = min(len(samples), start + budget)
            if stop == len(samples):
                ready.popleft()
            else:
                batch[2] = stop
            moved += self._import_route_samples(
                inlet.target, samples[start:stop], inlet.last_seq, history
            )
            budget -= stop - start
        return moved

    def _history_sample(self, reply) -> tuple[str, bytes, bytes | None, object] | None:
        """An answer as (route key, payload, attachment). Zenoh lets through
        only answers on keys that meet the query's, so what the import does
        not cover names no route and is refused as such."""
        sample = reply.ok
        if sample is None:
            return None
        key = str(sample.key_expr)
        attachment = sample.attachment
        return (
            self._retained_route_key(key) or key,
            sample.payload.to_bytes(),
            None if attachment is None else attachment.to_bytes(),
            _provenance.reply_origin(reply),
        )

    def _resolve_key(self, key: str) -> None:
        if len(self._routes_by_key) >= 4096:
            self._routes_by_key.clear()
        try:
            self._routes_by_key[key] = _keys.key_route(key, self._prefix)
        except ValueError as e:
            self._routes_by_key[key] = e

    def _count_misses(self, inlet: _Inlet, miss) -> None:
        while miss is not None:
            self._stats["missed_in_transit"] += miss.nb
            miss = inlet.misses.try_recv()

    def _take_topic(self, bus, sample, last_seq: dict) -> bool:
        key = str(sample.key_expr)
        try:
            topic = _keys.key_topic(key, self._prefix)
        except ValueError as e:
            return self._refuse("bad_key", key, str(e))
        attachment = sample.attachment
        try:
            record = _wire.unpack_topic(None if attachment is None else attachment.to_bytes())
        except _wire.AttachmentError as e:
            return self._refuse("bad_" + e.reason, key, str(e))
        if self._security.rights is not None:
            refusal = self._security.refusal(key, record.link_id)
            if refusal is not None:
                return self._refuse("refused_permission", key, refusal)
        if (record.link_id, record.incarnation) not in self._owners.table:
            self._resolve_sender((record.link_id, record.incarnation, record.number))
        fault = self._owners.fault(
            record.link_id,
            record.incarnation,
            record.seal,
            lambda: _provenance.sample_origin(sample),
        )
        if fault is not None:
            return self._refuse("bad_sender", key, fault)
        stream = (record.link_id, record.incarnation, key)
        verdict, gaps = _provenance.sequence_step(last_seq, stream, record.number)
        if verdict == "duplicate":
            self._stats["duplicates"] += 1
            return False
        if verdict == "ahead":
            return self._refuse(
                "bad_sequence",
                key,
                f"sample number {record.number} is more than {_provenance.SEQUENCE_WINDOW} "
                "past the stream's last; taken only if the stream goes on from it",
            )
        self._stats["topic_gaps"] += gaps
        payload = sample.payload.to_bytes()
        try:
            if isinstance(bus, tw.PubSubRuntime):
                delivery = bus.publish(
                    topic,
                    payload,
                    pad_name=record.pad_name,
                    event_time=record.event_time,
                    key=record.key,
                )
            else:
                delivery = bus.publish(topic, payload)
        except ValueError as e:
            return self._refuse("bad_rejected", key, str(e))
        self._imported_offsets(bus).add(delivery.offset)
        self._stats["topics_imported"] += 1
        return True

    def _resolve_sender(self, stream) -> None:
        """A sample names a link and incarnation not yet known here: the
        token that names its session came before it, so it is read now; a
        pair still unknown is held by no live link."""
        if stream is None:
            return
        link, incarnation = stream[0], stream[1]
        self._pump_liveliness()
        if (link, incarnation) not in self._owners.table:
            self._owners.refuse_unknown(link, incarnation)

    def _forget_stream(self, pair: tuple[str, int]) -> None:
        """An incarnation long gone: the place of its streams goes too."""
        for last_seq in {id(inlet.last_seq): inlet.last_seq for inlet in self._inlets}.values():
            for stream in [s for s in last_seq if s[:2] == pair]:
                del last_seq[stream]

    def _refuse(self, counter: str, key: str, reason: str) -> bool:
        self._stats[counter] += 1
        self.observability.record_log(
            "WARN",
            "tarnwick.zenoh",
            f"sample refused: {reason}",
            attributes_json=json.dumps({"key": key, "reason": counter, "link": self._link_id}),
        )
        return False

    # ---- liveliness ----------------------------------------------------------------

    def _announce(self, key: str) -> None:
        if key in self._export_tokens:
            return
        self._export_tokens[key] = self._session.liveliness().declare_token(
            f"{self._prefix}/link/{self._link_chunk}/export/{_keys.encode_chunk(key)}"
        )

    def _pump_liveliness(self, sample=None) -> None:
        """Takes `sample`, if given, then every other liveliness change."""
        receive = self._liveliness.try_recv
        if sample is None:
            sample = receive()
        while sample is not None:
            self._note_liveliness(sample)
            sample = receive()

    def _note_liveliness(self, sample) -> None:
        chunks = str(sample.key_expr)[len(self._prefix) + len("/link/") :].split("/")
        try:
            link = _keys.decode_chunk(chunks[0])
            export = _keys.decode_chunk(chunks[2]) if len(chunks) == 3 else None
        except ValueError:
            return
        if link == self._link_id:
            return
        if len(chunks) == 4 and chunks[1] == _provenance.SESSION_CHUNK:
            self._note_session(link, chunks[2], chunks[3], sample.kind == zenoh.SampleKind.PUT)
            return
        if export is None and len(chunks) == 1:
            if sample.kind == zenoh.SampleKind.PUT:
                self._owners.link_up(link)
            else:
                self._owners.link_down(link)
        if sample.kind == zenoh.SampleKind.PUT:
            exports = self._peers.setdefault(link, set())
            if export is not None and export not in exports:
                exports.add(export)
                self._ask_history_of(chunks[0], export)
        elif export is None:
            self._peers.pop(link, None)
        elif link in self._peers:
            self._peers[link].discard(export)

    def _note_session(self, link: str, session: str, incarnation: str, up: bool) -> None:
        try:
            number = int(incarnation, 16)
        except ValueError:
            return
        if up:
            self._owners.session_up(link, session, number)
            self._stats["restarts"] = self._owners.restarts
        else:
            self._owners.session_down(link, number)

    def _ask_history_of(self, link_chunk: str, export: str) -> None:
        """A link that appeared, or came back, exports `export`: the route
        imports it covers ask it for their history."""
        for inlet in self._inlets:
            if inlet.kind != "route":
                continue
            try:
                covered = inlet.key_expr.intersects(export)
            except zenoh.ZError:
                continue
            if covered:
                self._ask_history(inlet, link_chunk)

    # ---- checks --------------------------------------------------------------------

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError("link is closed")

    def _check_graph(self, graph) -> tw.Graph:
        self._check_open()
        if not isinstance(graph, tw.Graph):
            raise TypeError(f"graph must be a Graph, not {type(graph).__name__}")
        return graph

    @staticmethod
    def _check_route(route) -> tw.RouteRef:
        if not isinstance(route, tw.RouteRef):
            raise TypeError(f"route must be a RouteRef, not {type(route).__name__}")
        return route

    def _check_bus(self, bus):
        self._check_open()
        if not isinstance(bus, (tw.InMemoryPubSub, tw.PubSubRuntime)):
            raise TypeError(
                f"bus must be an InMemoryPubSub or PubSubRuntime, not {type(bus).__name__}"
            )
        return bus

    def _imported_offsets(self, bus) -> set[int]:
        found = self._buses.get(id(bus))
        if found is None:
            found = self._buses[id(bus)] = (bus, _use_bus(bus))
        return found[1]

    def _entities(self):
        for export in self._graph_exports:
            yield from (o.publisher for o in export.outlets.values() if o is not None)
        for export in self._bus_exports:
            yield from (o.publisher for o in export.outlets.values())
        for inlet in self._inlets:
            if inlet.misses is not None:
                yield inlet.misses
            yield inlet.subscriber
        if self._retained is not None:
            yield self._retained
        yield from self._export_tokens.values()
        yield self._liveliness
        yield self._token
        yield self._session_token


def _retained(bus) -> int:
    if isinstance(bus, tw.InMemoryPubSub):
        return bus.retained_messages
    return MAX_CACHE_SAMPLES


def _history_size(limit: int | None) -> int:
    """How many samples late joiners get of a key with this history limit."""
    return MAX_CACHE_SAMPLES if limit is None else min(limit, MAX_CACHE_SAMPLES)
