"""Module-wide conventions: arity errors, argument wrapping, docs, the route hash."""

import inspect
import pathlib
import shutil
import struct
import subprocess
import sys
import textwrap
import tomllib

import pytest
from conftest import make_route

import tarnwick as tw
from tarnwick import _tarnwick_native as native


def test_bridge_version():
    pyproject = pathlib.Path(__file__).parents[1] / "pyproject.toml"
    version = tomllib.loads(pyproject.read_text())["project"]["version"]
    assert native.bridge_version() == version
    assert tw.__version__ == version
    with pytest.raises(TypeError):
        native.bridge_version(1)
    with pytest.raises(TypeError):
        native.bridge_version(x=1)
    assert native.bridge_version.__doc__ in (None, "")  # all of it is the signature
    assert native.bridge_version.__text_signature__ == "()"
    assert native.bridge_version.__module__ == "tarnwick._tarnwick_native"


def test_module_shape():
    assert native.__doc__ == ""
    assert native.__name__ == "tarnwick._tarnwick_native"
    for name, value in vars(native).items():
        if isinstance(value, type):
            assert value.__module__ == "tarnwick._tarnwick_native"
            assert value.__qualname__ == name
    # The invariant failure class exists for raising only, never as an attribute.
    assert not [
        n for n, v in vars(native).items() if isinstance(v, type) and issubclass(v, BaseException)
    ]


# The module's public listing, in registration order.
PUBLIC_NAMES = [
    "bridge_version",
    "parse_sql_statement",
    "Plane",
    "Layer",
    "Variant",
    "ProducerKind",
    "TaintDomain",
    "NamespaceRef",
    "SchemaRef",
    "RouteRef",
    "ProducerRef",
    "RuntimeRef",
    "ClockDomainRef",
    "PayloadRef",
    "TaintMark",
    "ScheduleGuard",
    "ClosedEnvelope",
    "OpenedEnvelope",
    "PortDescriptor",
    "ReadablePort",
    "WritablePort",
    "WriteBinding",
    "MailboxDescriptor",
    "CreditSnapshot",
    "RetentionSnapshot",
    "NoLineageMaterializerDropProfile",
    "ArchitecturePad",
    "ArchitectureRelay",
    "ArchitectureVia",
    "ArchitectureRegulator",
    "ArchitectureGround",
    "ArchitectureProbe",
    "ArchitectureCapacitor",
    "ArchitectureResistor",
    "ClockCalibrationSample",
    "SystemTimeProvider",
    "NtpTimeProvider",
    "MonotonicLogicalClock",
    "Clock",
    "CalibratedClock",
    "FlatBufferField",
    "FlatBufferTable",
    "DataStreamRecord",
    "DataStreamProcessor",
    "LogRecordEnvelope",
    "MetricHistogramRecord",
    "ObservabilityRuntime",
    "PubSubRuntime",
    "PubSubMessage",
    "PubSubSubscription",
    "PubSubDelivery",
    "InMemoryPubSub",
    "TarnwickLock",
    "TarnwickLockLease",
    "Mailbox",
    "ControlLoop",
    "Graph",
]


def test_module_registers_two_functions_and_55_classes_in_order():
    public = [name for name in vars(native) if not name.startswith("_")]
    assert public == PUBLIC_NAMES
    kinds = [
        callable(getattr(native, n)) and not isinstance(getattr(native, n), type) for n in public
    ]
    assert kinds == [True, True] + [False] * 55
    assert tw.__all__ == PUBLIC_NAMES


def test_the_leak_check_sees_a_leak(no_leak):
    kept = []
    with pytest.raises(AssertionError, match="blocks still allocated"):
        no_leak(lambda: kept.append(object()), calls=1000)


