"""The private rebuilders of the value classes that have no public
constructor: an envelope, a port descriptor or a credit snapshot rebuilt
from its fields equals the original in every field, getters and hidden
fields alike, and bad fields are refused with a clear error."""

import pytest
from value_fields import every_field

import tarnwick as tw


def route(owner="imu", plane=tw.Plane.Read, layer=tw.Layer.Raw, variant=tw.Variant.Payload):
    return tw.RouteRef(
        tw.NamespaceRef(plane, layer, owner), "accel", "z", variant, tw.SchemaRef("s", 1)
    )


CMD = route("arm", tw.Plane.Write, tw.Layer.Logical, tw.Variant.Request)


def plain(g):
    return g.emit(route(), b"abc", tw.ProducerRef("imu-7", tw.ProducerKind.Device), 41)[0]


def read_back(g):
    g.emit(route(), b"one")
    g.emit(route(), b"two")
    return g.replay(route())[0]


def write_request(g):
    return g.emit(CMD, b"go", control_epoch=2)[0]


def ephemeral(g):
    return g.emit(route("tmp", layer=tw.Layer.Ephemeral), b"")[0]


def control_tick(g):
    # guards, lineage identifiers, an explicit payload id and the tick's own stamp
    g.install(tw.ControlLoop("loop-a", [route()], CMD))
    g.tick_control_loop("loop-a")
    return g.latest(CMD)


def retainted(g):
    return plain(g).with_taints(
        [
            tw.TaintMark(tw.TaintDomain.Trust, "T", "o"),
            tw.TaintMark(tw.TaintDomain.Delivery, "NET", "link"),
        ]
    )


@pytest.mark.parametrize(
    "make", [plain, read_back, write_request, ephemeral, control_tick, retainted]
)
def test_a_rebuilt_envelope_equals_the_original_in_every_field(make):
    g = tw.Graph()
    original = make(g)
    rebuilt = tw.ClosedEnvelope._from_fields(*original._fields())
    assert type(rebuilt) is tw.ClosedEnvelope
    assert every_field(rebuilt) == every_field(original)
    assert g.payload_by_id(rebuilt.payload_id) == g.payload_by_id(original.payload_id)


def test_hidden_envelope_fields_come_back():
    fields = control_tick(tw.Graph())._fields()
    guards, clock, lineage, credit, capabilities = (
        fields[7],
        fields[10],
        fields[11:14],
        fields[14],
        fields[15],
    )
    assert guards == ((None, 2),)
    assert (clock, credit, capabilities) == ("control_epoch", "control", ("write",))
    assert lineage == (
        "loop-a#00000000000000000001",
        "control-epoch-00000000000000000001",
        "trace:loop-a:00000000000000000001",
    )
    ack = tw.ClosedEnvelope._from_fields(*fields[:7], [(7, route("ack"))], *fields[8:])
    assert ack._fields()[7] == ((7, route("ack")),)


ENVELOPE_PARAMETERS = (
    "route",
    "producer",
    "emitter",
    "seq_source",
    "control_epoch",
    "payload_ref",
    "taints",
    "guards",
    "source_time_ms",
    "ingest_time_ms",
    "clock_domain",
    "causality_id",
    "correlation_id",
    "trace_id",
    "credit_class",
    "capabilities",
)

BAD_ENVELOPE_FIELDS = [
    ("route", "imu", TypeError, "argument 'route': expected RouteRef, got str"),
    ("producer", None, TypeError, "argument 'producer': expected ProducerRef, got NoneType"),
    (
        "emitter",
        "runtime:elsewhere",
        ValueError,
        'emitter must be "runtime:in_memory", not "runtime:elsewhere"',
    ),
    ("emitter", 1, TypeError, "argument 'emitter': "),
    ("seq_source", -1, ValueError, "seq_source must be a non-negative integer"),
    ("seq_source", True, ValueError, "seq_source must be a non-negative integer"),
    ("seq_source", 2**64, ValueError, "seq_source must be a non-negative integer"),
    ("control_epoch", "1", ValueError, "control_epoch must be a non-negative integer or None"),
    ("payload_ref", b"p", TypeError, "argument 'payload_ref': expected PayloadRef, got bytes"),
    ("taints", [None], TypeError, "argument 'taints': expected TaintMark, got NoneType"),
    ("taints", "T", TypeError, "argument 'taints': a str cannot be taken as a sequence"),
    ("guards", [(None,)], ValueError, "a guard must be a pair (expires_at_epoch, condition)"),
    ("guards", [(-1, 2)], ValueError, "expires_at_epoch must be a non-negative integer"),
    ("guards", [(None, -2)], ValueError, "epoch must be a non-negative integer"),
    (
        "guards",
        [(None, "ack")],
        TypeError,
        "a guard's condition must be the RouteRef of its acknowledgement or an epoch, not str",
    ),
    ("guards", [5], TypeError, "argument 'guards': expected a sequence, got int"),
    ("source_time_ms", 1.5, ValueError, "source_time_ms must be a non-negative integer"),
    ("ingest_time_ms", None, ValueError, "ingest_time_ms must be a non-negative integer"),
    (
        "clock_domain",
        "wall",
        ValueError,
        "clock_domain, credit_class and capabilities must be "
        "those of the route or of a control loop tick",
    ),
    (
        "credit_class",
        "control",
        ValueError,
        "clock_domain, credit_class and capabilities must "
        "be those of the route or of a control loop tick",
    ),
    (
        "capabilities",
        ["read", "write"],
        ValueError,
        "clock_domain, credit_class and capabilities must be those of the route",
    ),
    ("capabilities", [1], TypeError, "argument 'capabilities': "),
    ("causality_id", " ", ValueError, "causality_id must be a non-empty string"),
    ("trace_id", b"t", TypeError, "argument 'trace_id': "),
]


