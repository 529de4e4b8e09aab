"""Remote queries: a cell in a child process serves its graph and its stream
store through its link; this process asks and compares with what the cell's
own calls return on the same data."""

import json
import time

import pytest

zenoh = pytest.importorskip("zenoh")
from value_fields import every_field  # noqa: E402
from zenoh_support import RUNAWAY, endpoint, free_port, listening_peer, route, wait_until  # noqa: E402

import tarnwick as tw  # noqa: E402
from tarnwick.zenoh import Link, MalformedAnswer, _remote, peer_config  # noqa: E402

SETUP = """
from value_fields import every_field

def route(owner, family="accel", stream="x", plane=tw.Plane.Read, layer=tw.Layer.Raw,
          variant=tw.Variant.Payload, schema="s"):
    return tw.RouteRef(tw.NamespaceRef(plane, layer, owner), family, stream, variant,
                       tw.SchemaRef(schema, 1))

link = Link(session, link_id='cell-one')
g = tw.Graph()
imu = route('imu')
p = tw.ProducerRef('imu-7', tw.ProducerKind.Device)
for i in range(3):
    g.emit(imu, b'v%d' % i, p, 40 + i)
g.emit(route('gps'), b'\\x00\\xff')
mb = g.mailbox('cmds', tw.MailboxDescriptor(1, overflow_policy='drop_newest'))
cmd = route('cmd', plane=tw.Plane.Write, layer=tw.Layer.Logical, variant=tw.Variant.Request)
g.connect(cmd, mb)
for i in range(3):
    g.emit(cmd, b'c%d' % i, control_epoch=i)
g.configure_retention(imu, 'bounded_history', 'durable', 'window:5s', 'kept', 8)
arm = route('arm', plane=tw.Plane.Write, layer=tw.Layer.Logical, variant=tw.Variant.Request)
g.install(tw.ControlLoop('loop-a', [imu], arm))
g.tick_control_loop('loop-a')
g.tick_control_loop('loop-a')
board = tw.PubSubRuntime()
for i in range(20):
    board.publish('temp' if i % 2 else 'blob', bytes([i, 0, 255]), key='k%d' % i)
link.serve_graph(g)
link.serve_sql(board, time_limit=0.5, max_reply_bytes=20000, query_budget=1.0)
start_pumping(link)
# a second link of the same process serves a DataStreamProcessor
processor = tw.DataStreamProcessor()
for i in range(5):
    processor.ingest(tw.PubSubMessage('proc', bytes([i]) * (i + 1), i), event_time=100 + i,
                     key=None if i % 2 else 'even')
second = Link(session, link_id='cell-two')
second.serve_sql(processor, query_budget=1.0)
start_pumping(second)
"""


@pytest.fixture(scope="module")
def cell():
    with listening_peer(SETUP) as child:
        yield child


@pytest.fixture(scope="module")
def console(cell):
    link = Link(connect=[endpoint(cell.port)], link_id="console")
    wait_until(
        lambda: "cell-one" in link.peers() and len(link.peers()["cell-one"].exports) == 2,
        10,
        "cell served",
    )
    yield link
    link.close()


def local(cell, expression: str):
    """every_field() of `expression` evaluated in the cell, or its exception as
    ['raised', kind, message]."""
    return cell.call(
        f"try:\n    result = every_field({expression})\n"
        f"except Exception as e:\n    result = ['raised', type(e).__name__, str(e)]"
    )


def here(value):
    # Through JSON, as the cell's answer came.
    return json.loads(json.dumps(every_field(value)))


ARM = route("arm", plane=tw.Plane.Write, layer=tw.Layer.Logical, variant=tw.Variant.Request)
CMD = route("cmd", plane=tw.Plane.Write, layer=tw.Layer.Logical, variant=tw.Variant.Request)

