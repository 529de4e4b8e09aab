"""Imports: what arrives for the routes and topics a link imports.

Each import is an inlet: a subscriber whose channel a pump drains into its
target. A route import first asks the exporting links for their history
(`_history`); live samples are held behind the answers, then both are
queued in order and written a pump's budget at a time. Route samples are
checked and written by the graph in one call a batch; topic samples are
checked here, by the same rules, and published on the bus.
"""

from __future__ import annotations

import time
from collections import deque

import zenoh
import zenoh.ext as zext

import tarnwick as tw
from tarnwick.zenoh import _history, _keys, _liveliness, _provenance, _wait, _wire
from tarnwick.zenoh._exports import CROSSED_TAINT, imported_offsets
from tarnwick.zenoh._stats import refuse
from tarnwick.zenoh._wait import drain

# How long an import waits for the history of the routes it covers from the
# links that export them; what arrives live meanwhile is written after it.
HISTORY_TIMEOUT_S = 2.0
# Live samples held behind awaited history, and their bytes with the
# answers'; past either, the history still awaited is given up and the held
# samples are written.
MAX_HELD_SAMPLES = 1 << 16
MAX_HELD_BYTES = 64 << 20
# Nor do live samples wait longer than this after the first of the queries
# they wait for was asked: each export a peer announces asks a query, and a
# peer announcing new ones without end would otherwise hold the import back
# for good.
MAX_HOLD_S = 2 * HISTORY_TIMEOUT_S
# A waiting pump looks for awaited history this often.
HISTORY_POLL_S = 0.005
# Payload bytes a pump holds while it takes samples in; past them it writes
# what it holds before it takes more. Large payloads taken many at once are
# freed together, and the allocator hands that much memory back to the
# system, to be faulted in again page by page for the next ones (measured
# at 1 MiB: 270 page faults and 1.15 ms of CPU a payload taken whole, 23
# and 0.22 ms taken one at a time).
TAKE_BYTES = 1 << 20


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
        "held_bytes",
        "held_links",
        "hold_started",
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
        # A route import's history queries still answering, each as
        # (the link asked, None for every link; its replies), what they
        # answered so far, and the samples that came live meanwhile, as
        # (key, payload, attachment, the id of the session that sent it).
        self.history: list[tuple[str | None, object]] = []
        self.answers: list[tuple[str, bytes, bytes | None, object]] = []
        self.held: list[tuple[str, bytes, bytes | None, object]] = []
        # Bytes of `held` and `answers`, the links that sent them, and when
        # the queries they wait for began to be asked (monotonic).
        self.held_bytes = 0
        self.held_links: set[str | None] = set()
        self.hold_started = 0.0
        # Once the history is in: what is written next, in order, as
        # [samples, whether they are history answers, how many are written],
        # a pump's budget at a time; the channel is read again only when
        # this is empty.
        self.ready: deque[list] = deque()


def declare_inlet(link, target, kind: str, key: str) -> None:
    link._check_open()
    # Links already known are asked by the query this import makes; only
    # one that appears later is asked on its own (`ask_history_of`).
    _liveliness.pump(link)
    channel = zenoh.handlers.FifoChannel(link._receive_capacity)
    if kind == "route":
        # A plain subscriber: a route's samples carry their own numbers,
        # which tell every gap, and its history comes from the exporting
        # links when asked (`_ask_history`). Zenoh's own sequencing on top
        # was the largest cost of a sample crossing.
        subscriber = link._session.declare_subscriber(
            key, channel, allowed_origin=zenoh.Locality.REMOTE
        )
        misses = None
    else:
        # History, not recovery: with heartbeat recovery on, a subscriber
        # under sustained back-pressure was seen to lose samples that
        # were put with congestion control "block"; without it, none.
        # Samples still missing are counted by numbers and miss reports.
        subscriber = zext.declare_advanced_subscriber(
            link._session,
            key,
            channel,
            allowed_origin=zenoh.Locality.REMOTE,
            history=zext.HistoryConfig(detect_late_publishers=True),
            subscriber_detection=True,
        )
        misses = subscriber.sample_miss_listener(zenoh.handlers.FifoChannel(4096))
    last_seq = next((inlet.last_seq for inlet in link._inlets if inlet.target is target), {})
    inlet = _Inlet(subscriber, misses, target, kind, key, last_seq)
    if kind == "route":
        inlet.take = lambda samples: _take_route_samples(link, inlet, samples)
    else:
        inlet.take = lambda samples: sum(_take_topic(link, target, s, last_seq) for s in samples)
    link._inlets.append(inlet)
    if kind == "route":
        _ask_history(link, inlet, "*")


