"""Mailboxes, connections and credit: queueing, overflow, delivery, forwarding."""

import pytest
from conftest import make_route

import tarnwick as tw

U64_MAX = 2**64 - 1
DELIVERY_MODES = "mpsc_serial, mpmc_unique, mpmc_replicated, key_affine"
ORDERING_POLICIES = (
    "fifo, priority_stable, weighted_fair, round_robin_by_producer, keyed_fifo, "
    "latest_only, unordered"
)
OVERFLOW_POLICIES = (
    "block, drop_oldest, drop_newest, coalesce_latest, deadline_drop, spill_to_store, reject_write"
)


@pytest.fixture
def graph():
    return tw.Graph()


def sink_route(name="b"):
    return make_route(owner=name)


def payloads(graph, route):
    return [graph.payload_by_id(e.payload_id) for e in graph.replay(route)]


def displays(envelopes):
    return [e.route.display() for e in envelopes]


def counters(mailbox):
    return (
        mailbox.depth(),
        mailbox.available_credit(),
        mailbox.blocked_writes(),
        mailbox.dropped_messages(),
        mailbox.coalesced_messages(),
        mailbox.delivered_messages(),
    )


def routed(graph, route):
    """A routed route refuses the single-envelope write, which then writes nothing."""
    seq = getattr(graph.latest(route), "seq_source", None)
    if graph.emit_single_if_unrouted(route, b"probe") is None:
        assert getattr(graph.latest(route), "seq_source", None) == seq
        return True
    return False


class TestMailboxDescriptor:
    def test_defaults(self):
        d = tw.MailboxDescriptor()
        assert (d.capacity, d.delivery_mode, d.ordering_policy, d.overflow_policy) == (
            128,
            "mpsc_serial",
            "fifo",
            "block",
        )

    def test_every_member_is_kept(self):
        for mode in DELIVERY_MODES.split(", "):
            assert tw.MailboxDescriptor(delivery_mode=mode).delivery_mode == mode
        for policy in ORDERING_POLICIES.split(", "):
            assert tw.MailboxDescriptor(ordering_policy=policy).ordering_policy == policy
        for policy in OVERFLOW_POLICIES.split(", "):
            assert tw.MailboxDescriptor(overflow_policy=policy).overflow_policy == policy
        assert tw.MailboxDescriptor(U64_MAX).capacity == U64_MAX

    @pytest.mark.parametrize(
        "kwargs,error,message",
        [
            (
                {"capacity": True},
                TypeError,
                "argument 'capacity': capacity must be an integer, not bool",
            ),
            (
                {"capacity": False},
                TypeError,
                "argument 'capacity': capacity must be an integer, not bool",
            ),
            ({"capacity": 0}, ValueError, "capacity must be greater than zero"),
            ({"capacity": -1}, OverflowError, None),
            ({"capacity": 2**64}, OverflowError, None),
            ({"capacity": 1.5}, TypeError, "argument 'capacity': "),
            ({"capacity": None}, TypeError, "argument 'capacity': "),
            ({"delivery_mode": None}, TypeError, "argument 'delivery_mode': "),
            ({"ordering_policy": 1}, TypeError, "argument 'ordering_policy': "),
            ({"overflow_policy": b"block"}, TypeError, "argument 'overflow_policy': "),
            (
                {"delivery_mode": "MPSC_SERIAL"},
                ValueError,
                f'unsupported delivery_mode "MPSC_SERIAL"; expected one of {DELIVERY_MODES}',
            ),
            (
                {"ordering_policy": "FIFO"},
                ValueError,
                f'unsupported ordering_policy "FIFO"; expected one of {ORDERING_POLICIES}',
            ),
            (
                {"overflow_policy": "Block"},
                ValueError,
                f'unsupported overflow_policy "Block"; expected one of {OVERFLOW_POLICIES}',
            ),
            (
                {"overflow_policy": 'a"\n'},
                ValueError,
                f'unsupported overflow_policy "a\\"\\n"; expected one of {OVERFLOW_POLICIES}',
            ),
            # Capacity first, then every text conversion, then the choices.
            ({"capacity": 0, "delivery_mode": 1}, ValueError, "capacity must be greater than zero"),
            (
                {"delivery_mode": "x", "overflow_policy": 3},
                TypeError,
                "argument 'overflow_policy': ",
            ),
            (
                {"ordering_policy": "x", "delivery_mode": "y"},
                ValueError,
                f'unsupported delivery_mode "y"; expected one of {DELIVERY_MODES}',
            ),
        ],
    )
    def test_bad_arguments(self, kwargs, error, message):
        with pytest.raises(error) as info:
            tw.MailboxDescriptor(**kwargs)
        if message is not None:
            text = str(info.value)
            assert text.startswith(message) if message.endswith(": ") else text == message

    def test_bool_capacity_error_keeps_its_cause(self):
        with pytest.raises(TypeError) as info:
            tw.MailboxDescriptor(True)
        assert str(info.value.__cause__) == "capacity must be an integer, not bool"


