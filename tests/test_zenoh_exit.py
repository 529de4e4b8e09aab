"""Processes with links end as Python processes do: by themselves when the
script ends, with KeyboardInterrupt on Ctrl-C, whatever the link was doing."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

zenoh = pytest.importorskip("zenoh")
from zenoh_support import PACKAGE_ROOT, endpoint, free_port  # noqa: E402

from tarnwick.zenoh import Link  # noqa: E402

# Every child: a graph, an exporting link that listens and an importing
# link that connects to it, in one process; then what `STATE` says.
SCRIPT = """
import sys, time
import tarnwick as tw
from tarnwick.zenoh import Link

state, port = sys.argv[1], int(sys.argv[2])
r = tw.RouteRef(tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, "exit"), "f", "s",
                tw.Variant.Payload, tw.SchemaRef("s", 1))
out_graph, in_graph = tw.Graph(), tw.Graph()
cell = Link(listen=[f"tcp/127.0.0.1:{port}"], link_id="cell")
cell.export_route(out_graph, r)
reader = Link(connect=[f"tcp/127.0.0.1:{port}"], link_id="reader")
reader.import_route(in_graph, r)
while not in_graph.replay(r):
    out_graph.emit(r, b"x")
    cell.pump()
    reader.pump(timeout=0.1)
if state in ("serve", "read", "read-end"):
    for i in range(3000):
        out_graph.emit(tw.RouteRef(r.namespace, "many", f"s{i}", tw.Variant.Payload,
                                   tw.SchemaRef("s", 1)), b"x")
    cell.serve_graph(out_graph)
print("ready", flush=True)
if state == "export":
    while True:
        out_graph.emit(r, b"x")
        cell.pump()
        time.sleep(0.001)
elif state == "wait":
    while True:
        reader.pump(timeout=30)
elif state == "serve":
    while True:
        cell.pump()
elif state == "read":
    while True:  # graph reads are answered while the loop does not pump
        time.sleep(0.01)
elif state == "read-end":
    while cell._reads.server.answered < 3:  # then ends with the next reads in flight
        time.sleep(0.01)
print("end", flush=True)
"""


def start(state, port):
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(SCRIPT), state, str(port)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
    )
    # Unbuffered: what the child prints after "ready" stays in the pipe.
    line = b""
    deadline = time.monotonic() + 30
    while not line.endswith(b"\n") and time.monotonic() < deadline:
        byte = os.read(child.stdout.fileno(), 1)
        if not byte:
            break
        line += byte
    if line != b"ready\n":
        child.kill()
        pytest.fail(f"the child did not start: {child.communicate()[1].decode()}")
    return child


def finish(child, timeout=30):
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail(f"the child did not end within {timeout} s")
    return child.returncode, out.decode(), err.decode()


class Asker:
    """Graph reads sent to the child's cell without a pause, from a thread,
    so that some are being answered whenever the child ends."""

    def __init__(self, port):
        self.port = port
        self.asking = threading.Event()
        self.stop = threading.Event()
        self.asked = []
        self.thread = threading.Thread(target=self._ask)
        self.thread.start()
        assert self.asking.wait(30)

    def _ask(self):
        with Link(connect=[endpoint(self.port)], link_id="asker") as asker:
            remote = asker.remote("cell", timeout=2)
            while not self.stop.is_set():
                try:
                    self.asked.append(len(remote.catalog()))
                except (TimeoutError, RuntimeError):
                    pass
                self.asking.set()

    def close(self):
        self.stop.set()
        self.thread.join(30)


@pytest.mark.parametrize("state", ["end", "read-end"])
def test_a_script_with_open_links_ends_by_itself(state):
    # The links were never closed, the exporter's history answerer and the
    # reader's wait helpers were started, graph reads may be in flight: the
    # process still ends, normally.
    port = free_port()
    child = start(state, port)
    asker = Asker(port) if state == "read-end" else None
    try:
        code, out, err = finish(child)
    finally:
        if asker is not None:
            asker.close()
    assert (code, out, err) == (0, "end\n", "")
    if asker is not None:
        assert 3001 in asker.asked


@pytest.mark.parametrize("state", ["export", "wait", "serve", "read"])
def test_ctrl_c_ends_a_process_with_keyboard_interrupt_whatever_its_link_does(state):
    port = free_port()
    child = start(state, port)
    # Queries that keep the cell answering when the signal comes.
    asker = Asker(port) if state in ("serve", "read") else None
    if asker is None:
        time.sleep(0.3)
    try:
        child.send_signal(signal.SIGINT)
        code, _, err = finish(child)
    finally:
        if asker is not None:
            asker.close()
    assert code == -signal.SIGINT, err
    assert err.rstrip().endswith("KeyboardInterrupt") and "FATAL" not in err, err
    if asker is not None:
        assert 3001 in asker.asked
