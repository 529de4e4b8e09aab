"""Byte materialisers: the pair registry, one-parent materialisation, taint
inheritance, the single-target materialising write and compiled profiles."""

import pytest
from conftest import make_route

import tarnwick as tw

A, B, C = (make_route(stream=s) for s in "abc")
REQUEST = make_route(plane=tw.Plane.Write, layer=tw.Layer.Logical, variant=tw.Variant.Request)
EPHEMERAL = make_route(layer=tw.Layer.Ephemeral, stream="e")
DEVICE = tw.ProducerRef("dev", tw.ProducerKind.Device)


@pytest.fixture
def graph():
    return tw.Graph()


@pytest.fixture
def paired(graph):
    assert graph.register_materialize_bytes(A, B)
    return graph


def registered(graph):
    return [s.route_display for s in graph.retention_snapshot()]


def taints(envelope):
    return [(t.domain, t.value_id, t.origin_id) for t in envelope.taints]


def producer(envelope):
    return (envelope.producer.producer_id, envelope.producer.kind)


def seqs(graph, *routes):
    return [graph.retention_snapshot(r)[0].latest_seq_source for r in routes]


DERIVED = ("python", tw.ProducerKind.Application)


class TestRegistry:
    def test_pairs_register_once_and_unregister_once(self, graph):
        assert graph.register_materialize_bytes(A, B) is True
        assert graph.register_materialize_bytes(A, B) is False
        assert graph.register_materialize_bytes(A, C) is True
        assert graph.register_materialize_bytes(B, A) is True  # pairs are directed
        assert graph.unregister_materialize_bytes(A, B) is True
        assert graph.unregister_materialize_bytes(A, B) is False
        assert graph.unregister_materialize_bytes(C, A) is False

    def test_registering_registers_both_ports(self, graph):
        graph.register_materialize_bytes(B, A)
        assert registered(graph) == [A.display(), B.display()]

    def test_unregistering_registers_nothing(self, graph):
        assert graph.unregister_materialize_bytes(A, B) is False
        assert registered(graph) == []

    def test_targets_keep_their_order_after_removal(self, graph):
        for target in (B, C, EPHEMERAL):
            graph.register_materialize_bytes(A, target)
        graph.unregister_materialize_bytes(A, C)
        graph.register_materialize_bytes(A, C)
        written = graph.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(A, b"x")
        assert [e.route for e in written] == [A, B, EPHEMERAL, C]

    @pytest.mark.parametrize(
        "method", ["register_materialize_bytes", "unregister_materialize_bytes"]
    )
    def test_route_types(self, graph, method):
        with pytest.raises(TypeError, match=r"^argument 'source_route': "):
            getattr(graph, method)("a", B)
        with pytest.raises(TypeError, match=r"^argument 'target_route': "):
            getattr(graph, method)(A, None)
        assert registered(graph) == []