class TestMailboxRegistration:
    def test_routes(self, graph):
        box = graph.mailbox("jobs")
        assert box.name() == "jobs"
        ingress, egress = box.ingress, box.egress
        assert ingress.display() == "write.internal.jobs.mailbox.jobs.request.v1"
        assert egress.display() == "read.internal.jobs.mailbox.jobs.meta.v1"
        assert (ingress.schema.schema_id, ingress.schema.version) == ("MailboxIngress", 1)
        assert (egress.schema.schema_id, egress.schema.version) == ("MailboxEgress", 1)
        assert ingress.variant == tw.Variant.Request and egress.variant == tw.Variant.Meta
        assert [r.display() for r in graph.catalog()] == [egress.display(), ingress.display()]
        assert box.ingress is not box.ingress  # a fresh copy every time
        assert counters(box) == (0, 128, 0, 0, 0, 0)

    def test_descriptor_is_kept(self, graph):
        box = graph.mailbox("m", tw.MailboxDescriptor(3, overflow_policy="drop_oldest"))
        assert box.available_credit() == 3

    def test_name_is_kept_untrimmed(self, graph):
        box = graph.mailbox(" m ")
        assert box.name() == " m "
        assert box.ingress.display() == "write.internal. m .mailbox. m .request.v1"

    @pytest.mark.parametrize(
        "args,error,message",
        [
            (("  ",), ValueError, "mailbox name must be a non-empty string"),
            (("",), ValueError, "mailbox name must be a non-empty string"),
            (("taken",), ValueError, 'mailbox "taken" already exists'),
            ((b"m",), TypeError, "argument 'name': "),
            (("m", 128), TypeError, "argument 'descriptor': "),
            # Both arguments convert before the name is checked.
            (("  ", "d"), TypeError, "argument 'descriptor': "),
        ],
    )
    def test_bad_arguments_register_nothing(self, graph, args, error, message):
        graph.mailbox("taken")
        before = graph.catalog()
        with pytest.raises(error) as info:
            graph.mailbox(*args)
        text = str(info.value)
        assert text.startswith(message) if message.endswith(": ") else text == message
        assert graph.catalog() == before

    def test_duplicate_name_is_debug_quoted(self, graph):
        graph.mailbox('say "hi"\t')
        with pytest.raises(ValueError) as info:
            graph.mailbox('say "hi"\t')
        assert str(info.value) == 'mailbox "say \\"hi\\"\\t" already exists'

    def test_handle_keeps_the_graph_alive(self):
        graph = tw.Graph()
        box = graph.mailbox("m")
        ingress = box.ingress
        graph.emit(ingress, b"x")
        del graph
        assert box.depth() == 1


EPOCHS = {b"a": 1, b"b": 2, b"c": 3}


def full_mailbox(graph, policy):
    """A capacity-2 mailbox with an unconnected egress, after three writes of a, b, c."""
    box = graph.mailbox("m", tw.MailboxDescriptor(2, overflow_policy=policy))
    for body, epoch in EPOCHS.items():
        producer = tw.ProducerRef(body.decode(), tw.ProducerKind.Device)
        written = graph.emit(box.ingress, body, producer, epoch)
        assert displays(written) == [box.ingress.display()]  # the write always succeeds
    return box