# Each child loads the module a second time, after building objects with the
# first: the second load must fail with ImportError and leave the first
# module's classes checking their own instances.
SECOND_LOADS = {
    "module_from_spec": """
import importlib.util
spec = importlib.util.find_spec("tarnwick._tarnwick_native")
second = importlib.util.module_from_spec(spec)
spec.loader.exec_module(second)
""",
    "reimport": """
import importlib, sys
del sys.modules["tarnwick._tarnwick_native"]
importlib.import_module("tarnwick._tarnwick_native")
""",
}


@pytest.mark.parametrize("second_load", SECOND_LOADS.values(), ids=SECOND_LOADS.keys())
def test_a_second_load_in_one_process_is_refused_and_the_first_keeps_working(second_load):
    child = f"""
import sys
import tarnwick as tw
first = sys.modules["tarnwick._tarnwick_native"]
ns = tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, "imu")
try:
{textwrap.indent(second_load.strip(), "    ")}
except ImportError as e:
    print("refused:", e)
else:
    print("loaded twice")
route = first.RouteRef(ns, "a", "b", first.Variant.Payload, first.SchemaRef("s", 1))
graph = first.Graph()
[envelope] = graph.emit(route, b"x")
print(route.display(), graph.payload_by_id(envelope.payload_id))
"""
    result = subprocess.run(
        [sys.executable, "-c", child], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "refused: cannot load module more than once per process",
        "read.raw.imu.a.b.payload.v1 b'x'",
    ]


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
def test_the_init_entry_point_is_the_only_exported_symbol():
    check = pathlib.Path(__file__).parents[1] / "tools" / "check-exports"
    result = subprocess.run(
        [sys.executable, str(check), native.__file__], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize(
    "call,message",
    [
        (
            lambda: tw.RouteRef(),
            (
                "RouteRef() missing 5 required positional arguments: "
                "'namespace', 'family', 'stream', 'variant', and 'schema'"
            ),
        ),
        (
            lambda: tw.SchemaRef("s"),
            "SchemaRef() missing 1 required positional argument: 'version'",
        ),
        (
            lambda: tw.TaintMark(tw.TaintDomain.Time),
            "TaintMark() missing 2 required positional arguments: 'value_id' and 'origin_id'",
        ),
        (
            lambda: tw.SchemaRef("s", 1, 2),
            "SchemaRef() takes 2 positional arguments but 3 were given",
        ),
        (
            lambda: tw.RuntimeRef("r", "s"),
            "RuntimeRef() takes 1 positional argument but 2 were given",
        ),
        (
            lambda: tw.SchemaRef("s", version=1, schema_id="t"),
            "SchemaRef() got multiple values for argument 'schema_id'",
        ),
        (
            lambda: tw.SchemaRef("s", 1, colour=2),
            "SchemaRef() got an unexpected keyword argument 'colour'",
        ),
        (
            lambda: tw.ScheduleGuard.not_before_epoch(),
            "ScheduleGuard.not_before_epoch() missing 1 required positional argument: 'epoch'",
        ),
        (
            lambda: tw.InMemoryPubSub().publish("t"),
            "InMemoryPubSub.publish() missing 1 required positional argument: 'payload'",
        ),
        (
            lambda: tw.InMemoryPubSub().publish("t", b"x", b"y"),
            "InMemoryPubSub.publish() takes 3 positional arguments but 4 were given",
        ),
        (
            lambda: tw.InMemoryPubSub().poll("s", 1),
            "InMemoryPubSub.poll() takes 2 positional arguments but 3 were given",
        ),
        (
            lambda: tw.InMemoryPubSub().poll("s", subscription="s"),
            "InMemoryPubSub.poll() got multiple values for argument 'subscription'",
        ),
        (
            lambda: tw.InMemoryPubSub().poll("s", max_message=1),
            "InMemoryPubSub.poll() got an unexpected keyword argument 'max_message'",
        ),
        (
            lambda: tw.InMemoryPubSub().poll(max_messages=1),
            "InMemoryPubSub.poll() missing 1 required positional argument: 'subscription'",
        ),
        (
            lambda: tw.InMemoryPubSub().latest("t", None),
            "InMemoryPubSub.latest() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (
            lambda: tw.parse_sql_statement(),
            "parse_sql_statement() missing 1 required positional argument: 'sql'",
        ),
    ],
)
def test_arity_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_positional_none_stands_for_a_none_default():
    bus = tw.InMemoryPubSub()
    bus.publish("t", b"x")
    assert bus.latest(None).offset == bus.latest().offset == 0
    assert tw.DataStreamProcessor().query("SELECT 1 AS x", None) == [{"x": 1}]


def test_keyword_arguments_by_name():
    r = tw.RouteRef(
        schema=tw.SchemaRef("s", 1),
        variant=tw.Variant.Payload,
        stream="x",
        family="f",
        namespace=tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, "o"),
    )
    assert r.display() == "read.raw.o.f.x.payload.v1"
    assert tw.SchemaRef("s", version=4).version == 4


