"""Secured links: a cell in a child process listens over mutual TLS with
permissions by identity; consoles with certificates of its CA, of another
CA, or none, try what its permissions allow and what they do not, from
Python, from raw Zenoh sessions and from the command line."""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import threading
import time

import pytest

zenoh = pytest.importorskip("zenoh")
pytest.importorskip("cryptography", reason="the certificates are made with cryptography")
from zenoh_support import (  # noqa: E402
    HERE,
    PACKAGE_ROOT,
    PeerProcess,
    endpoint,
    free_port,
    route,
    wait_until,
)

import tarnwick as tw  # noqa: E402
from tarnwick.zenoh import Grant, Link, _security, peer_config  # noqa: E402
from tarnwick.zenoh._link import HISTORY_TIMEOUT_S  # noqa: E402
from tarnwick.zenoh.certs import make_certificates  # noqa: E402

REQUEST = route("valve", plane=tw.Plane.Write, layer=tw.Layer.Logical, variant=tw.Variant.Request)
TELEMETRY = route("imu")
SECRET = route("recipe")

CELL = """
import json
from tarnwick.zenoh import Grant
from tarnwick.zenoh._keys import route_key
d = {pki!r}
req = tw.RouteRef(tw.NamespaceRef(tw.Plane.Write, tw.Layer.Logical, 'valve'), 'accel', 'x',
                  tw.Variant.Request, tw.SchemaRef('s', 1))
tel = tw.RouteRef(tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, 'imu'), 'accel', 'x',
                  tw.Variant.Payload, tw.SchemaRef('s', 1))
secret = tw.RouteRef(tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, 'recipe'), 'accel', 'x',
                     tw.Variant.Payload, tw.SchemaRef('s', 1))
g = tw.Graph()
bus = tw.InMemoryPubSub()
board = tw.PubSubRuntime()
board.publish('temp', b'21.5')
link = Link(listen=[{listen!r}], link_id='cell-1', tls_ca=d + '/ca.pem',
            tls_cert=d + '/cell.pem', tls_key=d + '/cell.key',
            permissions={{
                'console': Grant(put=[req, 'tw/topic/cmd'], receive=['tw/**'], graph=True,
                                 sql=True),
                'viewer': Grant(receive=[tel, 'tw/topic/temp'], graph=['catalog']),
            }})
link.import_route(g, req)
link.import_topic(bus, 'cmd')
link.export_route(g, tel)
link.export_route(g, secret)
out = tw.InMemoryPubSub()
link.export_topic(out, 'recipe')
link.export_topic(out, 'temp')
link.serve_graph(g)
link.serve_sql(board)
start_pumping(link)
"""


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    root = tmp_path_factory.mktemp("pki")
    make_certificates(root / "ours", ["cell", "console", "viewer", "intruder"])
    make_certificates(root / "theirs", ["console"])
    return root


@pytest.fixture(scope="module")
def cell(pki):
    port = free_port()
    child = PeerProcess(endpoint(free_port()))
    try:
        child.call(CELL.format(pki=str(pki / "ours"), listen=f"tls/127.0.0.1:{port}"), timeout=20)
    except BaseException:
        child.stop()
        raise
    child.endpoint = f"tls/127.0.0.1:{port}"
    yield child
    child.stop()


def tls(pki, name, where="ours"):
    d = pki / where
    return {"tls_ca": d / "ca.pem", "tls_cert": d / f"{name}.pem", "tls_key": d / f"{name}.key"}


def console(cell, pki, name, where="ours"):
    return Link(connect=[cell.endpoint], link_id=f"{name}-{where}", **tls(pki, name, where))


def raw_session(cell, pki, name, where="ours"):
    """A bare Zenoh session with a certificate: what an attacker holds."""
    config = peer_config(connect=[cell.endpoint])
    d = pki / where
    config.insert_json5(
        "transport/link/tls",
        json.dumps(
            {
                "root_ca_certificate": str(d / "ca.pem"),
                "enable_mtls": True,
                "connect_certificate": str(d / f"{name}.pem"),
                "connect_private_key": str(d / f"{name}.key"),
            }
        ),
    )
    return zenoh.open(config)


def cell_stats(cell):
    return cell.call("result = link.statistics()")


