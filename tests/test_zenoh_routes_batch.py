"""Samples of several routes: what a graph packs of the routes behind one
exported key expression, and what an import takes of such a sample."""

import contextlib
import dataclasses
import itertools
import time
import tracemalloc

import pytest
from conftest import make_route as route

import tarnwick as tw

zenoh = pytest.importorskip("zenoh")
from tarnwick.zenoh import _exports, _kept, _keys, _wire  # noqa: E402

LINK = "L"
PATTERN = "tw/route/read/raw/imu/**"
GROUPED = 0x80000000


def export(g, groups=None, count=256):
    """(route id, envelopes, payload, attachment, members or None) per sample."""
    _, _, _, routes, counts, payloads, attachments, members = g._export_samples(
        0, count, bytes([2]) * 64, LINK, "NET_CROSSED", 7, 9, groups
    )
    ids, counts = memoryview(routes).cast("I"), memoryview(counts).cast("I")
    return [
        (rid, n, p, a, members[rid - GROUPED] if rid >= GROUPED else None)
        for rid, n, p, a in zip(ids, counts, payloads, attachments, strict=True)
    ]


def by_key(g, samples):
    """Each route's envelopes, (payload, record), in the order they were put."""
    out: dict[str, list] = {}
    for rid, n, payload, attachment, _ in samples:
        if payload is None:
            key = _keys.route_key(g._exported_route(rid))
            out.setdefault(key, []).extend([None] * n)
        elif _wire.is_routes_batch(attachment):
            for key, body, record in _wire.unpack_routes_batch(payload, attachment):
                out.setdefault(key, []).append((body, record))
        else:
            key = _keys.route_key(g._exported_route(rid))
            found = [(payload, attachment)] if n == 1 else _wire.unpack_batch(payload, attachment)
            out.setdefault(key, []).extend(found)
    return out


def test_routes_of_a_group_share_samples_each_in_its_order_the_rest_go_alone():
    g = tw.Graph()
    g._export_log(256)
    many = [route(stream=s) for s in "abcdef"]
    crossed_route, large_route, own = route(stream="c2"), route(stream="big"), route(stream="own")
    crossed = [tw.TaintMark(tw.TaintDomain.Delivery, "NET_CROSSED", "peer")]
    for i in range(30):  # round robin, as many routes written by one loop are
        g.emit(many[i % len(many)], b"%d" % i)
    g.emit(crossed_route, b"c")
    g._write_imported(
        crossed_route, b"x", tw.ProducerRef("far", tw.ProducerKind.Device), None, crossed
    )
    g.emit(crossed_route, b"d")
    g.emit(large_route, b"L" * (64 * 1024 + 1))
    g.emit(large_route, b"l")
    g.emit(own, b"o")
    g.emit(own, b"p")
    alone = export(g)
    grouped = {_keys.route_key(g._exported_route(rid)) for rid, *_ in alone} - {
        _keys.route_key(own)
    }
    groups = [None] * 64
    for rid, *_ in alone:
        key = _keys.route_key(g._exported_route(rid))
        if key in grouped:
            groups[rid] = (3, key.encode())
    together = export(g, groups)
    # The same envelopes, byte for byte, each route's in its order.
    assert by_key(g, together) == by_key(g, alone)
    several = [s for s in together if s[4] is not None]
    assert len(several) == 1 and several[0][1] == 30
    # A crossed envelope, a large payload and a route of no group keep
    # their routes' samples of their own.
    singles = {_keys.route_key(g._exported_route(rid)) for rid, *_ in together if rid < GROUPED}
    assert singles == {_keys.route_key(r) for r in (crossed_route, large_route, own)}
    # Members: the group, then per route its id, envelopes, where its first
    # record's skipped count sits, and where its entries and payloads lie.
    _, _, payload, attachment, members = several[0]
    listed = memoryview(members).cast("I")
    assert listed[0] == 3
    routes = [tuple(listed[i : i + 7]) for i in range(1, len(listed), 7)]
    assert [n for _, n, *_ in routes] == [5] * 6
    patched = bytearray(attachment)
    for rid, _, at, *_ in routes:
        patched[at : at + 8] = (100 + rid).to_bytes(8, "little")
    firsts = {}
    for key, _, record in _wire.unpack_routes_batch(payload, bytes(patched)):
        firsts.setdefault(key, _wire.unpack_route(record).skipped)
    assert firsts == {_keys.route_key(g._exported_route(rid)): 100 + rid for rid, *_ in routes}
    # A route's entries and payloads alone make a batch of its own.
    whole = by_key(g, together)
    for rid, n, _, begin, end, body_begin, body_end in routes:
        own = _wire.unpack_routes_batch(
            payload[body_begin:body_end], _wire.routes_batch_head(n) + attachment[begin:end]
        )
        key = _keys.route_key(g._exported_route(rid))
        assert {k for k, _, _ in own} == {key}
        assert [(p, r) for _, p, r in own] == whole[key]


