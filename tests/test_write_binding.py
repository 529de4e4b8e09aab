"""Write bindings: the shape rules, registration and the request mirror."""

import pytest
from conftest import make_route

import tarnwick as tw

W, S, L = tw.Plane.Write, tw.Layer.Shadow, tw.Layer.Logical
V = tw.Variant


def role(variant, layer=S, plane=W, **fields):
    return make_route(plane=plane, layer=layer, owner="valve", variant=variant, **fields)


def binding_routes(**changes):
    routes = {
        "request": role(V.Request, layer=L),
        "desired": role(V.Desired),
        "reported": role(V.Reported),
        "effective": role(V.Effective),
        "ack": role(V.Ack),
    }
    routes.update(changes)
    return routes


def make_binding(**changes):
    return tw.WriteBinding(**binding_routes(**changes))


@pytest.fixture
def graph():
    return tw.Graph()


class TestShape:
    def test_getters_return_fresh_copies(self):
        routes = binding_routes()
        binding = tw.WriteBinding(**routes)
        for name, route in routes.items():
            got = getattr(binding, name)
            assert got == route and got is not route
        assert tw.WriteBinding(*list(routes.values())[:4]).ack is None
        assert tw.WriteBinding(*list(routes.values())[:4], None).ack is None

    @pytest.mark.parametrize(
        "changes,message",
        [
            (
                {"request": role(V.Desired)},
                "request route must use Variant.Request",
            ),
            (
                {"request": make_route(owner="valve")},
                "request route must use Variant.Request",
            ),
            ({"desired": role(V.Desired, layer=L)}, "desired route must live under write.shadow"),
            ({"desired": role(V.Reported)}, "desired route must use variant desired"),
            (
                {"desired": role(V.Desired, stream="other")},
                "desired route must share owner/family/stream with the request route",
            ),
            (
                {"desired": role(V.Desired, family="other")},
                "desired route must share owner/family/stream with the request route",
            ),
            (
                {"reported": role(V.Reported, layer=L)},
                "reported route must live under write.shadow",
            ),
            ({"reported": role(V.Effective)}, "reported route must use variant reported"),
            (
                {"reported": role(V.Reported, stream="other")},
                "reported route must share owner/family/stream with the request route",
            ),
            (
                {"effective": role(V.Effective, layer=L)},
                "effective route must live under write.shadow",
            ),
            ({"effective": role(V.Ack)}, "effective route must use variant effective"),
            (
                {"effective": make_route(plane=W, layer=S, owner="pump", variant=V.Effective)},
                "effective route must share owner/family/stream with the request route",
            ),
            (
                {"effective": role(V.Effective, version=2)},
                "desired and effective routes must share the request schema",
            ),
            (
                {"desired": role(V.Desired, schema_id="other")},
                "desired and effective routes must share the request schema",
            ),
            ({"ack": role(V.Ack, layer=L)}, "ack route must live under write.shadow"),
            ({"ack": role(V.Effective)}, "ack route must use Variant::Ack"),
            # The rules apply in order: the desired route is judged before the others.
            (
                {"desired": role(V.Reported), "reported": role(V.Reported, layer=L)},
                "desired route must use variant desired",
            ),
            (
                {"effective": role(V.Effective, version=2), "ack": role(V.Ack, layer=L)},
                "desired and effective routes must share the request schema",
            ),
        ],
    )
    def test_rules(self, changes, message):
        with pytest.raises(ValueError) as info:
            make_binding(**changes)
        assert str(info.value) == message

    def test_unchecked_parts(self):
        # The reported schema and everything about the ack but its place and variant pass.
        binding = make_binding(
            reported=role(V.Reported, schema_id="other", version=7),
            ack=make_route(plane=W, layer=S, owner="elsewhere", variant=V.Ack, version=3),
        )
        assert binding.ack.namespace.owner == "elsewhere"

    @pytest.mark.parametrize("name", ["request", "desired", "reported", "effective", "ack"])
    def test_wrong_types(self, name):
        with pytest.raises(TypeError) as info:
            tw.WriteBinding(**binding_routes(**{name: name}))
        assert str(info.value).startswith(f"argument '{name}': ")

    def test_types_convert_before_rules(self):
        with pytest.raises(TypeError):
            make_binding(request=role(V.Desired), ack="ack")


class TestRegistration:
    def test_registers_every_route(self, graph):
        routes = binding_routes()
        returned = graph.register_binding("valve", tw.WriteBinding(**routes))
        assert isinstance(returned, tw.WriteBinding) and returned.desired == routes["desired"]
        assert [r.display() for r in graph.catalog()] == sorted(
            r.display() for r in routes.values()
        )

    def test_without_ack_registers_four(self, graph):
        routes = binding_routes()
        del routes["ack"]
        graph.register_binding("", tw.WriteBinding(**routes))  # any name, even empty
        assert len(graph.catalog()) == 4

    def test_bad_arguments(self, graph):
        with pytest.raises(TypeError) as info:
            graph.register_binding(1, make_binding())
        assert str(info.value).startswith("argument 'name': ")
        with pytest.raises(TypeError) as info:
            graph.register_binding("b", binding_routes())
        assert str(info.value).startswith("argument 'binding': ")
        assert graph.catalog() == []

    def test_registration_keeps_configured_retention(self, graph):
        routes = binding_routes()
        graph.configure_retention(routes["desired"], "none", "memory", "none", "none")
        graph.register_binding("b", tw.WriteBinding(**routes))
        graph.emit(routes["request"], b"x")
        assert graph.replay(routes["desired"]) == []


