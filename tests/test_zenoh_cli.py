"""`python -m tarnwick.zenoh` run as a user runs it, against a cell in a child process."""

import io
import os
import pty
import re
import socket
import subprocess
import sys
import time

import pytest

pytest.importorskip("zenoh")
from conftest import make_route  # noqa: E402
from zenoh_support import (  # noqa: E402
    PACKAGE_ROOT,
    PeerProcess,
    endpoint,
    free_port,
    listening_peer,
    wait_until,
)

from tarnwick.zenoh import route_key  # noqa: E402

IMU = make_route()
SETUP = """
imu = tw.RouteRef(tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, "imu"), "accel", "x",
                  tw.Variant.Payload, tw.SchemaRef("imu.accel", 1))
link = Link(session, link_id='cell-a')
g = tw.Graph()
link.export_route(g, imu)
p = tw.ProducerRef('imu-7', tw.ProducerKind.Device)
for i in range(4):
    g.emit(imu, b'v%d' % i, p)
g.connect(imu, g.mailbox('log'))
board = tw.PubSubRuntime()
for i in range(6):
    board.publish('temp', b'\\x01\\x02' if i == 5 else b't%d' % i, key='k%d' % i)
link.serve_graph(g)
link.serve_sql(board, time_limit=0.5)
start_pumping(link)
"""


@pytest.fixture(scope="module")
def cell():
    with listening_peer(SETUP) as child:
        yield child


def cli_env():
    return dict(
        os.environ,
        PYTHONPATH=os.pathsep.join(
            [PACKAGE_ROOT] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        ),
    )


def run(*args, timeout=30, connect=None):
    env = cli_env()
    command = [sys.executable, "-m", "tarnwick.zenoh", *args]
    if connect is not None:
        command += ["--connect", endpoint(connect), "--timeout", "3"]
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=env)


def lines(text):
    return [line.split() for line in text.splitlines()]


def test_peers_lists_the_cell_with_what_it_serves(cell):
    done = run("peers", connect=cell.port)
    assert done.returncode == 0, done.stderr
    row = next(line for line in done.stdout.splitlines() if line.startswith("cell-a "))
    assert route_key(IMU) in row and "tw/peer/cell-a/sql" in row
    assert "tw/peer/cell-a/graph/*" in row
    # the common options work before the command too
    before = run("--connect", endpoint(cell.port), "--timeout", "3", "peers")
    assert before.returncode == 0 and row in before.stdout.splitlines()


def test_routes_latest_and_replay(cell):
    done = run("routes", "cell-a", connect=cell.port)
    assert done.returncode == 0, done.stderr
    assert [IMU.display(), route_key(IMU)] in lines(done.stdout)
    for target in (route_key(IMU), IMU.display()):
        latest = run("latest", target, connect=cell.port)
        assert latest.returncode == 0, latest.stderr
        rows = [line for line in lines(latest.stdout) if line[:1] == ["cell-a"]]
        assert [r[:4] for r in rows] == [["cell-a", "4", "imu-7", "device"]]
        # the body comes from what the cell's link keeps of the route it exports
        assert rows[0][-1] == "v3"
    replay = run("replay", IMU.display(), "--peer", "cell-*", connect=cell.port)
    assert replay.returncode == 0, replay.stderr
    assert [line[1] for line in lines(replay.stdout) if line[:1] == ["cell-a"]] == [
        "1",
        "2",
        "3",
        "4",
    ]


WRITING = """
imu = tw.RouteRef(tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, "imu"), "accel", "x",
                  tw.Variant.Payload, tw.SchemaRef("imu.accel", 1))
link = Link(session, link_id='cell-w')
g = tw.Graph()
g.configure_retention(imu, "bounded_history", "memory", "rolling", "retain", 4)
link.export_route(g, imu)
link.serve_graph(g)
def write():
    p = tw.ProducerRef('imu-7', tw.ProducerKind.Device)
    while not link._closed:
        g.emit(imu, b'v', p)
        link.pump()
        time.sleep(0.004)
threading.Thread(target=write, daemon=True).start()
"""


def test_replay_of_a_route_written_meanwhile_shows_every_body():
    # The graph's answer and the bodies the link keeps are asked apart; a
    # write between them used to leave the oldest envelope without a body.
    with listening_peer(WRITING) as child:
        for _ in range(4):
            done = run("replay", IMU.display(), connect=child.port)
            assert done.returncode == 0, done.stderr
            rows = [line for line in lines(done.stdout) if line[:1] == ["cell-w"]]
            assert len(rows) == 4
            assert [r[-1] for r in rows] == ["v"] * 4, done.stdout
            seqs = [int(r[1]) for r in rows]
            assert seqs == list(range(seqs[0], seqs[0] + 4))


