"""A robot cell on tarnwick's data plane: `python -m tarnwick`."""

import argparse
import datetime
import os
import pathlib
import socket
import struct
import subprocess
import sys
import tempfile
import threading

import tarnwick as tw
from tarnwick import diagram

DESCRIPTION = """\
Runs one small robot cell end to end on tarnwick's data plane and prints
what each part of it did, as tables:

  sensors      an IMU stream with bounded retention and its replay
  valve        a write binding (request, desired, reported, effective, ack)
               mirroring requests onto the desired route
  control      a control loop ticking epochs, each tick gated and tainted
  gripper      a mailbox with capacity 3 and a drop_oldest overflow policy
               feeding a consumer route; credit, topology, graph checks
  picture      the cell's graph drawn by owner as Graphviz DOT text and, where
               Graphviz's dot is installed, as an SVG (or PNG) picture
  telemetry    a PubSubRuntime whose "joints" pad decodes FlatBuffers
               payloads into SQL columns, queried with named parameters
  records      bounded log and histogram records
  clocks       logical, system, calibrated and SNTP clocks
  lock         a named lock guarding a file shared by two threads
  refusals     what bad input gets back: exact errors, nothing changed
  across       a cell process and a console process linked over Zenoh on
               127.0.0.1: sensor and valve routes both ways, and the
               console's queries of the cell's graph and SQL store

Everything but the last section runs in this process; all of it in a few
seconds. Outside it: a lock file and the picture under the temporary
directory, one UDP exchange on 127.0.0.1, and the two processes of the last
section, which it starts on free ports of 127.0.0.1 and stops.
"""
PICTURE = os.path.join(tempfile.gettempdir(), "tarnwick-cell.svg")


def table(title, headers, rows):
    rows = [[str(c) for c in row] for row in rows]
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(headers)]
    print(f"\n{title}")
    print("  " + "  ".join(h.ljust(w) for h, w in zip(headers, widths, strict=True)).rstrip())
    print("  " + "  ".join("-" * w for w in widths))
    for row in rows:
        print("  " + "  ".join(c.ljust(w) for c, w in zip(row, widths, strict=True)).rstrip())


def heading(text):
    print(f"\n== {text} " + "=" * max(0, 72 - len(text)))


def route(plane, layer, owner, family, stream, variant, schema_id, version=1):
    namespace = tw.NamespaceRef(plane, layer, owner)
    return tw.RouteRef(namespace, family, stream, variant, tw.SchemaRef(schema_id, version))


def show_payload(data):
    return data.decode() if data.isascii() else data.hex()


# ---- the graph --------------------------------------------------------------------

IMU_Z = route(tw.Plane.Read, tw.Layer.Raw, "imu", "accel", "z", tw.Variant.Payload, "imu.accel")
VALVE = {
    variant.value: route(
        tw.Plane.Write, layer, "valve7", "position", "main", variant, "valve.pos", 3
    )
    for variant, layer in [
        (tw.Variant.Request, tw.Layer.Logical),
        (tw.Variant.Desired, tw.Layer.Shadow),
        (tw.Variant.Reported, tw.Layer.Shadow),
        (tw.Variant.Effective, tw.Layer.Shadow),
        (tw.Variant.Ack, tw.Layer.Shadow),
    ]
}
GRIPPER = route(
    tw.Plane.Write,
    tw.Layer.Logical,
    "gripper",
    "command",
    "main",
    tw.Variant.Request,
    "gripper.cmd",
)
# A consumer that reads the IMU under another schema: validate_graph reports it.
IMU_CONSUMER = route(
    tw.Plane.Read,
    tw.Layer.Logical,
    "imu",
    "accel",
    "filtered",
    tw.Variant.Payload,
    "imu.accel.filtered",
)
# The valve's control loop: its name, the routes it reads, the request route it writes.
LOOP = ("valve7-pid", [IMU_Z, VALVE["reported"]], VALVE["request"])


