"""Graphs drawn as Graphviz DOT text and, with Graphviz's dot, as pictures."""

import html
import pathlib
import re
import shutil
import xml.etree.ElementTree as ET

import pytest

import tarnwick as tw
from tarnwick import diagram

needs_dot = pytest.mark.skipif(
    shutil.which("dot") is None, reason="Graphviz's dot is not installed (Debian: graphviz)"
)


def route(plane, layer, owner, family, stream, variant, schema="s", version=1):
    return tw.RouteRef(
        tw.NamespaceRef(plane, layer, owner), family, stream, variant, tw.SchemaRef(schema, version)
    )


def grip(layer, variant, owner="grip"):
    return route(tw.Plane.Write, layer, owner, "jaw", "main", variant)


def small_graph():
    """One of each part: a connection, a materialiser, a mailbox holding two writes, a
    binding, a loop ticked twice, and an owner whose text needs quoting."""
    graph = tw.Graph()
    elbow = route(tw.Plane.Read, tw.Layer.Raw, "arm", "joint", "elbow", tw.Variant.Payload)
    smooth = route(tw.Plane.Read, tw.Layer.Logical, "arm", "joint", "elbow", tw.Variant.Payload)
    graph.connect(elbow, smooth)
    logged = route(tw.Plane.State, tw.Layer.Bulk, "arm", "joint", "elbow", tw.Variant.State)
    graph.register_materialize_bytes(elbow, logged)
    box = graph.mailbox("cmd", tw.MailboxDescriptor(2, overflow_policy="drop_newest"))
    for command in [b"a", b"b", b"c"]:
        graph.emit(box.ingress, command)
    binding = tw.WriteBinding(
        grip(tw.Layer.Logical, tw.Variant.Request),
        grip(tw.Layer.Shadow, tw.Variant.Desired),
        grip(tw.Layer.Shadow, tw.Variant.Reported),
        grip(tw.Layer.Shadow, tw.Variant.Effective),
    )
    graph.register_binding("jaw", binding)
    graph.install(tw.ControlLoop("pid", [elbow], binding.request))
    graph.tick_control_loop("pid")
    graph.tick_control_loop("pid")
    graph.register_port(
        route(tw.Plane.Debug, tw.Layer.Ephemeral, 'say "hi"\\', "x", "y", tw.Variant.Event)
    )
    return graph, {
        "mailboxes": [box],
        "bindings": {"jaw": binding},
        "materializers": [(elbow, logged)],
        "loops": {"pid": ([elbow], binding.request)},
    }