def pump(link, budget: int) -> int:
    """Writes at most `budget` of what arrived, inlet by inlet."""
    moved = 0
    # A pump that finds nothing makes one Zenoh call per channel.
    for inlet in link._inlets:
        if inlet.history:
            _pump_history(link, inlet)
        if inlet.ready:
            got = _write_ready(link, inlet, budget)
            moved += got
            budget -= got
        if not inlet.ready and budget > 0:
            got = drain(inlet.watcher, inlet.receive, inlet.take, budget)
            moved += got
            budget -= got
        if inlet.misses is not None:
            miss = inlet.misses.try_recv()
            if miss is not None:
                _count_misses(link, inlet, miss)
        if budget <= 0:
            break
    return moved


# ---- routes --------------------------------------------------------------------


def _take_route_samples(link, inlet: _Inlet, received) -> int:
    # Samples are taken apart here only as far as Zenoh makes us; the
    # graph parses, checks and writes each chunk in one call.
    got = 0
    samples = []
    size = 0
    for sample in received:
        payload = sample.payload.to_bytes()
        attachment = sample.attachment
        samples.append(
            (
                str(sample.key_expr),
                payload,
                None if attachment is None else attachment.to_bytes(),
                sample,  # who sent it is read only when the seal does not say
            )
        )
        size += len(payload)
        if size >= TAKE_BYTES:
            got += _take_route_chunk(link, inlet, samples)
            samples, size = [], 0
    if samples:
        got += _take_route_chunk(link, inlet, samples)
    return got


def _take_route_chunk(link, inlet: _Inlet, samples) -> int:
    if inlet.history and not inlet.ready:
        links = _waited_for(inlet)
        if links is not None:
            # Only the links asked, and those whose held samples still wait,
            # have older envelopes on their way: the others' samples go on.
            waiting, free = _split(samples, links)
            if free:
                _hold(inlet, waiting)
                return _import_route_samples(link, inlet, free)
    if inlet.history or inlet.ready:
        # Older envelopes are on their way: these are written after them.
        _hold(inlet, samples)
        return 0
    return _import_route_samples(link, inlet, samples)


def _hold(inlet: _Inlet, samples) -> None:
    inlet.held += samples
    inlet.held_bytes += sum(map(_held_size, samples))
    inlet.held_links.update(map(_sender_of, samples))


def _waited_for(inlet: _Inlet) -> set[str | None] | None:
    """The links whose live samples wait behind history; None for every link."""
    asked = {link_id for link_id, _ in inlet.history}
    return None if None in asked else asked | inlet.held_links


def _sender_of(sample: tuple[str, bytes, bytes | None, object]) -> str | None:
    stream = _wire.route_stream(sample[2])
    return None if stream is None else stream[0]


def _split(samples: list, links: set[str | None]) -> tuple[list, list]:
    """`samples` sent by one of `links`, and the others, each in order."""
    of, others = [], []
    for sample in samples:
        (of if _sender_of(sample) in links else others).append(sample)
    return of, others


