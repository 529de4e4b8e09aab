"""Failure paths, reached by injecting faults into a build made for it.

In a build with fault injection (tools/devbuild faults, or the sanitizer
build) every allocation of a Python object, every shared body, every SQLite
prepare, bind and step and every file and socket call passes a named point
that can be made to fail. For each operation below the loop fails the 1st,
2nd, ... pass until the operation gets through without one, and for each
failure checks the exception (MemoryError for an allocation, the system's
own words for SQLite and system calls), that the objects involved are as
they were, and that the same operation then succeeds. Last, every registered
point must have been failed by some loop, so a point nobody tests shows up.
"""

import itertools
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from types import SimpleNamespace

import flatbuffers
import pytest
from conftest import make_route

import tarnwick as tw
from tarnwick import _tarnwick_native as native

pytestmark = pytest.mark.skipif(
    not hasattr(native, "_fault_arm"),
    reason="the extension was built without fault injection (tools/devbuild faults)",
)

SNTP_PEER = pathlib.Path(__file__).with_name("sntp_peer.py")
UNIX_EPOCH = 2_208_988_800  # seconds from 1900 to 1970
SNTP_SECONDS = UNIX_EPOCH + 1_700_000_000
# Reply head, 36 bytes, transmit time of a quarter second past SNTP_SECONDS.
SNTP_REPLY = b"\x24\x02\x00\xe7" + bytes(36) + struct.pack(">II", SNTP_SECONDS, 2**30)
SNTP_NS = 1_700_000_000_250_000_000


def expected_failure(site, code, error):
    """The exception an injected failure of `site` must surface as."""
    kind = site.split(".")[0]
    if kind in ("python", "memory"):
        assert type(error) is MemoryError, f"{site}: {error!r}"
    elif kind == "sqlite":
        assert type(error) is RuntimeError, f"{site}: {error!r}"
        assert str(error).endswith(": out of memory"), f"{site}: {error!r}"
    else:
        assert kind == "os", site
        assert type(error) is RuntimeError, f"{site}: {error!r}"
        assert str(error).endswith(f": {os.strerror(code)} (os error {code})"), f"{site}: {error!r}"


@dataclass
class Case:
    name: str
    setup: object  # () -> context
    op: object  # context -> result
    state: object  # context -> what a failed op must leave as it was
    check: object  # (context, result) -> None, asserting the result is right

    def run_once(self, n):
        """Sets up, fails the nth pass of the op; (context, result, error, fired)."""
        ctx = self.setup()
        before = self.state(ctx)
        native._fault_arm(n)
        try:
            result, error = self.op(ctx), None
        except Exception as e:  # noqa: BLE001 - the kind is checked below
            # Without its frames, which hold the context: dropping the
            # context must free it (and give back what it holds) at once.
            result, error = None, e.with_traceback(None)
        finally:
            fired = native._fault_fired()
            native._fault_arm(0)
        return ctx, before, result, error, fired


def loop(case):
    """Fails each pass of `case.op` in turn; returns {site: [n, ...]} of failures.

    A failed call leaves the state as it was. Only a call that has done its
    work and then cannot make the Python objects of its result (a "python"
    point) may leave the state as the whole call leaves it; never half way.
    """
    done = case.setup()
    result = case.op(done)
    after = case.state(done)
    case.check(done, result)
    failed = {}
    for n in itertools.count(1):
        assert n < 5000, f"{case.name}: no end to the passes"
        ctx, before, result, error, fired = case.run_once(n)
        if fired is None:
            assert error is None, f"{case.name}: failed with no fault injected: {error!r}"
            case.check(ctx, result)
            return failed
        site, code = fired
        failed.setdefault(site, []).append(n)
        try:
            if error is None:
                # A failure the operation gets over (trying another way)
                # must leave its result whole.
                case.check(ctx, result)
                continue
            expected_failure(site, code, error)
            left = case.state(ctx)
            if site.startswith("python.") and left != before:
                assert left == after, "the failed call left the state half changed"
                # The call was done; the same call on a fresh state still works.
                ctx = case.setup()
            else:
                assert left == before, "the failed call changed the state"
            case.check(ctx, case.op(ctx))
        except AssertionError as e:
            raise AssertionError(f"{case.name}: pass {n} ({site}): {e}") from error


# ---- the operations ----------------------------------------------------------

A, B = make_route(stream="a"), make_route(stream="b")


