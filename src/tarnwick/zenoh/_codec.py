"""How remote queries and their answers travel: JSON values, keys, errors.

A query's payload is a JSON object of the call's arguments (a route as its
key). An answer is the JSON object ``{"version": ANSWER_VERSION, "value"}``
of the returned value; a local exception comes back as an error reply, the
JSON object ``{"peer", "kind", "message"}``, and the client raises the same
built-in exception kind with the same message. The client rebuilds the very
classes the local call returns: an envelope crosses with every field it
holds (the hidden ones through `ClosedEnvelope._fields`), a port descriptor
as its route and retention texts. SQL rows are JSON objects in column
order; the only cells that are objects are a blob, ``{"base64": text}``,
and a real that JSON cannot write, ``{"real": "inf" | "-inf" | "nan"}``.
Every payload is strict JSON: ``Infinity`` and ``NaN`` are never written
and are refused when read. The README lists every encoding.
"""

from __future__ import annotations

import base64
import binascii
import builtins
import json
import math

import tarnwick as tw
from tarnwick.zenoh import _keys

# The JSON of every answer is {"version": ANSWER_VERSION, "value": ...}.
ANSWER_VERSION = 1

GRAPH_METHODS = (
    "latest",
    "replay",
    "catalog",
    "describe_route",
    "topology",
    "credit_snapshot",
    "validate_graph",
)
ROUTE_METHODS = frozenset(("latest", "replay", "describe_route"))

_PRODUCER_KINDS = _keys.members_by_value(tw.ProducerKind)
_TAINT_DOMAINS = _keys.members_by_value(tw.TaintDomain)


class MalformedAnswer(ValueError):
    """An answer that does not decode to the value its call returns."""


# ---- strict JSON ------------------------------------------------------------------


def _no_constant(name: str):
    raise ValueError(f"{name} is not JSON")


# Made once: `json.dumps` and `json.loads` build a new coder on every call
# that passes options, a few microseconds of each remote call's own cost.
# Every value written is built here from scalars, never a cycle.
_ENCODER = json.JSONEncoder(separators=(",", ":"), allow_nan=False, check_circular=False)
_DECODER = json.JSONDecoder(parse_constant=_no_constant)
dumps = _ENCODER.encode


def loads(data):
    """Strict JSON; ValueError for anything else, deep nesting included."""
    try:
        if isinstance(data, (bytes, bytearray)):
            # As json.loads reads bytes: UTF-8, -16 or -32, told by their start.
            data = data.decode(json.detect_encoding(data), "surrogatepass")
        elif data.startswith("\ufeff"):
            raise json.JSONDecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig)", data, 0)
        return _DECODER.decode(data)
    except RecursionError:
        raise ValueError("nested too deeply") from None
    except UnicodeDecodeError as e:
        raise ValueError(f"not UTF-8: {e}") from None


# ---- values -------------------------------------------------------------------------


def _b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii") if data else ""


def _unb64(text) -> bytes:
    if not isinstance(text, str):
        raise TypeError(f"base64 text must be a str, not {type(text).__name__}")
    # Most envelopes carry no inline bytes: both ways skip base64 for them
    # (checking the text costs a regex).
    return base64.b64decode(text, validate=True) if text else b""


def _has_exactly(value: dict, names: tuple[str, ...]) -> bool:
    return len(value) == len(names) and all(map(value.__contains__, names))


def _fields(value, names: tuple[str, ...]) -> list:
    """The items of a JSON object with exactly these keys, in this order."""
    if not isinstance(value, dict):
        raise TypeError(f"expected a JSON object, got {type(value).__name__}")
    if not _has_exactly(value, names):
        raise ValueError(f"expected the keys {', '.join(names)}; got {', '.join(sorted(value))}")
    return [value[n] for n in names]


def _items(value, size: int | None = None) -> list:
    if not isinstance(value, list):
        raise TypeError(f"expected a JSON array, got {type(value).__name__}")
    if size is not None and len(value) != size:
        raise ValueError(f"expected {size} items, got {len(value)}")
    return value


def _text(value) -> str:
    if not isinstance(value, str):
        raise TypeError(f"expected a text, got {type(value).__name__}")
    return value


def _route(key, prefix: str) -> tw.RouteRef:
    return _keys.key_route(_text(key), prefix)


def _named(table: dict, name):
    try:
        return table[name]
    except (KeyError, TypeError):
        raise ValueError(f"unknown name {name!r}") from None


_ENVELOPE_KEYS = (
    "route",
    "producer",
    "emitter",
    "seq_source",
    "control_epoch",
    "payload_ref",
    "taints",
    "guards",
    "times",
    "clock_domain",
    "lineage",
    "credit_class",
    "capabilities",
)


