"""Who is there: the liveliness tokens a link declares and reads.

A link declares `{prefix}/link/{id}`, a token per key it exports and
serves, and its session token (`_provenance`). Reading the others' tokens
keeps the peers and what they export, the sender table (`Owners`) and its
count of restarts, and asks a link that appears, or comes back, for the
history of the routes this link imports from it.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import zenoh

from tarnwick.zenoh import _keys, _provenance


@dataclass(frozen=True)
class Peer:
    """A live link seen through its liveliness token."""

    link_id: str
    exports: frozenset[str] = field(default_factory=frozenset)


def announce(link, key: str) -> None:
    if key in link._export_tokens:
        return
    link._export_tokens[key] = link._session.liveliness().declare_token(
        f"{link._prefix}/link/{link._link_chunk}/export/{_keys.encode_chunk(key)}"
    )


def pump(link, sample=None) -> None:
    """Takes `sample`, if given, then every other liveliness change."""
    receive = link._liveliness.try_recv
    if sample is None:
        sample = receive()
    while sample is not None:
        _note(link, sample)
        sample = receive()


def _note(link, sample) -> None:
    chunks = str(sample.key_expr)[len(link._prefix) + len("/link/") :].split("/")
    session = len(chunks) == 4 and chunks[1] == _provenance.SESSION_CHUNK
    # Only the layouts links declare: any other token, which a raw peer may
    # declare under a live link's id, says nothing of that link.
    if not (len(chunks) == 1 or session or (len(chunks) == 3 and chunks[1] == "export")):
        return
    try:
        peer = _keys.decode_chunk(chunks[0])
        export = _keys.decode_chunk(chunks[2]) if len(chunks) == 3 else None
    except ValueError:
        return
    if peer == link._link_id:
        return
    up = sample.kind == zenoh.SampleKind.PUT
    if session:
        _note_session(link, peer, chunks[2], chunks[3], up)
        return
    owners, peers = link._owners, link._peers
    if export is None:
        if up:
            owners.link_up(peer)
        else:
            owners.link_down(peer)
    if up:
        exports = peers.setdefault(peer, set())
        if export is not None and export not in exports:
            exports.add(export)
            link._ask_history_of(chunks[0], export)
    elif export is None:
        peers.pop(peer, None)
    elif peer in peers:
        peers[peer].discard(export)


def _note_session(link, peer: str, session: str, incarnation: str, up: bool) -> None:
    try:
        number = int(incarnation, 16)
    except ValueError:
        return
    if up:
        link._owners.session_up(peer, session, number)
        link._stats["restarts"] = link._owners.restarts
    else:
        link._owners.session_down(peer, number)


def peers(link) -> dict[str, Peer]:
    pump(link)
    return {peer: Peer(peer, frozenset(exports)) for peer, exports in sorted(link._peers.items())}
