"""Who may write as which link: samples claiming another link's id or
numbers, senders restarted under the same id, and envelopes that cross with
exactly their sender's taints and guards."""

import dataclasses
import json
import time

import pytest
from conftest import make_route as route

import tarnwick as tw

zenoh = pytest.importorskip("zenoh")
from zenoh_support import PeerProcess, endpoint, free_port, wait_until  # noqa: E402

from tarnwick.zenoh import CROSSED_TAINT, Link, _keys, _provenance, _wire  # noqa: E402

U64_MAX = 2**64 - 1
WINDOW = _provenance.SEQUENCE_WINDOW


# ---- the sequence rule, in the graph (routes) and in Python (topics) ---------------


def graph_steps(steps):
    """Verdicts of the graph's reader for samples (seq, skipped) of one stream."""
    g, r = tw.Graph(), route()
    key = _keys.route_key(r)
    last_seq: dict = {}
    out = []
    for seq, skipped in steps:
        data = _wire.pack_route(
            _wire.RouteRecord(seq, None, 0, 1, 1, skipped, "L", "p", "x", (), incarnation=3)
        )
        _, imported, duplicates, gaps, refusals = g._import_batch(
            [(key, b"v", data)], 0, {key: r}, last_seq, CROSSED_TAINT
        )
        verdict = "take" if imported else "duplicate" if duplicates else refusals[0][0]
        out.append((verdict, gaps))
    return out, g._stream_states(last_seq)[("L", 3, key)], len(g.replay(r))


def python_steps(steps):
    last_seq: dict = {}
    out = []
    for seq, skipped in steps:
        verdict, gaps = _provenance.sequence_step(last_seq, "s", seq, skipped)
        out.append(({"ahead": "bad_sequence"}.get(verdict, verdict), gaps))
    return out, last_seq["s"]


T, D, A = "take", "duplicate", "bad_sequence"

SEQUENCES = {
    # One forged sample at the end of the numbers: refused, and the true
    # sender goes on as if it had never come.
    "forged last number": (
        [(1, 0), (2, 0), (U64_MAX, 0), (3, 0), (4, 0), (U64_MAX, 0), (5, 0)],
        [(T, 0), (T, 0), (A, 0), (T, 0), (T, 0), (A, 0), (T, 0)],
    ),
    # A forged jump within the window is taken (nothing tells it apart),
    # but the numbers it passed over stay open: the true sender's next
    # samples are taken late, once, and no longer counted missing.
    "forged jump within the window": (
        [(1, 0), (50, 0), (2, 0), (3, 0), (3, 0), (50, 0), (51, 0)],
        [(T, 0), (T, 48), (T, -1), (T, -1), (D, 0), (D, 0), (T, 0)],
    ),
    # A true jump past the window (a long cut): its first sample is refused,
    # the next one that follows it moves the stream, and what it passed over
    # (the refused one included) is counted missing until it comes.
    "true jump past the window": (
        [(1, 0), (WINDOW + 10, 0), (WINDOW + 11, 0), (WINDOW + 12, 0), (2, 0)],
        [(T, 0), (A, 0), (T, WINDOW + 9), (T, 0), (T, -1)],
    ),
    # What the sender says it left out is no gap, however many.
    "declared omissions": (
        [(1, 0), (WINDOW * 4, WINDOW * 4 - 2), (WINDOW * 4 + 3, 1)],
        [(T, 0), (T, 0), (T, 1)],
    ),
    # A forged count of omissions to the end of the numbers does not blind
    # the stream either.
    "forged omissions": (
        [(1, 0), (U64_MAX - 1, U64_MAX), (2, 0), (3, 0)],
        [(T, 0), (T, 0), (T, 0), (T, 0)],
    ),
    # A sample far ahead does not become the stream's place by a later one
    # that does not follow it.
    "two far samples far apart": (
        [(1, 0), (WINDOW * 3, 0), (WINDOW * 6, 0), (2, 0)],
        [(T, 0), (A, 0), (A, 0), (T, 0)],
    ),
}


