"""Stream SQL: the gate, parameters, row conversion, the released interpreter
lock, agreement with Python's sqlite3, and statement classification."""

import json
import logging
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tarnwick as tw

GATE = "stream processor SQL must be a SELECT or WITH query"


@pytest.fixture
def proc():
    p = tw.DataStreamProcessor()
    p.ingest_many([tw.PubSubMessage(t, bytes([i + 1]), i) for i, t in enumerate("abab")])
    return p


def dump(p):
    return p.query('SELECT * FROM stream_messages ORDER BY topic, "offset"')


@pytest.mark.parametrize(
    "sql",
    [
        "  select 1 as x  ",
        "SeLeCt 1 as x",
        "select\t1 as x",
        "select\n1 as x",
        "\u3000SELECT 1 AS x\u2003",
        "WITH y AS (SELECT 1 AS x) SELECT x FROM y",
        "select 1 as x;",
    ],
)
def test_gate_admits(proc, sql):
    assert proc.query(sql) == [{"x": 1}]


@pytest.mark.parametrize(
    "sql, message",
    [
        ("VALUES (1)", GATE),
        ("PRAGMA table_info(stream_messages)", GATE),
        ("(SELECT 1)", GATE),
        ("SELECT*FROM stream_messages", GATE),
        ("DELETE FROM stream_messages", GATE),
        ("selectx 1", GATE),
        ("", "stream processor SQL must be non-empty"),
        (" \t\n\u00a0", "stream processor SQL must be non-empty"),
    ],
)
def test_gate_refuses(proc, sql, message):
    before = dump(proc)
    with pytest.raises(ValueError) as err:
        proc.query(sql)
    assert str(err.value) == message
    assert dump(proc) == before


NOT_AUTHORIZED = "stream SQL operation failed: not authorized"


# Behind WITH a data-changing statement passes the textual gate; preparing it
# refuses it with the gate's own message, as callers have always been told.
@pytest.mark.parametrize(
    "sql",
    [
        "WITH x AS (SELECT 1) DELETE FROM stream_messages",
        "WITH x AS (SELECT 1) UPDATE stream_messages SET payload = x'00'",
        "WITH x AS (SELECT 1) INSERT INTO stream_messages"
        ' (topic, "offset", process_sequence, event_time, payload)'
        " VALUES ('z', 9, 9, 9, x'00')",
        "WITH x AS (SELECT 1) REPLACE INTO stream_messages"
        ' (topic, "offset", process_sequence, event_time, payload)'
        " VALUES ('a', 0, 9, 9, x'00')",
    ],
)
def test_data_changing_statements_behind_with_are_refused(proc, sql):
    before = dump(proc)
    for call in (proc.query, proc.query_one):
        with pytest.raises(ValueError) as err:
            call(sql)
        assert str(err.value) == GATE
    assert dump(proc) == before
    assert proc.ingest(tw.PubSubMessage("c", b"x", 9)).process_sequence == 5


@pytest.mark.parametrize(
    "sql, parameters, message",
    [
        (
            "WITH x AS (SELECT 1) UPDATE sqlite_master SET sql = 'x'",
            None,
            "stream SQL operation failed: table sqlite_master may not be modified",
        ),
        (
            "SELECT fts3_tokenizer('simple') AS p",
            None,
            "stream SQL operation failed: not authorized to use function: fts3_tokenizer",
        ),
        (
            "SELECT \"FTS3_Tokenizer\"('simple') AS p",
            None,
            "stream SQL operation failed: not authorized to use function: FTS3_Tokenizer",
        ),
        (
            "SELECT fts3_tokenizer(:name, :pointer) AS p",
            {"name": "simple", "pointer": bytes(8)},
            "stream SQL operation failed: not authorized to use function: fts3_tokenizer",
        ),
        (
            "WITH t(name) AS (SELECT 'porter') SELECT fts3_tokenizer(name, :p) FROM t",
            {"p": bytes(8)},
            "stream SQL operation failed: not authorized to use function: fts3_tokenizer",
        ),
        (
            "SELECT load_extension('nowhere')",
            None,
            "stream SQL operation failed: not authorized to use function: load_extension",
        ),
        ("SELECT * FROM pragma_user_version", None, NOT_AUTHORIZED),
    ],
)
def test_queries_may_only_read(proc, sql, parameters, message):
    before = dump(proc)
    for call in (proc.query, proc.query_one):
        with pytest.raises(RuntimeError) as err:
            call(sql, parameters)
        assert str(err.value) == message
    assert dump(proc) == before
    # The store's own statements are not bound by what a query may do.
    assert proc.ingest(tw.PubSubMessage("c", b"x", 9)).process_sequence == 5
    assert proc.latest("c").payload == b"x"


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT value AS x FROM json_each('[1, 2]')", [{"x": 1}, {"x": 2}]),
        (
            "SELECT name AS x FROM pragma_table_info('stream_messages') WHERE pk = 2",
            [{"x": "offset"}],
        ),
        (
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2)"
            " SELECT x FROM c",
            [{"x": 1}, {"x": 2}],
        ),
        ("SELECT count(*) AS x FROM sqlite_master WHERE type = 'index'", [{"x": 4}]),
    ],
)
def test_reads_that_need_more_than_tables_still_run(proc, sql, expected):
    # Twice: a table-valued function declares its columns on first use only.
    assert proc.query(sql) == expected
    assert proc.query(sql) == expected


