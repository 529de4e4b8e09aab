"""What serving queries may cost a cell: runaway, oversized and flooding
queries from other processes are refused, queued per querier and answered
in turn, and the cell's pump stays short throughout."""

import threading
import time

import pytest

zenoh = pytest.importorskip("zenoh")
from zenoh_support import (  # noqa: E402
    RUNAWAY,
    connected_session,
    endpoint,
    free_port,
    listening_peer,
    route,
    wait_until,
)

import tarnwick as tw  # noqa: E402
from tarnwick.zenoh import Link, _codec, _serve  # noqa: E402
from tarnwick.zenoh._keys import route_key  # noqa: E402

SETUP = """
board = tw.PubSubRuntime()
for i in range(50):
    board.publish('t', b'x' * 10, key='k%d' % i)
longest = [0.0]

def timed(link):
    pump = link.pump
    def run(*args, **kwargs):
        started = time.perf_counter()
        moved = pump(*args, **kwargs)
        longest[0] = max(longest[0], time.perf_counter() - started)
        return moved
    link.pump = run

# the default budget; the time limit is left at its 3 s
cell = Link(session, link_id='cell')
cell.serve_sql(board, max_reply_bytes=1 << 20)
timed(cell)
start_pumping(cell)
# a budget long enough that only the byte bounds refuse
wide = Link(session, link_id='wide')
wide.serve_sql(board, max_reply_bytes=100_000, query_budget=2.0)
start_pumping(wide)
"""

MANY = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1000000) "
TOO_LARGE = "reply larger than the limit of 100000 bytes"
STOPPED = f"SQL query stopped: it ran longer than {_serve.DEFAULT_QUERY_BUDGET:g} s"
NOT_SERVED = (
    "printf and format are not served to other processes: one call can run past any time limit"
)
SQL_KEY = "tw/peer/{}/sql"


@pytest.fixture(scope="module")
def cell():
    with listening_peer(SETUP) as child:
        yield child


@pytest.fixture(scope="module")
def session(cell):
    with connected_session(endpoint(cell.port)) as s:
        yield s


def ask(session, peer: str, sql: str, payload: bytes | None = None, querier=True):
    """One raw get: the value, or the exception the error reply rebuilds."""
    if payload is None:
        payload = _codec.dumps({"sql": sql, "parameters": None}).encode()
    extra = {"source_info": zenoh.SourceInfo(session.id, 0)} if querier else {}
    for reply in session.get(SQL_KEY.format(peer), payload=payload, timeout=10, **extra):
        if reply.ok is not None:
            return _codec.read_reply(peer, "sql", reply.ok.payload.to_bytes())
        return _codec.read_error(reply.err.payload.to_bytes(), "sql", peer)[1]
    raise AssertionError(f"{peer} did not answer")


def send(session, peer: str, sql: str, replies: list) -> None:
    """A get that does not wait: its reply is appended to `replies` with the
    time it came."""

    def answered(reply):
        if reply.ok is not None:
            replies.append((time.monotonic(), reply.ok.payload.to_bytes()))
        else:
            error = _codec.read_error(reply.err.payload.to_bytes(), "sql")
            replies.append((time.monotonic(), error and error[1]))

    session.get(
        SQL_KEY.format(peer),
        answered,
        payload=_codec.dumps({"sql": sql, "parameters": None}).encode(),
        timeout=20,
        source_info=zenoh.SourceInfo(session.id, 0),
    )


def cell_state(cell) -> tuple[float, int]:
    """The cell's longest pump so far (s) and its peak RSS (MB)."""
    # VmHWM, not ru_maxrss, which a child inherits from its parent's peak
    return cell.call(
        "hwm = [l for l in open('/proc/self/status') if l.startswith('VmHWM:')][0]\n"
        "result = [longest[0], int(hwm.split()[1]) // 1024]"
    )


@pytest.mark.parametrize(
    "peer,sql,kind,message",
    [
        # each was measured taking tens of seconds and gigabytes before its refusal
        ("wide", "SELECT zeroblob(999000000) AS z", ValueError, TOO_LARGE),
        ("wide", MANY + "SELECT randomblob(1000) AS b FROM c", ValueError, TOO_LARGE),
        ("wide", MANY + "SELECT x FROM c", ValueError, TOO_LARGE),
        ("wide", "SELECT length(printf('%.*c', 2000000000, 'x')) AS n", ValueError, NOT_SERVED),
        ("cell", RUNAWAY, TimeoutError, STOPPED),
        (
            "cell",
            MANY + "SELECT x FROM c",
            TimeoutError,
            STOPPED,
        ),
    ],
)
def test_a_query_past_its_bounds_is_refused_early(cell, session, peer, sql, kind, message):
    cell.call("longest[0] = 0.0")
    error = ask(session, peer, sql)
    assert type(error) is kind and str(error) == message
    longest, rss_mb = cell_state(cell)
    # generous margins over what a bounded pump takes, far under what was
    # measured (tens of seconds, gigabytes)
    assert longest < 2
    assert rss_mb < 1000
    assert ask(session, peer, "SELECT count(*) AS n FROM stream_messages") == [{"n": 50}]