def test_a_group_past_a_samples_payload_bound_splits_within_a_route_keeping_each_in_order():
    # Thirty-six payloads of 60 KiB over three routes: about 2 MiB, so the
    # group's samples split, some in the middle of a route's run.
    g = tw.Graph()
    g._export_log(64)
    many = [route(stream=s) for s in "abc"]
    for i in range(36):
        g.emit(many[i % 3], b"%02d" % i + bytes(60 * 1024 - 2))
    alone = export(g)
    groups = [None] * 8
    for rid, *_ in alone:
        groups[rid] = (0, _keys.route_key(g._exported_route(rid)).encode())
    together = export(g, groups)
    assert by_key(g, together) == by_key(g, alone)
    assert len(together) >= 3 and all(len(p) <= 1 << 20 for _, _, p, _, _ in together)
    whole = by_key(g, together)
    seen = dict.fromkeys(whole, 0)
    for rid, n, payload, attachment, members in together:
        if members is None:  # a sample that met one route is its own
            seen[_keys.route_key(g._exported_route(rid))] += n
            continue
        listed = memoryview(members).cast("I")
        for i in range(1, len(listed), 7):
            rid, n, _, begin, end, body_begin, body_end = listed[i : i + 7]
            key = _keys.route_key(g._exported_route(rid))
            own = _wire.unpack_routes_batch(
                payload[body_begin:body_end], _wire.routes_batch_head(n) + attachment[begin:end], 1
            )
            assert [(p, r) for _, p, r in own] == whole[key][seen[key] : seen[key] + n]
            seen[key] += n
    assert seen == dict.fromkeys(whole, 12)


def test_a_group_that_meets_one_route_in_a_chunk_puts_it_as_its_own():
    g = tw.Graph()
    g._export_log(16)
    r = route(stream="solo")
    for i in range(3):
        g.emit(r, b"%d" % i)
    samples = export(g, [(0, _keys.route_key(r).encode())])
    assert [(rid, n, _wire.is_routes_batch(a)) for rid, n, _, a, _ in samples] == [(0, 3, False)]


RECORD = _wire.RouteRecord(1, None, 0, 1, 1, 0, "L", "p", "i", (), 5)
KEYS = [_keys.route_key(route(stream=s)) for s in "xyz"]


def several(entries):
    """A sample of several routes: (key, seq) per entry, payload b"<key's stream><seq>"."""
    return _wire.pack_routes_batch(
        [
            (
                key,
                b"%s%d" % (key.split("/")[6].encode(), seq),
                _wire.pack_route(dataclasses.replace(RECORD, seq=seq)),
            )
            for key, seq in entries
        ]
    )


def import_into(g, samples, cover=None):
    routes = {key: _keys.key_route(key) for key in KEYS}
    return g._import_batch(samples, 0, routes, {}, "NET_CROSSED", None, cover)


def written(g):
    return {
        key: [g.payload_by_id(e.payload_id) for e in g.replay(_keys.key_route(key))] for key in KEYS
    }