def sensors(graph):
    heading("sensors: retention and replay")
    graph.configure_retention(IMU_Z, "bounded_history", "memory", "rolling", "retain", 4)
    imu = graph.writable_port(IMU_Z)
    for i, g in enumerate([9.78, 9.80, 9.83, 9.79, 9.81, 9.80]):
        imu.write(struct.pack("<d", g), control_epoch=i)
    table(
        f"replay of {IMU_Z.display()} (history of 4 after 6 samples)",
        ["seq", "epoch", "payload id", "g"],
        [
            (
                e.seq_source,
                e.control_epoch,
                e.payload_id,
                f"{struct.unpack('<d', graph.payload_by_id(e.payload_id))[0]:.2f}",
            )
            for e in graph.replay(IMU_Z)
        ],
    )
    table(
        "retention",
        ["route", "latest seq", "limit", "replay", "bodies"],
        [
            (s.route_display, s.latest_seq_source, s.history_limit, s.replay_count, s.payload_count)
            for s in graph.retention_snapshot(IMU_Z)
        ],
    )


def valve(graph):
    heading("valve: a write binding mirrors requests")
    binding = tw.WriteBinding(
        VALVE["request"], VALVE["desired"], VALVE["reported"], VALVE["effective"], VALVE["ack"]
    )
    graph.register_binding("valve7", binding)
    operator = tw.ProducerRef("operator-console", tw.ProducerKind.Application)
    written = graph.emit(VALVE["request"], b"open 40%", operator, 1)
    graph.emit(VALVE["reported"], b"open 38%", tw.ProducerRef("valve7-fw", tw.ProducerKind.Device))
    table(
        "one request, and the envelopes it produced",
        ["route", "seq", "producer", "kind", "payload"],
        [
            (
                e.route.display(),
                e.seq_source,
                e.producer.producer_id,
                e.producer.kind.value,
                show_payload(graph.payload_by_id(e.payload_id)),
            )
            for e in written
        ],
    )
    table(
        "the binding's routes now",
        ["role", "latest payload"],
        [
            (
                role,
                show_payload(graph.payload_by_id(latest.payload_id))
                if (latest := graph.latest(r))
                else "-",
            )
            for role, r in VALVE.items()
        ],
    )
    return binding


def control(graph):
    heading("control: a loop ticking epochs")
    graph.install(tw.ControlLoop(*LOOP))
    rows = []
    for _ in range(3):
        tick = graph.tick_control_loop("valve7-pid")
        taint = tick.taints[0]
        rows.append(
            (
                tick.seq_source,
                tick.control_epoch,
                tick.payload_id,
                f"{taint.domain.value}:{taint.value_id}",
                taint.origin_id,
                len(tick.guards),
            )
        )
    table(
        "ticks (each is the request route's latest; not routed, not audited)",
        ["seq", "epoch", "payload id", "taint", "tainted by", "guards"],
        rows,
    )


def gripper(graph):
    heading("gripper: a mailbox with an overflow policy")
    box = graph.mailbox("gripper-commands", tw.MailboxDescriptor(3, overflow_policy="drop_oldest"))
    for command in [b"open", b"close", b"rotate 90", b"close", b"open"]:
        graph.emit(box.ingress, command)
    table(
        "five commands into a mailbox of three, nobody listening yet",
        ["depth", "dropped", "delivered", "credit"],
        [(box.depth(), box.dropped_messages(), box.delivered_messages(), box.available_credit())],
    )
    graph.connect(box, GRIPPER)
    table(
        "connected to the gripper: the backlog is delivered in order",
        ["seq", "route", "payload"],
        [
            (e.seq_source, e.route.display(), show_payload(graph.payload_by_id(e.payload_id)))
            for e in graph.replay(GRIPPER)
        ],
    )
    graph.connect(IMU_Z, IMU_CONSUMER)
    table(
        "credit",
        ["route", "class", "available", "blocked", "dropped", "largest queue"],
        [
            (
                c.route_display,
                c.credit_class,
                "unbounded" if c.available == 2**64 - 1 else c.available,
                c.blocked_senders,
                c.dropped_messages,
                c.largest_queue_depth,
            )
            for c in graph.credit_snapshot()
        ],
    )
    table("topology", ["source", "sink"], graph.topology())
    table(
        "validate_graph (each connection whose two routes have different schemas)",
        ["finding"],
        [(line,) for line in graph.validate_graph()],
    )
    return box


