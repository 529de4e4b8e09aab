"""Who may send as which link, and where each stream of samples stands.

A link declares, beside its token `{prefix}/link/{link id}`, a token
`{prefix}/link/{link id}/session/{session id}/{incarnation}`: the Zenoh
session it runs on and an incarnation drawn anew for every link made. An
importer takes a sample that names a link only from the session holding
that link's token for the incarnation the sample names. Reading who sent a
sample costs more than the rest of its import, so a link also draws a seal,
which it names nowhere but in its samples: once a sample carrying it came
from the right session, later samples carrying it are taken without asking
(a peer that can read the seal, by receiving the link's samples, can copy
its session id as well); any other sample is asked. Zenoh carries the
sending session's id with a sample (its source info) and with a query's
answer (its replier id), but checks neither against the transport it came
on: a peer can name another session. So on plain TCP the check stops
samples sent in another link's name by a peer that does not also copy that
link's session id (a process started twice under one link id, a raw peer
naming a link it saw), and is no defence against one that does; only
authenticated transports with permissions on who may put keep such a peer
out.

The same module keeps a stream's place (a route's, in the graph, by the
same rule): a sample numbered past the last one by more than the window,
beyond what its sender says it left out, is refused, and taken as the
stream's new place only when the stream's next sample goes on from it. The
numbers a stream passes over stay open: one that comes later is taken once,
so no sample, however numbered, makes the true sender's next ones
duplicates.
"""

from __future__ import annotations

from collections import deque

import zenoh

# Kept equal to the graph's (py_import_streams.hpp).
SEQUENCE_WINDOW = 1 << 16
MAX_SEQ_RANGES = 8
# How many departed incarnations stay known, so that samples they sent
# before they went are still taken; past this, the oldest is forgotten with
# the place of its streams.
MAX_DEPARTED = 256
# Pairs found held by nobody are remembered, to refuse their next samples
# without looking again, up to this many.
MAX_UNKNOWN = 4096

SESSION_CHUNK = "session"


def session_token_key(prefix: str, link_chunk: str, session: zenoh.Session, incarnation: int):
    return f"{prefix}/link/{link_chunk}/{SESSION_CHUNK}/{session.zid()}/{incarnation:016x}"


def sample_origin(sample):
    """The id of the session a sample says it comes from, or None."""
    info = sample.source_info
    return None if info is None else info.source_id.zid


def reply_origin(reply):
    """The id of the session that answered a query, or None."""
    replier = reply.replier_id
    return None if replier is None else replier.zid


