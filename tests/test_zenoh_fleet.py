"""Fleet queries: eight cell processes and one console; one Zenoh get on a
wildcard key, every answer labelled with its peer, failures by name."""

import time
from concurrent.futures import ThreadPoolExecutor

import pytest

pytest.importorskip("zenoh")
from conftest import make_route  # noqa: E402
from zenoh_support import endpoint, listening_peer, wait_until  # noqa: E402

from tarnwick.zenoh import Link  # noqa: E402

CELLS = 8
SILENT = "cell-3"
IMU = make_route(stream="z")
SETUP = """
imu = tw.RouteRef(tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, "imu"), "accel", "z",
                  tw.Variant.Payload, tw.SchemaRef("imu.accel", 1))
link = Link(session, link_id='cell-{i}')
g = tw.Graph()
for n in range({i} + 1):
    g.emit(imu, b'%d' % n)
board = tw.PubSubRuntime()
for n in range(10 * ({i} + 1)):
    board.publish('temp', b'%d' % n, key='cell-{i}')
link.serve_graph(g)
link.serve_sql(board, time_limit=1.0, query_budget=1.0)
start_pumping(link)
"""


def start_cell(i):
    return listening_peer(SETUP.format(i=i), timeout=60)


@pytest.fixture(scope="module")
def cells():
    with ThreadPoolExecutor(4) as pool:
        started = [pool.submit(start_cell, i) for i in range(CELLS)]
        cells = [f.result() for f in started if f.exception() is None]
    try:
        assert len(cells) == CELLS, [f.exception() for f in started]
        yield cells
    finally:
        for cell in cells:
            cell.stop()


@pytest.fixture(scope="module")
def console(cells):
    link = Link(connect=[endpoint(c.port) for c in cells], link_id="console")
    names = {f"cell-{i}" for i in range(CELLS)}
    wait_until(
        lambda: names <= {p.link_id for p in link.peers().values() if len(p.exports) == 2},
        20,
        "every cell served",
    )
    yield link
    link.close()


def test_a_fleet_sql_query_labels_rows_by_peer_and_names_the_silent_one(cells, console):
    silent = cells[int(SILENT.split("-")[1])]
    silent.call("paused.set()")
    try:
        started = time.monotonic()
        answer = console.fleet("cell-*", timeout=1.5).query(
            "SELECT message_key AS cell, count(*) AS n FROM stream_messages WHERE topic = :topic",
            {"topic": "temp"},
        )
        elapsed = time.monotonic() - started
    finally:
        silent.call("paused.clear()")
    assert elapsed < 4
    expected = {
        f"cell-{i}": [{"cell": f"cell-{i}", "n": 10 * (i + 1)}]
        for i in range(CELLS)
        if f"cell-{i}" != SILENT
    }
    assert answer.answers == expected
    assert list(answer.failures) == [SILENT]
    assert isinstance(answer.failures[SILENT], TimeoutError)
    assert f"peer {SILENT!r} did not answer within" in str(answer.failures[SILENT])
    rows = answer.rows()
    assert [r["peer"] for r in rows] == sorted(expected)
    assert all(r["peer"] == r["cell"] for r in rows)
    assert sum(r["n"] for r in rows) == sum(10 * (i + 1) for i in range(CELLS)) - 40


def test_errors_come_back_by_peer_and_a_pattern_narrows_the_fleet(cells, console):
    refused = console.fleet("cell-*").query("DELETE FROM stream_messages")
    assert refused.answers == {}
    assert sorted(refused.failures) == [f"cell-{i}" for i in range(CELLS)]
    assert {(type(e), str(e)) for e in refused.failures.values()} == {
        (ValueError, "stream processor SQL must be a SELECT or WITH query")
    }
    latest = console.fleet("cell-*", timeout=5).latest(IMU)
    assert latest.failures == {}
    assert {peer: e.seq_source for peer, e in latest.answers.items()} == {
        f"cell-{i}": i + 1 for i in range(CELLS)
    }
    one = console.fleet("*-5").catalog()
    assert one.answers == {"cell-5": [IMU]} and one.failures == {}
    assert console.fleet("robot-*", timeout=0.5).topology().answers == {}