@pytest.mark.parametrize(
    "sql, parameters, shown",
    [
        ("SELECT json_extract('{}', CAST(x'ff' AS TEXT))", None, "\ufffd"),
        ("SELECT json_extract('{}', CAST(:p AS TEXT))", {"p": b"$a\xe2\x82z"}, "a\ufffdz"),
    ],
)
def test_error_messages_replace_bytes_that_are_not_utf8(proc, sql, parameters, shown):
    with pytest.raises(RuntimeError) as err:
        proc.query(sql, parameters)
    # The path error quotes the path it could not read.
    message = str(err.value)
    assert message.startswith("stream SQL operation failed: ") and message.endswith(f"'{shown}'")


def test_only_the_first_statement_runs(proc):
    before = dump(proc)
    assert proc.query("SELECT 1 AS a; DELETE FROM stream_messages") == [{"a": 1}]
    assert dump(proc) == before and len(before) == 4


@pytest.mark.parametrize(
    "value, kind, stored",
    [
        (None, "null", None),
        (True, "integer", 1),
        (False, "integer", 0),
        (-(2**63), "integer", -(2**63)),
        (2**63 - 1, "integer", 2**63 - 1),
        (2**63, "real", float(2**63)),
        (2**70, "real", float(2**70)),
        (-(2**70), "real", -float(2**70)),
        (1.5, "real", 1.5),
        (bytearray(b"\x00ab"), "blob", b"\x00ab"),
        ([1, 2, 255], "blob", b"\x01\x02\xff"),
        ((7,), "blob", b"\x07"),
        (b"", "blob", b""),
        (bytearray(), "blob", b""),
        ("text", "text", "text"),
        ("", "text", ""),
        ("ünï\u20ac", "text", "ünï\u20ac"),
    ],
)
def test_parameter_conversion(proc, value, kind, stored):
    row = proc.query_one("SELECT typeof(:v) AS kind, :v AS v", {"v": value})
    assert row == {"kind": kind, "v": stored}
    assert type(row["v"]) is type(stored)


class Index:
    def __index__(self):
        return 42


class HugeIndex:
    def __index__(self):
        return 2**80


class Floaty:
    def __float__(self):
        return 2.5


class IntSub(int):
    pass


@pytest.mark.parametrize(
    "value, kind, stored",
    [
        (Index(), "integer", 42),
        (HugeIndex(), "real", float(2**80)),
        (Floaty(), "real", 2.5),
        (IntSub(7), "integer", 7),
    ],
)
def test_parameter_conversion_through_hooks(proc, value, kind, stored):
    assert proc.query_one("SELECT typeof(:v) AS kind, :v AS v", {"v": value}) == {
        "kind": kind,
        "v": stored,
    }


@pytest.mark.parametrize("value", [{}, {1, 2}, object(), 2**2000, [256], ["a"], [1.5], [-1]])
def test_refused_parameter_values(proc, value):
    with pytest.raises(TypeError) as err:
        proc.query("SELECT :v", {"v": value})
    assert str(err.value) == "SQL parameters must be None, bool, int, float, str, or bytes"


def test_parameter_names(proc):
    rows = proc.query(
        'SELECT "offset" FROM stream_messages WHERE topic = :topic AND "offset" > :offset',
        {"topic": "b", ":offset": 1},
    )
    assert rows == [{"offset": 3}]
    assert proc.query_one("SELECT :a AS a, :b AS b, ?5 AS c", {"a": 1}) == {
        "a": 1,
        "b": None,
        "c": None,
    }
    assert proc.query("SELECT 1 AS x", None) == proc.query("SELECT 1 AS x", {})


@pytest.mark.parametrize(
    "parameters, error, message",
    [
        (
            {"unused": 1},
            RuntimeError,
            "stream SQL operation failed: Invalid parameter name: :unused",
        ),
        ({"@v": 1}, RuntimeError, "stream SQL operation failed: Invalid parameter name: :@v"),
        ({"$v": 1}, RuntimeError, "stream SQL operation failed: Invalid parameter name: :$v"),
        ({"v\0x": 1}, RuntimeError, "stream SQL operation failed: Invalid parameter name: :v\0x"),
        (
            {"v": 1, "zz": 2, "yy": 3},
            RuntimeError,
            "stream SQL operation failed: Invalid parameter name: :zz",
        ),
        ({" ": 1}, ValueError, "SQL parameter name must be a non-empty string"),
        ({"v": 1, 2: 1}, TypeError, "argument 'parameters': expected str, got int"),
        (
            {"v": 1, "w": {}},
            TypeError,
            "SQL parameters must be None, bool, int, float, str, or bytes",
        ),
    ],
)
def test_parameter_errors(proc, parameters, error, message):
    with pytest.raises(error) as err:
        proc.query("SELECT :v AS v", parameters)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "sql, parameters, error, message",
    [
        (" ", [("v", 1)], TypeError, "argument 'parameters': expected dict, got list"),
        (b"SELECT 1", None, TypeError, "argument 'sql': expected str, got bytes"),
        ("DELETE FROM x", {1: 2}, ValueError, GATE),
        ("SELECT * FROM nowhere", {"v": {}}, TypeError, "SQL parameters must"),
        (
            "SELECT * FROM nowhere",
            {},
            RuntimeError,
            "stream SQL operation failed: no such table: nowhere",
        ),
        ("SELECT 1 +", None, RuntimeError, "stream SQL operation failed: "),
        (
            "SELECT abs(-9223372036854775807 - 1)",
            None,
            RuntimeError,
            "stream SQL operation failed: integer overflow",
        ),
    ],
)
def test_errors_in_checking_order(proc, sql, parameters, error, message):
    with pytest.raises(error) as err:
        proc.query(sql, parameters)
    assert str(err.value).startswith(message)


