"""Envelopes and messages rendered for a person: text, numbers, hex, cut."""

import struct

import pytest
from conftest import JOINT, joint, make_route

import tarnwick as tw
from tarnwick import show


@pytest.mark.parametrize(
    ("data", "decode", "shown"),
    [
        (b"open 40%", None, "open 40%"),
        ("grüß dich".encode(), None, "grüß dich"),
        # printable as ASCII bytes but a line break: not one line of text
        (b"a\nb", None, "0x 61 0a 62"),
        (b"\xff\xfe", None, "0x ff fe"),
        (b"", None, "(empty)"),
        (bytes(range(20)), None, "0x " + bytes(range(16)).hex(" ") + " … (20 bytes)"),
        (struct.pack("<d", 9.81), "<d", "9.81"),
        (struct.pack("<hh", -3, 7), "<hh", "-3, 7"),
        # a format that does not fit the bytes falls back to what they are
        (b"open", "<d", "open"),
    ],
)
def test_payload_renderings(data, decode, shown):
    assert show.payload(data, decode=decode) == shown


def test_a_pad_decodes_flatbuffer_fields_and_broken_bytes_fall_back_to_hex():
    data = joint("elbow", 47.5)
    assert show.payload(data, decode=JOINT) == "joint=elbow angle_deg=47.5"
    assert show.payload(data[:6], decode=JOINT) == "0x " + data[:6].hex(" ")


def test_an_envelope_on_one_line_and_as_a_record():
    route = make_route(stream="z")
    graph = tw.Graph()
    imu = tw.ProducerRef("imu-1", tw.ProducerKind.Device)
    [envelope] = graph.emit(route, struct.pack("<d", 9.81), imu, 7)
    one = show.line(envelope, graph=graph, decode={"imu.accel": "<d"}, width=None)
    head, _, tail = one.partition("  imu-1  ")
    assert head == "read.raw.imu.accel.z.payload.v1  seq 1  epoch 7"
    # the source time, then the payload read as the schema says, then the taints
    assert tail.split("  ")[1:] == ["9.81", "taints SCHED_READY"]
    assert show.line(envelope, graph=graph, width=40) == one[:39] + "…"
    rows = show.record(envelope, payload=b"x", width=None).splitlines()
    fields = {name.strip(): value.strip() for name, value in (r.split("  ", 1) for r in rows)}
    assert fields["route"] == "read.raw.imu.accel.z.payload.v1"
    assert fields["producer"] == "imu-1 (device)"
    assert fields["payload"] == "x"
    # a schema the mapping does not name is shown as what the bytes are
    assert show.record(envelope, graph=graph, decode={"other": "<d"}).endswith(
        "0x " + struct.pack("<d", 9.81).hex(" ")
    )
    assert show.record(envelope).endswith("(not held: pass the graph or the payload)")
    assert show.line(envelope, width=None) == one.replace("  9.81", "")


def test_messages_of_a_bus_and_of_a_stream_store():
    runtime = tw.PubSubRuntime()
    runtime.register_flatbuffer_pad("joints", JOINT)
    runtime.publish("arm/joints", joint("wrist", -5.5), pad_name="joints", event_time=9, key="w")
    stored = runtime.latest("arm/joints")
    assert show.line(stored, decode={"joints": JOINT}) == (
        "arm/joints  offset 0  key w  event time 9  joint=wrist angle_deg=-5.5"
    )
    bus = tw.InMemoryPubSub()
    bus.subscribe("cell/status", name="panel")
    bus.publish("cell/status", b"running")
    [message] = bus.poll("panel")
    assert show.line(message) == "cell/status  offset 0  running"


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: show.line(b"raw"), TypeError, "not bytes"),
        (lambda: show.payload(b"x", decode=3), TypeError, "decode must be a struct format"),
        (lambda: show.payload(b"x", width=3), ValueError, "width must be an integer of at least"),
    ],
)
def test_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()
