"""What the command line shows a person: a waiting line, tables that fit the
terminal, payloads kept by the peers, and errors as one line."""

from __future__ import annotations

import contextlib
import re
import shutil
import sys
import time

import zenoh

from tarnwick import show
from tarnwick.zenoh import _remote, _wire

# Where the Zenoh client names the Rust source line an error came from.
_RUST_PLACE = re.compile(r"\s+at\s+\S+\.rs:\d+\.?")
_NARROWEST = 4
# The least a last call is given when the budget is spent, so that it is still sent.
_LAST_CALL_S = 0.1


class Budget:
    """The time a command has: every wait and call takes what is left of it,
    so that the command ends within its --timeout."""

    def __init__(self, seconds: float):
        self.seconds = seconds
        self.end = time.monotonic() + seconds

    def over(self) -> bool:
        return time.monotonic() >= self.end

    def left(self) -> float:
        # Tenths, so that a message naming the wait reads "2.7 s".
        return max(_LAST_CALL_S, round(self.end - time.monotonic(), 1))


@contextlib.contextmanager
def waiting(text: str):
    """A line on stderr saying what the command waits for, gone when it is done;
    nothing when stderr is not a terminal, so that scripts and logs stay clean."""
    shown = sys.stderr.isatty()
    if shown:
        sys.stderr.write(f"\r{text} …")
        sys.stderr.flush()
    try:
        yield
    finally:
        if shown:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


def zenoh_error(error: zenoh.ZError) -> str:
    """A Zenoh error as one line, without the client's source paths."""
    text = _RUST_PLACE.sub("", str(error)).strip()
    return " ".join(text.split())


def cell(value) -> str:
    if isinstance(value, bytes | bytearray):
        return show.payload(value)
    return "NULL" if value is None else str(value)


def terminal_width() -> int | None:
    """Columns of the terminal stdout writes to; None when it is not one."""
    if not sys.stdout.isatty():
        return None
    return shutil.get_terminal_size().columns


def fit(widths: list[int], room: int | None) -> list[int]:
    """Column widths whose table, two spaces apart, fits in `room` columns:
    the widest column gives up a column at a time, down to a few."""
    widths = list(widths)
    if room is None:
        return widths
    while sum(widths) + 2 * (len(widths) - 1) > room:
        widest = max(range(len(widths)), key=widths.__getitem__)
        if widths[widest] <= _NARROWEST:
            break
        widths[widest] -= 1
    return widths


def table(headers, rows, out=None, width: int | None = None) -> None:
    out = out or sys.stdout
    rows = [[cell(c) for c in row] for row in rows]
    natural = [max([len(h)] + [len(r[i]) for r in rows]) for i, h in enumerate(headers)]
    widths = fit(natural, width if width is not None else terminal_width())

    def shown(cells):
        return "  ".join(
            (c if len(c) <= w else c[: w - 1] + "…").ljust(w)
            for c, w in zip(cells, widths, strict=True)
        ).rstrip()

    print(shown(headers), file=out)
    print("  ".join("-" * w for w in widths), file=out)
    for row in rows:
        print(shown(row), file=out)


def kept_payloads(link, peers: str, route_key: str, timeout: float) -> dict[tuple[str, int], bytes]:
    """The bodies the matching peers keep of an exported route, by (peer, seq):
    a graph's answers carry envelopes alone, and a link keeps the last samples
    it put of each route it exports. Returns once every peer has answered."""
    prefix = link.prefix
    key = f"{prefix}/retained/{_remote.peer_chunk(peers)}/{route_key[len(prefix) + 1 :]}"
    bodies = {}
    replies = link.session.get(key, consolidation=zenoh.ConsolidationMode.NONE, timeout=timeout)
    for reply in replies:
        sample = reply.ok
        if sample is None or sample.attachment is None:
            continue
        try:
            record = _wire.unpack_route(sample.attachment.to_bytes())
        except ValueError:
            continue
        bodies[record.link_id, record.seq] = sample.payload.to_bytes()
    return bodies
