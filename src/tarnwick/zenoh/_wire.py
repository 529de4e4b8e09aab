"""The attachment every sample of a link carries: layout version 2, and
version 1, which readers still read; version 3 carries several route
envelopes in one sample, of one route or of several.

All integers are little-endian. A text is its UTF-8 bytes after a length
(``str16``: 2-byte length; ``str32``: 4-byte length). The first four bytes
are the same in every version: the magic ``TW``, the layout version and the
record kind. A reader refuses any other version, any kind it does not know,
a short record and trailing bytes.

Route envelope (kind 1), 66 fixed bytes, the sender block, the guards, the
payload id. The sender block is what stays the same from one envelope of a
route to the next (the producer and the taints), so a sender packs it once
and a receiver parses it once::

    0   2  magic b"TW"
    2   1  layout version (2)
    3   1  kind (1)
    4   8  sequence number of the envelope on its route (u64)
    12  8  control epoch (u64; meaningful when flags bit 0 is set)
    20  1  flags: bit 0 = the envelope has a control epoch
    21  1  producer kind code (0 device ... 9 lifecycle_service)
    22  8  source time, ms since the Unix epoch (u64)
    30  8  ingest time, ms since the Unix epoch (u64)
    38  8  skipped: envelopes of the route the sender left out on purpose
           since its previous sample on this key (u64)
    46  8  incarnation of the sending link (u64): new for every link made
    54  8  seal of the sending link (u64): drawn with the incarnation, and
           named nowhere else, so that a receiver that saw it come from the
           link's session takes the link's later samples without asking
           Zenoh who sent each
    62  4  length of the sender block (u32)
    66     sender block: str16 sending link id, str32 producer id, u16 taint
           count, then per taint: u8 domain code, str32 value id, str32
           origin id
    ..     u16 guard count, then per guard: u8 flags (bit 0: it expires),
           u64 epoch it expires at, u64 epoch it may not run before
    ..     str32 payload id, the last field

Topic message (kind 2), 45 fixed bytes, then texts::

    0   4  magic, version, kind (2)
    4   8  offset of the message on the sender's bus (u64)
    12  8  number of the sample among the sender's samples on this key,
           from 1 (u64): a receiver counts the numbers it never got
    20  1  flags: bit 0 event time, bit 1 key, bit 2 pad name present
    21  8  event time (i64; meaningful when flags bit 0 is set)
    29  8  incarnation of the sending link (u64)
    37  8  seal of the sending link (u64)
    45     str16 sending link id, str32 key, str32 pad name, str32 attributes
           (a JSON object text; "{}" when there are none)

Route batch (layout version 3, kind 3): envelopes of one route that waited
together in a sender's pump, in the route's order, as one sample. One
envelope alone is sent as its own route record, as above::

    0  2  magic b"TW"
    2  1  layout version (3)
    3  1  kind (3)
    4  4  count N of envelopes (u32, at least 2)
    8     N entries, each: u32 payload length, u32 record length, then the
          envelope's whole route record (version 2, kind 1)

The sample's payload is the N payloads one after another. The lengths
must add up to the payload and the attachment exactly; every record names
the same sending link, incarnation and seal. A reader takes each envelope
as if it had come alone.

Batch of several routes (layout version 3, kind 4): envelopes of routes
that one key expression covers (an export by pattern) and that waited
together in a sender's pump, put as one sample on that key expression, so
every import of a route it covers receives it::

    0  2  magic b"TW"
    2  1  layout version (3)
    3  1  kind (4)
    4  4  count N of envelopes (u32, at least 2)
    8     N entries, each: u32 payload length, u32 record length, u16 route
          key length, the route's key (UTF-8), then the envelope's whole
          route record (version 2, kind 1)

A route's entries follow each other, in the route's order; the payload and
the lengths are as in kind 3. A reader takes only the entries whose key
its import covers, each as if it had come alone on that key; an entry
whose key does not lie inside the key expression the sample was put on is
refused. A sender with permissions in force never puts one, so that no
receiver gets an envelope of a route it may not read.

Version 1 is the same without the incarnation, the seal and the guards (a
route record's fixed part is 50 bytes, a topic record's 29); it reads as
incarnation 0, seal 0 and no guards.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass

MAGIC = b"TW"
LAYOUT_VERSION = 2
READ_VERSIONS = (1, 2)
KIND_ROUTE = 1
KIND_TOPIC = 2
BATCH_VERSION = 3
KIND_BATCH = 3
KIND_ROUTES_BATCH = 4

_HEAD = struct.Struct("<2sBB")
_ROUTE_FIXED = struct.Struct("<2sBBQQBBQQQQQI")
_ROUTE_FIXED_V1 = struct.Struct("<2sBBQQBBQQQI")
_TOPIC_FIXED = struct.Struct("<2sBBQQBqQQ")
_TOPIC_FIXED_V1 = struct.Struct("<2sBBQQBq")
_GUARD = struct.Struct("<BQQ")
_U16 = struct.Struct("<H")
_U32 = struct.Struct("<I")
_U64 = struct.Struct("<Q")
_TAINT_HEAD = struct.Struct("<B")
_SEQ_AT = 4
_SKIPPED_AT = 38
_INCARNATION_AT = 46
_BATCH_HEAD = struct.Struct("<2sBBI")
_BATCH_ENTRY = struct.Struct("<II")
_ROUTES_ENTRY = struct.Struct("<IIH")
# Where a batch's first record starts.
BATCH_FIRST_RECORD_AT = _BATCH_HEAD.size + _BATCH_ENTRY.size
# Where the first key of a batch of several routes starts (its record follows it).
_ROUTES_FIRST_KEY_AT = _BATCH_HEAD.size + _ROUTES_ENTRY.size

PRODUCER_KINDS = 10
TAINT_DOMAINS = 7


class AttachmentError(ValueError):
    """A sample's attachment that no reader of this layout accepts."""

    def __init__(self, reason: str, message: str):
        super().__init__(message)
        self.reason = reason


