"""The fast emit family: unrouted writes with or without materialisation,
returning envelopes or only whether they wrote, and their lineage texts."""

import pytest
from conftest import make_route

import tarnwick as tw

A, B, C = (make_route(stream=s) for s in "abc")
DEVICE = tw.ProducerRef("dev", tw.ProducerKind.Device)
DERIVED = ("python", tw.ProducerKind.Application)
LINEAGE = {"trace_id": "t", "causality_id": "c", "correlation_id": "r"}

# Every member, called with the route and a payload: (name, call, what it
# writes besides the route: "one" target, "all" targets or "none").
MEMBERS = [
    ("emit_single_if_unrouted_drop", lambda g, r, p: g.emit_single_if_unrouted_drop(r, p), "none"),
    (
        "emit_single_if_unrouted_and_materializer_drop",
        lambda g, r, p: g.emit_single_if_unrouted_and_materializer_drop(r, B, p),
        "one",
    ),
    (
        "emit_single_if_unrouted_and_materializer_drop_python",
        lambda g, r, p: g.emit_single_if_unrouted_and_materializer_drop_python(r, B, p),
        "one",
    ),
    (
        "emit_single_if_unrouted_with_lineage_no_parents",
        lambda g, r, p: g.emit_single_if_unrouted_with_lineage_no_parents(r, p, **LINEAGE),
        "none",
    ),
    (
        "emit_single_if_unrouted_with_lineage_no_parents_and_materializers",
        lambda g, r, p: g.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(
            r, p, **LINEAGE
        ),
        "all",
    ),
    (
        "emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop",
        lambda g, r, p: g.emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop(
            r, p, **LINEAGE
        ),
        "all",
    ),
    (
        "emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop_python",
        lambda g, r, p: (
            g.emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop_python(
                r, p, **LINEAGE
            )
        ),
        "all",
    ),
    (
        "emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializer_drop_python",
        lambda g, r, p: (
            g.emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializer_drop_python(
                r, B, p, "t", "c"
            )
        ),
        "one",
    ),
    (
        "emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializers_drop_python",
        lambda g, r, p: (
            g.emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializers_drop_python(
                r, p, "t", "c", "r"
            )
        ),
        "all",
    ),
    (
        "emit_no_lineage_materializer_drop_profile_python",
        lambda g, r, p: g.emit_no_lineage_materializer_drop_profile_python(
            g.compile_no_lineage_materializer_drop_profile(r, B), p
        ),
        "one",
    ),
]
MEMBER_IDS = [m[0] for m in MEMBERS]


@pytest.fixture
def graph():
    graph = tw.Graph()
    graph.register_materialize_bytes(A, B)
    graph.register_materialize_bytes(A, C)
    return graph


def seqs(graph, *routes):
    return [graph.retention_snapshot(r)[0].latest_seq_source for r in routes]


def taints(envelope):
    return [(t.domain, t.value_id, t.origin_id) for t in envelope.taints]


def producer(envelope):
    return (envelope.producer.producer_id, envelope.producer.kind)


def comparable(envelope):
    """An envelope without its number, identifier and times."""
    return (
        envelope.route,
        producer(envelope),
        envelope.emitter.runtime_id,
        envelope.control_epoch,
        taints(envelope),
        len(envelope.guards),
        envelope.payload_ref.logical_length_bytes,
        envelope.payload_ref.codec_id,
        envelope.inline_payload,
    )


class TestEveryMember:
    @pytest.mark.parametrize("name,call,writes", MEMBERS, ids=MEMBER_IDS)
    def test_writes_the_route_and_its_targets(self, graph, name, call, writes):
        result = call(graph, A, b"body")
        if name.endswith(("_drop", "_python")):
            assert result is True
        elif writes == "all":
            assert [e.route for e in result] == [A, B, C]
        else:
            assert result.route == A
        expected = {"none": [1, None, None], "one": [1, 1, None], "all": [1, 1, 1]}[writes]
        assert seqs(graph, A, B, C) == expected
        for route, seq in zip((A, B, C), expected, strict=True):
            if seq is not None:
                assert graph.payload_by_id(graph.latest(route).payload_id) == b"body"
                assert graph.retained_payload_count(route) == 1
        assert graph.retention_violations() == []

    @pytest.mark.parametrize(
        "name,call,writes",
        [pytest.param(*m, id=m[0]) for m in MEMBERS if m[2] != "one"],
    )
    def test_registers_a_fresh_route(self, name, call, writes):
        graph = tw.Graph()
        call(graph, C, b"")
        assert [s.route_display for s in graph.retention_snapshot()] == [C.display()]
        assert graph.payload_by_id(graph.latest(C).payload_id) == b""

    @pytest.mark.parametrize("name,call,writes", MEMBERS, ids=MEMBER_IDS)
    def test_many_writes_keep_the_retention_bound(self, graph, name, call, writes):
        for i in range(30):
            call(graph, A, bytes([i]))
        assert seqs(graph, A) == [30]
        assert graph.retained_payload_count(A) == 8
        assert graph.retention_violations() == []


