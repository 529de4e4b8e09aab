"""What the parts of the Zenoh benchmark (bench_zenoh.py) share: the routes
and payload they send and how a child talks to its parent."""

import time

import tarnwick as tw

PAYLOAD = bytes(range(64))
# How long a receiving pump waits for a sample: long enough never to end
# empty while the other side sends.
WAIT_S = 1.0


def route(stream):
    return tw.RouteRef(
        tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, "bench"),
        "accel",
        stream,
        tw.Variant.Payload,
        tw.SchemaRef("imu.accel", 1),
    )


DATA, ECHO = route("data"), route("echo")


def await_matching(publisher):
    """Waits until the other side's subscriber is known here: a put made
    before that reaches nobody, and a busy machine can take longer than any
    fixed pause."""
    deadline = time.monotonic() + 30
    while not publisher.matching_status.matching:
        if time.monotonic() > deadline:
            raise RuntimeError("no subscriber matched the publisher within 30 s")
        time.sleep(0.01)


def tell(text):
    print(text, flush=True)