class TestOverflow:
    @pytest.mark.parametrize(
        "policy,queued,blocked,dropped,coalesced",
        [
            ("block", [b"a", b"b"], 1, 0, 0),
            ("reject_write", [b"a", b"b"], 1, 0, 0),
            ("drop_oldest", [b"b", b"c"], 0, 1, 0),
            ("drop_newest", [b"a", b"b"], 0, 1, 0),
            ("deadline_drop", [b"a", b"b"], 0, 1, 0),
            ("spill_to_store", [b"a", b"b"], 0, 1, 0),
            ("coalesce_latest", [b"a", b"c"], 0, 0, 1),
        ],
    )
    def test_full_queue(self, graph, policy, queued, blocked, dropped, coalesced):
        box = full_mailbox(graph, policy)
        assert counters(box) == (2, 0, blocked, dropped, coalesced, 0)
        # The refused write still exists on the ingress route.
        assert graph.latest(box.ingress).seq_source == 3
        (ingress_credit,) = [
            c for c in graph.credit_snapshot() if c.route_display == box.ingress.display()
        ]
        assert (
            ingress_credit.available,
            ingress_credit.blocked_senders,
            ingress_credit.dropped_messages,
            ingress_credit.largest_queue_depth,
        ) == (0, blocked, dropped, 2)

        sink = sink_route()
        assert graph.connect(box, sink) is True
        assert counters(box) == (0, 2, blocked, dropped, coalesced, 2)
        assert payloads(graph, box.egress)[-1:] == queued[-1:]  # the egress keeps only its latest
        delivered = graph.replay(sink)
        assert [graph.payload_by_id(e.payload_id) for e in delivered] == queued
        # Producers and control epochs travel with the queued envelopes.
        assert [e.producer.producer_id for e in delivered] == [q.decode() for q in queued]
        assert [e.control_epoch for e in delivered] == [EPOCHS[q] for q in queued]
        assert [e.seq_source for e in delivered] == [1, 2]


class TestDelivery:
    def test_backlog_payloads_survive_until_delivery(self, graph):
        box = graph.mailbox("m", tw.MailboxDescriptor(8))
        bodies = [bytes([i]) * (i + 1) for i in range(5)]
        first = graph.emit(box.ingress, bodies[0])[0]
        for body in bodies[1:]:
            graph.emit(box.ingress, body)
        # The ingress itself keeps only its latest body, as its layer's policy says...
        assert graph.payload_by_id(first.payload_id) is None
        assert graph.retained_payload_count(box.ingress) == 1
        sink = sink_route()
        graph.connect(box, sink)
        # ...yet every queued body is delivered intact, in order.
        assert payloads(graph, sink) == bodies
        assert graph.read(box.egress).open()[0].payload == bodies[-1]
        assert graph.retention_violations() == []

    @pytest.mark.parametrize(
        "policy,limit,replayed,held",
        [
            (None, None, 1, 1),  # the layer's default keeps the latest only
            ("none", None, 0, 1),  # the latest still holds its body
            ("latest_only", None, 1, 1),
            ("bounded_history", 3, 3, 3),
            ("keep_all", None, 5, 5),
        ],
    )
    def test_ingress_retention_ignores_the_queue(self, graph, policy, limit, replayed, held):
        box = graph.mailbox("m", tw.MailboxDescriptor(8))
        if policy is not None:
            graph.configure_retention(box.ingress, policy, "memory", "w", "p", limit)
        bodies = [bytes([i]) * (i + 1) for i in range(5)]
        written = [graph.emit(box.ingress, body)[0] for body in bodies]
        # The ingress's views follow its policy alone; queued bodies are not counted.
        released = len(bodies) - held
        stored = [graph.payload_by_id(e.payload_id) for e in written]
        assert stored == [None] * released + bodies[released:]
        snapshot = graph.retention_snapshot(box.ingress)[0]
        assert (snapshot.replay_count, snapshot.payload_count) == (replayed, held)
        assert graph.retained_payload_count(box.ingress) == held
        assert graph.retention_violations() == []
        graph.connect(box, sink_route())
        assert payloads(graph, sink_route()) == bodies
        assert graph.retention_violations() == []

    def test_connected_egress_delivers_each_write_at_once(self, graph):
        box = graph.mailbox("m")
        sink = sink_route()
        graph.connect(box, sink)
        for n in (1, 2):
            written = graph.emit(box.ingress, b"now", control_epoch=9)
            assert displays(written) == [
                box.ingress.display(),
                box.egress.display(),
                sink.display(),
            ]
            assert [e.seq_source for e in written] == [n, n, n]
            assert {e.control_epoch for e in written} == {9}
            assert (box.depth(), box.delivered_messages()) == (0, n)
        assert graph.payload_by_id(written[2].payload_id) == b"now"

    def test_writable_port_returns_only_its_own_envelope(self, graph):
        box = graph.mailbox("m")
        graph.connect(box, sink_route())
        written = graph.writable_port(box.ingress).write(b"x")
        assert written.route == box.ingress
        assert graph.latest(sink_route()).seq_source == 1

    def test_route_into_mailbox_into_route(self, graph):
        source, sink = make_route(owner="a"), sink_route()
        box = graph.mailbox("m")
        assert graph.connect(source, box) and graph.connect(box, sink)
        written = graph.emit(source, b"hop")
        assert displays(written) == [
            source.display(),
            box.ingress.display(),
            box.egress.display(),
            sink.display(),
        ]
        assert graph.payload_by_id(written[-1].payload_id) == b"hop"

    def test_chained_mailboxes_deliver_through(self, graph):
        first, second = graph.mailbox("m1"), graph.mailbox("m2")
        sink = sink_route()
        graph.connect(first, second)
        graph.connect(second, sink)
        written = graph.emit(first.ingress, b"far")
        assert displays(written) == [
            first.ingress.display(),
            first.egress.display(),
            second.ingress.display(),
            second.egress.display(),
            sink.display(),
        ]
        assert payloads(graph, sink) == [b"far"]

    def test_backlog_is_delivered_to_every_sink(self, graph):
        box = graph.mailbox("m")
        graph.emit(box.ingress, b"1")
        one, two = sink_route("one"), sink_route("two")
        graph.connect(box, one)
        graph.emit(box.ingress, b"2")
        graph.connect(box, two)  # nothing left to deliver
        assert payloads(graph, one) == [b"1", b"2"]
        assert payloads(graph, two) == []
        graph.emit(box.ingress, b"3")
        assert payloads(graph, one) == [b"1", b"2", b"3"]
        assert payloads(graph, two) == [b"3"]

    def test_disconnected_egress_queues_again(self, graph):
        box = graph.mailbox("m")
        sink = sink_route()
        graph.connect(box, sink)
        graph.emit(box.ingress, b"1")
        assert graph.disconnect(box, sink) is True
        graph.emit(box.ingress, b"2")
        assert (box.depth(), box.delivered_messages()) == (1, 1)
        assert payloads(graph, sink) == [b"1"]  # delivered envelopes stay