class TestProducerAndEpoch:
    def test_drop_keeps_producer_epoch_and_taints(self, graph):
        request = make_route(
            plane=tw.Plane.Write, layer=tw.Layer.Logical, variant=tw.Variant.Request
        )
        assert graph.emit_single_if_unrouted_drop(request, b"x", DEVICE, 4) is True
        latest = graph.latest(request)
        assert (producer(latest), latest.control_epoch) == (("dev", tw.ProducerKind.Device), 4)
        assert [t.value_id for t in latest.taints] == ["COHERENCE_WRITE_PENDING", "SCHED_READY"]

    def test_lineage_texts_leave_no_trace(self, graph):
        plain = graph.emit_single_if_unrouted(C, b"x", DEVICE, 2)
        with_lineage = graph.emit_single_if_unrouted_with_lineage_no_parents(
            C, b"x", DEVICE, 2, "trace", "cause", "corr"
        )
        assert comparable(with_lineage) == comparable(plain)
        assert with_lineage.seq_source == 2

    def test_all_targets_get_the_derived_producer_and_the_epoch(self, graph):
        written = graph.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(
            A, b"x", DEVICE, 6
        )
        assert [producer(e) for e in written] == [("dev", tw.ProducerKind.Device), DERIVED, DERIVED]
        assert [e.control_epoch for e in written] == [6, 6, 6]
        origin = [(tw.TaintDomain.Scheduling, "SCHED_READY", A.display())]
        assert [taints(e) for e in written] == [origin, origin, origin]
        assert [taints(graph.latest(r)) for r in (B, C)] == [origin, origin]

    def test_all_targets_drop_forms(self, graph):
        assert graph.emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop(
            A, b"x", DEVICE, 1
        )
        assert [producer(graph.latest(r)) for r in (A, B, C)] == [
            ("dev", tw.ProducerKind.Device),
            DERIVED,
            DERIVED,
        ]
        assert graph.emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop_python(
            A, b"y"
        )
        assert [producer(graph.latest(r)) for r in (A, B, C)] == [DERIVED] * 3
        assert [graph.latest(r).control_epoch for r in (A, B, C)] == [None] * 3

    @pytest.mark.parametrize(
        "source,target,epoch",
        [
            (A, B, None),
            (A, B, 4),
            (A, make_route(layer=tw.Layer.Ephemeral), None),
            (make_route(layer=tw.Layer.Ephemeral, stream="e"), B, None),
            (make_route(tw.Plane.Write, tw.Layer.Logical, variant=tw.Variant.Request), B, 2),
        ],
        ids=["plain", "epoch", "tainted-target", "tainted-source", "request"],
    )
    def test_all_targets_drop_stores_what_the_returning_form_returns(self, source, target, epoch):
        # The drop form keeps no envelope of its own; what it stores must
        # read back as the envelopes the returning form hands out.
        stored = []
        for method in ("", "_drop"):
            g = tw.Graph()
            g.register_materialize_bytes(source, target)
            name = "emit_single_if_unrouted_with_lineage_no_parents_and_materializers" + method
            getattr(g, name)(source, b"body", DEVICE, epoch)
            latest = [g.latest(r) for r in (source, target)]
            stored.append(
                [(comparable(e), e.payload_id, g.payload_by_id(e.payload_id)) for e in latest]
            )
            assert g.retention_violations() == []
        assert stored[0] == stored[1]

    @pytest.mark.parametrize(
        "layer",
        [tw.Layer.Internal, tw.Layer.Ephemeral, tw.Layer.Raw],
        ids=["latest-only", "no-replay", "history"],
    )
    @pytest.mark.parametrize("epoch", [None, 3], ids=["untainted", "epoch"])
    @pytest.mark.parametrize("method", ["", "_drop"])
    def test_a_route_among_its_own_targets_starves_none_of_them(self, layer, epoch, method):
        # Writing the route onto itself displaces the source envelope; where
        # the route keeps one envelope or none, that releases its body from
        # the store before the later targets are written.
        source = make_route(layer=layer, stream="self")
        g = tw.Graph()
        for target in (B, source, C):
            g.register_materialize_bytes(source, target)
        name = "emit_single_if_unrouted_with_lineage_no_parents_and_materializers" + method
        written = getattr(g, name)(source, b"body", DEVICE, epoch)
        if method == "":
            assert [e.payload_ref.logical_length_bytes for e in written] == [4] * 4
        for route in (B, source, C):
            latest = g.latest(route)
            assert latest.payload_ref.logical_length_bytes == 4
            assert g.payload_by_id(latest.payload_id) == b"body"
        assert g.retention_violations() == []

    def test_route_without_targets(self, graph):
        assert [
            e.route
            for e in graph.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(
                B, b"x"
            )
        ] == [B]

    def test_single_target_needs_its_pair(self, graph):
        assert graph.emit_single_if_unrouted_and_materializer_drop(B, A, b"x") is False
        assert (
            graph.emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializer_drop_python(
                B, C, b"x", "t", "c"
            )
            is False
        )
        assert seqs(graph, A, B, C) == [None, None, None]
        written = graph.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(B, b"x")
        assert len(written) == 1

    def test_lineage_intern_value_count_stays_zero(self, graph):
        assert graph.lineage_intern_value_count() == 0
        for name, call, _ in MEMBERS:
            call(graph, A, name.encode())
        assert graph.lineage_intern_value_count() == 0
        snapshot = graph.retention_snapshot(A)[0]
        assert (
            snapshot.lineage_count,
            snapshot.trace_index_count,
            snapshot.causality_index_count,
            snapshot.correlation_index_count,
        ) == (0, 0, 0, 0)


