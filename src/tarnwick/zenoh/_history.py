"""History of routes: what late joiners and links that come back get.

An exporting link keeps each route's last samples put (`_kept`) and
answers history queries for them on a helper thread of its own, at
`{prefix}/retained/{link}/{route key}`; an importer asks there (`_imports`)
and writes the answers before what came live meanwhile.
"""

from __future__ import annotations

import zenoh

from tarnwick.zenoh import _wait

# A route without a history limit still keeps a bounded history for late
# joiners.
MAX_CACHE_SAMPLES = 1024


def history_size(limit: int | None) -> int:
    """How many samples late joiners get of a key with this history limit."""
    return MAX_CACHE_SAMPLES if limit is None else min(limit, MAX_CACHE_SAMPLES)


def retained_key(prefix: str, key: str, link_chunk: str) -> str:
    """Where `link_chunk`'s link answers with the history of the routes
    `key` (a route key or pattern) covers."""
    return f"{prefix}/retained/{link_chunk}/{key[len(prefix) + 1 :]}"


def retained_route_key(prefix: str, key: str) -> str | None:
    """The route key or pattern a key made by `retained_key` names; None
    when `key` is not one."""
    rest = key[len(prefix) + 1 :].split("/", 2)
    return f"{prefix}/{rest[2]}" if len(rest) == 3 else None


def serve(link) -> None:
    if link._retained is None:
        link._retained = link._session.declare_queryable(
            retained_key(link._prefix, f"{link._prefix}/**", link._link_chunk),
            zenoh.handlers.FifoChannel(256),
        )
        link._answerer = _wait.Answerer(link._retained, lambda query: answer(link, query))


def answer(link, query) -> None:
    """Answers a history query on the answerer's thread, from what the
    outlets kept: it touches no graph or bus, so no call of the user's
    can find one borrowed, and an exporter that does not pump still
    answers. What the link puts later reaches the asker live."""
    try:
        route_key = retained_route_key(link._prefix, str(query.key_expr))
        if link._closed or route_key is None:
            return
        asked = zenoh.KeyExpr(route_key)
        # Copies taken at once, with the interpreter lock held: the
        # pump's thread adds to them meanwhile.
        unpacked: dict = {}
        for export in list(link._graph_exports):
            for outlet in list(export.outlets.values()):
                history = None if outlet is None else outlet.history
                if history is None or not asked.intersects(outlet.key):
                    continue
                key = retained_key(link._prefix, outlet.key, link._link_chunk)
                for payload, attachment in history.envelopes(unpacked):
                    query.reply(key, payload, attachment=attachment)
    except zenoh.ZError:
        pass  # a malformed query, or the session closing: nothing to answer