@dataclass(frozen=True, slots=True)
class RouteRecord:
    seq: int
    control_epoch: int | None
    producer_kind: int
    source_time_ms: int
    ingest_time_ms: int
    skipped: int
    link_id: str
    producer_id: str
    payload_id: str
    taints: tuple[tuple[int, str, str], ...]
    incarnation: int = 0
    # Each (epoch it expires at or None, epoch it may not run before).
    guards: tuple[tuple[int | None, int], ...] = ()
    seal: int = 0


@dataclass(frozen=True, slots=True)
class TopicRecord:
    offset: int
    number: int
    event_time: int | None
    key: str | None
    pad_name: str | None
    attributes_json: str
    link_id: str
    incarnation: int = 0
    seal: int = 0


def _str16(text: str) -> bytes:
    data = text.encode("utf-8")
    if len(data) > 0xFFFF:
        raise ValueError("link id is longer than 65535 bytes")
    return _U16.pack(len(data)) + data


def str32(text: str) -> bytes:
    data = text.encode("utf-8")
    return _U32.pack(len(data)) + data


def pack_taints(taints) -> bytes:
    """The taint part of a route record: count, then each taint."""
    parts = [_U16.pack(len(taints))]
    for domain, value_id, origin_id in taints:
        parts.append(_TAINT_HEAD.pack(domain))
        parts.append(str32(value_id))
        parts.append(str32(origin_id))
    return b"".join(parts)


def sender_block(link_id: str, producer_id: str, taints) -> bytes:
    """The part of a route record that a sender repeats while its route's
    producer and taints stay the same."""
    return _str16(link_id) + str32(producer_id) + pack_taints(taints)


def pack_guards(guards) -> bytes:
    return _U16.pack(len(guards)) + b"".join(
        _GUARD.pack(expires is not None, expires or 0, not_before) for expires, not_before in guards
    )


