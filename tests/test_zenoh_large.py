"""Large payloads between two processes: byte-exact with their envelopes,
put plainly or from a pool of Zenoh's shared memory, and put plainly
whenever the pool cannot serve."""

import hashlib
import time

import pytest

import tarnwick as tw

zenoh = pytest.importorskip("zenoh")
from zenoh_support import connected_session, endpoint, listening_peer, route, wait_until  # noqa: E402

from tarnwick.zenoh import CROSSED_TAINT, Link, _imports, _shm, peer_config  # noqa: E402

MIB = 1 << 20

SETUP = """
import hashlib, os, time
def route(owner):
    return tw.RouteRef(tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, owner), "accel", "x",
                       tw.Variant.Payload, tw.SchemaRef("s", 1))
def emit_big(link, g, owner, size, count):
    # Random bytes end to end: a payload cut, shifted or mixed with another
    # changes its hash.
    producer = tw.ProducerRef("camera-3", tw.ProducerKind.Device)
    digests = []
    exported = link.statistics()["exported"] + count
    for i in range(count):
        data = os.urandom(size)
        digests.append(hashlib.sha256(data).hexdigest())
        g.emit(route(owner), data, producer, 70 + i)
        link.pump()
    # Until every one is put: on a loaded machine a large put can wait long
    # enough for pumps to pause (and put nothing) for a while.
    deadline = time.monotonic() + 30
    while link.statistics()["exported"] < exported:
        if not link.pump():
            assert time.monotonic() < deadline, link.statistics()
            time.sleep(0.01)
    return digests
"""


@pytest.fixture(scope="module")
def peer():
    with listening_peer(SETUP) as child:
        yield child


@pytest.fixture(scope="module")
def session(peer):
    with connected_session(endpoint(peer.port)) as s:
        yield s


def import_and_check(peer, importer, graph, owner, digests):
    """Waits for every envelope the child emitted on `owner`'s route and
    checks each against the child's hashes and envelope fields."""
    r = route(owner)
    wait_until(
        lambda: (e := graph.latest(r)) is not None and e.seq_source == len(digests),
        timeout=30,
        what=f"{len(digests)} large envelopes",
        pump=[importer],
    )
    got = list(graph.replay(r))
    assert [e.seq_source for e in got] == list(range(1, len(digests) + 1))
    assert [hashlib.sha256(graph.payload_by_id(e.payload_id)).hexdigest() for e in got] == digests
    for i, e in enumerate(got):
        assert (e.producer.producer_id, e.producer.kind) == ("camera-3", tw.ProducerKind.Device)
        assert e.control_epoch == 70 + i
        assert e.taints[-1].value_id == CROSSED_TAINT
    stats = importer.statistics()
    assert (stats["sequence_gaps"], stats["duplicates"]) == (0, 0)


def export_in_child(peer, name, owner, shared_memory):
    peer.call(
        f"big = Link(session, link_id={name!r}, shared_memory={shared_memory})\n"
        "bg = tw.Graph()\n"
        f"bg.configure_retention(route({owner!r}), 'bounded_history', 'memory', 'history', "
        "'history', 4)\n"
        f"big.export_route(bg, route({owner!r}))\n"
        "result = True"
    )


def kept_few(owner):
    g = tw.Graph()
    g.configure_retention(route(owner), "bounded_history", "memory", "history", "history", 4)
    return g


def cross(peer, importer, owner, shared_memory, size, count) -> dict:
    """`count` payloads of `size` bytes from a child's link with a pool of
    `shared_memory` bytes into `importer`, checked byte-exact; returns the
    child link's statistics."""
    graph = kept_few(owner)
    importer.import_route(graph, route(owner))
    export_in_child(peer, f"out-{owner}", owner, shared_memory)
    try:
        wait_until(lambda: importer.peers().get(f"out-{owner}") is not None, pump=[importer])
        digests = peer.call(f"result = emit_big(big, bg, {owner!r}, {size}, {count})", timeout=60)
        import_and_check(peer, importer, graph, owner, digests)
        return peer.call("result = big.statistics()")
    finally:
        peer.call("big.close()")


@pytest.mark.parametrize("size", [MIB, 16 * MIB], ids=["1MiB", "16MiB"])
@pytest.mark.parametrize("shared_memory", [0, 64 * MIB], ids=["plain", "shm"])
def test_large_payloads_cross_byte_exact_with_their_envelopes(peer, session, size, shared_memory):
    owner = f"big-{size}-{shared_memory}"
    with Link(session, link_id=f"in-{owner}") as importer:
        sent = cross(peer, importer, owner, shared_memory, size, 3)
    assert sent["exported"] == 3
    # Smaller payloads go plainly: Zenoh's own pool carries them.
    assert sent["shared_memory_puts"] == (3 if shared_memory and size >= _shm.MIN_BYTES else 0)
    assert sent["shared_memory_fallbacks"] == 0