def graph_state(ctx):
    g = ctx.graph
    retention = [
        (s.route_display, s.latest_seq_source, s.replay_count, s.payload_count)
        for s in g.retention_snapshot()
    ]
    credit = [
        (c.route_display, c.available, c.blocked_senders, c.dropped_messages)
        for c in g.credit_snapshot()
    ]
    bodies = [
        [(e.seq_source, g.payload_by_id(e.payload_id)) for e in g.replay(r)] for r in g.catalog()
    ]
    return retention, credit, bodies, g.topology()


def new_graph(*emits):
    g = tw.Graph()
    for route, body in emits:
        g.emit(route, body)
    return SimpleNamespace(graph=g)


def check_emit(ctx, result):
    (envelope,) = result
    assert envelope.seq_source == 2 and ctx.graph.latest(A).payload_id == envelope.payload_id
    assert ctx.graph.payload_by_id(envelope.payload_id) == b"second"


# A body this large is held, not copied: a failed write must let go of it,
# which the count of references to each context's own body shows.
def with_frame(ctx):
    ctx.frame = bytes(range(256)) * 256
    return ctx


def frame_state(ctx):
    return graph_state(ctx), sys.getrefcount(ctx.frame)


def check_emit_frame(ctx, result):
    (envelope,) = result
    assert ctx.graph.payload_by_id(envelope.payload_id) is ctx.frame


def materialized(ctx):
    g = ctx.graph
    g.register_materialize_bytes(A, B)
    return ctx


def check_materialize(ctx, result):
    assert result.route == B and result.seq_source == 1
    assert ctx.graph.payload_by_id(result.payload_id) == b"first"


def with_mailbox(ctx):
    ctx.box = ctx.graph.mailbox("jobs", tw.MailboxDescriptor(4))
    ctx.graph.emit(ctx.box.ingress, b"queued")
    return ctx


def mailbox_state(ctx):
    box = ctx.box
    counters = (box.depth(), box.available_credit(), box.delivered_messages())
    return graph_state(ctx), counters


def check_mailbox_delivery(ctx, result):
    assert result is True
    assert ctx.box.depth() == 0 and ctx.box.delivered_messages() == 1
    assert [ctx.graph.payload_by_id(e.payload_id) for e in ctx.graph.replay(A)] == [b"queued"]


def check_mailbox_queued(ctx, result):
    assert [e.route for e in result] == [ctx.box.ingress]
    assert (ctx.box.depth(), ctx.box.available_credit()) == (2, 2)
    ctx.graph.connect(ctx.box, A)
    assert [ctx.graph.payload_by_id(e.payload_id) for e in ctx.graph.replay(A)] == [
        b"queued",
        b"more",
    ]


def connected(ctx):
    ctx.graph.connect(ctx.box, A)
    return ctx


def check_topology(ctx, result):
    assert result == [(ctx.box.egress.display(), A.display())]


def check_replay(ctx, result):
    assert [(e.seq_source, ctx.graph.payload_by_id(e.payload_id)) for e in result] == [
        (1, b"one"),
        (2, b"two"),
    ]


def exported(ctx):
    ctx.graph._export_log(8)
    ctx.graph.emit(A, b"logged")
    return ctx


def check_exported(ctx, result):
    nxt, lost, records = result
    assert (nxt, lost, len(records)) == (1, 0, 1)
    assert records[0][1] == 1 and records[0][-1] == b"logged"


# A subscription's position shows only by polling; the operation run again
# after a failure (which must return what the first run would have) shows it.
def bus_state(ctx):
    bus = ctx.bus
    latest = bus.latest("t")
    return bus.message_count, bus.topic_offsets(), latest.offset, latest.payload


def new_bus():
    bus = tw.InMemoryPubSub(retained_messages=4)
    bus.subscribe("t", name="s")
    bus.publish("t", b"one")
    bus.publish("t", b"two")
    return SimpleNamespace(bus=bus)


def check_publish(ctx, result):
    assert (result.topic, result.offset, result.delivered_to) == ("t", 2, ["s"])
    assert ctx.bus.latest("t").payload == b"three"


def check_poll(ctx, result):
    assert [(m.offset, m.payload) for m in result] == [(0, b"one"), (1, b"two")]
    assert ctx.bus.poll("s") == []


def new_runtime(*published, pad=None):
    rt = tw.PubSubRuntime(name="cell", retained_messages=2)
    if pad is not None:
        rt.register_flatbuffer_pad("imu", pad)
    for topic, body, meta in published:
        rt.publish(topic, body, **meta)
    return SimpleNamespace(rt=rt)


def rows(store):
    return [
        tuple(r.values())
        for r in store.query(
            'SELECT topic, payload, "offset", process_sequence, event_time, message_key'
            ' FROM stream_messages ORDER BY "offset"'
        )
    ]