SMALL_DOT = r"""digraph tarnwick {
  graph [rankdir="LR", fontname="Helvetica", fontsize="11"];
  node [fontname="Helvetica", fontsize="10", shape="box", style="rounded,filled"];
  edge [fontname="Helvetica", fontsize="9"];
  subgraph cluster_0 {
    label="arm"; style="rounded"; color="#9ca3af";
    "read.logical.arm.joint.elbow.payload.v1" [label="joint.elbow.payload v1\nread.logical", fillcolor="#dbeafe"];
    "read.raw.arm.joint.elbow.payload.v1" [label="joint.elbow.payload v1\nread.raw", fillcolor="#dbeafe"];
    "state.bulk.arm.joint.elbow.state.v1" [label="joint.elbow.state v1\nstate.bulk", fillcolor="#dcfce7"];
  }
  subgraph cluster_1 {
    label="cmd"; style="rounded"; color="#9ca3af";
    "read.internal.cmd.mailbox.cmd.meta.v1" [label="mailbox.cmd.meta v1\nread.internal", fillcolor="#dbeafe"];
    "write.internal.cmd.mailbox.cmd.request.v1" [label="mailbox.cmd.request v1\nwrite.internal", fillcolor="#fde68a"];
    "mailbox cmd" [label="mailbox cmd\ncapacity 2 · depth 2\ndropped 1 · blocked 0", shape="cylinder", style="filled", fillcolor="#fee2e2"];
  }
  subgraph cluster_2 {
    label="grip"; style="rounded"; color="#9ca3af";
    "write.logical.grip.jaw.main.request.v1" [label="jaw.main.request v1\nwrite.logical", fillcolor="#fde68a"];
    "write.shadow.grip.jaw.main.desired.v1" [label="jaw.main.desired v1\nwrite.shadow", fillcolor="#fde68a"];
    "write.shadow.grip.jaw.main.effective.v1" [label="jaw.main.effective v1\nwrite.shadow", fillcolor="#fde68a"];
    "write.shadow.grip.jaw.main.reported.v1" [label="jaw.main.reported v1\nwrite.shadow", fillcolor="#fde68a"];
    "binding jaw" [label="write binding\njaw", shape="diamond", style="filled", fillcolor="#fef3c7"];
    "control loop pid" [label="control loop\npid\nepoch 2", shape="hexagon", style="filled", fillcolor="#e0e7ff"];
  }
  subgraph cluster_3 {
    label="say \"hi\"\\"; style="rounded"; color="#9ca3af";
    "debug.ephemeral.say \"hi\"\\.x.y.event.v1" [label="x.y.event v1\ndebug.ephemeral", fillcolor="#e5e7eb"];
  }
  subgraph cluster_legend {
    label="legend"; style="rounded"; color="#9ca3af";
    "legend" [shape="plaintext", style="", label=<<table border="0" cellborder="0" cellspacing="2"><tr><td bgcolor="#dbeafe" border="1">route</td><td align="left">plane read</td></tr><tr><td bgcolor="#fde68a" border="1">route</td><td align="left">plane write</td></tr><tr><td bgcolor="#dcfce7" border="1">route</td><td align="left">plane state</td></tr><tr><td bgcolor="#e5e7eb" border="1">route</td><td align="left">plane debug</td></tr><tr><td bgcolor="#fee2e2" border="1">cylinder</td><td align="left">mailbox</td></tr><tr><td bgcolor="#fef3c7" border="1">diamond</td><td align="left">write binding</td></tr><tr><td bgcolor="#e0e7ff" border="1">hexagon</td><td align="left">control loop</td></tr><tr><td>solid line</td><td align="left">envelopes flow: connection, queue, deliver, request, desired, ticks</td></tr><tr><td>dashed line</td><td align="left">reported, effective, ack of a binding; a loop reads; one of routes shown alike</td></tr><tr><td>dotted line</td><td align="left">materialised into</td></tr></table>>];
  }
  "write.internal.cmd.mailbox.cmd.request.v1" -> "mailbox cmd" [label="queue"];
  "mailbox cmd" -> "read.internal.cmd.mailbox.cmd.meta.v1" [label="deliver"];
  "read.raw.arm.joint.elbow.payload.v1" -> "read.logical.arm.joint.elbow.payload.v1" [label="connection"];
  "write.logical.grip.jaw.main.request.v1" -> "binding jaw" [label="request"];
  "binding jaw" -> "write.shadow.grip.jaw.main.desired.v1" [label="desired"];
  "binding jaw" -> "write.shadow.grip.jaw.main.reported.v1" [label="reported", style="dashed"];
  "binding jaw" -> "write.shadow.grip.jaw.main.effective.v1" [label="effective", style="dashed"];
  "read.raw.arm.joint.elbow.payload.v1" -> "state.bulk.arm.joint.elbow.state.v1" [label="materialise", style="dotted"];
  "read.raw.arm.joint.elbow.payload.v1" -> "control loop pid" [xlabel="reads", style="dashed"];
  "control loop pid" -> "write.logical.grip.jaw.main.request.v1" [label="ticks"];
}
"""


def test_a_small_graph_as_dot_text():
    graph, parts = small_graph()
    assert diagram.to_dot(graph, **parts) == SMALL_DOT


