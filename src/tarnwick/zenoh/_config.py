"""The configuration of a session a link opens itself.

Only the endpoints given are used: a link never finds peers by scouting, so
it never joins a multicast group or a stranger's network by default.
"""

from __future__ import annotations

import json

import zenoh

from tarnwick.zenoh import _export

DEFAULT_LEASE_MS = 2000


def peer_config(
    listen=(),
    connect=(),
    lease_ms: int | None = DEFAULT_LEASE_MS,
    send_wait_ms: int = _export.DEFAULT_SEND_WAIT_MS,
) -> zenoh.Config:
    """A peer configuration that only uses the given endpoints: multicast
    and gossip scouting are off, so it never finds peers by itself. A put
    blocked by a peer that reads nothing waits at most `send_wait_ms`."""
    listen = endpoints(listen, "listen")
    connect = endpoints(connect, "connect")
    tx = {**_export.block_wait_config(_export.check_send_wait(send_wait_ms))}
    if not listen and not connect:
        raise ValueError("a link needs at least one listen or connect endpoint")
    config: dict = {
        "mode": "peer",
        "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
        "listen": {"endpoints": listen},
        "connect": {"endpoints": connect},
        "transport": {"link": {"tx": tx}},
    }
    if lease_ms is not None:
        if isinstance(lease_ms, bool) or not isinstance(lease_ms, int) or lease_ms <= 0:
            raise ValueError("lease_ms must be a positive integer or None")
        tx.update(lease=lease_ms, keep_alive=4)
    return zenoh.Config.from_json5(json.dumps(config))


def endpoints(value, name: str) -> list[str]:
    if isinstance(value, str):
        value = [value]
    out = list(value)
    for endpoint in out:
        if not isinstance(endpoint, str) or "/" not in endpoint:
            raise ValueError(f"{name} endpoints must be texts such as 'tcp/127.0.0.1:7447'")
    return out