class TestOneParent:
    def test_missing_source_envelope(self, graph):
        graph.emit(A, b"1")
        assert graph.materialize_bytes_one_parent(A, 7, B) is None
        assert registered(graph) == [A.display(), B.display()]
        assert graph.latest(B) is None

    def test_from_latest_and_from_history(self, graph):
        first = graph.emit(A, b"first", control_epoch=3)[0]
        graph.emit(A, b"second")
        derived = graph.materialize_bytes_one_parent(A, first.seq_source, B)
        assert graph.payload_by_id(derived.payload_id) == b"first"
        assert (derived.seq_source, derived.control_epoch, producer(derived)) == (1, 3, DERIVED)
        latest = graph.materialize_bytes_one_parent(A, 2, B, DEVICE)
        assert graph.payload_by_id(latest.payload_id) == b"second"
        assert (latest.seq_source, latest.control_epoch) == (2, None)
        assert producer(latest) == ("dev", tw.ProducerKind.Device)
        assert graph.latest(B).payload_id == latest.payload_id

    def test_does_not_consult_the_registry(self, paired):
        paired.emit(C, b"c")
        assert paired.materialize_bytes_one_parent(C, 1, A) is not None

    def test_source_trimmed_from_history(self, graph):
        for i in range(10):
            graph.emit(A, bytes([i]))
        assert graph.materialize_bytes_one_parent(A, 2, B) is None
        assert graph.payload_by_id(graph.materialize_bytes_one_parent(A, 3, B).payload_id) == b"\2"

    def test_source_without_stored_body_gives_its_inline_bytes(self, graph):
        graph.install(tw.ControlLoop("pump", [], REQUEST))
        tick = graph.tick_control_loop("pump")
        derived = graph.materialize_bytes_one_parent(REQUEST, tick.seq_source, B)
        assert graph.payload_by_id(derived.payload_id) == b""
        assert derived.payload_ref.logical_length_bytes == 0
        assert derived.control_epoch == 1
        assert taints(derived) == [(tw.TaintDomain.Scheduling, "SCHED_GATED", "pump")]

    @pytest.mark.parametrize(
        "seq,error,message",
        [
            (-1, OverflowError, ""),
            (2**64, OverflowError, ""),
            ("1", TypeError, "argument 'source_seq_source': "),
            (1.0, TypeError, "argument 'source_seq_source': "),
        ],
    )
    def test_sequence_conversion(self, graph, seq, error, message):
        with pytest.raises(error, match="^" + message):
            graph.materialize_bytes_one_parent(A, seq, B)
        assert registered(graph) == []

    def test_bools_count_as_integers(self, graph):
        graph.emit(A, b"x")
        assert graph.materialize_bytes_one_parent(A, True, B).seq_source == 1

    def test_producer_type(self, graph):
        with pytest.raises(TypeError, match=r"^argument 'producer': "):
            graph.materialize_bytes_one_parent(A, 1, B, "dev")


class TestTaintInheritance:
    def test_tainted_source_gives_exactly_its_taints(self, graph):
        source = graph.emit(REQUEST, b"x", control_epoch=5)[0]
        derived = graph.materialize_bytes_one_parent(REQUEST, 1, EPHEMERAL)
        assert taints(derived) == taints(source)
        assert taints(derived) == [
            (tw.TaintDomain.Coherence, "COHERENCE_WRITE_PENDING", REQUEST.display()),
            (tw.TaintDomain.Scheduling, "SCHED_READY", REQUEST.display()),
        ]
        assert taints(graph.latest(EPHEMERAL)) == taints(source)

    @pytest.mark.parametrize(
        "target,expected",
        [
            (REQUEST, [(tw.TaintDomain.Coherence, "COHERENCE_WRITE_PENDING", REQUEST.display())]),
            (EPHEMERAL, [(tw.TaintDomain.Determinism, "DET_NONREPLAYABLE", EPHEMERAL.display())]),
            (B, []),
        ],
    )
    def test_untainted_source_keeps_the_targets_own(self, graph, target, expected):
        graph.emit(A, b"x")
        assert taints(graph.materialize_bytes_one_parent(A, 1, target)) == expected
        assert taints(graph.latest(target)) == expected


