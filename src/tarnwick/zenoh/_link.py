"""The link: routes and topics carried over one Zenoh session.

Nothing moves by itself: `Link.pump()` takes what was stored on exported
routes and published on exported topics since the last pump and puts it,
then writes what arrived for imported routes and topics. Every Zenoh entity
is read by polling (FIFO channels), so no callback ever runs tarnwick code
on a thread of Zenoh's, and a pump can never make a user's call fail with
"Already borrowed". A pump asked to wait parks while helper threads block
in Zenoh's channels (`_wait`); they receive and touch nothing else, but
for answering a query in place of a parked pump (`_serve`). Two helpers do
more: one answers history queries, from only the samples the link itself
kept (`_history`), one graph queries (`_reads`). A link still open at exit is closed
(`_exit`). `Link` holds the state and composes the concerns, each in a
module of its own that takes the link: `_exports`, `_imports`, `_history`,
`_liveliness`, `_stats` (and `_config` for a session it opens).
"""

from __future__ import annotations

import functools
import os
import secrets
import time
import uuid

import zenoh

import tarnwick as tw
from tarnwick.zenoh import (
    _exit,
    _export,
    _exports,
    _history,
    _imports,
    _keys,
    _liveliness,
    _provenance,
    _reads,
    _remote,
    _security,
    _shm,
    _stats,
    _wait,
)
from tarnwick.zenoh._config import DEFAULT_LEASE_MS, endpoints, peer_config
from tarnwick.zenoh._exports import (  # noqa: F401 - where callers have imported them from
    CROSSED_TAINT,
    _release_bus,
    _use_bus,
    congestion_for,
)
from tarnwick.zenoh._imports import HISTORY_TIMEOUT_S  # noqa: F401
from tarnwick.zenoh._liveliness import Peer
from tarnwick.zenoh._permissions import Grant