@pytest.mark.parametrize(
    "cover, taken",
    [
        (None, KEYS),
        (PATTERN, KEYS),
        (KEYS[1], [KEYS[1]]),
        ("tw/route/read/raw/imu/accel/$*z/**", [KEYS[2]]),
        ("tw/route/write/**", []),
    ],
)
def test_an_import_takes_of_a_sample_only_the_routes_it_covers_each_as_if_alone(cover, taken):
    g = tw.Graph()
    entries = [(KEYS[0], 1), (KEYS[0], 2), (KEYS[1], 1), (KEYS[2], 1), (KEYS[1], 2)]
    payload, attachment = several(entries)
    sample = (PATTERN, payload, attachment)
    unresolved, imported, duplicates, gaps, refusals = import_into(g, [sample, sample], cover)
    expected = {
        key: [b"%s%d" % (key.split("/")[6].encode(), s) for k, s in entries if k == key]
        for key in KEYS
    }
    assert written(g) == {key: expected[key] if key in taken else [] for key in KEYS}
    n = sum(len(expected[key]) for key in taken)
    # The second copy: every entry taken is a duplicate, none refused.
    assert (unresolved, imported, duplicates, gaps, refusals) == (None, n, n, 0, [])


def test_an_entry_outside_the_key_expression_put_on_is_refused_the_rest_taken():
    g = tw.Graph()
    outside = _keys.route_key(route(owner="other"))
    payload, attachment = several([(KEYS[0], 1), (outside, 1), (KEYS[1], 3)])
    sample = (PATTERN, payload, attachment)
    unresolved, imported, _, gaps, refusals = import_into(g, [sample])
    assert refusals == [
        (
            "bad_key",
            outside,
            f"batch entry key '{outside}' lies outside the key expression '{PATTERN}' "
            "it was put on",
        )
    ]
    assert (unresolved, imported, gaps) == (None, 2, 0)
    assert written(g) == {KEYS[0]: [b"x1"], KEYS[1]: [b"y3"], KEYS[2]: []}


def test_a_key_the_link_has_not_resolved_stops_the_batch_before_any_entry_is_taken():
    g = tw.Graph()
    payload, attachment = several([(KEYS[0], 1), (KEYS[1], 1)])
    routes = {KEYS[0]: _keys.key_route(KEYS[0])}
    got = g._import_batch([(PATTERN, payload, attachment)], 0, routes, {}, "X", None, PATTERN)
    assert got[:2] == (0, 0) and written(g)[KEYS[0]] == []


KEY = "tw/route/read/raw/imu/accel/x/payload/imu.accel/v1"


EXPRS = [
    "tw/**",
    "**",
    "tw/route/*/raw/**",
    "tw/**/v1",
    "tw/**/v2",
    "tw/**/accel/**/v1",
    "tw/route/*/v1",
    "tw/route/read/raw/imu/accel/$*x/**",
    "tw/route/read/raw/imu/accel/x$*/payload/*/v1",
    "tw/route/read/raw/imu/a$*l/x/payload/imu.accel/v1",
    "tw/route/read/raw/imu/a$*z/x/payload/imu.accel/v1",
    "tw/route/read/raw/imu/accel/x/payload/imu.accel/v1/**",
    "tw/route/read/raw/imu/accel/x/payload/imu.accel/v1/*",
    KEY,
    KEY + "1",
]


@pytest.mark.parametrize("expr", EXPRS)
def test_an_entry_lies_inside_a_key_expression_exactly_where_zenoh_delivers_it(expr):
    g = tw.Graph()
    payload, attachment = several([(KEYS[1], 1), (KEY, 1)])
    routes = {KEYS[1]: _keys.key_route(KEYS[1]), KEY: _keys.key_route(KEY)}
    _, _, _, _, refusals = g._import_batch([(expr, payload, attachment)], 0, routes, {}, "X")
    inside = zenoh.KeyExpr(expr).includes(zenoh.KeyExpr(KEY))
    assert (KEY not in [key for _, key, _ in refusals]) == inside