# A runtime's store shows only through a query, which drains first; the
# drain run again after a failure, which must store and return everything,
# shows what the failed one left.
def runtime_state(ctx):
    rt = ctx.rt
    return [m.name for m in rt.observability_metrics()], len(rt.observability_logs())


# A drain that stored its records and then could not hand them out leaves
# nothing for the next drain; either way the rows are all there.
def check_drain(ctx, result):
    # "a" has left the bus's retention of two before the drain.
    drained = [("b", b"y", 1), ("c", b"z", 2)]
    assert [(r.topic, r.payload, r.offset) for r in result] in (drained, [])
    assert [r[:3] for r in rows(ctx.rt)] == drained
    assert ctx.rt.drain() == []


PAD = tw.FlatBufferTable("T", [tw.FlatBufferField("n", 0, "int32")])


def pad_payload(n):
    b = flatbuffers.Builder(64)
    b.ForceDefaults(True)
    b.StartObject(1)
    b.PrependInt32Slot(0, n, 0)
    b.Finish(b.EndObject())
    return bytes(b.Output())


def pad_rows(ctx):
    return [
        tuple(r.values())
        for r in ctx.rt.query('SELECT topic, n FROM stream_messages ORDER BY "offset"')
    ]


def check_pad_drain(ctx, result):
    assert [r.pad_name for r in result] in (["imu"], [])
    assert pad_rows(ctx) == [("p", 7)]


def columns(ctx):
    return [
        r["name"] for r in ctx.rt.query("SELECT name FROM pragma_table_info('stream_messages')")
    ]


def check_pad_registered(ctx, result):
    assert result is None and columns(ctx)[-1] == "n"
    ctx.rt.publish("p", pad_payload(5), pad_name="imu")
    ctx.rt.drain()
    assert pad_rows(ctx) == [("p", 5)]


def new_store(count=3, retained=2):
    store = tw.DataStreamProcessor(retained_messages=retained)
    for i in range(count):
        store.ingest(tw.PubSubMessage(f"t{i % 2}", bytes([i]), i), key=f"k{i}")
    return SimpleNamespace(store=store)


def store_state(ctx):
    return rows(ctx.store)


QUERY = 'SELECT topic, payload, "offset" FROM stream_messages WHERE topic = :t ORDER BY "offset"'


def check_query(ctx, result):
    assert result == [{"topic": "t0", "payload": b"\x02", "offset": 2}]


def check_ingest(ctx, result):
    assert (result.topic, result.payload, result.offset, result.key) == ("t1", b"\x03", 3, "k")
    assert [r[2] for r in rows(ctx.store)] == [2, 3]


def check_latest(ctx, result):
    assert (result.topic, result.payload, result.offset, result.key) == ("t1", b"\x01", 1, "k1")


def check_new_store(ctx, result):
    assert result.query("SELECT count(*) AS n FROM stream_messages") == [{"n": 0}]


def obs_state(ctx):
    o = ctx.obs
    logs = [(r.body, r.timestamp_ns) for r in o.logs()]
    metrics = [(r.name, r.count, r.sum, r.bucket_counts_json) for r in o.metrics()]
    return logs, metrics


def new_obs():
    o = tw.ObservabilityRuntime(retained_records=4)
    o.record_log("INFO", "cell", "first", timestamp_ns=1)
    o.record_histogram("latency", 2.0, timestamp_ns=1)
    return SimpleNamespace(obs=o)


def check_log(ctx, result):
    assert (result.severity_text, result.body, result.timestamp_ns, result.line_number) == (
        "WARN",
        "second",
        5,
        7,
    )
    assert [r.body for r in ctx.obs.logs()] == ["first", "second"]


def check_histogram(ctx, result):
    assert (result.name, result.count, result.sum, result.unit) == ("latency", 1, 0.5, "s")
    assert len(ctx.obs.metrics()) == 2


def check_records_since(ctx, result):
    metrics_total, logs_total, metrics, logs = result
    assert (metrics_total, logs_total) == (1, 1)
    assert [m.name for m in metrics] == ["latency"] and [r.body for r in logs] == ["first"]


# Each lock case takes its lock under a temporary directory of its own, so
# that the lock directories are made (and their calls failed) afresh.
def new_lock(root, take=False):
    tmp = tempfile.mkdtemp(dir=root)
    saved = os.environ.get("TMPDIR")
    os.environ["TMPDIR"] = tmp  # read once, when the lock is made
    try:
        lock = tw.TarnwickLock(f"fault-loop-{os.path.basename(tmp)}")
    finally:
        if saved is None:
            del os.environ["TMPDIR"]
        else:
            os.environ["TMPDIR"] = saved
    return SimpleNamespace(lock=lock, tmp=tmp, lease=lock.take() if take else None)