class TestMirror:
    def test_request_write_is_mirrored_onto_desired(self, graph):
        routes = binding_routes()
        graph.register_binding("valve", tw.WriteBinding(**routes))
        producer = tw.ProducerRef("client", tw.ProducerKind.Application)
        request, desired = graph.emit(routes["request"], b"open", producer, 11)
        assert request.route == routes["request"] and desired.route == routes["desired"]
        assert graph.payload_by_id(desired.payload_id) == b"open"
        assert desired.control_epoch == 11
        assert desired.producer.producer_id == routes["request"].display()
        assert desired.producer.kind == tw.ProducerKind.Reconciler
        assert request.producer.producer_id == "client"
        # The desired route gets its own numbering and taints.
        assert desired.seq_source == 1
        assert [t.value_id for t in desired.taints] == ["SCHED_READY"]
        assert graph.latest(routes["reported"]) is None

    def test_request_stays_routed_and_mirrors_each_write(self, graph):
        routes = binding_routes()
        graph.register_binding("valve", tw.WriteBinding(**routes))
        assert graph.emit_single_if_unrouted(routes["request"], b"x") is None
        for n in (1, 2, 3):
            graph.emit(routes["request"], bytes([n]))
        assert [graph.payload_by_id(e.payload_id) for e in graph.replay(routes["desired"])] == [
            b"\x01",
            b"\x02",
            b"\x03",
        ]

    def test_mirror_comes_before_connections_and_is_not_routed_further(self, graph):
        routes = binding_routes()
        graph.register_binding("valve", tw.WriteBinding(**routes))
        sink, after_desired = make_route(owner="sink"), make_route(owner="after")
        graph.connect(routes["request"], sink)
        graph.connect(routes["desired"], after_desired)
        written = graph.emit(routes["request"], b"x")
        assert [e.route for e in written] == [routes["request"], routes["desired"], sink]
        assert graph.latest(after_desired) is None
        # Written directly, the desired route forwards as any route does.
        assert [e.route for e in graph.emit(routes["desired"], b"y")] == [
            routes["desired"],
            after_desired,
        ]

    def test_request_reached_through_a_connection_is_not_mirrored(self, graph):
        routes = binding_routes()
        graph.register_binding("valve", tw.WriteBinding(**routes))
        source = role(V.Request, layer=L, stream="upstream")
        graph.connect(source, routes["request"])
        written = graph.emit(source, b"x")
        assert [e.route for e in written] == [source, routes["request"]]
        assert graph.latest(routes["desired"]) is None

    def test_mailbox_ingress_as_request_route(self, graph):
        box = graph.mailbox("valve")
        owner = box.ingress.namespace.owner
        shadow = {
            v: make_route(
                plane=W,
                layer=S,
                owner=owner,
                family="mailbox",
                stream="valve",
                variant=getattr(V, v.capitalize()),
                schema_id="MailboxIngress",
            )
            for v in ("desired", "reported", "effective")
        }
        graph.register_binding("b", tw.WriteBinding(box.ingress, **shadow))
        sink = make_route(owner="sink")
        graph.connect(box, sink)
        written = graph.emit(box.ingress, b"both")
        assert [e.route for e in written] == [
            box.ingress,
            shadow["desired"],
            box.egress,
            sink,
        ]

    def test_later_binding_for_the_same_request_replaces_the_earlier(self, graph):
        # The rules fix the desired route of a request; the bindings differ elsewhere.
        first = binding_routes()
        second = binding_routes(reported=role(V.Reported, schema_id="other"), ack=None)
        graph.register_binding("a", tw.WriteBinding(**first))
        graph.register_binding("b", tw.WriteBinding(**second))
        written = graph.emit(first["request"], b"x")
        assert [e.route for e in written] == [first["request"], first["desired"]]

    def test_replaced_name_keeps_mirroring_its_request(self, graph):
        first = binding_routes()
        other_request = role(V.Request, layer=L, stream="y")
        second = {
            "request": other_request,
            "desired": role(V.Desired, stream="y"),
            "reported": role(V.Reported, stream="y"),
            "effective": role(V.Effective, stream="y"),
        }
        graph.register_binding("same", tw.WriteBinding(**first))
        graph.register_binding("same", tw.WriteBinding(**second))
        assert len(graph.emit(first["request"], b"x")) == 2
        assert len(graph.emit(other_request, b"y")) == 2


class TestLeaks:
    def test_binding_and_mirror(self, no_leak):
        graph = tw.Graph()
        routes = binding_routes()
        no_leak(lambda: graph.register_binding("b", tw.WriteBinding(**routes)).ack)
        no_leak(lambda: graph.emit(routes["request"], b"mirrored" * 8, None, 1))

    def test_error_paths(self, no_leak):
        no_leak(lambda: make_binding(desired=role(V.Reported)), error=ValueError)
        no_leak(lambda: make_binding(request=role(V.Desired)), error=ValueError)
        no_leak(lambda: make_binding(ack=1), error=TypeError)
        no_leak(lambda: tw.Graph().register_binding("b", None), error=TypeError)
