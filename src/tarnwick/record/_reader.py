"""Reading recordings: what a file holds, its records in order, and the
index of a file whose recorder never closed it.

A file whose writer died has no summary: its records are read in order up
to the last whole one, which is every message written before the last
flush. `rebuild_index` writes such a file again, whole, with MCAP's own
writer.
"""

from __future__ import annotations

import os
import pathlib
import struct
from dataclasses import dataclass, field
from io import BytesIO

import lz4.frame
import zstandard
from mcap.data_stream import ReadDataStream
from mcap.exceptions import McapError
from mcap.opcode import Opcode
from mcap.records import Channel, Chunk, Footer, Message, Schema
from mcap.stream_reader import StreamReader
from mcap.writer import CompressionType, Writer

import tarnwick as tw
from tarnwick.record import _schemas
from tarnwick.zenoh import _keys

# The codes an attachment carries, in the order the native module numbers them.
_KINDS_BY_CODE = [_keys.members_by_value(tw.ProducerKind)[v] for v in _schemas.KIND_NAMES]
_DOMAINS_BY_CODE = [_keys.members_by_value(tw.TaintDomain)[v] for v in _schemas.DOMAIN_NAMES]

_RECORD_HEAD = struct.Struct("<BQ")
# channel id, sequence, log time, publish time; the data follows
_MESSAGE_HEAD = struct.Struct("<HIQQ")
_READ_FAULTS = (McapError, EOFError, struct.error, ValueError, RuntimeError)
# The most a chunk's records may come to, decompressed. A writer makes chunks
# of about a megabyte, or one a message larger than that; a file of 135 kB
# whose one chunk inflated to 1.5 GB of records took that much memory and a
# minute and a half to read.
MAX_CHUNK_BYTES = 256 << 20


@dataclass(frozen=True, slots=True)
class RecordedEnvelope:
    """An envelope as recorded: every field the link's attachment carries."""

    route: tw.RouteRef
    seq_source: int
    control_epoch: int | None
    producer: tw.ProducerRef
    taints: tuple[tw.TaintMark, ...]
    source_time_ms: int
    ingest_time_ms: int
    payload_id: str
    payload: bytes
    log_time: int
    recorder_id: str


@dataclass(frozen=True, slots=True)
class RecordedMessage:
    """A topic message as recorded, with its pad's decoded fields."""

    topic: str
    offset: int
    event_time: int | None
    key: str | None
    pad_name: str | None
    attributes: dict
    payload: bytes
    log_time: int
    fields: dict = field(default_factory=dict)


@dataclass
class ChannelInfo:
    topic: str
    kind: str
    message_encoding: str
    schema: str | None
    count: int = 0
    first: int | None = None
    last: int | None = None


@dataclass
class FileInfo:
    path: pathlib.Path
    indexed: bool
    channels: list[ChannelInfo]
    messages: int
    start: int | None
    end: int | None
    truncated: bool


def read_records(path):
    """(channel, schema, message) of each message of `path`, in file order,
    up to the last whole record of a file cut short. Yields nothing more
    after a cut; `truncated` tells whether there was one."""
    reader = _Records(path)
    yield from reader


class _StreamReader(StreamReader):
    """Passes over message indexes: a reader in file order never needs them,
    and the mcap package reads them entry by entry, at more than it costs
    to read the messages they index. The stream reader skips the bytes of a
    record it returns nothing for."""

    def _read_record(self, opcode: int, length: int):
        if opcode == Opcode.MESSAGE_INDEX:
            return None
        return super()._read_record(opcode, length)


def _chunk_records(chunk: Chunk) -> list:
    """The records of a chunk, decompressed by the mcap package: a message as
    a plain tuple (channel id, sequence, log time, publish time, data), as
    the mcap package's own object per message costs more than all else a
    reader does with it; a schema or channel as the mcap package reads it."""
    data = _chunk_data(chunk)
    length = len(data)
    out: list = []
    append = out.append
    at = 0
    head, message_head = _RECORD_HEAD, _MESSAGE_HEAD
    unpack_head, unpack_message = head.unpack_from, message_head.unpack_from
    head_size, message_size = head.size, message_head.size
    while at < length:
        opcode, size = unpack_head(data, at)
        at += head_size
        end = at + size
        if opcode == Opcode.MESSAGE and size >= message_size and end <= length:
            append(unpack_message(data, at) + (data[at + message_size : end],))
        elif end > length or opcode == Opcode.MESSAGE:
            raise ValueError("a chunk's record runs past its end")
        elif opcode == Opcode.CHANNEL:
            append(Channel.read(ReadDataStream(BytesIO(data[at:end]))))
        elif opcode == Opcode.SCHEMA:
            append(Schema.read(ReadDataStream(BytesIO(data[at:end]))))
        at = end
    return out


