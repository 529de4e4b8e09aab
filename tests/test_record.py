"""Recordings: what a recorder writes, what survives a kill, rotation,
failing disks, replay and SQL over a recording."""

import contextlib
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import tarnwick as tw

pytest.importorskip("foxglove")
pytest.importorskip("mcap")
pytest.importorskip("zenoh")
from conftest import JOINT, joint, make_route  # noqa: E402
from mcap.reader import make_reader  # noqa: E402
from mcap.stream_reader import StreamReader  # noqa: E402

from tarnwick import record  # noqa: E402
from tarnwick.zenoh import Link, _keys  # noqa: E402

FLATBUFFERS = pytest.importorskip("flatbuffers")


def every_kind_of_store(g):
    """Writes one envelope of each kind a route stores; returns the routes."""
    owner = "kinds"
    src, sink, target = (make_route(owner=owner, stream=s) for s in ("src", "sink", "target"))
    g.connect(src, sink)
    g.register_materialize_bytes(sink, target)
    box = g.mailbox(f"{owner}-box")
    delivered = make_route(owner=owner, stream="delivered")
    g.connect(box, delivered)
    loop = make_route(
        owner=owner,
        stream="loop",
        plane=tw.Plane.Write,
        layer=tw.Layer.Logical,
        variant=tw.Variant.Request,
    )
    g.install(tw.ControlLoop(f"{owner}-loop", [], loop))
    g.emit(src, b"forwarded")
    g.emit(
        make_route(owner=owner, stream="epoch"),
        b"e",
        tw.ProducerRef("imu-7", tw.ProducerKind.Device),
        41,
    )
    g.emit(box.ingress, b"queued")
    g.tick_control_loop(f"{owner}-loop")
    g.tick_control_loop(f"{owner}-loop")
    g.emit_single_if_unrouted_drop(make_route(owner=owner, stream="fast"), b"fast")
    g._write_imported(
        make_route(owner=owner, stream="in"),
        b"from far",
        tw.ProducerRef("far", tw.ProducerKind.Bridge),
        None,
        [tw.TaintMark(tw.TaintDomain.Trust, "UNTRUSTED", "peer")],
    )
    return [
        src,
        sink,
        target,
        box.ingress,
        box.egress,
        delivered,
        loop,
        make_route(owner=owner, stream="epoch"),
        make_route(owner=owner, stream="fast"),
        make_route(owner=owner, stream="in"),
    ]


def marks(taints):
    return [(t.domain, t.value_id, t.origin_id) for t in taints]


def stored(g, routes):
    """(route display, seq) -> the stored envelope, for every route."""
    return {(r.display(), e.seq_source): e for r in routes for e in g.replay(r)}


@pytest.fixture
def path(tmp_path):
    return tmp_path / "run.mcap"