def test_one_graph_judges_each_key_again_for_each_key_expression_and_cover():
    # A graph remembers what it judged of a key across imports: samples of
    # one key on ever other key expressions, for imports of other covers,
    # and back, each get the verdict Zenoh gives.
    g = tw.Graph()
    routes = {KEY: _keys.key_route(KEY)}
    covers = [None, "tw/route/read/raw/imu/**", KEY + "1", KEY]
    steps = [(e, c) for _ in range(2) for c in covers for e in EXPRS]
    for seq, (expr, cover) in enumerate(steps, start=1):
        payload, attachment = several([(KEY, seq), ("tw/route/read/raw/imu/accel/é/x", seq)])
        attachment = attachment.replace("é".encode(), b"\xff\xfe")  # no UTF-8
        _, imported, _, _, refusals = g._import_batch(
            [(expr, payload, attachment)], 0, routes, {}, "X", None, cover
        )
        inside = zenoh.KeyExpr(expr).includes(zenoh.KeyExpr(KEY))
        covered = cover is None or zenoh.KeyExpr(cover).includes(zenoh.KeyExpr(KEY))
        assert (KEY not in [key for _, key, _ in refusals]) == inside, (expr, cover)
        assert imported == (inside and covered), (expr, cover)
        assert refusals[-1][2] == "batch entry 1 key is not UTF-8"


def test_a_graph_that_met_more_keys_than_it_remembers_still_judges_each_rightly():
    # Past the keys a graph remembers it starts over: a peer sending ever
    # new keys grows nothing, and what comes next is judged as before.
    g = tw.Graph()
    routes = {key: _keys.key_route(key) for key in KEYS}
    many = [(f"tw/route/read/raw/imu/accel/n{i}/payload/s/v1", 1) for i in range(5000)]
    for seq, entries in enumerate([many, many[::-1]], start=1):
        payload, attachment = several([*entries, (KEYS[0], seq)])
        _, imported, _, _, refusals = g._import_batch(
            [(PATTERN, payload, attachment)], 0, routes, {}, "X", None, KEYS[0]
        )
        assert (imported, refusals) == (1, [])
    assert written(g)[KEYS[0]] == [b"x1", b"x2"]


def test_what_a_graph_remembers_of_keys_stays_small_however_long_the_keys():
    # A hundred keys of 60 KiB each: held as they came, 6 MB would stay
    # with the graph after the import.
    g = tw.Graph()
    routes = {KEYS[0]: _keys.key_route(KEYS[0])}
    long = [(f"tw/route/read/raw/imu/accel/{i}{'x' * 60_000}/payload/s/v1", 1) for i in range(100)]
    payload, attachment = several([*long, (KEYS[0], 1)])
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        _, imported, _, _, refusals = g._import_batch(
            [(PATTERN, payload, attachment)], 0, routes, {}, "X", None, KEYS[0]
        )
        kept = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert (imported, refusals) == (1, [])
    assert kept < 2 << 20


@pytest.mark.parametrize(
    "cut, reason",
    [
        (lambda a: a[:-1], "bad_truncated"),
        (lambda a: a + b"\x00", "bad_malformed"),
        (lambda a: a[:4] + (1).to_bytes(4, "little") + a[8:], "bad_malformed"),
    ],
)
def test_a_sample_of_several_routes_that_does_not_fit_is_refused_whole(cut, reason):
    g = tw.Graph()
    payload, attachment = several([(KEYS[0], 1), (KEYS[1], 1)])
    bad = cut(attachment)
    _, imported, _, _, refusals = import_into(g, [(PATTERN, payload, bad)])
    assert imported == 0 and [r[0] for r in refusals] == [reason]
    with pytest.raises(_wire.AttachmentError) as e:
        _wire.unpack_routes_batch(payload, bad)
    assert refusals[0][2] == str(e.value)