DEFAULT_MAX_PER_PUMP = 4096
# The log holds each store's body until it is overwritten: its memory is
# about this many payloads.
DEFAULT_EXPORT_LOG = 1 << 13
# ... and at most this many bytes of them: large payloads bound it first.
DEFAULT_EXPORT_LOG_BYTES = 32 << 20
# A received sample can hold a whole receive buffer of Zenoh's, so the
# channel stays small: when it is full, the sender is held back instead.
DEFAULT_RECEIVE_CAPACITY = 1 << 12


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

    ``shared_memory=N`` puts payloads of 4 MiB or more from a pool of N
    bytes of Zenoh's shared memory, saving a copy on the sending side and,
    for a receiver on the same host, the socket that payloads too large for
    Zenoh's own pool take (`_shm`).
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
        shared_memory: int = 0,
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
        _shm.check_size(shared_memory)
        if link_id is None:
            link_id = uuid.uuid4().hex
        if not isinstance(link_id, str) or link_id.strip() == "":
            raise ValueError("link_id must be a non-empty string")
        if observability is not None and not isinstance(observability, tw.ObservabilityRuntime):
            raise TypeError("observability must be an ObservabilityRuntime or None")
        self._security = _security.Security(
            self._prefix,
            endpoints(listen, "listen"),
            endpoints(connect, "connect"),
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
        self._stats = dict.fromkeys(_stats.STAT_NAMES, 0)
        self._shm = (
            _shm.Pool(shared_memory, self._stats, _shm.warner(self)) if shared_memory else None
        )
        self._graph_exports: list[_exports._GraphExport] = []
        self._bus_exports: list[_exports._BusExport] = []
        self._inlets: list[_imports._Inlet] = []
        self._export_tokens: dict[str, object] = {}
        # The route of each key seen, or why it names none.
        self._routes_by_key: dict[str, tw.RouteRef | ValueError] = {}
        self._peers: dict[str, set[str]] = {}
        self._buses: dict[int, tuple[object, _exports._ImportedOffsets]] = {}
        self._closed = False
        self._retained = None
        self._answerer: _wait.Answerer | None = None
        self._waiting: _wait.Waiting | None = None
        self._pacer = _export.Pacer(send_wait_ms)
        self._server = _remote.Server(self)
        self._reads = _reads.PointReads(self)
        self._pumped_at = 0.0
        # New for every link made, so that importers tell a restarted
        # sender's numbers from those of the one before.
        self._incarnation = secrets.randbits(64) or 1
        self._seal = secrets.randbits(64)
        self._owners = _provenance.Owners(functools.partial(_imports.forget_stream, self))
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
        export = _exports.graph_export(self, self._check_graph(graph))
        export.routes.add(route)
        _exports.forget_decisions(export)
        _history.serve(self)
        _liveliness.announce(self, key)
        return key

    def export_routes(self, graph: tw.Graph, pattern: str) -> str:
        """Puts every envelope stored on any route whose key matches `pattern`.

        Envelopes of several such routes that wait together in a pump go as
        one sample on `pattern` itself, which every import of a route it
        covers receives and takes its own routes from. Routes also exported
        one by one (`export_route`), routes put with congestion control
        "drop", and every route of a link that authenticates (TLS, a user
        name or a users file) or grants permissions go in samples of their
        own, on their own keys: access control is granted key by key, so no
        identity is sent an envelope of a route it may not read, and no put
        is dropped for rights granted route by route."""
        key_expr = _keys.check_route_pattern(pattern, self._prefix)
        export = _exports.graph_export(self, self._check_graph(graph))
        export.patterns.append(key_expr)
        _exports.forget_decisions(export)
        _history.serve(self)
        _liveliness.announce(self, pattern)
        return pattern

    def import_route(self, graph: tw.Graph, route: tw.RouteRef) -> str:
        """Writes what arrives for `route` to the same route of `graph`."""
        key = _keys.route_key(self._check_route(route), self._prefix)
        _imports.declare_inlet(self, self._check_graph(graph), "route", key)
        return key

    def import_routes(self, graph: tw.Graph, pattern: str) -> str:
        """Writes what arrives for any route matching `pattern` to `graph`."""
        _keys.check_route_pattern(pattern, self._prefix)
        _imports.declare_inlet(self, self._check_graph(graph), "route", pattern)
        return pattern

    # ---- topics ----------------------------------------------------------------

    def export_topic(self, bus, topic: str) -> str:
        """Puts every message published on `topic` (``*``: on any topic) of an
        `InMemoryPubSub` or `PubSubRuntime` from now on."""
        key = _keys.topic_key(topic, self._prefix)
        export = _exports.bus_export(self, self._check_bus(bus))
        export.topics.add(topic)
        _liveliness.announce(self, key)
        return key

    def import_topic(self, bus, topic: str) -> str:
        """Publishes what arrives for `topic` (``*``: any topic) on `bus`."""
        key = _keys.topic_key(topic, self._prefix)
        _imports.declare_inlet(self, self._check_bus(bus), "topic", key)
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
        on `graph`, from `pump()`, or on a helper thread of the link's while
        the loop waits in `pump(timeout=...)` or does not pump; returns the
        key pattern it serves. Answering spends at most `query_budget`
        seconds (default 5 ms) at once, and a quarter of the time over many
        queries."""
        key = self._reads.serve_graph(self._check_graph(graph), max_reply_bytes, query_budget)
        _liveliness.announce(self, key)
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
        `query_budget` (default 5 ms), whichever is less, is stopped and
        answered with a TimeoutError; a reply longer than `max_reply_bytes`
        (default 16 MiB) is refused with a ValueError."""
        self._check_open()
        if not isinstance(store, (tw.PubSubRuntime, tw.DataStreamProcessor)):
            raise TypeError(
                f"store must be a PubSubRuntime or DataStreamProcessor, not {type(store).__name__}"
            )
        key = self._server.serve_sql(store, time_limit, max_reply_bytes, query_budget)
        _liveliness.announce(self, key)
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
        envelopes and messages it moved. Coming in, a sample that carries
        a batch of a route's envelopes, or of several routes' (see
        `export_routes`), counts as one against `max_messages` and moves
        all of them.

        With `timeout` (seconds), a pump that found nothing to do waits up
        to that long until a sample arrives from another process, then
        moves what came (queries are answered meanwhile, on a helper thread
        of the link's, without ending the wait); it returns 0 when nothing came in time or the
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
                until = min(deadline, now + _imports.HISTORY_POLL_S)
            # Queries taken in but not yet answered wait for no sample either.
            if self._server.queues:
                until = min(until, now + self._server.resting())
            if self._wait(until - now, max_messages):
                return self._pump_once(max_messages)[0]
            if self._closed:
                return 0
            if until < deadline:
                moved, answered = self._pump_once(max_messages)
                if moved or answered:
                    return moved
            now = time.monotonic()
        return 0

    def _wait(self, timeout: float, max_messages: int) -> bool:
        waiting = self._waiting
        if waiting is None:
            waiting = self._waiting = _wait.Waiting()
        for inlet in self._inlets:
            if inlet.watcher is None:
                inlet.watcher = waiting.watcher(inlet.subscriber.handler)
        self._server.watch(waiting)
        # While parked, a query is answered by the watcher that took it.
        self._server.park(max_messages)
        self._reads.loop_parked()
        try:
            return waiting.wait(timeout)
        finally:
            self._server.park(None)
            self._reads.loop_unparked()

    def _pump_once(self, max_messages: int) -> tuple[int, int]:
        try:
            return self._pump_round(max_messages)
        except (zenoh.ZError, RuntimeError):
            # Closed by another thread meanwhile: the entities this round
            # was reading are undeclared, or being undeclared.
            if self._closed:
                return 0, 0
            raise

    def _pump_round(self, max_messages: int) -> tuple[int, int]:
        # A loop that pumps answers graph queries itself (`_reads`).
        self._pumped_at = time.monotonic()
        moved = 0
        budget = max_messages
        for export in self._graph_exports:
            sent = _exports.pump_graph(self, export, budget)
            moved += sent
            budget -= sent
            if budget <= 0:
                break
        budget = max_messages
        for export in self._bus_exports:
            if budget <= 0:
                break
            sent = _exports.pump_bus(self, export, budget)
            moved += sent
            budget -= sent
        # Before the samples: a link that comes back is asked for its
        # history before what it sends live is read.
        sample = self._liveliness.try_recv()
        if sample is not None:
            _liveliness.pump(self, sample)
        moved += _imports.pump(self, max_messages)
        # Queries are answered, not moved: the count stays that of envelopes and messages.
        answered = self._server.pump(max_messages) if self._server.queryables else 0
        answered += self._reads.pump(max_messages)
        return moved, answered

    def statistics(self) -> dict[str, int]:
        """Counters since the link was made (a copy)."""
        return dict(self._stats)

    def peers(self) -> dict[str, Peer]:
        """The other live links and what they export, by link id."""
        self._check_open()
        return _liveliness.peers(self)

    def close(self) -> None:
        """Undeclares everything; closes the session if the link opened it.
        A close flushes what was put."""
        if self._closed:
            return
        self._closed = True
        _exit.closed(self)
        _exports.release_buses(self)
        for export in self._bus_exports:
            if isinstance(export.bus, tw.InMemoryPubSub):
                export.bus.unsubscribe(export.subscription)
        self._server.close()
        self._reads.close()
        self._security.close()
        for entity in self._entities():
            _undeclare(entity)
        if self._waiting is not None:
            # The channels are closed: the watchers end, and a pump waiting
            # on another thread returns.
            self._waiting.close()
        if self._answerer is not None:
            self._answerer.stop()
        if self._shm is not None:
            self._shm.close()
        if self._owns_session:
            self._session.close()

    def __enter__(self) -> Link:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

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

    # ---- joints between the concerns ----------------------------------------------

    def _refuse(self, counter: str, key: str, reason: str) -> bool:
        return _stats.refuse(self, counter, key, reason)

    def _ask_history_of(self, link_chunk: str, export: str) -> None:
        # Reading liveliness finds a link that appeared; the imports ask it.
        _imports.ask_history_of(self, link_chunk, export)

    def _entities(self):
        for export in self._graph_exports:
            yield from (
                o.publisher
                for o in export.outlets.values()
                if o is not None and o.publisher is not None
            )
            yield from (o.publisher for o in export.group_outlets.values())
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


def _undeclare(entity, tries: int = 200) -> None:
    """Undeclares a Zenoh entity that a pump on another thread may be
    reading at this moment: Zenoh's object then refuses with "Already
    borrowed" for as long as that read lasts."""
    for _ in range(tries):
        try:
            entity.undeclare()
            return
        except zenoh.ZError:
            return  # undeclared already, or its session closed
        except RuntimeError:
            time.sleep(0.005)
