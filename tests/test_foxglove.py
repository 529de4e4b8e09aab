"""The live view, as the Foxglove app sees it: a WebSocket client speaking
the Foxglove protocol to the server on 127.0.0.1."""

import asyncio
import base64
import json
import struct

import pytest

import tarnwick as tw

pytest.importorskip("foxglove")
websockets = pytest.importorskip("websockets")
pytest.importorskip("zenoh")
from conftest import make_route  # noqa: E402
from test_record import JOINT, joint  # noqa: E402

from tarnwick import foxglove as live  # noqa: E402
from tarnwick.zenoh import _keys  # noqa: E402

# The SDK speaks the Foxglove WebSocket protocol under its own subprotocol name.
PAD_TOPIC = "arm/joints [joints]"
PROTOCOLS = ["foxglove.sdk.v1", "foxglove.websocket.v1"]
MESSAGE_DATA = 1  # the binary opcode of a message on a subscription


async def next_op(ws, op, timeout=10):
    """The next JSON message of kind `op`; other text messages are passed over."""
    async with asyncio.timeout(timeout):
        while True:
            frame = await ws.recv()
            if isinstance(frame, str) and json.loads(frame)["op"] == op:
                return json.loads(frame)


async def until(ws, done, timeout=10):
    """The JSON messages received until `done(messages by op)` holds."""
    seen: dict = {}
    async with asyncio.timeout(timeout):
        while not done(seen):
            frame = await ws.recv()
            if isinstance(frame, str):
                message = json.loads(frame)
                seen.setdefault(message["op"], []).append(message)
    return seen


async def next_data(ws, timeout=10):
    async with asyncio.timeout(timeout):
        while True:
            frame = await ws.recv()
            if isinstance(frame, bytes) and frame[0] == MESSAGE_DATA:
                subscription, _ = struct.unpack_from("<IQ", frame, 1)
                return subscription, json.loads(frame[13:])


def test_channels_subscription_and_connection_graph_as_the_app_sees_them():
    g = tw.Graph()
    src, sink = make_route(owner="cell", stream="src"), make_route(owner="cell", stream="sink")
    g.connect(src, sink)
    other = make_route(owner="elsewhere")
    bus = tw.PubSubRuntime()
    bus.register_flatbuffer_pad("joints", JOINT)
    view = live.start(g, routes=[_keys.route_pattern(owner="cell")], port=0)
    view.show_topic(bus, "arm/joints", pads={"joints": JOINT})

    async def client():
        async with websockets.connect(
            f"ws://127.0.0.1:{view.port}", subprotocols=PROTOCOLS, open_timeout=10
        ) as ws:
            await next_op(ws, "serverInfo")
            await ws.send(json.dumps({"op": "subscribeConnectionGraph"}))
            # Channels come as their routes are first written to.
            g.emit(src, b'{"angle": 4.5}')
            g.emit(other, b"not shown")
            bus.publish("arm/joints", joint("elbow", 47.5), pad_name="joints")
            view.pump()

            def channels(seen):
                return {c["topic"]: c for m in seen.get("advertise", []) for c in m["channels"]}

            seen = await until(
                ws,
                lambda seen: (
                    any(u["publishedTopics"] for u in seen.get("connectionGraphUpdate", []))
                    and {src.display(), sink.display()} <= set(channels(seen))
                ),
            )
            by_topic = channels(seen)
            topology = seen["connectionGraphUpdate"][-1]
            await ws.send(
                json.dumps(
                    {
                        "op": "subscribe",
                        "subscriptions": [{"id": 7, "channelId": by_topic[src.display()]["id"]}],
                    }
                )
            )
            await asyncio.sleep(0.3)  # the subscription reaches the server
            g.emit(src, b'{"angle": 5.5}', tw.ProducerRef("imu-3", tw.ProducerKind.Device), 9)
            view.pump()
            return by_topic, topology, await next_data(ws)

    try:
        by_topic, topology, (subscription, message) = asyncio.run(client())
    finally:
        view.close()
    # The forwarded write made the sink's channel too; the other route has none.
    assert set(by_topic) == {src.display(), sink.display(), PAD_TOPIC}
    pad_schema = json.loads(by_topic[PAD_TOPIC]["schema"])["properties"]
    assert pad_schema["angle_deg"]["type"] == ["number", "null"]
    assert by_topic[src.display()]["encoding"] == "json"
    assert "angle" not in json.loads(by_topic[src.display()]["schema"])["properties"]
    assert subscription == 7
    assert (message["seq"], message["control_epoch"], message["producer_id"]) == (2, 9, "imu-3")
    assert message["producer_kind"] == "device"
    assert message["value"] == {"angle": 5.5}
    assert base64.b64decode(message["payload"]) == b'{"angle": 5.5}'
    published = {t["name"]: t["publisherIds"] for t in topology["publishedTopics"]}
    subscribed = {t["name"]: t["subscriberIds"] for t in topology["subscribedTopics"]}
    assert g.topology() == [(src.display(), sink.display())]
    assert published == {src.display(): [src.display()]}
    assert subscribed == {src.display(): [sink.display()]}


def test_routes_without_a_graph_are_refused_and_nothing_stays_open():
    with pytest.raises(ValueError) as caught:
        live.start(routes=["tw/route/**"], port=0)
    assert str(caught.value) == "routes need a graph"