# ---- across links ------------------------------------------------------------------------

from zenoh_support import connected_session, endpoint, free_port, wait_until  # noqa: E402

from tarnwick.zenoh import Grant, Link  # noqa: E402

RETENTION = ("bounded_history", "memory", "w", "separate_store")


def samples_seen(subscriber) -> list:
    out = []
    while (sample := subscriber.try_recv()) is not None:
        out.append((str(sample.key_expr), sample.attachment.to_bytes()))
    return out


def payloads(g, r):
    return [g.payload_by_id(e.payload_id) for e in g.replay(r)]


@contextlib.contextmanager
def exporter_and_importer(owner: str):
    """Two links on 127.0.0.1, "<owner>-out" listening and "<owner>-in"
    connected to it."""
    port = free_port()
    with (
        Link(listen=[endpoint(port)], link_id=f"{owner}-out") as exporter,
        Link(connect=[endpoint(port)], link_id=f"{owner}-in") as importer,
    ):
        yield exporter, importer


def test_a_thousand_routes_written_round_robin_cross_in_few_samples_each_in_order():
    routes = [route(owner="many", stream=f"s{i}") for i in range(1000)]
    g_out, g_all, g_one = tw.Graph(), tw.Graph(), tw.Graph()
    for r in routes:
        for g in (g_out, g_all):
            g.configure_retention(r, *RETENTION, history_limit=10)
    one = routes[417]
    pattern = _keys.route_pattern(owner="many")
    with exporter_and_importer("many") as (exporter, importer):
        exporter.export_routes(g_out, pattern)
        wait_until(lambda: "many-out" in importer.peers(), what="the exporter seen")
        importer.import_routes(g_all, pattern)
        # A second import of one route into the same graph writes nothing twice.
        importer.import_route(g_all, routes[0])
        importer.import_route(g_one, one)
        time.sleep(0.3)  # the subscriptions reach the exporter

        def emit(rounds):
            for i in rounds:
                for r in routes:
                    g_out.emit(r, b"%s.%d" % (r.stream.encode(), i))
            n = rounds.stop
            wait_until(
                lambda: (
                    sum(len(g_all.replay(r)) for r in routes) == 1000 * n
                    and len(g_one.replay(one)) == n
                ),
                pump=[exporter, importer],
                what="every envelope",
            )

        # The first time a route shows, the exporter decides about it alone.
        emit(range(1))
        seen = exporter.session.declare_subscriber(pattern, zenoh.handlers.FifoChannel(100_000))
        emit(range(1, 4))
        importer.pump()
        for r in routes:
            assert payloads(g_all, r) == [b"%s.%d" % (r.stream.encode(), i) for i in range(4)]
        assert payloads(g_one, one) == [b"s417.%d" % i for i in range(4)]
        assert [len(g_one.replay(r)) for r in routes].count(0) == 999
        stats = importer.statistics()
        assert (stats["imported"], stats["sequence_gaps"]) == (4004, 0)
        assert not any(k.startswith("bad_") and v for k, v in stats.items())
        samples = samples_seen(seen)
        assert len(samples) < 3000 / 50
        assert all(k == pattern and _wire.is_routes_batch(a) for k, a in samples)


