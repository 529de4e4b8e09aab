"""Queries a link answers for other processes, and the client that asks them.

A link serving a `Graph` declares a queryable on
``{prefix}/peer/{link}/graph/{method}``; one serving a `PubSubRuntime` or a
`DataStreamProcessor` declares ``{prefix}/peer/{link}/sql``. Queries are
answered by `Link.pump()`, on the caller's thread, like everything else the
link does.

A query's payload is a JSON object of the call's arguments (a route as its
key). An answer is the JSON object ``{"version": ANSWER_VERSION, "value"}``
of the returned value; a local exception comes back as an error reply, the
JSON object ``{"peer", "kind", "message"}``, and the client raises the same
built-in exception kind with the same message. The client rebuilds the very
classes the local call returns: an envelope crosses with every field it
holds (the hidden ones through `ClosedEnvelope._fields`), a port descriptor
as its route and retention texts. SQL rows are JSON objects in column
order; a blob cell is the object ``{"base64": text}`` (no other cell is an
object), decoded back to bytes by the client. The README lists every
encoding.
"""

from __future__ import annotations

import base64
import binascii
import builtins
import fnmatch
import json
import operator
import time
from dataclasses import dataclass, field

import zenoh

import tarnwick as tw
from tarnwick.zenoh import _keys, _wait

# A runaway query must not hold the serving loop for long.
DEFAULT_SQL_TIME_LIMIT = 3.0
DEFAULT_MAX_REPLY_BYTES = 16 << 20
DEFAULT_TIMEOUT = 5.0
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
_ROUTE_METHODS = frozenset(("latest", "replay", "describe_route"))

_PRODUCER_KINDS = _keys.members_by_value(tw.ProducerKind)
_TAINT_DOMAINS = _keys.members_by_value(tw.TaintDomain)


# ---- answers ----------------------------------------------------------------------


@dataclass
class FleetAnswer:
    """What the peers matching a pattern answered to one query: `answers`
    by peer, and beside them `failures`, the exception of each peer that
    answered with an error or not at all."""

    answers: dict = field(default_factory=dict)
    failures: dict = field(default_factory=dict)

    def rows(self) -> list[dict]:
        """The rows of an SQL answer, each led by a "peer" column, peer by peer."""
        return [
            {"peer": peer, **row} for peer, rows in sorted(self.answers.items()) for row in rows
        ]


class MalformedAnswer(ValueError):
    """An answer that does not decode to the value its call returns."""


# ---- encoding -------------------------------------------------------------------


def _b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def _unb64(text) -> bytes:
    if not isinstance(text, str):
        raise TypeError(f"base64 text must be a str, not {type(text).__name__}")
    return base64.b64decode(text, validate=True)


def _fields(value, names: tuple[str, ...]) -> list:
    """The items of a JSON object with exactly these keys, in this order."""
    if not isinstance(value, dict):
        raise TypeError(f"expected a JSON object, got {type(value).__name__}")
    if set(value) != set(names):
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


def encode_cell(value):
    if isinstance(value, bytes):
        return {"base64": _b64(value)}
    return value


def decode_cell(value):
    if isinstance(value, dict):
        (text,) = _fields(value, ("base64",))
        return _unb64(text)
    if isinstance(value, list):
        raise TypeError("a cell is never a JSON array")
    return value


def encode_rows(rows: list[dict]) -> list[dict]:
    return [{k: encode_cell(v) for k, v in row.items()} for row in rows]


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


def _decode_graph_answer(method: str, value, prefix: str):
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


def encode_reply(value) -> bytes:
    return json.dumps({"version": ANSWER_VERSION, "value": value}, separators=(",", ":")).encode()


def read_reply(peer: str, data: bytes):
    """The value of a peer's answer; MalformedAnswer when it is not one."""
    try:
        reply = json.loads(data)
    except ValueError as e:
        raise MalformedAnswer(f"peer {peer!r} sent an answer that is not JSON: {e}") from None
    except RecursionError:
        raise MalformedAnswer(f"peer {peer!r} sent an answer nested too deeply") from None
    if not isinstance(reply, dict) or set(reply) != {"version", "value"}:
        raise MalformedAnswer(f"peer {peer!r} sent an answer without a version and a value")
    if reply["version"] != ANSWER_VERSION:
        raise MalformedAnswer(
            f"peer {peer!r} answered in encoding version "
            f"{reply['version']!r}; this side reads {ANSWER_VERSION}"
        )
    return reply["value"]


