"""Graph queries answered whether the loop pumps or not.

A remote `latest` that waits for the serving loop's next pump costs a
wake-up of that loop on top of Zenoh's own round trip, and nothing at all
is answered while the loop does something else. A graph call holds the
interpreter lock from start to end, so a call on another thread meets
none of the loop's own calls half done, and answers as a local call made
at that moment would. So the graph's queries are answered by whoever is
there first, under one lock, with the serving rules of `_serve` (the same
permission checks, byte bounds, per-querier queues and "busy" refusals,
budget and share of the time):

- a loop that pumps answers them in its pump, as before: a thread of its
  own would wait for the interpreter lock the busy loop holds, up to the
  interpreter's switch interval (milliseconds) a query;
- a helper thread blocks in the channel while the loop is parked in a
  waiting pump (it then answers with one wake-up and no lock to wait for),
  or has not pumped for `FRESH_S`; otherwise it naps, and leaves the
  channel to the pump. What it takes when the loop has just come back is
  answered late, not lost.

SQL stays with the pump (`_serve`): a query releases the interpreter lock
while it runs, and the user's own calls on the store would then find it
borrowed.
"""

from __future__ import annotations

import threading
import time

import zenoh

from tarnwick.zenoh import _serve, _wait

# Bounds a close's wait for the thread (a round lasts one budget).
_JOIN_S = 2.0
# A loop that pumped this recently is pumping: the thread naps that long.
FRESH_S = 2e-3
# While the thread rests, it still takes in what waits this often.
INTAKE_EVERY_S = 0.02


class PointReads:
    """The graph a link serves, and the thread that answers for it."""

    def __init__(self, link):
        self._link = link
        self.server = _serve.Server(link)
        self._thread: threading.Thread | None = None
        self._closing = threading.Event()
        # Set when the loop parks: a thread napping behind a loop that has
        # just pumped then takes the channel at once, not after its nap.
        self._parked = threading.Event()
        # Held by whoever answers: the pump or the thread.
        self._lock = threading.Lock()

    def serve_graph(self, graph, max_reply_bytes, query_budget) -> str:
        key = self.server.serve_graph(graph, max_reply_bytes, query_budget)
        (kind, queryable) = self.server.queryables[0]
        self._thread = threading.Thread(
            target=self._run,
            args=(kind, queryable.handler.recv, queryable.try_recv),
            name="tarnwick.zenoh reads",
            daemon=True,
        )
        self._thread.start()
        return key

    def pump(self, budget: int) -> int:
        """Answers in the loop's pump what waits; returns how many."""
        if not self.server.queryables:
            return 0
        with self._lock:
            return self.server.pump(budget)

    def _pumping(self) -> bool:
        link = self._link
        return link._server.parked is None and time.monotonic() - link._pumped_at < FRESH_S

    def _run(self, kind: str, recv, try_recv) -> None:
        server, closing, lock = self.server, self._closing, self._lock
        budget = self._link._max_per_pump
        # After an answer the thread looks again for a while before it
        # blocks, as a waiting pump does (`_wait.SPIN_S`): a caller that
        # asks again within a round trip is answered without a wake-up.
        looking_until = 0.0
        while not closing.is_set():
            if self._pumping():
                self._parked.wait(FRESH_S)
                self._parked.clear()
                continue
            query = None
            if server.queues:
                # Only a pump earns the time back; one that may not answer
                # yet still takes in, and a flood is told "busy" meanwhile
                # instead of filling Zenoh's channel, which holds up the
                # session's other traffic once full.
                resting = server.resting()
                if resting > 0 and closing.wait(min(resting, INTAKE_EVERY_S)):
                    return
            else:
                try:
                    query = _wait.receive(recv, try_recv, looking_until, closing.is_set)
                except zenoh.ZError:
                    return  # the queryable was undeclared
                if closing.is_set():
                    query.drop()
                    return
            with lock:
                if query is not None:
                    server.take_in(kind, query)
                if self._pumping():
                    continue  # the loop came back: its own pump answers
                try:
                    server.pump(budget)
                except zenoh.ZError:
                    return  # closed while taking in
            looking_until = time.monotonic() + _wait.SPIN_S

    def loop_parked(self) -> None:
        """The loop's pump parks: graph queries are the thread's now."""
        self._parked.set()

    def loop_unparked(self) -> None:
        """The loop's pump returns: the thread leaves what comes next to
        the loop's own pumps (an answer it is giving goes on, under the
        lock the pumps take too)."""
        self._link._pumped_at = time.monotonic()

    def close(self) -> None:
        self._closing.set()
        self._parked.set()
        for _, queryable in self.server.queryables:
            try:
                queryable.undeclare()
            except zenoh.ZError:
                pass
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(_JOIN_S)
        self.server.close()