def test_every_kind_of_store_reads_back_and_replays_field_by_field(path):
    g = tw.Graph()
    runtime = tw.PubSubRuntime()
    runtime.register_flatbuffer_pad("joints", JOINT)
    bus = tw.InMemoryPubSub()
    with record.Recorder(path, recorder_id="rec-1") as rec:
        rec.record_routes(g, _keys.route_pattern(owner="kinds"))
        rec.record_routes(g, "tw/route/*/internal/**")  # the mailbox's own routes
        rec.record_topic(runtime, pads={"joints": JOINT})
        rec.record_topic(bus, "cell/status")
        routes = every_kind_of_store(g)
        runtime.publish(
            "arm/joints", joint("elbow", 47.5), pad_name="joints", event_time=7, key="j1"
        )
        runtime.publish("cell/log", b'{"level": 2}', event_time=None, key=None)
        bus.publish("cell/status", b"running")
        bus.publish("cell/other", b"not recorded")
        rec.pump()
    originals = stored(g, routes)
    items = list(record.read(path))
    envelopes = {
        (i.route.display(), i.seq_source): i
        for i in items
        if isinstance(i, record.RecordedEnvelope)
    }
    # Every store once, those the graph no longer retains too.
    assert len(envelopes) == len(g._exported_since(0, 100)[2]) >= 10
    assert len(originals) >= 8
    for key, e in originals.items():
        r = envelopes[key]
        assert r.route == e.route
        assert (r.producer.producer_id, r.producer.kind) == (
            e.producer.producer_id,
            e.producer.kind,
        )
        assert (r.control_epoch, r.payload_id) == (e.control_epoch, e.payload_id)
        assert marks(r.taints) == marks(e.taints)
        assert (r.source_time_ms, r.ingest_time_ms) == e._fields()[8:10]
        assert r.payload == g.payload_by_id(e.payload_id)
        assert r.recorder_id == "rec-1"
    messages = {(m.topic, m.offset): m for m in items if isinstance(m, record.RecordedMessage)}
    assert set(messages) == {("arm/joints", 0), ("cell/log", 1), ("cell/status", 0)}
    arm = messages[("arm/joints", 0)]
    assert (arm.event_time, arm.key, arm.pad_name, arm.attributes) == (7, "j1", "joints", {})
    assert arm.fields == {"joint": "elbow", "angle_deg": 47.5}
    assert messages[("cell/status", 0)].payload == b"running"

    # Into a fresh graph every route numbers alike; each envelope keeps its
    # producer, epoch, taints and payload, and carries the replay mark last.
    again, store = tw.Graph(), tw.PubSubRuntime()
    report = record.replay(path, again, store, speed=None)
    assert (report.envelopes, report.messages) == (len(envelopes), 3)
    for (_, seq), e in originals.items():
        [r] = [x for x in again.replay(e.route) if x.seq_source == seq]
        assert (r.producer.producer_id, r.producer.kind) == (
            e.producer.producer_id,
            e.producer.kind,
        )
        assert r.control_epoch == e.control_epoch
        assert marks(r.taints)[:-1] == marks(e.taints)
        assert marks(r.taints)[-1] == (tw.TaintDomain.Delivery, record.REPLAYED_TAINT, "rec-1")
        assert again.payload_by_id(r.payload_id) == g.payload_by_id(e.payload_id)
    rows = store.query(
        "SELECT topic, event_time, message_key, pad_name, payload, joint, angle_deg "
        "FROM stream_messages ORDER BY offset"
    )
    assert rows[0] == {
        "topic": "arm/joints",
        "event_time": 7,
        "message_key": "j1",
        "pad_name": "joints",
        "payload": joint("elbow", 47.5),
        "joint": "elbow",
        "angle_deg": 47.5,
    }
    assert [r["topic"] for r in rows] == ["arm/joints", "cell/log", "cell/status"]


def test_a_pads_fields_read_back_with_the_mcap_reader_and_the_recorded_schema(path):
    runtime = tw.PubSubRuntime()
    runtime.register_flatbuffer_pad("joints", JOINT)
    with record.Recorder(path) as rec:
        rec.record_topic(runtime, "arm/joints", pads={"joints": JOINT})
        runtime.publish("arm/joints", joint("wrist", -3.25), pad_name="joints")
        rec.pump()
    with open(path, "rb") as f:
        [(schema, channel, message)] = list(make_reader(f).iter_messages())
    assert (channel.message_encoding, schema.encoding) == ("json", "jsonschema")
    properties = json.loads(schema.data)["properties"]
    assert properties["joint"]["type"] == ["string", "null"]
    assert properties["angle_deg"]["type"] == ["number", "null"]
    decoded = json.loads(message.data)
    assert {k: decoded[k] for k in ("joint", "angle_deg", "pad_name")} == {
        "joint": "wrist",
        "angle_deg": -3.25,
        "pad_name": "joints",
    }


