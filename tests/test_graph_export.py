"""The graph's private export log and imported writes, which links use."""

from array import array

import pytest

import tarnwick as tw


def route(stream="x", plane=tw.Plane.Read, layer=tw.Layer.Raw, variant=tw.Variant.Payload):
    return tw.RouteRef(
        tw.NamespaceRef(plane, layer, "dev"), "f", stream, variant, tw.SchemaRef("s", 1)
    )


def per_envelope(runs):
    """An export batch's runs as (route id, payload, attachment) per envelope,
    (route id, None, None) for one that crossed from another link."""
    out = []
    for route_id, payloads, attachments in runs:
        if payloads is None:
            out += [(route_id, None, None)] * attachments
        else:
            out += [(route_id, p, a) for p, a in zip(payloads, attachments, strict=True)]
    return out


def entries(graph, cursor=0, count=100):
    nxt, lost, records = graph._exported_since(cursor, count)
    return nxt, lost, [(graph._exported_route(r[0]).stream, r[1], r[9]) for r in records]


def test_a_graph_logs_nothing_until_asked():
    g = tw.Graph()
    g.emit(route(), b"a")
    assert g._exported_since(0, 10) == (0, 0, [])
    assert g._export_log(8) == 0  # stores from now on
    g.emit(route(), b"b")
    assert entries(g) == (1, 0, [("x", 2, b"b")])
    assert g._exported_route(1) is None


def test_readers_keep_their_own_cursors_and_learn_what_left_the_ring():
    g = tw.Graph()
    g._export_log(4)
    for i in range(6):
        g.emit(route(), b"%d" % i)
    assert entries(g, 0, 2) == (4, 2, [("x", 3, b"2"), ("x", 4, b"3")])
    assert entries(g, 4) == (6, 0, [("x", 5, b"4"), ("x", 6, b"5")])
    assert entries(g, 6) == (6, 0, [])
    assert g._export_log(2) == 6  # a smaller capacity never shrinks the ring
    g.emit(route(), b"6")
    assert entries(g, 3)[1:] == (
        0,
        [("x", 4, b"3"), ("x", 5, b"4"), ("x", 6, b"5"), ("x", 7, b"6")],
    )


def test_the_log_keeps_at_most_its_bytes_of_bodies_but_always_the_newest():
    g = tw.Graph()
    g._export_log(100, 10)
    for i in range(5):
        g.emit(route(), b"%04d" % i)
    # Two 4-byte bodies fit in 10 bytes; a third would not.
    assert entries(g) == (5, 3, [("x", 4, b"0003"), ("x", 5, b"0004")])
    g.emit(route(), bytes(64))
    assert entries(g, 5) == (6, 0, [("x", 6, bytes(64))])
    assert g._export_log(100, 2) == 6  # a smaller bound never shrinks the log
    for i in range(2):
        g.emit(route(), b"%04d" % i)
    assert entries(g, 6) == (8, 0, [("x", 7, b"0000"), ("x", 8, b"0001")])


def test_bodies_trimmed_from_the_history_stay_in_the_log():
    g = tw.Graph()
    r = route()
    g.configure_retention(r, "latest_only", "memory", "latest", "separate_store")
    g._export_log(8)
    for i in range(3):
        g.emit(r, b"%d" % i)
    assert g.retained_payload_count(r) == 1
    assert [p for _, _, p in entries(g)[2]] == [b"0", b"1", b"2"]


def test_the_log_holds_envelopes_as_the_route_keeps_them():
    g = tw.Graph()
    request = route("cmd", tw.Plane.Write, tw.Layer.Logical, tw.Variant.Request)
    target = route("copy", tw.Plane.Write, tw.Layer.Logical, tw.Variant.Desired)
    g.register_materialize_bytes(request, target)
    g._export_log(8)
    g.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(
        request, b"go", control_epoch=3
    )
    g.install(tw.ControlLoop("loop", [], request))
    g.tick_control_loop("loop")
    _, _, records = g._exported_since(0, 10)
    taints = {g._exported_route(r[0]).stream: [t[1] for t in r[5]] for r in records[:2]}
    # The materialised envelope inherited the request's taints after it was stored.
    assert (
        taints["copy"]
        == [t.value_id for t in g.latest(target).taints]
        == ["COHERENCE_WRITE_PENDING", "SCHED_READY"]
    )
    tick = records[2]
    assert (tick[1], tick[2], tick[3], tick[9]) == (1, 1, "loop", b"")


