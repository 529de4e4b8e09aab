"""Routes across processes: a link in this process and one in a child peer,
talking over 127.0.0.1 with explicit endpoints."""

import itertools
import json
import signal
import threading
import time

import pytest

import tarnwick as tw

zenoh = pytest.importorskip("zenoh")
from zenoh_support import (  # noqa: E402
    PeerProcess,
    connected_session,
    endpoint,
    free_port,
    listening_peer,
    route,
    wait_until,
)

from tarnwick.zenoh import CROSSED_TAINT, Link, _exports, _imports, _keys, _wire  # noqa: E402

ROUTE_SETUP = """
def route(owner, family="accel", stream="x", plane=tw.Plane.Read, layer=tw.Layer.Raw,
          variant=tw.Variant.Payload, schema="s"):
    return tw.RouteRef(tw.NamespaceRef(plane, layer, owner), family, stream, variant,
                       tw.SchemaRef(schema, 1))
def emit_later(delay, owner, count=1):
    # From a timer, so that the envelopes go out while the test's side waits.
    def send():
        for i in range(count):
            g.emit(route(owner), b"%d" % i)
        remote.pump()
    threading.Timer(delay, send).start()
# The raw samples of the tests name link "raw-link", which this session holds.
raw_tokens = [
    session.liveliness().declare_token("tw/link/raw-link"),
    session.liveliness().declare_token(f"tw/link/raw-link/session/{session.zid()}/{5:016x}"),
]
"""
RAW_INCARNATION = 5


@pytest.fixture(scope="module")
def peer():
    with listening_peer(ROUTE_SETUP) as child:
        yield child


@pytest.fixture(scope="module")
def session(peer):
    with connected_session(endpoint(peer.port)) as s:
        yield s


@pytest.fixture
def links(peer, session, request):
    """A local link and a link in the child, both new for the test."""
    name = request.node.name.replace("[", "-").replace("]", "")
    local = Link(session, link_id=f"local-{name}")
    peer.call(f"remote = Link(session, link_id='remote-{name}')\ng = tw.Graph()\n")
    yield local, f"remote-{name}"
    local.close()
    peer.call("remote.close()")


def await_subscribers(peer):
    """Gives declarations time to reach the other side: a declaration is not
    acknowledged, and a plain publisher keeps nothing for a late subscriber."""
    time.sleep(0.3)


def test_a_write_crosses_both_ways_with_its_envelope(peer, links):
    local, remote_id = links
    g = tw.Graph()
    out_route = route("both-out")
    in_route = route(
        "both-in", plane=tw.Plane.Write, layer=tw.Layer.Logical, variant=tw.Variant.Request
    )
    local.import_route(g, out_route)
    local.export_route(g, in_route)
    peer.call(
        "remote.export_route(g, route('both-out'))\n"
        "remote.import_route(g, route('both-in', plane=tw.Plane.Write, "
        "layer=tw.Layer.Logical, variant=tw.Variant.Request))"
    )
    await_subscribers(peer)
    peer.call(
        "p = tw.ProducerRef('imu-7', tw.ProducerKind.Device)\n"
        "for i in range(3): g.emit(route('both-out'), b'out%d' % i, p, 40 + i)\n"
        "result = remote.pump()"
    )
    wait_until(
        lambda: (e := g.latest(out_route)) is not None and e.seq_source == 3,
        what="three envelopes in",
        pump=[local],
    )
    e = g.latest(out_route)
    assert g.payload_by_id(e.payload_id) == b"out2"
    assert (e.producer.producer_id, e.producer.kind) == ("imu-7", tw.ProducerKind.Device)
    assert e.control_epoch == 42
    marks = [(t.domain, t.value_id, t.origin_id) for t in e.taints]
    assert marks[-1] == (tw.TaintDomain.Delivery, CROSSED_TAINT, remote_id)
    assert (tw.TaintDomain.Scheduling, "SCHED_READY", out_route.display()) in marks
    assert [x.seq_source for x in g.replay(out_route)] == [1, 2, 3]
    assert local.statistics()["imported"] == 3

    g.emit(in_route, b"command", None, 7)
    assert local.pump() >= 1
    got = peer.call(
        "r = route('both-in', plane=tw.Plane.Write, layer=tw.Layer.Logical, "
        "variant=tw.Variant.Request)\n"
        "pump_until(remote, lambda: g.latest(r) is not None)\n"
        "e = g.latest(r)\n"
        "result = [g.payload_by_id(e.payload_id).decode(), e.control_epoch, "
        "e.producer.producer_id, [t.value_id for t in e.taints]]"
    )
    assert got == [
        "command",
        7,
        "python",
        ["COHERENCE_WRITE_PENDING", "SCHED_READY", CROSSED_TAINT],
    ]
    assert local.statistics()["exported"] == 1