@pytest.mark.parametrize(
    "change,message",
    [
        (lambda params: params.update(extra=1), "dictionary changed size during iteration"),
        # Of the same size, but the loop would now meet more entries than it holds.
        (
            lambda params: (params.pop("v"), params.update(extra=1)),
            "dictionary keys changed during iteration",
        ),
    ],
)
def test_dict_changed_by_a_conversion_hook(proc, change, message):
    params = {}

    class Changes:
        def __index__(self):
            change(params)
            return 1

    params["v"] = Changes()
    params["w"] = 2
    with pytest.raises(RuntimeError) as err:
        proc.query("SELECT :v, :w, :extra", params)
    assert str(err.value) == message


def test_row_conversion(proc):
    rows = proc.query(
        "SELECT NULL AS n, 7 AS i, 0.25 AS f, 'é' AS t, x'00ff' AS b, 1 AS dup, 2 AS mid, 3 AS dup"
    )
    assert rows == [{"n": None, "i": 7, "f": 0.25, "t": "é", "b": b"\x00\xff", "dup": 3, "mid": 2}]
    assert list(rows[0]) == ["n", "i", "f", "t", "b", "dup", "mid"]
    many = proc.query('SELECT topic, "offset" FROM stream_messages ORDER BY "offset" DESC')
    assert many == [{"topic": t, "offset": o} for t, o in [("b", 3), ("a", 2), ("b", 1), ("a", 0)]]


@pytest.mark.parametrize(
    "raw",
    [
        b"ok",
        b"\xff",
        b"a\xc3",
        b"\xe2\x82",
        b"\xe2\x82\xac",
        b"\xed\xa0\x80",
        b"\xf0\x9f\x98",
        b"\xf4\x90\x80\x80",
        b"\xc0\xaf",
        b"\xf0\x9f\x98\x80z\x80\x80",
        b"\xe0\x80\xaf",
    ],
)
def test_invalid_utf8_text_is_replaced_like_python(proc, raw):
    row = proc.query_one("SELECT CAST(:b AS TEXT) AS t", {"b": raw})
    assert row == {"t": raw.decode("utf-8", "replace")}


REFERENCE_SCHEMA = """
CREATE TABLE stream_messages (pad_name TEXT, topic TEXT NOT NULL, "offset" INTEGER NOT NULL,
  process_sequence INTEGER NOT NULL, event_time INTEGER NOT NULL, message_key TEXT,
  payload BLOB NOT NULL, PRIMARY KEY (topic, "offset"));
"""


def test_results_agree_with_python_sqlite3():
    retained = 6
    proc = tw.DataStreamProcessor(retained_messages=retained)
    ref = sqlite3.connect(":memory:")
    ref.executescript(REFERENCE_SCHEMA)
    ingests = [("imu", o, (o * 7) % 5 - 2, f"k{o % 3}" if o % 2 else None) for o in range(12)]
    ingests += [("gps", 3, 100, "late"), ("imu", 11, None, None), ("gps", 20, None, "x")]
    for seq, (topic, offset, event_time, key) in enumerate(ingests, start=1):
        payload = bytes([offset, seq]) * (offset + 1)
        proc.ingest(tw.PubSubMessage(topic, payload, offset), event_time=event_time, key=key)
        with ref:
            ref.execute(
                'INSERT OR REPLACE INTO stream_messages (pad_name, topic, "offset",'
                " process_sequence, event_time, message_key, payload)"
                " VALUES (NULL, ?, ?, ?, ?, ?, ?)",
                (topic, offset, seq, seq if event_time is None else event_time, key, payload),
            )
            if offset >= retained:
                ref.execute(
                    'DELETE FROM stream_messages WHERE "offset" < ?', (offset - retained + 1,)
                )
    queries = [
        ('SELECT * FROM stream_messages ORDER BY topic, "offset"', {}),
        (
            "SELECT topic, count(*) AS n, avg(event_time) AS mean, sum(length(payload)) AS bytes,"
            " group_concat(message_key) AS keys FROM stream_messages GROUP BY topic ORDER BY topic",
            {},
        ),
        (
            'SELECT "offset", payload FROM stream_messages WHERE topic = :topic'
            " AND event_time >= :since ORDER BY event_time DESC, process_sequence DESC",
            {"topic": "imu", "since": -1},
        ),
        (
            "WITH w AS (SELECT topic, max(process_sequence) AS s FROM stream_messages"
            " GROUP BY topic)"
            " SELECT m.topic, m.message_key, m.event_time / 3.0 AS third FROM stream_messages m"
            " JOIN w ON m.topic = w.topic AND m.process_sequence = w.s ORDER BY m.topic",
            {},
        ),
        (
            "SELECT hex(payload) AS h, typeof(message_key) AS t FROM stream_messages"
            " WHERE payload > :blob ORDER BY payload",
            {"blob": b"\x08"},
        ),
    ]
    for sql, params in queries:
        cursor = ref.execute(sql, params)
        names = [d[0] for d in cursor.description]
        expected = [dict(zip(names, row, strict=True)) for row in cursor.fetchall()]
        assert proc.query(sql, params) == expected, sql
    ref.close()


SLOW_SQL = (
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000)"
    " SELECT count(*) AS n FROM c"
)


# ---- queries asked again (their statements are kept prepared) --------------------


