"""Draws a `Graph` as a Graphviz picture.

`to_dot` writes the DOT text, which needs nothing else; `render` turns it into an
SVG or PNG file with Graphviz's `dot` (Debian package `graphviz`)::

    from tarnwick import diagram
    diagram.render(graph, "cell.svg", mailboxes=[box], bindings={"valve7": binding})

Routes are grouped by owner; each shows its plane and layer. Connections come from
the graph's topology and mailboxes are found among its routes. A graph does not list
its write bindings, materialiser pairs or control loops, nor a mailbox's capacity, so
the caller passes what it registered: `Mailbox` handles, bindings by name,
(source, target) materialiser pairs, and loops by name as (read routes, request route).
Routes that share a display text (they differ in schema id only) get a node each,
named with the schema id; as the graph's topology names routes by display text, a
connection of such a route is drawn, dashed and marked "one of", to each of them.
A connection that `validate_graph` reports, its two routes of different schemas, is
drawn red and marked "schema mismatch". A legend tells what the colours, shapes and
line styles of the picture mean.
"""

from __future__ import annotations

import pathlib
import re
import shutil
import subprocess
from collections.abc import Iterable, Mapping, Sequence

import tarnwick as tw

__all__ = ["GraphvizMissing", "render", "to_dot"]

UNBOUNDED = 2**64 - 1
RENDER_TIMEOUT_S = 60
FORMATS = {".svg": "svg", ".png": "png"}
INSTALL_HINT = "install Graphviz (Debian: apt-get install graphviz)"
PLANE_COLOURS = {
    "read": "#dbeafe",
    "write": "#fde68a",
    "state": "#dcfce7",
    "query": "#ede9fe",
    "debug": "#e5e7eb",
}
MAILBOX_SCHEMAS = {"request": "MailboxIngress", "meta": "MailboxEgress"}
MISMATCH_COLOUR = "#dc2626"
_MISMATCH = re.compile(r"Schema mismatch: (.*) -> (.*)")
# What each line style means, for the legend.
LINE_STYLES = {
    "solid": "envelopes flow: connection, queue, deliver, request, desired, ticks",
    "dashed": "reported, effective, ack of a binding; a loop reads; one of routes shown alike",
    "dotted": "materialised into",
}


class GraphvizMissing(RuntimeError):
    """Graphviz's `dot` is not on the PATH."""


def to_dot(
    graph: tw.Graph,
    *,
    mailboxes: Iterable[tw.Mailbox] = (),
    bindings: Mapping[str, tw.WriteBinding] | None = None,
    materializers: Iterable[tuple[tw.RouteRef, tw.RouteRef]] = (),
    loops: Mapping[str, tuple[Sequence[tw.RouteRef], tw.RouteRef]] | None = None,
) -> str:
    """The graph as DOT text: routes by owner, mailboxes, connections and the parts given."""
    drawing = _Drawing(graph)
    handles = {box.name(): box for box in mailboxes}
    for name, (ingress, egress) in drawing.mailbox_routes().items():
        drawing.mailbox(name, ingress, egress, handles.get(name))
    mismatched = {
        (found.group(1), found.group(2))
        for finding in graph.validate_graph()
        if (found := _MISMATCH.fullmatch(finding))
    }
    for source, sink in graph.topology():
        drawing.connection(source, sink, (source, sink) in mismatched)
    for name, binding in sorted((bindings or {}).items(), key=_text_order):
        drawing.binding(name, binding)
    for source_route, target_route in materializers:
        drawing.edge(
            drawing.route_id(source_route),
            drawing.route_id(target_route),
            label="materialise",
            style="dotted",
        )
    for name, (read_routes, request) in sorted((loops or {}).items(), key=_text_order):
        drawing.loop(name, read_routes, request)
    return drawing.text()


def render(graph: tw.Graph, path: str | pathlib.Path, **parts: object) -> pathlib.Path:
    """Writes the picture to `path` (ending in .svg or .png) with Graphviz's `dot`."""
    target = pathlib.Path(path)
    picture_format = FORMATS.get(target.suffix.lower())
    if picture_format is None:
        raise ValueError("picture path must end in .svg or .png")
    dot = shutil.which("dot")
    if dot is None:
        raise GraphvizMissing(f"Graphviz's dot is not installed; {INSTALL_HINT}")
    text = to_dot(graph, **parts)  # type: ignore[arg-type]
    done = subprocess.run(
        [dot, f"-T{picture_format}", "-o", str(target)],
        input=text.encode(),
        capture_output=True,
        timeout=RENDER_TIMEOUT_S,
        check=False,
    )
    if done.returncode != 0:
        raise RuntimeError(f"dot failed: {done.stderr.decode(errors='replace').strip()}")
    return target