class Owners:
    """(link id, incarnation) -> (the session that holds it, the seal learnt
    or None): the session's id is the text of its token until a sample from
    it is seen, then Zenoh's id object. None for a link of layout version 1,
    which names no session; False when none holds it. The graph reads and
    learns into the same table (`_import_batch`)."""

    def __init__(self, forget_stream):
        self.table: dict[tuple[str, int], object] = {}
        self._live: dict[str, set[int]] = {}  # incarnations of each link with a token
        self._newest: dict[str, int] = {}  # the last incarnation seen of each link
        self._departed: deque[tuple[str, int]] = deque()
        self._forget_stream = forget_stream
        self.restarts = 0

    def link_up(self, link: str) -> None:
        """A link's main token: a link that declares no session token reads
        as one of layout version 1."""
        if not self._live.get(link):
            self.table[(link, 0)] = None

    def link_down(self, link: str) -> None:
        if self.table.get((link, 0), False) is None:
            self._depart((link, 0))

    def session_up(self, link: str, session: str, incarnation: int) -> None:
        if self.table.get((link, 0), False) is None:
            del self.table[(link, 0)]
        live = self._live.setdefault(link, set())
        live.add(incarnation)
        newest = self._newest.get(link)
        if newest is not None and newest != incarnation:
            self.restarts += 1
        if len(self._newest) >= MAX_UNKNOWN and link not in self._newest:
            self._newest.clear()
        self._newest[link] = incarnation
        known = self.table.get((link, incarnation))
        if not (isinstance(known, tuple) and str(known[0]) == session):
            self.table[(link, incarnation)] = (session, None)

    def session_down(self, link: str, incarnation: int) -> None:
        live = self._live.get(link)
        if live is not None:
            live.discard(incarnation)
            if not live:
                del self._live[link]
        if (link, incarnation) in self.table:
            self._depart((link, incarnation))

    def refuse_unknown(self, link: str, incarnation: int) -> None:
        """No token names this pair: its samples are refused until one does."""
        if len(self.table) >= MAX_UNKNOWN:
            for pair in [p for p, owner in self.table.items() if owner is False]:
                del self.table[pair]
        self.table.setdefault((link, incarnation), False)

    def _depart(self, pair: tuple[str, int]) -> None:
        self._departed.append(pair)
        while len(self._departed) > MAX_DEPARTED:
            gone = self._departed.popleft()
            link, incarnation = gone
            if incarnation in self._live.get(link, ()):
                continue
            if gone in self._departed:
                continue
            self.table.pop(gone, None)
            self._forget_stream(gone)

    def fault(self, link: str, incarnation: int, seal: int, origin) -> str | None:
        """Why a sample carrying `seal` may not write as link `link` in
        `incarnation`; None when it may. `origin()` reads who sent it, when
        that must be known. The graph words its refusals alike."""
        pair = (link, incarnation)
        named = (
            f"link '{link}'"
            if incarnation == 0
            else f"link '{link}' incarnation {incarnation:016x}"
        )
        owner = self.table.get(pair, False)
        if owner is False:
            return f"sample names {named}, which no live link holds"
        if owner is None:
            return None
        session, learnt = owner
        if learnt == seal:
            return None
        sender = origin()
        if sender is not None:
            if isinstance(session, str) and not isinstance(sender, str):
                same = str(sender) == session
            else:
                same = sender == session
            if same:
                if learnt is None:
                    self.table[pair] = (sender, seal)
                return None
        sender = "a session that does not name itself" if sender is None else f"session {sender}"
        return f"sample from {sender} names {named}, which session {session} holds"


def sequence_step(last_seq: dict, stream, seq: int, skipped: int = 0) -> tuple[str, int]:
    """("take" | "duplicate" | "ahead", change in the count of missing
    numbers) for sample `seq` of `stream`, whose state `last_seq` keeps as
    the graph keeps a route's: the last number, or (last, ahead or None,
    lo, hi, counted_from, ...) while numbers passed over stay open."""
    state = last_seq.get(stream)
    if state is None:
        last_seq[stream] = seq
        return "take", 0
    if isinstance(state, int):
        last, ahead, ranges = state, None, []
    else:
        last, ahead = state[0], state[1]
        ranges = [list(state[i : i + 3]) for i in range(2, len(state), 3)]
    gaps = 0
    if seq <= last:
        for i, (lo, hi, counted_from) in enumerate(ranges):
            if lo <= seq <= hi:
                gaps = -1 if seq >= counted_from else 0
                if seq == lo:
                    ranges[i][0] = seq + 1
                    if seq + 1 > hi:
                        del ranges[i]
                else:
                    ranges[i][1] = seq - 1
                    _add_range(ranges, seq + 1, hi, counted_from)
                last_seq[stream] = _state(last, ahead, ranges)
                return "take", gaps
        return "duplicate", 0
    expected = last + 1 + skipped
    undeclared = max(0, seq - expected)
    if undeclared > SEQUENCE_WINDOW:
        if ahead is None or seq <= ahead or seq - (ahead + 1 + skipped) > SEQUENCE_WINDOW:
            last_seq[stream] = _state(last, seq, ranges)
            return "ahead", 0
        # The stream went on from where it jumped to: what it passed over is
        # missing now, like any other gap.
    gaps = undeclared
    _add_range(ranges, last + 1, seq - 1, min(expected, seq))
    last_seq[stream] = _state(seq, None, ranges)
    return "take", gaps


def _add_range(ranges: list, lo: int, hi: int, counted_from: int) -> None:
    if lo > hi:
        return
    if len(ranges) >= MAX_SEQ_RANGES:
        ranges.remove(min(ranges, key=lambda r: r[0]))
    ranges.append([lo, hi, counted_from])


def _state(last: int, ahead: int | None, ranges: list):
    if ahead is None and not ranges:
        return last
    return (last, ahead, *(x for r in ranges for x in r))