def error_payload(peer: str, error: BaseException) -> bytes:
    # The message is the one argument the exception was made with, where it
    # has just one text: str() of a KeyError would quote it, and the client
    # would then quote it again.
    args = error.args
    message = args[0] if len(args) == 1 and isinstance(args[0], str) else str(error)
    return json.dumps({"peer": peer, "kind": type(error).__name__, "message": message}).encode()


# The error reply Zenoh itself gives a get whose time ran out.
_ZENOH_TIMEOUT = b"Timeout"


def read_error(payload: bytes) -> tuple[str, Exception] | None:
    """(peer, exception) of a peer's error reply; None for Zenoh's own time-out."""
    if payload == _ZENOH_TIMEOUT:
        return None
    try:
        d = json.loads(payload)
        return d["peer"], exception_of(d["kind"], d["message"])
    except (ValueError, KeyError, TypeError):
        return "?", MalformedAnswer(f"unreadable error reply: {payload[:200]!r}")


def exception_of(kind: str, message: str) -> Exception:
    cls = getattr(builtins, kind, None)
    if isinstance(cls, type) and issubclass(cls, Exception):
        return cls(message)
    return RuntimeError(f"{kind}: {message}")


# ---- keys -----------------------------------------------------------------------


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


# ---- serving --------------------------------------------------------------------


class Server:
    """The queryables of one link and what answers them."""

    def __init__(self, link):
        self._link = link
        self.graph = None
        self.store = None
        self.time_limit = DEFAULT_SQL_TIME_LIMIT
        self.max_reply_bytes = DEFAULT_MAX_REPLY_BYTES
        self.queryables: list = []
        # The helper of each queryable, for a pump that waits; None until then.
        self.watchers: list[_wait.Watcher | None] = []
        self.answered = 0

    def serve_graph(self, graph, max_reply_bytes: int | None) -> str:
        if self.graph is not None:
            raise ValueError("link already serves a graph")
        self._set_reply_limit(max_reply_bytes)
        key = graph_key(self._link.prefix, self._link._link_chunk, "*")
        self.queryables.append(("graph", self._declare(key)))
        self.graph = graph
        return key

    def serve_sql(self, store, time_limit: float | None, max_reply_bytes: int | None) -> str:
        if self.store is not None:
            raise ValueError("link already serves a stream store")
        if time_limit is not None:
            if (
                isinstance(time_limit, bool)
                or not isinstance(time_limit, (int, float))
                or not time_limit > 0
                or time_limit == float("inf")
            ):
                raise ValueError("time_limit must be a positive, finite number of seconds")
        self._set_reply_limit(max_reply_bytes)
        key = sql_key(self._link.prefix, self._link._link_chunk)
        self.queryables.append(("sql", self._declare(key)))
        self.store = store
        if time_limit is not None:
            self.time_limit = float(time_limit)
        return key

    def _set_reply_limit(self, max_reply_bytes: int | None) -> None:
        if max_reply_bytes is None:
            return
        if (
            isinstance(max_reply_bytes, bool)
            or not isinstance(max_reply_bytes, int)
            or max_reply_bytes <= 0
        ):
            raise ValueError("max_reply_bytes must be a positive integer")
        self.max_reply_bytes = max_reply_bytes

    def _declare(self, key: str):
        # Also on the keys that name the caller after the call.
        queryable = self._link.session.declare_queryable(
            key + "/**", zenoh.handlers.FifoChannel(256), complete=True
        )
        self.watchers.append(None)
        return queryable

    def watch(self, waiting: _wait.Waiting) -> None:
        for i, (_, queryable) in enumerate(self.queryables):
            if self.watchers[i] is None:
                self.watchers[i] = waiting.watcher(queryable.handler)

    def pump(self, budget: int) -> int:
        answered = 0
        for (kind, queryable), watcher in zip(self.queryables, self.watchers, strict=True):
            if answered >= budget:
                break
            answered += _wait.drain(
                watcher,
                queryable.try_recv,
                lambda queries, kind=kind: self._answer_all(kind, queries),
                budget - answered,
            )
        self.answered += answered
        return answered

    def _answer_all(self, kind: str, queries) -> int:
        answered = 0
        for query in queries:
            with query:
                self._answer(kind, query)
            answered += 1
        return answered

    def _answer(self, kind: str, query) -> None:
        key = str(query.key_expr)
        peer = self._link.link_id
        try:
            # The caller named in the key is one Zenoh's access control let through.
            key, named, caller = self._link._security.caller(key)
            self._link._security.check_query(
                caller, "sql" if kind == "sql" else key.rsplit("/", 1)[1]
            )
            payload = query.payload
            request = json.loads(payload.to_bytes()) if payload is not None else {}
            if not isinstance(request, dict):
                raise ValueError("a query's payload must be a JSON object of arguments")
            # A reply names this peer's own key: the query's may be a pattern of peers.
            chunk = self._link._link_chunk
            if kind == "sql":
                key = sql_key(self._link.prefix, chunk)
                value = self._sql(request)
            else:
                method = key.rsplit("/", 1)[1]
                key = graph_key(self._link.prefix, chunk, method)
                value = self._graph(method, request)
            data = encode_reply(value)
            if len(data) > self.max_reply_bytes:
                raise ValueError(
                    f"reply of {len(data)} bytes is larger than the limit of "
                    f"{self.max_reply_bytes} bytes"
                )
        except Exception as e:  # every local error goes back to the caller
            query.reply_err(error_payload(peer, e))
            return
        query.reply(key + named, data)

    def _graph(self, method: str, request: dict):
        if method not in GRAPH_METHODS:
            raise ValueError(f"unknown graph method {method!r}")
        call = getattr(self.graph, method)
        prefix = self._link.prefix
        if method in _ROUTE_METHODS:
            value = call(_keys.key_route(request["route"], prefix))
        else:
            value = call()
        return encode_graph_answer(method, value, prefix)

    def _sql(self, request: dict):
        sql = request.get("sql")
        parameters = request.get("parameters")
        if parameters is None:
            parameters = {}
        elif isinstance(parameters, dict):
            parameters = {k: decode_cell(v) for k, v in parameters.items()}
        rows = self.store._query_within(sql, parameters, self.time_limit)
        return encode_rows(rows)

    def close(self) -> None:
        for _, queryable in self.queryables:
            try:
                queryable.undeclare()
            except zenoh.ZError:
                pass
        self.queryables.clear()
        self.watchers.clear()