def test_type_errors_are_wrapped_with_cause():
    with pytest.raises(TypeError) as e:
        tw.NamespaceRef(tw.Plane.Read, "raw", "imu")
    assert str(e.value).startswith("argument 'layer': ")
    cause = e.value.__cause__
    assert type(cause) is TypeError and str(e.value) == f"argument 'layer': {cause}"


def raising_from(hook, error):
    """An object whose conversion hook `hook` raises `error`; where the hook is
    a sequence's, the object is otherwise the sequence [1]."""

    def fail(*_):
        raise error

    attrs = {"__len__": lambda self: 1, "__getitem__": lambda self, i: 1}
    attrs = attrs if hook in attrs else {}
    attrs[hook] = fail
    return type("Hooked", (), attrs)()


# Entry points that try conversion hooks, and the hooks each one calls.
HOOK_ENTRY_POINTS = {
    "sql-parameter": (
        lambda v: tw.DataStreamProcessor().query("SELECT :v", {"v": v}),
        ["__index__", "__float__", "__len__", "__getitem__"],
    ),
    "payload": (lambda v: tw.Graph().emit(make_route(), v), ["__len__", "__getitem__"]),
    "payload-item": (lambda v: tw.Graph().emit(make_route(), [v]), ["__index__"]),
    "integer": (lambda v: tw.NtpTimeProvider("h", port=v), ["__index__"]),
    "float": (lambda v: tw.ClockCalibrationSample(1, 2, temperature_c=v), ["__float__"]),
}


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError, SystemExit])
@pytest.mark.parametrize(
    "entry,hook", [(e, hook) for e, (_, hooks) in HOOK_ENTRY_POINTS.items() for hook in hooks]
)
def test_conversion_hooks_do_not_swallow_what_is_not_a_conversion_error(entry, hook, error):
    raised = error()
    with pytest.raises(error) as caught:
        HOOK_ENTRY_POINTS[entry][0](raising_from(hook, raised))
    assert caught.value is raised


@pytest.mark.parametrize("error", [TypeError, ValueError, OverflowError])
def test_a_conversion_error_from_a_hook_moves_on_to_the_next_rule(error):
    class FloatAfterAll:
        def __index__(self):
            raise error

        def __float__(self):
            return 2.5

    assert tw.DataStreamProcessor().query("SELECT :v AS v", {"v": FloatAfterAll()}) == [{"v": 2.5}]


def test_text_signatures():
    assert str(inspect.signature(tw.RouteRef)) == "(namespace, family, stream, variant, schema)"
    assert str(inspect.signature(tw.ScheduleGuard.not_before_epoch)) == "(epoch)"
    assert tw.RouteRef.__doc__ == ""
    assert tw.RouteRef.display.__text_signature__ == "($self)"
    assert tw.ScheduleGuard.__doc__ == ""


def test_value_classes_are_immutable(route):
    with pytest.raises(AttributeError):
        route.family = "other"
    with pytest.raises(TypeError):
        tw.RouteRef.display = None