def test_envelopes_that_waited_together_cross_in_batches_all_in_each_routes_order(
    peer, session, links
):
    local, remote_id = links
    g = tw.Graph()
    owner = "batched"
    routes = [route(owner, stream=s) for s in "abcd"]
    retention = ("bounded_history", "memory", "w", "separate_store")
    for r in routes:  # every envelope kept, on both sides, to compare
        g.configure_retention(r, *retention, history_limit=1000)
    local.import_routes(g, _keys.route_pattern(owner=owner))
    seen = session.declare_subscriber(
        _keys.route_pattern(owner=owner), zenoh.handlers.FifoChannel(10_000)
    )
    peer.call(
        f"for s in 'abcd':\n"
        f"    r = route('{owner}', stream=s)\n"
        f"    g.configure_retention(r, *{retention!r}, history_limit=1000)\n"
        f"remote.export_routes(g, 'tw/route/read/raw/{owner}/**')"
    )
    await_subscribers(peer)
    # One route alone, then three interleaved, each with its own producer,
    # epoch and payloads of every size a batch takes.
    peer.call(
        "streams = ['a'] * 300 + ['b', 'c', 'b', 'd'] * 100\n"
        "for i, s in enumerate(streams):\n"
        f"    g.emit(route('{owner}', stream=s), b'%d.' % i * (i % 40), "
        "tw.ProducerRef('dev-' + s, tw.ProducerKind.Device), i)\n"
        "pump_until(remote, lambda: remote.statistics()['exported'] == len(streams))\n"
    )
    sent = peer.call(
        "result = [[g.payload_by_id(e.payload_id).decode(), e.producer.producer_id, "
        "e.control_epoch, [[t.domain.value, t.value_id, t.origin_id] for t in e.taints]] "
        f"for s in 'abcd' for e in g.replay(route('{owner}', stream=s))]"
    )
    wait_until(
        lambda: sum(len(g.replay(r)) for r in routes) == len(sent),
        pump=[local],
        what="every envelope",
    )
    got = [
        [
            g.payload_by_id(e.payload_id).decode(),
            e.producer.producer_id,
            e.control_epoch,
            [[t.domain.value, t.value_id, t.origin_id] for t in e.taints],
        ]
        for r in routes
        for e in g.replay(r)
    ]
    crossed = [tw.TaintDomain.Delivery.value, CROSSED_TAINT, remote_id]
    assert got == [[*x[:3], [*x[3], crossed]] for x in sent]
    stats = local.statistics()
    assert (stats["imported"], stats["sequence_gaps"], stats["duplicates"]) == (len(sent), 0, 0)
    samples = []
    while (sample := seen.try_recv()) is not None:
        samples.append(sample.attachment.to_bytes())
    seen.undeclare()
    assert any(_wire.is_batch(a) for a in samples) and len(samples) < len(sent)


def test_every_kind_of_store_is_exported_once_in_storage_order(peer, links):
    local, _ = links
    g = tw.Graph()
    owner = "kinds"
    src, sink, target = (
        route(owner, stream="src"),
        route(owner, stream="sink"),
        route(owner, stream="target"),
    )
    g.connect(src, sink)
    g.register_materialize_bytes(sink, target)
    box = g.mailbox(f"{owner}-box")
    g.connect(box, route(owner, stream="delivered"))
    loop_route = route(
        owner,
        stream="loop",
        plane=tw.Plane.Write,
        layer=tw.Layer.Logical,
        variant=tw.Variant.Request,
    )
    g.install(tw.ControlLoop(f"{owner}-loop", [], loop_route))
    local.export_routes(g, _keys.route_pattern(owner=owner))
    local.export_route(g, box.ingress)
    local.export_route(g, box.egress)
    # One import, whose samples are written in the order they arrive.
    peer.call("g._export_log(1000)\nremote.import_routes(g, 'tw/route/**')")
    await_subscribers(peer)
    g.emit(src, b"1")  # src, then sink
    g.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(target, b"2")
    g.emit_single_if_unrouted_and_materializer_drop(sink, target, b"3")  # unrouted sink
    g.emit(box.ingress, b"4")  # queued, delivered
    g.tick_control_loop(f"{owner}-loop")
    g.emit_single_if_unrouted_drop(route(owner, stream="fast"), b"5")
    _, _, stored = g._exported_since(0, 100)
    stored = [(_keys.route_key(g._exported_route(r[0])), r[1], r[9]) for r in stored]
    assert len(stored) == 10
    local.pump()
    arrived = peer.call(
        "def arrived():\n"
        "    return g._exported_since(0, 100)[2]\n"
        "pump_until(remote, lambda: len(arrived()) >= 10)\n"
        "result = [(_keys.route_key(g._exported_route(r[0])), r[1], r[9].decode()) "
        "for r in arrived()]"
    )

    # The same envelopes, each route's in its order (a route's envelopes that
    # waited together travel together, at the place of the first), with the
    # sender's sequence numbers only where the receiving route numbers them
    # alike (it numbers its own).
    def by_route(pairs):
        return {k: [p for key, p in pairs if key == k] for k, _ in pairs}

    sent = [(k, p.decode()) for k, _, p in stored]
    got = [(k, p) for k, _, p in arrived]
    assert by_route(got) == by_route(sent) and sorted(got) == sorted(sent)
    assert list(dict.fromkeys(k for k, _ in got)) == list(dict.fromkeys(k for k, _ in sent))
    assert [k for k, _, _ in stored] == [
        _keys.route_key(x)
        for x in (
            src,
            sink,
            target,
            sink,
            target,
            box.ingress,
            box.egress,
            route(owner, stream="delivered"),
            loop_route,
            route(owner, stream="fast"),
        )
    ]
    latest_loop = peer.call(
        "r = route('kinds', stream='loop', plane=tw.Plane.Write, layer=tw.Layer.Logical, "
        "variant=tw.Variant.Request)\n"
        "e = g.latest(r)\nresult = [e.producer.producer_id, e.control_epoch]"
    )
    assert latest_loop == [f"{owner}-loop", 1]
    stats = local.statistics()
    assert stats["exported"] == 10 and stats["export_lost"] == 0


def test_a_route_imported_and_exported_by_two_links_never_echoes(peer, links):
    local, _ = links
    g = tw.Graph()
    r = route("echo")
    local.export_route(g, r)
    local.import_route(g, r)
    peer.call("remote.export_route(g, route('echo'))\nremote.import_route(g, route('echo'))")
    await_subscribers(peer)
    g.emit(r, b"once")
    local.pump()
    peer.call("pump_until(remote, lambda: g.latest(route('echo')) is not None)\nremote.pump()")
    deadline = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        local.pump()
        peer.call("remote.pump()")
    assert g.latest(r).seq_source == 1  # nothing came back
    remote_stats = peer.call("result = remote.statistics()")
    assert remote_stats["imported"] == 1 and remote_stats["exported"] == 0
    assert remote_stats["skipped_imported"] == 1
    assert local.statistics()["imported"] == 0