class TestMaterializerWrite:
    """emit_single_if_unrouted_and_materializer_drop and its `_python` form."""

    def test_writes_both_routes(self, paired):
        assert paired.emit_single_if_unrouted_and_materializer_drop(A, B, b"body", DEVICE) is True
        source, target = paired.latest(A), paired.latest(B)
        assert producer(source) == ("dev", tw.ProducerKind.Device)
        assert producer(target) == DERIVED
        assert paired.payload_by_id(source.payload_id) == b"body"
        assert paired.payload_by_id(target.payload_id) == b"body"
        assert (taints(source), taints(target)) == ([], [])
        assert paired.emit_single_if_unrouted_and_materializer_drop_python(A, B, [1, 2]) is True
        assert seqs(paired, A, B) == [2, 2]
        assert producer(paired.latest(A)) == DERIVED
        assert paired.payload_by_id(paired.latest(B).payload_id) == b"\1\2"
        assert paired.retention_violations() == []

    def test_unregistered_pair_writes_nothing(self, paired):
        assert paired.emit_single_if_unrouted_and_materializer_drop(A, C, b"x") is False
        assert paired.emit_single_if_unrouted_and_materializer_drop_python(B, A, b"x") is False
        assert seqs(paired, A, B, C) == [None, None, None]
        assert C.display() not in registered(paired)

    def test_shared_bodies_follow_each_routes_retention(self, graph):
        graph.register_materialize_bytes(A, B)
        graph.configure_retention(B, "latest_only", "memory", "latest", "separate_store")
        for i in range(12):
            graph.emit_single_if_unrouted_and_materializer_drop_python(A, B, bytes([i]))
        assert graph.retained_payload_count(A) == 8
        assert graph.retained_payload_count(B) == 1
        assert graph.payload_by_id(graph.latest(B).payload_id) == b"\x0b"
        assert graph.retention_violations() == []

    def test_epoch_taints_are_inherited(self, paired):
        paired.emit_single_if_unrouted_and_materializer_drop(A, B, b"x", control_epoch=9)
        source, target = paired.latest(A), paired.latest(B)
        assert target.control_epoch == 9
        assert (
            taints(target)
            == taints(source)
            == [(tw.TaintDomain.Scheduling, "SCHED_READY", A.display())]
        )

    @pytest.mark.parametrize(
        "source,target,source_taints,target_taints",
        [
            (
                REQUEST,
                B,
                [(tw.TaintDomain.Coherence, "COHERENCE_WRITE_PENDING", REQUEST.display())],
                [(tw.TaintDomain.Coherence, "COHERENCE_WRITE_PENDING", REQUEST.display())],
            ),
            (
                A,
                EPHEMERAL,
                [],
                [(tw.TaintDomain.Determinism, "DET_NONREPLAYABLE", EPHEMERAL.display())],
            ),
            (
                EPHEMERAL,
                REQUEST,
                [(tw.TaintDomain.Determinism, "DET_NONREPLAYABLE", EPHEMERAL.display())],
                [(tw.TaintDomain.Determinism, "DET_NONREPLAYABLE", EPHEMERAL.display())],
            ),
        ],
    )
    def test_copying_path(self, graph, source, target, source_taints, target_taints):
        graph.register_materialize_bytes(source, target)
        assert graph.emit_single_if_unrouted_and_materializer_drop_python(source, target, b"x")
        assert taints(graph.latest(source)) == source_taints
        assert taints(graph.latest(target)) == target_taints
        assert graph.payload_by_id(graph.latest(target).payload_id) == b"x"

    def test_route_materialised_onto_itself(self, graph):
        graph.register_materialize_bytes(A, A)
        assert graph.emit_single_if_unrouted_and_materializer_drop_python(A, A, b"x")
        assert seqs(graph, A) == [2]
        assert producer(graph.latest(A)) == DERIVED
        assert graph.retention_violations() == []

    @pytest.mark.parametrize(
        "kwargs,error,message",
        [
            ({"route": "a"}, TypeError, "argument 'route': "),
            ({"target_route": 1}, TypeError, "argument 'target_route': "),
            ({"payload": "text"}, TypeError, "argument 'payload': "),
            ({"producer": "dev"}, TypeError, "argument 'producer': "),
            (
                {"control_epoch": True},
                ValueError,
                "control_epoch must be a non-negative integer or None",
            ),
        ],
    )
    def test_bad_arguments_write_nothing(self, paired, kwargs, error, message):
        call = {"route": A, "target_route": B, "payload": b"x", **kwargs}
        with pytest.raises(error, match="^" + message):
            paired.emit_single_if_unrouted_and_materializer_drop(**call)
        assert seqs(paired, A, B) == [None, None]