def pack_route(record: RouteRecord, version: int = LAYOUT_VERSION) -> bytes:
    """A route record in layout `version` (1 carries no incarnation, seal or guards)."""
    block = sender_block(record.link_id, record.producer_id, record.taints)
    head = (
        MAGIC,
        version,
        KIND_ROUTE,
        record.seq,
        record.control_epoch or 0,
        0 if record.control_epoch is None else 1,
        record.producer_kind,
        record.source_time_ms,
        record.ingest_time_ms,
        record.skipped,
    )
    if version == 1:
        if record.incarnation or record.seal or record.guards:
            raise ValueError("layout version 1 carries no incarnation, seal or guards")
        return _ROUTE_FIXED_V1.pack(*head, len(block)) + block + str32(record.payload_id)
    if version != LAYOUT_VERSION:
        raise ValueError(f"attachment layout version {version} is unknown")
    return b"".join(
        (
            _ROUTE_FIXED.pack(*head, record.incarnation, record.seal, len(block)),
            block,
            pack_guards(record.guards),
            str32(record.payload_id),
        )
    )


def route_record_size(data: bytes) -> int:
    """How many bytes the route record at the start of `data` takes, of
    either layout, read without checking its fields."""
    try:
        fixed = _ROUTE_FIXED_V1 if data[2] == 1 else _ROUTE_FIXED
        (block,) = _U32.unpack_from(data, fixed.size - _U32.size)
        at = fixed.size + block
        if data[2] != 1:
            (guards,) = _U16.unpack_from(data, at)
            at += _U16.size + guards * _GUARD.size
        (id_length,) = _U32.unpack_from(data, at)
    except (struct.error, IndexError):
        raise AttachmentError("truncated", "attachment is truncated") from None
    end = at + _U32.size + id_length
    if end > len(data):
        raise AttachmentError("truncated", "attachment is truncated")
    return end


def is_batch(attachment) -> bool:
    """Whether `attachment` is a route batch, by its first bytes alone."""
    return (
        attachment is not None
        and len(attachment) >= 4
        and attachment[:2] == MAGIC
        and attachment[2] == BATCH_VERSION
    )


def is_routes_batch(attachment) -> bool:
    """Whether `attachment` is a batch of several routes, by its first bytes alone."""
    return is_batch(attachment) and attachment[3] == KIND_ROUTES_BATCH


def pack_routes_batch(envelopes) -> tuple[bytes, bytes]:
    """(payload, attachment) of one sample carrying the (route key,
    payload, version 2 route record) triples `envelopes`, at least two."""
    if len(envelopes) < 2:
        raise ValueError("a batch carries at least 2 envelopes")
    parts = [_BATCH_HEAD.pack(MAGIC, BATCH_VERSION, KIND_ROUTES_BATCH, len(envelopes))]
    for key, payload, record in envelopes:
        encoded = key.encode()
        parts += (_ROUTES_ENTRY.pack(len(payload), len(record), len(encoded)), encoded, record)
    return b"".join(payload for _, payload, _ in envelopes), b"".join(parts)


def routes_batch_head(count: int) -> bytes:
    """The first bytes of a batch of several routes of `count` entries."""
    return _BATCH_HEAD.pack(MAGIC, BATCH_VERSION, KIND_ROUTES_BATCH, count)


def unpack_routes_batch(
    payload: bytes, attachment: bytes, least: int = 2
) -> list[tuple[str, bytes, bytes]]:
    """The (route key, payload, route record) triples of a batch of several
    routes, every length checked; the records' own fields and whether the
    keys lie where the sample was put are left to the reader. A link's own
    copy of one route's entries may hold a single one (`least`)."""
    r = _Reader(attachment, 0)
    magic, version, kind, count = _BATCH_HEAD.unpack(r.take(_BATCH_HEAD.size))
    if magic != MAGIC or version != BATCH_VERSION or kind != KIND_ROUTES_BATCH:
        raise AttachmentError("malformed", "attachment is not a batch of several routes")
    if count < least:
        raise AttachmentError(
            "malformed", f"attachment batch holds {count} envelopes, fewer than {least}"
        )
    return _entries(payload, r, count, keyed=True)


def routes_batch_keys(attachment: bytes) -> list[str]:
    """The route keys of a batch of several routes whose layout holds,
    those that are text; read without checking the rest."""
    keys = []
    at = _BATCH_HEAD.size
    for _ in range(_U32.unpack_from(attachment, 4)[0]):
        _, record_size, key_size = _ROUTES_ENTRY.unpack_from(attachment, at)
        at += _ROUTES_ENTRY.size
        try:
            keys.append(attachment[at : at + key_size].decode())
        except UnicodeDecodeError:
            pass
        at += key_size + record_size
    return keys