def test_each_target_gets_every_write_once_however_many_imports_reach_it(peer, links):
    local, _ = links
    first, second = tw.Graph(), tw.Graph()
    r = route("fan")
    local.import_route(first, r)
    local.import_route(second, r)
    # Overlapping imports into one graph: each sample reaches it twice.
    local.import_routes(first, "tw/**")
    peer.call("remote.export_route(g, route('fan'))")
    await_subscribers(peer)
    peer.call("for i in range(3): g.emit(route('fan'), b'%d' % i)\nresult = remote.pump()")
    wait_until(
        lambda: all((e := g.latest(r)) is not None and e.seq_source == 3 for g in (first, second)),
        what="three envelopes in each graph",
        pump=[local],
    )
    # The overlapping import's copies may arrive after the graphs are full.
    wait_until(
        lambda: local.statistics()["duplicates"] >= 3,
        what="the overlapping import's three copies",
        pump=[local],
    )
    for g in (first, second):
        assert [g.payload_by_id(e.payload_id) for e in g.replay(r)] == [b"0", b"1", b"2"]
    stats = local.statistics()
    assert stats["imported"] == 6 and stats["sequence_gaps"] == 0
    assert stats["duplicates"] == 3


def test_export_log_overflow_between_pumps_is_counted_on_both_sides(peer, session, links):
    _, _ = links
    small = Link(session, link_id="small-log", export_log_capacity=4)
    try:
        g = tw.Graph()
        r = route("overflow")
        small.export_route(g, r)
        peer.call("remote.import_route(g, route('overflow'))")
        await_subscribers(peer)
        g.emit(r, b"first")
        small.pump()
        peer.call("pump_until(remote, lambda: g.latest(route('overflow')) is not None)")
        for i in range(10):
            g.emit(r, b"x%d" % i)
        assert small.pump() == 4
        assert small.statistics()["export_lost"] == 6
        got = peer.call(
            "pump_until(remote, lambda: g.latest(route('overflow')).seq_source == 5)\n"
            "result = remote.statistics()"
        )
        assert got["sequence_gaps"] == 6 and got["imported"] == 5
    finally:
        small.close()


def raw_put_code(key, attachment_expr, payload=b"raw"):
    return (
        f"raw = session.declare_publisher({key!r})\n"
        f"raw.put({payload!r}, attachment={attachment_expr}, "
        "source_info=zenoh.SourceInfo(raw.id, 0))\n"
        "raw.undeclare()\n"
    )


def record(seq, **fields):
    base = dict(
        seq=seq,
        control_epoch=None,
        producer_kind=0,
        source_time_ms=1,
        ingest_time_ms=1,
        skipped=0,
        link_id="raw-link",
        producer_id="raw",
        payload_id="x",
        taints=(),
        incarnation=RAW_INCARNATION,
    )
    base.update(fields)
    return _wire.RouteRecord(**base)


def test_gaps_duplicates_and_malformed_samples_are_counted_never_written(peer, links):
    local, _ = links
    g = tw.Graph()
    r = route("raw")
    key = _keys.route_key(r)
    local.import_routes(g, _keys.route_pattern(owner="raw"))
    await_subscribers(peer)
    good = [_wire.pack_route(record(s)) for s in (1, 2, 5)]
    for data in good:
        peer.call(raw_put_code(key, repr(data)))
    wait_until(
        lambda: (e := g.latest(r)) is not None and e.seq_source == 3,
        pump=[local],
        what="three raw samples",
    )
    assert local.statistics()["sequence_gaps"] == 2
    bad = [
        (key, "None", "bad_missing"),
        (key, repr(good[0][:30]), "bad_truncated"),
        (key, repr(good[0][:2] + b"\x07" + good[0][3:]), "bad_unknown_version"),
        (key, repr(_wire.pack_route(record(9, producer_id=" "))), "bad_malformed"),
        (key, repr(good[2]), "duplicates"),
        ("tw/route/write/raw/raw/accel/x/payload/s/v1", repr(good[0]), "bad_key"),
        ("tw/route/read/raw/raw/accel/x/payload/s/v0", repr(good[0]), "bad_key"),
    ]
    logs_before = len(local.observability.logs())
    for sample_key, attachment, _ in bad:
        peer.call(raw_put_code(sample_key, attachment))
    expected = {}
    for _, _, counter in bad:
        expected[counter] = expected.get(counter, 0) + 1

    def counted():
        stats = local.statistics()
        return all(stats[c] >= n for c, n in expected.items())

    wait_until(counted, pump=[local], what="every bad sample counted")
    stats = local.statistics()
    assert {c: stats[c] for c in expected} == expected
    assert stats["imported"] == 3
    assert g.latest(r).seq_source == 3 and len(g.catalog()) == 1
    logs = local.observability.logs()[logs_before:]
    assert len(logs) == len(bad) - 1  # a duplicate is no fault of the sender
    assert {json.loads(x.attributes_json)["reason"] for x in logs} == set(expected) - {"duplicates"}
    assert all(x.logger_name == "tarnwick.zenoh" for x in logs)