def cell_latest(cell, expression):
    return cell.call(
        f"e = {expression}\nresult = None if e is None else g.payload_by_id(e.payload_id).decode()"
    )


# ---- who gets in -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "how",
    [
        "a certificate of another CA",
        "no certificate",
        "plain TCP on the TLS port",
    ],
)
def test_only_holders_of_a_certificate_of_the_cell_ca_are_connected(cell, pki, how):
    if how == "a certificate of another CA":
        link = console(cell, pki, "console", "theirs")
    elif how == "no certificate":
        d = pki / "ours"
        link = Link(connect=[cell.endpoint], tls_ca=d / "ca.pem", mutual_tls=False)
    else:
        link = Link(connect=["tcp/" + cell.endpoint.removeprefix("tls/")])
    try:
        time.sleep(1.5)  # a TLS handshake takes about a second here
        assert list(link.session.info.peers_zid()) == []
        with pytest.raises(TimeoutError):
            link.remote("cell-1", timeout=0.3).catalog()
    finally:
        link.close()


def test_a_certificate_of_the_ca_whose_name_has_no_grant_gets_nothing(cell, pki):
    # Zenoh's access control drops all it sends and everything it would
    # receive: the cell never hears of it, so nothing is counted either.
    before = cell_stats(cell)
    session = raw_session(cell, pki, "intruder")
    try:
        wait_until(lambda: list(session.info.peers_zid()), 5, "intruder connected")
        seen = session.declare_subscriber(
            "tw/**", zenoh.handlers.FifoChannel(64), allowed_origin=zenoh.Locality.REMOTE
        )
        tokens = session.liveliness().get("tw/**", timeout=1.0)
        assert [r for r in tokens if r.ok is not None] == []
        key = "tw/route/write/logical/valve/accel/x/request/s/v1"
        session.put(key, b"open 100%")
        for suffix in ("/as/intruder", "/as/console", ""):
            replies = session.get("tw/peer/cell-1/sql" + suffix, payload=b"{}", timeout=0.5)
            assert list(replies) == []
        cell.call("g.emit(tel, b'reading')")
        time.sleep(0.5)
        assert seen.try_recv() is None
        assert cell_latest(cell, "g.latest(req)") is None
        assert cell_stats(cell)["refused_permission"] == before["refused_permission"]
    finally:
        session.close()


# ---- what a named identity may do ----------------------------------------------------


@pytest.fixture(scope="module")
def viewer(cell, pki):
    link = console(cell, pki, "viewer")
    wait_until(lambda: "cell-1" in link.peers(), 10, "viewer sees the cell")
    yield link
    link.close()


def test_a_put_the_identity_may_not_make_writes_nothing_and_is_counted(cell, viewer):
    graph, bus = tw.Graph(), tw.InMemoryPubSub()
    viewer.export_route(graph, REQUEST)
    viewer.export_topic(bus, "cmd")
    cell.call("logs_before = len(link.observability.logs())")
    before = cell_stats(cell)["refused_permission"]
    graph.emit(REQUEST, b"open 100%")
    bus.publish("cmd", b"stop")
    wait_until(
        lambda: cell_stats(cell)["refused_permission"] == before + 2,
        10,
        "two refusals",
        pump=[viewer],
    )
    assert cell_latest(cell, "g.latest(req)") is None
    assert cell.call("result = bus.latest() is None")
    logs = cell.call(
        "result = [[x.severity_text, x.logger_name, x.body, json.loads(x.attributes_json)]"
        " for x in link.observability.logs()[logs_before:]]"
    )
    assert [(severity, logger) for severity, logger, _, _ in logs] == [
        ("WARN", "tarnwick.zenoh")
    ] * 2
    bodies = sorted(body for _, _, body, _ in logs)
    assert bodies == [
        "sample refused: identity 'viewer' may not put into "
        "tw/route/write/logical/valve/accel/x/request/s/v1",
        "sample refused: identity 'viewer' may not put into tw/topic/cmd",
    ]
    assert {attributes["reason"] for *_, attributes in logs} == {"refused_permission"}


def emitted_until(cell, link, graph, emit, route):
    """Emits in the cell until `route` arrives here: until then, the
    cell may not have heard of this side's subscription yet."""
    before = graph.latest(route)

    def arrived():
        cell.call(emit)
        return graph.latest(route) is not before and graph.latest(route) is not None

    wait_until(arrived, 10, f"{route.display()} arrives", pump=[link])