def test_printf_is_refused_only_to_other_processes(cell, session):
    assert type(ask(session, "wide", "SELECT printf('%d', 7) AS p")) is ValueError
    # the refusal is not left in the statements the cell's own queries reuse
    assert cell.call("result = board.query(\"SELECT printf('%d', 7) AS p\")") == [{"p": "7"}]


def test_an_oversized_payload_is_refused_unread(cell, session):
    # parsed, this would nest far too deeply
    payload = b"[" * (_serve.MAX_QUERY_BYTES + 1)
    error = ask(session, "cell", "", payload)
    assert type(error) is ValueError
    assert str(error) == (
        f"query of {len(payload)} bytes is larger than the limit of {_serve.MAX_QUERY_BYTES} bytes"
    )
    assert ask(session, "cell", "SELECT 1 AS one") == [{"one": 1}]


@pytest.mark.parametrize("querier", [True, False], ids=["named", "anonymous"])
def test_a_querier_past_its_queue_is_told_busy_at_once(cell, session, querier):
    replies: list = []
    sent = 40
    payload = _codec.dumps({"sql": RUNAWAY, "parameters": None}).encode()
    extra = {"source_info": zenoh.SourceInfo(session.id, 0)} if querier else {}
    # pumps that may not answer yet take every query in, whenever it comes
    cell.call("cell._server._credit = -1e9")
    try:
        for _ in range(sent):
            session.get(
                SQL_KEY.format("cell"),
                lambda r: replies.append(_codec.read_error(r.err.payload.to_bytes(), "sql")[1]),
                payload=payload,
                timeout=20,
                **extra,
            )
        deadline = time.monotonic() + 15
        while len(replies) < sent - _serve.PEER_QUEUE and time.monotonic() < deadline:
            time.sleep(0.01)
        assert {str(e) for e in replies} == {_serve.BUSY}
    finally:
        cell.call("cell._server._credit = 0.0")
    deadline = time.monotonic() + 15
    while len(replies) < sent and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(replies) == sent  # every query is answered, none is lost
    kinds = {(type(e), str(e)) for e in replies}
    assert kinds <= {
        (RuntimeError, _serve.BUSY),
        (TimeoutError, STOPPED),
    }
    # a queue's worth is run, and no more
    assert sum(type(e) is RuntimeError for e in replies) == sent - _serve.PEER_QUEUE
    assert cell_state(cell)[0] < 2


def test_queriers_are_answered_in_turn(cell):
    sessions = [connected_session(endpoint(cell.port)) for _ in range(3)]
    try:
        flooded: list = []
        polite: list = []
        cell.call("paused.set()")  # all of them wait in the cell's channel, in this order
        try:
            for s in sessions[:2]:
                for _ in range(_serve.PEER_QUEUE):
                    send(s, "cell", RUNAWAY, flooded)
            time.sleep(0.2)
            send(sessions[2], "cell", "SELECT 1 AS one", polite)
            time.sleep(0.3)
        finally:
            cell.call("paused.clear()")
        deadline = time.monotonic() + 15
        while (not polite or len(flooded) < 2 * _serve.PEER_QUEUE) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(polite) == 1 and len(flooded) == 2 * _serve.PEER_QUEUE
        # each querier's queue held all it sent
        assert _codec.read_reply("cell", "sql", polite[0][1]) == [{"one": 1}]
        assert {str(e) for _, e in flooded} == {STOPPED}
        answered_at = polite[0][0]
        # in arrival order it would come last; in turn, after a query or two of each flooder
        assert sum(at > answered_at for at, _ in flooded) >= _serve.PEER_QUEUE
    finally:
        for s in sessions:
            s.close()