def test_a_raw_peers_bad_batches_are_counted_and_move_nothing_a_good_one_after_does(peer, links):
    local, _ = links
    g = tw.Graph()
    r = route("raw-batch")
    key = _keys.route_key(r)
    local.import_route(g, r)
    await_subscribers(peer)

    def batch(*seqs, link_id="raw-link"):
        return _wire.pack_batch(
            [(b"p%d" % s, _wire.pack_route(record(s, link_id=link_id))) for s in seqs]
        )

    def put(payload, attachment):
        peer.call(raw_put_code(key, repr(attachment), payload))

    put(*batch(1, 2))
    wait_until(lambda: len(g.replay(r)) == 2, pump=[local], what="the first batch")
    payload, good = batch(3, 4)
    topic = _wire.pack_topic(_wire.TopicRecord(1, 1, None, None, None, "{}", "raw-link"))
    one = _wire.pack_route(record(3))
    entry = len(one).to_bytes(4, "little")
    bad = [
        (b"p3", good[:3] + b"\x03\x01\x00\x00\x00" + b"\x02\x00\x00\x00" + entry + one),
        (payload[:-1], good),  # lengths pass the payload
        (payload + b"!", good),  # and fall short of it
        (payload, good[:-1]),
        (payload, good + b"\x00"),
        _wire.pack_batch([(b"p3", topic), (b"p4", _wire.pack_route(record(4)))]),
    ]
    for sample in bad:
        put(*sample)
    # Taken envelope by envelope: 3 is new and a number far ahead is
    # refused; a batch that names a link nobody holds is refused whole;
    # then 4 is new and 6 shows 5 missing.
    put(*batch(3, 3 + 2**17))
    put(*batch(4, 5, link_id="other-link"))
    put(*batch(4, 6))
    expected = {
        "bad_malformed": 5,
        "bad_truncated": 1,
        "bad_sequence": 1,
        "bad_sender": 1,
        "duplicates": 0,
    }

    def counted():
        stats = local.statistics()
        return all(stats[c] >= n for c, n in expected.items()) and len(g.replay(r)) == 5

    wait_until(counted, pump=[local], what="every bad batch counted and the good one taken")
    stats = local.statistics()
    assert {c: stats[c] for c in expected} == expected
    assert [(e.seq_source, g.payload_by_id(e.payload_id)) for e in g.replay(r)] == [
        (1, b"p1"),
        (2, b"p2"),
        (3, b"p3"),
        (4, b"p4"),
        (5, b"p6"),
    ]
    assert (stats["imported"], stats["sequence_gaps"]) == (5, 1)  # 5 never came


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda link, g: link.export_routes(g, "tw/route/**/**"), ValueError),
        (lambda link, g: link.import_routes(g, "tw/route/read/#"), ValueError),
        (lambda link, g: link.import_routes(g, "elsewhere/**"), ValueError),
        (lambda link, g: link.export_route(g, "read.raw.x"), TypeError),
        (lambda link, g: link.import_route(object(), route("x")), TypeError),
        (lambda link, g: link.export_topic(g, "t"), TypeError),
        (lambda link, g: link.import_topic(tw.InMemoryPubSub(), "  "), ValueError),
        (lambda link, g: link.pump(0), ValueError),
    ],
)
def test_invalid_arguments_fail_before_anything_is_declared(session, call, error):
    with Link(session, link_id="checks") as link:
        g = tw.Graph()
        with pytest.raises(error):
            call(link, g)
        # Only the link's own liveliness: its subscriber and its two tokens.
        assert list(link._entities())[:-3] == []


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"listen": "udp"},
        {"connect": [7447]},
        {"session": "s"},
        {"listen": ["tcp/127.0.0.1:1"], "lease_ms": 0},
        {"listen": ["tcp/127.0.0.1:1"], "export_log_bytes": 0},
        {"listen": ["tcp/127.0.0.1:1"], "prefix": "a/*"},
        {"listen": ["tcp/127.0.0.1:1"], "link_id": " "},
    ],
)
def test_a_link_needs_explicit_endpoints_or_a_session(kwargs):
    with pytest.raises((ValueError, TypeError)):
        Link(**kwargs)


def test_topics_cross_from_a_bus_into_a_runtime_store_and_back(peer, links):
    local, remote_id = links
    runtime = tw.PubSubRuntime(name="local-runtime")
    local.import_topic(runtime, "*")
    local.export_topic(runtime, "cmd/run")
    peer.call(
        "bus = tw.InMemoryPubSub()\n"
        "rt = tw.PubSubRuntime()\n"
        "remote.export_topic(bus, 'cell/a b')\n"
        "remote.export_topic(rt, '*')\n"
        "remote.import_topic(bus, 'cmd/run')\n"
        "bus.subscribe('*', name='reader', replay_from_beginning=True)"
    )
    await_subscribers(peer)
    peer.call(
        "bus.publish('cell/a b', b'plain')\n"
        "bus.publish('not exported', b'stays')\n"
        "rt.publish('telemetry', b'with meta', pad_name='pad', event_time=-5, key='k1')\n"
        "rt.publish('telemetry', b'bare')\n"
        "remote.pump()"
    )

    def rows():
        return runtime.query(
            "SELECT topic, payload, pad_name, event_time, message_key "
            "FROM stream_messages ORDER BY offset"
        )

    wait_until(lambda: len(rows()) == 3, pump=[local], what="three messages in the store")
    got = rows()
    assert got[0] == {
        "topic": "cell/a b",
        "payload": b"plain",
        "pad_name": None,
        "event_time": 1,
        "message_key": None,
    }
    assert got[1] == {
        "topic": "telemetry",
        "payload": b"with meta",
        "pad_name": "pad",
        "event_time": -5,
        "message_key": "k1",
    }
    assert got[2]["payload"] == b"bare" and got[2]["pad_name"] is None
    assert local.statistics()["topics_imported"] == 3

    runtime.publish("cmd/run", b"go")
    runtime.publish("cmd/other", b"not exported")
    local.pump()
    polled = peer.call(
        "pump_until(remote, lambda: bus.latest('cmd/run') is not None)\n"
        "result = [(m.topic, m.payload.decode()) for m in bus.poll('reader')]"
    )
    assert ["cmd/run", "go"] in polled and ["cmd/other", "not exported"] not in polled
    assert local.statistics()["topics_exported"] == 1


def test_a_topic_imported_and_exported_on_both_sides_never_echoes(peer, links):
    local, _ = links
    bus = tw.InMemoryPubSub()
    local.export_topic(bus, "*")
    local.import_topic(bus, "*")
    peer.call(
        "bus = tw.InMemoryPubSub()\nremote.export_topic(bus, '*')\nremote.import_topic(bus, '*')"
    )
    await_subscribers(peer)
    bus.publish("loop", b"once")
    local.pump()
    peer.call("pump_until(remote, lambda: bus.latest('loop') is not None)")
    deadline = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        local.pump()
        peer.call("remote.pump()")
    assert bus.message_count == 1
    assert peer.call("result = [bus.message_count, remote.statistics()['topics_exported']]") == [
        1,
        0,
    ]