class TestConnections:
    def test_connect_and_disconnect_answers(self, graph):
        a, b = make_route(owner="a"), sink_route()
        assert graph.connect(a, b) is True
        assert graph.connect(a, b) is False
        assert graph.topology() == [(a.display(), b.display())]
        assert graph.disconnect(a, b) is True
        assert graph.disconnect(a, b) is False
        assert graph.topology() == []
        assert graph.disconnect(make_route(owner="never"), b) is False

    def test_connect_registers_both_routes(self, graph):
        a, b = make_route(owner="a"), sink_route()
        graph.connect(a, b)
        assert [r.display() for r in graph.catalog()] == [a.display(), b.display()]

    def test_forwarding_is_one_hop(self, graph):
        a, b, c = make_route(owner="a"), make_route(owner="b"), make_route(owner="c")
        graph.connect(a, b)
        graph.connect(b, c)
        producer = tw.ProducerRef("dev", tw.ProducerKind.Device)
        written = graph.emit(a, b"one hop", producer, 4)
        assert displays(written) == [a.display(), b.display()]
        assert (written[1].producer.producer_id, written[1].control_epoch) == ("dev", 4)
        assert graph.payload_by_id(written[1].payload_id) == b"one hop"
        assert graph.latest(c) is None
        assert displays(graph.emit(b, b"")) == [b.display(), c.display()]

    def test_sinks_in_connection_order(self, graph):
        a = make_route(owner="a")
        sinks = [sink_route(n) for n in ("z", "m", "b")]
        for s in sinks:
            graph.connect(a, s)
        assert displays(graph.emit(a, b""))[1:] == [s.display() for s in sinks]

    def test_self_connection_forwards_once(self, graph):
        a, b = make_route(owner="a"), sink_route()
        graph.configure_retention(a, "latest_only", "memory", "latest", "separate_store")
        graph.connect(a, a)
        graph.connect(a, b)
        written = graph.emit(a, b"same")
        assert displays(written) == [a.display(), a.display(), b.display()]
        assert [e.seq_source for e in written] == [1, 2, 1]
        # The later sink still gets the body, though the source's first body is gone.
        assert graph.payload_by_id(written[2].payload_id) == b"same"

    def test_routed_set_follows_connections_bindings_and_mailboxes(self, graph):
        a, b = make_route(owner="a"), sink_route()
        assert not routed(graph, a)
        graph.connect(a, b)
        assert routed(graph, a) and not routed(graph, b)
        graph.disconnect(a, b)
        assert not routed(graph, a)

        box = graph.mailbox("m")
        assert routed(graph, box.ingress) and not routed(graph, box.egress)
        graph.connect(box.ingress, b)
        graph.disconnect(box.ingress, b)
        assert routed(graph, box.ingress)  # still a mailbox ingress
        graph.connect(box, b)
        assert routed(graph, box.egress)
        graph.disconnect(box, b)
        assert not routed(graph, box.egress)

    def test_disconnect_keeps_other_sinks(self, graph):
        a, b, c = make_route(owner="a"), sink_route("b"), sink_route("c")
        graph.connect(a, b)
        graph.connect(a, c)
        graph.disconnect(a, b)
        assert displays(graph.emit(a, b"")) == [a.display(), c.display()]
        assert graph.topology() == [(a.display(), c.display())]

    @pytest.mark.parametrize(
        "source,sink,message",
        [
            ("a", None, "source must be a RouteRef or Mailbox"),
            (1, None, "source must be a RouteRef or Mailbox"),
            (None, "b", "sink must be a RouteRef or Mailbox"),
            ("a", "b", "source must be a RouteRef or Mailbox"),  # the source is looked at first
        ],
    )
    def test_bad_ends(self, graph, source, sink, message):
        route = make_route()
        for call in (graph.connect, graph.disconnect):
            with pytest.raises(TypeError) as info:
                call(route if source is None else source, route if sink is None else sink)
            assert str(info.value) == message
        assert graph.catalog() == []

    def test_another_graphs_mailbox(self, graph):
        other = tw.Graph()
        foreign = other.mailbox("elsewhere")
        for call in (graph.connect, graph.disconnect):
            with pytest.raises(KeyError) as info:
                call(foreign, make_route())
            assert info.value.args == ("unknown mailbox",)
            with pytest.raises(KeyError):
                call(make_route(), foreign)
        # An unknown source is reported before a bad sink.
        with pytest.raises(KeyError):
            graph.connect(foreign, "sink")
        assert graph.catalog() == []
        # A mailbox of the same name in this graph stands in for it.
        mine = graph.mailbox("elsewhere")
        graph.emit(mine.ingress, b"mine")
        assert graph.connect(foreign, make_route()) is True
        assert (mine.depth(), foreign.depth()) == (0, 0)
        assert payloads(graph, make_route()) == [b"mine"]


