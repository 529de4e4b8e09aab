"""How a recording lays tarnwick's streams out in MCAP channels.

A route is one channel whose topic is the route's display text (what a
person searches for); its metadata holds every field of the route, so the
reader rebuilds the exact `RouteRef` even where two routes share a display
text. A message is the link's attachment (layout version 1, as
`tarnwick.zenoh` sends it: sequence number, control epoch, producer id and
kind, taints, times, payload id) followed by the payload's bytes.

A topic of a bus is one channel per pad it is published through, in JSON
with a JSON Schema, so a viewer shows and plots its fields: the offset,
event time, key, pad name and attributes, the payload in base64, the
pad's decoded fields, and a payload that is a JSON object as ``value``.
"""

from __future__ import annotations

import base64
import binascii
import json

import tarnwick as tw
from tarnwick.zenoh import _wire

ROUTE_ENCODING = "tarnwick.route/1"
ROUTE_SCHEMA_NAME = "tarnwick.RouteEnvelope"
# The schema a route channel names: the layout, in words, for a person
# reading the file with other tools.
ROUTE_SCHEMA = (
    b"tarnwick route envelope: the link attachment, layout version 2 (magic TW, version,"
    b" kind 1, u64 seq, u64 control epoch, u8 flags, u8 producer kind, u64 source ms,"
    b" u64 ingest ms, u64 skipped, u64 incarnation, u64 seal, u32 sender block length,"
    b" sender block, u16 guard count and guards, str32 payload id; little-endian; version 1"
    b" has no incarnation, seal or guards), then the payload bytes"
)
TOPIC_ENCODING = "json"
SCHEMA_ENCODING = "jsonschema"
# Channel metadata "kind".
ROUTE_KIND = "route"
TOPIC_KIND = "topic"

_ROUTE_FIELDS = ("plane", "layer", "owner", "family", "stream", "variant", "schema_id", "version")

# FlatBuffers field types as JSON Schema types.
_JSON_TYPES = {"string": "string", "bool": "boolean", "float32": "number", "float64": "number"}


def route_metadata(route: tw.RouteRef) -> dict[str, str]:
    ns = route.namespace
    return {
        "kind": ROUTE_KIND,
        "plane": ns.plane.value,
        "layer": ns.layer.value,
        "owner": ns.owner,
        "family": route.family,
        "stream": route.stream,
        "variant": route.variant.value,
        "schema_id": route.schema.schema_id,
        "version": str(route.schema.version),
    }


def _member(kind, value: str):
    for member in vars(kind).values():
        if isinstance(member, kind) and member.value == value:
            return member
    raise ValueError(f"{kind.__name__} {value!r} is unknown")


def metadata_route(metadata: dict[str, str]) -> tw.RouteRef:
    """The route a route channel's metadata names; ValueError when it names none."""
    try:
        m = {name: metadata[name] for name in _ROUTE_FIELDS}
    except KeyError as e:
        raise ValueError(f"route channel metadata lacks {e.args[0]!r}") from None
    return tw.RouteRef(
        tw.NamespaceRef(_member(tw.Plane, m["plane"]), _member(tw.Layer, m["layer"]), m["owner"]),
        m["family"],
        m["stream"],
        _member(tw.Variant, m["variant"]),
        tw.SchemaRef(m["schema_id"], int(m["version"])),
    )


def split_route_message(data: bytes) -> tuple[bytes, bytes]:
    """(attachment, payload) of a route message."""
    try:
        end = _wire.route_record_size(data)
    except _wire.AttachmentError:
        raise ValueError("route message is truncated") from None
    return data[:end], data[end:]


def pad_fields(table: tw.FlatBufferTable) -> list[list]:
    return [[f.name, f.index, f.field_type] for f in table.fields]


def metadata_pad(metadata: dict[str, str]) -> tuple[str, tw.FlatBufferTable] | None:
    """The pad a topic channel describes, with its table; None when it
    describes none; ValueError when its description does not read."""
    if "pad_fields" not in metadata:
        return None
    name = metadata.get("pad_name")
    try:
        fields = json.loads(metadata["pad_fields"])
        table = tw.FlatBufferTable(
            metadata.get("pad_table", name or ""),
            [tw.FlatBufferField(n, i, t) for n, i, t in fields],
        )
    except (ValueError, TypeError, OverflowError):
        raise ValueError("topic channel's pad description does not read") from None
    if not isinstance(name, str):
        raise ValueError("topic channel describes a pad without a name")
    return name, table


def register_pad(runtime: tw.PubSubRuntime, pad: tuple[str, tw.FlatBufferTable]) -> None:
    """Registers a recording's pad on `runtime`, unless the runtime has a pad
    of that name already."""
    try:
        runtime.register_flatbuffer_pad(*pad)
    except ValueError:
        pass  # the runtime's own pad stays


def topic_schema(title: str, table: tw.FlatBufferTable | None) -> bytes:
    nullable_int = {"type": ["integer", "null"]}
    nullable_text = {"type": ["string", "null"]}
    properties: dict = {
        "offset": {"type": "integer"},
        "event_time": nullable_int,
        "key": nullable_text,
        "pad_name": nullable_text,
        "attributes": {"type": "object"},
        "payload": {"type": "string", "contentEncoding": "base64"},
        "value": {"description": "the payload, where it is a JSON object"},
    }
    if table is not None:
        for f in table.fields:
            properties[f.name] = {"type": [_JSON_TYPES.get(f.field_type, "integer"), "null"]}
    return json.dumps({"title": title, "type": "object", "properties": properties}).encode()


