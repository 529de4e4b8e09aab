"""Key expressions for routes and topics.

A route's key is built from its fields, never from its display text (a full
stop may sit inside any text, and two routes may share a display text):

    {prefix}/route/{plane}/{layer}/{owner}/{family}/{stream}/{variant}/{schema_id}/v{version}

A topic's key is ``{prefix}/topic/{topic}``. Every text becomes one chunk,
percent-encoded: ASCII letters, digits and ``- . _ ~`` stay, every other
byte of its UTF-8 form becomes ``%XX``, and the empty text becomes ``%``
alone (never the result of encoding anything else). So ``/ * $ # ? @`` can
never reach a key, and decoding gives back the exact text.
"""

from __future__ import annotations

import re
from functools import lru_cache
from urllib.parse import unquote_to_bytes

import zenoh

import tarnwick as tw

DEFAULT_PREFIX = "tw"

_SAFE = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")
_CHUNK = re.compile(r"(?:[A-Za-z0-9\-._~]|%[0-9A-F]{2})+|%")


def members_by_value(kind) -> dict:
    """Every member of one of the native enumerations, by its wire value."""
    return {m.value: m for m in vars(kind).values() if isinstance(m, kind)}


_PLANES = members_by_value(tw.Plane)
_LAYERS = members_by_value(tw.Layer)
_VARIANTS = members_by_value(tw.Variant)
_VERSION = re.compile(r"v([1-9][0-9]*)")
_ROUTE_CHUNKS = 9


def encode_chunk(text: str) -> str:
    """One key chunk that stands for `text` exactly."""
    if text == "":
        return "%"
    return "".join(chr(b) if b in _SAFE else f"%{b:02X}" for b in text.encode("utf-8"))


def decode_chunk(chunk: str) -> str:
    """The text `encode_chunk` made `chunk` from; ValueError for any other chunk."""
    if _CHUNK.fullmatch(chunk) is None:
        raise ValueError(f"key chunk {chunk!r} is not percent-encoded text")
    if chunk == "%":
        return ""
    text = unquote_to_bytes(chunk).decode("utf-8")  # UnicodeDecodeError is a ValueError
    if encode_chunk(text) != chunk:
        raise ValueError(f"key chunk {chunk!r} is not in canonical percent-encoding")
    return text


def check_prefix(prefix: str) -> str:
    if not isinstance(prefix, str):
        raise TypeError("prefix must be a str")
    try:
        key = zenoh.KeyExpr(prefix)
    except zenoh.ZError as e:
        raise ValueError(f"invalid key prefix {prefix!r}: {e}") from None
    if "*" in prefix or "$" in prefix or str(key) != prefix:
        raise ValueError(f"invalid key prefix {prefix!r}: it must be a plain, canonical key")
    return prefix


def route_key(route: tw.RouteRef, prefix: str = DEFAULT_PREFIX) -> str:
    """The key expression of `route`; `key_route` maps it back."""
    if not isinstance(route, tw.RouteRef):
        raise TypeError(f"route must be a RouteRef, not {type(route).__name__}")
    return _route_key(route, prefix)


# Every remote call and its answer names a route by its key on both sides,
# and a peer asks about the same few routes again and again: building or
# parsing a key costs more than the graph's own answer. Routes are
# immutable values, so a bounded cache hands out the same ones; a peer's
# keys are cached only up to a length that keeps the cache small.
_KEYS_CACHED = 4096
_KEY_CHARS_CACHED = 256


@lru_cache(maxsize=_KEYS_CACHED)
def _route_key(route: tw.RouteRef, prefix: str) -> str:
    ns = route.namespace
    schema = route.schema
    texts = (ns.owner, route.family, route.stream, route.variant.value, schema.schema_id)
    return "/".join(
        (
            prefix,
            "route",
            ns.plane.value,
            ns.layer.value,
            encode_chunk(texts[0]),
            encode_chunk(texts[1]),
            encode_chunk(texts[2]),
            texts[3],
            encode_chunk(texts[4]),
            f"v{schema.version}",
        )
    )


def key_route(key: str, prefix: str = DEFAULT_PREFIX) -> tw.RouteRef:
    """The route whose key is `key`; ValueError when no valid route has it."""
    if type(key) is not str or type(prefix) is not str or len(key) > _KEY_CHARS_CACHED:
        return _key_route.__wrapped__(key, prefix)
    return _key_route(key, prefix)