@pytest.mark.parametrize("exported", [False, True])
def test_offsets_of_imported_messages_are_kept_only_while_an_export_may_read_them(
    peer, links, exported, monkeypatch
):
    # Exports skip what links published into a bus; a link that only
    # imported into it kept every offset it published, for good.
    monkeypatch.setattr(_exports, "_OFFSETS_LOOKED_AT", 16)
    local, _ = links
    bus = tw.InMemoryPubSub(retained_messages=8)
    if exported:  # and its retention drops most before the export reads them
        local.export_topic(bus, "elsewhere")
    local.import_topic(bus, "flood")
    peer.call("bus = tw.InMemoryPubSub()\nremote.export_topic(bus, 'flood')")
    await_subscribers(peer)
    peer.call("for i in range(300): bus.publish('flood', b'x')\nstart_pumping(remote)")
    wait_until(
        lambda: local.statistics()["topics_imported"] >= 200, pump=[local], what="the imports"
    )
    local.pump()
    kept = _exports._IMPORTED_OFFSETS[id(bus)].offsets
    assert len(kept) <= (16 if exported else 0)
    assert local.statistics()["topics_exported"] == 0


def test_messages_retention_dropped_before_a_pump_are_counted(peer, links):
    local, _ = links
    bus = tw.InMemoryPubSub(retained_messages=2)
    local.export_topic(bus, "*")
    peer.call("bus = tw.InMemoryPubSub()\nremote.import_topic(bus, 'kept')")
    await_subscribers(peer)
    for i in range(5):
        bus.publish("kept", b"%d" % i)
    assert local.pump() == 2
    assert local.statistics()["topic_export_lost"] == 3
    got = peer.call(
        "pump_until(remote, lambda: bus.message_count == 2)\n"
        "result = [m.payload.decode() for m in "
        "[bus.latest('kept')]] + [remote.statistics()['topic_gaps']]"
    )
    # The sender numbers what it sends, so the receiver sees no gap: the loss
    # is the sender's to report, and it does.
    assert got == ["4", 0]


BLOCK, DROP = "BLOCK", "DROP"


@pytest.mark.parametrize(
    "kwargs, limit, expected",
    [
        ({}, 1, DROP),  # keeps only its latest
        ({}, 8, BLOCK),
        ({}, None, BLOCK),
        (
            {"plane": tw.Plane.Write, "layer": tw.Layer.Logical, "variant": tw.Variant.Request},
            1,
            BLOCK,
        ),  # a command
        ({"plane": tw.Plane.Write, "layer": tw.Layer.Logical, "variant": tw.Variant.Ack}, 1, BLOCK),
        (
            {"plane": tw.Plane.Write, "layer": tw.Layer.Shadow, "variant": tw.Variant.Desired},
            1,
            BLOCK,
        ),
        (
            {"plane": tw.Plane.State, "layer": tw.Layer.Logical, "variant": tw.Variant.State},
            1,
            DROP,
        ),
    ],
)
def test_congestion_control_drops_only_where_a_route_keeps_just_its_latest(kwargs, limit, expected):
    from tarnwick.zenoh._link import congestion_for

    assert congestion_for(route("c", **kwargs), limit) == getattr(zenoh.CongestionControl, expected)


def test_a_latest_only_route_is_put_with_drop_and_a_history_route_with_block(session):
    g = tw.Graph()
    latest, history = route("cc", stream="latest"), route("cc", stream="history")
    g.configure_retention(latest, "latest_only", "memory", "latest", "separate_store")
    with Link(session, link_id="cc") as link:
        link.export_routes(g, _keys.route_pattern(owner="cc"))
        g.emit(latest, b"1")
        g.emit(history, b"2")
        link.pump()
        # A route that shares its pattern's samples has no publisher: what it
        # puts alone goes by the session's put.
        outlets = {
            o.key: o.publisher.congestion_control
            if o.publisher is not None
            else o.put.keywords["congestion_control"]
            for o in link._graph_exports[0].outlets.values()
        }
    assert outlets[_keys.route_key(latest)] == zenoh.CongestionControl.DROP
    assert outlets[_keys.route_key(history)] == zenoh.CongestionControl.BLOCK


# Envelopes put per pump: in one batch, or in batches and alone, the last
# three straddling a batch or not.
@pytest.mark.parametrize("pumped", [(8,), (3, 1, 4), (6, 1, 1)])
def test_a_late_joiner_receives_what_the_route_still_retains(peer, links, pumped):
    local, _ = links
    g = tw.Graph()
    r = route("late")
    g.configure_retention(r, "bounded_history", "memory", "w", "separate_store", history_limit=3)
    local.export_route(g, r)
    emitted = iter(range(8))
    for n in pumped:
        for i in itertools.islice(emitted, n):
            g.emit(r, b"%d" % i)
        assert local.pump() == n  # nobody listens yet
    got = peer.call(
        "r = route('late')\n"
        "remote.import_route(g, r)\n"
        "pump_until(remote, lambda: len(g.replay(r)) >= 3)\n"
        "time.sleep(0.2)\nremote.pump()\n"
        "result = [g.payload_by_id(e.payload_id).decode() for e in g.replay(r)]"
    )
    assert got == ["5", "6", "7"]
    g.emit(r, b"live")
    local.pump()
    got = peer.call(
        "pump_until(remote, lambda: len(g.replay(r)) == 4)\n"
        "result = [g.payload_by_id(g.latest(r).payload_id).decode(), "
        "remote.statistics()['sequence_gaps']]"
    )
    assert got == ["live", 0]


def test_tokens_of_a_layout_no_link_declares_say_nothing_of_the_link_they_name(peer, links):
    # A raw peer declared, then took back, a token under a live link's id:
    # taking it back removed the link from `peers()` while it lived on.
    local, remote_id = links
    chunk = _keys.encode_chunk(remote_id)
    seen = wait_until(lambda: local.peers().get(remote_id), what="the remote link")
    odd = [f"tw/link/{chunk}/{rest}" for rest in ("x", "a/b/c/d", "serve/y", "x/%ZZ")]
    peer.call(
        f"odd = [session.liveliness().declare_token(k) for k in {odd!r}]\n"
        "time.sleep(0.3)\n"
        "for t in odd: t.undeclare()"
    )
    time.sleep(0.3)
    local.pump()
    assert local.peers().get(remote_id) == seen


