"""Permissions by peer identity, and the Zenoh access control made of them.

The access control is the gate nobody talks past: it carries to a named
identity only what it may receive, lets it ask queries only on keys that end
in its own name (``.../as/{identity}``) and declare only its own identity
token (``{prefix}/id/{identity}/{link}``), and lets its puts reach the link,
which judges each one. An identity no permission names gets nothing through.
"""

from __future__ import annotations

from dataclasses import dataclass

import zenoh

import tarnwick as tw
from tarnwick.zenoh import _keys
from tarnwick.zenoh._codec import GRAPH_METHODS

# The chunk that puts a caller's identity into a query's key.
CALLER_CHUNK = "as"


@dataclass(frozen=True)
class Grant:
    """What one peer identity may do on a link.

    `put`: the link's imported routes and topics it may put into, as route
    references, route keys or key patterns (`route_pattern`), or topic keys
    (`topic_key`); `receive`: the exported routes and topics it may receive,
    in the same forms; `graph`: the graph queries it may call (their names,
    or True for all); `sql`: whether it may run SQL."""

    put: tuple = ()
    receive: tuple = ()
    graph: tuple[str, ...] | bool = ()
    sql: bool = False


def _key_list(value, name: str, prefix: str) -> tuple[str, ...]:
    if isinstance(value, (str, tw.RouteRef)):
        value = (value,)
    try:
        items = tuple(value)
    except TypeError:
        raise TypeError(f"{name} must be a list of routes or keys") from None
    keys = []
    for item in items:
        if isinstance(item, tw.RouteRef):
            keys.append(_keys.route_key(item, prefix))
            continue
        if not isinstance(item, str):
            raise TypeError(f"{name} must hold routes or key texts, not {type(item).__name__}")
        try:
            canonical = str(zenoh.KeyExpr(item))
        except zenoh.ZError:
            raise ValueError(f"{name}: {item!r} is not a key expression") from None
        if canonical != item:
            raise ValueError(f"{name}: {item!r} is not canonical (use {canonical!r})")
        if not (item == prefix + "/**" or item.startswith(prefix + "/")):
            raise ValueError(f"{name}: {item!r} is not under the link's prefix {prefix!r}")
        keys.append(item)
    return tuple(keys)


@dataclass(frozen=True)
class _Rights:
    put: tuple[zenoh.KeyExpr, ...]
    receive: tuple[str, ...]
    graph: frozenset[str]
    sql: bool


def compile_permissions(permissions, prefix: str) -> dict[str, _Rights] | None:
    """Checked permissions, keys resolved under `prefix`; None for none."""
    if permissions is None:
        return None
    if not isinstance(permissions, dict):
        raise TypeError("permissions must be a dict of identity to Grant")
    out = {}
    for identity, grant in permissions.items():
        if not isinstance(identity, str) or identity.strip() == "":
            raise ValueError("permissions: an identity must be a non-empty text")
        if not isinstance(grant, Grant):
            raise TypeError(
                f"permissions[{identity!r}] must be a Grant, not {type(grant).__name__}"
            )
        graph = grant.graph
        if graph is True:
            calls = frozenset(GRAPH_METHODS)
        elif graph is False:
            calls = frozenset()
        else:
            if isinstance(graph, str):
                graph = (graph,)
            calls = frozenset(graph)
            unknown = sorted(c for c in calls if c not in GRAPH_METHODS)
            if unknown:
                raise ValueError(
                    f"permissions[{identity!r}]: unknown graph call {unknown[0]!r} "
                    f"(one of {', '.join(GRAPH_METHODS)})"
                )
        if not isinstance(grant.sql, bool):
            raise TypeError(f"permissions[{identity!r}].sql must be True or False")
        where = f"permissions[{identity!r}]"
        out[identity] = _Rights(
            tuple(zenoh.KeyExpr(k) for k in _key_list(grant.put, where + ".put", prefix)),
            _key_list(grant.receive, where + ".receive", prefix),
            calls,
            grant.sql,
        )
    return out