# ---- the route hash against an independent SipHash ------------------------------

MASK = 2**64 - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash(key: bytes, data: bytes, c_rounds: int, d_rounds: int) -> int:
    k0, k1 = struct.unpack("<QQ", key)
    v = [
        k0 ^ 0x736F6D6570736575,
        k1 ^ 0x646F72616E646F6D,
        k0 ^ 0x6C7967656E657261,
        k1 ^ 0x7465646279746573,
    ]

    def rounds(n):
        for _ in range(n):
            v[0] = (v[0] + v[1]) & MASK
            v[1] = _rotl(v[1], 13)
            v[1] ^= v[0]
            v[0] = _rotl(v[0], 32)
            v[2] = (v[2] + v[3]) & MASK
            v[3] = _rotl(v[3], 16)
            v[3] ^= v[2]
            v[0] = (v[0] + v[3]) & MASK
            v[3] = _rotl(v[3], 21)
            v[3] ^= v[0]
            v[2] = (v[2] + v[1]) & MASK
            v[1] = _rotl(v[1], 17)
            v[1] ^= v[2]
            v[2] = _rotl(v[2], 32)

    tail = len(data) % 8
    for (m,) in struct.iter_unpack("<Q", data[: len(data) - tail]):
        v[3] ^= m
        rounds(c_rounds)
        v[0] ^= m
    last = int.from_bytes(data[len(data) - tail :], "little") | ((len(data) & 0xFF) << 56)
    v[3] ^= last
    rounds(c_rounds)
    v[0] ^= last
    v[2] ^= 0xFF
    rounds(d_rounds)
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def test_reference_siphash_matches_published_vectors():
    key = bytes(range(16))
    assert siphash(key, b"", 2, 4) == 0x726FDB47DD0E0E31
    assert siphash(key, bytes(range(15)), 2, 4) == 0xA129CA6149BE45E5


def route_hash_reference(plane, layer, owner, family, stream, variant, schema_id, version):
    data = b"".join(
        [
            struct.pack("<QQ", plane, layer),
            owner.encode() + b"\xff",
            family.encode() + b"\xff",
            stream.encode() + b"\xff",
            struct.pack("<Q", variant),
            schema_id.encode() + b"\xff",
            struct.pack("<I", version),
        ]
    )
    h = siphash(bytes(16), data, 1, 3)
    h = h - 2**64 if h >= 2**63 else h
    return -2 if h == -1 else h


@pytest.mark.parametrize(
    "fields",
    [
        ("Read", "Raw", "imu", "accel", "x", "Payload", "imu.accel", 1),
        ("Write", "Shadow", "valve7", "position", "main", "Desired", "valve.pos", 3),
        ("Debug", "Ephemeral", "é", "ß", "∆ stream", "Health", "", 4294967295),
        ("Query", "Internal", "o" * 40, "f" * 7, "s", "QueryResponse", "q" * 9, 77),
    ],
)
def test_route_hash_matches_reference(fields):
    plane, layer, owner, family, stream, variant, schema_id, version = fields
    p, la, v = getattr(tw.Plane, plane), getattr(tw.Layer, layer), getattr(tw.Variant, variant)
    plane_code = ["Read", "Write", "State", "Query", "Debug"].index(plane)
    layer_code = ["Raw", "Logical", "Shadow", "Bulk", "Internal", "Ephemeral"].index(layer)
    variant_code = [
        "Meta",
        "Payload",
        "Request",
        "Desired",
        "Reported",
        "Effective",
        "Ack",
        "State",
        "QueryRequest",
        "QueryResponse",
        "Event",
        "Health",
    ].index(variant)
    schema = tw.SchemaRef(schema_id or " s", version)
    route = tw.RouteRef(tw.NamespaceRef(p, la, owner), family, stream, v, schema)
    expected = route_hash_reference(
        plane_code, layer_code, owner, family, stream, variant_code, schema_id or " s", version
    )
    assert hash(route) == expected