def test_routes_that_share_samples_put_their_own_with_no_publisher_of_their_own():
    # Each publisher on a key the pattern covers makes every put on the
    # pattern dearer, so a route that shares samples declares none, even
    # for what it puts alone: its first envelope and a payload too large.
    routes = [route(owner="lazy", stream=f"s{i}") for i in range(3)]
    g_out, g_in = tw.Graph(), tw.Graph()
    pattern = _keys.route_pattern(owner="lazy")
    with exporter_and_importer("lazy") as (exporter, importer):
        exporter.export_routes(g_out, pattern)
        wait_until(lambda: "lazy-out" in importer.peers(), what="the exporter seen")
        importer.import_routes(g_in, pattern)
        time.sleep(0.3)  # the subscription reaches the exporter
        seen = importer.session.declare_subscriber(pattern, zenoh.handlers.FifoChannel(100))
        big = b"B" * (64 * 1024 + 1)
        for payload in (b"first", b"shared"):
            for r in routes:
                g_out.emit(r, payload)
            exporter.pump()
        g_out.emit(routes[1], big)
        wait_until(
            lambda: (
                [payloads(g_in, r) for r in routes]
                == [[b"first", b"shared"], [b"first", b"shared", big], [b"first", b"shared"]]
            ),
            pump=[exporter, importer],
            what="every envelope",
        )
        keys = [k for k, _ in samples_seen(seen)]
        assert keys.count(pattern) >= 1 and keys.count(_keys.route_key(routes[1])) == 2
        export = exporter._graph_exports[0]
        assert [o.publisher for o in export.outlets.values()] == [None] * 3
        assert len(export.group_outlets) == 1
        stats = importer.statistics()
        assert (stats["imported"], stats["sequence_gaps"]) == (7, 0)
        assert not any(k.startswith("bad_") and v for k, v in stats.items())


# Shared samples kept whole (the default budget), or each let go at once,
# leaving every route a copy of its entries (no budget); with one other
# route or seven. Route a also has a sample of its own between shared ones:
# its history takes turns between the two.
@pytest.mark.parametrize("budget", [None, 0])
@pytest.mark.parametrize("others", [1, 7])
def test_a_late_joiner_gets_each_routes_last_envelopes_out_of_shared_samples(
    others, budget, monkeypatch
):
    if budget is not None:
        monkeypatch.setattr(_kept, "SHARED_BYTES", budget)
    a, *rest = (route(owner="late2", stream=f"s{i}") for i in range(1 + others))
    g_out, g_in, g_all = tw.Graph(), tw.Graph(), tw.Graph()
    g_out.configure_retention(a, *RETENTION, history_limit=4)
    for r in rest:
        g_out.configure_retention(r, *RETENTION, history_limit=5)
    with exporter_and_importer("late2") as (exporter, importer):
        exporter.export_routes(g_out, _keys.route_pattern(owner="late2"))
        emitted = iter(range(10))
        for pumped in (7, 1, "a", 1, 1):  # nobody listens yet
            if pumped == "a":
                g_out.emit(a, b"a")
                assert exporter.pump() == 1
                continue
            for i in itertools.islice(emitted, pumped):
                for r in (a, *rest):
                    g_out.emit(r, b"%d" % i)
            assert exporter.pump() == (1 + others) * pumped
        wait_until(lambda: "late2-out" in importer.peers(), what="the exporter seen")
        importer.import_route(g_in, a)
        importer.import_routes(g_all, _keys.route_pattern(owner="late2"))
        wait_until(
            lambda: len(g_in.replay(a)) >= 4 and all(len(g_all.replay(r)) >= 5 for r in rest),
            pump=[exporter, importer],
            what="history",
        )
        time.sleep(0.2)
        importer.pump()
        assert payloads(g_in, a) == [b"7", b"a", b"8", b"9"]
        assert all(g_in.replay(r) == [] for r in rest)
        assert payloads(g_all, a) == [b"7", b"a", b"8", b"9"]
        for r in rest:
            assert payloads(g_all, r) == [b"%d" % i for i in range(5, 10)]


