"""Graph queries answered off the pump, on a helper thread of the link's.

A remote `latest` that waits for the serving loop's next pump costs a
wake-up of that loop on top of Zenoh's own round trip, and nothing at all
is answered while the loop does something else. A graph call holds the
interpreter lock from start to end, so a call on another thread meets
none of the loop's own calls half done, and answers as a local call made
at that moment would. So the graph's queryable has a thread that blocks in
its channel and answers what comes with the serving rules of `_serve`:
the same permission checks, byte bounds, per-querier queues and "busy"
refusals, the same budget per round, and the same share of the time over
many rounds (here of the wall clock: the thread rests, off the interpreter
lock, until an overspent share is repaid, while what comes meanwhile waits
in Zenoh's channel). SQL stays with the pump: a query releases the
interpreter lock while it runs, and the user's own calls on the store
would then find it borrowed.
"""

from __future__ import annotations

import threading

import zenoh

from tarnwick.zenoh import _serve

# Bounds a close's wait for the thread (a round lasts one budget).
_JOIN_S = 2.0


class PointReads:
    """The graph a link serves, and the thread that answers for it."""

    def __init__(self, link):
        self._link = link
        self.server = _serve.Server(link)
        self._thread: threading.Thread | None = None
        self._closing = threading.Event()

    def serve_graph(self, graph, max_reply_bytes, query_budget) -> str:
        key = self.server.serve_graph(graph, max_reply_bytes, query_budget)
        (kind, queryable) = self.server.queryables[0]
        self._thread = threading.Thread(
            target=self._run,
            args=(kind, queryable.handler.recv),
            name="tarnwick.zenoh reads",
            daemon=True,
        )
        self._thread.start()
        return key

    def _run(self, kind: str, recv) -> None:
        server, closing = self.server, self._closing
        budget = self._link._max_per_pump
        while not closing.is_set():
            if server.queues:
                resting = server.resting()
                if resting > 0 and closing.wait(resting):
                    return
            else:
                try:
                    query = recv()
                except zenoh.ZError:
                    return  # the queryable was undeclared
                if closing.is_set():
                    query.drop()
                    return
                server.take_in(kind, query)
            try:
                server.pump(budget)
            except zenoh.ZError:
                return  # closed while taking in

    def close(self) -> None:
        self._closing.set()
        for _, queryable in self.server.queryables:
            try:
                queryable.undeclare()
            except zenoh.ZError:
                pass
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(_JOIN_S)
        self.server.close()