def test_a_named_identity_receives_only_what_it_may(cell, viewer):
    graph, bus = tw.Graph(), tw.InMemoryPubSub()
    # Declared first, the secrets' subscriptions reach the cell first.
    viewer.import_route(graph, SECRET)
    viewer.import_topic(bus, "recipe")
    viewer.import_route(graph, TELEMETRY)
    viewer.import_topic(bus, "temp")
    emit = (
        "g.emit(secret, b's')\nout.publish('recipe', b's')\n"
        "g.emit(tel, b'r')\nout.publish('temp', b'r')\nlink.pump()"
    )
    emitted_until(cell, viewer, graph, emit, TELEMETRY)
    wait_until(lambda: bus.latest("temp") is not None, 10, "a temperature", pump=[viewer])
    seq, offset = graph.latest(TELEMETRY).seq_source, bus.latest("temp").offset
    cell.call(emit)
    wait_until(lambda: graph.latest(TELEMETRY).seq_source > seq, 10, "telemetry", pump=[viewer])
    wait_until(lambda: bus.latest("temp").offset > offset, 10, "a temperature", pump=[viewer])
    # Sent before what it may receive on the same connection, the secrets never came.
    assert graph.latest(SECRET) is None
    assert bus.latest("recipe") is None
    # Nor does the cell's history of the route, which a new import asks for.
    late = tw.Graph()
    viewer.import_route(late, SECRET)
    viewer.import_route(late, TELEMETRY)
    wait_until(lambda: late.latest(TELEMETRY) is not None, 10, "history", pump=[viewer])
    deadline = time.monotonic() + HISTORY_TIMEOUT_S + 0.5
    while time.monotonic() < deadline:
        viewer.pump(timeout=0.1)
    assert late.latest(SECRET) is None


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda r: r.topology(), "identity 'viewer' may not call topology on this link"),
        (lambda r: r.latest(TELEMETRY), "identity 'viewer' may not call latest on this link"),
        (lambda r: r.query("SELECT 1 AS one"), "identity 'viewer' may not run SQL on this link"),
    ],
    ids=["topology", "latest", "sql"],
)
def test_a_query_the_identity_may_not_make_is_refused(viewer, call, message):
    with pytest.raises(PermissionError) as raised:
        call(viewer.remote("cell-1", timeout=5))
    assert str(raised.value) == message


def test_a_fleet_query_reports_the_refusal_by_peer(viewer):
    answer = viewer.fleet("cell-*", timeout=5).query("SELECT 1 AS one")
    assert answer.answers == {}
    assert [(p, type(e), str(e)) for p, e in answer.failures.items()] == [
        ("cell-1", PermissionError, "identity 'viewer' may not run SQL on this link")
    ]


def test_a_permitted_console_does_all_of_it(cell, pki, viewer):
    link = console(cell, pki, "console")
    try:
        wait_until(lambda: "cell-1" in link.peers(), 10, "console sees the cell")
        graph, bus = tw.Graph(), tw.InMemoryPubSub()
        link.export_route(graph, REQUEST)
        link.export_topic(bus, "cmd")
        link.import_route(graph, SECRET)
        graph.emit(REQUEST, b"open 40%")
        bus.publish("cmd", b"stop")
        wait_until(
            lambda: cell_latest(cell, "g.latest(req)") == "open 40%", 30, "request", pump=[link]
        )
        # The topic is a sample of its own: it may come a pump after the route.
        wait_until(
            lambda: (
                cell.call("m = bus.latest()\nresult = m and bytes(m.payload).decode()") == "stop"
            ),
            30,
            "command",
            pump=[link],
        )
        emitted_until(cell, link, graph, "g.emit(secret, b'the recipe')", SECRET)
        remote = link.remote("cell-1", timeout=5)
        assert remote.query("SELECT count(*) AS n FROM stream_messages") == [{"n": 1}]
        # What this test wrote into the cell, whatever other tests wrote before it.
        catalog = remote.catalog()
        assert SECRET in catalog and REQUEST in catalog
        assert remote.topology() == cell.call("result = [list(e) for e in g.topology()]")
    finally:
        link.close()


# ---- the command line ------------------------------------------------------------------


