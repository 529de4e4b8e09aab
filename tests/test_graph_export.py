"""The graph's private export log and imported writes, which links use."""

import pytest

import tarnwick as tw


def route(stream="x", plane=tw.Plane.Read, layer=tw.Layer.Raw, variant=tw.Variant.Payload):
    return tw.RouteRef(tw.NamespaceRef(plane, layer, "dev"), "f", stream, variant,
                       tw.SchemaRef("s", 1))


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
    assert entries(g, 3)[1:] == (0, [("x", 4, b"3"), ("x", 5, b"4"), ("x", 6, b"5"),
                                     ("x", 7, b"6")])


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
    g.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(request, b"go",
                                                                       control_epoch=3)
    g.install(tw.ControlLoop("loop", [], request))
    g.tick_control_loop("loop")
    _, _, records = g._exported_since(0, 10)
    taints = {g._exported_route(r[0]).stream: [t[1] for t in r[5]] for r in records[:2]}
    # The materialised envelope inherited the request's taints after it was stored.
    assert taints["copy"] == [t.value_id for t in g.latest(target).taints] == [
        "COHERENCE_WRITE_PENDING", "SCHED_READY"]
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
        ("SCHED_READY", r.display()), ("NET_CROSSED", "peer")]
    assert (e.producer.producer_id, e.control_epoch) == ("remote", 4)
    assert g.payload_by_id(g.latest(sink).payload_id) == b"p"
    assert [t.value_id for t in g.replay(r)[0].taints] == ["SCHED_READY", "NET_CROSSED"]


@pytest.mark.parametrize("call, error", [
    (lambda g: g._export_log(0), ValueError),
    (lambda g: g._export_log(-1), OverflowError),
    (lambda g: g._exported_since(-1, 1), OverflowError),
    (lambda g: g._write_imported(route(), b"p", None, None, []), TypeError),
    (lambda g: g._write_imported(route(), b"p", tw.ProducerRef("p", tw.ProducerKind.Device),
                                 None, ["taint"]), TypeError),
    (lambda g: g._write_imported(route(), "text", tw.ProducerRef("p", tw.ProducerKind.Device),
                                 None, []), TypeError),
])
def test_bad_arguments_change_nothing(call, error):
    g = tw.Graph()
    with pytest.raises(error):
        call(g)
    assert g.catalog() == [] and g._exported_since(0, 1) == (0, 0, [])