def test_a_pump_holds_few_large_payloads_at_once_and_writes_all_in_order(
    peer, session, monkeypatch
):
    """Large payloads that waited together are written a few at a time, so
    that a pump never holds them all (freed together, their memory would go
    back to the system and be faulted in again for the next)."""
    owner, size = "burst", 256 * 1024
    graph = kept_few(owner)
    graph.configure_retention(route(owner), "bounded_history", "memory", "history", "history", 8)
    with Link(session, link_id=f"in-{owner}") as importer:
        importer.import_route(graph, route(owner))
        export_in_child(peer, f"out-{owner}", owner, 0)
        try:
            wait_until(lambda: importer.peers().get(f"out-{owner}") is not None, pump=[importer])
            # A first one, so that the burst meets no history in flight.
            digests = peer.call(f"result = emit_big(big, bg, {owner!r}, {size}, 1)")
            import_and_check(peer, importer, graph, owner, digests)
            held = []
            write = _imports._import_route_samples

            def counted(link, inlet, samples, history=False):
                held.append(len(samples))
                return write(link, inlet, samples, history)

            monkeypatch.setattr(_imports, "TAKE_BYTES", 2 * size)
            monkeypatch.setattr(_imports, "_import_route_samples", counted)
            digests += peer.call(f"result = emit_big(big, bg, {owner!r}, {size}, 7)", timeout=60)
            time.sleep(1.0)  # all seven arrive before the next pump
            assert importer.pump() == 7
        finally:
            peer.call("big.close()")
    assert held == [2, 2, 2, 1]
    got = graph.replay(route(owner))
    assert [e.seq_source for e in got] == list(range(1, 9))
    assert [hashlib.sha256(graph.payload_by_id(e.payload_id)).hexdigest() for e in got] == digests


def test_a_pool_that_cannot_serve_puts_plainly(peer, monkeypatch):
    """Three ways the pool cannot serve a payload: a receiver whose session
    has shared memory off (Zenoh sends the buffer's bytes), a payload larger
    than the pool, and a pool that could not be made at all."""
    config = peer_config(connect=[endpoint(peer.port)])
    config.insert_json5("transport/shared_memory/enabled", "false")
    no_shm = zenoh.open(config)
    try:
        wait_until(lambda: list(no_shm.info.peers_zid()), what="no peer connected")
        owner = "no-shm-receiver"
        with Link(no_shm, link_id=f"in-{owner}") as importer:
            sent = cross(peer, importer, owner, 64 * MIB, _shm.MIN_BYTES, 3)
            assert sent["shared_memory_puts"] == 3
            sent = cross(peer, importer, "pool-too-small", _shm.MIN_BYTES, 2 * _shm.MIN_BYTES, 2)
            assert (sent["shared_memory_puts"], sent["shared_memory_fallbacks"]) == (0, 2)
    finally:
        no_shm.close()


def test_a_link_whose_pool_cannot_be_made_warns_and_puts_plainly(peer, session, monkeypatch):
    def no_shared_memory(size):
        raise zenoh.ZError("no shared memory here")

    monkeypatch.setattr(_shm, "_open_provider", no_shared_memory)
    owner = "no-pool"
    g = kept_few(owner)
    with Link(session, link_id=f"out-{owner}", shared_memory=64 * MIB) as sender:
        [warning] = sender.observability.logs()
        assert (warning.severity_text, warning.body) == (
            "WARN",
            f"a shared memory pool of {64 * MIB} bytes could not be made: payloads are put plainly",
        )
        sender.export_route(g, route(owner))
        peer.call(
            f"rx = Link(session, link_id='in-{owner}')\n"
            f"rg = tw.Graph()\nrx.import_route(rg, route({owner!r}))"
        )
        try:
            wait_until(lambda: f"in-{owner}" in sender.peers(), pump=[sender])
            data = bytes(range(256)) * (_shm.MIN_BYTES // 256)
            g.emit(route(owner), data)
            g.emit(route(owner), b"small")
            wait_until(lambda: sender.statistics()["exported"] == 2, pump=[sender], what="both put")
            got = peer.call(
                f"pump_until(rx, lambda: (e := rg.latest(route({owner!r}))) is not None "
                "and e.seq_source == 2)\n"
                f"result = [hashlib.sha256(rg.payload_by_id(e.payload_id)).hexdigest() "
                f"for e in rg.replay(route({owner!r}))]"
            )
        finally:
            peer.call("rx.close()")
        assert got == [hashlib.sha256(data).hexdigest(), hashlib.sha256(b"small").hexdigest()]
        stats = sender.statistics()
        # The small one never asks the pool.
        assert (stats["shared_memory_puts"], stats["shared_memory_fallbacks"]) == (0, 1)


@pytest.mark.parametrize("value", [True, -1, 1, _shm.MIN_BYTES - 1, 1.5, "65536"])
def test_a_bad_pool_size_is_refused_before_anything_opens(value, monkeypatch):
    opened = []
    monkeypatch.setattr(zenoh, "open", lambda *a: opened.append(a))
    with pytest.raises(ValueError) as e:
        Link(listen=["tcp/127.0.0.1:1"], shared_memory=value)
    assert str(e.value) == (
        f"shared_memory must be 0 (off) or a pool size of at least {_shm.MIN_BYTES} bytes"
    )
    assert opened == []