LINEAGE_METHODS = [
    "emit_single_if_unrouted_with_lineage_no_parents",
    "emit_single_if_unrouted_with_lineage_no_parents_and_materializers",
    "emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop",
    "emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop_python",
]
IDS_METHODS = {
    "emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializer_drop_python": (A, B),
    "emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializers_drop_python": (A,),
}


class TestArguments:
    @pytest.mark.parametrize("method", LINEAGE_METHODS)
    @pytest.mark.parametrize("text", ["trace_id", "causality_id", "correlation_id"])
    def test_optional_lineage_texts(self, graph, method, text):
        call = getattr(graph, method)
        with pytest.raises(TypeError, match=rf"^argument '{text}': "):
            call(A, b"x", **{text: b"bytes"})
        assert seqs(graph, A) == [None]
        call(A, b"x", **{text: None})
        call(A, b"x", **{text: "  "})  # any str, even blank
        assert seqs(graph, A) == [2]

    @pytest.mark.parametrize("method,routes", IDS_METHODS.items())
    def test_lineage_ids(self, graph, method, routes):
        call = getattr(graph, method)
        with pytest.raises(TypeError, match="causality_id"):
            call(*routes, b"x", "t")
        with pytest.raises(TypeError, match=r"^argument 'trace_id': "):
            call(*routes, b"x", None, "c")
        with pytest.raises(TypeError, match=r"^argument 'correlation_id': "):
            call(*routes, b"x", "t", "c", 5)
        assert seqs(graph, A) == [None]
        assert call(*routes, b"x", trace_id="t", causality_id="c") is True
        assert call(*routes, b"x", "t", "c", None) is True
        assert seqs(graph, A) == [2]

    @pytest.mark.parametrize(
        "method",
        [
            "emit_single_if_unrouted_drop",
            "emit_single_if_unrouted_with_lineage_no_parents",
            "emit_single_if_unrouted_with_lineage_no_parents_and_materializers",
            "emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop",
        ],
    )
    @pytest.mark.parametrize(
        "kwargs,error,message",
        [
            ({"route": None}, TypeError, "argument 'route': "),
            ({"payload": "text"}, TypeError, "argument 'payload': "),
            ({"payload": [256]}, OverflowError, ""),
            ({"producer": "dev"}, TypeError, "argument 'producer': "),
            (
                {"control_epoch": -1},
                ValueError,
                "control_epoch must be a non-negative integer or None$",
            ),
            ({"control_epoch": False}, ValueError, "control_epoch must be"),
            ({"control_epoch": 1.5}, ValueError, "control_epoch must be"),
            # conversion goes in parameter order: the payload fails first
            ({"payload": "text", "control_epoch": -1}, TypeError, "argument 'payload': "),
        ],
    )
    def test_bad_arguments_write_nothing(self, graph, method, kwargs, error, message):
        call = {"route": A, "payload": b"x", **kwargs}
        with pytest.raises(error, match="^" + message):
            getattr(graph, method)(**call)
        assert seqs(graph, A, B, C) == [None, None, None]

    def test_python_forms_take_no_producer_or_epoch(self, graph):
        with pytest.raises(TypeError):
            graph.emit_single_if_unrouted_and_materializer_drop_python(A, B, b"x", DEVICE)
        with pytest.raises(TypeError):
            graph.emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop_python(
                A, b"x", control_epoch=1
            )

    def test_lineage_intern_value_count_takes_nothing(self, graph):
        with pytest.raises(TypeError):
            graph.lineage_intern_value_count(1)