@pytest.mark.parametrize("budget", [40_000, 8 << 20])
def test_shared_samples_hold_at_most_their_budget_and_every_route_its_history(budget, monkeypatch):
    # Two hundred routes, some written each round (a few twice), some rarely, and now and
    # then one alone (its sample is its own): the shared samples never pass
    # the budget, each route's count of entries in them is exact, its copies
    # hold no sample more than it needs, and its history is what the graph
    # itself retains of it.
    routes = [route(owner="pins", stream=f"s{i}") for i in range(200)]
    g = tw.Graph()
    for i, r in enumerate(routes):
        g.configure_retention(r, *RETENTION, history_limit=1 + i % 4)
    with Link(listen=[endpoint(free_port())], link_id="pins") as link:
        export = _exports.graph_export(link, g)
        link.export_routes(g, _keys.route_pattern(owner="pins"))
        monkeypatch.setattr(_kept, "SHARED_BYTES", budget)
        copied = False
        for rnd in range(60):
            for i, r in enumerate(routes):
                if (i < 150 or rnd % 7 == 0) if rnd % 5 != 4 else i == 1:
                    for _ in range(1 + (i < 20)):  # some routes twice a round
                        g.emit(r, bytes(48) + b"%d" % rnd)
            link.pump()
            shared = export.shared
            sizes = [len(p) + len(a) for p, a, _ in shared.samples]
            assert shared.bytes == sum(sizes) <= budget
            entries: dict[str, int] = {}
            for p, a, _ in shared.samples:
                for key, _, _ in _wire.unpack_routes_batch(p, a):
                    entries[key] = entries.get(key, 0) + 1
            for route_id, outlet in export.outlets.items():
                if export.groups[route_id] is not None:
                    assert shared.held(route_id) == entries.get(outlet.key, 0)
            for outlet in export.outlets.values():
                history = outlet.history
                copies = history.copies
                if copies.samples:
                    copied = True
                    assert copies.count - copies.samples[0][2] < history.size
        assert copied == (budget < 8 << 20)
        by_key = {outlet.key: outlet for outlet in export.outlets.values()}
        for r in routes:
            history = by_key[_keys.route_key(r, link._prefix)].history
            assert [body for body, _ in history.envelopes()] == payloads(g, r)
        # An answer that reads a shared sample, then the copies of it its
        # eviction made meanwhile on the pump's thread, still answers each once.
        payload, attachment, _ = export.shared.samples[-1]
        key = _keys.route_key(routes[147], link._prefix)  # a history of 4
        assert key in _wire.routes_batch_keys(attachment)
        history = by_key[key].history
        history.copies.add(payload, attachment, 1, history.size)
        assert [body for body, _ in history.envelopes()] == payloads(g, routes[147])


def test_a_raw_peers_entry_outside_the_key_expression_it_put_on_is_refused_the_rest_taken():
    port = free_port()
    g = tw.Graph()
    pattern = _keys.route_pattern(owner="imu")
    inside, outside = KEYS[0], _keys.route_key(route(owner="other"))
    with Link(listen=[endpoint(port)], link_id="raw-in") as importer:
        importer.import_routes(g, "tw/route/**")
        raw = connected_session(endpoint(port))
        try:
            # The raw session holds the link its records name.
            tokens = [
                raw.liveliness().declare_token("tw/link/L"),
                raw.liveliness().declare_token(f"tw/link/L/session/{raw.zid()}/{5:016x}"),
            ]
            time.sleep(0.3)
            payload, attachment = several([(inside, 1), (outside, 1), (KEYS[1], 1)])
            publisher = raw.declare_publisher(pattern)
            publisher.put(
                payload, attachment=attachment, source_info=zenoh.SourceInfo(publisher.id, 0)
            )
            # A key that is no text, beside one the importer has not met yet.
            payload, attachment = several([(KEYS[0][:-2] + "ZZ", 2), (KEYS[2], 1)])
            attachment = attachment.replace(b"ZZ", b"\xff\xfe")
            publisher.put(
                payload, attachment=attachment, source_info=zenoh.SourceInfo(publisher.id, 0)
            )
            wait_until(
                lambda: (
                    importer.statistics()["bad_key"] == 2
                    and len(g.replay(_keys.key_route(KEYS[2])))
                ),
                pump=[importer],
                what="the batches taken",
            )
            importer.pump()
            assert written(g) == {KEYS[0]: [b"x1"], KEYS[1]: [b"y1"], KEYS[2]: [b"z1"]}
            assert g.replay(_keys.key_route(outside)) == []
            assert importer.statistics()["imported"] == 3
            for token in tokens:
                token.undeclare()
        finally:
            raw.close()