# ---- Zenoh's access control ----------------------------------------------------------

_LIVELINESS = ["liveliness_token", "declare_liveliness_subscriber", "liveliness_query"]


def access_control(rights: dict[str, _Rights], prefix: str) -> dict:
    """Zenoh access control that lets each named identity do only what its
    rights allow, and everything the link's own workings need."""
    rules = [
        # Declarations only say what a peer would like: data is gated below.
        _rule(
            "declare",
            ["declare_subscriber", "declare_queryable"],
            ["ingress", "egress"],
            [f"{prefix}/**", f"{prefix}/**/@adv/**"],
        ),
        _rule(
            "liveliness",
            _LIVELINESS[1:],
            ["ingress", "egress"],
            [f"{prefix}/**", f"{prefix}/**/@adv/**"],
        ),
        _rule(
            "links",
            ["liveliness_token"],
            ["ingress", "egress"],
            [f"{prefix}/link/**", f"{prefix}/**/@adv/**"],
        ),
        _rule("own-id", ["liveliness_token"], ["egress"], [f"{prefix}/id/**"]),
        # This link asking: history, and the queries of its own remotes.
        _rule("ask", ["query"], ["egress"], [f"{prefix}/**", f"{prefix}/**/@adv/**"]),
        _rule("answers", ["reply"], ["ingress"], [f"{prefix}/**", f"{prefix}/**/@adv/**"]),
        # Puts of named identities reach the link, which checks each sample.
        _rule("put", ["put", "delete"], ["ingress"], [f"{prefix}/route/**", f"{prefix}/topic/**"]),
        _rule("replies", ["reply"], ["egress"], [f"{prefix}/peer/**"]),
    ]
    subjects, policies = [], []
    for n, (identity, r) in enumerate(sorted(rights.items())):
        chunk = _keys.encode_chunk(identity)
        own = [
            _rule(f"id-{n}", ["liveliness_token"], ["ingress"], [f"{prefix}/id/{chunk}/**"]),
            _rule(
                f"ask-{n}",
                ["query"],
                ["ingress"],
                [
                    f"{prefix}/peer/*/graph/*/{CALLER_CHUNK}/{chunk}",
                    f"{prefix}/peer/*/sql/{CALLER_CHUNK}/{chunk}",
                ],
            ),
        ]
        if r.receive:
            history = [
                f"{prefix}/retained/*/{k[len(prefix) + 1 :]}"
                for k in r.receive
                if k.startswith(f"{prefix}/route/") or k == f"{prefix}/**"
            ]
            adv = [f"{k}/@adv/**" for k in r.receive]
            own.append(_rule(f"receive-{n}", ["put", "delete"], ["egress"], list(r.receive)))
            if history:
                own.append(_rule(f"history-{n}", ["query"], ["ingress"], history))
                own.append(_rule(f"history-reply-{n}", ["reply"], ["egress"], history))
            own.append(_rule(f"cache-{n}", ["query"], ["ingress"], adv))
            own.append(_rule(f"cache-reply-{n}", ["reply"], ["egress"], [*r.receive, *adv]))
        rules.extend(own)
        ids = [f"cn-{n}", f"user-{n}"]
        subjects.append({"id": ids[0], "cert_common_names": [identity]})
        subjects.append({"id": ids[1], "usernames": [identity]})
        policies.append(
            {
                "id": f"policy-{n}",
                "rules": [
                    "declare",
                    "liveliness",
                    "links",
                    "own-id",
                    "ask",
                    "answers",
                    "put",
                    "replies",
                    *(rule["id"] for rule in own),
                ],
                "subjects": ids,
            }
        )
    return {
        "enabled": True,
        "default_permission": "deny",
        "rules": rules,
        "subjects": subjects,
        "policies": policies,
    }


def _rule(rule_id: str, messages: list[str], flows: list[str], keys: list[str]) -> dict:
    return {
        "id": rule_id,
        "messages": messages,
        "flows": flows,
        "permission": "allow",
        "key_exprs": keys,
    }