def test_parts_the_graph_alone_tells():
    graph = tw.Graph()
    graph.mailbox("cmd", tw.MailboxDescriptor(4))
    graph.emit(graph.mailbox("q", tw.MailboxDescriptor(1)).ingress, b"x")
    # Routes shaped like a mailbox's, registered without one, are plain routes.
    for variant, plane, schema in [
        (tw.Variant.Request, tw.Plane.Write, "MailboxIngress"),
        (tw.Variant.Meta, tw.Plane.Read, "MailboxEgress"),
    ]:
        graph.register_port(
            route(plane, tw.Layer.Internal, "fake", "mailbox", "fake", variant, schema)
        )
    # Two routes whose display texts are equal differ in their schema id.
    twin = route(tw.Plane.Read, tw.Layer.Raw, "arm", "joint", "elbow", tw.Variant.Payload, "b")
    graph.connect(
        route(tw.Plane.Read, tw.Layer.Raw, "arm", "joint", "elbow", tw.Variant.Payload, "a"), twin
    )
    request = grip(tw.Layer.Logical, tw.Variant.Request)
    dot = diagram.to_dot(graph, loops={"idle": ([], request)})
    labels = re.findall(r'^    "([^"]*)" \[label="([^"]*)"', dot, flags=re.M)
    nodes = dict(labels)
    assert nodes["mailbox cmd"] == r"mailbox cmd\ncredit 4 · largest depth 0\ndropped 0 · blocked 0"
    assert nodes["mailbox q"] == r"mailbox q\ncredit 0 · largest depth 1\ndropped 0 · blocked 0"
    assert "mailbox fake" not in nodes
    assert nodes["control loop idle"] == r"control loop\nidle\nnot ticked"
    # A loop's request route that the graph never registered is drawn all the same.
    assert request.display() in nodes
    elbow = "read.raw.arm.joint.elbow.payload.v1"
    assert {f"{elbow} [a]", f"{elbow} [b]"} <= nodes.keys()
    assert elbow not in nodes
    # The topology names both ends by that text: each pair it may be is drawn, marked.
    # Their schemas differ, so validate_graph reports the connection: each pair is red.
    assert [line for line in dot.splitlines() if line.startswith(f'  "{elbow}')] == [
        f'  "{elbow} [{s}]" -> "{elbow} [{t}]" [label="one of\\nconnection\\nschema mismatch",'
        ' style="dashed", color="#dc2626", fontcolor="#dc2626"];'
        for s, t in ["aa", "ab", "ba", "bb"]
    ]


def larger_graph():
    graph = tw.Graph()
    owners = ["arm", "base", "camera", "conveyor", "gripper"]
    routes = {}
    for owner in owners:
        for layer in [tw.Layer.Raw, tw.Layer.Logical]:
            for stream in ["a", "b", "c"]:
                routes[owner, layer.value, stream] = r = route(
                    tw.Plane.Read, layer, owner, "sample", stream, tw.Variant.Payload
                )
                graph.register_port(r)
        for stream in ["a", "b", "c"]:
            graph.connect(routes[owner, "raw", stream], routes[owner, "logical", stream])
    boxes = []
    for i, owner in enumerate(owners):
        box = graph.mailbox(f"{owner}-commands", tw.MailboxDescriptor(4 + i))
        graph.emit(box.ingress, b"go")
        graph.connect(box, grip(tw.Layer.Logical, tw.Variant.Request, owner))
        boxes.append(box)
    bindings = {}
    for owner in owners:
        bindings[owner] = graph.register_binding(
            owner,
            tw.WriteBinding(
                grip(tw.Layer.Logical, tw.Variant.Request, owner),
                grip(tw.Layer.Shadow, tw.Variant.Desired, owner),
                grip(tw.Layer.Shadow, tw.Variant.Reported, owner),
                grip(tw.Layer.Shadow, tw.Variant.Effective, owner),
                grip(tw.Layer.Shadow, tw.Variant.Ack, owner),
            ),
        )
    target = route(tw.Plane.State, tw.Layer.Bulk, "recorder", "sample", "all", tw.Variant.State)
    materializers = [(routes["arm", "raw", "a"], target), (routes["camera", "raw", "b"], target)]
    for source, sink in materializers:
        graph.register_materialize_bytes(source, sink)
    loops = {
        f"{owner}-pid": ([routes[owner, "logical", "a"]], bindings[owner].request)
        for owner in owners
    }
    for name, (_, request) in loops.items():
        graph.install(tw.ControlLoop(name, [], request))
        graph.tick_control_loop(name)
    return graph, {
        "mailboxes": boxes,
        "bindings": bindings,
        "materializers": materializers,
        "loops": loops,
    }


