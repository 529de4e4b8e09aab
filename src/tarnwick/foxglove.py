"""A running cell in the Foxglove app, live: the Foxglove SDK's WebSocket
server with chosen routes and topics as channels and the graph's
topology as the connection graph. Needs the extra ``tarnwick[record]``.

Like a link, the view moves nothing by itself: `pump()` sends what was
stored on the routes and published on the topics it shows since the last
pump, reading the graph's export log from a cursor of its own.
"""

from __future__ import annotations

import time
import uuid

import foxglove

import tarnwick as tw
from tarnwick.record import _schemas
from tarnwick.record._channels import TopicChannels, check_pads
from tarnwick.record._sources import (
    BusSource,
    GraphSource,
    bus_source,
    check_bus,
    check_counts,
    check_pattern,
    graph_source,
)

DEFAULT_EXPORT_LOG = 1 << 13
DEFAULT_MAX_PER_PUMP = 1 << 12
# The topology is looked at again at most this often.
TOPOLOGY_INTERVAL_S = 0.5


class LiveView:
    """A WebSocket server the Foxglove app connects to (``ws://host:port``).

    `port` 0 lets the system choose one (see `port`). The server listens on
    127.0.0.1 unless `host` says otherwise."""

    def __init__(
        self,
        *,
        host: str = "127.0.0.1",
        port: int = 8765,
        name: str = "tarnwick",
        export_log_capacity: int = DEFAULT_EXPORT_LOG,
        max_per_pump: int = DEFAULT_MAX_PER_PUMP,
    ):
        if isinstance(port, bool) or not isinstance(port, int) or not 0 <= port <= 65535:
            raise ValueError("port must be an integer from 0 to 65535")
        check_counts(export_log_capacity=export_log_capacity, max_per_pump=max_per_pump)
        self._id = f"foxglove-{uuid.uuid4().hex[:12]}"
        self._capacity = export_log_capacity
        self._max_per_pump = max_per_pump
        self._context = foxglove.Context()
        self._topics = TopicChannels(self._context)
        self._graphs: list[GraphSource] = []
        self._buses: list[BusSource] = []
        self._topology: list | None = None
        self._topology_at = 0.0
        self._closed = False
        self._server = foxglove.start_server(
            name=name,
            host=host,
            port=port,
            capabilities=[foxglove.websocket.Capability.ConnectionGraph],
            context=self._context,
        )

    @property
    def port(self) -> int:
        return self._server.port

    def app_url(self) -> str | None:
        """A link that opens this server in the Foxglove app."""
        return self._server.app_url()

    def show_route(self, graph: tw.Graph, route: tw.RouteRef) -> None:
        """Sends what is stored on `route` from now on, as a channel named
        by its display text."""
        if not isinstance(route, tw.RouteRef):
            raise TypeError(f"route must be a RouteRef, not {type(route).__name__}")
        self._source(graph).add_route(route)

    def show_routes(self, graph: tw.Graph, pattern: str) -> None:
        """Sends what is stored on every route whose key matches `pattern`."""
        key_expr = check_pattern(pattern)
        self._source(graph).add_pattern(key_expr)

    def show_topic(self, bus, topic: str = "*", *, pads=None) -> None:
        """Sends what is published on `topic` (``*``: any topic) of a bus;
        `pads` maps pad names to their `FlatBufferTable`, whose fields the
        channels then show."""
        self._check_open()
        check_bus(bus)
        pads = check_pads(pads)
        bus_source(self._buses, bus, f"tarnwick.foxglove.{self._id}").topics.add(topic)
        self._topics.pads.update(pads)

    def pump(self) -> int:
        """Sends what is new; returns how many envelopes and messages."""
        self._check_open()
        sent = 0
        for source in self._graphs:
            runs, _, _ = source.take(self._max_per_pump, self._id)
            for channel, payloads, attachments in runs:
                for payload, attachment in zip(payloads, attachments, strict=True):
                    channel.log(
                        _schemas.route_json(attachment, payload),
                        log_time=int.from_bytes(attachment[30:38], "little") * 1_000_000,
                    )
                sent += len(payloads)
        now_ns = time.time_ns()
        for source in self._buses:
            messages, _ = source.take(self._max_per_pump)
            self._topics.log(messages, now_ns)
            sent += len(messages)
        now = time.monotonic()
        if self._graphs and now - self._topology_at >= TOPOLOGY_INTERVAL_S:
            self._topology_at = now
            self.publish_topology()
        return sent

    def publish_topology(self) -> None:
        """Sends the graphs' connections as Foxglove's connection graph, when
        they changed: each connection's source is a topic its sink
        subscribes to, published by the source itself."""
        edges = sorted({edge for source in self._graphs for edge in source.graph.topology()})
        if edges == self._topology:
            return
        self._topology = edges
        published: dict[str, list[str]] = {}
        subscribed: dict[str, list[str]] = {}
        for source, sink in edges:
            published.setdefault(source, [source])
            subscribed.setdefault(source, []).append(sink)
        graph = foxglove.websocket.ConnectionGraph()
        for topic, ids in published.items():
            graph.set_published_topic(topic, ids)
        for topic, ids in subscribed.items():
            graph.set_subscribed_topic(topic, ids)
        self._server.publish_connection_graph(graph)

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        for source in self._buses:
            source.close()
        self._server.stop()

    def __enter__(self) -> LiveView:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _source(self, graph) -> GraphSource:
        self._check_open()
        return graph_source(self._graphs, graph, self._capacity, self._route_channel)

    def _route_channel(self, route: tw.RouteRef):
        return foxglove.Channel(
            route.display(),
            message_encoding=_schemas.TOPIC_ENCODING,
            schema=foxglove.Schema(
                name="tarnwick.Envelope",
                encoding=_schemas.SCHEMA_ENCODING,
                data=_schemas.route_json_schema("tarnwick.Envelope"),
            ),
            context=self._context,
            metadata=_schemas.route_metadata(route),
        )

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError("live view is closed")


def start(graph: tw.Graph | None = None, bus=None, *, routes=(), topics=(), **options) -> LiveView:
    """A `LiveView` of `graph` and `bus`: `routes` are RouteRefs or key
    patterns, `topics` topic names (``*``: every topic)."""
    view = LiveView(**options)
    try:
        for r in [routes] if isinstance(routes, (str, tw.RouteRef)) else routes:
            if graph is None:
                raise ValueError("routes need a graph")
            if isinstance(r, tw.RouteRef):
                view.show_route(graph, r)
            else:
                view.show_routes(graph, r)
        for t in [topics] if isinstance(topics, str) else topics:
            if bus is None:
                raise ValueError("topics need a bus")
            view.show_topic(bus, t)
    except BaseException:
        view.close()
        raise
    return view