@pytest.mark.parametrize("served", [False, True], ids=["local", "served"])
def test_a_query_asked_again_sees_columns_added_since(served):
    rt = tw.PubSubRuntime()
    rt.publish("t", b"x")

    def query(sql):
        # A served query keeps its statements apart from the cell's own.
        return rt._query_within(sql, {}, 5, 1 << 20) if served else rt.query(sql)

    every = "SELECT * FROM stream_messages"
    named = "SELECT f_extra FROM stream_messages"
    before = query(every)
    with pytest.raises(RuntimeError, match="no such column: f_extra"):
        query(named)
    rt.register_flatbuffer_pad(
        "p", tw.FlatBufferTable("T", [tw.FlatBufferField("f_extra", 0, "int32")])
    )
    after = query(every)
    assert list(after[0]) == list(before[0]) + ["f_extra"]
    assert after == [{**before[0], "f_extra": None}]
    assert query(named) == [{"f_extra": None}]
    # Counting columns of an empty result comes before any row.
    assert query(every + " WHERE topic = 'none'") == []


def test_a_query_asked_again_binds_only_what_it_is_given(proc):
    sql = "SELECT :a AS a, :b AS b"
    assert proc.query(sql, {"a": 1, "b": b"two"}) == [{"a": 1, "b": b"two"}]
    assert proc.query(sql, {"a": 3}) == [{"a": 3, "b": None}]
    with pytest.raises(RuntimeError, match="Invalid parameter name: :c"):
        proc.query(sql, {"a": 4, "c": 1})
    assert proc.query(sql) == [{"a": None, "b": None}]


@pytest.mark.parametrize(
    "sql, message",
    [
        ("SELECT abs(-9223372036854775807 - 1)", "integer overflow"),
        ("SELECT json('{') AS j", "malformed JSON"),
        ("WITH x AS (SELECT 1) DELETE FROM stream_messages", GATE),
        ("SELECT * FROM pragma_user_version", NOT_AUTHORIZED),
    ],
)
@pytest.mark.parametrize("served", [False, True], ids=["local", "served"])
def test_a_failing_query_fails_alike_every_time(proc, sql, message, served):
    for _ in range(3):
        with pytest.raises((RuntimeError, ValueError)) as err:
            if served:
                proc._query_within(sql, {}, 5, 1 << 20)
            else:
                proc.query(sql)
        assert message in str(err.value)
        assert proc.query("SELECT count(*) AS n FROM stream_messages") == [{"n": 4}]


def test_more_distinct_queries_than_are_kept_all_answer_right(proc):
    sqls = [f"SELECT {i} AS i, count(*) AS n FROM stream_messages" for i in range(300)]
    for _ in range(2):
        for i, sql in enumerate(sqls):
            assert proc.query(sql) == [{"i": i, "n": 4}]
    proc.ingest(tw.PubSubMessage("c", b"x", 9))
    assert proc.query(sqls[-1]) == [{"i": 299, "n": 5}]


def test_query_releases_the_interpreter_lock(proc):
    results = {}

    def slow_query():
        results["slow"] = proc.query(SLOW_SQL)

    thread = threading.Thread(target=slow_query)
    thread.start()
    observed = []
    # Python code here can only see the object in use if the query thread
    # dropped the interpreter lock while inside query().
    while thread.is_alive() and not observed:
        try:
            proc.ingest(tw.PubSubMessage("probe", b"x", 0))
        except RuntimeError as err:
            observed.append(str(err))
            try:
                proc.ingest_many([tw.PubSubMessage("probe", b"x", 0)])
            except RuntimeError as again:
                observed.append(str(again))
            results["reader"] = proc.query_one("SELECT count(*) AS n FROM stream_messages")
    thread.join()
    # The second conflict follows the first within microseconds of a query
    # that runs for a second or more.
    assert observed == ["Already borrowed", "Already borrowed"]
    assert results["slow"] == [{"n": 4_000_000}]
    assert results["reader"]["n"] >= 4
    proc.ingest(tw.PubSubMessage("after", b"x", 5))
    assert proc.latest("after").offset == 5


def test_many_named_parameters_bind(proc):
    count = 20_000
    names = [f"p{i}" for i in range(count)]
    sql = "SELECT 19999 IN (" + ", ".join(f":{n}" for n in names) + ") AS hit, :p7 AS seven"
    params = {n: i for i, n in enumerate(names)}
    assert proc.query_one(sql, params) == {"hit": 1, "seven": 7}
    # The first name the statement does not declare, in the dict's order.
    for extra, first in [
        ({**params, "late": 1, "later": 2}, ":late"),
        ({"early": 0, **params}, ":early"),
    ]:
        with pytest.raises(RuntimeError) as err:
            proc.query(sql, extra)
        assert str(err.value) == "stream SQL operation failed: Invalid parameter name: " + first


RUNAWAY_SQL = (
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c"
)


@pytest.mark.parametrize("make", [tw.DataStreamProcessor, tw.PubSubRuntime])
def test_a_query_with_a_time_limit_is_stopped_and_the_store_serves_the_next(make):
    store = make()
    if isinstance(store, tw.PubSubRuntime):
        store.publish("a", b"x")
    else:
        store.ingest(tw.PubSubMessage("a", b"x", 0))
    started = time.monotonic()
    with pytest.raises(TimeoutError, match=r"^SQL query stopped: it ran longer than 0.2 s$"):
        store._query_within(RUNAWAY_SQL, {}, 0.2)
    assert 0.2 <= time.monotonic() - started < 2
    # The same gate and parameter rules as query, and a quick query is not stopped.
    quick = "SELECT topic FROM stream_messages WHERE topic = :t"
    assert (
        store._query_within(quick, {"t": "a"}, 0.2)
        == store.query(quick, {"t": "a"})
        == [{"topic": "a"}]
    )
    with pytest.raises(ValueError, match="stream processor SQL must be a SELECT or WITH query"):
        store._query_within("DELETE FROM stream_messages", {}, 5)
    for bad in (0, -1, float("inf"), float("nan")):
        with pytest.raises(ValueError, match="time_limit must be a positive, finite number"):
            store._query_within("SELECT 1", {}, bad)