@lru_cache(maxsize=_KEYS_CACHED)
def _key_route(key: str, prefix: str) -> tw.RouteRef:
    head = prefix + "/route/"
    if not key.startswith(head):
        raise ValueError(f"key {key!r} is not a route key under {prefix!r}")
    chunks = key[len(head) :].split("/")
    if len(chunks) != 8:
        raise ValueError(f"key {key!r} does not have the {_ROUTE_CHUNKS} chunks of a route key")
    plane, layer, owner, family, stream, variant, schema_id, version = chunks
    try:
        plane_m, layer_m, variant_m = _PLANES[plane], _LAYERS[layer], _VARIANTS[variant]
    except KeyError as e:
        raise ValueError(f"key {key!r} names no route: unknown name {e.args[0]!r}") from None
    found = _VERSION.fullmatch(version)
    if found is None or int(found.group(1)) > 0xFFFFFFFF:
        raise ValueError(f"key {key!r} names no route: bad schema version {version!r}")
    return tw.RouteRef(
        tw.NamespaceRef(plane_m, layer_m, decode_chunk(owner)),
        decode_chunk(family),
        decode_chunk(stream),
        variant_m,
        tw.SchemaRef(decode_chunk(schema_id), int(found.group(1))),
    )


def topic_key(topic: str, prefix: str = DEFAULT_PREFIX) -> str:
    """The key of one topic, or the pattern of every topic for ``*``."""
    if not isinstance(topic, str):
        raise TypeError(f"topic must be a str, not {type(topic).__name__}")
    if topic.strip() == "":
        raise ValueError("pubsub topic must be a non-empty string")
    return f"{prefix}/topic/*" if topic == "*" else f"{prefix}/topic/{encode_chunk(topic)}"


def key_topic(key: str, prefix: str = DEFAULT_PREFIX) -> str:
    head = prefix + "/topic/"
    if not key.startswith(head) or "/" in key[len(head) :]:
        raise ValueError(f"key {key!r} is not a topic key under {prefix!r}")
    topic = decode_chunk(key[len(head) :])
    if topic.strip() == "":
        raise ValueError(f"key {key!r} names a blank topic")
    return topic


def route_pattern(
    prefix: str = DEFAULT_PREFIX,
    *,
    plane: tw.Plane | None = None,
    layer: tw.Layer | None = None,
    owner: str | None = None,
    family: str | None = None,
    stream: str | None = None,
    variant: tw.Variant | None = None,
    schema_id: str | None = None,
    version: int | None = None,
) -> str:
    """A pattern of the routes whose given fields are equal; omitted fields match anything."""

    def text(value: str | None) -> str:
        return "*" if value is None else encode_chunk(value)

    def member(value) -> str:
        return "*" if value is None else value.value

    return "/".join(
        (
            prefix,
            "route",
            member(plane),
            member(layer),
            text(owner),
            text(family),
            text(stream),
            member(variant),
            text(schema_id),
            "*" if version is None else f"v{version}",
        )
    )


def check_route_pattern(pattern: str, prefix: str = DEFAULT_PREFIX) -> zenoh.KeyExpr:
    """The key expression of a route pattern; ValueError for one that is not."""
    if not isinstance(pattern, str):
        raise TypeError(f"pattern must be a str, not {type(pattern).__name__}")
    try:
        key = zenoh.KeyExpr(pattern)
    except zenoh.ZError as e:
        raise ValueError(f"invalid route pattern {pattern!r}: {e}") from None
    if str(key) != pattern:
        raise ValueError(f"invalid route pattern {pattern!r}: not canonical (use {str(key)!r})")
    if not (pattern == prefix + "/**" or pattern.startswith((prefix + "/route/", prefix + "/**/"))):
        raise ValueError(
            f"invalid route pattern {pattern!r}: it must start with {prefix + '/route/'!r}"
        )
    chunks = pattern[len(prefix) + 1 :].split("/")
    if "**" not in chunks and len(chunks) != _ROUTE_CHUNKS:
        raise ValueError(
            f"invalid route pattern {pattern!r}: a route key has {_ROUTE_CHUNKS} chunks"
        )
    return key