def _chunk_data(chunk: Chunk) -> bytes:
    """A chunk's records decompressed, never past MAX_CHUNK_BYTES whatever
    its header claims."""
    declared = chunk.uncompressed_size
    if declared > MAX_CHUNK_BYTES:
        raise ValueError(
            f"a chunk's records come to {declared} bytes, more than the {MAX_CHUNK_BYTES} "
            "a reader takes"
        )
    if chunk.compression not in ("", "zstd", "lz4"):
        raise ValueError(f"a chunk is compressed with {chunk.compression!r}, which is not read")
    try:
        if chunk.compression == "zstd":
            with zstandard.ZstdDecompressor().stream_reader(BytesIO(chunk.data)) as stream:
                data = stream.read(declared + 1)
        elif chunk.compression == "lz4":
            data = lz4.frame.LZ4FrameDecompressor().decompress(chunk.data, max_length=declared + 1)
        else:
            data = chunk.data
    except (zstandard.ZstdError, RuntimeError) as e:
        raise ValueError(f"a chunk's records do not decompress: {e}") from None
    if len(data) != declared:
        raise ValueError(f"a chunk's records are not the {declared} bytes it declares")
    return data


class _Records:
    def __init__(self, path):
        self.path = pathlib.Path(os.fspath(path))
        self.truncated = False
        self.indexed = False
        self.schemas: dict[int, Schema] = {}
        self.channels: dict[int, Channel] = {}

    def __iter__(self):
        for channel, schema, log_time, publish_time, sequence, data in self.rows():
            yield (
                channel,
                schema,
                Message(
                    channel_id=channel.id,
                    sequence=sequence,
                    log_time=log_time,
                    publish_time=publish_time,
                    data=data,
                ),
            )

    def rows(self):
        """(channel, schema, log time, publish time, sequence, data) of each
        message, in file order, up to the last whole record."""
        try:
            stream = open(self.path, "rb")
        except OSError as e:
            raise OSError(e.errno, f"cannot read recording {self.path}: {e.strerror}") from None
        channels, schemas = self.channels, self.schemas
        with stream:
            records = _StreamReader(stream, emit_chunks=True, record_size_limit=1 << 30).records
            while True:
                try:
                    record = next(records)
                    # A chunk is read whole before any of it is used: a file
                    # cut inside one ends at the chunk before.
                    inner = _chunk_records(record) if isinstance(record, Chunk) else (record,)
                except StopIteration:
                    return
                except _READ_FAULTS as e:
                    if (
                        isinstance(e, McapError)
                        and "magic" in str(e).lower()
                        and stream.tell() <= 8
                    ):
                        raise ValueError(f"{self.path} is not an MCAP file") from None
                    self.truncated = True
                    return
                for r in inner:
                    if type(r) is not tuple:
                        r = self._note(r)
                        if r is None:
                            continue
                    channel = channels.get(r[0])
                    if channel is not None:
                        yield channel, schemas.get(channel.schema_id), r[2], r[3], r[1], r[4]

    def _note(self, record) -> tuple | None:
        """Keeps what a record outside a chunk says; a message as a chunk's
        messages are given."""
        if isinstance(record, Schema):
            self.schemas[record.id] = record
        elif isinstance(record, Channel):
            self.channels[record.id] = record
        elif isinstance(record, Message):
            return (
                record.channel_id,
                record.sequence,
                record.log_time,
                record.publish_time,
                record.data,
            )
        elif isinstance(record, Footer):
            self.indexed = True
        return None