class TestProfiles:
    def test_compiled_pair_writes_both(self, paired):
        profile = paired.compile_no_lineage_materializer_drop_profile(A, B)
        assert type(profile) is tw.NoLineageMaterializerDropProfile
        assert paired.emit_no_lineage_materializer_drop_profile_python(profile, b"p") is True
        assert seqs(paired, A, B) == [1, 1]
        assert producer(paired.latest(A)) == producer(paired.latest(B)) == DERIVED
        assert paired.payload_by_id(paired.latest(B).payload_id) == b"p"

    def test_generations(self, paired):
        profile = paired.compile_no_lineage_materializer_drop_profile(A, B)
        paired.register_materialize_bytes(A, C)  # stale now: the checked write serves
        assert paired.emit_no_lineage_materializer_drop_profile_python(profile, b"1") is True
        assert seqs(paired, A, B, C) == [1, 1, None]
        paired.unregister_materialize_bytes(A, B)
        assert paired.emit_no_lineage_materializer_drop_profile_python(profile, b"2") is False
        assert seqs(paired, A, B) == [1, 1]
        paired.register_materialize_bytes(A, B)
        assert paired.emit_no_lineage_materializer_drop_profile_python(profile, b"3") is True
        assert seqs(paired, A, B) == [2, 2]

    def test_unregistered_pair(self, paired):
        with pytest.raises(RuntimeError) as caught:
            paired.compile_no_lineage_materializer_drop_profile(B, A)
        assert str(caught.value) == "materializer profile route pair is not registered"

    def test_profile_of_another_graph_vouches_for_nothing(self, paired):
        profile = paired.compile_no_lineage_materializer_drop_profile(A, B)
        other = tw.Graph()
        other.register_materialize_bytes(A, C)  # the same generation as the profile's
        assert other.emit_no_lineage_materializer_drop_profile_python(profile, b"x") is False
        assert seqs(other, A, B) == [None, None]
        other.register_materialize_bytes(A, B)
        assert other.emit_no_lineage_materializer_drop_profile_python(profile, b"x") is True
        assert seqs(other, A, B) == [1, 1]

    def test_profiles_outlive_their_graph(self):
        graph = tw.Graph()
        graph.register_materialize_bytes(A, B)
        profile = graph.compile_no_lineage_materializer_drop_profile(A, B)
        del graph
        other = tw.Graph()
        assert other.emit_no_lineage_materializer_drop_profile_python(profile, b"x") is False

    def test_release_changes_nothing(self, paired):
        profile = paired.compile_no_lineage_materializer_drop_profile(A, B)
        assert paired.release_no_lineage_materializer_drop_profile(profile) is None
        assert paired.release_no_lineage_materializer_drop_profile(_profile=profile) is None
        assert paired.emit_no_lineage_materializer_drop_profile_python(profile, b"x") is True

    @pytest.mark.parametrize(
        "call,message",
        [
            (lambda g, p: g.release_no_lineage_materializer_drop_profile(A), "_profile"),
            (lambda g, p: g.emit_no_lineage_materializer_drop_profile_python(A, b""), "profile"),
            (lambda g, p: g.emit_no_lineage_materializer_drop_profile_python(p, "s"), "payload"),
            (lambda g, p: g.compile_no_lineage_materializer_drop_profile(A, "b"), "target_route"),
        ],
    )
    def test_argument_types(self, paired, call, message):
        profile = paired.compile_no_lineage_materializer_drop_profile(A, B)
        with pytest.raises(TypeError, match=rf"^argument '{message}': "):
            call(paired, profile)
        assert seqs(paired, A, B) == [None, None]

    def test_no_constructor(self):
        with pytest.raises(TypeError):
            tw.NoLineageMaterializerDropProfile()