def run_cli(*args, timeout=30):
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    return subprocess.run(
        [sys.executable, "-m", "tarnwick.zenoh", *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )


def cli_tls(pki, name):
    d = pki / "ours"
    return ["--tls-ca", str(d / "ca.pem"), "--tls-cert", str(d / f"{name}.pem"),
            "--tls-key", str(d / f"{name}.key")]  # fmt: skip


def test_the_command_line_queries_as_its_certificate_allows(cell, pki):
    sql = "SELECT topic, count(*) AS n FROM stream_messages GROUP BY topic"
    allowed = run_cli("--connect", cell.endpoint, *cli_tls(pki, "console"), "sql", "cell-1", sql)
    assert allowed.returncode == 0, allowed.stderr
    assert allowed.stdout.splitlines()[2:] == ["temp   1", "(1 row)"]
    refused = run_cli("--connect", cell.endpoint, *cli_tls(pki, "viewer"), "sql", "cell-1", sql)
    assert refused.returncode == 1
    assert refused.stderr == (
        "error: PermissionError: identity 'viewer' may not run SQL on this link\n"
    )


def test_the_command_line_explains_a_missing_certificate_file(pki, tmp_path):
    d = pki / "ours"
    run = run_cli(
        "--connect", "tls/127.0.0.1:9", "--tls-ca", str(d / "ca.pem"),
        "--tls-cert", str(tmp_path / "nope.pem"), "--tls-key", str(d / "console.key"), "peers",
    )  # fmt: skip
    assert run.returncode == 2
    assert run.stderr == f"error: tls_cert {str(tmp_path / 'nope.pem')!r} does not exist\n"


# ---- arguments ----------------------------------------------------------------------------


def test_bad_security_arguments_are_refused_before_anything_opens(pki, tmp_path):
    d = pki / "ours"
    ca, cert, key = d / "ca.pem", d / "cell.pem", d / "cell.key"
    (tmp_path / "notes.txt").write_text("hello\n")
    cases = [
        (dict(listen=["tls/127.0.0.1:9"], tls_ca=ca), ValueError,
         "a link that listens on a tls/ endpoint needs tls_cert and tls_key"),
        (dict(connect=["tls/127.0.0.1:9"], tls_cert=cert, tls_key=key), ValueError,
         "TLS needs tls_ca, the CA certificate file that signs the peers'"),
        (dict(connect=["tls/127.0.0.1:9"], tls_ca=ca, tls_cert=cert), ValueError,
         "tls_cert and tls_key go together: give both or neither"),
        (dict(connect=["tls/127.0.0.1:9"], tls_ca=ca), ValueError,
         "mutual TLS needs this link's own tls_cert and tls_key "
         "(or mutual_tls=False to connect without one)"),
        (dict(connect=["tcp/127.0.0.1:9"], tls_ca=ca), ValueError,
         "tls_ca is given but no endpoint uses TLS: use tls/HOST:PORT endpoints"),
        (dict(connect=["tls/127.0.0.1:9"], tls_ca=tmp_path / "ca.pem", tls_cert=cert,
              tls_key=key), FileNotFoundError,
         f"tls_ca {str(tmp_path / 'ca.pem')!r} does not exist"),
        (dict(connect=["tls/127.0.0.1:9"], tls_ca=tmp_path, tls_cert=cert, tls_key=key),
         IsADirectoryError, f"tls_ca {str(tmp_path)!r} is a directory, not a file"),
        (dict(connect=["tls/127.0.0.1:9"], tls_ca=ca, tls_cert=cert,
              tls_key=tmp_path / "notes.txt"), ValueError,
         f"tls_key {str(tmp_path / 'notes.txt')!r} holds no PEM private key"),
        (dict(connect=["tls/127.0.0.1:9"], tls_ca=ca, tls_cert=key, tls_key=key), ValueError,
         f"tls_cert {str(key)!r} holds no PEM certificate"),
        (dict(connect=["tcp/127.0.0.1:9"], user="alice"), ValueError,
         "user and password go together: give both or neither"),
        (dict(listen=["tcp/127.0.0.1:9"], permissions={"console": Grant(sql=True)}), ValueError,
         "permissions need peers that prove who they are: use mutual TLS "
         "(tls_ca, tls_cert, tls_key) or a users_file"),
        (dict(listen=["tls/127.0.0.1:9"], tls_ca=ca, tls_cert=cert, tls_key=key,
              permissions={"console": Grant(graph=["drop_everything"])}), ValueError,
         "permissions['console']: unknown graph call 'drop_everything' (one of latest, replay, "
         "catalog, describe_route, topology, credit_snapshot, validate_graph)"),
        (dict(listen=["tls/127.0.0.1:9"], tls_ca=ca, tls_cert=cert, tls_key=key,
              permissions={"console": Grant(put=["other/**"])}), ValueError,
         "permissions['console'].put: 'other/**' is not under the link's prefix 'tw'"),
        (dict(listen=["tls/127.0.0.1:9"], tls_ca=ca, tls_cert=cert, tls_key=key,
              permissions={"console": {"sql": True}}), TypeError,
         "permissions['console'] must be a Grant, not dict"),
        (dict(session=object(), permissions={"console": Grant(sql=True)}), ValueError,
         "TLS, user and permission settings need endpoints: a session you pass keeps its "
         "own configuration"),
    ]  # fmt: skip
    for arguments, kind, message in cases:
        with pytest.raises(kind) as raised:
            Link(**arguments)
        assert str(raised.value) == message


@pytest.mark.parametrize(
    "listen,users_file,warned",
    [
        (["tcp/10.1.2.3:7447"], False, "tcp/10.1.2.3:7447"),
        (["tcp/0.0.0.0:7447", "tcp/127.0.0.1:7448"], False, "tcp/0.0.0.0:7447"),
        (["tcp/[::]:7447"], False, "tcp/[::]:7447"),
        (["tcp/127.0.0.1:7447", "tcp/[::1]:7448", "tcp/localhost:7449"], False, None),
        (["tcp/10.1.2.3:7447"], True, None),
    ],
)
def test_plain_tcp_beyond_loopback_is_called_open(tmp_path, listen, users_file, warned):
    users = tmp_path / "users.txt"
    users.write_text("alice:secret\n")
    security = _security.Security(
        "tw", listen, [], session_given=False, users_file=users if users_file else None
    )
    expected = (
        None
        if warned is None
        else f"link listens on plain TCP at {warned}: anyone who reaches it may write and query"
    )
    assert security.open_warning == expected


# ---- user names and passwords ------------------------------------------------------------


def test_a_wrong_password_cannot_connect(tmp_path):
    users = tmp_path / "users.txt"
    users.write_text("alice:secret\n")
    port = free_port()
    cell = Link(listen=[endpoint(port)], users_file=users, link_id="cell")
    links = []
    try:
        for user, password in (("alice", "wrong"), ("bob", "secret"), ("alice", "secret")):
            links.append(Link(connect=[endpoint(port)], user=user, password=password))
        wait_until(lambda: list(links[2].session.info.peers_zid()), 5, "alice connected")
        time.sleep(0.5)
        assert [bool(list(x.session.info.peers_zid())) for x in links] == [False, False, True]
    finally:
        for x in [*links, cell]:
            x.close()


def test_permissions_by_user_name(tmp_path):
    users = tmp_path / "users.txt"
    users.write_text("alice:a\nbob:b\n")
    store = tw.PubSubRuntime()
    store.publish("t", b"x")
    port = free_port()
    cell = Link(
        listen=[endpoint(port)],
        users_file=users,
        link_id="cell",
        permissions={"alice": Grant(sql=True), "bob": Grant(graph=True)},
    )
    cell.serve_sql(store)
    graph = tw.Graph()
    graph.emit(TELEMETRY, b"t", None, 7)
    cell.serve_graph(graph)
    stop = threading.Event()
    pumping = threading.Thread(
        target=lambda: [cell.pump(timeout=0.05) for _ in iter(stop.is_set, True)]
    )
    links = []
    try:
        for user, password in (("alice", "a"), ("bob", "b")):
            links.append(Link(connect=[endpoint(port)], user=user, password=password))
            wait_until(lambda: "cell" in links[-1].peers(), 10, f"{user} sees the cell")
        # graph reads are answered while nothing pumps the cell, and judged as on a pump
        latest = links[1].remote("cell", timeout=5).latest(TELEMETRY)
        assert (latest.payload_id, latest.seq_source) == (
            graph.latest(TELEMETRY).payload_id,
            graph.latest(TELEMETRY).seq_source,
        )
        with pytest.raises(
            PermissionError, match="^identity 'alice' may not call latest on this link$"
        ):
            links[0].remote("cell", timeout=5).latest(TELEMETRY)
        pumping.start()
        sql = "SELECT count(*) AS n FROM stream_messages"
        assert links[0].remote("cell", timeout=5).query(sql) == [{"n": 1}]
        with pytest.raises(PermissionError, match="^identity 'bob' may not run SQL on this link$"):
            links[1].remote("cell", timeout=5).query(sql)
    finally:
        stop.set()
        if pumping.is_alive():
            pumping.join(10)
        for link in [*links, cell]:
            link.close()


# ---- two hosts --------------------------------------------------------------------------


def _root_with_ip():
    return os.geteuid() == 0 and shutil.which("ip") is not None


@pytest.mark.skipif(not _root_with_ip(), reason="network namespaces need root and iproute2")
def test_mutual_tls_between_two_hosts(tmp_path):
    tag = f"{os.getpid() % 10000}"
    a, b, va, vb = f"twsa{tag}", f"twsb{tag}", f"twsa{tag}v", f"twsb{tag}v"
    made = []
    children = []

    def ip(*args):
        subprocess.run(["ip", *args], check=True, capture_output=True, timeout=10)

    try:
        for ns in (a, b):
            ip("netns", "add", ns)
            made.append(ns)
            ip("-n", ns, "link", "set", "lo", "up")
        ip("link", "add", va, "type", "veth", "peer", "name", vb)
        ip("link", "set", va, "netns", a)
        ip("link", "set", vb, "netns", b)
        ip("-n", a, "addr", "add", "10.231.7.1/24", "dev", va)
        ip("-n", b, "addr", "add", "10.231.7.2/24", "dev", vb)
        ip("-n", a, "link", "set", va, "up")
        ip("-n", b, "link", "set", vb, "up")
        pki = tmp_path / "pki"
        make_certificates(pki / "ours", ["cell", "console"], hosts=["10.231.7.1"])
        make_certificates(pki / "theirs", ["console"], hosts=["10.231.7.1"])
        cell = PeerProcess("tcp/127.0.0.1:7447", prefix=["ip", "netns", "exec", a])
        children.append(cell)
        cell.call(CELL.format(pki=str(pki / "ours"), listen="tls/10.231.7.1:7447"), timeout=20)
        probe = (
            "d = {d!r}\n"
            "c = Link(connect=['tls/10.231.7.1:7447'], tls_ca=d + '/ca.pem',"
            " tls_cert=d + '/console.pem', tls_key=d + '/console.key')\n"
            "try:\n"
            "    result = c.remote('cell-1', timeout=4).query('SELECT count(*) AS n "
            "FROM stream_messages')\n"
            "except TimeoutError as e:\n"
            "    result = str(e)\n"
            "c.close()\n"
        )
        host = PeerProcess("tcp/127.0.0.1:7447", prefix=["ip", "netns", "exec", b])
        children.append(host)
        assert host.call(probe.format(d=str(pki / "ours")), timeout=20) == [{"n": 1}]
        assert host.call(probe.format(d=str(pki / "theirs")), timeout=20) == (
            "peer 'cell-1' did not answer within 4 s"
        )
    finally:
        for child in children:
            child.stop()
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=10)


@pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None,
    reason="a private network namespace needs root, unshare and iproute2",
)
def test_a_link_open_beyond_loopback_says_so_in_its_log_and_on_the_command_line():
    # In a network namespace of its own, listening on every address reaches nobody else.
    port = free_port()
    script = (
        "import json\n"
        "from tarnwick.zenoh import Link\n"
        f"link = Link(listen=['tcp/0.0.0.0:{port}'])\n"
        "print(json.dumps([[x.severity_text, x.logger_name, x.body]"
        " for x in link.observability.logs()]))\n"
        "link.close()\n"
    )
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)

    def isolated(*command):
        return subprocess.run(
            ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "-", *command],
            capture_output=True,
            text=True,
            timeout=30,
            env=env,
        )

    warning = (
        f"link listens on plain TCP at tcp/0.0.0.0:{port}: "
        "anyone who reaches it may write and query"
    )
    logged = isolated(sys.executable, "-c", script)
    assert logged.returncode == 0, logged.stderr
    assert json.loads(logged.stdout) == [["WARN", "tarnwick.zenoh", warning]]
    cli = isolated(
        sys.executable, "-m", "tarnwick.zenoh", "--listen", f"tcp/0.0.0.0:{port}",
        "--timeout", "0.2", "peers",
    )  # fmt: skip
    assert cli.stderr.splitlines()[0] == f"warning: {warning}"