def test_peers_lists_live_links_with_their_exports_and_a_killed_peer_leaves(tmp_path):
    port = free_port()
    child = PeerProcess(endpoint(port))
    try:
        child.call(
            "link = Link(session, link_id='doomed')\n"
            "g = tw.Graph()\nbus = tw.InMemoryPubSub()\n"
            "link.export_route(g, tw.RouteRef(tw.NamespaceRef(tw.Plane.Read, "
            "tw.Layer.Raw, 'p'), 'f', 's', tw.Variant.Payload, tw.SchemaRef('s', 1)))\n"
            "link.export_topic(bus, 'news')"
        )
        with Link(connect=[endpoint(port)], link_id="watcher", lease_ms=1000) as watcher:
            peers = wait_until(
                lambda: (
                    (p := watcher.peers()).get("doomed") is not None
                    and len(p["doomed"].exports) == 2
                    and p
                ),
                what="peer seen",
            )
            assert peers["doomed"].exports == {
                "tw/route/read/raw/p/f/s/payload/s/v1",
                "tw/topic/news",
            }
            assert "watcher" not in peers
            child.proc.kill()  # SIGKILL mid-session
            start = time.monotonic()
            wait_until(lambda: "doomed" not in watcher.peers(), timeout=5, what="peer gone")
            assert time.monotonic() - start < 1.0 + 0.5  # within the lease
    finally:
        child.stop()


@pytest.fixture
def waiting(peer, links):
    """A local link importing a route that the child's link exports."""
    local, remote_id = links
    owner = remote_id.removeprefix("remote-")
    peer.call(f"remote.export_route(g, route({owner!r}))\nremote.pump()")
    g = tw.Graph()
    local.import_route(g, route(owner))
    await_subscribers(peer)
    return local, g, owner


def watcher_threads():
    return [t for t in threading.enumerate() if t.name == "tarnwick.zenoh watcher"]


def test_a_waiting_pump_returns_as_soon_as_a_sample_arrives(peer, waiting):
    local, g, owner = waiting
    peer.call(f"emit_later(0.3, {owner!r})")
    start = time.monotonic()
    moved = local.pump(timeout=10)
    waited = time.monotonic() - start
    assert moved == 1 and g.latest(route(owner)).seq_source == 1
    assert 0.2 < waited < 5


def test_a_waiting_pump_returns_0_after_the_timeout_holding_no_graph(waiting):
    local, g, owner = waiting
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


def test_an_interrupted_wait_raises_the_handlers_exception_and_loses_nothing(peer, waiting):
    local, g, owner = waiting

    def raise_interrupted(signum, frame):
        raise Interrupted

    main = threading.get_ident()
    interrupt = threading.Timer(0.3, lambda: signal.pthread_kill(main, signal.SIGINT))
    previous = signal.signal(signal.SIGINT, raise_interrupted)
    try:
        interrupt.start()
        start = time.monotonic()
        with pytest.raises(Interrupted):
            local.pump(timeout=10)
        assert time.monotonic() - start < 5
    finally:
        # A pump that failed at once must not leave the signal to the runner.
        interrupt.cancel()
        interrupt.join(5)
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


def test_closing_a_link_ends_a_wait_on_another_thread_and_its_watchers(waiting):
    local, _, _ = waiting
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


def test_closing_a_link_while_another_thread_pumps_it_raises_in_neither(session):
    # The pump reads Zenoh entities that the close undeclares: each side
    # used to meet the other's (a ZError in the pump, "Already borrowed"
    # in the close), depending on the moment.
    errors = []
    for n in range(60):
        link = Link(session, link_id=f"raced-{n}")
        graph = tw.Graph()
        link.export_route(graph, route("raced"))
        link.import_routes(tw.Graph(), "tw/route/**")
        started = threading.Event()

        def pump(link=link, graph=graph, started=started):
            try:
                while True:
                    graph.emit(route("raced"), b"x")
                    started.set()
                    link.pump()
            except RuntimeError as e:
                if str(e) != "link is closed":
                    errors.append(e)
            except Exception as e:
                errors.append(e)

        pumping = threading.Thread(target=pump)
        pumping.start()
        started.wait(5)
        try:
            link.close()
        except Exception as e:
            errors.append(e)
        pumping.join(10)
        assert not pumping.is_alive()
    assert errors == []


def test_queries_are_answered_while_a_serving_links_pump_waits(peer, waiting):
    local, g, owner = waiting
    local.serve_graph(g)
    store = tw.DataStreamProcessor()
    store.ingest(tw.PubSubMessage("t", b"x"))
    local.serve_sql(store)
    # The child asks from a thread, so that it asks while this side waits.
    peer.call(
        "asked = []\n"
        f"cell = remote.remote({local.link_id!r}, timeout=10)\n"
        "def ask():\n"
        "    asked.append(len(cell.catalog()))\n"
        "    asked.append(cell.query('SELECT count(*) AS n FROM stream_messages'))\n"
        "threading.Timer(0.3, ask).start()"
    )
    start = time.monotonic()
    # queries are answered, not moved, and they need nothing of the loop's
    assert local.pump(timeout=3) == 0
    assert time.monotonic() - start >= 3
    got = peer.call(
        "deadline = time.monotonic() + 5\n"
        "while len(asked) < 2 and time.monotonic() < deadline: time.sleep(0.01)\n"
        "result = asked"
    )
    assert got == [0, [{"n": 1}]]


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


def retained_by_rogue(r):
    # Where a raw queryable posing as link "rogue" answers the history of `r`.
    return "tw/retained/rogue/" + _keys.route_key(r).removeprefix("tw/")