def test_sql_to_one_peer_and_to_a_pattern(cell):
    one = run(
        "sql",
        "cell-a",
        "SELECT message_key, payload FROM stream_messages WHERE offset >= :from ORDER BY offset",
        "--param",
        "from=4",
        connect=cell.port,
    )
    assert one.returncode == 0, one.stderr
    assert lines(one.stdout) == [
        ["message_key", "payload"],
        ["-----------", "--------"],
        ["k4", "t4"],
        ["k5", "0x", "01", "02"],
        ["(2", "rows)"],
    ]
    fleet = run("sql", "cell-*", "SELECT count(*) AS n FROM stream_messages", connect=cell.port)
    assert fleet.returncode == 0, fleet.stderr
    assert lines(fleet.stdout)[0] == ["peer", "n"] and ["cell-a", "6"] in lines(fleet.stdout)
    # a result column named peer is shown beside the peer's own
    named = run("sql", "cell-*", "SELECT 'mine' AS peer", connect=cell.port)
    assert named.returncode == 0, named.stderr
    assert lines(named.stdout)[0] == ["peer_", "peer"] and ["cell-a", "mine"] in lines(named.stdout)


def test_topology_as_table_and_dot(cell):
    done = run("topology", "cell-a", connect=cell.port)
    assert done.returncode == 0, done.stderr
    assert lines(done.stdout)[2] == [IMU.display(), "write.internal.log.mailbox.log.request.v1"]
    dot = run("topology", "cell-a", "--dot", connect=cell.port)
    assert dot.returncode == 0
    assert dot.stdout.startswith("digraph topology {")
    assert f'"{IMU.display()}" -> "write.internal.log.mailbox.log.request.v1";' in dot.stdout


def test_echo_prints_arriving_envelopes_and_stops_after_count(cell):
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    proc = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "tarnwick.zenoh",
            "echo",
            route_key(IMU),
            "--count",
            "3",
            "--connect",
            endpoint(cell.port),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        deadline = time.monotonic() + 15
        while proc.poll() is None and time.monotonic() < deadline:
            cell.call("for i in range(2): g.emit(imu, b'e%d' % i, p)")
            time.sleep(0.2)
        out, err = proc.communicate(timeout=5)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)
    assert proc.returncode == 0, err
    rows = lines(out)
    assert rows[0] == ["key", "seq", "producer", "bytes", "payload"] and len(rows) == 4
    assert all(r[0] == IMU.display() and r[2] == "imu-7" and r[3] == "2" for r in rows[1:])
    seqs = [int(r[1]) for r in rows[1:]]
    assert seqs == sorted(seqs) and seqs[0] > 4


@pytest.mark.parametrize(
    "args,code,message",
    [
        (
            ("sql", "cell-a", "DELETE FROM stream_messages"),
            1,
            "error: ValueError: stream processor SQL must be a SELECT or WITH query",
        ),
        (
            ("sql", "cell-a", "SELECT :a", "--param", "b=1"),
            1,
            "error: RuntimeError: stream SQL operation failed: Invalid parameter name: :b",
        ),
        # a peer nobody runs is not live, which is not the same as slow
        (("routes", "nobody"), 1, "error: peer 'nobody' is not live (none seen within 3 s)"),
        (("topology", "cell-b"), 1, "error: peer 'cell-b' is not live (none seen within 3 s)"),
        (
            ("replay", IMU.display(), "--peer", "cell-9"),
            1,
            "error: no live link matches 'cell-9' within 3 s",
        ),
        (("latest", "no.such.route"), 1, "error: no peer has a route shown as 'no.such.route'"),
        # a route the cell has, that holds no value yet
        (
            ("latest", "read.internal.log.mailbox.log.meta.v1"),
            1,
            "error: no peer has a value on read.internal.log.mailbox.log.meta.v1",
        ),
        (
            ("sql", "nobody-*", "SELECT 1"),
            1,
            "error: no live link matches 'nobody-*' within 3 s",
        ),
        # echo ends within --timeout when nothing comes
        (("echo", "tw/route/nothing"), 1, "error: nothing arrived on tw/route/nothing within 3 s"),
        (
            ("sql", "cell-a", "SELECT 1", "--param", "novalue"),
            2,
            "argument --param: expected NAME=VALUE, got 'novalue'",
        ),
        (("frobnicate",), 2, "invalid choice: 'frobnicate'"),
        (
            ("routes", "cell-*"),
            2,
            "argument PEER: one link id, not a pattern ('cell-*'); latest, replay and sql ask"
            " every matching peer",
        ),
        # a typo is a syntax error, not a write attempt, and nothing is sent
        *(
            (
                ("sql", peer, "SELEC 1"),
                2,
                "argument SQL: invalid SQL: Invalid expression / Unexpected token at line 1,"
                " column 7",
            )
            for peer in ("cell-a", "cell-*")
        ),
    ],
)
def test_failures_and_usage_errors_have_their_exit_codes(cell, args, code, message):
    done = run(*args, connect=cell.port)
    assert done.returncode == code, done.stderr
    if code == 1:
        # one line, and nothing on stdout: no empty table
        assert (done.stderr, done.stdout) == (message + "\n", "")
    else:
        assert message in done.stderr.splitlines()[-1]