def _attachment(link_id, seq=1):
    from tarnwick.zenoh import _wire

    return _wire.pack_route(_wire.RouteRecord(seq, None, 0, 0, 0, 0, link_id, "p", "x", []))


@pytest.mark.parametrize(
    "senders,kept",
    [
        (["console-1"] * 3, [0, 1, 2]),
        (["console-1", "viewer-1", "console-1"], [0, 2]),
        # A link id that extends a permitted one is another link.
        (["console-1", "console-12"], [0]),
        (["viewer-1", "console-1"], [1]),
        (["console-1", None], [0]),
    ],
)
def test_each_sample_of_a_batch_is_judged_by_its_own_sender(tmp_path, senders, kept):
    users = tmp_path / "users.txt"
    users.write_text("console:a\nviewer:b\n")
    key = "tw/route/write/logical/valve/accel/x/request/s/v1"
    security = _security.Security(
        "tw",
        ["tcp/127.0.0.1:9"],
        [],
        session_given=False,
        users_file=users,
        permissions={"console": Grant(put=[key]), "viewer": Grant(receive=[key])},
    )
    # As their identity tokens would have told; console-12 declared none.
    security._identities.update({"console-1": "console", "viewer-1": "viewer"})
    security._asked.add("console-12")
    samples = [
        (key, b"v%d" % i, None if s is None else _attachment(s, i + 1))
        for i, s in enumerate(senders)
    ]
    refused = []
    got = security.admitted(samples, lambda *refusal: refused.append(refusal))
    assert got == [samples[i] for i in kept]
    assert len(refused) == len(samples) - len(kept)
    assert {counter for counter, _, _ in refused} <= {"refused_permission"}