def test_a_pump_that_overspent_leaves_queries_to_later_pumps():
    port = free_port()
    with Link(listen=[endpoint(port)], link_id="rester") as link:
        link.serve_sql(tw.PubSubRuntime(), query_budget=0.2)
        session = connected_session(endpoint(port))
        try:
            replies: list = []
            for _ in range(2):
                send(session, "rester", RUNAWAY, replies)
            wait_until(lambda: link._server.answered == 1, 10, "first stopped", pump=[link])
            # 0.2 s spent: queries rest until that is a QUERY_SHARE of the time since
            link.pump()
            assert link._server.answered == 1
            wait_until(lambda: link._server.answered == 2, 10, "second stopped", pump=[link])
            wait_until(lambda: len(replies) == 2, 10, "both replies")
            stopped = "SQL query stopped: it ran longer than 0.2 s"
            assert [str(e) for _, e in replies] == [stopped] * 2
        finally:
            session.close()


def test_a_waiting_pump_answers_what_it_queued_without_a_new_sample():
    port = free_port()
    with Link(listen=[endpoint(port)], link_id="waiter") as link:
        link.serve_sql(tw.PubSubRuntime())
        stop = threading.Event()

        def loop():
            while not stop.is_set():
                link.pump(timeout=30)

        session = connected_session(endpoint(port))
        pumping = threading.Thread(target=loop)
        pumping.start()
        try:
            replies: list = []
            for _ in range(3):
                send(session, "waiter", RUNAWAY, replies)
            deadline = time.monotonic() + 15
            while len(replies) < 3 and time.monotonic() < deadline:
                time.sleep(0.01)
            # a pump that rested would otherwise sleep its 30 s, past the gets' time
            assert [str(e) for _, e in replies] == [STOPPED] * 3
        finally:
            stop.set()
            session.close()
            link.close()
            pumping.join(10)


def test_waiting_payloads_together_stay_under_their_bound(monkeypatch):
    monkeypatch.setattr(_serve, "MAX_QUEUED_BYTES", 3000)
    port = free_port()
    with Link(listen=[endpoint(port)], link_id="packed") as link:
        link.serve_sql(tw.PubSubRuntime())
        session = connected_session(endpoint(port))
        try:
            replies: list = []
            padded = RUNAWAY + " -- " + "x" * 1000
            for _ in range(6):
                send(session, "packed", padded, replies)
            # pumps that may not answer yet take them all in
            link._server._credit = -1e9
            wait_until(lambda: len(replies) == 4, 10, "busy replies", pump=[link])
            # two payloads fill the bound; the queue's own room does not matter
            assert [str(e) for _, e in replies] == [_serve.BUSY] * 4
            link._server._credit = 0.0
            wait_until(lambda: len(replies) == 6, 10, "every reply", pump=[link])
        finally:
            session.close()
    assert sorted(str(e) for _, e in replies) == sorted([_serve.BUSY] * 4 + [STOPPED] * 2)


@pytest.mark.parametrize("stops", [_serve.BUDGET_TRIES - 1, _serve.BUDGET_TRIES])
def test_a_query_stopped_at_the_whole_budget_runs_again_before_it_is_refused(stops):
    # A busy machine can preempt a cheap query past the budget: it runs
    # again in later pumps, and is refused only when every try ran out.
    port = free_port()
    board = tw.PubSubRuntime()
    board.publish("t", b"x")
    runs = []

    class Preempted:
        def _query_within(self, *args):
            runs.append(args)
            if len(runs) <= stops:
                raise TimeoutError("interrupted")
            return board._query_within(*args)

    with Link(listen=[endpoint(port)], link_id="preempted") as link:
        link.serve_sql(board)
        link._server.store = Preempted()
        session = connected_session(endpoint(port))
        try:
            replies: list = []
            send(session, "preempted", "SELECT count(*) AS n FROM stream_messages", replies)
            wait_until(lambda: replies, 10, "the reply", pump=[link])
        finally:
            session.close()
    assert len(runs) == min(stops + 1, _serve.BUDGET_TRIES)
    ((_, data),) = replies
    if stops < _serve.BUDGET_TRIES:
        assert _codec.read_reply("preempted", "sql", data) == [{"n": 1}]
    else:
        assert (type(data), str(data)) == (TimeoutError, STOPPED)


def counting(rows: int) -> str:
    return f"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT {rows}) " + (
        "SELECT count(*) AS n FROM c"
    )


