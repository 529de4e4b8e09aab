"""The sections of the tour (`python -m tarnwick`), each printing what one part did."""

from __future__ import annotations

import datetime
import json
import os
import pathlib
import socket
import struct
import tempfile
import textwrap
import threading

import tarnwick as tw
from tarnwick import _cell, diagram, show
from tarnwick._cell import IMU_Z, VALVE

# Every line the tour prints fits a terminal of this many columns.
WIDTH = 100
UNBOUNDED = 2**64 - 1


def table(title, headers, rows):
    rows = [[str(c) for c in row] for row in rows]
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(headers)]
    print()
    say(title, indent="", hang="  ")
    print("  " + "  ".join(h.ljust(w) for h, w in zip(headers, widths, strict=True)).rstrip())
    print("  " + "  ".join("-" * w for w in widths))
    for row in rows:
        print("  " + "  ".join(c.ljust(w) for c, w in zip(row, widths, strict=True)).rstrip())


def heading(text):
    print(f"\n== {text} " + "=" * max(0, 72 - len(text)))


def say(text, indent="  ", hang=None):
    """A paragraph wrapped to the tour's width; long words (routes) are never split."""
    print(
        textwrap.fill(
            text,
            WIDTH,
            initial_indent=indent,
            subsequent_indent=indent if hang is None else hang,
            break_long_words=False,
            break_on_hyphens=False,
        )
    )


