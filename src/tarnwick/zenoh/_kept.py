"""What an exporting link keeps of its routes for late joiners (`_history`
answers from it).

A route keeps its own samples, the very objects put, so keeping them
copies nothing. Routes exported by one pattern share samples: those are
kept once for all their routes (`SharedSamples`), within a budget of bytes,
and a shared sample let go leaves a copy of a route's entries only with a
route that still needs them, one written rarely among busy ones. Keeping is
then a count per route of a shared sample, not a step of its own: at a
thousand routes, a step per route was most of the cost of a put.
"""

from __future__ import annotations

from collections import deque

from tarnwick.zenoh import _wire

# Of each sample of several routes, `Graph._export_samples` lists its
# pattern's index, then per route (`MEMBER` numbers, u32) its id, its
# envelopes, where its first skipped count sits, and where its entries and
# its payloads begin and end.
MEMBER = 7

# Bytes of shared samples an export keeps whole. Past it the oldest goes,
# and the routes that still need entries of it keep copies of those: at a
# budget that holds each busy route's history, only routes written rarely
# copy anything.
SHARED_BYTES = 8 << 20


class _Samples:
    """Samples as (payload, attachment, envelopes in it), oldest first, that
    hold at least the last envelopes asked and no sample more."""

    __slots__ = ("samples", "count")

    def __init__(self):
        self.samples: deque[tuple[bytes, bytes, int]] = deque()
        self.count = 0

    def add(self, payload: bytes, attachment: bytes, count: int, least: int) -> None:
        samples = self.samples
        samples.append((payload, attachment, count))
        held = self.count + count
        while held - samples[0][2] >= least:
            held -= samples.popleft()[2]
        self.count = held


class RouteHistory:
    """The last `size` envelopes of the route exported on `key`."""

    __slots__ = ("key", "size", "own", "copies", "shared")

    def __init__(self, key: str, size: int):
        self.key = key
        self.size = size
        self.own = _Samples()
        # Entries of shared samples let go while the route still needed
        # them: all older than what `shared` holds of the route.
        self.copies = _Samples()
        self.shared: SharedSamples | None = None

    def keep(self, payload: bytes, attachment: bytes, count: int) -> None:
        """Keeps a sample of the route's own."""
        self.own.add(payload, attachment, count, self.size)

    def envelopes(self, unpacked: dict | None = None) -> list[tuple[bytes, bytes]]:
        """The last `size` envelopes put, as (payload, route record), in
        the route's order. `unpacked` keeps, across the routes of one
        answer, the shared samples read so far: many routes hold the same
        one."""
        # Copies taken at once, with the interpreter lock held: the pump's
        # thread adds to them meanwhile. The shared samples first: one let
        # go in between is then found twice, never missed.
        shared = [] if self.shared is None else list(self.shared.samples)
        found: list[tuple[bytes, bytes]] = []
        for payload, attachment, count in [*self.copies.samples, *self.own.samples]:
            if _wire.is_routes_batch(attachment):
                found += _routes_batch_entries(payload, attachment, unpacked).get(self.key, ())
            elif count == 1:
                found.append((payload, attachment))
            else:
                found += _wire.unpack_batch(payload, attachment)
        for payload, attachment, _ in shared:
            found += _routes_batch_entries(payload, attachment, unpacked).get(self.key, ())
        # Samples of its own and shared ones take turns as the route's
        # envelopes wait alone or with others': its numbers order them.
        by_number = {_number(envelope): envelope for envelope in found}
        return [by_number[number] for number in sorted(by_number)[-self.size :]]


def _number(envelope: tuple[bytes, bytes]) -> int:
    stream = _wire.route_stream(envelope[1])
    assert stream is not None  # records this link packed
    return stream[2]


class SharedSamples:
    """The samples of several routes one export put, each kept once
    whatever the routes in it, and how many entries each route has in
    them, by the log's route number."""

    __slots__ = ("samples", "bytes", "spare", "histories", "_tally")

    def __init__(self, tally):
        self.samples: deque[tuple[bytes, bytes, bytes]] = deque()
        self.bytes = 0
        # By route number, as int64: its entries in `samples` less its
        # history, counted in one native call a sample (`Graph._tally_kept`).
        self.spare = bytearray()
        self.histories: list[RouteHistory | None] = []
        self._tally = tally

    def track(self, route_id: int, history: RouteHistory | None) -> None:
        """Counts the entries of a route that goes in shared samples."""
        if route_id >= len(self.histories):
            grow = route_id + 1 - len(self.histories)
            self.spare += bytes(8 * grow)
            self.histories += [None] * grow
        was = self.histories[route_id]
        with memoryview(self.spare) as raw, raw.cast("q") as spare:
            spare[route_id] += _size(was) - _size(history)
        self.histories[route_id] = history
        if history is not None:
            history.shared = self

    def held(self, route_id: int) -> int:
        """The entries of a route that `samples` hold."""
        with memoryview(self.spare) as raw, raw.cast("q") as spare:
            return spare[route_id] + _size(self.histories[route_id])

    def keep(self, payload: bytes, attachment: bytes, members: bytes) -> None:
        """Keeps a sample put (`members`: its index, as `MEMBER` says)."""
        self._tally(self.spare, members, 1)
        self.samples.append((payload, attachment, members))
        self.bytes += len(payload) + len(attachment)
        while self.bytes > SHARED_BYTES:
            self._let_go()

    def _let_go(self) -> None:
        payload, attachment, members = self.samples.popleft()
        self.bytes -= len(payload) + len(attachment)
        short = self._tally(self.spare, members, -1)
        if not short:
            return
        listed = memoryview(members).cast("I")
        with memoryview(self.spare) as raw, raw.cast("q") as spare:
            for i in short:
                history = self.histories[listed[i]]
                assert history is not None  # a route with no history is never short
                count = listed[i + 1]
                history.copies.add(
                    payload[listed[i + 5] : listed[i + 6]],
                    _wire.routes_batch_head(count) + attachment[listed[i + 3] : listed[i + 4]],
                    count,
                    -spare[listed[i]],
                )


def _size(history: RouteHistory | None) -> int:
    return 0 if history is None else history.size


def _routes_batch_entries(payload: bytes, attachment: bytes, unpacked: dict | None) -> dict:
    """A sample of several routes' (payload, route record) pairs by route key."""
    found = None if unpacked is None else unpacked.get(id(attachment))
    if found is not None:
        return found[1]
    by_key: dict[str, list[tuple[bytes, bytes]]] = {}
    for key, body, record in _wire.unpack_routes_batch(payload, attachment, 1):
        by_key.setdefault(key, []).append((body, record))
    if unpacked is not None:
        # The sample itself stays in it, so that its id names no other.
        unpacked[id(attachment)] = (attachment, by_key)
    return by_key