def test_a_query_the_pump_ran_out_for_runs_again_first_with_the_whole_budget(monkeypatch):
    monkeypatch.setattr(_serve, "QUERY_SHARE", 1.0)  # no rest between the pumps
    budget = 0.4
    # rows this machine counts in a quarter of the budget, read slowly: five
    # such queries need more than one pump, and each fits a whole budget
    # even if the machine gets four times as busy
    probe = tw.PubSubRuntime()
    took = []
    for _ in range(2):
        started = time.perf_counter()
        probe.query(counting(200_000))
        took.append(time.perf_counter() - started)
    rows = max(1000, int(200_000 * 0.25 * budget / max(took)))
    port = free_port()
    with Link(listen=[endpoint(port)], link_id="slicer") as link:
        link.serve_sql(tw.PubSubRuntime(), query_budget=budget)
        sessions = [connected_session(endpoint(port)) for _ in range(5)]
        try:
            server = link._server
            server._credit = -1e9  # taken in, not answered, until all wait
            replies: list = []
            for i, s in enumerate(sessions):
                send(s, "slicer", counting(rows + i), replies)
                wait_until(lambda i=i: len(server.queues) == i + 1, 10, "taken in", pump=[link])
            server._credit = budget
            wait_until(lambda: len(replies) == 5, 10, "all answered", pump=[link])
        finally:
            for s in sessions:
                s.close()
    answers = [
        data if isinstance(data, Exception) else _codec.read_reply("slicer", "sql", data)
        for _, data in replies
    ]
    assert sorted(answers, key=str) == [[{"n": rows + i}] for i in range(5)]


def test_a_loop_that_ingests_never_finds_its_store_borrowed_by_a_served_query():
    # Each query runs long enough, with the interpreter lock released, that
    # answering it beside the loop would meet the loop's next ingest.
    counted = (
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 3000) "
        "SELECT (SELECT count(*) FROM c) AS rows, (SELECT count(*) FROM stream_messages) AS n"
    )
    imu = route("imu")
    processor, graph = tw.DataStreamProcessor(), tw.Graph()
    port = free_port()
    with (
        Link(listen=[endpoint(port)], link_id="ingester") as cell,
        Link(connect=[endpoint(port)], link_id="flooder") as console,
    ):
        # budgets that a loaded machine does not run out of
        cell.serve_sql(processor, query_budget=1.0)
        cell.serve_graph(graph, query_budget=1.0)
        wait_until(
            lambda: len(getattr(console.peers().get("ingester"), "exports", ())) == 2,
            10,
            "served",
        )
        stop = threading.Event()
        counts: list = []
        sequences: list = []
        refused: list = []

        def flood(remote):
            while not stop.is_set():
                try:
                    counts.append(remote.query(counted)[0])
                    latest = remote.latest(imu)
                    sequences.append(latest and latest.seq_source)
                except Exception as e:  # noqa: BLE001 - every failure is reported below
                    refused.append(repr(e))

        floods = [
            threading.Thread(target=flood, args=(console.remote("ingester", timeout=10),))
            for _ in range(2)
        ]
        for thread in floods:
            thread.start()
        ingested = 0
        try:
            deadline = time.monotonic() + 1.5
            while time.monotonic() < deadline or len(counts) < 20:
                processor.ingest(tw.PubSubMessage("t", b"x", ingested), event_time=ingested)
                graph.emit(imu, b"x")
                ingested += 1
                cell.pump(timeout=0.002)
                assert time.monotonic() < deadline + 20, "too few queries answered"
        finally:
            stop.set()
            while any(thread.is_alive() for thread in floods):
                cell.pump(timeout=0.01)
            for thread in floods:
                thread.join(10)
    assert set(refused) <= {repr(RuntimeError(_serve.BUSY))}
    assert all(c["rows"] == 3000 and 0 <= c["n"] <= ingested for c in counts)
    assert [s for s in sequences if s is not None] and all(
        0 < s <= ingested for s in sequences if s is not None
    )


def test_graph_reads_off_the_pump_are_queued_and_told_busy_as_on_it():
    imu = route("imu")
    graph = tw.Graph()
    graph.emit(imu, b"x")
    port = free_port()
    with Link(listen=[endpoint(port)], link_id="idle") as cell:
        cell.serve_graph(graph)
        session = connected_session(endpoint(port))
        try:
            replies: list = []
            payload = _codec.dumps({"route": route_key(imu, cell.prefix)}).encode()
            cell._reads.server._credit = -1e9  # taken in, not answered
            for _ in range(40):
                session.get(
                    "tw/peer/idle/graph/latest",
                    lambda r: replies.append(r.ok is not None or r.err.payload.to_bytes()),
                    payload=payload,
                    timeout=20,
                    source_info=zenoh.SourceInfo(session.id, 0),
                )
            # nothing pumps the cell, yet the flood beyond one queue is refused
            wait_until(lambda: len(replies) >= 40 - _serve.PEER_QUEUE, 10, "busy replies")
            assert all(_codec.read_error(r, "latest")[1].args == (_serve.BUSY,) for r in replies)
            cell._reads.server._credit = 0.0
            wait_until(lambda: len(replies) == 40, 10, "the queue answered")
            assert replies.count(True) == _serve.PEER_QUEUE
        finally:
            session.close()
