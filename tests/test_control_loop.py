"""Control loops: construction, installation, ticks and their envelopes."""

import pytest
from conftest import make_route

import tarnwick as tw

REQUEST = make_route(
    plane=tw.Plane.Write, layer=tw.Layer.Logical, owner="pump", variant=tw.Variant.Request
)
REQUEST_DISPLAY = "write.logical.pump.accel.x.request.v1"


def padded(epoch):
    return f"{epoch:020}"


@pytest.fixture
def graph():
    return tw.Graph()


def installed(graph, name="pump", route=REQUEST):
    graph.install(tw.ControlLoop(name, [make_route()], route))
    return graph


def registered(graph):
    return [s.route_display for s in graph.retention_snapshot()]


class TestControlLoop:
    def test_fields(self):
        loop = tw.ControlLoop(" pump ", [make_route(), make_route(stream="y")], REQUEST)
        assert (loop.name, loop.epoch) == (" pump ", 0)

    def test_empty_read_routes_and_any_route_are_accepted(self):
        assert tw.ControlLoop("p", (), make_route()).epoch == 0

    @pytest.mark.parametrize(
        "args,error,message",
        [
            (("  ", [], REQUEST), ValueError, "control loop name must be a non-empty string"),
            (("\u3000\t", [], REQUEST), ValueError, "control loop name must be a non-empty string"),
            ((1, [], REQUEST), TypeError, "argument 'name': "),
            (("p", "routes", REQUEST), TypeError, "argument 'read_routes': "),
            (("p", [REQUEST, "x"], REQUEST), TypeError, "argument 'read_routes': "),
            (("p", None, REQUEST), TypeError, "argument 'read_routes': "),
            (("p", [], "route"), TypeError, "argument 'write_request': "),
            # every argument is converted before the name is checked
            (("  ", "routes", REQUEST), TypeError, "argument 'read_routes': "),
        ],
    )
    def test_bad_arguments(self, args, error, message):
        with pytest.raises(error) as caught:
            tw.ControlLoop(*args)
        assert str(caught.value).startswith(message)
        if error is ValueError:
            assert str(caught.value) == message

    def test_keywords(self):
        loop = tw.ControlLoop(write_request=REQUEST, read_routes=[], name="k")
        assert loop.name == "k"


class TestInstall:
    def test_install_registers_nothing(self, graph):
        assert installed(graph).retention_snapshot() == []
        assert graph.latest(REQUEST) is None

    @pytest.mark.parametrize(
        "name,shown", [("pump", '"pump"'), ('a"b\n', '"a\\"b\\n"'), ("ü' x", '"ü\' x"')]
    )
    def test_a_name_installs_once(self, graph, name, shown):
        installed(graph, name)
        # another loop object with the same name is the same name
        other = tw.ControlLoop(name, [], make_route(stream="other"))
        with pytest.raises(ValueError) as caught:
            graph.install(other)
        assert str(caught.value) == f"control loop {shown} is already installed"
        assert graph.tick_control_loop(name).route == REQUEST  # the first one stays

    def test_install_needs_a_control_loop(self, graph):
        with pytest.raises(TypeError, match=r"^argument 'loop_ref': "):
            graph.install(REQUEST)

    def test_names_are_exact(self, graph):
        installed(graph, "pump")
        installed(graph, "pump ")
        assert graph.tick_control_loop("pump").seq_source == 1
        assert graph.tick_control_loop("pump ").seq_source == 1
        with pytest.raises(KeyError):
            graph.tick_control_loop("Pump")


class TestTick:
    def test_first_tick_envelope(self, graph):
        loop = tw.ControlLoop("pump", [], REQUEST)
        graph.install(loop)
        envelope = graph.tick_control_loop("pump")
        assert envelope.route == REQUEST
        assert (envelope.seq_source, envelope.control_epoch) == (1, 1)
        assert envelope.payload_id == "control-loop-" + padded(1)
        assert envelope.producer.producer_id == "pump"
        assert envelope.producer.kind == tw.ProducerKind.ControlLoop
        assert envelope.emitter.runtime_id == "runtime:in_memory"
        assert [(t.domain, t.value_id, t.origin_id) for t in envelope.taints] == [
            (tw.TaintDomain.Scheduling, "SCHED_GATED", "pump")
        ]
        assert [g.expires_at_epoch for g in envelope.guards] == [None]
        ref = envelope.payload_ref
        assert (ref.logical_length_bytes, ref.codec_id, ref.inline_bytes) == (0, "identity", b"")
        assert not envelope.has_inline_payload
        assert loop.epoch == 0  # the graph ticks its own copy

    def test_epochs_count_per_loop(self, graph):
        installed(graph, "a")
        installed(graph, "b", make_route(stream="b"))
        assert [graph.tick_control_loop("a").control_epoch for _ in range(3)] == [1, 2, 3]
        second = graph.tick_control_loop("b")
        assert (second.seq_source, second.payload_id) == (1, "control-loop-" + padded(1))

    def test_tick_is_the_latest_but_not_a_write(self, graph):
        installed(graph)
        graph.tick_control_loop("pump")
        second = graph.tick_control_loop("pump")
        latest = graph.latest(REQUEST)
        assert (latest.seq_source, latest.payload_id) == (2, second.payload_id)
        snapshot = graph.retention_snapshot(REQUEST)[0]
        assert (snapshot.latest_seq_source, snapshot.replay_count, snapshot.payload_count) == (
            2,
            0,
            0,
        )
        assert registered(graph) == []  # the route is not registered
        assert graph.payload_by_id(second.payload_id) is None
        assert graph.read(REQUEST).open() == []  # the envelope names no stored body
        assert graph.retention_violations() == []

    def test_a_write_after_ticks_numbers_from_the_epoch(self, graph):
        installed(graph)
        for _ in range(5):
            graph.emit(REQUEST, b"w")
        graph.tick_control_loop("pump")
        graph.tick_control_loop("pump")
        written = graph.emit(REQUEST, b"after")[0]
        assert written.seq_source == 3
        assert graph.payload_by_id(written.payload_id) == b"after"
        assert graph.retention_violations() == []

    def test_unknown_loop(self, graph):
        installed(graph)
        with pytest.raises(KeyError) as caught:
            graph.tick_control_loop("other")
        assert caught.value.args == ("unknown control loop",)
        with pytest.raises(TypeError, match=r"^argument 'name': "):
            graph.tick_control_loop(b"pump")
        assert graph.latest(REQUEST) is None


