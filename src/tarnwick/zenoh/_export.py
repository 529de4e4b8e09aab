"""How long a pump may spend putting, and what it does when that runs out.

A put with congestion control "block" waits while the way to a peer is
full: a peer that stopped reading (a stopped process, a cut network) would
hold the pump, and the loop that calls it, for as long as Zenoh lets a put
wait (5 s by default, then Zenoh gives the put up). A link's own session
lets one blocked put wait at most `send_wait_ms`, and a pump stops putting
once `SEND_BUDGET_S` have passed since it started: what it did not put stays
in the graph's export log for the next pump, or is counted in `export_lost`
when it leaves the log first; what it took from the log, packed, and did not
put (at most one chunk) is put first by the next pump. A pump therefore spends at most about
`SEND_BUDGET_S` plus `send_wait_ms` putting, whatever peers and networks do;
after a put that waited that long, pumps leave everything in the log for a
while (`Pacer`), so a peer that stays stopped costs one such wait a
`BACKOFF_S`, not one a pump.

A put that waited `send_wait_ms` in vain is given up by Zenoh: it is lost
for that peer, whose reader counts the gap. Below about 20 ms, a peer that
is only slow (a busy receiver on a loaded machine) was seen to lose samples
that way, so the default leaves ample room.
"""

from __future__ import annotations

import time

DEFAULT_SEND_WAIT_MS = 100
# A pump puts for this long at most, then leaves the rest in the export log.
SEND_BUDGET_S = 0.02
# Envelopes packed for putting at a time: the first chunk of a pump, then
# twice as many each time, up to the last.
FIRST_CHUNK = 16
LAST_CHUNK = 1024
# A put that waited this share of `send_wait_ms` met a peer that reads
# nothing; pumps then put nothing for BACKOFF_S. Well above what a busy
# machine's scheduling makes a put take, which would pause pumps for nothing.
BLOCKED_SHARE = 0.8
BACKOFF_S = 0.5


def check_send_wait(send_wait_ms) -> int:
    if isinstance(send_wait_ms, bool) or not isinstance(send_wait_ms, int) or send_wait_ms <= 0:
        raise ValueError("send_wait_ms must be a positive integer")
    return send_wait_ms


def block_wait_config(send_wait_ms: int) -> dict:
    """The part of a session's configuration that bounds a blocked put."""
    # Zenoh counts this wait in microseconds.
    return {"queue": {"congestion_control": {"block": {"wait_before_close": send_wait_ms * 1000}}}}


class Pacer:
    """Whether a link's pumps put now. A put that waited `blocked_s` (most
    of `send_wait_ms`) met a peer that reads nothing: every pump would meet
    it again and wait as long, so pumps put nothing for `BACKOFF_S`, then
    try again. Meanwhile what is stored waits in the export log."""

    __slots__ = ("resume_at", "blocked_s")

    def __init__(self, send_wait_ms: int):
        self.resume_at = 0.0
        self.blocked_s = send_wait_ms / 1000 * BLOCKED_SHARE

    def paused(self) -> bool:
        return self.resume_at > 0.0 and time.monotonic() < self.resume_at

    def note(self, slowest: float) -> bool:
        """Takes the slowest put of a run; True when pumps now pause."""
        blocked = slowest >= self.blocked_s
        self.resume_at = time.monotonic() + BACKOFF_S if blocked else 0.0
        return blocked
