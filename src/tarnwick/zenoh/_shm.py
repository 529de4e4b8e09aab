"""Putting large payloads from a pool of Zenoh's shared memory.

Zenoh's Python client takes a payload only as `bytes`, `bytearray`, `str`
or a buffer of its own shared memory: a `memoryview` or any other object
with the buffer protocol is refused, and a `bytes` is copied into a buffer
of Zenoh's own at every put. Between two processes of one host, Zenoh then
copies that buffer once more into a pool of shared memory of its session
(16 MiB by default, so a payload of about that size or more goes over the
socket instead, in fragments the receiver joins again).

A link made with ``shared_memory=N`` keeps a pool of N bytes of its own and
copies each payload of at least `MIN_BYTES` (4 MiB) into a buffer of it, which the
put hands over without another copy: a receiver on the same host maps it,
and a receiver elsewhere (or one whose session has shared memory off) gets
the bytes over the network as usual. A pool that is full (its buffers are
still held by slow receivers) never holds the pump up: that payload goes as
a plain put, counted in `shared_memory_fallbacks`; so does every payload
when the pool cannot be made (no shared memory on the host), logged when
the link is made.

It is a choice, not the default: the pool is memory of the host that
stays taken while the link lives, and the client marks its shared-memory
interface as unstable.
"""

from __future__ import annotations

import json

import zenoh

# Below this, Zenoh's own pool (16 MiB a session) already carries a plain
# put between processes of one host, and a buffer of ours cost the sender
# more (64 KiB: 31 us a put against 18 us) or gained nothing (1 MiB); from
# 4 MiB on it gained, most where Zenoh's pool no longer fits the payload.
MIN_BYTES = 4 << 20


def check_size(shared_memory) -> int:
    if (
        isinstance(shared_memory, bool)
        or not isinstance(shared_memory, int)
        or not (shared_memory == 0 or shared_memory >= MIN_BYTES)
    ):
        raise ValueError(
            f"shared_memory must be 0 (off) or a pool size of at least {MIN_BYTES} bytes"
        )
    return shared_memory


def _open_provider(size: int):
    import zenoh.shm as shm

    return shm.ShmProvider.default_backend(size), shm.GarbageCollect()


class Pool:
    """One link's pool. Made with the link: making it took 0.5-1.1 ms a
    MiB here, which inside a pump would read as a put held up by a peer."""

    __slots__ = ("size", "_provider", "_policy", "_stats")

    def __init__(self, size: int, stats: dict, warn):
        self.size = size
        self._stats = stats
        try:
            self._provider, self._policy = _open_provider(size)
        except Exception:  # whatever the client raises, puts go on plainly
            self._provider = self._policy = None
            warn(
                f"a shared memory pool of {size} bytes could not be made: payloads are put plainly"
            )

    def shared_put(self, put):
        """`put` (a publisher's, with its keyword arguments bound) that
        puts a large payload from a buffer of the pool when it can."""

        def put_shared(payload, attachment=None):
            if len(payload) >= MIN_BYTES:
                payload = self._buffer(payload)
            put(payload, attachment=attachment)

        return put_shared

    def close(self) -> None:
        """Gives the pool back; buffers still on their way stay readable
        (Zenoh keeps what they lie in until their receivers drop them)."""
        self._provider = None

    def _buffer(self, payload):
        """A buffer of the pool holding `payload`, or `payload` itself."""
        if self._provider is None or len(payload) > self.size:
            self._stats["shared_memory_fallbacks"] += 1
            return payload
        try:
            buffer = self._provider.alloc(len(payload), self._policy)
        except zenoh.ZError:
            # Every buffer is still held by a receiver.
            self._stats["shared_memory_fallbacks"] += 1
            return payload
        buffer[0 : len(payload)] = payload
        self._stats["shared_memory_puts"] += 1
        return buffer


def warner(link):
    def warn(message: str) -> None:
        link.observability.record_log(
            "WARN",
            "tarnwick.zenoh",
            message,
            attributes_json=json.dumps({"link": link._link_id}),
        )

    return warn
