"""Waiting for what arrives on a link's Zenoh channels without spinning.

A channel's `recv()` blocks with the interpreter lock released, but it has
no time-out, and a link has several channels. So a pump that was asked to
wait arms one watcher per channel: a helper thread that blocks in that
channel's `recv()` and hands the one item it took back to the pump, which
reads it before anything else of that channel, so nothing changes order. A
watcher touches nothing but its channel (never a graph or a bus), and holds
its channel's lock from before `recv()` until the item is handed over: a
pump that finds the lock taken knows the channel is empty and skips it.
Watchers start on the first wait; a link that is never asked to wait has
none.

Waking a parked thread costs about as much here as a sample's whole trip
between two processes, so the pump first pumps again for a short while
(`SPIN_S`, yielding the processor between pumps) and parks only when
nothing came by then: a stream, or an answer within a round trip, is taken
without any hand-over. The hand-overs are plain locks used as binary
semaphores: a condition variable costs tens of microseconds more.

A watcher may also stand in for a parked pump (`stand_in`): it then answers
what it took on its own thread, while the pump cannot return to the loop,
and hands over only what is left, which saves the second wake-up. After
standing in it looks in its channel again for `SPIN_S` before it blocks.
"""

from __future__ import annotations

import os
import threading
import time
from itertools import chain, islice

import zenoh

# A watcher still in `recv()` after its link closed ends as soon as the
# closing undeclares its entity; this bounds how long the close waits.
_JOIN_S = 2.0
# How long a waiting pump pumps again before it parks: a few round trips
# between two processes on one host.
SPIN_S = 0.5e-3


def receive(recv, try_recv, looking_until: float, stopping):
    """The next item of a channel: looked for without blocking, yielding
    the processor in between, until `looking_until` (a monotonic time) or
    until `stopping()`; then waited for."""
    while time.monotonic() < looking_until and not stopping():
        item = try_recv()
        if item is not None:
            return item
        os.sched_yield()
    return recv()


def _signal(lock: threading.Lock) -> None:
    """Releases a lock used as a binary semaphore; one already released
    stays so."""
    try:
        lock.release()
    except RuntimeError:
        pass


class Watcher:
    """One channel's helper thread and the item it took."""

    __slots__ = (
        "busy",
        "held",
        "_recv",
        "_try_recv",
        "_go",
        "_armed",
        "_ready",
        "_thread",
        "_stopping",
        "_stand_in",
    )

    def __init__(self, handler, ready: threading.Lock, stand_in=None):
        # Whoever reads the channel holds `busy`: the pump while it drains,
        # the watcher while it blocks in `recv()` and stores what it got.
        self.busy = threading.Lock()
        self.held = None
        self._recv = handler.recv
        self._try_recv = handler.try_recv
        self._go = threading.Lock()
        self._go.acquire()
        self._armed = False
        self._ready = ready
        self._thread: threading.Thread | None = None
        self._stopping = False
        # Called once the item is stored: True when it was used up in the
        # pump's place, and the watcher watches on without a new arming.
        self._stand_in = stand_in

    def arm(self) -> None:
        """Lets the watcher take the channel's next item (once)."""
        if self._armed:
            return
        if self._thread is None:
            self._thread = threading.Thread(
                target=self._run, name="tarnwick.zenoh watcher", daemon=True
            )
            self._thread.start()
        self._armed = True
        _signal(self._go)

    def take(self):
        """The item the watcher took, once; call it holding `busy`."""
        item, self.held = self.held, None
        return item

    def _run(self) -> None:
        go, busy = self._go, self.busy
        # After standing in, the watcher looks again for a while before it
        # blocks, as a waiting pump does: a caller that asks again within
        # a round trip is answered without a wake-up.
        looking_until = 0.0
        while True:
            go.acquire()
            if self._stopping:
                return
            with busy:
                if self.held is None:
                    try:
                        self.held = receive(
                            self._recv, self._try_recv, looking_until, self._is_stopping
                        )
                    except zenoh.ZError:
                        return  # the entity was undeclared: the channel is closed
                # Before a pump can read the item: a wait after that read
                # must arm the watcher again.
                self._armed = False
            if self._stand_in is not None and self._stand_in():
                self._armed = True
                _signal(go)
                looking_until = time.monotonic() + SPIN_S
                continue
            looking_until = 0.0
            _signal(self._ready)

    def _is_stopping(self) -> bool:
        return self._stopping

    def stop(self) -> None:
        """Ends the thread; its channel must be closed already."""
        self._stopping = True
        _signal(self._go)
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(_JOIN_S)