@needs_dot
def test_a_larger_graph_renders_as_svg_holding_every_route(tmp_path):
    graph, parts = larger_graph()
    picture = diagram.render(graph, tmp_path / "cell.svg", **parts)
    assert picture == tmp_path / "cell.svg"
    svg = ET.parse(picture).getroot()
    titles = {html.unescape(t.text or "") for t in svg.iter("{http://www.w3.org/2000/svg}title")}
    routes = {r.display() for r in graph.catalog()}
    assert len(routes) == 5 * (6 + 2 + 5) + 1
    assert routes <= titles
    edges = {t for t in titles if "->" in t}
    assert {f"{s}->{t}" for s, t in graph.topology()} <= edges
    texts = " ".join(t.text or "" for t in svg.iter("{http://www.w3.org/2000/svg}text"))
    for word in [
        "mailbox gripper-commands",
        "capacity 8 · depth 0",
        "write binding",
        "control loop",
        "epoch 1",
        "materialise",
    ]:
        assert word in texts


@needs_dot
def test_a_png_too(tmp_path):
    graph, parts = small_graph()
    picture = diagram.render(graph, tmp_path / "cell.PNG", **parts)
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_render_refusals(tmp_path, monkeypatch):
    graph, _ = small_graph()
    with pytest.raises(ValueError, match=r"^picture path must end in \.svg or \.png$"):
        diagram.render(graph, tmp_path / "cell.pdf")
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(
        diagram.GraphvizMissing,
        match=r"^Graphviz's dot is not installed; "
        r"install Graphviz \(Debian: apt-get install graphviz\)$",
    ):
        diagram.render(graph, tmp_path / "cell.svg")
    assert list(pathlib.Path(tmp_path).iterdir()) == []


def legend_rows(dot):
    [legend] = re.findall(r'^    "legend" \[.*label=<(.*)>\];$', dot, flags=re.M)
    return [
        [re.sub(r"<[^>]*>", "", cell) for cell in re.findall(r"<td[^>]*>(.*?)</td>", row)]
        for row in re.findall(r"<tr>(.*?)</tr>", legend)
    ]


def test_the_legend_names_what_the_picture_uses_and_findings_are_marked():
    graph = tw.Graph()
    raw = route(tw.Plane.Read, tw.Layer.Raw, "arm", "joint", "elbow", tw.Variant.Payload)
    smooth = route(tw.Plane.Read, tw.Layer.Logical, "arm", "joint", "elbow", tw.Variant.Payload)
    other = route(tw.Plane.Read, tw.Layer.Logical, "arm", "joint", "x", tw.Variant.Payload, "t")
    graph.connect(raw, smooth)
    graph.connect(raw, other)
    assert graph.validate_graph() == [f"Schema mismatch: {raw.display()} -> {other.display()}"]
    dot = diagram.to_dot(graph)
    edges = [line for line in dot.splitlines() if " -> " in line]
    assert edges == [
        f'  "{raw.display()}" -> "{smooth.display()}" [label="connection"];',
        f'  "{raw.display()}" -> "{other.display()}" [label="connection\\nschema mismatch",'
        ' color="#dc2626", fontcolor="#dc2626"];',
    ]
    # only what is drawn: one plane, no mailbox, binding or loop, one line style
    assert legend_rows(dot) == [
        ["route", "plane read"],
        ["solid line", "envelopes flow: connection, queue, deliver, request, desired, ticks"],
        ["red line", "validate_graph: schema mismatch"],
    ]
    assert "legend" not in diagram.to_dot(tw.Graph())


def test_labels_of_edges_between_owners_are_placed_clear_of_their_boxes():
    graph, parts = small_graph()
    dot = diagram.to_dot(graph, **parts)
    # the loop lives with its request route's owner (grip); what it reads is arm's
    assert '"read.raw.arm.joint.elbow.payload.v1" -> "control loop pid" [xlabel="reads"' in dot
    assert '"binding jaw" -> "write.shadow.grip.jaw.main.desired.v1" [label="desired"]' in dot