def credit_rows(graph):
    return [
        (
            s.route_display,
            s.credit_class,
            s.available,
            s.blocked_senders,
            s.dropped_messages,
            s.largest_queue_depth,
        )
        for s in graph.credit_snapshot()
    ]


def graph_state(graph, boxes):
    return (
        graph.topology(),
        [r.display() for r in graph.catalog()],
        credit_rows(graph),
        [counters(b) for b in boxes],
    )


class TestDeliveryCycles:
    def test_direct_cycle_is_refused(self, graph):
        box = graph.mailbox("m")
        graph.emit(box.ingress, b"waiting")
        before = (graph.topology(), graph.catalog(), counters(box))
        with pytest.raises(ValueError) as info:
            graph.connect(box, box)
        assert str(info.value) == (
            "connecting read.internal.m.mailbox.m.meta.v1 to "
            "write.internal.m.mailbox.m.request.v1 would close a mailbox delivery cycle"
        )
        assert (graph.topology(), graph.catalog(), counters(box)) == before
        with pytest.raises(ValueError):
            graph.connect(box.egress, box.ingress)

    def test_cycle_through_other_mailboxes_is_refused(self, graph):
        m1, m2, m3 = graph.mailbox("m1"), graph.mailbox("m2"), graph.mailbox("m3")
        assert graph.connect(m1, m2) and graph.connect(m2, m3)
        before = graph.topology()
        with pytest.raises(ValueError) as info:
            graph.connect(m3, m1)
        assert m3.egress.display() in str(info.value)
        assert m1.ingress.display() in str(info.value)
        with pytest.raises(ValueError):
            graph.connect(m2, m1)
        assert graph.topology() == before
        # Breaking the chain makes the connection acceptable.
        graph.disconnect(m2, m3)
        assert graph.connect(m3, m1) is True
        sink = sink_route()
        graph.connect(m1, sink)
        graph.emit(m3.ingress, b"around")
        assert payloads(graph, sink) == [b"around"]

    @pytest.mark.parametrize(
        "links,closing",
        [
            ([], ("a", "a")),
            ([("a", "b")], ("b", "a")),
            ([("b", "a")], ("a", "b")),
            ([("a", "b"), ("b", "c")], ("c", "a")),
            ([("a", "b"), ("b", "c")], ("c", "b")),
        ],
        ids=["direct", "two", "two-reversed", "three", "three-inner"],
    )
    @pytest.mark.parametrize("as_routes", [False, True], ids=["mailboxes", "routes"])
    def test_refused_cycle_names_both_routes_and_changes_nothing(
        self, graph, links, closing, as_routes
    ):
        boxes = {n: graph.mailbox(n) for n in "abc"}
        for source, sink in links:
            graph.connect(boxes[source], boxes[sink])
        for name in "abc":  # every queue holds a backlog the refusal must not deliver
            graph.emit(boxes[name].ingress, name.encode())
        source, sink = boxes[closing[0]], boxes[closing[1]]
        before = graph_state(graph, boxes.values())
        with pytest.raises(ValueError) as info:
            if as_routes:
                graph.connect(source.egress, sink.ingress)
            else:
                graph.connect(source, sink)
        assert str(info.value) == (
            f"connecting {source.egress.display()} to {sink.ingress.display()} "
            "would close a mailbox delivery cycle"
        )
        assert graph_state(graph, boxes.values()) == before

    def test_paths_through_plain_routes_are_no_cycle(self, graph):
        # Forwarding from a plain route is one hop, so this cannot come back.
        box = graph.mailbox("m")
        middle = sink_route("mid")
        graph.connect(box, middle)
        graph.connect(middle, box)
        written = graph.emit(box.ingress, b"once")
        assert displays(written) == [
            box.ingress.display(),
            box.egress.display(),
            middle.display(),
        ]
        assert box.depth() == 0

    def test_egress_into_its_own_egress_and_ingress_into_itself(self, graph):
        box = graph.mailbox("m")
        sink = sink_route()
        assert graph.connect(box.egress, box.egress) is True
        assert graph.connect(box.ingress, box.ingress) is True
        graph.connect(box, sink)
        written = graph.emit(box.ingress, b"x")
        assert box.depth() == 0 and box.delivered_messages() == 2
        assert payloads(graph, sink) == [b"x", b"x"]
        assert written[0].route == box.ingress