def drain(watcher: Watcher | None, receive, use, budget: int):
    """`use(items)`, where `items` yields at most `budget` items of a channel:
    the one its watcher took, then what `receive()` gives until it gives
    None. Returns what `use` returns, or 0 while the watcher waits in the
    channel (then the channel is empty)."""
    # An empty channel, the common case of a loop that pumps often, costs
    # one receive and nothing else.
    if watcher is None:
        first = receive()
        if first is None:
            return 0
        return use(islice(chain((first,), iter(receive, None)), budget))
    if not watcher.busy.acquire(blocking=False):
        return 0
    try:
        first = watcher.take()
        if first is None:
            first = receive()
            if first is None:
                return 0
        return use(islice(chain((first,), iter(receive, None)), budget))
    finally:
        watcher.busy.release()


class Answerer:
    """A helper thread that answers a queryable's queries with `answer` as
    they come, so that neither Zenoh's own threads nor one of Python's that
    the interpreter waits for at exit ever runs link code."""

    __slots__ = ("_thread",)

    def __init__(self, queryable, answer):
        self._thread = threading.Thread(
            target=self._run,
            args=(queryable.handler.recv, answer),
            name="tarnwick.zenoh answerer",
            daemon=True,
        )
        self._thread.start()

    @staticmethod
    def _run(recv, answer) -> None:
        while True:
            try:
                query = recv()
            except zenoh.ZError:
                return  # the queryable was undeclared
            with query:  # leaving it finishes the query for the asker
                answer(query)

    def stop(self) -> None:
        """Ends the thread; its queryable must be undeclared already."""
        if self._thread is not threading.current_thread():
            self._thread.join(_JOIN_S)


class Waiting:
    """The watchers of one link and the lock its pump waits on."""

    __slots__ = ("ready", "watchers", "closed", "nudged")

    def __init__(self):
        # Released by a watcher that took an item, or by a close.
        self.ready = threading.Lock()
        self.ready.acquire()
        self.watchers: list[Watcher] = []
        self.closed = False
        # Set when a stand-in left work the pump must see, with no item held.
        self.nudged = False

    def watcher(self, handler, stand_in=None) -> Watcher:
        watcher = Watcher(handler, self.ready, stand_in)
        self.watchers.append(watcher)
        return watcher

    def wait(self, timeout: float) -> bool:
        """Blocks until a watcher holds an item, the link closes, or
        `timeout` seconds pass; True when there is something to read."""
        watchers = self.watchers
        deadline = time.monotonic() + timeout
        for watcher in watchers:
            watcher.arm()
        while True:
            if self.closed:
                return False
            if self.nudged or any(w.held is not None for w in watchers):
                self.nudged = False
                return True
            left = deadline - time.monotonic()
            # A release left from an item a pump already read wakes this
            # early: the loop looks again and waits for the rest.
            if left <= 0 or not self.ready.acquire(timeout=left):
                return (
                    self.nudged or any(w.held is not None for w in watchers)
                ) and not self.closed

    def nudge(self) -> None:
        """Ends a wait as an item would."""
        self.nudged = True
        _signal(self.ready)

    def close(self) -> None:
        """Wakes a pump that waits; call it after the channels are closed."""
        self.closed = True
        _signal(self.ready)
        for watcher in self.watchers:
            watcher.stop()