def decode(channel: Channel, message: Message, routes: dict | None = None):
    """A `RecordedEnvelope` or `RecordedMessage`; None for a channel of
    another kind. `routes` caches the route of each channel."""
    kind = channel.metadata.get("kind")
    if kind == _schemas.ROUTE_KIND:
        route = None if routes is None else routes.get(channel.id)
        if route is None:
            route = _schemas.metadata_route(channel.metadata)
            if routes is not None:
                routes[channel.id] = route
        attachment, payload = _schemas.split_route_message(message.data)
        r = _schemas.unpack_route(attachment)
        kinds, domains = _KINDS_BY_CODE, _DOMAINS_BY_CODE
        return RecordedEnvelope(
            route,
            r.seq,
            r.control_epoch,
            tw.ProducerRef(r.producer_id, kinds[r.producer_kind]),
            tuple(tw.TaintMark(domains[d], v, o) for d, v, o in r.taints),
            r.source_time_ms,
            r.ingest_time_ms,
            r.payload_id,
            payload,
            message.log_time,
            r.link_id,
        )
    if kind == _schemas.TOPIC_KIND:
        topic = channel.metadata.get("topic")
        if topic is None:
            raise ValueError("topic channel names no topic")
        m = _schemas.read_topic_message(message.data)
        base = ("offset", "event_time", "key", "pad_name", "attributes", "payload", "value")
        return RecordedMessage(
            topic,
            m["offset"],
            m["event_time"],
            m["key"],
            m["pad_name"],
            m["attributes"],
            m["payload"],
            message.log_time,
            {k: v for k, v in m.items() if k not in base},
        )
    return None


def read(path, *, start: int | None = None, end: int | None = None):
    """Every envelope and topic message of one file (or of several, in
    order), as `RecordedEnvelope` and `RecordedMessage`; with `start` and
    `end` (ns, the recording's log times) only those within [start, end)."""
    paths = [path] if isinstance(path, (str, os.PathLike)) else list(path)
    for p in paths:
        routes: dict = {}
        for channel, _, message in _Records(p):
            if start is not None and message.log_time < start:
                continue
            if end is not None and message.log_time >= end:
                continue
            item = decode(channel, message, routes)
            if item is not None:
                yield item


def info(path) -> FileInfo:
    """What a file holds: its channels with counts and time spans."""
    records = _Records(path)
    channels: dict[int, ChannelInfo] = {}
    total = 0
    for channel, schema, t, _, _, _ in records.rows():
        c = channels.get(channel.id)
        if c is None:
            c = channels[channel.id] = ChannelInfo(
                channel.topic,
                channel.metadata.get("kind", ""),
                channel.message_encoding,
                None if schema is None else schema.name,
            )
        c.count += 1
        c.first = t if c.first is None else min(c.first, t)
        c.last = t if c.last is None else max(c.last, t)
        total += 1
    firsts = [c.first for c in channels.values() if c.first is not None]
    lasts = [c.last for c in channels.values() if c.last is not None]
    return FileInfo(
        records.path,
        records.indexed,
        sorted(channels.values(), key=lambda c: c.topic),
        total,
        min(firsts) if firsts else None,
        max(lasts) if lasts else None,
        records.truncated,
    )


def rebuild_index(path, out=None) -> int:
    """Writes the messages of `path`, a file whose recorder died before
    closing it, into a whole file with its index and summary: `out`, or
    `path` itself (replaced only once the new file is complete). Returns
    how many messages it holds."""
    source = pathlib.Path(os.fspath(path))
    target = pathlib.Path(os.fspath(out)) if out is not None else source
    temporary = target.with_name(f".{target.name}.rebuilding")
    count = 0
    try:
        with open(temporary, "wb") as stream:
            writer = Writer(stream, compression=CompressionType.ZSTD)
            writer.start(profile="", library="tarnwick.record")
            schema_ids: dict[int, int] = {}
            channel_ids: dict[int, int] = {}
            for channel, schema, message in _Records(source):
                if channel.id not in channel_ids:
                    sid = 0
                    if schema is not None:
                        if schema.id not in schema_ids:
                            schema_ids[schema.id] = writer.register_schema(
                                schema.name, schema.encoding, schema.data
                            )
                        sid = schema_ids[schema.id]
                    channel_ids[channel.id] = writer.register_channel(
                        channel.topic, channel.message_encoding, sid, channel.metadata
                    )
                writer.add_message(
                    channel_ids[channel.id],
                    message.log_time,
                    message.data,
                    message.publish_time,
                    message.sequence,
                )
                count += 1
            writer.finish()
        os.replace(temporary, target)
    finally:
        if temporary.exists():
            temporary.unlink()
    return count