# ---- the README -------------------------------------------------------------------------


def readme_section():
    text = (HERE.parent / "README.md").read_text()
    return text[text.index("## Securing a link") : text.index("## How fast")]


def shown_commands(block):
    """(command, output) of each "$ " line of a text block, continuations joined."""
    found = []
    for part in re.split(r"^\$ ", block, flags=re.M)[1:]:
        command, _, rest = part.partition("\n")
        while command.endswith("\\"):
            more, _, rest = rest.partition("\n")
            command = command[:-1] + " " + more.strip()
        found.append((command, rest))
    return found


def test_the_readme_secures_a_cell_and_console_as_shown(tmp_path):
    section = readme_section()
    port = free_port()

    def here(text):
        return text.replace("127.0.0.1:7447", f"127.0.0.1:{port}")

    cell_py, console_py = re.findall(r"```python\n(.*?)```", section, flags=re.S)
    texts = re.findall(r"```text\n(.*?)```", section, flags=re.S)
    (tmp_path / "cell.py").write_text(here(cell_py))
    (tmp_path / "console.py").write_text(here(console_py))
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)

    def run(command):
        argv = [sys.executable if a == "python" else a for a in shlex.split(here(command))]
        done = subprocess.run(
            argv, cwd=tmp_path, capture_output=True, text=True, timeout=60, env=env
        )
        return done.returncode, done.stdout + done.stderr

    ((certs, made),) = shown_commands(texts[0])
    assert run(certs) == (0, made)
    cell = subprocess.Popen([sys.executable, "cell.py"], cwd=tmp_path, env=env)
    try:
        console = run("python console.py")
        assert console == (0, "[{'n': 1}]\n")
        (latest, latest_shown), (sql, sql_shown) = shown_commands(texts[1])
        # The cell writes the request once it gave up asking the closed console for history.
        deadline = time.monotonic() + 60
        while (answer := run(latest))[0] != 0 and time.monotonic() < deadline:
            time.sleep(0.5)
        assert answer == (0, latest_shown)
        assert run(sql) == (1, sql_shown)
    finally:
        cell.terminate()
        cell.wait(10)
