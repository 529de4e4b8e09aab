"""A pump that waits for what arrives from another process instead of
spinning: a link here, a link in a child peer, over 127.0.0.1."""

import signal
import threading
import time

import pytest

import tarnwick as tw

zenoh = pytest.importorskip("zenoh")
from zenoh_support import connected_session, endpoint, listening_peer, route  # noqa: E402

from tarnwick.zenoh import Link  # noqa: E402

SETUP = """
import threading
def route(owner):
    return tw.RouteRef(tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, owner), "accel", "x",
                       tw.Variant.Payload, tw.SchemaRef("s", 1))
def emit_later(delay, owner, count=1):
    def send():
        for i in range(count):
            g.emit(route(owner), b"%d" % i)
        remote.pump()
    threading.Timer(delay, send).start()
"""


@pytest.fixture(scope="module")
def peer():
    child = listening_peer(SETUP)
    yield child
    child.stop()


@pytest.fixture(scope="module")
def session(peer):
    s = connected_session(endpoint(peer.port))
    yield s
    s.close()


@pytest.fixture
def linked(peer, session, request):
    """A local link importing a route the child's link exports."""
    owner = request.node.name.replace("[", "-").replace("]", "")
    local = Link(session, link_id=f"local-{owner}")
    peer.call(
        f"remote = Link(session, link_id='remote-{owner}')\ng = tw.Graph()\n"
        f"remote.export_route(g, route({owner!r}))"
    )
    g = tw.Graph()
    local.import_route(g, route(owner))
    # The child's publisher is declared by its first pump: give it one, and
    # the declarations time to cross.
    peer.call("remote.pump()")
    time.sleep(0.3)
    yield local, g, owner
    local.close()
    peer.call("remote.close()")


def watcher_threads():
    return [t for t in threading.enumerate() if t.name == "tarnwick.zenoh watcher"]


def test_a_waiting_pump_returns_as_soon_as_a_sample_arrives(peer, linked):
    local, g, owner = linked
    peer.call(f"emit_later(0.3, {owner!r})")
    start = time.monotonic()
    moved = local.pump(timeout=10)
    waited = time.monotonic() - start
    assert moved == 1 and g.latest(route(owner)).seq_source == 1
    assert 0.2 < waited < 5


def test_a_waiting_pump_returns_0_after_the_timeout_holding_no_graph(linked):
    local, g, owner = linked
    errors = []

    def use_graph():
        # The pump's wait holds nothing of the graph: calls from another
        # thread meanwhile never find it borrowed.
        deadline = time.monotonic() + 0.3
        while time.monotonic() < deadline:
            try:
                g.emit(route("elsewhere"), b"x")
                g.latest(route(owner))
            except RuntimeError as e:
                errors.append(e)

    user = threading.Thread(target=use_graph)
    start = time.monotonic()
    user.start()
    assert local.pump(timeout=0.4) == 0
    waited = time.monotonic() - start
    user.join(5)
    assert errors == []
    assert 0.4 <= waited < 3
    assert local.pump(timeout=0) == 0  # 0 waits not at all


class Interrupted(Exception):
    pass


def test_an_interrupted_wait_raises_the_handlers_exception_and_loses_nothing(peer, linked):
    local, g, owner = linked

    def raise_interrupted(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGINT, raise_interrupted)
    try:
        main = threading.get_ident()
        threading.Timer(0.3, lambda: signal.pthread_kill(main, signal.SIGINT)).start()
        start = time.monotonic()
        with pytest.raises(Interrupted):
            local.pump(timeout=10)
        assert time.monotonic() - start < 5
    finally:
        signal.signal(signal.SIGINT, previous)
    # The wait left a watcher in the channel: what it takes still comes
    # first, and nothing is counted as a gap or a duplicate.
    peer.call(f"emit_later(0.1, {owner!r}, count=5)")
    deadline = time.monotonic() + 10
    while len(g.replay(route(owner))) < 5 and time.monotonic() < deadline:
        local.pump(timeout=1)
    assert [g.payload_by_id(e.payload_id) for e in g.replay(route(owner))] == [
        b"%d" % i for i in range(5)
    ]
    stats = local.statistics()
    assert (stats["imported"], stats["sequence_gaps"], stats["duplicates"]) == (5, 0, 0)


def test_closing_a_link_ends_a_wait_on_another_thread_and_its_watchers(linked):
    local, _, _ = linked
    threading.Timer(0.3, local.close).start()
    start = time.monotonic()
    assert local.pump(timeout=10) == 0
    assert time.monotonic() - start < 5
    deadline = time.monotonic() + 5
    while watcher_threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert watcher_threads() == []
    with pytest.raises(RuntimeError, match="link is closed"):
        local.pump(timeout=1)


def test_a_query_ends_a_serving_links_wait(peer, session, linked):
    local, g, owner = linked
    local.serve_graph(g)
    # The child asks from a thread, so that it asks while this side waits.
    peer.call(
        "asked = []\n"
        "threading.Timer(0.3, lambda: asked.append("
        f"remote.remote({local.link_id!r}, timeout=10).catalog())).start()"
    )
    start = time.monotonic()
    assert local.pump(timeout=10) == 0  # queries are answered, not moved
    assert time.monotonic() - start < 5
    got = peer.call(
        "deadline = time.monotonic() + 5\n"
        "while not asked and time.monotonic() < deadline: time.sleep(0.01)\n"
        "result = [len(x) for x in asked]"
    )
    assert got == [0]


@pytest.mark.parametrize("timeout", [-0.1, float("nan"), float("inf"), True, "1", [1]])
def test_a_bad_timeout_is_refused_before_anything_moves(session, timeout):
    with Link(session, link_id="bad-timeout") as link:
        g = tw.Graph()
        link.export_route(g, route("bad-timeout"))
        g.emit(route("bad-timeout"), b"x")
        with pytest.raises(ValueError, match="timeout must be a non-negative number"):
            link.pump(timeout=timeout)
        assert link.statistics()["exported"] == 0
        assert link.pump() == 1