def lock_state(ctx):
    """(held by the case's lease, free for a taker in this process and in another)."""
    held = ctx.lease is not None and not ctx.lease.is_released
    locks = os.path.join(ctx.tmp, "tarnwick", "locks")
    if held or not os.path.isdir(locks):
        return held, not held
    return held, free_in_process(ctx) and all(
        subprocess.run(["flock", "-n", os.path.join(locks, f), "true"], timeout=10).returncode == 0
        for f in os.listdir(locks)
    )


def free_in_process(ctx):
    try:
        lease = ctx.lock.take(blocking=False)
    except RuntimeError:
        return False
    lease.release()
    return True


def check_take(ctx, result):
    ctx.lease = result
    assert result.lock_name == ctx.lock.name and not result.is_released
    assert not free_in_process(ctx)
    with open(ctx.lock.path) as f:
        assert f"pid={os.getpid()}" in f.read()
    assert result.release() is True


def check_release(ctx, result):
    assert result is True and ctx.lease.is_released
    assert lock_state(ctx) == (False, True)


@pytest.fixture(scope="module")
def sntp_port():
    # Answers late enough that the client always waits for the reply.
    proc = subprocess.Popen(
        [sys.executable, str(SNTP_PEER), "auto", SNTP_REPLY.hex(), "0.1"],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        yield int(proc.stdout.readline())
    finally:
        proc.kill()
        proc.wait(timeout=10)


# A clock's state shows only in its next reading, which the operation run
# again after a failure checks.
def clock_case(name, make, op, check):
    return Case(name, make, op, lambda ctx: None, check)


def ticked(clock):
    return SimpleNamespace(clock=clock, ticks=clock.tick())


def check_tick(ctx, result):
    assert result == ctx.ticks + 1
    ctx.ticks = result


def check_sntp(ctx, result):
    assert result == SNTP_NS


def check_calibrated(ctx, result):
    now, kept = result
    assert isinstance(now, int)
    assert [(s.observed_ns, s.reference_ns) for s in kept] == [(0, 100), (1_000, 1_100)]


def calibrated():
    samples = [tw.ClockCalibrationSample(o, r) for o, r in [(0, 100), (1_000, 1_100)]]
    return SimpleNamespace(clock=tw.CalibratedClock(samples))


def cases(sntp_port, lock_root):
    return [
        Case(
            "graph.emit",
            lambda: new_graph((A, b"first")),
            lambda c: c.graph.emit(A, b"second"),
            graph_state,
            check_emit,
        ),
        Case(
            "graph.emit_large",
            lambda: with_frame(new_graph((A, b"first"))),
            lambda c: c.graph.emit(A, c.frame),
            frame_state,
            check_emit_frame,
        ),
        Case(
            "graph.materialize",
            lambda: materialized(new_graph((A, b"first"))),
            lambda c: c.graph.materialize_bytes_one_parent(A, 1, B),
            graph_state,
            check_materialize,
        ),
        Case(
            "graph.replay",
            lambda: new_graph((A, b"one"), (A, b"two")),
            lambda c: c.graph.replay(A),
            graph_state,
            check_replay,
        ),
        Case(
            "graph.mailbox_queue",
            lambda: with_mailbox(new_graph()),
            lambda c: c.graph.emit(c.box.ingress, b"more"),
            mailbox_state,
            check_mailbox_queued,
        ),
        Case(
            "graph.mailbox_delivery",
            lambda: with_mailbox(new_graph()),
            lambda c: (c.graph.connect(c.box, A), c.graph.replay(A))[0],
            mailbox_state,
            check_mailbox_delivery,
        ),
        Case(
            "graph.topology",
            lambda: connected(with_mailbox(new_graph())),
            lambda c: c.graph.topology(),
            graph_state,
            check_topology,
        ),
        Case(
            "graph.exported_since",
            lambda: exported(new_graph()),
            lambda c: c.graph._exported_since(0, 4),
            graph_state,
            check_exported,
        ),
        Case(
            "pubsub.publish",
            new_bus,
            lambda c: c.bus.publish("t", b"three"),
            bus_state,
            check_publish,
        ),
        Case("pubsub.poll", new_bus, lambda c: c.bus.poll("s"), bus_state, check_poll),
        Case(
            "runtime.drain",
            lambda: new_runtime(("a", b"x", {}), ("b", b"y", {"key": "k"}), ("c", b"z", {})),
            lambda c: c.rt.drain(),
            runtime_state,
            check_drain,
        ),
        Case(
            "runtime.register_pad",
            new_runtime,
            lambda c: c.rt.register_flatbuffer_pad("imu", PAD),
            columns,
            check_pad_registered,
        ),
        Case(
            "runtime.pad_drain",
            lambda: new_runtime(("p", pad_payload(7), {"pad_name": "imu"}), pad=PAD),
            lambda c: c.rt.drain(),
            runtime_state,
            check_pad_drain,
        ),
        Case(
            "stream.open",
            lambda: None,
            lambda c: tw.DataStreamProcessor(retained_messages=2),
            lambda c: None,
            check_new_store,
        ),
        Case(
            "stream.ingest",
            new_store,
            lambda c: c.store.ingest(tw.PubSubMessage("t1", b"\x03", 3), key="k"),
            store_state,
            check_ingest,
        ),
        Case(
            "stream.query",
            new_store,
            lambda c: c.store.query(QUERY, {"t": "t0"}),
            store_state,
            check_query,
        ),
        Case(
            "stream.latest",
            lambda: new_store(count=2),
            lambda c: c.store.latest("t1"),
            store_state,
            check_latest,
        ),
        Case(
            "observability.log",
            new_obs,
            lambda c: c.obs.record_log("WARN", "cell", "second", line_number=7, timestamp_ns=5),
            obs_state,
            check_log,
        ),
        Case(
            "observability.histogram",
            new_obs,
            lambda c: c.obs.record_histogram("latency", 0.5, unit="s", timestamp_ns=5),
            obs_state,
            check_histogram,
        ),
        Case(
            "observability.metrics",
            new_obs,
            lambda c: [(m.name, m.count, m.sum, m.min, m.max) for m in c.obs.metrics()],
            obs_state,
            lambda c, r: r == [("latency", 1, 2.0, 2.0, 2.0)] or pytest.fail(repr(r)),
        ),
        Case(
            "observability.records_since",
            new_obs,
            lambda c: c.obs._records_since(0, 0),
            obs_state,
            check_records_since,
        ),
        Case(
            "locks.take",
            lambda: new_lock(lock_root),
            lambda c: c.lock.take(owner="loop"),
            lock_state,
            check_take,
        ),
        Case(
            "locks.release",
            lambda: new_lock(lock_root, take=True),
            lambda c: c.lease.release(),
            lambda c: c.lease.is_released,
            check_release,
        ),
        clock_case(
            "sntp.now_ns",
            lambda: SimpleNamespace(
                clock=tw.NtpTimeProvider("127.0.0.1", port=sntp_port, timeout_ms=5000)
            ),
            lambda c: c.clock.now_ns(),
            check_sntp,
        ),
        clock_case("clock.tick", lambda: ticked(tw.Clock()), lambda c: c.clock.tick(), check_tick),
        clock_case(
            "clock.logical_tick",
            lambda: ticked(tw.MonotonicLogicalClock()),
            lambda c: c.clock.tick(),
            check_tick,
        ),
        clock_case(
            "clock.calibrated",
            calibrated,
            lambda c: (c.clock.now_ns(), c.clock.samples),
            check_calibrated,
        ),
    ]


CASE_NAMES = [case.name for case in cases(None, None)]
# Failures found by each case's loop, {case name: {site: [pass, ...]}}, kept
# so that the check over all points reuses the loops already run.
_failures = {}


@pytest.fixture(scope="module")
def all_cases(sntp_port, tmp_path_factory):
    root = tmp_path_factory.mktemp("locks")
    return {case.name: case for case in cases(sntp_port, root)}


def failures_of(case):
    if case.name not in _failures:
        _failures[case.name] = loop(case)
    return _failures[case.name]


@pytest.mark.parametrize("name", CASE_NAMES)
def test_each_failure_is_clean_and_changes_nothing(all_cases, name):
    assert failures_of(all_cases[name]), f"{name} passes no injection point"


# Each failing pass is repeated this often; a failure path that keeps even
# one object per run grows the count by this much.
LEAK_REPEATS = 12
LEAK_SLACK_BLOCKS = 8


@pytest.mark.parametrize("name", CASE_NAMES)
def test_failure_paths_keep_no_objects(all_cases, name, no_leak):
    case = all_cases[name]
    passes = sorted(n for ns in failures_of(case).values() for n in ns)

    def fail_each():
        for n in passes:
            case.run_once(n)

    no_leak(fail_each, calls=LEAK_REPEATS, slack=LEAK_SLACK_BLOCKS, warmup=1)


def test_every_injection_point_is_failed_by_some_loop(all_cases):
    failed = set()
    for case in all_cases.values():
        failed.update(failures_of(case))
    assert sorted(set(native._fault_sites()) - failed) == []