def test_an_imported_write_adds_its_taints_once_and_is_routed():
    g = tw.Graph()
    r, sink = route("in"), route("sink")
    g.connect(r, sink)
    producer = tw.ProducerRef("remote", tw.ProducerKind.Device)
    crossed = tw.TaintMark(tw.TaintDomain.Delivery, "NET_CROSSED", "peer")
    same = tw.TaintMark(tw.TaintDomain.Scheduling, "SCHED_READY", r.display())
    assert g._write_imported(r, b"p", producer, 4, [same, crossed, crossed]) == 1
    e = g.latest(r)
    assert [(t.value_id, t.origin_id) for t in e.taints] == [
        ("SCHED_READY", r.display()),
        ("NET_CROSSED", "peer"),
    ]
    assert (e.producer.producer_id, e.control_epoch) == ("remote", 4)
    assert g.payload_by_id(g.latest(sink).payload_id) == b"p"
    assert [t.value_id for t in g.replay(r)[0].taints] == ["SCHED_READY", "NET_CROSSED"]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda g: g._export_log(0), ValueError),
        (lambda g: g._export_log(8, 0), ValueError),
        (lambda g: g._export_log(8, -1), OverflowError),
        (lambda g: g._export_log(-1), OverflowError),
        (lambda g: g._exported_since(-1, 1), OverflowError),
        (lambda g: g._write_imported(route(), b"p", None, None, []), TypeError),
        (
            lambda g: g._write_imported(
                route(), b"p", tw.ProducerRef("p", tw.ProducerKind.Device), None, ["taint"]
            ),
            TypeError,
        ),
        (
            lambda g: g._write_imported(
                route(), "text", tw.ProducerRef("p", tw.ProducerKind.Device), None, []
            ),
            TypeError,
        ),
    ],
)
def test_bad_arguments_change_nothing(call, error):
    g = tw.Graph()
    with pytest.raises(error):
        call(g)
    assert g.catalog() == [] and g._exported_since(0, 1) == (0, 0, [])


# ---- the batches links read and write ------------------------------------------------

CROSSED = "NET_CROSSED"
SEND, SKIP = 2, 1


def key_of(r):
    return "k/" + r.stream


def sent(graph, count=100, link="L"):
    """(key, payload, attachment) of what `graph` logged, as a link sends it."""
    _, _, _, runs = graph._export_batch(0, count, bytes([SEND]) * 16, link, CROSSED)
    return [(key_of(graph._exported_route(rid)), p, a) for rid, p, a in per_envelope(runs)]


def test_an_export_batch_stops_at_each_route_not_yet_decided():
    g = tw.Graph()
    g._export_log(16)
    a, b = route("a"), route("b")
    for r in (a, b, a, b):
        g.emit(r, b"x")
    assert g._export_batch(0, 10, b"", "L", CROSSED) == (0, 0, 0, [])
    nxt, lost, undecided, runs = g._export_batch(0, 10, bytes([SEND]), "L", CROSSED)
    assert (nxt, lost, undecided, [r[0] for r in per_envelope(runs)]) == (1, 0, 1, [0])
    nxt, _, undecided, runs = g._export_batch(1, 10, bytes([SEND, SKIP]), "L", CROSSED)
    assert (nxt, undecided, [r[0] for r in per_envelope(runs)]) == (4, None, [0])
    # The budget counts entries read, sent or not.
    assert g._export_batch(0, 2, bytes([SKIP, SEND]), "L", CROSSED)[0::2] == (2, None)