def encode_envelope(e, prefix: str) -> dict:
    (
        route,
        producer,
        emitter,
        seq,
        epoch,
        ref,
        taints,
        guards,
        source_ms,
        ingest_ms,
        clock,
        causality,
        correlation,
        trace,
        credit,
        capabilities,
    ) = e._fields()
    return {
        "route": _keys.route_key(route, prefix),
        "producer": [producer.producer_id, producer.kind.value],
        "emitter": emitter,
        "seq_source": seq,
        "control_epoch": epoch,
        "payload_ref": [
            ref.payload_id,
            ref.logical_length_bytes,
            ref.codec_id,
            _b64(ref.inline_bytes),
        ],
        "taints": [[t.domain.value, t.value_id, t.origin_id] for t in taints],
        "guards": [
            [expires, {"ack": _keys.route_key(c, prefix)} if isinstance(c, tw.RouteRef) else c]
            for expires, c in guards
        ],
        "times": [source_ms, ingest_ms],
        "clock_domain": clock,
        "lineage": [causality, correlation, trace],
        "credit_class": credit,
        "capabilities": list(capabilities),
    }


def _guard(value, prefix: str) -> tuple:
    expires, condition = _items(value, 2)
    if isinstance(condition, dict):
        (ack,) = _fields(condition, ("ack",))
        condition = _route(ack, prefix)
    return expires, condition


def decode_envelope(d, prefix: str):
    (
        route,
        producer,
        emitter,
        seq,
        epoch,
        ref,
        taints,
        guards,
        times,
        clock,
        lineage,
        credit,
        capabilities,
    ) = _fields(d, _ENVELOPE_KEYS)
    producer_id, kind = _items(producer, 2)
    ref_id, ref_length, codec, ref_inline = _items(ref, 4)
    return tw.ClosedEnvelope._from_fields(
        _route(route, prefix),
        tw.ProducerRef(producer_id, _named(_PRODUCER_KINDS, kind)),
        emitter,
        seq,
        epoch,
        tw.PayloadRef(ref_id, ref_length, codec, _unb64(ref_inline)),
        [
            tw.TaintMark(_named(_TAINT_DOMAINS, domain), value_id, origin_id)
            for domain, value_id, origin_id in (_items(t, 3) for t in _items(taints))
        ],
        [_guard(g, prefix) for g in _items(guards)],
        *_items(times, 2),
        clock,
        *_items(lineage, 3),
        credit,
        _items(capabilities),
    )


_DESCRIPTOR_SHOWN = (
    "route_display",
    "human_description",
    "backpressure_policy",
    "payload_open_policy",
    "debug_enabled",
)


def encode_descriptor(d, prefix: str) -> dict:
    route, *retention = d._fields()
    return {
        "route": _keys.route_key(route, prefix),
        "retention": retention,
        "shown": [getattr(d, n) for n in _DESCRIPTOR_SHOWN],
    }


def decode_descriptor(value, prefix: str):
    route, retention, shown = _fields(value, ("route", "retention", "shown"))
    d = tw.PortDescriptor._from_fields(_route(route, prefix), *_items(retention, 4))
    # A peer of another version may derive a route's descriptor otherwise.
    mine = [getattr(d, n) for n in _DESCRIPTOR_SHOWN]
    if mine != _items(shown, len(_DESCRIPTOR_SHOWN)):
        raise ValueError(f"the peer describes the route as {shown!r}, this side as {mine!r}")
    return d


_REALS = {"inf": math.inf, "-inf": -math.inf, "nan": math.nan}


def encode_cell(value):
    if isinstance(value, bytes):
        return {"base64": _b64(value)}
    if isinstance(value, float) and not math.isfinite(value):
        return {"real": "nan" if value != value else ("inf" if value > 0 else "-inf")}
    return value


def decode_cell(value):
    if isinstance(value, dict):
        if "real" in value:
            (name,) = _fields(value, ("real",))
            if name not in _REALS:
                raise ValueError(f"unknown real {name!r}")
            return _REALS[name]
        (text,) = _fields(value, ("base64",))
        return _unb64(text)
    if isinstance(value, list):
        raise TypeError("a cell is never a JSON array")
    return value


def encode_row(row: dict) -> dict:
    return {k: encode_cell(v) for k, v in row.items()}


def decode_rows(rows) -> list[dict]:
    out = []
    for row in _items(rows):
        if not isinstance(row, dict):
            raise TypeError(f"a row must be a JSON object, got {type(row).__name__}")
        out.append({k: decode_cell(v) for k, v in row.items()})
    return out


def encode_graph_answer(method: str, value, prefix: str):
    if method == "latest":
        return None if value is None else encode_envelope(value, prefix)
    if method == "replay":
        return [encode_envelope(e, prefix) for e in value]
    if method == "catalog":
        return [_keys.route_key(r, prefix) for r in value]
    if method == "describe_route":
        return encode_descriptor(value, prefix)
    if method == "credit_snapshot":
        return [
            [
                c.route_display,
                c.credit_class,
                c.available,
                c.blocked_senders,
                c.dropped_messages,
                c.largest_queue_depth,
            ]
            for c in value
        ]
    return value  # topology, validate_graph: lists of texts