def picture(graph, path, parts):
    heading("picture: the cell's graph, drawn")
    path = pathlib.Path(path)
    dot_path = path.with_suffix(".dot")
    dot_path.write_text(diagram.to_dot(graph, **parts))
    routes = graph.catalog()
    table(
        "what the picture holds",
        ["routes", "owners", "connections", "mailboxes", "write bindings", "control loops"],
        [
            (
                len(routes),
                len({r.namespace.owner for r in routes}),
                len(graph.topology()),
                len(parts["mailboxes"]),
                len(parts["bindings"]),
                len(parts["loops"]),
            )
        ],
    )
    print(f"\n  DOT text of the cell: {dot_path}")
    try:
        diagram.render(graph, path, **parts)
    except diagram.GraphvizMissing:
        print(
            "  no picture: Graphviz's dot is not installed. To draw one,"
            f" {diagram.INSTALL_HINT}\n  and run this again, or draw the DOT text:"
            f" dot -T{path.suffix[1:]} -o {path} {dot_path}"
        )
    else:
        print(f"  picture of the cell: {path}")


# ---- pub/sub, pads and SQL ---------------------------------------------------------


def joint_sample(joint, angle_deg, torque_nm):
    import flatbuffers

    builder = flatbuffers.Builder(64)
    name = builder.CreateString(joint)
    builder.StartObject(3)
    builder.PrependUOffsetTRelativeSlot(0, name, 0)
    builder.PrependFloat32Slot(1, angle_deg, 0.0)
    builder.PrependFloat64Slot(2, torque_nm, 0.0)
    builder.Finish(builder.EndObject())
    return bytes(builder.Output())


def telemetry():
    heading("telemetry: pub/sub into SQL, FlatBuffers decoded into columns")
    runtime = tw.PubSubRuntime(name="cell")
    runtime.register_flatbuffer_pad(
        "joints",
        tw.FlatBufferTable(
            "JointSample",
            [
                tw.FlatBufferField("joint", 0, "string"),
                tw.FlatBufferField("angle_deg", 1, "float32"),
                tw.FlatBufferField("torque_nm", 2, "float64"),
            ],
        ),
    )
    samples = [
        ("shoulder", 12.5, 3.1),
        ("elbow", 47.0, 1.9),
        ("shoulder", 13.0, 3.4),
        ("wrist", -5.5, 0.4),
        ("elbow", 48.5, 2.2),
        ("shoulder", 13.5, 3.6),
    ]
    for t, (joint, angle, torque) in enumerate(samples, start=1):
        runtime.publish(
            "arm/joints",
            joint_sample(joint, angle, torque),
            pad_name="joints",
            event_time=1_000 * t,
            key=joint,
        )
    runtime.publish("cell/status", b"running", event_time=6_500)
    rows = runtime.query(
        "SELECT joint, count(*) AS samples, round(avg(angle_deg), 2) AS mean_angle,"
        " max(torque_nm) AS peak_torque FROM stream_messages"
        " WHERE pad_name = :pad AND event_time >= :since GROUP BY joint ORDER BY joint",
        {"pad": "joints", "since": 2_000},
    )
    table(
        "joints since t=2000 (:pad = 'joints', :since = 2000)",
        ["joint", "samples", "mean angle", "peak torque"],
        [(r["joint"], r["samples"], r["mean_angle"], r["peak_torque"]) for r in rows],
    )
    latest = runtime.latest("cell/status")
    table(
        "latest of cell/status",
        ["offset", "event time", "payload"],
        [(latest.offset, latest.event_time, latest.payload.decode())],
    )
    metrics = runtime.observability_metrics()
    table(
        "the runtime's own publish metrics (first three)",
        ["name", "unit", "count", "sum"],
        [(m.name, m.unit, m.count, m.sum) for m in metrics[:3]],
    )


