"""Envelopes and pub/sub messages as text a person reads.

`line` renders one on a line, `record` as one field a line, and `payload` the
bytes alone::

    from tarnwick import show
    print(show.line(envelope, graph=graph, decode="<d"))
    # read.raw.imu.accel.z.payload.v1  seq 12  epoch 12  imu-1  22:55:02.660  9.81

A payload is shown as text when it is printable UTF-8; as numbers where
`decode` says how: a `struct` format (``"<d"``), a `FlatBufferTable`, or a
mapping from a route's schema id or a message's pad name (else its topic) to
either; else as hex, ``0x 01 02``. An envelope does not hold its body: pass
the `graph` that stored it, or the `payload` bytes; an inline payload is shown
without either, and a line leaves out a payload it does not have.
"""

from __future__ import annotations

import datetime
import struct
from collections.abc import Mapping

import tarnwick as tw

__all__ = ["line", "payload", "record"]

DEFAULT_WIDTH = 100
HEX_BYTES = 16
_CUT = "…"
_NOT_HELD = "(not held: pass the graph or the payload)"
_FLATBUFFER_SCALARS = {
    "bool": "<?",
    "int32": "<i",
    "int64": "<q",
    "uint32": "<I",
    "uint64": "<Q",
    "float32": "<f",
    "float64": "<d",
}


def payload(data: bytes, *, decode=None, width: int | None = None) -> str:
    """`data` as text, as numbers where `decode` says how, else as hex; cut at `width`."""
    data = bytes(data)
    shown = _numbers(data, decode) if decode is not None else None
    if shown is None:
        shown = _text(data)
    if shown is None:
        shown = "0x " + data[:HEX_BYTES].hex(" ") if data else "(empty)"
        if len(data) > HEX_BYTES:
            shown += f" {_CUT} ({len(data)} bytes)"
    return _cut(shown, width)


def line(item, *, graph=None, payload: bytes | None = None, decode=None, width=DEFAULT_WIDTH):
    """An envelope or a message on one line of at most `width` characters."""
    fields = dict(_fields(item, graph, payload, decode))
    if isinstance(item, tw.ClosedEnvelope):
        parts = [
            fields["route"],
            f"seq {fields['seq']}",
            *([f"epoch {fields['epoch']}"] if fields["epoch"] != "-" else []),
            item.producer.producer_id,
            fields["source time"][11:23],
            *([fields["payload"]] if fields["payload"] != _NOT_HELD else []),
            *(["taints " + ",".join(t.value_id for t in item.taints)] if item.taints else []),
        ]
    else:
        parts = [
            fields["topic"],
            f"offset {fields['offset']}",
            *(f"{name} {fields[name]}" for name in ("key", "event time") if name in fields),
            fields["payload"],
        ]
    return _cut("  ".join(parts), width)


def record(item, *, graph=None, payload: bytes | None = None, decode=None, width=DEFAULT_WIDTH):
    """An envelope or a message as one ``name: value`` line per field."""
    fields = list(_fields(item, graph, payload, decode))
    size = max(len(name) for name, _ in fields)
    return "\n".join(_cut(f"{name.ljust(size)}  {value}", width) for name, value in fields)


def _fields(item, graph, data, decode):
    if isinstance(item, tw.ClosedEnvelope):
        values = item._fields()
        source_ms, ingest_ms = values[8], values[9]
        yield "route", item.route.display()
        yield "seq", str(item.seq_source)
        yield "epoch", "-" if item.control_epoch is None else str(item.control_epoch)
        yield "producer", f"{item.producer.producer_id} ({item.producer.kind.value})"
        yield "taints", ", ".join(f"{t.value_id} by {t.origin_id}" for t in item.taints) or "-"
        yield "source time", _utc(source_ms)
        yield "ingest time", _utc(ingest_ms)
        if data is None and graph is not None:
            data = graph.payload_by_id(item.payload_id)
        if data is None and item.has_inline_payload:
            data = item.inline_payload
        chosen = _chosen(decode, item.route.schema.schema_id)
        yield "payload", _NOT_HELD if data is None else payload(data, decode=chosen)
        return
    if not isinstance(item, tw.PubSubMessage | tw.DataStreamRecord):
        raise TypeError(
            "show needs a ClosedEnvelope, PubSubMessage or DataStreamRecord, "
            f"not {type(item).__name__}"
        )
    yield "topic", item.topic
    yield "offset", str(item.offset)
    pad = None
    if isinstance(item, tw.DataStreamRecord):
        pad = item.pad_name
        if item.key is not None:
            yield "key", item.key
        yield "event time", str(item.event_time)
        if pad is not None:
            yield "pad", pad
    chosen = _chosen(decode, pad if pad is not None else item.topic)
    yield "payload", payload(item.payload, decode=chosen)


def _chosen(decode, name: str):
    if isinstance(decode, Mapping):
        return decode.get(name)
    return decode


def _numbers(data: bytes, decode) -> str | None:
    if isinstance(decode, str):
        try:
            values = struct.unpack(decode, data)
        except struct.error:
            return None
        return ", ".join(_number(v) for v in values)
    if isinstance(decode, tw.FlatBufferTable):
        return _flatbuffer(data, decode)
    raise TypeError(
        "decode must be a struct format, a FlatBufferTable, or a mapping to them, "
        f"not {type(decode).__name__}"
    )


def _number(value) -> str:
    # Six significant digits: a sensor's reading, not the float's every bit.
    return f"{value:.6g}" if isinstance(value, float) else str(value)


def _flatbuffer(data: bytes, table: tw.FlatBufferTable) -> str | None:
    """The table's fields as name=value, or None where the bytes are not such a table."""
    try:
        (root,) = struct.unpack_from("<I", data, 0)
        (back,) = struct.unpack_from("<i", data, root)
        vtable = root - back
        (vtable_size,) = struct.unpack_from("<H", data, vtable)
        shown = []
        for field in table.fields:
            slot = 4 + 2 * field.index
            offset = struct.unpack_from("<H", data, vtable + slot)[0] if slot < vtable_size else 0
            if offset == 0:
                continue
            at = root + offset
            if field.field_type == "string":
                target = at + struct.unpack_from("<I", data, at)[0]
                (size,) = struct.unpack_from("<I", data, target)
                raw = data[target + 4 : target + 4 + size]
                if len(raw) != size:
                    return None
                value = raw.decode("utf-8")
            else:
                value = _number(
                    struct.unpack_from(_FLATBUFFER_SCALARS[field.field_type], data, at)[0]
                )
            shown.append(f"{field.name}={value}")
    except (struct.error, UnicodeDecodeError):
        return None
    return " ".join(shown)


def _text(data: bytes) -> str | None:
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    return text if text and text.isprintable() else None


def _utc(ms: int) -> str:
    stamp = datetime.datetime.fromtimestamp(ms / 1000, datetime.UTC)
    return f"{stamp:%Y-%m-%d %H:%M:%S}.{ms % 1000:03d} UTC"


def _cut(text: str, width: int | None) -> str:
    if width is not None and (isinstance(width, bool) or not isinstance(width, int) or width < 8):
        raise ValueError("width must be an integer of at least 8, or None")
    if width is None or len(text) <= width:
        return text
    return text[: width - 1] + _CUT