def test_an_export_batch_marks_what_crossed_from_another_link_and_sends_nothing_of_it():
    g = tw.Graph()
    g._export_log(16)
    producer = tw.ProducerRef("far", tw.ProducerKind.Device)
    g._write_imported(
        route(), b"in", producer, None, [tw.TaintMark(tw.TaintDomain.Delivery, CROSSED, "peer")]
    )
    g._write_imported(
        route(), b"other", producer, None, [tw.TaintMark(tw.TaintDomain.Trust, CROSSED, "peer")]
    )
    _, _, _, runs = g._export_batch(0, 10, bytes([SEND]), "L", CROSSED)
    assert [(p, a is None) for _, p, a in per_envelope(runs)] == [(None, True), (b"other", False)]


def test_an_export_batch_hands_over_each_run_of_one_route_whole():
    g = tw.Graph()
    g._export_log(16)
    a, b = route("a"), route("b")
    crossed = [tw.TaintMark(tw.TaintDomain.Delivery, CROSSED, "peer")]
    producer = tw.ProducerRef("far", tw.ProducerKind.Device)
    for r, payload in ((a, b"1"), (a, b"2"), (b, b"3"), (a, b"4")):
        g.emit(r, payload)
    g._write_imported(a, b"5", producer, None, crossed)
    g._write_imported(a, b"6", producer, None, crossed)
    g.emit(a, b"7")
    _, _, _, runs = g._export_batch(0, 16, bytes([SEND, SEND]), "L", CROSSED)
    assert [(rid, payloads, len(rest) if payloads else rest) for rid, payloads, rest in runs] == [
        (0, [b"1", b"2"], 2),
        (1, [b"3"], 1),
        (0, [b"4"], 1),
        (0, None, 2),
        (0, [b"7"], 1),
    ]


def test_an_import_batch_writes_in_order_and_counts_duplicates_and_gaps():
    source = tw.Graph()
    source._export_log(64)
    a, b = route("a"), route("b")
    for i in range(6):
        source.emit(a, b"a%d" % i, tw.ProducerRef("dev", tw.ProducerKind.Device), i)
    source.emit(b, b"b")
    samples = sent(source)
    arriving = [samples[i] for i in (0, 1, 1, 4, 0, 5, 6)]  # dup, gap of 2, old, then b
    g = tw.Graph()
    last_seq = {}
    routes = {key_of(a): a, key_of(b): b}
    stop, imported, duplicates, gaps, refusals = g._import_batch(
        arriving, 0, routes, last_seq, CROSSED
    )
    assert (stop, imported, duplicates, gaps, refusals) == (None, 5, 2, 2, [])
    # Numbers 3 and 4, passed over and counted missing, stay open.
    assert g._stream_states(last_seq) == {
        ("L", 0, key_of(a)): (6, None, 3, 4, 3),
        ("L", 0, key_of(b)): 1,
    }
    got = [(e.seq_source, g.payload_by_id(e.payload_id), e.control_epoch) for e in g.replay(a)]
    assert got == [(1, b"a0", 0), (2, b"a1", 1), (3, b"a4", 4), (4, b"a5", 5)]
    e = g.latest(a)
    assert (e.producer.producer_id, e.producer.kind) == ("dev", tw.ProducerKind.Device)
    assert [(t.value_id, t.origin_id) for t in e.taints] == [
        ("SCHED_READY", a.display()),
        (CROSSED, "L"),
    ]
    # Another sender on the same key is a stream of its own.
    other = sent(source, link="M")[0]
    assert g._import_batch([other], 0, routes, last_seq, CROSSED)[1] == 1