@pytest.mark.parametrize("name,bad,error,message", BAD_ENVELOPE_FIELDS)
def test_bad_envelope_fields_are_refused(name, bad, error, message):
    fields = list(plain(tw.Graph())._fields())
    fields[ENVELOPE_PARAMETERS.index(name)] = bad
    with pytest.raises(error) as info:
        tw.ClosedEnvelope._from_fields(*fields)
    assert str(info.value).startswith(message)


def test_envelope_fields_are_matched_by_name():
    fields = plain(tw.Graph())._fields()
    by_name = dict(zip(ENVELOPE_PARAMETERS, fields, strict=True))
    assert every_field(tw.ClosedEnvelope._from_fields(**by_name)) == every_field(
        tw.ClosedEnvelope._from_fields(*fields)
    )


def configured(g):
    g.configure_retention(route(), "bounded_history", "durable", "window:5s", "kept", 4)
    return g.describe_route(route())


@pytest.mark.parametrize(
    "make",
    [
        lambda g: g.describe_route(route("never")),
        configured,
        lambda g: g.writable_port(CMD).describe(),
    ],
)
def test_a_rebuilt_descriptor_equals_the_original(make):
    original = make(tw.Graph())
    rebuilt = tw.PortDescriptor._from_fields(*original._fields())
    assert type(rebuilt) is tw.PortDescriptor
    assert every_field(rebuilt) == every_field(original)


def test_a_configured_retention_is_what_a_descriptor_carries():
    assert configured(tw.Graph())._fields()[1:] == (
        "bounded_history",
        "durable",
        "window:5s",
        "kept",
    )


@pytest.mark.parametrize(
    "fields,error,message",
    [
        (("imu", "a", "b", "c", "d"), TypeError, "argument 'route': expected RouteRef, got str"),
        ((route(), "a", " ", "c", "d"), ValueError, "durability_class must be a non-empty string"),
        ((route(), "a", "b", "c", None), TypeError, "argument 'payload_retention_policy': "),
    ],
)
def test_bad_descriptor_fields_are_refused(fields, error, message):
    with pytest.raises(error) as info:
        tw.PortDescriptor._from_fields(*fields)
    assert str(info.value).startswith(message)


def credit_snapshots():
    g = tw.Graph()
    mailbox = g.mailbox("cmds", tw.MailboxDescriptor(1, overflow_policy="drop_newest"))
    g.connect(CMD, mailbox)
    for _ in range(3):
        g.emit(CMD, b"x")
    return g.credit_snapshot()


def credit_fields(c):
    return (
        c.route_display,
        c.credit_class,
        c.available,
        c.blocked_senders,
        c.dropped_messages,
        c.largest_queue_depth,
    )


def test_rebuilt_credit_snapshots_equal_the_originals():
    originals = credit_snapshots()
    assert any(c.dropped_messages for c in originals)
    rebuilt = [tw.CreditSnapshot._from_fields(*credit_fields(c)) for c in originals]
    assert all(type(c) is tw.CreditSnapshot for c in rebuilt)
    assert every_field(rebuilt) == every_field(originals)


@pytest.mark.parametrize(
    "index,bad,error,message",
    [
        (0, "", ValueError, "route_display must be a non-empty string"),
        (1, 3, TypeError, "argument 'credit_class': "),
        (2, -1, ValueError, "available must be a non-negative integer"),
        (3, False, ValueError, "blocked_senders must be a non-negative integer"),
        (5, 2**64, ValueError, "largest_queue_depth must be a non-negative integer"),
    ],
)
def test_bad_credit_snapshot_fields_are_refused(index, bad, error, message):
    fields = list(credit_fields(credit_snapshots()[0]))
    fields[index] = bad
    with pytest.raises(error) as info:
        tw.CreditSnapshot._from_fields(*fields)
    assert str(info.value).startswith(message)


def test_rebuilding_leaks_nothing(no_leak):
    tick = control_tick(tw.Graph())
    fields = tick._fields()
    bad_guard = list(fields)
    bad_guard[7] = [(None, 1), (None, "ack")]
    bad_stamp = list(fields)
    bad_stamp[10] = "wall"
    no_leak(lambda: tw.ClosedEnvelope._from_fields(*tick._fields())._fields())
    no_leak(lambda: tw.ClosedEnvelope._from_fields(*bad_guard), error=TypeError)
    no_leak(lambda: tw.ClosedEnvelope._from_fields(*bad_stamp), error=ValueError)
    descriptor = configured(tw.Graph())
    no_leak(lambda: tw.PortDescriptor._from_fields(*descriptor._fields()))
    no_leak(lambda: tw.CreditSnapshot._from_fields("d", "default", 1, 2, 3, 4))
