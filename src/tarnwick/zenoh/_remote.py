"""The client side of remote queries: `Remote` asks one peer, `Fleet` every
peer whose link id matches a pattern. The serving side is `_serve`, the
encodings `_codec`.
"""

from __future__ import annotations

import math
import re
import time
from dataclasses import dataclass, field

import zenoh

import tarnwick as tw
from tarnwick.zenoh import _keys
from tarnwick.zenoh._codec import (  # noqa: F401 - where callers have imported them from
    ANSWER_VERSION,
    GRAPH_METHODS,
    MalformedAnswer,
    decode_answer,
    decode_cell,
    decode_envelope,
    decode_graph_answer,
    decode_rows,
    dumps,
    encode_cell,
    encode_envelope,
    error_payload,
    graph_key,
    peer_chunk,
    read_error,
    read_reply,
    sql_key,
)
from tarnwick.zenoh._serve import (  # noqa: F401
    DEFAULT_MAX_REPLY_BYTES,
    DEFAULT_QUERY_BUDGET,
    DEFAULT_SQL_TIME_LIMIT,
    Server,
)

DEFAULT_TIMEOUT = 5.0


@dataclass
class FleetAnswer:
    """What the peers matching a pattern answered to one query: `answers`
    by peer, and beside them `failures`, the exception of each peer that
    answered with an error or not at all."""

    answers: dict = field(default_factory=dict)
    failures: dict = field(default_factory=dict)

    def rows(self, label: str = "peer") -> list[dict]:
        """The rows of an SQL answer, peer by peer, each led by a column
        `label` holding its peer. A result column of that name is never
        overwritten: it raises ValueError, and another label reads it."""
        for rows in self.answers.values():
            for row in rows:
                if label in row:
                    raise ValueError(
                        f"the answer has a column named {label!r}: "
                        "pass rows(label=...) a name no column has"
                    )
        return [{label: peer, **row} for peer, rows in sorted(self.answers.items()) for row in rows]


def _send(link, key: str, request: bytes, timeout: float):
    """One get of `request` (the call's arguments as JSON), named by this
    link's session, so that the peer queues it with this session's other
    queries."""
    session = link.session
    return session.get(
        key + link._security.query_suffix,
        payload=request,
        timeout=timeout,
        source_info=zenoh.SourceInfo(session.id, 0),
    )


def _request(arguments: dict) -> bytes:
    return dumps(arguments).encode()


# How many routes' requests a Remote keeps made: a loop reads the same few.
_KEPT_REQUESTS = 256
_NO_ARGUMENTS = _request({})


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
        self._route_requests: dict[tw.RouteRef, bytes] = {}

    def _get(self, key: str, request: bytes, what: str, decode):
        replies = _send(self._link, key, request, self.timeout)
        for reply in replies:
            sample = reply.ok  # a new object each time it is read
            if sample is not None:
                value = read_reply(self.peer, what, sample.payload.to_bytes())
                return decode_answer(self.peer, what, decode, value)
            error = read_error(reply.err.payload.to_bytes(), what, self.peer)
            if error is not None:
                raise error[1]
        raise TimeoutError(f"peer {self.peer!r} did not answer within {self.timeout:g} s")

    def _graph(self, method: str, request: bytes):
        prefix = self._link.prefix
        return self._get(
            graph_key(prefix, self._chunk, method),
            request,
            method,
            lambda v: decode_graph_answer(method, v, prefix),
        )

    def _route(self, route) -> bytes:
        kept = self._route_requests
        request = kept.get(route) if isinstance(route, tw.RouteRef) else None
        if request is None:
            request = _request(route_arguments(route, self._link.prefix))
            if len(kept) >= _KEPT_REQUESTS:
                kept.clear()
            kept[route] = request
        return request

    def latest(self, route: tw.RouteRef) -> tw.ClosedEnvelope | None:
        return self._graph("latest", self._route(route))

    def replay(self, route: tw.RouteRef) -> list[tw.ClosedEnvelope]:
        return self._graph("replay", self._route(route))

    def describe_route(self, route: tw.RouteRef) -> tw.PortDescriptor:
        return self._graph("describe_route", self._route(route))

    def catalog(self) -> list[tw.RouteRef]:
        return self._graph("catalog", _NO_ARGUMENTS)

    def topology(self) -> list[tuple[str, str]]:
        return self._graph("topology", _NO_ARGUMENTS)

    def credit_snapshot(self) -> list[tw.CreditSnapshot]:
        return self._graph("credit_snapshot", _NO_ARGUMENTS)

    def validate_graph(self) -> list[str]:
        return self._graph("validate_graph", _NO_ARGUMENTS)

    def query(self, sql: str, parameters: dict | None = None) -> list[dict]:
        request = _request(sql_arguments(sql, parameters))
        return self._get(sql_key(self._link.prefix, self._chunk), request, "sql", decode_rows)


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
    if parameters is None:
        return {"sql": sql, "parameters": None}
    values = _as_bound(list(parameters.values()))
    return {"sql": sql, "parameters": dict(zip(parameters, map(encode_cell, values), strict=True))}


