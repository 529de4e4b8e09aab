"""The small robot cell that the tour walks through and the demo cell process runs.

Each step changes the graph and prints nothing, so that the tour can show what
each one did while the demo builds the same cell with `build`.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

import tarnwick as tw


def route(plane, layer, owner, family, stream, variant, schema_id, version=1):
    namespace = tw.NamespaceRef(plane, layer, owner)
    return tw.RouteRef(namespace, family, stream, variant, tw.SchemaRef(schema_id, version))


IMU_Z = route(tw.Plane.Read, tw.Layer.Raw, "imu", "accel", "z", tw.Variant.Payload, "imu.accel")
# The IMU's samples are little-endian doubles, in g.
IMU_FORMAT = "<d"
IMU_HISTORY = 4
IMU_SAMPLES = [9.78, 9.80, 9.83, 9.79, 9.81, 9.80]
IMU_PRODUCER = tw.ProducerRef("imu-1", tw.ProducerKind.Device)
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
OPERATOR = tw.ProducerRef("operator-console", tw.ProducerKind.Application)
FIRMWARE = tw.ProducerRef("valve7-fw", tw.ProducerKind.Device)
GRIPPER = route(
    tw.Plane.Write,
    tw.Layer.Logical,
    "gripper",
    "command",
    "main",
    tw.Variant.Request,
    "gripper.cmd",
)
MAILBOX = "gripper"
MAILBOX_CAPACITY = 3
COMMANDS = [b"open", b"close", b"rotate 90", b"close", b"open"]
# A consumer that reads the IMU under another schema, so that validate_graph has a
# finding to show.
IMU_CONSUMER = route(
    tw.Plane.Read,
    tw.Layer.Logical,
    "imu",
    "accel",
    "filtered",
    tw.Variant.Payload,
    "imu.accel.filtered",
)
LOOP_NAME = "valve7-pid"
LOOP_READS = [IMU_Z, VALVE["reported"]]
LOOP_TICKS = 3
# How tarnwick.show reads payloads of the cell's schemas.
DECODE = {"imu.accel": IMU_FORMAT}

JOINTS = tw.FlatBufferTable(
    "JointSample",
    [
        tw.FlatBufferField("joint", 0, "string"),
        tw.FlatBufferField("angle_deg", 1, "float32"),
        tw.FlatBufferField("torque_nm", 2, "float64"),
    ],
)
JOINT_SAMPLES = [
    ("shoulder", 12.5, 3.1),
    ("elbow", 47.0, 1.9),
    ("shoulder", 13.0, 3.4),
    ("wrist", -5.5, 0.4),
    ("elbow", 48.5, 2.2),
    ("shoulder", 13.5, 3.6),
]


@dataclass
class Cell:
    graph: tw.Graph = field(default_factory=tw.Graph)
    binding: tw.WriteBinding | None = None
    box: tw.Mailbox | None = None

    def parts(self) -> dict:
        """What tarnwick.diagram needs beyond the graph."""
        return {
            "mailboxes": [self.box] if self.box is not None else [],
            "bindings": {"valve7": self.binding} if self.binding is not None else {},
            "loops": {LOOP_NAME: (LOOP_READS, VALVE["request"])},
        }


def imu_sample(g: float) -> bytes:
    return struct.pack(IMU_FORMAT, g)


def fill_sensors(cell: Cell) -> None:
    cell.graph.configure_retention(
        IMU_Z, "bounded_history", "memory", "rolling", "retain", IMU_HISTORY
    )
    imu = cell.graph.writable_port(IMU_Z)
    for epoch, g in enumerate(IMU_SAMPLES):
        imu.write(imu_sample(g), control_epoch=epoch, producer=IMU_PRODUCER)


def bind_valve(cell: Cell) -> list[tw.ClosedEnvelope]:
    """Registers the valve's binding, sends it one request and the firmware's
    report; returns the envelopes the request produced."""
    cell.binding = tw.WriteBinding(
        VALVE["request"], VALVE["desired"], VALVE["reported"], VALVE["effective"], VALVE["ack"]
    )
    cell.graph.register_binding("valve7", cell.binding)
    written = cell.graph.emit(VALVE["request"], b"open 40%", OPERATOR, 1)
    cell.graph.emit(VALVE["reported"], b"open 38%", FIRMWARE)
    return written


def tick_loop(cell: Cell) -> list[tw.ClosedEnvelope]:
    cell.graph.install(tw.ControlLoop(LOOP_NAME, LOOP_READS, VALVE["request"]))
    return [cell.graph.tick_control_loop(LOOP_NAME) for _ in range(LOOP_TICKS)]


def fill_mailbox(cell: Cell) -> tw.Mailbox:
    descriptor = tw.MailboxDescriptor(MAILBOX_CAPACITY, overflow_policy="drop_oldest")
    cell.box = cell.graph.mailbox(MAILBOX, descriptor)
    for command in COMMANDS:
        cell.graph.emit(cell.box.ingress, command)
    return cell.box


def connect(cell: Cell) -> None:
    cell.graph.connect(cell.box, GRIPPER)
    cell.graph.connect(IMU_Z, IMU_CONSUMER)


def joint_sample(joint: str, angle_deg: float, torque_nm: float) -> bytes:
    import flatbuffers

    builder = flatbuffers.Builder(64)
    name = builder.CreateString(joint)
    builder.StartObject(3)
    builder.PrependUOffsetTRelativeSlot(0, name, 0)
    builder.PrependFloat32Slot(1, angle_deg, 0.0)
    builder.PrependFloat64Slot(2, torque_nm, 0.0)
    builder.Finish(builder.EndObject())
    return bytes(builder.Output())


def telemetry() -> tw.PubSubRuntime:
    """The cell's stream store: joint samples through the "joints" pad, and a status."""
    runtime = tw.PubSubRuntime(name="cell")
    runtime.register_flatbuffer_pad("joints", JOINTS)
    for t, (joint, angle, torque) in enumerate(JOINT_SAMPLES, start=1):
        runtime.publish(
            "arm/joints",
            joint_sample(joint, angle, torque),
            pad_name="joints",
            event_time=1_000 * t,
            key=joint,
        )
    runtime.publish("cell/status", b"running", event_time=6_500)
    return runtime


def build() -> Cell:
    """The whole cell, as the tour leaves it."""
    cell = Cell()
    fill_sensors(cell)
    bind_valve(cell)
    tick_loop(cell)
    fill_mailbox(cell)
    connect(cell)
    return cell