def test_zenoh_errors_are_one_line_without_source_paths():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        done = run("--listen", endpoint(port), "peers")
    assert done.returncode == 1
    assert re.fullmatch(
        rf"error: Can not create a new TCP listener bound to tcp/127\.0\.0\.1:{port}: .*"
        r"Address already in use.*\n",
        done.stderr,
    )
    assert ".rs:" not in done.stderr


def test_without_the_zenoh_client_one_line_says_what_to_install(tmp_path):
    (tmp_path / "zenoh").mkdir()
    (tmp_path / "zenoh" / "__init__.py").write_text("raise ImportError('No module named zenoh')")
    env = cli_env()
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env["PYTHONPATH"]])
    done = subprocess.run(
        [sys.executable, "-m", "tarnwick.zenoh", "peers"],
        capture_output=True,
        text=True,
        timeout=30,
        env=env,
    )
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (
        "error: tarnwick.zenoh needs the Zenoh client: install the extra tarnwick[zenoh]"
        " (pip install 'tarnwick[zenoh]')\n"
    )


def test_on_a_terminal_a_waiting_line_says_what_it_waits_for(cell):
    controller, terminal = pty.openpty()
    try:
        done = subprocess.run(
            [sys.executable, "-m", "tarnwick.zenoh", "--connect", endpoint(cell.port)]
            + ["--timeout", "1", "routes", "nobody"],
            stdout=subprocess.PIPE,
            stderr=terminal,
            text=True,
            timeout=30,
            env=cli_env(),
        )
        os.close(terminal)
        terminal = None
        shown = b""
        while chunk := _read_or_none(controller):
            shown += chunk
    finally:
        if terminal is not None:
            os.close(terminal)
        os.close(controller)
    assert done.returncode == 1
    text = shown.decode()
    # each waiting line is written over and cleared before the error
    assert "\rwaiting for peer 'nobody' …\r\x1b[K" in text
    assert text.endswith("error: peer 'nobody' is not live (none seen within 1 s)\r\n")


def _read_or_none(fd):
    try:
        return os.read(fd, 4096)
    except OSError:  # the terminal's other end closed
        return None


def test_tables_fit_the_width_they_are_given():
    from tarnwick.zenoh import _cli

    out = io.StringIO()
    _cli.table(("route", "n"), [("read.raw.imu.accel.z.payload.v1", 1), ("x", b"\x01")], out, 20)
    assert out.getvalue().splitlines() == [
        "route          n",
        "-------------  -----",
        "read.raw.imu…  1",
        "x              0x 01",
    ]


def test_help_on_each_command_and_endpoints_required():
    for command in ("peers", "routes", "echo", "latest", "replay", "sql", "topology"):
        done = run(command, "--help")
        assert done.returncode == 0 and "--connect" in done.stdout and "Exit codes" in done.stdout
    done = run("peers")
    assert done.returncode == 2
    assert "give at least one --connect or --listen endpoint" in done.stderr


def accepting(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


@pytest.mark.parametrize(
    "args,shown",
    [
        (("routes", "cell-a"), IMU.display()),
        (("sql", "cell-a", "SELECT count(*) AS n FROM stream_messages"), "(1 row)"),
    ],
)
def test_a_listening_command_waits_for_the_peer_to_come(args, shown):
    port = free_port()
    cli = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "tarnwick.zenoh",
            "--listen",
            endpoint(port),
            "--timeout",
            "15",
            *args,
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=cli_env(),
    )
    try:
        wait_until(lambda: accepting(port), 15, "the command listening")
        cell = PeerProcess(f"connect={endpoint(port)}")
        try:
            cell.call(SETUP)
            out, err = cli.communicate(timeout=30)
        finally:
            cell.stop()
    finally:
        if cli.poll() is None:
            cli.kill()
            cli.communicate(timeout=5)
    assert cli.returncode == 0, err
    assert shown in out
