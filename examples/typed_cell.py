"""A typed client of tarnwick: checked with `mypy --strict` against the stubs."""

from __future__ import annotations

import struct
from collections.abc import Sequence

import tarnwick as tw


def imu_route(stream: str) -> tw.RouteRef:
    namespace = tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, "imu")
    return tw.RouteRef(namespace, "accel", stream, tw.Variant.Payload, tw.SchemaRef("imu.accel", 1))


def record_samples(graph: tw.Graph, route: tw.RouteRef, samples: Sequence[float]) -> list[int]:
    port: tw.WritablePort = graph.writable_port(route)
    return [
        port.write(struct.pack("<d", g), control_epoch=i).seq_source for i, g in enumerate(samples)
    ]


def replayed_values(graph: tw.Graph, route: tw.RouteRef) -> list[float]:
    values: list[float] = []
    for envelope in graph.replay(route):
        body: bytes | None = graph.payload_by_id(envelope.payload_id)
        if body is not None:
            values.append(struct.unpack("<d", body)[0])
    return values


def gripper_backlog(graph: tw.Graph, consumer: tw.RouteRef) -> tuple[int, int]:
    box: tw.Mailbox = graph.mailbox(
        "gripper", tw.MailboxDescriptor(2, overflow_policy="drop_oldest")
    )
    for command in (b"open", b"close", b"rotate"):
        graph.emit(box.ingress, command)
    connected: bool = graph.connect(box, consumer)
    assert connected
    credit: list[tw.CreditSnapshot] = graph.credit_snapshot()
    return box.delivered_messages(), sum(c.dropped_messages for c in credit)


def latest_status(runtime: tw.PubSubRuntime, topic: str) -> str | None:
    record: tw.DataStreamRecord | None = runtime.latest(topic)
    return None if record is None else record.payload.decode()


def warmest_calibration(clock: tw.CalibratedClock) -> float | None:
    temperatures = [s.temperature_c for s in clock.samples if s.temperature_c is not None]
    return max(temperatures, default=None)


def overflowing_cycles(obs: tw.ObservabilityRuntime, durations_ms: Sequence[float]) -> int:
    obs.set_buckets([1.0, 5.0])
    records: list[tw.MetricHistogramRecord] = [
        obs.record_histogram("cycle.duration", d, unit="ms") for d in durations_ms
    ]
    return sum(1 for r in records if r.bucket_counts_json.endswith(",1]"))


def main() -> int:
    graph = tw.Graph()
    z = imu_route("z")
    graph.configure_retention(z, "bounded_history", "memory", "rolling", "retain", 2)
    seqs = record_samples(graph, z, [9.79, 9.81, 9.80])
    snapshot: tw.RetentionSnapshot = graph.retention_snapshot(z)[0]
    ns = tw.NamespaceRef(tw.Plane.Write, tw.Layer.Logical, "gripper")
    consumer = tw.RouteRef(ns, "command", "main", tw.Variant.Request, tw.SchemaRef("cmd", 1))
    delivered, routes = gripper_backlog(graph, consumer)
    runtime = tw.PubSubRuntime(name="typed")
    runtime.publish("cell/status", b"running", event_time=1)
    rows: list[dict[str, object]] = runtime.query(
        "SELECT count(*) AS n FROM stream_messages WHERE event_time >= :t", {"t": 0}
    )
    lease: tw.TarnwickLockLease
    with tw.TarnwickLock("typed-example").take(owner="typed") as lease:
        owner: str = lease.owner
    clock = tw.CalibratedClock(
        [
            tw.ClockCalibrationSample(0, 5, 19.0),
            tw.ClockCalibrationSample(10, 15, 21.5),
            tw.ClockCalibrationSample(20, 25),
        ]
    )
    overflowing = overflowing_cycles(tw.ObservabilityRuntime(), [0.4, 3.0, 7.5])
    print(
        seqs,
        replayed_values(graph, z),
        snapshot.replay_count,
        delivered,
        routes,
        latest_status(runtime, "cell/status"),
        rows[0]["n"],
        owner,
        warmest_calibration(clock),
        overflowing,
    )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