GRAPH_CALLS = [
    ("latest", (route("imu"),), "g.latest(imu)"),
    ("latest", (route("none"),), "g.latest(route('none'))"),
    ("latest", (ARM,), "g.latest(arm)"),  # a control loop's tick
    ("replay", (route("imu"),), "g.replay(imu)"),
    ("replay", (route("gps"),), "g.replay(route('gps'))"),
    ("replay", (CMD,), "g.replay(cmd)"),
    ("catalog", (), "g.catalog()"),
    ("describe_route", (route("imu"),), "g.describe_route(imu)"),
    ("describe_route", (route("none"),), "g.describe_route(route('none'))"),
    ("topology", (), "g.topology()"),
    ("credit_snapshot", (), "g.credit_snapshot()"),
    ("validate_graph", (), "g.validate_graph()"),
]


@pytest.mark.parametrize(
    "method,args,expression", GRAPH_CALLS, ids=[f"{c[0]}-{i}" for i, c in enumerate(GRAPH_CALLS)]
)
def test_each_graph_method_answers_what_the_cell_returns(cell, console, method, args, expression):
    remote = console.remote("cell-one", timeout=5)
    value = getattr(remote, method)(*args)
    # every field, hidden ones included, and the class of every value
    assert here(value) == local(cell, expression)


def test_remote_values_are_the_local_classes(cell, console):
    remote = console.remote("cell-one", timeout=5)
    latest = remote.latest(route("imu"))
    assert type(latest) is tw.ClosedEnvelope
    assert (latest.seq_source, latest.control_epoch, latest.producer.producer_id) == (
        3,
        42,
        "imu-7",
    )
    # a rebuilt envelope is as usable as a local one
    assert [t.value_id for t in latest.with_taints([]).taints] == []
    assert type(remote.describe_route(route("imu"))) is tw.PortDescriptor
    credit = remote.credit_snapshot()
    assert credit and all(type(c) is tw.CreditSnapshot for c in credit)
    assert any(c.dropped_messages == 2 for c in credit)
    tick = remote.latest(ARM)
    assert tick.guards and tick.producer.kind == tw.ProducerKind.ControlLoop
    assert route("imu") in remote.catalog()
    assert all(type(edge) is tuple for edge in remote.topology())


def test_fleet_answers_are_the_local_classes(cell, console):
    fleet = console.fleet("cell-*", timeout=5)
    for method, args, expression in GRAPH_CALLS:
        answer = getattr(fleet, method)(*args)
        assert answer.failures == {}
        assert here(answer.answers["cell-one"]) == local(cell, expression), method