class TestLongChains:
    def test_delivery_through_a_long_chain_of_mailboxes(self, graph):
        # Deeper than any thread's stack would allow one nested call per mailbox.
        count = 30_000
        boxes = [graph.mailbox(f"m{i:05}") for i in range(count)]
        sink = sink_route()
        for first, second in zip(boxes[1:], boxes[2:], strict=False):
            graph.connect(first, second)
        graph.connect(boxes[-1], sink)
        graph.emit(boxes[0].ingress, b"one")
        graph.emit(boxes[0].ingress, b"two")
        assert graph.connect(boxes[0], boxes[1]) is True  # delivers the backlog end to end
        assert payloads(graph, sink) == [b"one", b"two"]
        written = graph.emit(boxes[0].ingress, b"three")
        assert len(written) == 2 * count + 1
        assert displays(written[:3]) == [
            boxes[0].ingress.display(),
            boxes[0].egress.display(),
            boxes[1].ingress.display(),
        ]
        assert written[-1].route == sink
        assert graph.payload_by_id(written[-1].payload_id) == b"three"
        assert (boxes[-1].depth(), boxes[-1].delivered_messages()) == (0, 3)

    def test_fan_out_keeps_the_nested_order(self, graph):
        # Each egress has two sinks: the second is written only after all
        # that the first sink's mailbox delivers.
        left, right, inner = graph.mailbox("l"), graph.mailbox("r"), graph.mailbox("i")
        top = graph.mailbox("t")
        end = sink_route("end")
        graph.connect(top, left)
        graph.connect(top, right)
        graph.connect(left, inner)
        graph.connect(left, end)
        graph.connect(inner, end)
        graph.connect(right, end)
        written = graph.emit(top.ingress, b"x")
        nested = [left.ingress, left.egress, inner.ingress, inner.egress, end, end]
        expected = [top.ingress, top.egress, *nested, right.ingress, right.egress, end]
        assert [e.route for e in written] == expected
        assert [e.seq_source for e in written if e.route == end] == [1, 2, 3]