def sensors(cell):
    heading("sensors: retention and replay")
    _cell.fill_sensors(cell)
    graph = cell.graph
    print()
    say(
        "Each write is sealed into an envelope numbered by its route (seq). The epoch is the"
        " control epoch the writer was in: a counter of control cycles that lets a reader tell"
        " values of one cycle from the next. A taint is a mark an envelope carries, a"
        " domain and a value and who set it: a write given an epoch is marked"
        " scheduling:SCHED_READY."
    )
    table(
        f"replay of {IMU_Z.display()} (history of {_cell.IMU_HISTORY} after"
        f" {len(_cell.IMU_SAMPLES)} samples)",
        ["seq", "epoch", "payload id", "g"],
        [
            (
                e.seq_source,
                e.control_epoch,
                e.payload_id,
                show.payload(graph.payload_by_id(e.payload_id), decode=_cell.IMU_FORMAT),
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
    print()
    [latest] = graph.replay(IMU_Z)[-1:]
    say("The latest envelope, every field (tarnwick.show.record):")
    print(textwrap.indent(show.record(latest, graph=graph, decode=_cell.DECODE), "    "))


def valve(cell):
    heading("valve: a write binding mirrors requests")
    written = _cell.bind_valve(cell)
    graph = cell.graph
    roles = {r: role for role, r in VALVE.items()}
    print()
    say(
        "The valve's routes are write.<layer>.valve7.position.main.<role>.v3. A request is"
        " mirrored onto the desired route by the reconciler, which names the request route as"
        " its producer; the firmware answers on the reported route."
    )
    table(
        "one request, and the envelopes it produced",
        ["role", "seq", "producer", "kind", "payload"],
        [
            (
                roles[e.route],
                e.seq_source,
                e.producer.producer_id,
                e.producer.kind.value,
                show.payload(graph.payload_by_id(e.payload_id)),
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
                show.payload(graph.payload_by_id(latest.payload_id))
                if (latest := graph.latest(r))
                else "-",
            )
            for role, r in VALVE.items()
        ],
    )


def control(cell):
    heading("control: a loop ticking epochs")
    ticks = _cell.tick_loop(cell)
    rows = []
    for tick in ticks:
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
    print()
    say(
        f"The loop {_cell.LOOP_NAME} reads the IMU and the valve's reported route and writes"
        " the valve's request. Each tick opens the next epoch and is marked"
        " scheduling:SCHED_GATED: it is held back by its schedule. A guard is the condition it"
        " waits for before it may run: here, not before the next epoch."
    )
    table(
        "ticks (each is the request route's latest; not routed, not audited)",
        ["seq", "epoch", "payload id", "taint", "tainted by", "guards"],
        rows,
    )


def gripper(cell):
    heading("gripper: a mailbox with an overflow policy")
    box = _cell.fill_mailbox(cell)
    graph = cell.graph
    commands = ", ".join(c.decode() for c in _cell.COMMANDS)
    print()
    say(
        "Nobody listens to the mailbox yet; when it is full, drop_oldest drops its oldest"
        " command to take the new one."
    )
    table(
        f"five commands ({commands}) into a mailbox of three",
        ["depth", "dropped", "delivered", "credit"],
        [(box.depth(), box.dropped_messages(), box.delivered_messages(), box.available_credit())],
    )
    _cell.connect(cell)
    table(
        "connected to the gripper: the backlog is delivered in order",
        ["seq", "route", "payload"],
        [
            (e.seq_source, e.route.display(), show.payload(graph.payload_by_id(e.payload_id)))
            for e in graph.replay(_cell.GRIPPER)
        ],
    )
    print()
    say(
        "A mailbox owns two routes: its ingress, a request route that writers write to, and"
        " its egress, the meta variant (a route that carries the mailbox's own deliveries"
        " rather than a device's values), which is connected to the consumer. Credit is how"
        " many more envelopes a route takes before its overflow policy acts; its class is"
        " control for the write plane's routes and default for the others."
    )
    table(
        "credit",
        ["route", "class", "available", "blocked", "dropped", "max queue"],
        [
            (
                c.route_display,
                c.credit_class,
                "unbounded" if c.available == UNBOUNDED else c.available,
                c.blocked_senders,
                c.dropped_messages,
                c.largest_queue_depth,
            )
            for c in graph.credit_snapshot()
        ],
    )
    table("topology", ["source", "sink"], graph.topology())
    print("\nvalidate_graph (each connection whose two routes have different schemas)")
    for finding in graph.validate_graph():
        say(finding, hang="    ")
    say(
        "Both are expected: a mailbox's egress carries its own schema, whatever its consumer"
        " reads, and the filtered IMU consumer reads under a schema of its own on purpose. The"
        " picture marks them."
    )


def picture(cell, path):
    """The DOT text and picture of the cell; False if they could not be written."""
    heading("picture: the cell's graph, drawn")
    graph = cell.graph
    parts = cell.parts()
    path = pathlib.Path(path)
    dot_path = path.with_suffix(".dot")
    try:
        dot_path.write_text(diagram.to_dot(graph, **parts))
    except OSError as e:
        print(f"\n  error: cannot write the DOT text to {dot_path}: {e.strerror}")
        return False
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
    except RuntimeError as e:
        print(f"  no picture: {e}")
        return False
    else:
        print(f"  picture of the cell: {path}")
    return True


def telemetry():
    heading("telemetry: pub/sub into SQL, FlatBuffers decoded into columns")
    runtime = _cell.telemetry()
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
    print()
    say("The latest of each topic, as tarnwick.show.line renders it (the pad decodes joints):")
    for topic in ("arm/joints", "cell/status"):
        say(show.line(runtime.latest(topic), decode={"joints": _cell.JOINTS}, width=WIDTH - 4))
    # One histogram record per publish and metric; their topic attribute tells them apart.
    totals = {}
    for m in runtime.observability_metrics():
        key = (m.name, json.loads(m.attributes_json).get("topic", ""), m.unit)
        count, total = totals.get(key, (0, 0.0))
        totals[key] = (count + m.count, total + m.sum)
    table(
        "the runtime's own publish metrics, summed by name and topic attribute",
        ["name", "topic", "unit", "count", "sum"],
        [(*key, count, total) for key, (count, total) in totals.items()],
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


def refusals(cell):
    heading("refusals: bad input gets an exact error and changes nothing")
    graph = cell.graph
    route = _cell.route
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
        ("a second mailbox of the same name", lambda: graph.mailbox(_cell.MAILBOX)),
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
    print("\nattempts, and the error each gets")
    for what, attempt in attempts:
        try:
            attempt()
        except Exception as error:  # noqa: BLE001  (the point is to show each one)
            message = error.args[0] if error.args else ""
            print(f"  {what}\n    {type(error).__name__}: {message}")
        else:
            print(f"  {what}\n    accepted")
    after = graph.retention_snapshot(IMU_Z)[0].latest_seq_source
    print(f"\n  IMU latest sequence number before and after: {before} -> {after}")