SQL_CALLS = [
    ("SELECT topic, payload, offset, message_key FROM stream_messages ORDER BY offset", None),
    ("SELECT count(*) AS n, sum(length(payload)) AS size FROM stream_messages", None),
    ("SELECT payload FROM stream_messages WHERE message_key = :key", {"key": "k7"}),
    ("SELECT :b AS b, :f AS f, :n AS n", {"b": b"\x00\x01", "f": 1.5, "n": None}),
    ("SELECT :big AS big", {"big": 2**63}),
    # reals JSON cannot write cross as themselves
    ("SELECT 1e999 AS big, -1e999 AS small", None),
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
        got = here(remote.query(sql, parameters))
    except Exception as e:
        got = ["raised", type(e).__name__, str(e)]
    assert got == expected
    if sql.startswith("SELECT :b AS b"):
        assert remote.query(sql, parameters) == [{"b": b"\x00\x01", "f": 1.5, "n": None}]


@pytest.mark.parametrize(
    "error",
    [
        KeyError("unknown control loop"),
        ValueError("bad 'x'"),
        TimeoutError("SQL query stopped"),
        OverflowError("too big"),
    ],
)
def test_an_error_reply_rebuilds_the_local_exception(error):
    peer, rebuilt = _remote.read_error(_remote.error_payload("cell-one", error), "latest")
    assert peer == "cell-one"
    assert type(rebuilt) is type(error) and str(rebuilt) == str(error)


@pytest.mark.parametrize(
    "sql,parameters",
    [
        ("SELECT * FROM stream_messages ORDER BY offset", None),
        ("SELECT offset, payload FROM stream_messages WHERE message_key = :k", {"k": "even"}),
        ("UPDATE stream_messages SET topic = 'x'", None),
    ],
)
def test_a_data_stream_processor_answers_as_it_does_locally(cell, console, sql, parameters):
    wait_until(lambda: "cell-two" in console.peers(), 10, "cell-two served")
    expected = local(cell, f"processor.query({sql!r}, {parameters!r})")
    try:
        got = here(console.remote("cell-two").query(sql, parameters))
    except Exception as e:
        got = ["raised", type(e).__name__, str(e)]
    assert got == expected


def test_the_cell_refuses_to_change_its_store(cell, console):
    remote = console.remote("cell-one")
    before = remote.query("SELECT count(*) AS n FROM stream_messages")
    for sql in (
        "DELETE FROM stream_messages",
        "DROP TABLE stream_messages",
        "UPDATE stream_messages SET topic = 'x'",
    ):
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
    with pytest.raises(ValueError, match=r"^reply larger than the limit of 20000 bytes$"):
        remote.query(
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
            "WHERE x < 5000) SELECT x FROM c"
        )
    assert remote.query("SELECT 1 AS one") == [{"one": 1}]


def test_a_cell_that_does_not_pump_still_answers_graph_reads_but_not_sql(cell, console):
    with pytest.raises(TimeoutError, match="peer 'nobody' did not answer within 0.3 s"):
        console.remote("nobody", timeout=0.3).catalog()
    remote = console.remote("cell-one", timeout=0.5)
    cell.call("paused.set()")  # the cell's loop stops pumping
    try:
        with pytest.raises(TimeoutError, match="peer 'cell-one' did not answer within 0.5 s"):
            remote.query("SELECT 1 AS one")
        # graph reads are answered off the loop, as the cell itself reads them
        for method, args, expression in GRAPH_CALLS[:1] + GRAPH_CALLS[7:9]:
            assert here(getattr(remote, method)(*args)) == local(cell, expression)
    finally:
        cell.call("paused.clear()")
    assert remote.query("SELECT 1 AS one") == [{"one": 1}]


@pytest.mark.parametrize(
    "arguments", [(1,), ("SELECT 1", [1]), ("SELECT :a", {"a": object()}), ("SELECT :a", {1: 2})]
)
def test_bad_sql_arguments_are_refused_as_locally(console, arguments):
    with pytest.raises(TypeError) as local:
        tw.PubSubRuntime().query(*arguments)
    with pytest.raises(TypeError) as remotely:
        console.remote("cell-one").query(*arguments)
    assert str(remotely.value) == str(local.value)


def outcome(call):
    try:
        return call()
    except Exception as e:
        return type(e), str(e)


@pytest.mark.parametrize(
    "value",
    [
        {},
        {1: 2},
        set(),
        {1},
        [1, 2],
        (3,),
        bytearray(b"ab"),
        memoryview(b"xy"),
        True,
        float("nan"),
        float("inf"),
        float("-inf"),
        2**70,
        # those that bind as themselves
        2**63 - 1,
        -(2**63),
        2**63,
        -(2**63) - 1,
        0,
        -0.0,
        2.0,
        5e-324,
        None,
        b"",
        b"\x00\xff",
        "",
        "plain",
        "\u00e9t\u00e9",
        "\ud800",
    ],
    ids=repr,
)
def test_a_parameter_binds_remotely_as_it_binds_locally(console, value):
    sql, parameters = "SELECT :a AS a, typeof(:a) AS t", {"a": value}
    local = outcome(lambda: tw.PubSubRuntime().query(sql, parameters))
    assert outcome(lambda: console.remote("cell-one").query(sql, parameters)) == local
    fleet = console.fleet("cell-one", timeout=5)
    assert outcome(lambda: fleet.query(sql, parameters).answers["cell-one"]) == local


SQL_KEY = "tw/peer/cell-one/sql"
LATEST_KEY = "tw/peer/cell-one/graph/latest"
RAW_QUERIES = [
    (SQL_KEY, b"{", ValueError, "malformed sql query: Expecting property name"),
    (SQL_KEY, b"[" * 100_000, ValueError, "malformed sql query: nested too deeply"),
    (SQL_KEY, b"\xff", ValueError, "malformed sql query: "),
    (SQL_KEY, b"[]", ValueError, "malformed sql query: its payload must be a JSON object"),
    (SQL_KEY, b'{"sql": "SELECT 1"}', ValueError, "malformed sql query: expected the keys"),
    (
        SQL_KEY,
        b'{"sql": "SELECT :a", "parameters": {"a": NaN}}',
        ValueError,
        "malformed sql query: NaN is not JSON",
    ),
    (
        SQL_KEY,
        b'{"sql": "SELECT :a", "parameters": {"a": {"real": "huge"}}}',
        ValueError,
        "malformed sql query: unknown real 'huge'",
    ),
    (
        SQL_KEY,
        b'{"sql": "SELECT :a", "parameters": {"a": [1]}}',
        ValueError,
        "malformed sql query: a cell is never a JSON array",
    ),
    # what the local call itself refuses keeps its own kind and message
    (
        SQL_KEY,
        b'{"sql": 5, "parameters": null}',
        TypeError,
        "argument 'sql': expected str, got int",
    ),
    (LATEST_KEY, b"{}", ValueError, "malformed latest query: expected the keys route; got"),
    (LATEST_KEY, b'{"route": 5}', ValueError, "malformed latest query: expected a text, got int"),
    (LATEST_KEY, b'{"route": "tw/x"}', ValueError, "malformed latest query: key 'tw/x'"),
    (
        "tw/peer/cell-one/graph/catalog",
        b'{"route": "x"}',
        ValueError,
        "malformed catalog query: expected the keys ; got route",
    ),
]


@pytest.mark.parametrize("key,payload,kind,message", RAW_QUERIES)
def test_a_malformed_query_is_a_clear_error_of_a_local_kind(console, key, payload, kind, message):
    (reply,) = list(console.session.get(key, payload=payload, timeout=5))
    assert reply.err is not None
    peer, error = _remote.read_error(reply.err.payload.to_bytes(), "sql")
    assert peer == "cell-one"
    assert type(error) is kind and str(error).startswith(message), error


@pytest.mark.parametrize("pattern", ["cell-on?", "cell-[o]ne", "cell-o[!x]e", "cell-one?"])
def test_fleet_patterns_match_as_the_key_does(console, pattern):
    # `*` is the only wildcard: no live peer's id is these texts
    answer = console.fleet(pattern, timeout=0.5).catalog()
    assert answer.answers == {} and answer.failures == {}


def test_a_result_column_named_peer_is_kept(console):
    answer = console.fleet("cell-*", timeout=5).query("SELECT 'mine' AS peer, 1 AS n")
    assert answer.answers["cell-one"] == [{"peer": "mine", "n": 1}]
    with pytest.raises(ValueError, match=r"^the answer has a column named 'peer': pass rows"):
        answer.rows()
    assert {"cell": "cell-one", "peer": "mine", "n": 1} in answer.rows(label="cell")


def test_arguments_are_checked_before_asking(console):
    remote = console.remote("cell-one")
    for method in ("latest", "replay", "describe_route"):
        for bad in ("imu", None):
            with pytest.raises(TypeError) as local:
                getattr(tw.Graph(), method)(bad)
            with pytest.raises(TypeError) as remotely:
                getattr(remote, method)(bad)
            with pytest.raises(TypeError) as fleet:
                getattr(console.fleet("cell-*"), method)(bad)
            assert str(remotely.value) == str(fleet.value) == str(local.value)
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
        with pytest.raises(
            TypeError, match="store must be a PubSubRuntime or DataStreamProcessor, not Graph"
        ):
            link.serve_sql(graph)
        with pytest.raises(ValueError, match="max_reply_bytes must be a positive integer"):
            link.serve_sql(tw.DataStreamProcessor(), max_reply_bytes=-1)
        link.serve_sql(tw.DataStreamProcessor())


# ---- answers that do not decode ---------------------------------------------------


class FakePeer:
    """A raw Zenoh queryable posing as peer "fake": it answers every query
    with the reply set last, (ok, bytes), on the key of peer `answer_as`."""

    def __init__(self):
        self.port = free_port()
        self.session = zenoh.open(peer_config(listen=[endpoint(self.port)]))
        self.reply = (True, b"")
        self.answer_as = "fake"
        self.queryable = self.session.declare_queryable(
            "tw/peer/fake/**", self._answer, complete=True
        )

    def _answer(self, query):
        ok, data = self.reply
        suffix = str(query.key_expr).split("/", 3)[3]
        if ok:
            query.reply(f"tw/peer/{self.answer_as}/{suffix}", data)
        else:
            query.reply_err(data)

    def close(self):
        self.queryable.undeclare()
        self.session.close()


@pytest.fixture(scope="module")
def fake():
    peer = FakePeer()
    link = Link(connect=[endpoint(peer.port)], link_id="asker")
    try:
        wait_until(lambda: list(link.session.info.peers_zid()), 10, "fake peer connected")
        yield peer, link
    finally:
        link.close()
        peer.close()


def answer(value) -> bytes:
    return json.dumps({"version": 1, "value": value}).encode()


def envelope(**changes) -> dict:
    g = tw.Graph()
    e = _remote.encode_envelope(g.emit(route("imu"), b"x")[0], "tw")
    e.update(changes)
    return e


def without(d: dict, key: str) -> dict:
    return {k: v for k, v in d.items() if k != key}


IMU_KEY = "tw/route/read/raw/imu/accel/x/payload/s/v1"
DESCRIPTOR = {
    "route": IMU_KEY,
    "retention": ["latest_only", "volatile", "none", "kept"],
    "shown": ["read.raw.imu.accel.x.payload.v1", "somebody else's", "drop_oldest", "lazy", True],
}

MALFORMED = [
    ("latest", b"{not json", "peer 'fake' sent a latest answer that is not JSON: Expecting"),
    (
        "catalog",
        b"[" * 200_000 + b"]" * 200_000,
        "peer 'fake' sent a catalog answer that is not JSON: nested too deeply",
    ),
    (
        "replay",
        b'{"version": 1, "value": [Infinity]}',
        "peer 'fake' sent a replay answer that is not JSON: Infinity is not JSON",
    ),
    (
        "latest",
        b'{"value": null}',
        "peer 'fake' sent a latest answer without a version and a value",
    ),
    (
        "topology",
        json.dumps({"version": 9, "value": None}).encode(),
        "peer 'fake' answered topology in encoding version 9; this side reads 1",
    ),
    (
        "latest",
        answer([]),
        "peer 'fake' sent a malformed latest answer: expected a JSON object, got list",
    ),
    (
        "latest",
        answer(without(envelope(), "lineage")),
        "peer 'fake' sent a malformed latest answer: expected the keys route, producer",
    ),
    (
        "latest",
        answer(envelope(route="tw/route/read")),
        "peer 'fake' sent a malformed latest answer: key 'tw/route/read' does not have",
    ),
    (
        "latest",
        answer(envelope(producer=["p", "robot"])),
        "peer 'fake' sent a malformed latest answer: unknown name 'robot'",
    ),
    (
        "latest",
        answer(envelope(seq_source=-1)),
        "peer 'fake' sent a malformed latest answer: seq_source must be a non-negative integer",
    ),
    (
        "latest",
        answer(envelope(payload_ref=["p", 1, "identity", "!!"])),
        "peer 'fake' sent a malformed latest answer: ",
    ),
    (
        "latest",
        answer(envelope(taints=[["trust", "T"]])),
        "peer 'fake' sent a malformed latest answer: expected 3 items, got 2",
    ),
    (
        "latest",
        answer(envelope(guards=[[None, {"nack": IMU_KEY}]])),
        "peer 'fake' sent a malformed latest answer: expected the keys ack; got nack",
    ),
    (
        "latest",
        answer(envelope(clock_domain="wall")),
        "peer 'fake' sent a malformed latest answer: clock_domain, credit_class and capabilities "
        "must be those of the route",
    ),
    (
        "replay",
        answer({"0": 1}),
        "peer 'fake' sent a malformed replay answer: expected a JSON array, got dict",
    ),
    (
        "catalog",
        answer([IMU_KEY, 7]),
        "peer 'fake' sent a malformed catalog answer: expected a text, got int",
    ),
    (
        "describe_route",
        answer(DESCRIPTOR),
        "peer 'fake' sent a malformed describe_route answer: the peer describes the route as",
    ),
    (
        "credit_snapshot",
        answer([["d", "default", 1, 0, 0]]),
        "peer 'fake' sent a malformed credit_snapshot answer: expected 6 items, got 5",
    ),
    (
        "topology",
        answer([["a", "b", "c"]]),
        "peer 'fake' sent a malformed topology answer: expected 2 items, got 3",
    ),
    (
        "query",
        answer([[1]]),
        "peer 'fake' sent a malformed sql answer: a row must be a JSON object, got list",
    ),
    (
        "query",
        answer([{"b": {"base64": "AA==", "x": 1}}]),
        "peer 'fake' sent a malformed sql answer: expected the keys base64; got base64, x",
    ),
]


def call(remote, method):
    if method == "query":
        return remote.query("SELECT 1")
    if method in ("latest", "replay", "describe_route"):
        return getattr(remote, method)(route("imu"))
    return getattr(remote, method)()


@pytest.mark.parametrize("method,data,message", MALFORMED)
def test_an_answer_that_does_not_decode_is_a_clear_error(fake, method, data, message):
    peer, link = fake
    peer.reply = (True, data)
    with pytest.raises(MalformedAnswer) as info:
        call(link.remote("fake", timeout=5), method)
    assert isinstance(info.value, ValueError)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("chunk", ["%ZZ", "*"])
def test_an_answer_on_a_key_that_names_no_peer_is_a_fleet_failure(fake, chunk):
    # Zenoh lets an answer through on any key the query meets: to a fleet
    # of every peer, one that names none made the whole call raise.
    peer, link = fake
    peer.reply, peer.answer_as = (True, answer([])), chunk
    try:
        failed = link.fleet("*", timeout=2).catalog()
    finally:
        peer.answer_as = "fake"
    assert failed.answers == {} and list(failed.failures) == [chunk]
    assert isinstance(failed.failures[chunk], MalformedAnswer)
    message = str(failed.failures[chunk])
    assert message.startswith("a catalog answer came on a key that names no peer")


def test_a_malformed_answer_is_a_fleet_failure_and_a_good_one_decodes(fake):
    peer, link = fake
    peer.reply = (True, answer(envelope(seq_source=True)))
    failed = link.fleet("fak*", timeout=2).latest(route("imu"))
    assert failed.answers == {} and list(failed.failures) == ["fake"]
    assert str(failed.failures["fake"]) == (
        "peer 'fake' sent a malformed latest answer: seq_source must be a non-negative integer"
    )
    peer.reply = (True, answer(envelope()))
    assert type(link.remote("fake").latest(route("imu"))) is tw.ClosedEnvelope
    peer.reply = (False, b"\x00garbage")
    with pytest.raises(
        MalformedAnswer,
        match=r"^peer 'fake' sent an unreadable error reply to latest: b'\\x00garbage'$",
    ):
        link.remote("fake").latest(route("imu"))
    fleet = link.fleet("fak*", timeout=2).catalog()
    assert [str(e) for e in fleet.failures.values()] == [
        "a peer sent an unreadable error reply to catalog: b'\\x00garbage'"
    ]