class TestLeaks:
    def test_registry_and_one_parent(self, no_leak):
        graph = tw.Graph()
        graph.emit(A, b"x" * 64, control_epoch=1)

        def pair():
            graph.register_materialize_bytes(A, B)
            graph.unregister_materialize_bytes(A, B)

        no_leak(pair)
        no_leak(lambda: graph.materialize_bytes_one_parent(A, 1, B, DEVICE))
        no_leak(lambda: graph.materialize_bytes_one_parent(A, 99, B))

    def test_writes_and_profiles(self, no_leak):
        graph = tw.Graph()
        graph.register_materialize_bytes(A, B)
        graph.register_materialize_bytes(REQUEST, B)
        profile = graph.compile_no_lineage_materializer_drop_profile(A, B)
        payload = b"x" * 64
        no_leak(lambda: graph.emit_single_if_unrouted_and_materializer_drop(A, B, payload, DEVICE))
        no_leak(lambda: graph.emit_single_if_unrouted_and_materializer_drop_python(REQUEST, B, b""))
        no_leak(lambda: graph.emit_no_lineage_materializer_drop_profile_python(profile, payload))
        no_leak(lambda: graph.compile_no_lineage_materializer_drop_profile(A, B))
        no_leak(lambda: graph.release_no_lineage_materializer_drop_profile(profile))

    def test_error_paths(self, no_leak):
        graph = tw.Graph()
        compile_profile = graph.compile_no_lineage_materializer_drop_profile
        no_leak(lambda: compile_profile(A, B), error=RuntimeError)
        no_leak(lambda: graph.materialize_bytes_one_parent(A, -1, B), error=OverflowError)
        no_leak(
            lambda: graph.emit_single_if_unrouted_and_materializer_drop(A, B, "s"), error=TypeError
        )
        no_leak(lambda: graph.release_no_lineage_materializer_drop_profile(A), error=TypeError)


SINK = make_route(owner="sink")


class TestDerivedEnvelopesAreNotRouted:
    """A target's connections, mailbox and binding see nothing of what is
    materialised onto it."""

    @pytest.fixture
    def box(self, paired):
        paired.connect(B, SINK)
        return paired.mailbox("m")

    def test_connected_target(self, paired, box):
        paired.emit(A, b"x")
        paired.materialize_bytes_one_parent(A, 1, B)
        paired.emit_single_if_unrouted_and_materializer_drop(A, B, b"y")
        paired.emit_single_if_unrouted_and_materializer_drop(A, B, b"z", control_epoch=1)
        paired.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(A, b"w")
        assert seqs(paired, B, SINK) == [4, None]

    def test_mailbox_ingress_target(self, paired, box):
        paired.register_materialize_bytes(A, box.ingress)
        paired.emit(A, b"x")
        paired.materialize_bytes_one_parent(A, 1, box.ingress)
        paired.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(A, b"w")
        assert seqs(paired, box.ingress) == [2]
        assert (box.depth(), box.delivered_messages()) == (0, 0)

    def test_binding_request_target(self, graph):
        request = make_route(
            plane=tw.Plane.Write, layer=tw.Layer.Logical, owner="valve", variant=tw.Variant.Request
        )
        shadow = {
            name: make_route(plane=tw.Plane.Write, layer=tw.Layer.Shadow, owner="valve", variant=v)
            for name, v in [
                ("desired", tw.Variant.Desired),
                ("reported", tw.Variant.Reported),
                ("effective", tw.Variant.Effective),
            ]
        }
        graph.register_binding("valve", tw.WriteBinding(request, **shadow))
        graph.register_materialize_bytes(A, request)
        assert graph.emit_single_if_unrouted_and_materializer_drop_python(A, request, b"x")
        assert seqs(graph, request, shadow["desired"]) == [1, None]


class TestStoredCopies:
    def test_inherited_taints_reach_the_history(self, paired):
        paired.emit_single_if_unrouted_and_materializer_drop(A, B, b"x", control_epoch=2)
        source = paired.latest(A)
        assert [taints(e) for e in paired.replay(B)] == [taints(source)]
        paired.emit(A, b"y", control_epoch=3)
        derived = paired.materialize_bytes_one_parent(A, 2, B)
        assert taints(paired.replay(B)[-1]) == taints(derived) == taints(paired.latest(A))

    def test_one_parent_registers_both_routes(self, graph):
        assert graph.materialize_bytes_one_parent(A, 7, B) is None
        assert graph.catalog() == [A, B]
        assert graph.replay(B) == []