def unpack_any_batch(key: str, payload: bytes, attachment: bytes) -> list[tuple[str, bytes, bytes]]:
    """The (route key, payload, route record) triples of a sample put on
    `key` that carries a batch of either kind."""
    if is_routes_batch(attachment):
        return unpack_routes_batch(payload, attachment)
    return [(key, body, record) for body, record in unpack_batch(payload, attachment)]


def pack_batch(envelopes) -> tuple[bytes, bytes]:
    """(payload, attachment) of one sample carrying the (payload, version 2
    route record) pairs `envelopes`, at least two."""
    if len(envelopes) < 2:
        raise ValueError("a batch carries at least 2 envelopes")
    parts = [_BATCH_HEAD.pack(MAGIC, BATCH_VERSION, KIND_BATCH, len(envelopes))]
    for payload, record in envelopes:
        parts.append(_BATCH_ENTRY.pack(len(payload), len(record)))
        parts.append(record)
    return b"".join(payload for payload, _ in envelopes), b"".join(parts)


def unpack_batch(payload: bytes, attachment: bytes) -> list[tuple[bytes, bytes]]:
    """The (payload, route record) pairs of a batch, every length checked;
    the records' own fields are left to `unpack_route`."""
    if len(attachment) < _BATCH_HEAD.size:
        raise AttachmentError("truncated", "attachment is truncated")
    magic, version, kind, count = _BATCH_HEAD.unpack_from(attachment)
    if magic != MAGIC or version != BATCH_VERSION:
        raise AttachmentError("malformed", "attachment is not a route batch")
    if kind != KIND_BATCH:
        raise AttachmentError("malformed", f"attachment record kind {kind} is unknown")
    if count < 2:
        raise AttachmentError(
            "malformed", f"attachment batch holds {count} envelopes, fewer than 2"
        )
    r = _Reader(attachment, _BATCH_HEAD.size)
    return [(p, record) for _, p, record in _entries(payload, r, count, keyed=False)]


def _entries(payload: bytes, r: _Reader, count: int, keyed: bool):
    """(route key or None, payload, route record) of the `count` entries of
    a batch read from `r`, every length checked against `payload` and the
    attachment; `keyed`: each entry names its route key (kind 4)."""
    out = []
    taken = 0
    for i in range(count):
        if keyed:
            size, record_size, key_size = _ROUTES_ENTRY.unpack(r.take(_ROUTES_ENTRY.size))
            try:
                key = r.take(key_size).decode()
            except UnicodeDecodeError:
                raise AttachmentError(
                    "malformed", f"attachment batch entry {i} key is not UTF-8"
                ) from None
        else:
            size, record_size = _BATCH_ENTRY.unpack(r.take(_BATCH_ENTRY.size))
            key = None
        record = r.take(record_size)
        if record[:2] != MAGIC or record[2:4] != bytes((LAYOUT_VERSION, KIND_ROUTE)):
            raise AttachmentError(
                "malformed", f"attachment batch entry {i} is not a layout 2 route envelope record"
            )
        if taken + size > len(payload):
            raise AttachmentError(
                "malformed",
                f"attachment batch payload lengths pass the payload's {len(payload)} bytes",
            )
        out.append((key, payload[taken : taken + size], record))
        taken += size
    r.end()
    if taken != len(payload):
        raise AttachmentError(
            "malformed",
            f"attachment batch payload lengths add up to {taken}, "
            f"not the payload's {len(payload)} bytes",
        )
    return out