def decode_graph_answer(method: str, value, prefix: str):
    if method == "latest":
        return None if value is None else decode_envelope(value, prefix)
    if method == "replay":
        return [decode_envelope(e, prefix) for e in _items(value)]
    if method == "catalog":
        return [_route(k, prefix) for k in _items(value)]
    if method == "describe_route":
        return decode_descriptor(value, prefix)
    if method == "credit_snapshot":
        return [tw.CreditSnapshot._from_fields(*_items(c, 6)) for c in _items(value)]
    if method == "topology":
        return [tuple(_text(t) for t in _items(edge, 2)) for edge in _items(value)]
    return [_text(t) for t in _items(value)]


def decode_answer(peer: str, what: str, decode, value):
    """`decode(value)`, or MalformedAnswer naming the peer and the call."""
    try:
        return decode(value)
    except (ValueError, TypeError, binascii.Error) as e:
        raise MalformedAnswer(f"peer {peer!r} sent a malformed {what} answer: {e}") from e


def reply_too_large(max_bytes: int) -> ValueError:
    # The store raises the same text when the rows it makes pass the bound.
    return ValueError(f"reply larger than the limit of {max_bytes} bytes")


def encode_reply(value, max_bytes: int, check=None) -> bytes:
    """The answer of `value`, built item by item when it is a list, so that
    one past `max_bytes` is refused once the items made pass it; `check()`
    is called between items (a time limit raises there)."""
    if not isinstance(value, list):
        data = f'{{"version":{ANSWER_VERSION},"value":{dumps(value)}}}'.encode()
        if len(data) > max_bytes:
            raise reply_too_large(max_bytes)
        return data
    parts = []
    size = 30
    for i, item in enumerate(value):
        part = dumps(item)
        size += len(part) + 1
        if size > max_bytes:
            raise reply_too_large(max_bytes)
        parts.append(part)
        if check is not None and i % 64 == 63:
            check()
    data = f'{{"version":{ANSWER_VERSION},"value":[{",".join(parts)}]}}'.encode()
    if len(data) > max_bytes:
        raise reply_too_large(max_bytes)
    return data


def read_reply(peer: str, what: str, data: bytes):
    """The value of a peer's answer to `what`; MalformedAnswer when it is not one."""
    try:
        reply = loads(data)
    except ValueError as e:
        raise MalformedAnswer(f"peer {peer!r} sent a {what} answer that is not JSON: {e}") from None
    if not isinstance(reply, dict) or not _has_exactly(reply, ("version", "value")):
        raise MalformedAnswer(f"peer {peer!r} sent a {what} answer without a version and a value")
    if reply["version"] != ANSWER_VERSION:
        raise MalformedAnswer(
            f"peer {peer!r} answered {what} in encoding version "
            f"{reply['version']!r}; this side reads {ANSWER_VERSION}"
        )
    return reply["value"]


def error_payload(peer: str, error: BaseException) -> bytes:
    # The message is the one argument the exception was made with, where it
    # has just one text: str() of a KeyError would quote it, and the client
    # would then quote it again.
    args = error.args
    message = args[0] if len(args) == 1 and isinstance(args[0], str) else str(error)
    return dumps({"peer": peer, "kind": type(error).__name__, "message": message}).encode()


# The error reply Zenoh itself gives a get whose time ran out.
_ZENOH_TIMEOUT = b"Timeout"


def read_error(payload: bytes, what: str, peer: str | None = None):
    """(peer, exception) of a peer's error reply to `what`; None for Zenoh's
    own time-out. `peer` is who was asked, when the get named one."""
    if payload == _ZENOH_TIMEOUT:
        return None
    try:
        d = loads(payload)
        name, kind, message = _fields(d, ("peer", "kind", "message"))
        return _text(name), exception_of(_text(kind), _text(message))
    except (ValueError, TypeError):
        who = "a peer" if peer is None else f"peer {peer!r}"
        return peer or "?", MalformedAnswer(
            f"{who} sent an unreadable error reply to {what}: {payload[:200]!r}"
        )


def exception_of(kind: str, message: str) -> Exception:
    cls = getattr(builtins, kind, None)
    if isinstance(cls, type) and issubclass(cls, Exception):
        return cls(message)
    return RuntimeError(f"{kind}: {message}")


# ---- keys ---------------------------------------------------------------------------


def peer_chunk(peer: str) -> str:
    """The key chunk of a peer's link id, or of a pattern of link ids where
    ``*`` stands for any text."""
    if not isinstance(peer, str):
        raise TypeError(f"peer must be a str, not {type(peer).__name__}")
    if peer == "":
        raise ValueError("peer must be a link id or a pattern of link ids")
    if "*" not in peer:
        return _keys.encode_chunk(peer)
    if peer.strip("*") == "":
        return "*"
    parts = peer.split("*")
    return "$*".join(_keys.encode_chunk(p) if p else "" for p in parts).replace("$*$*", "$*")


def graph_key(prefix: str, chunk: str, method: str) -> str:
    return f"{prefix}/peer/{chunk}/graph/{method}"


def sql_key(prefix: str, chunk: str) -> str:
    return f"{prefix}/peer/{chunk}/sql"