def _text_order(item: tuple[str, object]) -> bytes:
    return item[0].encode()


def _route_order(route: tw.RouteRef) -> tuple[bytes, bytes]:
    return route.display().encode(), route.schema.schema_id.encode()


def _shared(displays: Iterable[str]) -> set[str]:
    seen: set[str] = set()
    shared = set()
    for display in displays:
        if display in seen:
            shared.add(display)
        seen.add(display)
    return shared


def _quote(text: str) -> str:
    """A DOT quoted string whose label reading shows `text` as it is."""
    escaped = text.replace("\\", "\\\\").replace('"', '\\"')
    return '"' + escaped.replace("\r", "").replace("\n", "\\n") + '"'


def _attributes(**values: str) -> str:
    return ", ".join(f"{key}={_quote(value)}" for key, value in values.items())


class _Drawing:
    """Collects the nodes by owner cluster and the edges of one picture."""

    def __init__(self, graph: tw.Graph) -> None:
        self._graph = graph
        self._routes = sorted(graph.catalog(), key=_route_order)
        self._ids: dict[tw.RouteRef, str] = {}
        self._by_display: dict[str, list[str]] = {}
        self._shared_displays = _shared(route.display() for route in self._routes)
        self._clusters: dict[str, list[str]] = {}
        self._edges: list[tuple[str, str, dict[str, str]]] = []
        self._owners: dict[str, str] = {}
        self._styles: set[str] = set()
        self._mismatch = False
        self._planes: set[str] = set()
        self._shapes: dict[str, tuple[str, str]] = {}
        self._credit = {c.route_display: c for c in graph.credit_snapshot()}
        for route in self._routes:
            self.route_id(route)

    def route_id(self, route: tw.RouteRef) -> str:
        """The node of a route, added to its owner's cluster the first time."""
        known = self._ids.get(route)
        if known is not None:
            return known
        display = route.display()
        # Routes whose display texts are equal differ only in their schema id.
        node = (
            f"{display} [{route.schema.schema_id}]"
            if (display in self._shared_displays or display in self._by_display)
            else display
        )
        self._by_display.setdefault(display, []).append(node)
        self._ids[route] = node
        namespace = route.namespace
        label = (
            f"{route.family}.{route.stream}.{route.variant.value} v{route.schema.version}\n"
            f"{namespace.plane.value}.{namespace.layer.value}"
        )
        self._node(
            namespace.owner, node, label=label, fillcolor=PLANE_COLOURS[namespace.plane.value]
        )
        self._planes.add(namespace.plane.value)
        return node

    def connection(self, source: str, sink: str, mismatched: bool = False) -> None:
        """An edge of the topology, which names its two routes by display text."""
        pairs = [(s, t) for s in self._by_display[source] for t in self._by_display[sink]]
        marks = {"color": MISMATCH_COLOUR, "fontcolor": MISMATCH_COLOUR} if mismatched else {}
        label = "connection\nschema mismatch" if mismatched else "connection"
        for from_node, to_node in pairs:
            if len(pairs) == 1:
                self.edge(from_node, to_node, label=label, **marks)
            else:
                self.edge(from_node, to_node, label=f"one of\n{label}", style="dashed", **marks)

    def mailbox_routes(self) -> dict[str, tuple[tw.RouteRef, tw.RouteRef]]:
        """Mailbox name -> (ingress, egress), for the route pairs a mailbox owns."""
        ends: dict[str, dict[str, tw.RouteRef]] = {}
        for route in self._routes:
            variant = route.variant.value
            if (
                route.family == "mailbox"
                and route.stream == route.namespace.owner
                and route.namespace.layer.value == "internal"
                and route.schema.schema_id == MAILBOX_SCHEMAS.get(variant)
                and route.schema.version == 1
                and self._credit[route.display()].available != UNBOUNDED
            ):
                ends.setdefault(route.stream, {})[variant] = route
        return {
            name: (pair["request"], pair["meta"]) for name, pair in ends.items() if len(pair) == 2
        }

    def mailbox(
        self, name: str, ingress: tw.RouteRef, egress: tw.RouteRef, handle: tw.Mailbox | None
    ) -> None:
        credit = self._credit[ingress.display()]
        if handle is not None:
            depth = handle.depth()
            queue = f"capacity {depth + handle.available_credit()} · depth {depth}"
        else:
            queue = f"credit {credit.available} · largest depth {credit.largest_queue_depth}"
        node = f"mailbox {name}"
        self._node(
            name,
            node,
            label=f"mailbox {name}\n{queue}\n"
            f"dropped {credit.dropped_messages} · blocked {credit.blocked_senders}",
            shape="cylinder",
            style="filled",
            fillcolor="#fee2e2",
        )
        self._shapes["mailbox"] = ("cylinder", "#fee2e2")
        self.edge(self.route_id(ingress), node, label="queue")
        self.edge(node, self.route_id(egress), label="deliver")

    def binding(self, name: str, binding: tw.WriteBinding) -> None:
        request = binding.request
        node = f"binding {name}"
        self._node(
            request.namespace.owner,
            node,
            label=f"write binding\n{name}",
            shape="diamond",
            style="filled",
            fillcolor="#fef3c7",
        )
        self._shapes["write binding"] = ("diamond", "#fef3c7")
        self.edge(self.route_id(request), node, label="request")
        self.edge(node, self.route_id(binding.desired), label="desired")
        roles = [("reported", binding.reported), ("effective", binding.effective)]
        if binding.ack is not None:
            roles.append(("ack", binding.ack))
        for role, route in roles:
            self.edge(node, self.route_id(route), label=role, style="dashed")

    def loop(self, name: str, read_routes: Sequence[tw.RouteRef], request: tw.RouteRef) -> None:
        latest = self._graph.latest(request)
        ticked = (
            latest is not None
            and latest.producer.producer_id == name
            and latest.producer.kind == tw.ProducerKind.ControlLoop
        )
        epoch = f"epoch {latest.control_epoch}" if ticked and latest else "not ticked"
        node = f"control loop {name}"
        self._node(
            request.namespace.owner,
            node,
            label=f"control loop\n{name}\n{epoch}",
            shape="hexagon",
            style="filled",
            fillcolor="#e0e7ff",
        )
        self._shapes["control loop"] = ("hexagon", "#e0e7ff")
        for route in read_routes:
            self.edge(self.route_id(route), node, label="reads", style="dashed")
        self.edge(node, self.route_id(request), label="ticks")

    def edge(self, source: str, sink: str, **attributes: str) -> None:
        self._edges.append((source, sink, attributes))
        self._styles.add(attributes.get("style", "solid"))
        self._mismatch = self._mismatch or "color" in attributes

    def _node(self, owner: str, node: str, **attributes: str) -> None:
        line = f"    {_quote(node)} [{_attributes(**attributes)}];"
        self._clusters.setdefault(owner, []).append(line)
        self._owners[node] = owner

    def text(self) -> str:
        lines = [
            "digraph tarnwick {",
            '  graph [rankdir="LR", fontname="Helvetica", fontsize="11"];',
            '  node [fontname="Helvetica", fontsize="10", shape="box", style="rounded,filled"];',
            '  edge [fontname="Helvetica", fontsize="9"];',
        ]
        for index, owner in enumerate(sorted(self._clusters, key=str.encode)):
            lines.append(f"  subgraph cluster_{index} {{")
            lines.append(f'    label={_quote(owner)}; style="rounded"; color="#9ca3af";')
            lines.extend(self._clusters[owner])
            lines.append("  }")
        lines.extend(self._legend())
        for source, sink, attributes in self._edges:
            if "label" in attributes and self._owners[source] != self._owners[sink]:
                # A label laid out between two owners' boxes may land on a box's
                # border; an external label is placed after the layout, clear of them.
                attributes = {"xlabel" if k == "label" else k: v for k, v in attributes.items()}
            extra = f" [{_attributes(**attributes)}]" if attributes else ""
            lines.append(f"  {_quote(source)} -> {_quote(sink)}{extra};")
        lines.append("}")
        return "\n".join(lines) + "\n"

    def _legend(self) -> list[str]:
        """A box of what the picture uses: route colours by plane, the other
        shapes, and the line styles, each named."""
        if not self._planes and not self._shapes and not self._styles:
            return []
        rows = [
            f'<tr><td bgcolor="{PLANE_COLOURS[plane]}" border="1">route</td>'
            f'<td align="left">plane {plane}</td></tr>'
            for plane in PLANE_COLOURS
            if plane in self._planes
        ]
        rows += [
            f'<tr><td bgcolor="{colour}" border="1">{shape}</td><td align="left">{what}</td></tr>'
            for what, (shape, colour) in self._shapes.items()
        ]
        rows += [
            f'<tr><td>{style} line</td><td align="left">{LINE_STYLES[style]}</td></tr>'
            for style in LINE_STYLES
            if style in self._styles
        ]
        if self._mismatch:
            rows.append(
                f'<tr><td><font color="{MISMATCH_COLOUR}">red line</font></td>'
                '<td align="left">validate_graph: schema mismatch</td></tr>'
            )
        table = "".join(rows)
        return [
            "  subgraph cluster_legend {",
            '    label="legend"; style="rounded"; color="#9ca3af";',
            '    "legend" [shape="plaintext", style="", label=<<table border="0"'
            f' cellborder="0" cellspacing="2">{table}</table>>];',
            "  }",
        ]
