"""Remote queries: a cell in a child process serves its graph and its stream
store through its link; this process asks and compares with what the cell's
own calls return on the same data."""

import json
import time

import pytest

zenoh = pytest.importorskip("zenoh")
from zenoh_support import endpoint, free_port, listening_peer, route, wait_until  # noqa: E402

import tarnwick as tw  # noqa: E402
from tarnwick.zenoh import Link, RemoteEnvelope  # noqa: E402

SETUP = """
def route(owner, family="accel", stream="x", plane=tw.Plane.Read, layer=tw.Layer.Raw,
          variant=tw.Variant.Payload, schema="s"):
    return tw.RouteRef(tw.NamespaceRef(plane, layer, owner), family, stream, variant,
                       tw.SchemaRef(schema, 1))

def fields(value):
    # The attributes of a value, for comparing what the cell holds with what came back.
    if isinstance(value, list):
        return [fields(v) for v in value]
    if isinstance(value, tuple):
        return [fields(v) for v in value]
    if value is None or isinstance(value, (int, float, str, bool)):
        return value
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, tw.RouteRef):
        return value.display()
    if isinstance(value, (tw.Plane, tw.Layer, tw.Variant, tw.ProducerKind, tw.TaintDomain)):
        return value.value
    if isinstance(value, dict):
        return {k: fields(v) for k, v in value.items()}
    names = sorted(n for n in dir(value) if not n.startswith('_')
                   and not callable(getattr(value, n)))
    return {n: fields(getattr(value, n)) for n in names}

link = Link(session, link_id='cell-one')
g = tw.Graph()
imu = route('imu')
p = tw.ProducerRef('imu-7', tw.ProducerKind.Device)
for i in range(3):
    g.emit(imu, b'v%d' % i, p, 40 + i)
g.emit(route('gps'), b'\\x00\\xff')
mb = g.mailbox('cmds')
g.connect(route('cmd', plane=tw.Plane.Write, layer=tw.Layer.Logical,
                variant=tw.Variant.Request), mb)
board = tw.PubSubRuntime()
for i in range(20):
    board.publish('temp' if i % 2 else 'blob', bytes([i, 0, 255]), key='k%d' % i)
link.serve_graph(g)
link.serve_sql(board, time_limit=0.5, max_reply_bytes=20000)
start_pumping(link)
"""

RUNAWAY = ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
           "SELECT count(*) FROM c")


@pytest.fixture(scope="module")
def cell():
    child = listening_peer(SETUP)
    yield child
    child.stop()


@pytest.fixture(scope="module")
def console(cell):
    link = Link(connect=[endpoint(cell.port)], link_id="console")
    wait_until(lambda: "cell-one" in link.peers()
               and len(link.peers()["cell-one"].exports) == 2, 10, "cell served")
    yield link
    link.close()


def local(cell, expression: str):
    """fields() of `expression` evaluated in the cell, or its exception as (kind, message)."""
    return cell.call(f"try:\n    result = fields({expression})\n"
                     f"except Exception as e:\n    result = ['raised', type(e).__name__, str(e)]")


def fields_here(cell, value):
    # The same fields() as the cell's, so both sides are flattened alike.
    namespace = {"tw": tw}
    exec(SETUP.split("link = Link")[0], namespace)
    return json.loads(json.dumps(namespace["fields"](value)))


GRAPH_CALLS = [
    ("latest", (route("imu"),), "g.latest(imu)"),
    ("latest", (route("none"),), "g.latest(route('none'))"),
    ("replay", (route("imu"),), "g.replay(imu)"),
    ("replay", (route("gps"),), "g.replay(route('gps'))"),
    ("catalog", (), "g.catalog()"),
    ("describe_route", (route("imu"),), "g.describe_route(imu)"),
    ("topology", (), "g.topology()"),
    ("credit_snapshot", (), "g.credit_snapshot()"),
    ("validate_graph", (), "g.validate_graph()"),
]


@pytest.mark.parametrize("method,args,expression", GRAPH_CALLS,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(GRAPH_CALLS)])
def test_each_graph_method_answers_what_the_cell_returns(cell, console, method, args,
                                                         expression):
    remote = console.remote("cell-one", timeout=5)
    value = getattr(remote, method)(*args)
    assert fields_here(cell, value) == local(cell, expression)
    if method == "latest" and value is not None:
        assert isinstance(value, RemoteEnvelope)
        assert value.seq_source == 3 and value.control_epoch == 42
        assert value.producer.producer_id == "imu-7"
    if method == "catalog":
        assert route("imu") in value and all(isinstance(r, tw.RouteRef) for r in value)
    if method == "topology":
        assert value and all(isinstance(edge, tuple) for edge in value)