MANY_ROWS = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 100000) "
PRINTF = "SELECT printf('%d', 7) AS p"


@pytest.mark.parametrize("make", [tw.DataStreamProcessor, tw.PubSubRuntime])
def test_a_byte_bound_refuses_rows_and_values_as_they_are_made(make):
    store = make()
    too_large = r"^reply larger than the limit of 1000 bytes$"
    for sql in (
        # one value past the bound is never made: 999 MB would take seconds
        "SELECT zeroblob(999000000) AS z",
        "SELECT length(zeroblob(999000000)) AS n",
        # rows count their cells and the names that each row repeats
        MANY_ROWS + "SELECT x FROM c",
        MANY_ROWS + "SELECT NULL AS a_long_column_name FROM c",
    ):
        with pytest.raises(ValueError, match=too_large):
            store._query_within(sql, {}, 60, 1000)
    assert store._query_within("SELECT 1 AS one", {}, 5, 1000) == [{"one": 1}]
    # the store's own rows keep their whole length after a bounded query
    big = b"x" * 5000
    if isinstance(store, tw.PubSubRuntime):
        store.publish("a", big)
    else:
        store.ingest(tw.PubSubMessage("a", big, 0))
    assert store.query("SELECT payload FROM stream_messages") == [{"payload": big}]
    with pytest.raises(ValueError, match=too_large):
        store._query_within("SELECT payload FROM stream_messages", {}, 5, 1000)
    for bad, kind in ((0, ValueError), (-1, OverflowError), ("1", TypeError)):
        with pytest.raises(kind):
            store._query_within("SELECT 1", {}, 5, bad)


@pytest.mark.parametrize("make", [tw.DataStreamProcessor, tw.PubSubRuntime])
def test_a_bounded_statement_run_again_is_held_to_each_runs_own_bound(make):
    # Bounded queries keep their statements for the next run of the same
    # text: the bound must still be the one each run was given.
    store = make()
    too_large = r"^reply larger than the limit of 1000 bytes$"
    made = "SELECT length(zeroblob(:n)) AS n"
    for _ in range(2):
        assert store._query_within(made, {"n": 5000}, 5, 100_000) == [{"n": 5000}]
        with pytest.raises(ValueError, match=too_large):
            store._query_within(made, {"n": 5000}, 5, 1000)
        assert store._query_within(made, {"n": 10}, 5, 1000) == [{"n": 10}]
    # and a statement the cell's own query left prepared is no way around it
    assert store.query(made, {"n": 5000}) == [{"n": 5000}]
    with pytest.raises(ValueError, match=too_large):
        store._query_within(made, {"n": 5000}, 5, 1000)


def _resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads /proc")
@pytest.mark.skipif(
    bool(os.environ.get("TARNWICK_SANITIZER")), reason="the sanitizer holds freed memory back"
)
def test_long_bounded_queries_are_not_kept_after_they_ran():
    # A served text comes from another process: 150 different queries of
    # 900 kB each, kept as a short one would be, hold about 270 MB.
    store = tw.PubSubRuntime()
    filler = "x" * 900_000
    before = _resident_bytes()
    for i in range(150):
        sql = f"SELECT {i} AS i /* {filler} */"
        assert store._query_within(sql, {}, 5, 1000) == [{"i": i}]
    assert _resident_bytes() - before < 60_000_000


def test_printf_is_refused_under_a_byte_bound_whichever_ran_first():
    store = tw.PubSubRuntime()
    refused = "^printf and format are not served to other processes"
    assert store.query(PRINTF) == [{"p": "7"}]
    for sql in (PRINTF, "SELECT format('%s', 'a') AS f"):
        with pytest.raises(ValueError, match=refused):
            store._query_within(sql, {}, 5, 1000)
    assert store.query(PRINTF) == [{"p": "7"}]
    assert store._query_within(PRINTF, {}, 5) == [{"p": "7"}]


@pytest.mark.parametrize("make", [tw.DataStreamProcessor, tw.PubSubRuntime])
@pytest.mark.parametrize("op", ["LIKE", "GLOB"])
def test_a_served_pattern_is_short_and_a_local_one_keeps_its_length(make, op):
    # One LIKE or GLOB is one call that nothing stops midway, costing about
    # the text's length times the pattern's: a peer's 40 kB pattern held the
    # serving loop for seconds.
    store = make()
    sql = f"SELECT :t {op} :p AS m"
    text = {"t": "a" * 1000}
    assert store._query_within(sql, {**text, "p": "a" * 128}, 5, 1000) == [{"m": 0}]
    with pytest.raises(RuntimeError, match="^stream SQL operation failed: LIKE or GLOB pattern"):
        store._query_within(sql, {**text, "p": "a" * 129}, 5, 1000)
    # A local query after it, and a run with no byte bound, keep SQLite's.
    long = {**text, "p": "a" * 1000}
    assert store.query(sql, long) == store._query_within(sql, long, 5) == [{"m": 1}]


CHILD_PRELUDE = f"""
import json, os, signal, sys, threading, time
import tarnwick as tw

RUNAWAY = {RUNAWAY_SQL!r}
DUMP = 'SELECT * FROM stream_messages ORDER BY topic, "offset"'

def make(kind):
    if kind == "processor":
        store = tw.DataStreamProcessor()
        store.ingest_many([tw.PubSubMessage(t, bytes([i + 1]), i) for i, t in enumerate("abab")])
    else:
        store = tw.PubSubRuntime()
        for t in "abab":
            store.publish(t, b"x")
    return store

class Alarm(Exception):
    pass

def on_alarm(signum, frame):
    raise Alarm()

signal.signal(signal.SIGALRM, on_alarm)

def ended_by(error, call, *args):
    try:
        call(*args)
        return "return"
    except error:
        return error.__name__
"""


