"""A large `bytes` body is held, not copied: the graph hands the very object
back out, to readers and to a link, keeps it alive while it holds it and
lets it go with its last holder. A body a caller could still change is
copied."""

import gc
import sys

import pytest
from conftest import make_route

import tarnwick as tw

LARGE = 64 * 1024  # from this size a `bytes` body is held rather than copied
PRODUCER = tw.ProducerRef("camera-3", tw.ProducerKind.Device)


def big(size=LARGE, seed=0):
    return bytes((i * 7 + seed) % 251 for i in range(size))


def kept_graph(route, history):
    g = tw.Graph()
    g.register_port(route)
    g.configure_retention(route, "bounded_history", "memory", "w", "s", history_limit=history)
    return g


READS = {
    "payload_by_id": lambda g, r, e: g.payload_by_id(e.payload_id),
    "opened": lambda g, r, e: g.read(r).open()[0].payload,
}
WRITES = {
    "emit": lambda g, r, body: g.emit(r, body, PRODUCER)[0],
    "port": lambda g, r, body: g.writable_port(r).write(body, PRODUCER),
}


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_a_large_body_is_read_back_as_the_object_written(write, read):
    r = make_route()
    g = kept_graph(r, 4)
    body = big()
    envelope = write(g, r, body)
    assert read(g, r, envelope) is body


@pytest.mark.parametrize(
    "make",
    [bytearray, memoryview, type("Frame", (bytes,), {})],
    ids=["bytearray", "memoryview", "bytes subclass"],
)
def test_a_body_that_could_change_is_copied(make):
    r = make_route()
    g = kept_graph(r, 4)
    source = bytearray(big())
    envelope = g.emit(r, make(source), PRODUCER)[0]
    source[:4] = b"\xff\xff\xff\xff"
    stored = g.payload_by_id(envelope.payload_id)
    assert type(stored) is bytes and stored == big()


def test_a_held_body_is_let_go_with_its_last_holder():
    r = make_route()
    g = kept_graph(r, 2)
    body = big()
    before = sys.getrefcount(body)
    envelope = g.emit(r, body, PRODUCER)[0]
    opened = g.read(r).open()
    assert sys.getrefcount(body) > before
    # Two later writes push it out of the history; the opened copy still holds it.
    for seed in (1, 2):
        g.emit(r, big(seed=seed), PRODUCER)
    assert g.payload_by_id(envelope.payload_id) is None
    assert opened[0].payload is body
    del opened
    gc.collect()
    assert sys.getrefcount(body) == before
    # A graph that goes away lets go of what it held.
    g.emit(r, body, PRODUCER)
    del g
    gc.collect()
    assert sys.getrefcount(body) == before


def test_a_large_body_crosses_a_link_as_the_same_object_both_ways():
    pytest.importorskip("zenoh")
    from tarnwick.zenoh import _keys

    r = make_route()
    sender = tw.Graph()
    sender._export_log(16)
    # Past 64 KiB a payload goes in a sample of its own.
    bodies = [big(2 * LARGE, seed=1), big(2 * LARGE, seed=2), b"small"]
    for body in bodies:
        sender.emit(r, body, PRODUCER)
    _, _, _, _, counts, payloads, attachments, _ = sender._export_samples(
        0, 16, bytes([2]), "link-a", "NET_CROSSED", 7, 3
    )
    assert memoryview(counts).cast("I").tolist()[:2] == [1, 1]
    assert payloads[0] is bodies[0] and payloads[1] is bodies[1]

    receiver = kept_graph(r, 4)
    key = _keys.route_key(r)
    samples = [(key, p, a) for p, a in zip(payloads, attachments, strict=True)]
    _, imported, _, _, refusals = receiver._import_batch(samples, 0, {key: r}, {}, "NET_CROSSED")
    assert (imported, refusals) == (3, [])
    stored = [receiver.payload_by_id(e.payload_id) for e in receiver.replay(r)]
    assert stored == bodies
    assert stored[0] is payloads[0] and stored[1] is payloads[1]
