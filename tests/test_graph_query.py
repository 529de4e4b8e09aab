"""Graph queries: catalogue, route descriptions, topology, replay and validation."""

import pytest
from conftest import make_route

import tarnwick as tw


@pytest.fixture
def graph():
    return tw.Graph()


def registered(graph):
    return [s.route_display for s in graph.retention_snapshot()]


def test_fresh_graph_answers_empty(graph):
    assert graph.catalog() == []
    assert graph.topology() == []
    assert graph.validate_graph() == []
    assert graph.replay(make_route()) == []


def test_queries_change_nothing(graph):
    route = make_route()
    graph.describe_route(route)
    graph.replay(route)
    graph.latest(route)
    graph.catalog()
    graph.topology()
    graph.validate_graph()
    assert registered(graph) == []


class TestCatalog:
    def test_sorted_by_display_not_by_registration(self, graph):
        owners = ["zeta", "Alpha", "alpha", "mid", "alpha.x"]
        for owner in owners:
            graph.register_port(make_route(owner=owner))
        listed = [r.display() for r in graph.catalog()]
        assert listed == sorted(make_route(owner=o).display() for o in owners)
        assert listed[:2] == [
            make_route(owner="Alpha").display(),
            make_route(owner="alpha").display(),
        ]

    def test_routes_with_equal_display_are_both_listed(self, graph):
        a, b = make_route(schema_id="one"), make_route(schema_id="two")
        graph.register_port(a)
        graph.register_port(b)
        listed = graph.catalog()
        assert len(listed) == 2 and {r.schema.schema_id for r in listed} == {"one", "two"}

    def test_every_registration_path_is_listed(self, graph):
        graph.emit(make_route(owner="emitted"), b"")
        graph.read(make_route(owner="read"))
        graph.connect(make_route(owner="source"), make_route(owner="sink"))
        graph.configure_retention(make_route(owner="kept"), "none", "m", "w", "p")
        assert [r.namespace.owner for r in graph.catalog()] == [
            "emitted",
            "kept",
            "read",
            "sink",
            "source",
        ]
        assert graph.catalog()[0] is not graph.catalog()[0]


class TestDescribe:
    def test_unregistered_route_gets_its_default_descriptor(self, graph):
        route = make_route(layer=tw.Layer.Bulk)
        described = graph.describe_route(route)
        assert described.route_display == route.display()
        assert described.payload_open_policy == "lazy_external"
        assert graph.catalog() == []

    def test_registered_route(self, graph):
        route = make_route()
        graph.register_port(route)
        described = graph.describe_route(route)
        expected = graph.read(route).describe()
        assert (described.route_display, described.human_description) == (
            expected.route_display,
            expected.human_description,
        )

    def test_bad_route(self, graph):
        with pytest.raises(TypeError) as info:
            graph.describe_route("read.raw.imu.accel.x.payload.v1")
        assert str(info.value).startswith("argument 'route': ")


class TestTopology:
    def test_sorted_by_source_then_sink(self, graph):
        a, b, c = (make_route(owner=o) for o in "abc")
        graph.connect(c, a)
        graph.connect(b, c)
        graph.connect(b, a)
        graph.connect(a, c)  # made last, listed first
        assert graph.topology() == [
            (a.display(), c.display()),
            (b.display(), a.display()),
            (b.display(), c.display()),
            (c.display(), a.display()),
        ]
        assert all(type(pair) is tuple for pair in graph.topology())

    def test_pairs_with_equal_texts_are_each_listed(self, graph):
        source = make_route(owner="s")
        one, two = make_route(schema_id="one"), make_route(schema_id="two")
        graph.connect(source, two)
        graph.connect(source, one)
        assert graph.topology() == [(source.display(), one.display())] * 2
        graph.disconnect(source, two)
        assert graph.topology() == [(source.display(), one.display())]

    def test_mailbox_pairs(self, graph):
        box = graph.mailbox("m")
        route = make_route()
        graph.connect(route, box)
        graph.connect(box, route)
        assert graph.topology() == [
            (box.egress.display(), route.display()),
            (route.display(), box.ingress.display()),
        ]


class TestReplay:
    @pytest.mark.parametrize(
        "policy,expected",
        [("none", []), ("latest_only", [9]), ("bounded_history", [2, 3, 4, 5, 6, 7, 8, 9])],
    )
    def test_follows_the_retention_policy(self, graph, policy, expected):
        route = make_route()
        graph.configure_retention(route, policy, "memory", "w", "p")
        for n in range(1, 10):
            graph.emit(route, bytes([n]))
        replayed = graph.replay(route)
        assert [e.seq_source for e in replayed] == expected
        assert [graph.payload_by_id(e.payload_id) for e in replayed] == [
            bytes([n]) for n in expected
        ]

    def test_default_policy_keeps_eight_oldest_first(self, graph):
        route = make_route()
        for _ in range(10):
            graph.emit(route, b"")
        assert [e.seq_source for e in graph.replay(route)] == list(range(3, 11))

    def test_replay_is_a_copy(self, graph):
        route = make_route()
        graph.emit(route, b"a")
        first = graph.replay(route)
        graph.emit(route, b"b")
        assert len(first) == 1 and len(graph.replay(route)) == 2

    def test_bad_route(self, graph):
        with pytest.raises(TypeError) as info:
            graph.replay(None)
        assert str(info.value).startswith("argument 'route': ")


class TestValidate:
    def test_schema_mismatches_sorted_by_source_then_sink(self, graph):
        a = make_route(owner="a")
        b = make_route(owner="b", schema_id="other")
        c = make_route(owner="c", version=2)
        same = make_route(owner="same")
        graph.connect(c, a)
        graph.connect(a, same)  # equal schemas: nothing to report
        graph.connect(b, a)
        graph.connect(a, c)
        graph.connect(a, b)
        assert graph.validate_graph() == [
            f"Schema mismatch: {a.display()} -> {b.display()}",
            f"Schema mismatch: {a.display()} -> {c.display()}",
            f"Schema mismatch: {b.display()} -> {a.display()}",
            f"Schema mismatch: {c.display()} -> {a.display()}",
        ]

    def test_connection_into_a_mailbox(self, graph):
        box = graph.mailbox("m")
        route = make_route()
        graph.connect(route, box)
        assert graph.validate_graph() == [
            f"Schema mismatch: {route.display()} -> {box.ingress.display()}"
        ]
        graph.disconnect(route, box)
        ingress_schema = make_route(
            plane=tw.Plane.Write, variant=tw.Variant.Request, schema_id="MailboxIngress"
        )
        graph.connect(ingress_schema, box)
        assert graph.validate_graph() == []


class TestLeaks:
    def test_queries(self, no_leak):
        graph = tw.Graph()
        route = make_route()
        graph.connect(route, make_route(owner="b", schema_id="x"))
        graph.emit(route, b"x")
        no_leak(
            lambda: (
                graph.catalog(),
                graph.describe_route(route),
                graph.topology(),
                graph.replay(route),
                graph.validate_graph(),
            )
        )

    def test_error_paths(self, no_leak):
        graph = tw.Graph()
        no_leak(lambda: graph.replay("r"), error=TypeError)
        no_leak(lambda: graph.describe_route(1), error=TypeError)