def test_history_answers_are_written_only_for_what_the_import_covers(peer, links):
    # A queryable that is no link answers the history query of an import:
    # a malformed sample of the import, two good ones, written in the order
    # they came, and one on a wildcard key, which Zenoh lets through but
    # names no one route.
    local, _ = links
    g = tw.Graph()
    r = route("hist")
    covered = retained_by_rogue(r)
    wildcard = covered.replace("/hist/", "/*/")
    answers = [
        (covered, _wire.pack_route(record(1))[:30]),
        (covered, _wire.pack_route(record(1))),
        (covered, _wire.pack_route(record(2))),
        (wildcard, _wire.pack_route(record(3))),
    ]
    peer.call(
        "def answer(query):\n"
        f"    for key, attachment in {answers!r}:\n"
        "        query.reply(key, b'h', attachment=attachment)\n"
        "rogue = session.declare_queryable('tw/retained/rogue/**', answer)"
    )
    try:
        await_subscribers(peer)
        local.import_route(g, r)
        wait_until(
            lambda: len(g.replay(r)) == 2 and local.statistics()["bad_key"] == 1,
            pump=[local],
            what="the two good answers",
        )
        stats = local.statistics()
        assert (stats["bad_truncated"], stats["imported"], stats["duplicates"]) == (1, 2, 0)
        assert [(e.seq_source, e.producer.producer_id) for e in g.replay(r)] == [
            (1, "raw"),
            (2, "raw"),
        ]
        assert len(g.catalog()) == 1
    finally:
        peer.call("rogue.undeclare()")


def test_live_samples_that_came_before_their_history_answers_are_no_duplicates(peer, links):
    # The sender puts live, then answers the history query with the same
    # samples, as an exporter does that puts while it is being asked. The
    # import pumps only once both are in: the live copies, still in their
    # channel, were counted as duplicates when the answers were written first.
    local, _ = links
    g = tw.Graph()
    r = route("overlap")
    key = _keys.route_key(r)
    covered = retained_by_rogue(r)
    attachments = [_wire.pack_route(record(i)) for i in (1, 2)]
    peer.call(
        f"live = session.declare_publisher({key!r})\n"
        "answered = []\n"
        "def answer(query):\n"
        f"    for attachment in {attachments!r}:\n"
        "        live.put(b'v', attachment=attachment, source_info=zenoh.SourceInfo(live.id, 0))\n"
        f"    for attachment in {attachments!r}:\n"
        f"        query.reply({covered!r}, b'v', attachment=attachment)\n"
        "    answered.append(1)\n"
        "rogue = session.declare_queryable('tw/retained/rogue/**', answer)"
    )
    try:
        await_subscribers(peer)
        local.import_route(g, r)
        deadline = time.monotonic() + 10
        while not peer.call("result = len(answered)") and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.3)  # the answers and the live samples are in, unread
        wait_until(lambda: len(g.replay(r)) == 2, pump=[local], what="the two envelopes")
        local.pump()
        stats = local.statistics()
        assert (stats["imported"], stats["duplicates"], stats["sequence_gaps"]) == (2, 0, 0)
        assert [e.seq_source for e in g.replay(r)] == [1, 2]
    finally:
        peer.call("rogue.undeclare(); live.undeclare()")


