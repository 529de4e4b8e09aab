"""Playing a recording back into a graph or a bus.

A route's envelopes are written as a link writes what it imports: with
their producer, control epoch, taints and payload, numbered by the target
route, and after their own taints a Delivery taint "REPLAYED" whose origin
is the recorder that recorded them. Nothing that carries it is ever
exported as live, by a link or by a recorder. A topic's messages are
published with their pad, event time and key; the offsets they get are
marked, as those a link imports, so no link of the process sends them on.
"""

from __future__ import annotations

import fnmatch
import os
import time
from dataclasses import dataclass

import tarnwick as tw
from tarnwick.record import _reader, _schemas
from tarnwick.zenoh import _keys, _link

# The Delivery mark of a replayed write; the graph never exports it as live.
REPLAYED_TAINT = "REPLAYED"
# Envelopes written to a graph in one call when nothing holds them back.
_BATCH = 4096


@dataclass
class ReplayReport:
    envelopes: int = 0
    messages: int = 0
    duplicates: int = 0
    refused: int = 0
    skipped: int = 0


class Player:
    """Plays recordings into a `Graph` (routes) and a bus (topics).

    `speed` 1.0 keeps the recorded pace, 2.0 plays twice as fast, None as
    fast as possible. `start` (ns, the recording's log time) skips what
    was recorded before it. `routes` is a route key pattern
    (``tw/route/**`` for every route), `topics` a glob on topic names.
    """

    def __init__(
        self,
        graph: tw.Graph | None = None,
        bus=None,
        *,
        speed: float | None = 1.0,
        start: int | None = None,
        routes: str = "tw/route/**",
        topics: str = "*",
    ):
        if graph is not None and not isinstance(graph, tw.Graph):
            raise TypeError(f"graph must be a Graph, not {type(graph).__name__}")
        if bus is not None and not isinstance(bus, (tw.InMemoryPubSub, tw.PubSubRuntime)):
            raise TypeError(
                f"bus must be an InMemoryPubSub or PubSubRuntime, not {type(bus).__name__}"
            )
        if speed is not None and (
            isinstance(speed, bool) or not isinstance(speed, (int, float)) or not speed > 0
        ):
            raise ValueError("speed must be a positive number or None")
        if start is not None and (isinstance(start, bool) or not isinstance(start, int)):
            raise ValueError("start must be an integer time in ns or None")
        if not isinstance(topics, str):
            raise TypeError("topics must be a glob text")
        self._pattern = _keys.check_route_pattern(routes)
        self._graph = graph
        self._bus = bus
        self._speed = speed
        self._start = start
        self._topics = topics
        self._routes_by_key: dict = {}
        self._last_seq: dict = {}
        self._matches: dict[str, bool] = {}
        self._pads: set[str] = set()
        self._offsets = _link._use_bus(bus) if bus is not None else None
        self._wants_routes = graph is not None
        self._wants_topics = bus is not None
        self._origin = ""
        self.report = ReplayReport()

    def play(self, path, *, progress=None) -> ReplayReport:
        """Plays one file (or several, in order); returns what it wrote.
        `progress`, if given, is called with the report now and then."""
        paths = [path] if isinstance(path, (str, os.PathLike)) else list(path)
        pending: list[tuple[str, bytes, bytes]] = []
        first_log: int | None = None
        began = time.monotonic()
        shown = began
        for p in paths:
            self._origin = os.path.basename(os.fspath(p))
            for channel, _, log_time, _, _, data in _reader._Records(p).rows():
                if self._start is not None and log_time < self._start:
                    continue
                kind = channel.metadata.get("kind")
                try:
                    if kind == _schemas.ROUTE_KIND and self._wants_routes:
                        key = self._route_key(channel)
                        if key is None:
                            self.report.skipped += 1
                            continue
                        attachment, payload = _schemas.split_route_message(data)
                        sample = (key, payload, attachment)
                        topic_message = None
                    elif kind == _schemas.TOPIC_KIND and self._wants_topics:
                        if not self._topic_matches(channel.metadata["topic"]):
                            self.report.skipped += 1
                            continue
                        sample = None
                        topic_message = _schemas.read_topic_message(data)
                    else:
                        self.report.skipped += 1
                        continue
                except (ValueError, KeyError):
                    # A record no recorder of this layout writes: counted, and
                    # the rest of the file still played.
                    self.report.refused += 1
                    continue
                if self._speed is not None:
                    if first_log is None:
                        first_log = log_time
                    due = began + (log_time - first_log) / 1e9 / self._speed
                    wait = due - time.monotonic()
                    if wait > 0:
                        self._write_routes(pending)
                        time.sleep(wait)
                if sample is None:
                    self._write_routes(pending)
                    try:
                        self._publish(channel, topic_message)
                    except ValueError:
                        self.report.refused += 1
                else:
                    pending.append(sample)
                    if len(pending) >= _BATCH:
                        self._write_routes(pending)
                if progress is not None and time.monotonic() - shown >= 0.25:
                    shown = time.monotonic()
                    progress(self.report)
        self._write_routes(pending)
        return self.report

    def close(self) -> None:
        if self._offsets is not None:
            _link._release_bus(self._bus)
            self._offsets = None

    def __enter__(self) -> Player:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _route_key(self, channel) -> str | None:
        key = self._matches.get(channel.id)
        if key is None and channel.id not in self._matches:
            route = _schemas.metadata_route(channel.metadata)
            key = _keys.route_key(route)
            if self._pattern.intersects(key):
                self._routes_by_key[key] = route
            else:
                key = None
            self._matches[channel.id] = key
        return key

    def _topic_matches(self, topic: str) -> bool:
        return fnmatch.fnmatchcase(topic, self._topics)

    def _write_routes(self, samples: list) -> None:
        if not samples:
            return
        start = 0
        while True:
            unresolved, imported, duplicates, _, refusals = self._graph._import_batch(
                samples, start, self._routes_by_key, self._last_seq, REPLAYED_TAINT
            )
            self.report.envelopes += imported
            self.report.duplicates += duplicates
            self.report.refused += len(refusals)
            if unresolved is None:
                break
            start = unresolved  # every key was resolved before: not reached
        samples.clear()

    def _publish(self, channel, m: dict) -> None:
        topic = channel.metadata["topic"]
        bus = self._bus
        if isinstance(bus, tw.PubSubRuntime):
            pad = m["pad_name"]
            if pad is not None and pad not in self._pads:
                self._pads.add(pad)
                described = _schemas.metadata_pad(channel.metadata)
                if described is not None:
                    _schemas.register_pad(bus, described)
            delivery = bus.publish(
                topic, m["payload"], pad_name=pad, event_time=m["event_time"], key=m["key"]
            )
        else:
            delivery = bus.publish(topic, m["payload"])
        assert self._offsets is not None
        self._offsets.add(delivery.offset)
        self.report.messages += 1


def replay(path, graph=None, bus=None, **options) -> ReplayReport:
    """Plays `path` (a file or a list of files) into `graph` and `bus`; see `Player`."""
    with Player(graph, bus, **options) as player:
        return player.play(path)