def start_child(code):
    return subprocess.Popen(
        [sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        text=True,
    )


def finish_child(child, timeout=30):
    """The child's last output line as JSON; a child still running at the timeout is killed."""
    try:
        out, _ = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, out
    return json.loads(out.strip().splitlines()[-1])


@pytest.mark.parametrize("kind", ["processor", "runtime"])
def test_ctrl_c_stops_a_runaway_query_and_leaves_the_store_as_it_was(kind):
    child = start_child(
        f"""
        store = make({kind!r})
        before = store.query(DUMP)
        print("ready", flush=True)
        outcome = ended_by(KeyboardInterrupt, store.query, RUNAWAY)
        stopped = time.monotonic()
        same = store.query(DUMP) == before
        if {kind!r} == "processor":
            store.ingest(tw.PubSubMessage("c", b"new", 9))
        else:
            store.publish("c", b"new")
        print(json.dumps({{"outcome": outcome, "same": same, "stopped": stopped,
                          "latest": store.latest("c").payload.decode(),
                          "count": store.query_one("SELECT count(*) AS n FROM stream_messages")}}))
        """
    )
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
    finally:
        result = finish_child(child)
    assert result["outcome"] == "KeyboardInterrupt"
    assert result["stopped"] - sent < 2.0
    assert result["same"] and result["latest"] == "new" and result["count"] == {"n": 5}


def test_a_thread_waiting_for_a_busy_store_lets_python_run():
    # The main thread's runaway query holds the store; another thread asks for
    # the latest record; a third keeps counting. An alarm ends the query.
    child = start_child(
        """
        store = make("processor")
        ticks, found = [], {}
        stop = threading.Event()

        def count():
            while not stop.is_set():
                ticks.append(time.monotonic())
                time.sleep(0.002)

        def read_latest():
            time.sleep(0.2)
            found["entered"] = time.monotonic()
            found["offset"] = store.latest("b").offset
            found["left"] = time.monotonic()

        threads = [threading.Thread(target=count), threading.Thread(target=read_latest)]
        for t in threads:
            t.start()
        due = time.monotonic() + 0.8
        signal.setitimer(signal.ITIMER_REAL, 0.8)
        outcome = ended_by(Alarm, store.query, RUNAWAY)
        raised = time.monotonic()
        threads[1].join()
        stop.set()
        threads[0].join()
        waiting = [t for t in ticks if found["entered"] + 0.05 < t < raised - 0.05]
        print(json.dumps({"outcome": outcome, "late": raised - due, "offset": found["offset"],
                          "waited": found["left"] - found["entered"],
                          "ticks_while_waiting": len(waiting)}))
        """
    )
    result = finish_child(child)
    assert result["outcome"] == "Alarm" and result["late"] < 2.0
    assert result["offset"] == 3 and result["waited"] > 0.3
    assert result["ticks_while_waiting"] > 10


def test_a_wait_for_a_busy_store_runs_the_signal_handlers():
    # Another thread's runaway query holds the store, and only the main thread
    # runs signal handlers: the main thread's wait must end with the handler's
    # exception. The child exits with the other thread still running.
    child = start_child(
        """
        store = make("processor")
        threading.Thread(target=lambda: store.query(RUNAWAY), daemon=True).start()
        time.sleep(0.2)
        try:
            store.ingest(tw.PubSubMessage("x", b"x", 0))
            refused = None
        except RuntimeError as err:
            refused = str(err)
        due = time.monotonic() + 0.5
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        outcome = ended_by(Alarm, store.latest, "a")
        print(json.dumps({"outcome": outcome, "late": time.monotonic() - due,
                          "refused": refused}), flush=True)
        os._exit(0)
        """
    )
    result = finish_child(child)
    assert result == {"outcome": "Alarm", "late": result["late"], "refused": "Already borrowed"}
    assert result["late"] < 2.0


@pytest.mark.parametrize(
    "sql, kind",
    [
        ("select * from t", "select"),
        ("WITH x AS (SELECT 1) SELECT * FROM x", "select"),
        ("SELECT 1 UNION SELECT 2", "select"),
        ("(SELECT 1) EXCEPT (SELECT 2)", "select"),
        ("VALUES (1), (2)", "select"),
        ("(SELECT 1)", "select"),
        ("insert into t (a) values (1)", "insert"),
        ("WITH x AS (SELECT 1) DELETE FROM t", "delete"),
        ("update t set a = 1 where b = 2", "update"),
        ("delete from t", "delete"),
        ("CREATE TABLE t (a INT)", "unsupported"),
        ("EXPLAIN SELECT 1", "unsupported"),
        ("BEGIN", "unsupported"),
        ("COMMIT", "unsupported"),
        ("DROP TABLE t", "unsupported"),
        ("ALTER TABLE stream_messages ADD COLUMN x INTEGER", "unsupported"),
        ("select 1;", "select"),
        # The store's own SQL: named and anonymous parameters, its column names.
        ("SELECT topic FROM stream_messages WHERE topic = :topic", "select"),
        ("SELECT ?", "select"),
        ("SELECT offset FROM stream_messages", "select"),
        ("INSERT INTO stream_messages (topic, offset) VALUES (?, ?)", "insert"),
        ("UPDATE stream_messages SET x = :v WHERE topic = :topic AND offset = :offset", "update"),
        ("PRAGMA table_info(stream_messages)", "unsupported"),
    ],
)
def test_parse_sql_statement_kinds(sql, kind):
    result = tw.parse_sql_statement(sql)
    assert list(result) == ["kind", "sql"]
    assert result["kind"] == kind
    assert tw.parse_sql_statement(result["sql"]) == result


@pytest.mark.parametrize(
    "sql, rendered",
    [
        ("select  *  from t", "SELECT * FROM t"),
        ("select 1;", "SELECT 1"),
        (
            "select topic from stream_messages where topic = :topic",
            "SELECT topic FROM stream_messages WHERE topic = :topic",
        ),
        ("select ?, ? + 1", "SELECT ?, ? + 1"),
        ("select offset from stream_messages", "SELECT offset FROM stream_messages"),
        ("pragma table_info(stream_messages)", "PRAGMA TABLE_INFO(stream_messages)"),
    ],
)
def test_parse_sql_statement_renders_from_the_tree(sql, rendered):
    assert tw.parse_sql_statement(sql=sql)["sql"] == rendered


@pytest.mark.parametrize(
    "sql, message",
    [
        ("", "SQL planner requires exactly one statement"),
        (" ; ", "SQL planner requires exactly one statement"),
        (";;", "SQL planner requires exactly one statement"),
        ("-- only a comment", "SQL planner requires exactly one statement"),
        ("/* only a comment */ ;", "SQL planner requires exactly one statement"),
        ("SELECT 1; SELECT 2", "SQL planner requires exactly one statement"),
        ("SELECT 1;; SELECT 2;", "SQL planner requires exactly one statement"),
        ("SELEC", "invalid SQL: the text is an expression, not a statement"),
        ("(1)", "invalid SQL: the text is an expression, not a statement"),
        ("1 UNION SELECT 2", "invalid SQL: the text is an expression, not a statement"),
        ("select 1\0; drop table t", "invalid SQL: the text contains a NUL character"),
        # A numbered parameter must not lose its number (SELECT ? 1 selects 1 as "?").
        (
            "SELECT ?1",
            "invalid SQL: numbered parameters such as ?1 are not supported (use ? or :name)",
        ),
        ("select 'open", "invalid SQL: missing a closing ' for the one opened on line 1"),
        # The text shown near a fault is cut after 40 characters.
        (
            "SELECT a b " + "c" * 40,
            "invalid SQL: Invalid expression / Unexpected token at line 1, column 51"
            " near '" + "c" * 40 + "'",
        ),
        (
            "SELECT a b " + "c" * 41,
            "invalid SQL: Invalid expression / Unexpected token at line 1, column 52"
            " near '" + "c" * 40 + "...'",
        ),
        # Each repetition doubles the parser's trials; its steps are bounded.
        (
            "SELECT * FROM a LEFT JOIN c" + "FT JOIN c " * 40 + "USING (id)",
            "invalid SQL: the parser gave up: reading the text took more than 16 steps per token",
        ),
    ],
)
def test_parse_sql_statement_errors(sql, message):
    with pytest.raises(ValueError) as err:
        tw.parse_sql_statement(sql)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "sql",
    [
        "select a from",
        "SELECT 1 UNION 1",
        "SELECT (1",
        "SELECT 1 /* open comment",
        "SELECT x'ff'",
        "SELECT * FROM t WHERE",
        "INSERT INTO",
        "SELECT 1 |> X\x1bY",
        "SELECT a FROM t |> LIMIT 5 +OFFSET 2",
    ],
)
def test_parse_sql_statement_parser_errors_read_as_plain_text(sql):
    # The parser's own messages carry terminal colour codes and reprs of its
    # tokens and classes; what reaches the caller is plain text with a reason.
    with pytest.raises(ValueError) as err:
        tw.parse_sql_statement(sql)
    message = str(err.value)
    assert message.startswith("invalid SQL: ")
    assert len(message) > len("invalid SQL: ") + 10
    for residue in ("\x1b", "<Token", "<class", "TokenType."):
        assert residue not in message


