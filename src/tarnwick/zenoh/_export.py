"""How long a pump may spend putting, and what it does when that runs out.

A put with congestion control "block" waits while the way to a peer is
full: a peer that stopped reading (a stopped process, a cut network) would
hold the pump, and the loop that calls it, for as long as Zenoh lets a put
wait (5 s by default, then Zenoh gives the put up). A link's own session
lets one blocked put wait at most `send_wait_ms`, and a pump stops putting
once `SEND_BUDGET_S` have passed since it started: what it did not put stays
in the graph's export log for the next pump, or is counted in `export_lost`
when it leaves the log first. A pump therefore spends at most about
`SEND_BUDGET_S` plus `send_wait_ms` putting, whatever peers and networks do.

A put that waited `send_wait_ms` in vain is given up by Zenoh: it is lost
for that peer, whose reader counts the gap. Below about 20 ms, a peer that
is only slow (a busy receiver on a loaded machine) was seen to lose samples
that way, so the default leaves ample room.
"""

from __future__ import annotations

import time

DEFAULT_SEND_WAIT_MS = 100
# A pump puts for this long at most, then leaves the rest in the export log.
SEND_BUDGET_S = 0.005


def check_send_wait(send_wait_ms) -> int:
    if isinstance(send_wait_ms, bool) or not isinstance(send_wait_ms, int) or send_wait_ms <= 0:
        raise ValueError("send_wait_ms must be a positive integer")
    return send_wait_ms


def block_wait_config(send_wait_ms: int) -> dict:
    """The part of a session's configuration that bounds a blocked put."""
    # Zenoh counts this wait in microseconds.
    return {"queue": {"congestion_control": {"block": {"wait_before_close": send_wait_ms * 1000}}}}


def put_in_time(put, payloads, attachments, deadline: float, clock=time.monotonic) -> int:
    """Puts `payloads` with their `attachments`, in order, until `deadline`
    (of `clock`) has passed; returns how many went out, at least one."""
    n = 0
    for payload, attachment in zip(payloads, attachments, strict=True):
        put(payload, attachment=attachment)
        n += 1
        if clock() > deadline:
            break
    return n
