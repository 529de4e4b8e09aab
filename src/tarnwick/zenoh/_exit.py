"""Links still open when the interpreter exits are closed first.

A link's helper threads block in Zenoh's channels with the interpreter lock
released. Left open, they wake while the interpreter is being torn down,
when a thread that asks for the lock is ended in place; unwinding Zenoh's
frames that way aborts the process ("FATAL: exception not rethrown"), and a
session left open keeps its threads and callbacks going. Closing every open
link at exit ends those threads while the interpreter still runs them
normally. The hook is registered after Zenoh is imported, so it runs
before anything Zenoh itself does at exit.
"""

from __future__ import annotations

import atexit
import weakref

_open: weakref.WeakSet = weakref.WeakSet()


def opened(link) -> None:
    _open.add(link)


def closed(link) -> None:
    _open.discard(link)


@atexit.register
def _close_open_links() -> None:
    # Newest first: a link made on another's session closes before it.
    for link in sorted(_open, key=lambda link: link._opened_at, reverse=True):
        try:
            link.close()
        except Exception:  # noqa: BLE001 - one link that fails must not keep the others open
            pass