DEEP_STATEMENTS = {
    "4,400 additions": "select " + "+".join(["1"] * 4400),
    "2,000 nested selects": "select " + "(select " * 2000 + "1" + ")" * 2000,
    "10,000-branch union": " UNION ALL ".join(["select 1"] * 10_000),
    "2,000 nested brackets": "select " + "(" * 2000 + "1" + ")" * 2000,
    "5,000 NOTs": "select " + "not " * 5000 + "1",
    "5,000 minus signs": "select " + "- " * 5000 + "1",
    "1,000 nested CASEs": "select " + "case when 1 then " * 1000 + "1" + " end" * 1000,
    "2,000 casts": "select 1" + "::int" * 2000,
    "3,000 dotted names": "select " + ".".join(["a"] * 3000),
    "2,000 nested calls": "select " + "abs(" * 2000 + "1" + ")" * 2000,
    "unclosed brackets": "select " + "(" * 50_000,
}
TOO_DEEP = "invalid SQL: the statement is nested too deeply ("


@pytest.mark.parametrize("sql", DEEP_STATEMENTS.values(), ids=DEEP_STATEMENTS.keys())
def test_parse_sql_statement_refuses_deep_statements(sql):
    with pytest.raises(ValueError) as err:
        tw.parse_sql_statement(sql)
    assert str(err.value).startswith(TOO_DEEP)