# ---- asking ---------------------------------------------------------------------


class Remote:
    """The graph and SQL of one peer, called like the local objects. Each
    call is one Zenoh get, answered when the peer's loop pumps its link."""

    def __init__(self, link, peer: str, timeout: float):
        if not isinstance(peer, str) or peer == "" or "*" in peer:
            raise ValueError("peer must be one link id (use fleet() for a pattern)")
        self._link = link
        self.peer = peer
        self.timeout = _check_timeout(timeout)
        self._chunk = _keys.encode_chunk(peer)

    def _get(self, key: str, arguments: dict, what: str, decode):
        replies = self._link.session.get(
            key + self._link._security.query_suffix,
            payload=json.dumps(arguments).encode(),
            timeout=self.timeout,
        )
        for reply in replies:
            if reply.ok is not None:
                value = read_reply(self.peer, reply.ok.payload.to_bytes())
                return decode_answer(self.peer, what, decode, value)
            error = read_error(reply.err.payload.to_bytes())
            if error is not None:
                raise error[1]
        raise TimeoutError(f"peer {self.peer!r} did not answer within {self.timeout:g} s")

    def _graph(self, method: str, arguments: dict):
        prefix = self._link.prefix
        return self._get(
            graph_key(prefix, self._chunk, method),
            arguments,
            method,
            lambda v: _decode_graph_answer(method, v, prefix),
        )

    def _route(self, route) -> dict:
        return route_arguments(route, self._link.prefix)

    def latest(self, route: tw.RouteRef) -> tw.ClosedEnvelope | None:
        return self._graph("latest", self._route(route))

    def replay(self, route: tw.RouteRef) -> list[tw.ClosedEnvelope]:
        return self._graph("replay", self._route(route))

    def describe_route(self, route: tw.RouteRef) -> tw.PortDescriptor:
        return self._graph("describe_route", self._route(route))

    def catalog(self) -> list[tw.RouteRef]:
        return self._graph("catalog", {})

    def topology(self) -> list[tuple[str, str]]:
        return self._graph("topology", {})

    def credit_snapshot(self) -> list[tw.CreditSnapshot]:
        return self._graph("credit_snapshot", {})

    def validate_graph(self) -> list[str]:
        return self._graph("validate_graph", {})

    def query(self, sql: str, parameters: dict | None = None) -> list[dict]:
        arguments = sql_arguments(sql, parameters)
        return self._get(sql_key(self._link.prefix, self._chunk), arguments, "sql", decode_rows)


def route_arguments(route, prefix: str) -> dict:
    """The arguments of a call on one route, refused as the graph refuses them."""
    if not isinstance(route, tw.RouteRef):
        raise TypeError(f"argument 'route': expected RouteRef, got {type(route).__name__}")
    return {"route": _keys.route_key(route, prefix)}


