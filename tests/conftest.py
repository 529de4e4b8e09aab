"""Shared builders and checks for the test suite."""

import gc
import os
import sys

import pytest

import tarnwick as tw

LEAK_CALLS = 10_000
LEAK_SLACK_BLOCKS = 64


def _expect_error(fn, error):
    try:
        fn()
    except error:
        return
    raise AssertionError(f"{fn} did not raise {error.__name__}")


def check_no_leak(fn, *, error=None, calls=LEAK_CALLS, slack=LEAK_SLACK_BLOCKS, warmup=200):
    """Runs `fn` `calls` times and fails if allocated blocks keep growing.

    With `error`, every call must raise that exception type (error paths leak
    too). Blocks are counted by the interpreter's allocator, so the check is
    meaningful only when PYTHONMALLOC is not "malloc". The first `warmup`
    calls fill the caches and are not counted.
    """
    call = (lambda: _expect_error(fn, error)) if error else fn
    for _ in range(warmup):
        call()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(calls):
        call()
    gc.collect()
    grown = sys.getallocatedblocks() - before
    assert grown <= slack, f"{grown} blocks still allocated after {calls} calls"


# Under the sanitizer build (tools/asan-pytest) Python allocates with plain
# malloc, which the interpreter does not count: every leak check would pass
# without checking anything. LeakSanitizer covers the native tests there.
BLOCKS_UNCOUNTED = bool(os.environ.get("TARNWICK_SANITIZER")) or sys.getallocatedblocks() == 0


@pytest.fixture
def no_leak():
    if BLOCKS_UNCOUNTED:
        pytest.skip("allocated blocks are not counted under PYTHONMALLOC=malloc (sanitizer run)")
    return check_no_leak


def make_route(
    plane=tw.Plane.Read,
    layer=tw.Layer.Raw,
    owner="imu",
    family="accel",
    stream="x",
    variant=tw.Variant.Payload,
    schema_id="imu.accel",
    version=1,
):
    """A route with defaults that satisfy the validity rules."""
    return tw.RouteRef(
        tw.NamespaceRef(plane, layer, owner),
        family,
        stream,
        variant,
        tw.SchemaRef(schema_id, version),
    )


@pytest.fixture
def route():
    return make_route()


JOINT = tw.FlatBufferTable(
    "Joint",
    [tw.FlatBufferField("joint", 0, "string"), tw.FlatBufferField("angle_deg", 1, "float64")],
)


def joint(name, angle):
    """A `JOINT` table's bytes; skips the test where flatbuffers is missing."""
    flatbuffers = pytest.importorskip("flatbuffers")
    b = flatbuffers.Builder(0)
    text = b.CreateString(name)
    b.StartObject(2)
    b.PrependUOffsetTRelativeSlot(0, text, 0)
    b.PrependFloat64Slot(1, angle, 0.0)
    b.Finish(b.EndObject())
    return bytes(b.Output())