# Within SQLite's default bound on a result's columns.
_BOUND_AT_ONCE = 500
_binder = None


_INT64 = 1 << 63


def _binds_as_itself(value) -> bool:
    kind = type(value)
    if kind is int:
        return -_INT64 <= value < _INT64
    if kind is str:
        return value.isascii()
    if kind is float:
        return math.isfinite(value)
    return value is None or kind is bytes


def _as_bound(values: list) -> list:
    """Each value as a local query binds it, converted and refused by the
    very rules of the store (a NaN binds as NULL, a list of small integers
    as a blob, a dict is refused)."""
    # The common values bind as themselves, and asking the store costs a
    # query of its own on every remote query.
    if all(map(_binds_as_itself, values)):
        return values
    global _binder
    if _binder is None:
        _binder = tw.DataStreamProcessor(retained_messages=1)
    out = []
    for start in range(0, len(values), _BOUND_AT_ONCE):
        chunk = values[start : start + _BOUND_AT_ONCE]
        names = [f"p{i}" for i in range(len(chunk))]
        sql = "SELECT " + ", ".join(f":{n} AS {n}" for n in names)
        (row,) = _binder.query(sql, dict(zip(names, chunk, strict=True)))
        out.extend(row[n] for n in names)
    return out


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
        # As the key reads the pattern: `*` for any text, every other character itself.
        matches = re.compile(".*".join(map(re.escape, self.pattern.split("*"))), re.DOTALL)
        return {
            p.link_id
            for p in self._link.peers().values()
            if matches.fullmatch(p.link_id) and any(e.endswith(served) for e in p.exports)
        }

    def _gather(self, key: str, served: str, arguments: dict, what: str, decode) -> FleetAnswer:
        head = f"{self._link.prefix}/peer/"
        result = FleetAnswer()
        started = time.monotonic()
        replies = _send(self._link, key, _request(arguments), self.timeout)
        for reply in replies:
            sample = reply.ok
            if sample is not None:
                chunk = str(sample.key_expr)[len(head) :].split("/")[0]
                try:
                    peer = _keys.decode_chunk(chunk)
                except ValueError as e:
                    # A raw peer may answer on any key the query meets: its
                    # answer alone is at fault, not the others'.
                    result.failures[chunk] = MalformedAnswer(
                        f"a {what} answer came on a key that names no peer: {e}"
                    )
                    continue
                try:
                    value = read_reply(peer, what, sample.payload.to_bytes())
                    result.answers[peer] = decode_answer(peer, what, decode, value)
                except MalformedAnswer as e:
                    result.failures[peer] = e
            else:
                error = read_error(reply.err.payload.to_bytes(), what)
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
            lambda v: decode_graph_answer(method, v, prefix),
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