def test_forgetting_a_senders_streams_leaves_the_others_and_takes_it_anew():
    source = tw.Graph()
    source._export_log(8)
    a = route("a")
    for i in range(3):
        source.emit(a, b"%d" % i)
    samples = sent(source)
    g, last_seq, routes = tw.Graph(), {}, {key_of(a): a}
    other = sent(source, link="M")
    assert g._import_batch(samples + other[:1], 0, routes, last_seq, CROSSED)[1] == 4
    assert g._forget_streams(last_seq, "L", 0) == 1
    assert g._forget_streams(last_seq, "L", 0) == 0
    assert g._stream_states(last_seq) == {("M", 0, key_of(a)): 1}
    # What was forgotten starts again where its next sample stands: no gap,
    # no duplicate.
    _, imported, duplicates, gaps, _ = g._import_batch(samples[1:], 0, routes, last_seq, CROSSED)
    assert (imported, duplicates, gaps) == (2, 0, 0)
    assert g._stream_states(last_seq) == {("M", 0, key_of(a)): 1, ("L", 0, key_of(a)): 3}


def test_an_imported_producer_lends_its_crossing_to_no_local_write():
    # Imported writes are kept as compact records that remember the taints
    # their sender adds; a local write by a producer of the same id and kind,
    # before or after, on the same route or another, carries none of them.
    source = tw.Graph()
    source._export_log(8)
    a, b = route("a"), route("b")
    dev = tw.ProducerRef("dev", tw.ProducerKind.Device)
    source.emit(a, b"remote", dev)
    source.emit(a, b"remote 2", dev)
    g = tw.Graph()
    g.emit(a, b"local before", dev)
    assert g._import_batch(sent(source), 0, {key_of(a): a}, {}, CROSSED)[1] == 2
    g.emit(a, b"local after", dev)
    g.emit(b, b"local elsewhere", dev)
    crossed = {
        g.payload_by_id(e.payload_id): [t.value_id for t in e.taints]
        for r in (a, b)
        for e in g.replay(r)
    }
    assert crossed == {
        b"local before": [],
        b"remote": [CROSSED],
        b"remote 2": [CROSSED],
        b"local after": [],
        b"local elsewhere": [],
    }
    e = g.latest(a)
    assert (e.producer.producer_id, e.producer.kind, e.taints) == (
        "dev",
        tw.ProducerKind.Device,
        [],
    )


def test_an_import_batch_stops_at_a_key_it_cannot_map_and_refuses_a_bad_one():
    source = tw.Graph()
    source._export_log(8)
    a = route("a")
    source.emit(a, b"1")
    source.emit(a, b"2")
    first, second = sent(source)
    g = tw.Graph()
    batch = [first, ("k/unknown",) + second[1:], second]
    routes = {key_of(a): a}
    assert g._import_batch(batch, 0, routes, {}, CROSSED)[:2] == (1, 1)
    routes["k/unknown"] = ValueError("no route here")
    stop, imported, _, _, refusals = g._import_batch(batch, 1, routes, {}, CROSSED)
    assert (stop, imported, refusals) == (None, 1, [("bad_key", "k/unknown", "no route here")])
    assert [g.payload_by_id(e.payload_id) for e in g.replay(a)] == [b"1", b"2"]


def good_sample():
    source = tw.Graph()
    source._export_log(4)
    source.emit(route(), b"p")
    return sent(source)[0]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda g: g._export_batch(0, 1, "text", "L", CROSSED), TypeError),
        (lambda g: g._export_batch(0, 1, b"", "L" * 65536, CROSSED), ValueError),
        (lambda g: g._import_batch((good_sample(),), 0, {}, {}, CROSSED), TypeError),
        (
            lambda g: g._import_batch(
                [good_sample(), ("k/x", "text", None)], 0, {"k/x": route()}, {}, CROSSED
            ),
            TypeError,
        ),
        (
            lambda g: g._import_batch(
                [good_sample(), ("k/x", b"p")], 0, {"k/x": route()}, {}, CROSSED
            ),
            TypeError,
        ),
        (lambda g: g._import_batch([good_sample()], 0, [], {}, CROSSED), TypeError),
        (  # a stream state the graph did not make
            lambda g: g._import_batch([good_sample()], 0, {"k/x": route()}, {"k/x": 5}, CROSSED),
            ValueError,
        ),
    ],
)
def test_bad_batch_arguments_change_nothing(call, error):
    g = tw.Graph()
    g._export_log(4)
    with pytest.raises(error):
        call(g)
    assert g.catalog() == [] and g._exported_since(0, 1) == (0, 0, [])