def _import_route_samples(
    link,
    inlet: _Inlet,
    samples: list[tuple[str, bytes, bytes | None, object]],
    history: bool = False,
) -> int:
    # A sample of several routes carries some this import does not cover:
    # those are another import's, and the graph passes them over.
    graph, last_seq = inlet.target, inlet.last_seq
    if link._security.rights is not None:
        samples = link._security.admitted(samples, link._refuse)
    if not samples:
        return 0
    stats = link._stats
    routes_by_key = link._routes_by_key
    got = 0
    start = 0
    while True:
        unresolved, imported, duplicates, gaps, refusals = graph._import_batch(
            samples, start, routes_by_key, last_seq, CROSSED_TAINT, link._owners.table, inlet.key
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
            refuse(link, counter, key, reason)
        if unresolved is None:
            break
        key, payload, attachment, _ = samples[unresolved]
        keys = [key]
        if _wire.is_routes_batch(attachment):
            # Laid out as it should be, or the graph would have refused it;
            # a key that is no text is refused there, never looked up.
            keys = _wire.routes_batch_keys(attachment)
        missing = [k for k in dict.fromkeys(keys) if k not in routes_by_key]
        if missing:
            _resolve_keys(link, missing)
        else:
            _resolve_sender(link, _wire.route_stream(attachment))
        start = unresolved
    stats["imported"] += got
    return got


def _resolve_keys(link, keys: list[str]) -> None:
    # All of one sample's keys at once: were the table emptied between
    # them, a sample of more routes than it holds would never be taken.
    routes_by_key = link._routes_by_key
    if len(routes_by_key) + len(keys) > 4096:
        routes_by_key.clear()
    for key in keys:
        try:
            routes_by_key[key] = _keys.key_route(key, link._prefix)
        except ValueError as e:
            routes_by_key[key] = e


# ---- history of routes: asked for, held behind, written in order ---------------


def _ask_history(link, inlet: _Inlet, link_chunk: str) -> None:
    """Asks the link `link_chunk` (``*``: every link) for the history of
    the routes `inlet` imports; live samples of the links asked wait behind
    the answers."""
    if not inlet.history:
        inlet.hold_started = time.monotonic()
    asked = None if link_chunk == "*" else _keys.decode_chunk(link_chunk)
    replies = link._session.get(
        _history.retained_key(link._prefix, inlet.key, link_chunk),
        zenoh.handlers.FifoChannel(link._receive_capacity),
        consolidation=zenoh.ConsolidationMode.NONE,
        allowed_destination=zenoh.Locality.REMOTE,
        timeout=HISTORY_TIMEOUT_S,
    )
    inlet.history.append((asked, replies))


def ask_history_of(link, link_chunk: str, export: str) -> None:
    """A link that appeared, or came back, exports `export`: the route
    imports it covers ask it for their history."""
    for inlet in link._inlets:
        if inlet.kind != "route":
            continue
        try:
            covered = inlet.key_expr.intersects(export)
        except zenoh.ZError:
            continue
        if covered:
            _ask_history(link, inlet, link_chunk)


def _pump_history(link, inlet: _Inlet) -> None:
    """Takes the history answers that came; once every query of `inlet`
    is answered, queues them to be written, then the samples that came
    live meanwhile (`_write_ready`)."""
    waiting = []
    for asked, replies in inlet.history:
        while True:
            try:
                reply = replies.try_recv()
            except zenoh.ZError:  # answered in full, or timed out
                break
            if reply is None:
                waiting.append((asked, replies))
                break
            sample = _history_sample(link, reply)
            if sample is not None:
                inlet.answers.append(sample)
                inlet.held_bytes += _held_size(sample)
                inlet.held_links.add(_sender_of(sample))
    if (
        waiting
        and len(inlet.held) + len(inlet.answers) < MAX_HELD_SAMPLES
        and inlet.held_bytes < MAX_HELD_BYTES
        and time.monotonic() - inlet.hold_started < MAX_HOLD_S
    ):
        inlet.history = waiting
        asked = {link_id for link_id, _ in waiting}
        if None in asked or inlet.held_links <= asked:
            return
        # Every query of some links is done, others' are still out: what
        # those links sent goes now.
        _drain_before_answers(inlet)
        done = inlet.held_links - asked
        answers, inlet.answers = _split(inlet.answers, done)
        held, inlet.held = _split(inlet.held, done)
        inlet.held_bytes = sum(map(_held_size, inlet.answers)) + sum(map(_held_size, inlet.held))
        inlet.held_links -= done
        _queue_in_order(inlet, answers, held)
        return
    _drain_before_answers(inlet)
    inlet.history = []
    answers, held = inlet.answers, inlet.held
    inlet.answers, inlet.held, inlet.held_bytes = [], [], 0
    inlet.held_links = set()
    _queue_in_order(inlet, answers, held)


def _drain_before_answers(inlet: _Inlet) -> None:
    # A sender puts before it keeps, so what it put before answering
    # came ahead of the answers, into the channel: held with the rest,
    # it is not taken for a duplicate of its own answer.
    room = MAX_HELD_SAMPLES - len(inlet.held)
    if room > 0:
        drain(inlet.watcher, inlet.receive, inlet.take, room)


def _queue_in_order(inlet: _Inlet, answers: list, held: list) -> None:
    """Queues what the history queries answered, then what came live."""
    # What came live is newer than any answer of its sender: of each
    # sender's answers only those before its first live sample are
    # written, and first, so that every route reads in storage order.
    first_live: dict[tuple[str, int, str], int] = {}
    for key, payload, attachment, _ in held:
        records = [(key, attachment)]
        if _wire.is_routes_batch(attachment):
            try:
                records = [(k, r) for k, _, r in _wire.unpack_routes_batch(payload, attachment)]
            except ValueError:
                pass  # refused when written
        for route_key, record in records:
            stream = _wire.route_stream(record)
            if stream is not None:
                first_live.setdefault((stream[0], stream[1], route_key), stream[2])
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


def _held_size(sample: tuple[str, bytes, bytes | None, object]) -> int:
    key, payload, attachment, _ = sample
    return len(key) + len(payload) + (len(attachment) if attachment is not None else 0)


def _write_ready(link, inlet: _Inlet, budget: int) -> int:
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
        moved += _import_route_samples(link, inlet, samples[start:stop], history)
        budget -= stop - start
    return moved


def _history_sample(link, reply) -> tuple[str, bytes, bytes | None, object] | None:
    """An answer as (route key, payload, attachment). Zenoh lets through
    only answers on keys that meet the query's, so what the import does
    not cover names no route and is refused as such."""
    sample = reply.ok
    if sample is None:
        return None
    key = str(sample.key_expr)
    attachment = sample.attachment
    return (
        _history.retained_route_key(link._prefix, key) or key,
        sample.payload.to_bytes(),
        None if attachment is None else attachment.to_bytes(),
        _provenance.reply_origin(reply),
    )


# ---- topics --------------------------------------------------------------------


def _count_misses(link, inlet: _Inlet, miss) -> None:
    while miss is not None:
        link._stats["missed_in_transit"] += miss.nb
        miss = inlet.misses.try_recv()


def _take_topic(link, bus, sample, last_seq: dict) -> bool:
    key = str(sample.key_expr)
    try:
        topic = _keys.key_topic(key, link._prefix)
    except ValueError as e:
        return refuse(link, "bad_key", key, str(e))
    attachment = sample.attachment
    try:
        record = _wire.unpack_topic(None if attachment is None else attachment.to_bytes())
    except _wire.AttachmentError as e:
        return refuse(link, "bad_" + e.reason, key, str(e))
    security = link._security
    if security.rights is not None:
        refusal = security.refusal(key, record.link_id)
        if refusal is not None:
            return refuse(link, "refused_permission", key, refusal)
    owners = link._owners
    if (record.link_id, record.incarnation) not in owners.table:
        _resolve_sender(link, (record.link_id, record.incarnation, record.number))
    fault = owners.fault(
        record.link_id,
        record.incarnation,
        record.seal,
        lambda: _provenance.sample_origin(sample),
    )
    if fault is not None:
        return refuse(link, "bad_sender", key, fault)
    stream = (record.link_id, record.incarnation, key)
    verdict, gaps = _provenance.sequence_step(last_seq, stream, record.number)
    if verdict == "duplicate":
        link._stats["duplicates"] += 1
        return False
    if verdict == "ahead":
        return refuse(
            link,
            "bad_sequence",
            key,
            f"sample number {record.number} is more than {_provenance.SEQUENCE_WINDOW} "
            "past the stream's last; taken only if the stream goes on from it",
        )
    link._stats["topic_gaps"] += gaps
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
        return refuse(link, "bad_rejected", key, str(e))
    imported_offsets(link, bus).add(delivery.offset)
    link._stats["topics_imported"] += 1
    return True


# ---- senders -------------------------------------------------------------------


def _resolve_sender(link, stream) -> None:
    """A sample names a link and incarnation not yet known here: the
    token that names its session came before it, so it is read now; a
    pair still unknown is held by no live link."""
    if stream is None:
        return
    sender, incarnation = stream[0], stream[1]
    _liveliness.pump(link)
    if (sender, incarnation) not in link._owners.table:
        link._owners.refuse_unknown(sender, incarnation)


def forget_stream(link, pair: tuple[str, int]) -> None:
    """An incarnation long gone: the place of its streams goes too."""
    # Routes' streams live in the graph's own memory, topics' in the dict.
    by_id = {id(inlet.last_seq): inlet for inlet in link._inlets}
    for inlet in by_id.values():
        last_seq = inlet.last_seq
        if inlet.kind == "route":
            inlet.target._forget_streams(last_seq, *pair)
            continue
        for stream in [s for s in last_seq if s[:2] == pair]:
            del last_seq[stream]