def test_deep_statements_are_refused_whatever_the_recursion_limit():
    # A caller may raise the recursion limit; the bounds must still hold, and
    # in a child process a crash shows as a failure instead of ending the run.
    script = """
import json, sys
sys.setrecursionlimit(1_000_000)
import tarnwick as tw
outcomes = []
for sql in json.loads(sys.stdin.read()):
    try:
        outcomes.append(tw.parse_sql_statement(sql)["kind"])
    except ValueError as error:
        outcomes.append(str(error))
print(json.dumps(outcomes))
"""
    inputs = [*DEEP_STATEMENTS.values()]
    inputs += ["select " + "(" * n + "1" + ")" * n for n in (100, 101)]
    inputs += ["select " + "not " * 99 + "1", "select " + "not " * 101 + "1"]
    done = subprocess.run(
        [sys.executable, "-c", script],
        input=json.dumps(inputs),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = json.loads(done.stdout)
    assert all(o.startswith(TOO_DEEP) for o in outcomes[: len(DEEP_STATEMENTS)])
    nesting_limit = TOO_DEEP + "more than 100 levels of brackets, CASE or prefix operators)"
    assert outcomes[len(DEEP_STATEMENTS) :] == ["select", nesting_limit, "select", nesting_limit]
    assert done.stderr == ""


def test_parse_sql_statement_writes_no_log(caplog, capfd):
    caplog.set_level(logging.DEBUG)
    # The parser reads these as bare commands and would log a notice on each.
    for sql in ("EXPLAIN SELECT 1", "SHOW TABLES", "CALL f()", "VACUUM"):
        assert tw.parse_sql_statement(sql)["kind"] == "unsupported"
    assert caplog.records == []
    assert capfd.readouterr() == ("", "")
    # Only the classifying call is quiet: the parser's logger works as before.
    logging.getLogger("sqlglot").warning("outside")
    assert [r.getMessage() for r in caplog.records] == ["outside"]


def test_only_the_classifying_thread_is_quiet(caplog):
    caplog.set_level(logging.WARNING)
    stop = threading.Event()

    def classify():
        while not stop.is_set():
            tw.parse_sql_statement("EXPLAIN SELECT 1")

    worker = threading.Thread(target=classify)
    worker.start()
    try:
        for i in range(200):
            logging.getLogger("sqlglot").warning("main %d", i)
    finally:
        stop.set()
        worker.join(timeout=30)
    assert [r.getMessage() for r in caplog.records] == [f"main {i}" for i in range(200)]


@pytest.mark.parametrize("error", [MemoryError, KeyboardInterrupt])
@pytest.mark.parametrize("stage", ["tokenize", "parse"])
def test_parse_sql_statement_passes_other_errors_through(monkeypatch, stage, error):
    from sqlglot.parser import Parser
    from sqlglot.tokenizer_core import TokenizerCore

    def fail(*args, **kwargs):
        raise error("from the parser")

    # The tokenizer wraps whatever its scanner raises in an error of its own.
    target = (TokenizerCore, "_scan") if stage == "tokenize" else (Parser, "_parse_statement")
    monkeypatch.setattr(*target, fail)
    with pytest.raises(error, match="^from the parser$"):
        tw.parse_sql_statement("select 1")


def test_a_fault_inside_the_parser_is_invalid_sql(monkeypatch):
    from sqlglot.parser import Parser

    def trip(*args, **kwargs):
        raise IndexError("list index out of range")

    monkeypatch.setattr(Parser, "_parse_statement", trip)
    with pytest.raises(ValueError) as err:
        tw.parse_sql_statement("select 1")
    assert str(err.value) == (
        "invalid SQL: the parser cannot read this text (IndexError: list index out of range)"
    )


def test_the_parser_is_loaded_on_first_use():
    script = """
import sys
import tarnwick as tw
assert "sqlglot" not in sys.modules
print(tw.parse_sql_statement("select 1"))
assert "tarnwick._sql" in sys.modules
"""
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "{'kind': 'select', 'sql': 'SELECT 1'}\n"


def test_parse_sql_statement_arguments():
    with pytest.raises(TypeError, match="^argument 'sql': "):
        tw.parse_sql_statement(1)
    with pytest.raises(TypeError):
        tw.parse_sql_statement()

    class Text(str):
        pass

    assert tw.parse_sql_statement(Text("select 1")) == {"kind": "select", "sql": "SELECT 1"}


def test_query_leaks(no_leak, proc):
    params = {"topic": "a", "blob": bytearray(b"\x01"), "f": 2**70, "s": "x", "n": None}
    sql = (
        "SELECT *, :blob AS b, :f AS f, :s AS s, :n AS n FROM stream_messages WHERE topic = :topic"
    )
    no_leak(lambda: proc.query(sql, params))
    no_leak(lambda: proc.query_one("SELECT CAST(x'ff' AS TEXT) AS t, 1 AS t"))
    no_leak(lambda: proc.query("DELETE FROM t"), error=ValueError)
    no_leak(
        lambda: proc.query("WITH x AS (SELECT 1) DELETE FROM stream_messages"), error=ValueError
    )
    no_leak(lambda: proc.query("SELECT fts3_tokenizer('simple')"), error=RuntimeError)
    no_leak(
        lambda: proc.query("SELECT json_extract('{}', CAST(x'ff' AS TEXT))"), error=RuntimeError
    )
    no_leak(lambda: proc.query("SELECT :v", {"v": object()}), error=TypeError)
    no_leak(lambda: proc.query("SELECT :v", {3: 1}), error=TypeError)
    no_leak(lambda: proc.query("SELECT :v", {"w": 1}), error=RuntimeError)
    no_leak(lambda: proc.query("SELECT 1", [1]), error=TypeError)
    no_leak(lambda: tw.parse_sql_statement("with x as (select 1) select * from x"))
    no_leak(lambda: tw.parse_sql_statement("SELEC"), error=ValueError)
    no_leak(lambda: tw.parse_sql_statement("select 1; select 2"), error=ValueError)