def route_stream(attachment: bytes | None) -> tuple[str, int, int] | None:
    """(sending link id, incarnation, sequence number) of a route
    attachment, of a batch its first envelope's, read without checking the
    rest; None when even those cannot be read."""
    if is_batch(attachment):
        assert attachment is not None
        at = BATCH_FIRST_RECORD_AT
        if attachment[3] == KIND_ROUTES_BATCH:
            try:
                at = (
                    _ROUTES_FIRST_KEY_AT + _U16.unpack_from(attachment, _ROUTES_FIRST_KEY_AT - 2)[0]
                )
            except struct.error:
                return None
        attachment = attachment[at:]
    try:
        seq = _U64.unpack_from(attachment, _SEQ_AT)[0]
        if attachment[2] == 1:
            incarnation, start = 0, _ROUTE_FIXED_V1.size
        else:
            incarnation, start = _U64.unpack_from(attachment, _INCARNATION_AT)[0], _ROUTE_FIXED.size
        (size,) = _U16.unpack_from(attachment, start)
        start += _U16.size
        if len(attachment) < start + size:
            return None
        return attachment[start : start + size].decode(), incarnation, seq
    except (struct.error, TypeError, IndexError, UnicodeDecodeError):
        return None


def with_skipped(attachment: bytes, skipped: int) -> bytes:
    """A route record, or a batch's first, with its `skipped` count replaced."""
    at = _SKIPPED_AT + (BATCH_FIRST_RECORD_AT if is_batch(attachment) else 0)
    return attachment[:at] + _U64.pack(skipped) + attachment[at + 8 :]


def pack_topic(record: TopicRecord, version: int = LAYOUT_VERSION) -> bytes:
    """A topic record in layout `version` (1 carries no incarnation or seal)."""
    flags = (
        (record.event_time is not None)
        | (record.key is not None) << 1
        | (record.pad_name is not None) << 2
    )
    head = (
        MAGIC,
        version,
        KIND_TOPIC,
        record.offset,
        record.number,
        flags,
        record.event_time or 0,
    )
    if version == 1:
        if record.incarnation or record.seal:
            raise ValueError("layout version 1 carries no incarnation or seal")
        fixed = _TOPIC_FIXED_V1.pack(*head)
    elif version == LAYOUT_VERSION:
        fixed = _TOPIC_FIXED.pack(*head, record.incarnation, record.seal)
    else:
        raise ValueError(f"attachment layout version {version} is unknown")
    return b"".join(
        (
            fixed,
            _str16(record.link_id),
            str32(record.key or ""),
            str32(record.pad_name or ""),
            str32(record.attributes_json),
        )
    )


class _Reader:
    __slots__ = ("data", "at")

    def __init__(self, data: bytes, at: int):
        self.data = data
        self.at = at

    def take(self, n: int) -> bytes:
        end = self.at + n
        if end > len(self.data):
            raise AttachmentError("truncated", "attachment is truncated")
        out = self.data[self.at : end]
        self.at = end
        return out

    def text(self, length_format: struct.Struct) -> str:
        (n,) = length_format.unpack(self.take(length_format.size))
        try:
            return self.take(n).decode("utf-8")
        except UnicodeDecodeError:
            raise AttachmentError("malformed", "attachment text is not UTF-8") from None

    def end(self) -> None:
        if self.at != len(self.data):
            raise AttachmentError("malformed", "attachment has trailing bytes")


def read_kind(data: bytes | None) -> tuple[int, int]:
    """(layout version, record kind) of an attachment a reader takes;
    AttachmentError otherwise."""
    if data is None:
        raise AttachmentError("missing", "sample has no attachment")
    if len(data) < _HEAD.size:
        raise AttachmentError("truncated", "attachment is truncated")
    magic, version, kind = _HEAD.unpack_from(data)
    if magic != MAGIC:
        raise AttachmentError("malformed", "attachment does not start with b'TW'")
    if version == BATCH_VERSION:
        if kind not in (KIND_BATCH, KIND_ROUTES_BATCH):
            raise AttachmentError("malformed", f"attachment record kind {kind} is unknown")
        return version, kind
    if version not in READ_VERSIONS:
        raise AttachmentError("unknown_version", f"attachment layout version {version} is unknown")
    if kind not in (KIND_ROUTE, KIND_TOPIC):
        raise AttachmentError("malformed", f"attachment record kind {kind} is unknown")
    return version, kind