@pytest.mark.parametrize(
    "authenticated, permissions",
    [
        (False, None),
        # Peers' access control judges each key, with or without permissions here.
        (True, None),
        (True, {"viewer": Grant(receive=["tw/route/**"])}),
    ],
    ids=["open", "users", "permissions"],
)
def test_an_authenticated_link_puts_every_route_in_samples_of_its_own(
    tmp_path, authenticated, permissions
):
    users = tmp_path / "users.txt"
    users.write_text("viewer:v\n")
    routes = [route(owner="perm", stream=s) for s in "abcd"]
    g = tw.Graph()
    pattern = _keys.route_pattern(owner="perm")
    with Link(
        listen=[endpoint(free_port())],
        link_id="perm",
        users_file=users if authenticated else None,
        permissions=permissions,
    ) as link:
        link.export_routes(g, pattern)
        seen = link.session.declare_subscriber(pattern, zenoh.handlers.FifoChannel(1000))
        for i in range(20):
            g.emit(routes[i % 4], b"%d" % i)
        # A pump puts for its budget at most: on a slow build, the routes'
        # first decisions can take several.
        wait_until(lambda: link.statistics()["exported"] == 20, pump=[link], what="all put")
        samples = wait_until(lambda: samples_seen(seen), what="the samples")
        time.sleep(0.1)
        samples += samples_seen(seen)
        several_routes = [a for _, a in samples if _wire.is_routes_batch(a)]
        assert bool(several_routes) == (not authenticated)
        if authenticated:
            assert {k for k, _ in samples} == {_keys.route_key(r) for r in routes}


def test_echo_shows_of_a_sample_of_several_routes_the_envelopes_of_the_routes_echoed():
    from types import SimpleNamespace

    from tarnwick.zenoh.__main__ import _echo_rows

    payload, attachment = several([(KEYS[0], 1), (KEYS[1], 1), (KEYS[1], 2)])
    sample = SimpleNamespace(
        key_expr=PATTERN,
        payload=SimpleNamespace(to_bytes=lambda: payload),
        attachment=SimpleNamespace(to_bytes=lambda: attachment),
    )
    rows = _echo_rows(sample, "tw", KEYS[1])
    shown = _keys.key_route(KEYS[1]).display()
    assert [(r[0], r[1]) for r in rows] == [(shown, "1"), (shown, "2")]


def test_a_route_then_exported_on_its_own_leaves_the_shared_samples_the_rest_keep_their_history():
    a, b, c = (route(owner="split", stream=s) for s in "abc")
    g_out, g_in = tw.Graph(), tw.Graph()
    for r in (a, b, c):
        g_out.configure_retention(r, *RETENTION, history_limit=4)
    pattern = _keys.route_pattern(owner="split")
    with exporter_and_importer("split") as (exporter, importer):
        exporter.export_routes(g_out, pattern)
        seen = exporter.session.declare_subscriber(pattern, zenoh.handlers.FifoChannel(1000))

        def emit_round(first):
            for i in (first, first + 1):
                for r in (a, b, c):
                    g_out.emit(r, b"%d" % i)
            assert exporter.pump() == 6
            time.sleep(0.1)
            return [(k, _wire.is_routes_batch(att)) for k, att in samples_seen(seen)]

        emit_round(0)
        emit_round(2)  # every route decided: the three share samples
        exporter.export_route(g_out, a)
        after = emit_round(4)
        assert (_keys.route_key(a), False) in after and (pattern, True) in after
        assert {k for k, _ in after} == {_keys.route_key(a), pattern}
        wait_until(lambda: "split-out" in importer.peers(), what="the exporter seen")
        importer.import_route(g_in, b)
        wait_until(lambda: len(g_in.replay(b)) >= 4, pump=[exporter, importer], what="history")
        assert payloads(g_in, b) == [b"2", b"3", b"4", b"5"]