def test_a_link_and_a_recorder_on_one_graph_each_get_every_envelope_and_no_replayed_one(path):
    from zenoh_support import endpoint, free_port

    g, bus = tw.Graph(), tw.InMemoryPubSub()
    r = make_route(owner="shared")
    with Link(listen=[endpoint(free_port())]) as link, record.Recorder(path) as rec:
        link.export_route(g, r)
        link.export_topic(bus, "*")
        rec.record_route(g, r)
        rec.record_topic(bus)
        for i in range(10):
            g.emit(r, b"%d" % i)
            # Interleaved: neither reader moves the other's cursor.
            (link.pump, rec.pump)[i % 2]()
        bus.publish("cell/status", b"live")
        link.pump()
        rec.pump()
        assert link.statistics()["exported"] == 10
        assert link.statistics()["topics_exported"] == 1
        assert rec.statistics()["envelopes"] == 10
        rec.flush()
        # What is played back into the graph, and into a bus the link exports
        # but has not pumped yet, is history: the link does not send it on,
        # nor does the recorder keep a route's write again.
        replayed_bus = tw.InMemoryPubSub()
        link.export_topic(replayed_bus, "*")
        report = record.replay(path, g, replayed_bus, speed=None)
        assert (report.envelopes, report.messages) == (10, 1)
        assert link.pump() == 0 and rec.pump() == 0
        assert link.statistics()["exported"] == 10
        assert link.statistics()["topics_exported"] == 1
        assert rec.statistics()["skipped_replayed"] == 10
    assert marks(g.latest(r).taints)[-1] == (
        tw.TaintDomain.Delivery,
        record.REPLAYED_TAINT,
        rec.recorder_id,
    )


@pytest.mark.parametrize(
    "options, pause",
    [({"rotate_bytes": 3000}, 0.0), ({"rotate_seconds": 0.15}, 0.2)],
    ids=["size", "time"],
)
def test_rotation_splits_the_stream_without_losing_or_repeating_an_envelope(path, options, pause):
    g = tw.Graph()
    r = make_route(owner="rot")
    with record.Recorder(path, compression=None, **options) as rec:
        rec.record_route(g, r)
        for i in range(60):
            g.emit(r, bytes(64))
            if i % 10 == 9:
                rec.pump()
                time.sleep(pause)
    files = rec.files
    assert len(files) >= 3
    assert [f.name for f in files] == [f"run-{n:04d}.mcap" for n in range(1, len(files) + 1)]
    seqs = [e.seq_source for e in record.read(files)]
    assert seqs == list(range(1, 61))
    for f in files:
        with open(f, "rb") as stream:
            assert make_reader(stream).get_summary() is not None  # each one closed whole


KILLED_CHILD = """
import sys, tarnwick as tw
from tarnwick import record
sys.path.insert(0, {tests!r})
from conftest import make_route
g = tw.Graph()
r = make_route(owner="killed")
rec = record.Recorder({path!r}, flush_interval=0.1)
rec.record_route(g, r)
flushes = 0
while True:
    g.emit(r, bytes(64))
    rec.pump()
    if rec.statistics()["flushes"] != flushes:
        flushes = rec.statistics()["flushes"]
        print(rec.statistics()["envelopes"], flush=True)
"""


def test_a_recorder_killed_mid_stream_leaves_every_flushed_envelope_and_the_index_rebuilds(path):
    code = KILLED_CHILD.format(tests=os.path.dirname(__file__), path=str(path))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        flushed = [int(child.stdout.readline()) for _ in range(3)]
        os.kill(child.pid, signal.SIGKILL)
    finally:
        child.kill()
        child.wait(timeout=10)
        child.stdout.close()
    assert flushed[-1] > 0
    # The standard reader gets everything up to the cut, then finds the file short.
    got = 0
    with open(path, "rb") as f, contextlib.suppress(Exception):
        for rec in StreamReader(f).records:
            got += type(rec).__name__ == "Message"
    assert got >= flushed[-1]
    before = record.info(path)
    assert (before.indexed, before.messages) == (False, got)
    assert record.rebuild_index(path) == got
    with open(path, "rb") as f:
        summary = make_reader(f).get_summary()
    assert summary.statistics.message_count == got
    assert [e.seq_source for e in record.read(path)] == list(range(1, got + 1))


@contextlib.contextmanager
def mounted_tmpfs(where, options):
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    where.mkdir()
    done = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(where)],
        capture_output=True,
        timeout=10,
    )
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.decode().strip()}")
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", str(where)], timeout=10)