@pytest.mark.parametrize("steps,expected", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_no_single_sample_takes_a_stream_past_what_its_true_sender_sends(steps, expected):
    got, graph_state, written = graph_steps(steps)
    assert got == expected
    assert written == sum(v == T for v, _ in expected)
    # Topics follow the same rule, to the state they keep.
    assert python_steps(steps) == (expected, graph_state)
    # The gaps add up to the numbers still missing between the first and the
    # last taken, less those the sender said it left out: a count of
    # envelopes, which no forged number wraps or inflates.
    taken = [
        (seq, skipped) for (seq, skipped), (v, _) in zip(steps, expected, strict=True) if v == T
    ]
    numbers = [seq for seq, _ in taken]
    declared = sum(skipped for _, skipped in taken)
    span = max(numbers) - min(numbers) + 1
    assert sum(g for _, g in got) == max(0, span - len(taken) - declared)


# ---- the sender table, in the graph ---------------------------------------------------


class Zid:
    """Stands for a Zenoh session id: equal by value, shown as hex text."""

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return isinstance(other, Zid) and other.text == self.text

    def __hash__(self):
        return hash(self.text)

    def __str__(self):
        return self.text


SEAL = 0x5EA1


def sample(seq, link="L", incarnation=3, origin=None, version=2, seal=SEAL):
    r = route()
    key = _keys.route_key(r)
    record = _wire.RouteRecord(
        seq, None, 0, 1, 1, 0, link, "p", "x", (), incarnation=incarnation, seal=seal
    )
    if version == 1:
        record = dataclasses.replace(record, seal=0)
    return key, b"v", _wire.pack_route(record, version), origin


class Unreadable:
    """A sample whose sender must not be asked for."""

    @property
    def source_info(self):
        raise AssertionError("the origin was read")


class Sent:
    """A received sample, as far as the import reads it."""

    def __init__(self, zid):
        self.source_info = type("Info", (), {"source_id": type("Id", (), {"zid": zid})})


HOLDER = "sample from {} names link 'L' incarnation 0000000000000003, which session aa holds"


@pytest.mark.parametrize(
    "owners,batch,refused",
    [
        # The session the token names, by its text, then by the id learnt.
        (
            {("L", 3): ("aa", None)},
            [sample(1, origin=Zid("aa")), sample(2, origin=Sent(Zid("aa")))],
            [],
        ),
        ({("L", 3): ("aa", None)}, [sample(1, origin=Zid("bb"))], [HOLDER.format("session bb")]),
        (
            {("L", 3): ("aa", None)},
            [sample(1)],
            [HOLDER.format("a session that does not name itself")],
        ),
        (
            {("L", 3): False},
            [sample(1, origin=Zid("aa"))],
            ["sample names link 'L' incarnation 0000000000000003, which no live link holds"],
        ),
        # Once a sample with the seal came from the session, the seal is
        # enough; a sample without it is asked, and refused if from another.
        ({("L", 3): (Zid("aa"), SEAL)}, [sample(1, origin=Unreadable())], []),
        (
            {("L", 3): (Zid("aa"), SEAL)},
            [sample(1, origin=Zid("bb"), seal=SEAL + 1), sample(2, origin=Unreadable())],
            [HOLDER.format("session bb")],
        ),
        # A link of layout version 1 names no session; one of version 2
        # sends no version 1 samples.
        ({("L", 0): None}, [sample(1, incarnation=0, version=1)], []),
        (
            {("L", 3): ("aa", None), ("L", 0): False},
            [sample(1, incarnation=0, version=1, origin=Zid("aa"))],
            ["sample names link 'L', which no live link holds"],
        ),
    ],
)
def test_the_graph_takes_a_sample_only_from_the_session_holding_its_link(owners, batch, refused):
    g, r = tw.Graph(), route()
    last_seq: dict = {}
    python = Owners(dict(owners))
    _, imported, _, _, refusals = g._import_batch(
        batch, 0, {batch[0][0]: r}, last_seq, CROSSED_TAINT, owners
    )
    assert [m for reason, _, m in refusals] == refused
    assert all(reason == "bad_sender" for reason, _, _ in refusals)
    assert imported == len(batch) - len(refused) == len(g.replay(r))
    if imported == 0:  # nothing of the refused samples stays behind
        assert last_seq == {}
    if ("L", 3) in owners and owners[("L", 3)] is not False and not refused:
        assert owners[("L", 3)] == (Zid("aa"), SEAL)  # learnt: no asking from now on
    # Topics take the same decisions, in the same words, learning alike.
    faults = []
    for _, _, data, origin in batch:
        record = _wire.unpack_route(data)

        def ask(origin=origin):
            return origin.source_info.source_id.zid if hasattr(origin, "source_info") else origin

        faults.append(python.fault(record.link_id, record.incarnation, record.seal, ask))
    assert [f for f in faults if f is not None] == refused
    assert python.table == owners


def Owners(table):
    owners = _provenance.Owners(lambda pair: None)
    owners.table = table
    return owners


def test_the_graph_stops_at_a_sender_it_has_not_looked_up():
    g, r = tw.Graph(), route()
    batch = [sample(1, origin=Zid("aa")), sample(1, link="M", origin=Zid("aa"))]
    stop, imported, _, _, _ = g._import_batch(
        batch, 0, {batch[0][0]: r}, {}, CROSSED_TAINT, {("L", 3): ("aa", None)}
    )
    assert (stop, imported) == (1, 1)


# ---- an envelope crosses with exactly its sender's taints and guards ------------------


def sender_graph():
    """A graph that stored one envelope of each kind that taints or guards
    differently, and those envelopes, in storage order."""
    g = tw.Graph()
    g._export_log(64)
    request = route(
        stream="cmd", plane=tw.Plane.Write, layer=tw.Layer.Logical, variant=tw.Variant.Request
    )
    g.install(tw.ControlLoop("loop", [], request))
    stored = [g.tick_control_loop("loop"), g.tick_control_loop("loop")]
    stored += g.emit(request, b"go", None, 9)
    stored += g.emit(route(stream="epoch"), b"e", tw.ProducerRef("imu", tw.ProducerKind.Device), 4)
    stored += g.emit(route(stream="plain"), b"p")
    stored += g.emit(route(stream="blink", layer=tw.Layer.Ephemeral), b"b")
    return g, stored


def crossing_fields(e):
    return (
        e.route,
        e.producer.producer_id,
        e.producer.kind,
        e.control_epoch,
        [(t.domain, t.value_id, t.origin_id) for t in e.taints],
        e._fields()[7],  # guards
    )


def test_each_kind_of_envelope_crosses_with_exactly_its_taints_and_guards():
    source, stored = sender_graph()
    _, _, _, runs = source._export_batch(0, 64, bytes([2]) * 8, "L", CROSSED_TAINT, 7)
    samples = [
        (_keys.route_key(source._exported_route(route_id)), p, a)
        for route_id, payloads, attachments in runs
        for p, a in zip(payloads, attachments, strict=True)
    ]
    assert len(samples) == len(stored) == 6
    target = tw.Graph()
    routes = {k: _keys.key_route(k) for k, _, _ in samples}
    crossed = (tw.TaintDomain.Delivery, CROSSED_TAINT, "L")
    # One by one: the ticks and the write on the request route share numbers.
    for sample, sent in zip(samples, stored, strict=True):
        assert target._import_batch([sample], 0, routes, {}, CROSSED_TAINT)[1] == 1
        got = crossing_fields(target.latest(routes[sample[0]]))
        want = crossing_fields(sent)
        assert got == want[:4] + (want[4] + [crossed], want[5])
    tick = crossing_fields(stored[0])
    assert tick[4] == [(tw.TaintDomain.Scheduling, "SCHED_GATED", "loop")]
    assert tick[5] == ((None, 2),)  # not before the next epoch
    # A local write to the same route still carries what local writes carry.
    request = stored[0].route
    target.emit(request, b"local", None, 11)
    assert [t.value_id for t in target.latest(request).taints] == [
        "COHERENCE_WRITE_PENDING",
        "SCHED_READY",
    ]


# ---- across processes: forged samples and restarted senders -----------------------------

SENDER_SETUP = """
bus = tw.InMemoryPubSub()
g = tw.Graph()
r = tw.RouteRef(tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, 'prov'), 'accel', 'x',
                tw.Variant.Payload, tw.SchemaRef('s', 1))
link = Link(session, link_id='cell-1')
link.export_route(g, r)
link.export_topic(bus, 'news')
def send(first, count):
    for i in range(first, first + count):
        g.emit(r, b'%d' % i)
        bus.publish('news', b'%d' % i)
    link.pump()
"""
PROV_ROUTE = route(owner="prov", schema_id="s")


@pytest.fixture
def importer():
    """A link listening for senders, importing the route and the topic."""
    port = free_port()
    graph, bus = tw.Graph(), tw.InMemoryPubSub()
    bus.subscribe("news", name="test")
    link = Link(listen=[endpoint(port)], link_id="recorder", lease_ms=1000)
    link.import_route(graph, PROV_ROUTE)
    link.import_topic(bus, "news")
    link.port, link.graph, link.bus, link.sub, link.news = port, graph, bus, "test", []
    yield link
    link.close()


def imported(link):
    """Payloads written to the route and published on the topic so far."""
    link.news += [m.payload for m in link.bus.poll(link.sub, max_messages=1000)]
    routed = [link.graph.payload_by_id(e.payload_id) for e in link.graph.replay(PROV_ROUTE)]
    return routed, link.news


def has(link, count):
    return lambda: all(len(x) >= count for x in imported(link))


def sender(importer_port, listen_port=None):
    """A child whose link 'cell-1' exports the route and the topic."""
    endpoints = [f"connect={endpoint(importer_port)}"]
    if listen_port is not None:
        endpoints.append(endpoint(listen_port))
    child = PeerProcess(*endpoints)
    try:
        child.call(SENDER_SETUP)
    except BaseException:
        child.stop()
        raise
    return child


def await_sender(link):
    wait_until(
        lambda: "cell-1" in (p := link.peers()) and len(p["cell-1"].exports) == 2,
        pump=[link],
        what="the sender seen",
    )
    time.sleep(0.3)  # declarations are not acknowledged


FORGER_SETUP = """
pubs = {}
copied = {}
def put(key, att, origin):
    pub = pubs.setdefault(key, session.declare_publisher(key))
    if origin == 'own':
        info = zenoh.SourceInfo(pub.id, 0)
    elif origin == 'copied':
        info = zenoh.SourceInfo(copied[key], 0)
    else:
        info = None
    pub.put(b'forged', attachment=att, source_info=info)
def copy_from(key):
    sub = session.declare_subscriber(key, zenoh.handlers.FifoChannel(16))
    subs.append(sub)
subs = []
def copied_all():
    for sub in subs:
        s = sub.try_recv()
        if s is not None and s.source_info is not None:
            copied[str(s.key_expr)] = s.source_info.source_id
    return len(copied)
"""


def test_a_forger_cannot_write_as_a_live_link_nor_blind_its_streams(importer):
    sender_port = free_port()
    child = sender(importer.port, sender_port)
    # A raw peer connected to both: it sees what the sender sends.
    forger = PeerProcess(f"connect={endpoint(importer.port)}", f"connect={endpoint(sender_port)}")
    try:
        forger.call(FORGER_SETUP)
        route_key, topic_key = _keys.route_key(PROV_ROUTE), _keys.topic_key("news")
        forger.call(f"copy_from({route_key!r})")
        await_sender(importer)
        time.sleep(0.3)
        child.call("send(1, 2)")
        wait_until(has(importer, 2), pump=[importer], what="the first two")
        wait_until(lambda: forger.call("result = copied_all()") == 1, what="the id copied")
        # What a forger makes after reading cell-1's token: its incarnation,
        # numbers of its choosing.
        incarnation = next(
            i for (link, i), o in importer._owners.table.items() if link == "cell-1" and i
        )

        def route_att(seq, link="cell-1", inc=incarnation, version=2):
            record = _wire.RouteRecord(seq, None, 0, 1, 1, 0, link, "forger", "x", (), inc)
            return _wire.pack_route(record, version)

        def topic_att(number):
            return _wire.pack_topic(
                _wire.TopicRecord(0, number, None, None, None, "{}", "cell-1", incarnation)
            )

        refused = [
            # cell-1's name without its session's, or with the forger's own
            (route_key, route_att(3), "none"),
            (route_key, route_att(3), "own"),
            (topic_key, topic_att(3), "none"),
            (topic_key, topic_att(3), "own"),
            # an incarnation cell-1 does not have, a link that is not live,
            # and the old layout, which names no incarnation
            (route_key, route_att(3, inc=incarnation ^ 1), "own"),
            (route_key, route_att(3, link="cell-9"), "own"),
            (route_key, route_att(3, inc=0, version=1), "none"),
        ]
        for key, att, origin in refused:
            forger.call(f"put({key!r}, {att!r}, {origin!r})")
        wait_until(
            lambda: importer.statistics()["bad_sender"] == len(refused),
            pump=[importer],
            what="every forged sample refused",
        )
        # With cell-1's session id copied from a sample it saw, the forger
        # passes for cell-1 (plain TCP proves no origin): its last number is
        # refused; one within the window is taken, and blinds nothing.
        for key, att in ((route_key, route_att(U64_MAX)), (route_key, route_att(9))):
            forger.call(f"put({key!r}, {att!r}, 'copied')")
        wait_until(
            lambda: importer.statistics()["bad_sequence"] == 1 and len(imported(importer)[0]) == 3,
            pump=[importer],
            what="the copied samples judged",
        )
        child.call("send(3, 3)")
        wait_until(
            lambda: [len(x) for x in imported(importer)] == [6, 5],
            pump=[importer],
            what="the sender's next three",
        )
        routed, news = imported(importer)
        assert routed == [b"1", b"2", b"forged", b"3", b"4", b"5"]
        assert news == [b"1", b"2", b"3", b"4", b"5"]
        stats = importer.statistics()
        assert (stats["imported"], stats["topics_imported"]) == (6, 5)
        assert (stats["bad_sender"], stats["bad_sequence"]) == (len(refused), 1)
        # 3 to 8 passed over by the forged 9; 3, 4 and 5 came late.
        assert (stats["sequence_gaps"], stats["topic_gaps"], stats["duplicates"]) == (3, 0, 0)
        logs = [json.loads(x.attributes_json)["reason"] for x in importer.observability.logs()]
        assert logs.count("bad_sender") == len(refused) and logs.count("bad_sequence") == 1
    finally:
        forger.stop()
        child.stop()


def test_a_killed_sender_restarted_under_its_link_id_loses_nothing_it_sends_after(importer):
    first = sender(importer.port)
    try:
        await_sender(importer)
        first.call("send(1, 3)")
        wait_until(has(importer, 3), pump=[importer], what="the first incarnation's three")
        first.proc.kill()  # SIGKILL, mid-stream
        first.proc.wait(10)
    finally:
        first.stop()
    second = sender(importer.port)
    try:
        wait_until(
            lambda: importer.statistics()["restarts"] == 1, pump=[importer], what="the restart"
        )
        await_sender(importer)
        # Numbered from 1 again, as a new process numbers them.
        second.call("send(10, 4)")
        wait_until(has(importer, 7), pump=[importer], what="the second incarnation's four")
        expected = [b"1", b"2", b"3", b"10", b"11", b"12", b"13"]
        assert imported(importer) == (expected, expected)
        stats = importer.statistics()
        assert (stats["imported"], stats["topics_imported"], stats["restarts"]) == (7, 7, 1)
        assert stats["duplicates"] == stats["sequence_gaps"] == stats["topic_gaps"] == 0
        assert stats["bad_sender"] == stats["bad_sequence"] == 0
    finally:
        second.stop()


def test_a_link_of_the_older_layout_is_still_read(importer):
    # What a link of layout version 1 sends: its token, no session token,
    # samples without source info.
    old = PeerProcess(f"connect={endpoint(importer.port)}")
    try:
        old.call("token = session.liveliness().declare_token('tw/link/old-1')")
        wait_until(lambda: "old-1" in importer.peers(), pump=[importer], what="the old link")
        time.sleep(0.3)  # declarations are not acknowledged
        key = _keys.route_key(PROV_ROUTE)
        for seq in (1, 2, 2, 4):
            data = _wire.pack_route(
                _wire.RouteRecord(seq, None, 0, 1, 1, 0, "old-1", "old", "x", ()), 1
            )
            old.call(f"session.put({key!r}, b'v%d' % {seq}, attachment={data!r})")
        wait_until(lambda: len(imported(importer)[0]) == 3, pump=[importer], what="three envelopes")
        stats = importer.statistics()
        assert imported(importer)[0] == [b"v1", b"v2", b"v4"]
        assert (stats["duplicates"], stats["sequence_gaps"], stats["bad_sender"]) == (1, 1, 0)
    finally:
        old.stop()