def topic_message(
    offset: int,
    event_time: int | None,
    key: str | None,
    pad_name: str | None,
    payload: bytes,
    columns: dict | None,
) -> bytes:
    message: dict = {
        "offset": offset,
        "event_time": event_time,
        "key": key,
        "pad_name": pad_name,
        "attributes": {},
        "payload": base64.b64encode(payload).decode("ascii"),
    }
    if columns:
        message.update(columns)
    value = _json_object(payload)
    if value is not None:
        message["value"] = value
    return json.dumps(message, separators=(",", ":")).encode()


_TOPIC_FIELDS = {
    "offset": (int,),
    "event_time": (int, type(None)),
    "key": (str, type(None)),
    "pad_name": (str, type(None)),
    "attributes": (dict,),
    "payload": (str,),
}


def read_topic_message(data: bytes) -> dict:
    """A topic message's fields, the payload as bytes; ValueError when the
    message is not one a recorder writes."""
    try:
        message = json.loads(data)
    except (ValueError, UnicodeDecodeError, RecursionError):
        raise ValueError("topic message is not JSON") from None
    if not isinstance(message, dict) or any(
        not isinstance(message.get(name, ...), kinds) or isinstance(message.get(name), bool)
        for name, kinds in _TOPIC_FIELDS.items()
    ):
        raise ValueError("topic message lacks a field or holds one of the wrong type")
    if not _in_range(message["offset"], message["event_time"]):
        raise ValueError("topic message holds an offset or event time out of range")
    try:
        message["payload"] = base64.b64decode(message["payload"], validate=True)
    except ValueError:
        raise ValueError("topic message payload is not base64") from None
    return message


_INT64 = 1 << 63


def _in_range(offset: int, event_time: int | None) -> bool:
    # What a bus numbers and a store keeps: 63-bit offsets, 64-bit times.
    return 0 <= offset < _INT64 and (event_time is None or -_INT64 <= event_time < _INT64)


_scan_json = json.JSONDecoder().scan_once


def read_topic_rows(datas) -> list[tuple]:
    """(offset, event time, key, pad name, payload) of each topic message,
    as `read_topic_message` reads them (ValueError alike), at a fraction of
    its cost per message: a loader reads a million of them."""
    rows = []
    append = rows.append
    a2b = binascii.a2b_base64
    for data in datas:
        try:
            text = data.decode()
            m, end = _scan_json(text, 0)
        except (ValueError, StopIteration, RecursionError):
            m, end, text = None, -1, ""
        if end != len(text) or type(m) is not dict:
            m = None
        else:
            offset = m.get("offset")
            event_time = m.get("event_time")
            key = m.get("key")
            pad_name = m.get("pad_name")
            payload = m.get("payload")
            if (
                type(offset) is not int
                or event_time is not None
                and type(event_time) is not int
                or key is not None
                and type(key) is not str
                or pad_name is not None
                and type(pad_name) is not str
                or type(m.get("attributes")) is not dict
                or type(payload) is not str
                or not _in_range(offset, event_time)
            ):
                m = None
            else:
                try:
                    append((offset, event_time, key, pad_name, a2b(payload, strict_mode=True)))
                    continue
                except ValueError:
                    m = None
        # Whatever the quick reading refuses, the full one refuses with the
        # exact error, or reads.
        m = read_topic_message(data)
        append((m["offset"], m["event_time"], m["key"], m["pad_name"], m["payload"]))
    return rows


def unpack_route(attachment: bytes) -> _wire.RouteRecord:
    return _wire.unpack_route(attachment)


# Producer kinds and taint domains by the codes an attachment carries.
KIND_NAMES = (
    "device",
    "firmware_agent",
    "transform",
    "control_loop",
    "mailbox",
    "query_service",
    "application",
    "bridge",
    "reconciler",
    "lifecycle_service",
)
DOMAIN_NAMES = ("time", "order", "delivery", "determinism", "scheduling", "trust", "coherence")


def route_json_schema(title: str) -> bytes:
    """The JSON Schema of a route's envelopes as a live view sends them."""
    text = {"type": "string"}
    integer = {"type": "integer"}
    properties = {
        "seq": integer,
        "control_epoch": {"type": ["integer", "null"]},
        "producer_id": text,
        "producer_kind": text,
        "taints": {
            "type": "array",
            "items": {
                "type": "object",
                "properties": {"domain": text, "value_id": text, "origin_id": text},
            },
        },
        "source_time_ms": integer,
        "ingest_time_ms": integer,
        "payload_id": text,
        "payload": {"type": "string", "contentEncoding": "base64"},
        "value": {"description": "the payload, where it is a JSON object"},
    }
    return json.dumps({"title": title, "type": "object", "properties": properties}).encode()


def route_json(attachment: bytes, payload: bytes) -> bytes:
    """An envelope, from its attachment and payload, as a JSON message."""
    r = _wire.unpack_route(attachment)
    message: dict = {
        "seq": r.seq,
        "control_epoch": r.control_epoch,
        "producer_id": r.producer_id,
        "producer_kind": KIND_NAMES[r.producer_kind],
        "taints": [
            {"domain": DOMAIN_NAMES[d], "value_id": v, "origin_id": o} for d, v, o in r.taints
        ],
        "source_time_ms": r.source_time_ms,
        "ingest_time_ms": r.ingest_time_ms,
        "payload_id": r.payload_id,
        "payload": base64.b64encode(payload).decode("ascii"),
    }
    value = _json_object(payload)
    if value is not None:
        message["value"] = value
    return json.dumps(message, separators=(",", ":")).encode()


def _json_object(payload: bytes) -> dict | None:
    if payload[:1] != b"{":
        return None
    try:
        value = json.loads(payload)
    except (ValueError, UnicodeDecodeError):
        return None
    return value if isinstance(value, dict) else None