class TestTickReleasesDisplacedBodies:
    """A tick judges the latest envelope it displaces as every write does."""

    @pytest.mark.parametrize(
        "route",
        [
            make_route(plane=tw.Plane.Write, layer=tw.Layer.Ephemeral, variant=tw.Variant.Request),
            make_route(layer=tw.Layer.Ephemeral),
        ],
    )
    def test_a_route_without_history_keeps_no_body(self, graph, route):
        installed(graph, route=route)
        ids = []
        for i in range(50):
            ids.append(graph.emit(route, bytes([i]))[0].payload_id)
            graph.tick_control_loop("pump")
        assert graph.retained_payload_count(route) == 0
        assert all(graph.payload_by_id(i) is None for i in ids)
        assert graph.retention_violations() == []

    def test_configured_none_policy(self, graph):
        route = make_route()
        graph.configure_retention(route, "none", "memory", "none", "separate_store")
        installed(graph, route=route)
        first = graph.emit(route, b"x")[0]
        graph.tick_control_loop("pump")
        assert graph.payload_by_id(first.payload_id) is None
        assert graph.retention_violations() == []

    def test_bodies_still_in_history_stay(self, graph):
        route = make_route()
        installed(graph, route=route)
        ids = [graph.emit(route, bytes([i]))[0].payload_id for i in range(3)]
        graph.tick_control_loop("pump")
        assert [graph.payload_by_id(i) for i in ids] == [b"\x00", b"\x01", b"\x02"]
        assert graph.retained_payload_count(route) == 3
        assert graph.retention_violations() == []


class TestLeaks:
    def test_construction_and_ticks(self, no_leak):
        graph = installed(tw.Graph())
        routes = [make_route(), REQUEST]
        no_leak(lambda: tw.ControlLoop("p", routes, REQUEST).name)
        no_leak(lambda: graph.tick_control_loop("pump").taints)

    def test_install(self, no_leak):
        graph = tw.Graph()
        names = iter(range(1_000_000))
        no_leak(lambda: graph.install(tw.ControlLoop(str(next(names)), [REQUEST], REQUEST)))

    def test_alternating_emits_and_ticks(self, no_leak):
        route = make_route(layer=tw.Layer.Ephemeral)
        graph = installed(tw.Graph(), route=route)

        def step():
            graph.emit(route, b"x" * 64)
            graph.tick_control_loop("pump")

        no_leak(step)

    def test_error_paths(self, no_leak):
        graph = installed(tw.Graph())
        loop = tw.ControlLoop("pump", [], REQUEST)
        no_leak(lambda: tw.ControlLoop("  ", [REQUEST], REQUEST), error=ValueError)
        no_leak(lambda: tw.ControlLoop("p", "routes", REQUEST), error=TypeError)
        no_leak(lambda: graph.install(loop), error=ValueError)
        no_leak(lambda: graph.tick_control_loop("nope"), error=KeyError)


class TestTicksAreNotRouted:
    def test_binding_request_route(self, graph):
        shadow = {
            name: make_route(plane=tw.Plane.Write, layer=tw.Layer.Shadow, owner="pump", variant=v)
            for name, v in [
                ("desired", tw.Variant.Desired),
                ("reported", tw.Variant.Reported),
                ("effective", tw.Variant.Effective),
            ]
        }
        graph.register_binding("pump", tw.WriteBinding(REQUEST, **shadow))
        installed(graph)
        graph.tick_control_loop("pump")
        assert graph.latest(shadow["desired"]) is None
        assert graph.latest(REQUEST).payload_id == "control-loop-" + padded(1)

    def test_connected_route_and_mailbox_ingress(self, graph):
        sink = make_route(owner="sink")
        box = graph.mailbox("m")
        graph.connect(REQUEST, sink)
        installed(graph, "a")
        installed(graph, "b", box.ingress)
        graph.tick_control_loop("a")
        graph.tick_control_loop("b")
        assert graph.latest(sink) is None
        assert (box.depth(), box.delivered_messages()) == (0, 0)
        assert graph.latest(box.ingress).seq_source == 1

    def test_replay_and_catalog_leave_ticks_out(self, graph):
        installed(graph)
        graph.tick_control_loop("pump")
        assert graph.catalog() == []
        assert graph.replay(REQUEST) == []
        graph.tick_control_loop("pump")
        written = graph.emit(REQUEST, b"after")[0]
        assert [e.seq_source for e in graph.replay(REQUEST)] == [written.seq_source] == [3]