def sql_arguments(sql, parameters) -> dict:
    if not isinstance(sql, str):
        raise TypeError(f"argument 'sql': expected str, got {type(sql).__name__}")
    if parameters is not None and not isinstance(parameters, dict):
        raise TypeError(f"argument 'parameters': expected dict, got {type(parameters).__name__}")
    for name in parameters or ():
        # JSON would make a text of any other key.
        if not isinstance(name, str):
            raise TypeError(f"argument 'parameters': expected str, got {type(name).__name__}")
    return {
        "sql": sql,
        "parameters": None
        if parameters is None
        else {k: encode_cell(_parameter(v)) for k, v in parameters.items()},
    }


def _parameter(value):
    """A parameter as JSON can carry it, converted by the rules of a local query."""
    if value is None or isinstance(value, (bool, int, float, str, bytes)):
        return value
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    for convert in (operator.index, float, bytes):
        try:
            return convert(value)
        except (TypeError, ValueError, OverflowError):
            pass
    raise TypeError("SQL parameters must be None, bool, int, float, str, or bytes")


def _check_timeout(timeout) -> float:
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
        raise ValueError("timeout must be a positive number of seconds")
    return float(timeout)


class Fleet:
    """Every peer whose link id matches a pattern (``*`` stands for any
    text), asked with one Zenoh get per call. A peer the link knows as live
    and serving, that did not answer in time, is reported by name with a
    TimeoutError among the failures."""

    def __init__(self, link, pattern: str, timeout: float):
        self._link = link
        self.pattern = pattern
        self._chunk = peer_chunk(pattern)
        self.timeout = _check_timeout(timeout)

    def _expected(self, served: str) -> set[str]:
        peers = self._link.peers()
        return {
            p.link_id
            for p in peers.values()
            if fnmatch.fnmatchcase(p.link_id, self.pattern)
            and any(e.endswith(served) for e in p.exports)
        }

    def _gather(self, key: str, served: str, arguments: dict, what: str, decode) -> FleetAnswer:
        head = f"{self._link.prefix}/peer/"
        result = FleetAnswer()
        started = time.monotonic()
        replies = self._link.session.get(
            key + self._link._security.query_suffix,
            payload=json.dumps(arguments).encode(),
            timeout=self.timeout,
        )
        for reply in replies:
            if reply.ok is not None:
                sample = reply.ok
                peer = _keys.decode_chunk(str(sample.key_expr)[len(head) :].split("/")[0])
                try:
                    value = read_reply(peer, sample.payload.to_bytes())
                    result.answers[peer] = decode_answer(peer, what, decode, value)
                except MalformedAnswer as e:
                    result.failures[peer] = e
            else:
                error = read_error(reply.err.payload.to_bytes())
                if error is not None:
                    result.failures[error[0]] = error[1]
        waited = time.monotonic() - started
        for peer in self._expected(served) - result.answers.keys() - result.failures.keys():
            result.failures[peer] = TimeoutError(
                f"peer {peer!r} did not answer within {max(waited, self.timeout):g} s"
            )
        return result

    def query(self, sql: str, parameters: dict | None = None) -> FleetAnswer:
        return self._gather(
            sql_key(self._link.prefix, self._chunk),
            "/sql",
            sql_arguments(sql, parameters),
            "sql",
            decode_rows,
        )

    def _graph(self, method: str, arguments: dict) -> FleetAnswer:
        prefix = self._link.prefix
        return self._gather(
            graph_key(prefix, self._chunk, method),
            "/graph/*",
            arguments,
            method,
            lambda v: _decode_graph_answer(method, v, prefix),
        )

    def latest(self, route: tw.RouteRef) -> FleetAnswer:
        return self._graph("latest", route_arguments(route, self._link.prefix))

    def replay(self, route: tw.RouteRef) -> FleetAnswer:
        return self._graph("replay", route_arguments(route, self._link.prefix))

    def describe_route(self, route: tw.RouteRef) -> FleetAnswer:
        return self._graph("describe_route", route_arguments(route, self._link.prefix))

    def catalog(self) -> FleetAnswer:
        return self._graph("catalog", {})

    def topology(self) -> FleetAnswer:
        return self._graph("topology", {})

    def credit_snapshot(self) -> FleetAnswer:
        return self._graph("credit_snapshot", {})

    def validate_graph(self) -> FleetAnswer:
        return self._graph("validate_graph", {})