SQL_CALLS = [
    ("SELECT topic, payload, offset, message_key FROM stream_messages ORDER BY offset", None),
    ("SELECT count(*) AS n, sum(length(payload)) AS size FROM stream_messages", None),
    ("SELECT payload FROM stream_messages WHERE message_key = :key", {"key": "k7"}),
    ("SELECT :b AS b, :f AS f, :n AS n", {"b": b"\x00\x01", "f": 1.5, "n": None}),
    ("SELECT :big AS big", {"big": 2 ** 63}),
    # the local errors, with their exact kinds and messages
    ("DELETE FROM stream_messages", None),
    ("WITH x AS (SELECT 1) INSERT INTO stream_messages(topic) SELECT 'a' FROM x", None),
    ("SELECT :key", {"other": 1}),
    ("SELECT nothing FROM nowhere", None),
]


@pytest.mark.parametrize("sql,parameters", SQL_CALLS)
def test_sql_answers_rows_and_errors_as_the_cell_does(cell, console, sql, parameters):
    remote = console.remote("cell-one")
    expected = local(cell, f"board.query({sql!r}, {parameters!r})")
    try:
        got = fields_here(cell, remote.query(sql, parameters))
    except Exception as e:
        got = ["raised", type(e).__name__, str(e)]
    assert got == expected
    if sql.startswith("SELECT :b AS b"):
        assert remote.query(sql, parameters) == [{"b": b"\x00\x01", "f": 1.5, "n": None}]


def test_the_cell_refuses_to_change_its_store(cell, console):
    remote = console.remote("cell-one")
    before = remote.query("SELECT count(*) AS n FROM stream_messages")
    for sql in ("DELETE FROM stream_messages", "DROP TABLE stream_messages",
                "UPDATE stream_messages SET topic = 'x'"):
        with pytest.raises(ValueError, match="must be a SELECT or WITH query"):
            remote.query(sql)
    assert remote.query("SELECT count(*) AS n FROM stream_messages") == before == [{"n": 20}]


def test_a_runaway_query_is_stopped_and_the_cell_answers_the_next(cell, console):
    remote = console.remote("cell-one", timeout=10)
    started = time.monotonic()
    with pytest.raises(TimeoutError, match=r"^SQL query stopped: it ran longer than 0.5 s$"):
        remote.query(RUNAWAY)
    assert time.monotonic() - started < 3
    assert remote.query("SELECT count(*) AS n FROM stream_messages") == [{"n": 20}]
    assert remote.latest(route("imu")).seq_source == 3


def test_a_reply_over_the_size_bound_is_refused(cell, console):
    remote = console.remote("cell-one")
    with pytest.raises(ValueError, match=r"reply of \d+ bytes is larger than the limit of "
                                         r"20000 bytes"):
        remote.query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                     "WHERE x < 5000) SELECT x FROM c")
    assert remote.query("SELECT 1 AS one") == [{"one": 1}]


def test_an_unknown_or_silent_peer_times_out_by_name(cell, console):
    with pytest.raises(TimeoutError, match="peer 'nobody' did not answer within 0.3 s"):
        console.remote("nobody", timeout=0.3).catalog()
    cell.call("paused.set()")  # the cell's loop stops pumping
    try:
        with pytest.raises(TimeoutError, match="peer 'cell-one' did not answer within 0.5 s"):
            console.remote("cell-one", timeout=0.5).catalog()
    finally:
        cell.call("paused.clear()")
    assert route("imu") in console.remote("cell-one").catalog()


def test_arguments_are_checked_before_asking(console):
    remote = console.remote("cell-one")
    with pytest.raises(TypeError, match="argument 'parameters': expected dict, got list"):
        remote.query("SELECT 1", [1])
    with pytest.raises(TypeError, match="SQL parameters must be None, bool, int, float, str, "
                                        "or bytes"):
        remote.query("SELECT :a", {"a": object()})
    with pytest.raises(TypeError, match="route must be a RouteRef, not str"):
        remote.latest("imu")
    with pytest.raises(ValueError, match="peer must be one link id"):
        console.remote("cell-*")
    with pytest.raises(ValueError, match="timeout must be a positive number of seconds"):
        console.remote("cell-one", timeout=0)


def test_serving_twice_and_bad_limits_are_refused():
    graph = tw.Graph()
    with Link(listen=[endpoint(free_port())], link_id="solo") as link:
        link.serve_graph(graph)
        with pytest.raises(ValueError, match="link already serves a graph"):
            link.serve_graph(graph)
        with pytest.raises(ValueError, match="time_limit must be a positive, finite number"):
            link.serve_sql(tw.DataStreamProcessor(), time_limit=0)
        with pytest.raises(TypeError, match="store must be a PubSubRuntime or "
                                            "DataStreamProcessor, not Graph"):
            link.serve_sql(graph)
        with pytest.raises(ValueError, match="max_reply_bytes must be a positive integer"):
            link.serve_sql(tw.DataStreamProcessor(), max_reply_bytes=-1)
        link.serve_sql(tw.DataStreamProcessor())