def test_a_full_disk_ends_the_recording_with_a_clear_error_and_the_cell_runs_on(tmp_path):
    with mounted_tmpfs(tmp_path / "small", "size=128k") as small:
        g = tw.Graph()
        r = make_route(owner="full")
        rec = record.Recorder(small / "run.mcap", compression=None)
        rec.record_route(g, r)
        for _ in range(100):
            g.emit(r, os.urandom(4096))
            rec.pump()
            rec.flush()
            if rec.error is not None:
                break
        assert isinstance(rec.error, record.RecordingError)
        assert str(rec.error) == f"cannot record into {small / 'run.mcap'}: the disk is full"
        g.emit(r, b"still running")
        assert rec.pump() == 0
        assert g.payload_by_id(g.latest(r).payload_id) == b"still running"
        rec.close()


def test_an_unwritable_directory_is_refused_before_anything_is_recorded(tmp_path):
    if os.geteuid() == 0:
        context = mounted_tmpfs(tmp_path / "ro", "ro,size=64k")
    else:
        (tmp_path / "ro").mkdir(mode=0o500)
        context = contextlib.nullcontext(tmp_path / "ro")
    with context as ro:
        with pytest.raises(record.RecordingError) as caught:
            record.Recorder(ro / "run.mcap")
        assert str(caught.value).startswith(f"cannot record into {ro / 'run.mcap'}: ")
        assert not (ro / "run.mcap").exists()


def test_replay_keeps_the_pace_scaled_and_starts_at_a_time(path):
    g = tw.Graph()
    r = make_route(owner="paced")
    with record.Recorder(path) as rec:
        rec.record_route(g, r)
        for i in range(3):
            g.emit(r, b"%d" % i)
            rec.pump()
            time.sleep(0.2)
    times = [e.log_time for e in record.read(path)]
    target = tw.Graph()
    began = time.monotonic()
    record.replay(path, target, speed=4.0)
    took = time.monotonic() - began
    # The recorded span is at least 0.4 s: a quarter of it at the least.
    assert took >= (times[-1] - times[0]) / 1e9 / 4 * 0.9
    later = tw.Graph()
    record.replay(path, later, speed=None, start=times[1])
    assert [later.payload_by_id(e.payload_id) for e in later.replay(r)] == [b"1", b"2"]


def test_sql_loads_a_time_window_with_pad_columns(path):
    runtime = tw.PubSubRuntime()
    runtime.register_flatbuffer_pad("joints", JOINT)
    with record.Recorder(path) as rec:
        rec.record_topic(runtime, pads={"joints": JOINT})
        for i, angle in enumerate([10.0, 20.0, 30.0]):
            runtime.publish("arm/joints", joint("elbow", angle), pad_name="joints", event_time=i)
            rec.pump()
            time.sleep(0.01)
    times = [m.log_time for m in record.read(path)]
    store = record.load(path, start=times[1])
    assert store.query("SELECT event_time, angle_deg FROM stream_messages ORDER BY offset") == [
        {"event_time": 1, "angle_deg": 20.0},
        {"event_time": 2, "angle_deg": 30.0},
    ]
    processor = record.load(path, tw.DataStreamProcessor(), end=times[2])
    assert processor.query_one(
        "SELECT count(*) AS n, max(event_time) AS t FROM stream_messages"
    ) == {
        "n": 2,
        "t": 1,
    }


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda p: record.Recorder(p, flush_interval=2.0),
            ValueError,
            "flush_interval must be at most 1.0 s",
        ),
        (
            lambda p: record.Recorder(p, rotate_bytes=0),
            ValueError,
            "rotate_bytes must be a positive number or None",
        ),
        (
            lambda p: record.Player(tw.Graph(), speed=0),
            ValueError,
            "speed must be a positive number or None",
        ),
        (
            lambda p: record.load(p, store=tw.Graph()),
            TypeError,
            "store must be a PubSubRuntime or DataStreamProcessor, not Graph",
        ),
    ],
)
def test_bad_arguments_are_refused_with_an_exact_error(path, call, error, message):
    with pytest.raises(error) as caught:
        call(path)
    assert str(caught.value) == message
    assert not path.exists()


def test_a_file_that_exists_is_not_overwritten(path):
    path.write_bytes(b"keep")
    with pytest.raises(record.RecordingError) as caught:
        record.Recorder(path)
    assert str(caught.value) == f"cannot record into {path}: the file exists"
    assert path.read_bytes() == b"keep"