def test_a_later_routes_identifiers_survive_retention_and_export():
    graph = tw.Graph()
    # Equal display texts: the schema id never shows in one.
    a = route("twin")
    b = tw.RouteRef(a.namespace, "f", "twin", tw.Variant.Payload, tw.SchemaRef("other", 1))
    graph.emit(a, b"a")
    graph.configure_retention(b, "bounded_history", "memory", "w", "separate_store", 2)
    graph._export_log(16)
    ids = [graph.emit(b, b"%d" % i)[0].payload_id for i in range(4)]
    # Stored without an envelope, as the fastest writes are.
    assert graph.emit_single_if_unrouted_drop(b, b"4") is True
    ids.append(graph.latest(b).payload_id)
    assert len(set(ids)) == 5 and not any(i.startswith(f"{a.display()}:") for i in ids)
    # The oldest left the history and the store; the others remain.
    assert [graph.payload_by_id(i) for i in ids] == [None, None, None, b"3", b"4"]
    assert graph.retention_violations() == []
    _, _, records = graph._exported_since(0, 16)
    assert [r[8] for r in records] == ids
    _, _, _, runs = graph._export_batch(0, 16, [2] * 4, "link", "CROSSED")
    attachments = [x for _, _, packed in runs for x in packed]
    # The identifier is an attachment's last field.
    assert [x[-len(i) :] for x, i in zip(attachments, ids, strict=True)] == [
        i.encode() for i in ids
    ]


# ---- counts of kept entries ------------------------------------------------------


def members(*routes: tuple[int, int]) -> bytes:
    """A sample's member index as `_export_samples` lays it out: the group,
    then per route its id, its count and five offsets."""
    words = [0]
    for route_id, count in routes:
        words += [route_id, count, 0, 0, 0, 0, 0]
    return array("I", words).tobytes()


def test_a_tally_counts_each_members_entries_and_names_the_routes_left_short():
    g = tw.Graph()
    spare = bytearray(array("q", [-2, 0, -1]).tobytes())
    assert g._tally_kept(spare, members((0, 3), (2, 1)), 1) is None
    assert array("q", spare).tolist() == [1, 0, 0]
    # Positions are of the u32 that holds the route id: a caller reads the
    # member's offsets after it.
    assert g._tally_kept(spare, members((2, 1), (0, 2), (1, 0)), -1) == [1, 8]
    assert array("q", spare).tolist() == [-1, 0, -1]
    assert g._tally_kept(spare, members(), -1) == []


@pytest.mark.parametrize(
    "spare, listed, sign, error",
    [
        (bytes(16), members((0, 1)), 1, TypeError),
        (bytearray(16), bytearray(members((0, 1))), 1, TypeError),
        (bytearray(16), memoryview(members((0, 1))), 1, TypeError),
        (bytearray(15), members((0, 1)), 1, ValueError),
        (bytearray(16), members((0, 1))[:-4], 1, ValueError),
        (bytearray(16), b"", 1, ValueError),
        (bytearray(16), members((0, 1), (2, 1)), 1, IndexError),  # the first is in range
        (bytearray(16), members((0, 1)), 0, ValueError),
        (bytearray(16), members((0, 1)), "1", TypeError),
    ],
)
def test_a_bad_tally_changes_no_count(spare, listed, sign, error):
    if isinstance(spare, bytearray):
        spare[:] = bytes(range(len(spare)))
    before = bytes(spare)
    with pytest.raises(error):
        tw.Graph()._tally_kept(spare, listed, sign)
    assert bytes(spare) == before