class TestCredit:
    def test_snapshot_lists_every_registered_route_by_display(self, graph):
        plain = make_route(owner="zeta")
        for body in (b"1", b"2", b"3"):
            graph.emit(plain, body)
        graph.register_port(make_route(owner="alpha"))
        box = graph.mailbox("m", tw.MailboxDescriptor(2, overflow_policy="drop_newest"))
        for _ in range(3):
            graph.emit(box.ingress, b"q")
        rows = credit_rows(graph)
        assert rows == [
            ("read.internal.m.mailbox.m.meta.v1", "default", 0, 0, 1, 2),
            (make_route(owner="alpha").display(), "default", U64_MAX, 0, 0, 0),
            (plain.display(), "default", U64_MAX, 0, 0, 3),
            ("write.internal.m.mailbox.m.request.v1", "control", 0, 0, 1, 2),
        ]
        assert rows == sorted(rows, key=lambda r: r[0].encode())

    def test_fresh_graph(self, graph):
        assert graph.credit_snapshot() == []

    def test_each_route_finds_its_own_mailbox(self, graph):
        # Created out of name order, with names that prefix one another.
        specs = {"mb": (3, "drop_newest", 4), "m": (1, "block", 3), "a": (2, "coalesce_latest", 4)}
        boxes = {
            name: graph.mailbox(name, tw.MailboxDescriptor(capacity, overflow_policy=policy))
            for name, (capacity, policy, _) in specs.items()
        }
        for name, (_, _, writes) in specs.items():
            for _ in range(writes):
                graph.emit(boxes[name].ingress, name.encode())
        assert {n: counters(b) for n, b in boxes.items()} == {
            "mb": (3, 0, 0, 1, 0, 0),
            "m": (1, 0, 2, 0, 0, 0),
            "a": (2, 0, 0, 0, 2, 0),
        }
        by_display = {row[0]: row[2:] for row in credit_rows(graph)}
        for name, box in boxes.items():
            capacity = specs[name][0]
            expected = (0, box.blocked_writes(), box.dropped_messages(), capacity)
            assert by_display[box.ingress.display()] == expected
            assert by_display[box.egress.display()] == expected


class TestLeaks:
    def test_delivery(self, no_leak):
        graph = tw.Graph()
        box = graph.mailbox("m", tw.MailboxDescriptor(4, overflow_policy="drop_oldest"))
        sink = sink_route()
        ingress = box.ingress
        no_leak(lambda: graph.emit(ingress, b"queued" * 8))
        graph.connect(box, sink)
        no_leak(lambda: graph.emit(ingress, b"delivered" * 8, None, 3))
        no_leak(lambda: (graph.connect(box, sink), graph.disconnect(make_route(), sink)))
        # Through a chain of mailboxes, and a backlog delivered by connect.
        chained = graph.mailbox("chained")
        graph.connect(chained, box)
        no_leak(lambda: graph.emit(chained.ingress, b"chained" * 8))
        no_leak(
            lambda: (
                graph.disconnect(chained, box),
                graph.emit(chained.ingress, b"backlog"),
                graph.connect(chained, box),
            )
        )

    def test_handles_and_snapshots(self, no_leak):
        graph = tw.Graph()
        box = graph.mailbox("m")
        graph.connect(make_route(owner="a"), box)
        no_leak(lambda: (counters(box), box.name(), box.ingress, box.egress))
        no_leak(lambda: [s.route_display for s in graph.credit_snapshot()])
        no_leak(
            lambda: tw.MailboxDescriptor(5, "key_affine", "unordered", "coalesce_latest").capacity
        )
        no_leak(lambda: tw.Graph().mailbox("m").ingress)

    def test_error_paths(self, no_leak):
        graph = tw.Graph()
        box = graph.mailbox("m")
        foreign = tw.Graph().mailbox("x")
        no_leak(lambda: tw.MailboxDescriptor(True), error=TypeError)
        no_leak(lambda: tw.MailboxDescriptor(overflow_policy="nope"), error=ValueError)
        no_leak(lambda: graph.mailbox("m"), error=ValueError)
        no_leak(lambda: graph.connect("a", box), error=TypeError)
        no_leak(lambda: graph.connect(foreign, box), error=KeyError)
        no_leak(lambda: graph.connect(box, box), error=ValueError)
