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
if state == "serve":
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


def test_a_script_with_open_links_ends_by_itself():
    # The links were never closed, the exporter's history answerer and the
    # reader's wait helpers were started: the process still ends, normally.
    child = start("end", free_port())
    code, out, err = finish(child)
    assert (code, out, err) == (0, "end\n", "")


@pytest.mark.parametrize("state", ["export", "wait", "serve"])
def test_ctrl_c_ends_a_process_with_keyboard_interrupt_whatever_its_link_does(state):
    port = free_port()
    child = start(state, port)
    asking = threading.Event()
    stop = threading.Event()
    asked = []

    def ask():
        # Queries that keep the cell's pump answering when the signal comes.
        with Link(connect=[endpoint(port)], link_id="asker") as asker:
            remote = asker.remote("cell", timeout=2)
            while not stop.is_set():
                try:
                    asked.append(len(remote.catalog()))
                except (TimeoutError, RuntimeError):
                    pass
                asking.set()

    helper = None
    if state == "serve":
        helper = threading.Thread(target=ask)
        helper.start()
        assert asking.wait(30)
    else:
        time.sleep(0.3)
    try:
        child.send_signal(signal.SIGINT)
        code, _, err = finish(child)
    finally:
        stop.set()
        if helper is not None:
            helper.join(30)
    assert code == -signal.SIGINT, err
    assert err.rstrip().endswith("KeyboardInterrupt") and "FATAL" not in err, err
    if state == "serve":
        assert 3001 in asked