def test_the_command_line_records_from_a_link_tells_what_a_file_holds_and_replays_it(
    tmp_path, capsys
):
    from zenoh_support import PACKAGE_ROOT, endpoint, free_port, wait_until

    from tarnwick.record.__main__ import main

    env = dict(
        os.environ, PYTHONPATH=os.pathsep.join([PACKAGE_ROOT, os.environ.get("PYTHONPATH", "")])
    )

    def command(*args):
        return subprocess.Popen(
            [sys.executable, "-m", "tarnwick.record", *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )

    out = tmp_path / "fleet.mcap"
    g, runtime = tw.Graph(), tw.PubSubRuntime()
    r = make_route(owner="cli")
    port = free_port()
    recording = command(
        "record",
        str(out),
        "--listen",
        endpoint(port),
        "--routes",
        _keys.route_pattern(owner="cli"),
        "--topic",
        "*",
        "--duration",
        "2.5",
    )
    try:
        with Link(connect=[endpoint(port)]) as cell:
            cell.export_route(g, r)
            cell.export_topic(runtime, "*")
            wait_until(lambda: cell.peers(), what="the recorder's link")
            time.sleep(0.5)  # its subscriptions reach this side
            for i in range(5):
                g.emit(r, b"%d" % i, tw.ProducerRef("imu-9", tw.ProducerKind.Device), 3)
            runtime.publish("cell/status", b"ok", event_time=11, key="k")
            cell.pump()
            stdout, stderr = recording.communicate(timeout=20)
    finally:
        recording.kill()
        recording.wait(timeout=10)
    assert recording.returncode == 0, stderr
    assert stdout == f"recorded 5 envelopes and 1 messages into {out}\n"

    assert main(["info", str(out)]) == 0
    shown = capsys.readouterr().out
    assert f"{out}: 6 messages" in shown and ", indexed" in shown
    assert any(line.split()[:3] == [r.display(), "route", "5"] for line in shown.splitlines())

    # Played back to another process: each envelope says it was replayed,
    # then that it crossed from the playing link.
    target, bus = tw.Graph(), tw.PubSubRuntime()
    port = free_port()
    with Link(listen=[endpoint(port)]) as importer:
        importer.import_routes(target, _keys.route_pattern(owner="cli"))
        importer.import_topic(bus, "*")
        player = command("replay", str(out), "--connect", endpoint(port), "--fast")
        try:
            wait_until(
                lambda: len(target.replay(r)) == 5 and bus.latest("cell/status"),
                timeout=20,
                what="the replayed envelopes",
                pump=[importer],
            )
            stdout, stderr = player.communicate(timeout=20)
        finally:
            player.kill()
            player.wait(timeout=10)
    assert stdout == "replayed 5 envelopes and 1 messages\n", stderr
    got = target.replay(r)
    assert [target.payload_by_id(e.payload_id) for e in got] == [b"%d" % i for i in range(5)]
    taints = marks(got[-1].taints)
    assert taints[-2][:2] == (tw.TaintDomain.Delivery, record.REPLAYED_TAINT)
    assert taints[-1][:2] == (tw.TaintDomain.Delivery, "NET_CROSSED")
    assert (got[-1].producer.producer_id, got[-1].control_epoch) == ("imu-9", 3)
    latest = bus.latest("cell/status")
    assert (latest.payload, latest.event_time, latest.key) == (b"ok", 11, "k")


def test_the_readme_section_runs_as_pasted_and_prints_what_it_says(tmp_path, capsys):
    import pathlib
    import re

    readme = (pathlib.Path(__file__).parents[1] / "README.md").read_text()
    section = readme[readme.index("## Recordings") :]
    code = re.search(r"```python\n(.*?)```", section, flags=re.S).group(1)
    exec(compile(code, "README.md", "exec"), {})
    printed = capsys.readouterr().out.splitlines()
    said = [line.split("# ")[1] for line in code.splitlines() if line.startswith("print(")]
    assert printed == said


def test_the_tour_records_its_cell_and_shows_what_the_file_holds(tmp_path, capsys):
    from tarnwick.record import _tour

    g = tw.Graph()
    recording = _tour.TourRecording(g, str(tmp_path / "cell.mcap"))
    r = make_route(owner="tour")
    for i in range(3):
        g.emit(r, b"%d" % i)
    recording.report()
    shown = capsys.readouterr().out
    assert f"{tmp_path / 'cell.mcap'}: 3 envelopes of 1 routes" in shown
    assert any(line.split() == [r.display(), "3"] for line in shown.splitlines())


def test_a_bad_route_pattern_is_refused_before_the_graph_is_touched(path):
    g = tw.Graph()
    with record.Recorder(path) as rec:
        with pytest.raises(ValueError) as caught:
            rec.record_routes(g, "imu/**")
        assert str(caught.value) == "invalid route pattern 'imu/**': it must start with 'tw/route/'"
        g.emit(make_route(owner="untouched"), b"x")
        # The graph was given no export log: it logs nothing.
        assert g._exported_since(0, 10)[2] == []
        assert rec.pump() == 0


def test_a_crafted_file_plays_what_is_sound_and_counts_what_is_not(path):
    from mcap.writer import Writer

    from tarnwick.record import _schemas
    from tarnwick.zenoh import _wire

    good_route = make_route(owner="crafted")
    attachment = _wire.pack_route(
        _wire.RouteRecord(1, 4, 0, 5, 6, 0, "rec-x", "imu-1", "pid", ((4, "SCHED_READY", "x"),))
    )
    topic_ok = _schemas.topic_message(0, 1, None, None, b"fine", None)
    with open(path, "wb") as f:
        w = Writer(f)
        w.start()
        schema = w.register_schema("s", "x", b"")
        good = w.register_channel("a", "x", schema, _schemas.route_metadata(good_route))
        bad_meta = w.register_channel(
            "b", "x", schema, {**_schemas.route_metadata(good_route), "variant": "sideways"}
        )
        topic = w.register_channel("t", "json", schema, {"kind": "topic", "topic": "cell/t"})
        for channel, data in [
            (good, attachment + b"payload"),
            (good, attachment[:40]),  # cut inside the fixed fields
            (bad_meta, attachment + b"x"),
            (topic, b"not json"),
            (topic, b'{"offset": "zero"}'),
            (topic, topic_ok),
        ]:
            w.add_message(channel, 1, data, 1)
        w.finish()
    g, bus = tw.Graph(), tw.InMemoryPubSub()
    report = record.replay(path, g, bus, speed=None)
    assert (report.envelopes, report.messages, report.refused) == (1, 1, 4)
    [e] = g.replay(good_route)
    assert (g.payload_by_id(e.payload_id), e.control_epoch, e.producer.producer_id) == (
        b"payload",
        4,
        "imu-1",
    )
    assert bus.latest("cell/t").payload == b"fine"
    with pytest.raises(ValueError) as caught:
        list(record.read(path))
    assert str(caught.value) == "route message is truncated"
    # Loading for SQL reads the whole window first: nothing of it lands.
    store = tw.PubSubRuntime()
    with pytest.raises(ValueError) as caught:
        record.load(path, store)
    assert str(caught.value) == "topic message is not JSON"
    assert store.query("SELECT count(*) AS n FROM stream_messages") == [{"n": 0}]


@pytest.mark.parametrize(
    "data",
    [
        b'{"offset":3,"event_time":null,"key":"k","pad_name":null,"attributes":{},"payload":"AAE="}',
        b' {"offset":3,"event_time":7,"key":null,"pad_name":"p","attributes":{},"payload":""} ',
        b'{"offset":true,"event_time":null,"key":null,"pad_name":null,"attributes":{},"payload":""}',
        b'{"offset":1,"event_time":1.5,"key":null,"pad_name":null,"attributes":{},"payload":""}',
        b'{"offset":1,"event_time":null,"key":null,"pad_name":null,"attributes":[],"payload":""}',
        b'{"offset":1,"event_time":null,"key":null,"pad_name":null,"attributes":{},"payload":"A"}',
        b'{"offset":1,"event_time":null,"key":null,"pad_name":null,"attributes":{}}',
        b'{"offset":1,"event_time":null,"key":null,"pad_name":null,"attributes":{},"payload":""}{}',
        b"[1]",
        b"\xff",
    ],
)
def test_the_loaders_quick_reading_of_a_topic_message_agrees_with_the_full_one(data):
    from tarnwick.record import _schemas

    try:
        m = _schemas.read_topic_message(data)
    except ValueError as e:
        with pytest.raises(ValueError) as caught:
            _schemas.read_topic_rows([data])
        assert str(caught.value) == str(e)
    else:
        fields = (m["offset"], m["event_time"], m["key"], m["pad_name"], m["payload"])
        assert _schemas.read_topic_rows([data]) == [fields]


TOPIC_FIELDS = (
    '{"offset":%d,"event_time":%s,"key":null,"pad_name":null,"attributes":{},"payload":""}'
)
OUT_OF_RANGE = "topic message holds an offset or event time out of range"


@pytest.mark.parametrize(
    "data, message",
    [
        (b"[" * 100_000 + b"]" * 100_000, "topic message is not JSON"),
        ((TOPIC_FIELDS % (1 << 63, "null")).encode(), OUT_OF_RANGE),
        ((TOPIC_FIELDS % (0, 1 << 63)).encode(), OUT_OF_RANGE),
        ((TOPIC_FIELDS % (0, -(1 << 63) - 1)).encode(), OUT_OF_RANGE),
    ],
)
def test_a_topic_message_no_store_could_hold_is_refused_by_both_readings(data, message):
    # Deep nesting let RecursionError out, and numbers past 64 bits read as
    # sound, then failed the loader with OverflowError.
    from tarnwick.record import _schemas

    for read in (_schemas.read_topic_message, lambda d: _schemas.read_topic_rows([d])):
        with pytest.raises(ValueError) as caught:
            read(data)
        assert str(caught.value) == message
    bounds = (TOPIC_FIELDS % ((1 << 63) - 1, -(1 << 63))).encode()
    assert _schemas.read_topic_rows([bounds])[0][:2] == ((1 << 63) - 1, -(1 << 63))


@pytest.mark.parametrize(
    "metadata, call, message",
    [
        ({"kind": "topic"}, "read", "topic channel names no topic"),
        (
            {"kind": "topic", "topic": "t", "pad_name": "p", "pad_fields": '[["a", 1e20, "u8"]]'},
            "load",
            "topic channel's pad description does not read",
        ),
        (
            {
                "kind": "topic",
                "topic": "t",
                "pad_name": "p",
                "pad_fields": '[["a", 99999999999999, "u8"]]',
            },
            "load",
            "topic channel's pad description does not read",
        ),
    ],
)
def test_a_topic_channel_that_does_not_describe_itself_is_refused(path, metadata, call, message):
    from mcap.writer import Writer

    from tarnwick.record import _schemas

    with open(path, "wb") as f:
        w = Writer(f)
        w.start()
        channel = w.register_channel("t", "json", w.register_schema("s", "x", b""), metadata)
        w.add_message(channel, 1, _schemas.topic_message(0, 1, None, None, b"x", None), 1)
        w.finish()
    with pytest.raises(ValueError) as caught:
        list(record.read(path)) if call == "read" else record.load(path)
    assert str(caught.value) == message


def compressed(compression: str, data: bytes) -> bytes:
    import lz4.frame
    import zstandard

    if compression == "zstd":
        return zstandard.ZstdCompressor().compress(data)
    return lz4.frame.compress(data) if compression == "lz4" else data


@pytest.mark.parametrize("compression", ["zstd", "lz4", ""])
def test_a_chunk_is_decompressed_only_within_its_bound_and_to_its_own_word(compression):
    # A file of a few kilobytes whose one chunk inflated to 1.5 GB of empty
    # records took that much memory and a minute and a half to read; and a
    # chunk zstd could not read raised its own error past every reader.
    from mcap.records import Chunk

    from tarnwick.record import _reader

    def chunk(declared: int, data: bytes) -> Chunk:
        return Chunk(
            compression=compression,
            data=data,
            message_end_time=0,
            message_start_time=0,
            uncompressed_crc=0,
            uncompressed_size=declared,
        )

    empty = b"\x80" + bytes(8)  # a record of a kind no reader knows
    limit = _reader.MAX_CHUNK_BYTES
    assert _reader._chunk_data(chunk(27, compressed(compression, empty * 3))) == empty * 3
    cases = [
        (
            limit + 1,
            compressed(compression, empty),
            f"a chunk's records come to {limit + 1} bytes, more than the {limit} a reader takes",
        ),
        (9, compressed(compression, empty * 1000), "a chunk's records are not the 9 bytes"),
        (9000, compressed(compression, empty), "a chunk's records are not the 9000 bytes"),
    ]
    if compression:
        cases.append((9, b"not " + compression.encode(), "a chunk's records do not decompress"))
    for declared, data, message in cases:
        with pytest.raises(ValueError) as caught:
            _reader._chunk_data(chunk(declared, data))
        assert str(caught.value).startswith(message)


def test_a_processor_loads_event_times_and_keys_and_each_files_own_channels(tmp_path):
    from mcap.writer import Writer

    from tarnwick.record import _schemas

    # Two files that give one channel id to different topics: each file's
    # ids are its own.
    files = []
    for name, topic in (("one", "cell/a"), ("two", "cell/b")):
        files.append(tmp_path / f"{name}.mcap")
        with open(files[-1], "wb") as f:
            w = Writer(f)
            w.start()
            schema = w.register_schema("s", "jsonschema", b"{}")
            channel = w.register_channel(topic, "json", schema, {"kind": "topic", "topic": topic})
            for i in range(3):
                data = _schemas.topic_message(i, 100 + i, f"k{i}" if i else None, None, b"x", None)
                w.add_message(channel, i + 1, data, i + 1)
            w.finish()
    store = record.load(files, tw.DataStreamProcessor(), topics="cell/a")
    assert store.query(
        "SELECT topic, offset, event_time, message_key FROM stream_messages ORDER BY offset"
    ) == [
        {
            "topic": "cell/a",
            "offset": i,
            "event_time": 100 + i,
            "message_key": f"k{i}" if i else None,
        }
        for i in range(3)
    ]


def test_a_processors_batch_with_a_bad_row_stores_nothing_of_it():
    store = tw.DataStreamProcessor()
    with pytest.raises(TypeError):
        store._ingest_rows([("cell/a", b"x", 0, 1, None), ("cell/a", b"x", 1, "late", None)])
    with pytest.raises(ValueError):
        store._ingest_rows([("cell/a", b"x", 0, 1, None), ("", b"x", 1, None, None)])
    assert store.query_one("SELECT count(*) AS n FROM stream_messages") == {"n": 0}


def test_an_export_to_sinks_hands_each_envelope_once_and_stops_at_a_sink_that_fails():
    g = tw.Graph()
    a, b = make_route(owner="sinks", stream="a"), make_route(owner="sinks", stream="b")
    cursor = g._export_log(64)
    for i in range(3):
        g.emit(a, b"a%d" % i)
        g.emit(b, b"b%d" % i)
    got: list = []
    # Route numbers follow first writes: a is 0, b is 1.
    next_cursor, lost, undecided, given, size, passed = g._export_to(
        cursor, 64, bytes([2, 1]), "rec", "", [lambda d, t: got.append((d, t)), None]
    )
    assert (next_cursor - cursor, lost, undecided, given, passed) == (6, 0, None, 3, 0)
    assert size == sum(len(d) for d, _ in got)
    from tarnwick.record import _schemas

    split = [_schemas.split_route_message(d) for d, _ in got]
    assert [p for _, p in split] == [b"a0", b"a1", b"a2"]
    records = [_schemas.unpack_route(att) for att, _ in split]
    assert [(r.seq, r.link_id) for r in records] == [(1, "rec"), (2, "rec"), (3, "rec")]
    assert [t for _, t in got] == [r.ingest_time_ms * 1_000_000 for r in records]

    def failing(data, log_time):
        raise RuntimeError("disk gone")

    with pytest.raises(RuntimeError, match="disk gone"):
        g._export_to(cursor, 64, bytes([2, 2]), "rec", "", [failing, failing])
    with pytest.raises(ValueError) as caught:
        g._export_to(cursor, 64, bytes([1, 2]), "rec", "", [None])
    assert str(caught.value) == "a route marked to send has no sink"