def pump_for(link, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        link.pump(timeout=0.01)


def numbered(count):
    """Attachments of link "raw-link"'s samples numbered 1 to `count`."""
    return [_wire.pack_route(record(i)) for i in range(1, count + 1)]


@pytest.fixture
def unanswered_history(peer, session):
    """A queryable in the child that takes every history query and answers
    none, so that each one waits out its time-out; a publisher there that
    puts live samples on a route's key from a thread of its own
    (`put_live(key, attachments, size, period)`, counting them in `put`);
    and `announce(key, link_id)`, which announces, three times a second,
    an export of `key` by `link_id` (None: a new link each time)."""
    peer.call(
        "kept_queries, put = [], []\n"
        "silent = session.declare_queryable('tw/retained/**',"
        " lambda q: kept_queries.append(q))\n"
        "announcing = threading.Event()\n"
        "def put_live(key, attachments, size, period):\n"
        "    live = session.declare_publisher(key)\n"
        "    def run():\n"
        "        for attachment in attachments:\n"
        "            live.put(bytes(size), attachment=attachment,"
        " source_info=zenoh.SourceInfo(live.id, 0))\n"
        "            put.append(1)\n"
        "            time.sleep(period)\n"
        "    threading.Thread(target=run, daemon=True).start()\n"
        "def announce(key, link_id):\n"
        "    def run():\n"
        "        n = 0\n"
        "        while not announcing.is_set():\n"
        "            n += 1\n"
        "            chunk = _keys.encode_chunk(link_id or f'announcer-{n}')\n"
        "            token = session.liveliness().declare_token("
        "f'tw/link/{chunk}/export/{_keys.encode_chunk(key)}')\n"
        "            time.sleep(0.3)\n"
        "            token.undeclare()\n"
        "    threading.Thread(target=run, daemon=True).start()\n"
    )

    def reached():
        # A query of this side's session that the queryable takes.
        for _ in session.get("tw/retained/probe", timeout=0.2):
            pass
        return peer.call("result = len(kept_queries)")

    wait_until(reached, what="the silent queryable")
    peer.call("kept_queries.clear()")
    yield
    peer.call("announcing.set(); silent.undeclare(); kept_queries.clear()")


def announced_import(peer, local, owner, link_id, count):
    """An import of `owner`'s route, while the child announces its export
    by `link_id` (None: new links) and puts `count` live samples on it."""
    g, r = tw.Graph(), route(owner)
    key = _keys.route_key(r)
    local.import_route(g, r)
    await_subscribers(peer)
    peer.call(f"announce({key!r}, {link_id!r})\nput_live({key!r}, {numbered(count)!r}, 8, 0.01)")
    return g, r


def assert_written_in_order(local, g, r):
    stats = local.statistics()
    assert (stats["sequence_gaps"], stats["duplicates"]) == (0, 0)
    assert g.latest(r).seq_source == stats["imported"]


def test_links_a_peer_announces_without_end_hold_back_no_other_link(
    peer, links, unanswered_history
):
    # Each export a peer announces makes the import ask that link for its
    # history, and live samples waited behind every query still unanswered,
    # of whichever link they came: a peer that keeps announcing new links,
    # and answers none, held every sender back for as long as it went on.
    local, _ = links
    g, r = announced_import(peer, local, "announced", None, 600)
    # The import's own first query, to every link, waits out its time-out.
    wait_until(lambda: local.statistics()["imported"], timeout=10, pump=[local], what="writes")
    for _ in range(6):
        pump_for(local, 0.4)
        # What was put by now is written well within one query's time-out.
        sent = peer.call("result = len(put)")
        wait_until(
            lambda s=sent: local.statistics()["imported"] >= s,
            timeout=_imports.HISTORY_TIMEOUT_S / 2,
            pump=[local],
            what=f"{sent} writes",
        )
    assert peer.call("result = announcing.is_set() or len(put) == 600") is False
    assert_written_in_order(local, g, r)


def test_a_link_announced_again_without_end_holds_its_samples_back_only_for_a_while(
    peer, links, unanswered_history, monkeypatch
):
    # A peer announcing the sender's own export again and again makes the
    # import ask the sender each time: its samples wait, but not beyond a
    # bound from the first query they wait for.
    monkeypatch.setattr(_imports, "MAX_HOLD_S", 1.0)
    local, _ = links
    g, r = announced_import(peer, local, "announced-again", "raw-link", 400)
    started = time.monotonic()
    # Well before the announcing ends, the samples of its first moments
    # are written, in order.
    wait_until(
        lambda: local.statistics()["imported"] >= 20, timeout=4.0, pump=[local], what="writes"
    )
    assert time.monotonic() - started < 4.0
    assert peer.call("result = len(put) < 400") is True
    assert_written_in_order(local, g, r)


def test_live_samples_held_behind_history_are_bounded_by_their_bytes(
    peer, links, unanswered_history, monkeypatch
):
    # A query that is never answered holds live samples for its whole
    # time-out: large ones were held however many bytes they came to.
    monkeypatch.setattr(_imports, "MAX_HELD_BYTES", 64 << 10)
    local, _ = links
    g = tw.Graph()
    r = route("held-bytes")
    key = _keys.route_key(r)
    asked = time.monotonic()
    local.import_route(g, r)
    await_subscribers(peer)
    peer.call(f"put_live({key!r}, {numbered(20)!r}, 16 << 10, 0)")
    wait_until(lambda: local.statistics()["imported"] >= 5, timeout=10, pump=[local], what="writes")
    # Written once they passed the bound, before the query's time-out.
    assert time.monotonic() - asked < _imports.HISTORY_TIMEOUT_S
    assert peer.call("result = len(kept_queries)") >= 1


def test_an_exporter_that_comes_after_the_import_sends_what_it_put_before_it_knew_of_it():
    # The importing link waits for an endpoint nobody listens on yet; the
    # exporter then puts at once, perhaps before it has heard of the import.
    # Whichever comes first, the import writes every envelope once, in order.
    port = free_port()
    g_in, g_out = tw.Graph(), tw.Graph()
    r = route("later")
    with Link(connect=[endpoint(port)], link_id="early-importer") as importer:
        importer.import_route(g_in, r)
        with Link(listen=[endpoint(port)], link_id="late-exporter") as exporter:
            exporter.export_route(g_out, r)
            for i in range(3):
                g_out.emit(r, b"%d" % i)
            assert exporter.pump() == 3
            wait_until(lambda: len(g_in.replay(r)) == 3, pump=[importer], what="three envelopes")
            importer.pump()
            assert [g_in.payload_by_id(e.payload_id) for e in g_in.replay(r)] == [b"0", b"1", b"2"]
            stats = importer.statistics()
            assert (stats["imported"], stats["sequence_gaps"], stats["duplicates"]) == (3, 0, 0)


@pytest.mark.parametrize("routes, kept, budget", [(1, 40, 7), (60, 1, 1)])
def test_a_pump_moves_no_more_than_its_budget_when_awaited_history_ends(routes, kept, budget):
    # The history the import asked for and the live samples held behind it
    # are all in before the first pump: that pump once wrote them all at
    # once, past its budget, and with a budget of 1 then failed.
    port = free_port()
    g_out, g_in = tw.Graph(), tw.Graph()
    streams = [route("budget", stream=f"s{i}") for i in range(routes)]
    for r in streams:
        # Both keep the live sample too: the history may be answered after
        # it was put, and must then still hold every sample sent before it.
        for g in (g_out, g_in):
            g.configure_retention(r, "bounded_history", "memory", "w", "separate_store", kept + 1)
    with (
        Link(listen=[endpoint(port)], link_id="budget-out") as exporter,
        Link(connect=[endpoint(port)], link_id="budget-in") as importer,
    ):
        # One by one, so that every live envelope is a sample of its own
        # (a sample of several routes counts as one against the budget).
        for r in streams:
            exporter.export_route(g_out, r)
        for i in range(kept):
            for r in streams:
                g_out.emit(r, b"%d" % i)
        exporter.pump()
        wait_until(lambda: "budget-out" in importer.peers(), what="the exporter seen")
        importer.import_routes(g_in, _keys.route_pattern(owner="budget"))
        # The live samples must reach the import live, not only by history.
        outlets = [o for o in exporter._graph_exports[0].outlets.values() if o is not None]
        wait_until(
            lambda: all(o.publisher.matching_status.matching for o in outlets),
            what="the import's subscription at the exporter",
        )
        for r in streams:
            g_out.emit(r, b"live")
        exporter.pump()
        time.sleep(0.5)  # answers and live samples are in, unread
        expected = routes * (kept + 1)
        moved, total = [], 0
        deadline = time.monotonic() + 20
        while total < expected and time.monotonic() < deadline:
            exporter.pump()
            moved.append(importer.pump(max_messages=budget, timeout=0.05))
            total += moved[-1]
        assert total == expected and max(moved) <= budget
        for r in streams:
            got = [g_in.payload_by_id(e.payload_id) for e in g_in.replay(r)]
            assert got == [b"%d" % i for i in range(kept)] + [b"live"]
        stats = importer.statistics()
        assert (stats["sequence_gaps"], stats["duplicates"]) == (0, 0)