def unpack_route_parts(data: bytes | None):
    """(seq, epoch, producer kind, source ms, ingest ms, skipped,
    incarnation, seal, sender block, guards, payload id) of a route record,
    the block unparsed (see `parse_block`)."""
    version, kind = read_kind(data)
    if kind != KIND_ROUTE:
        raise AttachmentError("malformed", "attachment is not a route envelope record")
    assert data is not None
    fixed = _ROUTE_FIXED_V1 if version == 1 else _ROUTE_FIXED
    if len(data) < fixed.size:
        raise AttachmentError("truncated", "attachment is truncated")
    fields = fixed.unpack_from(data)
    seq, epoch, flags, kind, source_ms, ingest_ms, skipped = fields[3:10]
    incarnation, seal = (0, 0) if version == 1 else fields[10:12]
    if flags & ~1:
        raise AttachmentError("malformed", f"attachment flags {flags:#x} are unknown")
    if kind >= PRODUCER_KINDS:
        raise AttachmentError("malformed", f"producer kind code {kind} is unknown")
    r = _Reader(data, fixed.size)
    block = r.take(fields[-1])
    guards = []
    if version != 1:
        (count,) = _U16.unpack(r.take(_U16.size))
        for _ in range(count):
            guard_flags, expires, not_before = _GUARD.unpack(r.take(_GUARD.size))
            if guard_flags & ~1:
                raise AttachmentError(
                    "malformed", f"attachment guard flags {guard_flags:#x} are unknown"
                )
            guards.append((expires if guard_flags else None, not_before))
    payload_id = r.text(_U32)
    r.end()
    return (
        seq,
        epoch if flags & 1 else None,
        kind,
        source_ms,
        ingest_ms,
        skipped,
        incarnation,
        seal,
        block,
        tuple(guards),
        payload_id,
    )


def parse_block(block: bytes) -> tuple[str, str, tuple[tuple[int, str, str], ...]]:
    """(link id, producer id, taints) of a sender block."""
    r = _Reader(block, 0)
    link_id = r.text(_U16)
    producer_id = r.text(_U32)
    (count,) = _U16.unpack(r.take(2))
    taints = []
    for _ in range(count):
        (domain,) = _TAINT_HEAD.unpack(r.take(1))
        if domain >= TAINT_DOMAINS:
            raise AttachmentError("malformed", f"taint domain code {domain} is unknown")
        taints.append((domain, r.text(_U32), r.text(_U32)))
    if r.at != len(block):
        raise AttachmentError("malformed", "attachment sender block has trailing bytes")
    return link_id, producer_id, tuple(taints)


def unpack_route(data: bytes | None) -> RouteRecord:
    (seq, epoch, kind, source_ms, ingest_ms, skipped, incarnation, seal, block, guards, pid) = (
        unpack_route_parts(data)
    )
    link_id, producer_id, taints = parse_block(block)
    return RouteRecord(
        seq,
        epoch,
        kind,
        source_ms,
        ingest_ms,
        skipped,
        link_id,
        producer_id,
        pid,
        taints,
        incarnation,
        guards,
        seal,
    )


def unpack_topic(data: bytes | None) -> TopicRecord:
    version, kind = read_kind(data)
    if kind != KIND_TOPIC:
        raise AttachmentError("malformed", "attachment is not a topic message record")
    assert data is not None
    fixed = _TOPIC_FIXED_V1 if version == 1 else _TOPIC_FIXED
    if len(data) < fixed.size:
        raise AttachmentError("truncated", "attachment is truncated")
    fields = fixed.unpack_from(data)
    offset, number, flags, event_time = fields[3:7]
    incarnation, seal = (0, 0) if version == 1 else fields[7:9]
    if flags & ~7:
        raise AttachmentError("malformed", f"attachment flags {flags:#x} are unknown")
    r = _Reader(data, fixed.size)
    link_id = r.text(_U16)
    key = r.text(_U32)
    pad_name = r.text(_U32)
    attributes = r.text(_U32)
    r.end()
    return TopicRecord(
        offset,
        number,
        event_time if flags & 1 else None,
        key if flags & 2 else None,
        pad_name if flags & 4 else None,
        attributes,
        link_id,
        incarnation,
        seal,
    )
