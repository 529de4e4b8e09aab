"""A pump never waits long on a peer that reads nothing, and that peer
comes back by itself."""

import os
import signal
import time

import pytest

import tarnwick as tw

zenoh = pytest.importorskip("zenoh")
from zenoh_support import endpoint, free_port, listening_peer, route, wait_until  # noqa: E402

from tarnwick.zenoh import Link, _keys, _wire, peer_config  # noqa: E402

SETUP = """
g = tw.Graph()
r = tw.RouteRef(tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, "stopped"), "f", "x",
                tw.Variant.Payload, tw.SchemaRef("s", 1))
remote = Link(session, link_id="stopped-reader")
remote.import_route(g, r)
start_pumping(remote)
"""


def test_a_stopped_reader_costs_each_pump_a_bounded_wait_and_comes_back():
    peer = listening_peer(SETUP)
    r = route("stopped", family="f")
    g = tw.Graph()
    payload = bytes(64 << 10)
    try:
        with Link(
            connect=[endpoint(peer.port)],
            link_id="sender",
            lease_ms=1000,
            send_wait_ms=20,
            export_log_capacity=64,
        ) as sender:
            sender.export_route(g, r)

            def latest_there():
                # The reader numbers what it writes itself: payloads tell.
                return peer.call(
                    "e = g.latest(r)\nresult = e and g.payload_by_id(e.payload_id)[:8]"
                )

            g.emit(r, b"first")
            wait_until(
                lambda: latest_there() == "b'first'", what="the first envelope", pump=[sender]
            )
            os.kill(peer.pid, signal.SIGSTOP)
            try:
                longest = 0.0
                end = time.monotonic() + 1.5
                while time.monotonic() < end:
                    g.emit(r, payload)
                    start = time.monotonic()
                    sender.pump()
                    longest = max(longest, time.monotonic() - start)
            finally:
                os.kill(peer.pid, signal.SIGCONT)
            # Zenoh's own bound was 5 s a put, and a pump made many.
            assert longest < 1.0
            # What a pump left in the export log goes with later ones.
            emitted = g.latest(r).seq_source
            wait_until(
                lambda: (s := sender.statistics())["exported"] + s["export_lost"] == emitted,
                timeout=30,
                what="the export log emptied",
                pump=[sender],
            )

            def caught_up():
                marker = b"again%03d" % (g.latest(r).seq_source % 1000)
                g.emit(r, marker)
                sender.pump()
                return latest_there() == repr(marker[:8])

            # The reader comes back by itself and takes what is sent from
            # then on, with what it missed counted as gaps.
            wait_until(caught_up, timeout=30, what="the reader back")
            assert peer.call("result = remote.statistics()['sequence_gaps']") > 0
    finally:
        peer.stop()


@pytest.mark.parametrize("capacity", [4096, 8])
def test_a_pump_out_of_time_leaves_the_rest_in_the_export_log(capacity):
    # Every put takes 12 ms, as on a congested link: a pump stops after
    # about 20 ms, and later pumps go on from the first envelope not put,
    # across samples of four routes, a batch of each; what left the log
    # meanwhile is counted.
    a, b, c, d = (route("slow", stream=s) for s in "abcd")
    with Link(
        listen=[endpoint(free_port())],
        link_id="slow",
        send_wait_ms=20,
        export_log_capacity=capacity,
    ) as link:
        g = tw.Graph()
        # One by one: by a pattern, the four routes' envelopes of a pump
        # would go in one sample.
        for r in (a, b, c, d):
            link.export_route(g, r)
        for r in (a, b, c, d):
            g.emit(r, b"made")
        assert link.pump() == 4  # the outlets made
        put = []
        for outlet in link._graph_exports[0].outlets.values():

            def slow_put(payload, attachment, key=outlet.key):
                time.sleep(0.012)
                if _wire.is_batch(attachment):
                    envelopes = _wire.unpack_batch(bytes(payload), bytes(attachment))
                else:
                    envelopes = [(payload, attachment)]
                put.extend((key, bytes(p)) for p, _ in envelopes)

            outlet.put = slow_put
        order = [a, b, a, c, d, b, d, c] * 3
        sent = [(_keys.route_key(r), b"%d" % i) for i, r in enumerate(order)]
        for (_, payload), r in zip(sent[:12], order, strict=False):
            g.emit(r, payload)
        pumps = [link.pump()]
        for (_, payload), r in zip(sent[12:], order[12:], strict=True):
            g.emit(r, payload)
        while (s := link.statistics())["exported"] + s["export_lost"] < 4 + len(order):
            pumps.append(link.pump())
        assert pumps[0] < 12 and len(pumps) > 2
        stats = link.statistics()
        assert stats["exported"] == 4 + len(put) == 4 + sum(pumps)

        def by_route(pairs):
            return {k: [p for key, p in pairs if key == k] for k, _ in sent}

        if capacity > len(order):
            assert by_route(put) == by_route(sent) and stats["export_lost"] == 0
        else:
            assert stats["export_lost"] > 0
            # Each route's in order, none twice.
            assert by_route(put) == by_route([x for x in sent if x in put])


@pytest.mark.parametrize("send_wait_ms", [0, -1, 1.5, True, "10", None])
def test_a_bad_send_wait_is_refused(send_wait_ms):
    with pytest.raises(ValueError, match="send_wait_ms must be a positive integer"):
        peer_config(listen=["tcp/127.0.0.1:1"], send_wait_ms=send_wait_ms)
    with pytest.raises(ValueError, match="send_wait_ms must be a positive integer"):
        Link(listen=["tcp/127.0.0.1:1"], send_wait_ms=send_wait_ms)


@pytest.mark.parametrize("kind", ["store", "bus"])
def test_a_topic_put_that_waited_pauses_the_pumps_and_a_store_loses_nothing(kind):
    # The first put waits as on a reader that stopped: the pump stops there
    # and pumps pause. A store is read again from where the pump stopped; a
    # bus's messages taken and not put show as lost.
    bus = tw.PubSubRuntime() if kind == "store" else tw.InMemoryPubSub()

    def publish(*payloads):
        for payload in payloads:
            bus.publish("t", payload)
        if kind == "store":
            bus.drain()

    with Link(listen=[endpoint(free_port())], link_id="topic-slow", send_wait_ms=50) as link:
        link.export_topic(bus, "*")
        publish(b"made")
        assert link.pump() == 1
        put = []

        def slow_put(payload, attachment):
            if not put:
                time.sleep(0.06)
            put.append(bytes(payload))

        link._bus_exports[0].outlets["t"].put = slow_put
        publish(b"0", b"1", b"2")
        assert link.pump() == 1
        assert link.pump() == 0  # paused
        publish(b"3")
        wait_until(lambda: put[-1:] == [b"3"], pump=[link], what="the pumps going on")
        lost = link.statistics()["topic_export_lost"]
        if kind == "store":
            assert (put, lost) == ([b"0", b"1", b"2", b"3"], 0)
        else:
            assert (put, lost) == ([b"0", b"3"], 2)