def records():
    heading("records: bounded logs and histograms")
    obs = tw.ObservabilityRuntime(retained_records=4)
    obs.set_buckets([1.0, 5.0, 10.0])
    for ms in [0.4, 2.5, 7.0, 12.0, 3.3]:
        obs.record_histogram("cycle.duration", ms, unit="ms", timestamp_ns=1)
    for i, body in enumerate(
        ["cell up", "valve7 open 40%", "gripper backlog 3", "joint sample late", "cell idle"]
    ):
        obs.record_log(
            "INFO" if i != 3 else "WARN", "cell", body, line_number=i + 1, timestamp_ns=1
        )
    table(
        "logs (retained_records=4 keeps the last four)",
        ["severity", "logger", "body"],
        [(r.severity_text, r.logger_name, r.body) for r in obs.logs()],
    )
    last = obs.metrics()[-1]
    table(
        "the last histogram record",
        ["name", "bounds", "buckets", "count", "min", "max"],
        [
            (
                last.name,
                last.explicit_bounds_json,
                last.bucket_counts_json,
                last.count,
                last.min,
                last.max,
            )
        ],
    )


def sntp_responder(transmit_ns):
    """A one-shot SNTP server on 127.0.0.1 whose reply carries `transmit_ns`."""
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    server.settimeout(10)
    port = server.getsockname()[1]
    seconds, nanos = divmod(transmit_ns, 10**9)
    reply = (
        bytes([0x24, 2, 0, 0xE7])
        + bytes(36)
        + struct.pack(">II", seconds + 2_208_988_800, (nanos << 32) // 10**9)
    )

    def answer_once():
        with server:
            _, client = server.recvfrom(48)
            server.sendto(reply, client)

    threading.Thread(target=answer_once, daemon=True).start()
    return port


def clocks():
    heading("clocks")
    logical = tw.MonotonicLogicalClock()
    ticks = [logical.tick() for _ in range(3)]
    system = tw.SystemTimeProvider()
    wall = system.now_ns()
    hour = 3_600 * 10**9
    ahead = tw.CalibratedClock(
        [
            tw.ClockCalibrationSample(0, hour),
            tw.ClockCalibrationSample(10**9, 10**9 + hour),
            tw.ClockCalibrationSample(2 * 10**9, 2 * 10**9 + hour),
        ]
    )
    lead_s = round((ahead.now_ns() - system.now_ns()) / 10**9)
    # The responder thread answers while now_ns waits for it.
    ntp = tw.NtpTimeProvider("127.0.0.1", port=sntp_responder(wall), timeout_ms=2_000)
    table(
        "readings",
        ["clock", "reading"],
        [
            ("MonotonicLogicalClock, three ticks", ", ".join(map(str, ticks))),
            ("SystemTimeProvider", utc(wall)),
            ("CalibratedClock, samples one hour ahead", f"{lead_s} s ahead of the system clock"),
            ("NtpTimeProvider, a responder on 127.0.0.1", utc(ntp.now_ns())),
        ],
    )


def utc(ns):
    seconds, nanos = divmod(ns, 10**9)
    stamp = datetime.datetime.fromtimestamp(seconds, datetime.UTC)
    return f"{stamp:%Y-%m-%d %H:%M:%S}.{nanos // 1000:06d} UTC"


def lock():
    heading("lock: a named lock across threads")
    with tempfile.TemporaryDirectory(prefix="tarnwick-demo-") as scratch:
        lines = appends_under_lock(os.path.join(scratch, "shared.log"))
    per_worker = {
        f"worker-{n}": [int(line.split()[1]) for line in lines if line.startswith(f"worker-{n} ")]
        for n in range(2)
    }
    in_order = all(v == list(range(100)) for v in per_worker.values())
    table(
        "two threads x 100 appends under one lock",
        ["lock", "lines", "in order"],
        [("demo-shared-log", len(lines), in_order)],
    )


def appends_under_lock(shared):
    guard = tw.TarnwickLock.for_resource("demo-shared-log")

    def appender(who):
        for i in range(100):
            with guard.take(owner=who):
                with open(shared, "a") as f:
                    f.write(f"{who} {i}\n")

    workers = [threading.Thread(target=appender, args=(f"worker-{n}",)) for n in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    with open(shared) as f:
        return f.read().splitlines()


def refusals(graph):
    heading("refusals: bad input gets an exact error and changes nothing")
    attempts = [
        (
            "a read route with a request variant",
            lambda: route(
                tw.Plane.Read, tw.Layer.Raw, "imu", "accel", "x", tw.Variant.Request, "s"
            ),
        ),
        ("a payload given as text", lambda: graph.emit(IMU_Z, "9.81")),
        ("a negative control epoch", lambda: graph.emit(IMU_Z, b"x", None, -1)),
        ("a mailbox of capacity zero", lambda: tw.MailboxDescriptor(0)),
        ("a second mailbox of the same name", lambda: graph.mailbox("gripper-commands")),
        (
            "a binding whose request is a desired route",
            lambda: tw.WriteBinding(
                VALVE["desired"], VALVE["desired"], VALVE["reported"], VALVE["effective"]
            ),
        ),
        ("a tick of a loop never installed", lambda: graph.tick_control_loop("nope")),
        (
            "SQL that changes the store",
            lambda: tw.DataStreamProcessor().query("DELETE FROM stream_messages"),
        ),
    ]
    before = graph.retention_snapshot(IMU_Z)[0].latest_seq_source
    rows = []
    for what, attempt in attempts:
        try:
            attempt()
        except Exception as error:  # noqa: BLE001  (the point is to show each one)
            message = error.args[0] if error.args else ""
            rows.append((what, type(error).__name__, message))
        else:
            rows.append((what, "accepted", ""))
    table("attempts", ["attempt", "error", "message"], rows)
    after = graph.retention_snapshot(IMU_Z)[0].latest_seq_source
    print(f"\n  IMU latest sequence number before and after: {before} -> {after}")


def picture_path(text):
    if pathlib.Path(text).suffix.lower() not in diagram.FORMATS:
        raise argparse.ArgumentTypeError("the picture must be an .svg or .png file")
    return text


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python -m tarnwick",
        description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "--picture",
        metavar="PATH",
        default=PICTURE,
        type=picture_path,
        help="where to write the cell's picture, an .svg or .png file; its"
        " DOT text goes next to it (default: %(default)s)",
    )
    args = parser.parse_args(argv)
    print(f"tarnwick {tw.bridge_version()}: a robot cell on one data plane")
    graph = tw.Graph()
    from tarnwick.record._tour import start as start_recording

    recording = start_recording(graph)
    sensors(graph)
    binding = valve(graph)
    control(graph)
    box = gripper(graph)
    name, read_routes, request = LOOP
    picture(
        graph,
        args.picture,
        {
            "mailboxes": [box],
            "bindings": {"valve7": binding},
            "loops": {name: (read_routes, request)},
        },
    )
    telemetry()
    records()
    clocks()
    lock()
    refusals(graph)
    recording.report()
    return across()


def across():
    heading("across: a cell process and a console process, linked")
    try:
        import zenoh  # noqa: F401
    except ImportError:
        print("\n  skipped: the Zenoh client is not installed (pip install 'tarnwick[zenoh]')")
        return 0
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = str(s.getsockname()[1])
    demo = [sys.executable, "-m", "tarnwick.zenoh._demo"]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(tw.__file__).parents[1])]
        + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    )
    cell = subprocess.Popen([*demo, "cell", port], stdout=subprocess.PIPE, text=True, env=env)
    try:
        ready = cell.stdout.readline().strip()
        if ready != "ready":
            print(f"\n  the cell process did not start (exit code {cell.poll()})")
            return 1
        print(f"\n  cell process {cell.pid} listens on tcp/127.0.0.1:{port}")
        console = subprocess.run(
            [*demo, "console", port], capture_output=True, text=True, env=env, timeout=30
        )
        print(console.stdout, end="")
        if console.returncode != 0:
            print(f"\n  the console process failed ({console.returncode}):\n{console.stderr}")
            return 1
        print(
            "\n  try it on a running cell: python -m tarnwick.zenoh --connect "
            "tcp/127.0.0.1:PORT sql 'cell-*' 'SELECT count(*) FROM stream_messages'"
        )
        return 0
    finally:
        cell.terminate()
        try:
            cell.wait(5)
        except subprocess.TimeoutExpired:
            cell.kill()
            cell.wait(5)
        cell.stdout.close()


if __name__ == "__main__":
    try:
        raise SystemExit(main())
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly, as other tools do.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        raise SystemExit(1) from None