class TestLeaks:
    @pytest.mark.parametrize("name,call,writes", MEMBERS, ids=MEMBER_IDS)
    def test_member(self, graph, no_leak, name, call, writes):
        payload = b"x" * 64
        no_leak(lambda: call(graph, A, payload))

    def test_error_paths(self, graph, no_leak):
        no_leak(lambda: graph.emit_single_if_unrouted_drop(A, "s"), error=TypeError)
        no_leak(
            lambda: graph.emit_single_if_unrouted_with_lineage_no_parents(A, b"", trace_id=1),
            error=TypeError,
        )
        no_leak(
            lambda: graph.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(
                A, b"", control_epoch=-1
            ),
            error=ValueError,
        )
        name = "emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializers_drop_python"
        no_leak(lambda: getattr(graph, name)(A, b"", "t"), error=TypeError)
        no_leak(lambda: graph.lineage_intern_value_count())


SINK = make_route(owner="sink")
VALVE = {
    name: make_route(plane=tw.Plane.Write, layer=layer, owner="valve", variant=variant)
    for name, layer, variant in [
        ("request", tw.Layer.Logical, tw.Variant.Request),
        ("desired", tw.Layer.Shadow, tw.Variant.Desired),
        ("reported", tw.Layer.Shadow, tw.Variant.Reported),
        ("effective", tw.Layer.Shadow, tw.Variant.Effective),
    ]
}


def make_routed(graph, how):
    """A route that `how` puts among the routed routes."""
    if how == "connection":
        graph.connect(A, SINK)
        return A
    if how == "mailbox ingress":
        return graph.mailbox("m").ingress
    if how == "mailbox egress":
        box = graph.mailbox("m")
        graph.connect(box, SINK)
        return box.egress
    graph.register_binding("valve", tw.WriteBinding(**VALVE))
    return VALVE["request"]


def state(graph, *routes):
    return [(seqs(graph, r)[0], len(graph.replay(r))) for r in routes]


class TestRoutedRoutes:
    @pytest.mark.parametrize(
        "how", ["connection", "mailbox ingress", "mailbox egress", "binding request"]
    )
    @pytest.mark.parametrize("name,call,writes", MEMBERS, ids=MEMBER_IDS)
    def test_nothing_is_written(self, name, call, writes, how):
        graph = tw.Graph()
        route = make_routed(graph, how)
        graph.register_materialize_bytes(route, B)
        graph.register_materialize_bytes(route, C)
        graph.emit(route, b"before")
        before = state(graph, route, B, C, SINK, VALVE["desired"])
        result = call(graph, route, b"x")
        assert result is (False if name.endswith(("_drop", "_python")) else None)
        assert state(graph, route, B, C, SINK, VALVE["desired"]) == before

    @pytest.mark.parametrize("name,call,writes", MEMBERS, ids=MEMBER_IDS)
    def test_a_disconnected_route_is_written_again(self, graph, name, call, writes):
        graph.connect(A, SINK)
        assert call(graph, A, b"x") in (None, False)
        graph.disconnect(A, SINK)
        assert call(graph, A, b"x") not in (None, False)
        assert seqs(graph, A, SINK) == [1, None]
