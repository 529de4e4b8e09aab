"""The phases of bench_transports.py: which children each case starts, the
interleaved repetitions, and the rows printed with their ratios."""

from __future__ import annotations

import statistics
import time

import zenoh
from bench_transports import Case, have, run_round, warm
from transport_common import (
    free_port,
    load_average,
    median_call,
    median_ratio,
    payload,
    start_mosquitto,
    start_nats,
    start_redis,
)
from transport_link import (
    COUNT_SQL,
    RAW_GET,
    RAW_THREAD_GET,
    ROW_SQL,
    SERVED,
    LinkSender,
    filled_graph,
    filled_runtime,
    keep_few,
    routes_of,
)

import tarnwick as tw
from tarnwick.zenoh import Link, peer_config, route_pattern

PERIOD_S = 0.001  # latency is measured at 1 kHz


def rate_text(x):
    return f"{x / 1e3:,.0f}k msg/s"


def us_text(x):
    return f"{x:,.1f} us"


def compare(bench, what, ours, label, theirs, text) -> None:
    """A row of two medians, each shown by `text`, and their ratio."""
    bench.row(
        what,
        text(statistics.median(ours)),
        label,
        text(statistics.median(theirs)),
        median_ratio(ours, theirs),
    )


def against_peers(bench, cases, what, figures, text, leave_out=()) -> None:
    """A `compare` row of the link at 1 route against each peer that ran."""
    ours = figures(cases["link-1"])
    for name, label in PEER_NAMES.items():
        if name in cases and name not in leave_out:
            compare(bench, what, ours, label, figures(cases[name]), text)


def rounds(bench, order, count, timed, shown, unit="") -> None:
    """`reps` rounds of `count` messages to each case, in a rotated order,
    each rep's last figures printed by `shown`."""
    for rep in range(bench.args.reps):
        for c in bench.rotate(order, rep):
            run_round(c, bench.next_round(), count, timed, PERIOD_S)
        line = ", ".join(f"{c.name} {shown(c)}" for c in order)
        print(f"  rep {rep + 1}{unit}: {line} (load {load_average()})", flush=True)
    verified(bench, order)


def everything(bench) -> None:
    args = bench.args
    zenoh_children = {}

    def zchild(name, kind, spec, count=1):
        made = []
        for i in range(count):
            port = free_port()
            made.append(bench.child(kind, {**spec, "port": port, "index": i}))
            made[-1].port = port
        zenoh_children[name] = made

    wants = set(args.only)
    if wants & {"throughput", "latency"}:
        zchild("link-1", "link", {"owner": "one", "routes": 1})
        zchild("zenoh-1", "zenoh", {"key": "bench/raw/1"})
    if "latency" in wants:
        zchild("zenoh-handover", "zenoh-handover", {"key": "bench/raw/handover"})
    if "throughput" in wants:
        zchild("link-100", "link", {"owner": "r100", "routes": 100})
        zchild("link-1000", "link", {"owner": "r1000", "routes": 1000})
        zchild("link-4", "link", {"owner": "four", "routes": 1}, 4)
        zchild("zenoh-4", "zenoh", {"key": "bench/raw/4"}, 4)
    if "queries" in wants:
        zchild("cell", "cell", {"rows": args.rows})
    if "large" in wants:
        zchild("link-big", "link", {"owner": "big", "routes": 1, "big": True})
        zchild("zenoh-big", "zenoh", {"key": "bench/big"})
        zchild("zenoh-shm-big", "zenoh", {"key": "bench/big-shm"})
        zchild("link-shm-big", "link", {"owner": "bigshm", "routes": 1, "big": True})
    ports = [c.port for cs in zenoh_children.values() for c in cs]
    session = zenoh.open(peer_config(connect=[f"tcp/127.0.0.1:{p}" for p in ports]))
    try:
        run_phases(bench, session, zenoh_children)
    finally:
        session.close()


def run_phases(bench, session, zc) -> None:
    from transport_peers import ZenohSender

    wants = set(bench.args.only)
    graph = tw.Graph()
    link = Link(session, link_id="tx")
    for owner, count in (("one", 1), ("four", 1)):
        for r in routes_of(owner, count):
            link.export_route(graph, r)
    # Many routes by a pattern, as an application exporting them would:
    # their envelopes that wait together share samples.
    for owner in ("r100", "r1000"):
        link.export_routes(graph, route_pattern(owner=owner))
    cases: dict[str, Case] = {}

    def case(name, sender):
        cases[name] = Case(name, zc[name], sender)

    if "link-1" in zc:
        case("link-1", LinkSender(link, graph, routes_of("one", 1)))
        case("zenoh-1", ZenohSender(session, "bench/raw/1"))
    if "zenoh-handover" in zc:
        case("zenoh-handover", ZenohSender(session, "bench/raw/handover"))
    if "link-100" in zc:
        case("link-100", LinkSender(link, graph, routes_of("r100", 100)))
        case("link-1000", LinkSender(link, graph, routes_of("r1000", 1000)))
        case("link-4", LinkSender(link, graph, routes_of("four", 1)))
        case("zenoh-4", ZenohSender(session, "bench/raw/4"))
    if wants & {"throughput", "latency"}:
        add_peers(bench, cases)
    for c in cases.values():
        warm(c)
    print(f"all receivers warm; load average {load_average()}", flush=True)
    if "throughput" in wants:
        throughput(bench, cases)
    if "latency" in wants:
        latency(bench, cases)
    if "queries" in wants:
        queries(bench, session, zc["cell"][0])
    if "large" in wants:
        large(bench, session, zc)
    link.close()


def add_peers(bench, cases) -> None:
    from transport_peers import MqttSender, NatsSender, RedisSender, ZmqSender

    def peer(name, kind, spec, make_sender):
        c = bench.child(kind, {**spec, "index": 0})
        cases[name] = Case(name, [c], None)
        cases[name].sender = make_sender(cases[name].hello())
        bench.senders.append(cases[name].sender)

    if have("zmq"):
        for pattern in ("pubsub", "pushpull"):
            peer(
                f"zmq-{pattern}",
                "zmq",
                {"pattern": pattern},
                lambda h, p=pattern: ZmqSender(p, h["address"]),
            )
    else:
        bench.notes.append("ZeroMQ skipped: pyzmq is not installed")
    if not have("redis"):
        bench.notes.append("Redis skipped: the redis client is not installed")
    elif (redis := start_redis()) is None:
        bench.notes.append("Redis skipped: redis-server is not installed")
    else:
        bench.servers.append(redis)
        bench.redis_port = redis.port
        peer(
            "redis-pubsub",
            "redis-pubsub",
            {"port": redis.port},
            lambda h: RedisSender(redis.port, False),
        )
        peer(
            "redis-stream",
            "redis-stream",
            {"port": redis.port},
            lambda h: RedisSender(redis.port, True),
        )
    if not have("paho"):
        bench.notes.append("MQTT skipped: paho-mqtt is not installed")
    elif (mqtt := start_mosquitto()) is None:
        bench.notes.append("MQTT skipped: mosquitto is not installed")
    else:
        bench.servers.append(mqtt)
        peer("mqtt", "mqtt", {"port": mqtt.port}, lambda h: MqttSender(mqtt.port))
    if not have("nats"):
        bench.notes.append("NATS skipped: nats-py is not installed")
    elif (nats := start_nats()) is None:
        bench.notes.append("NATS skipped: nats-server is not installed")
    else:
        bench.servers.append(nats)
        peer("nats", "nats", {"port": nats.port}, lambda h: NatsSender(nats.port))


PEER_NAMES = {
    "zmq-pubsub": "ZeroMQ PUB/SUB",
    "zenoh-1": "raw Zenoh",
    "zmq-pushpull": "ZeroMQ PUSH/PULL",
    "nats": "NATS",
    "redis-pubsub": "Redis pub/sub",
    "redis-stream": "Redis streams",
    "mqtt": "MQTT QoS 0",
}


def verified(bench, cases) -> None:
    for c in cases:
        if c.lost or c.disordered or c.short:
            text = (
                f"{c.name}: {c.lost} lost, {c.disordered} out of order or twice, {c.short} missing"
            )
            bench.notes.append(text)
            print(f"  CHECK FAILED {text}", flush=True)


def throughput(bench, cases) -> None:
    args = bench.args
    order = [c for name, c in cases.items() if name != "zenoh-handover"]
    print(f"\nthroughput: {args.messages} messages a round", flush=True)
    rounds(bench, order, args.messages, False, lambda c: f"{c.rates[-1] / 1e3:.0f}k")
    one = cases["link-1"]
    print(f"\n  {'work':44} {'tarnwick':>14} {'peer':30} {'peer figure':>14} {'ratio':>7}")
    against_peers(bench, cases, "receiver throughput, 1 route", lambda c: c.rates, rate_text)
    against_peers(
        bench, cases, "receiver CPU per message", lambda c: c.cpus, lambda x: us_text(x * 1e6)
    )
    for name in ("link-100", "link-1000"):
        compare(
            bench,
            f"throughput at {name[5:]} exported routes",
            cases[name].rates,
            "the link at 1 route",
            one.rates,
            rate_text,
        )
    four = cases["link-4"].rates
    compare(
        bench,
        "4 importers, each (median of the 4)",
        four,
        "raw Zenoh to 4 subscribers, each",
        cases["zenoh-4"].rates,
        rate_text,
    )
    compare(
        bench,
        "4 importers, each (median of the 4)",
        four,
        "the link, 1 importer",
        one.rates,
        rate_text,
    )


def latency(bench, cases) -> None:
    args = bench.args
    timed = ("link-1", "zenoh-handover", *PEER_NAMES)
    order = [c for name, c in cases.items() if name in timed]
    print(f"\nlatency: {args.pings} messages at 1 kHz a round", flush=True)
    rounds(bench, order, args.pings, True, lambda c: f"{c.latencies[-1]:.0f}", " (us)")
    what = "one-way latency at 1 kHz, median"
    against_peers(bench, cases, what, lambda c: c.latencies, us_text, leave_out=("zmq-pushpull",))
    # A pump parked on several channels is woken by a helper thread: this
    # row is the link against raw Zenoh carrying that one wake-up too.
    compare(
        bench,
        what,
        cases["link-1"].latencies,
        "raw Zenoh, handed over by a thread",
        cases["zenoh-handover"].latencies,
        us_text,
    )


def queries(bench, session, cell) -> None:
    args = bench.args
    console = Link(session, link_id="console")
    deadline = time.monotonic() + 60
    while len(console.peers().get("cell", ()) and console.peers()["cell"].exports) < 2:
        if time.monotonic() > deadline:
            raise RuntimeError("the serving cell did not appear")
        time.sleep(0.05)
    remote = console.remote("cell", timeout=30)
    graph, runtime = filled_graph(), filled_runtime(args.rows)
    one = {"offset": args.rows // 2}
    assert remote.query(COUNT_SQL) == runtime.query(COUNT_SQL) == [{"n": args.rows}]
    assert remote.query(ROW_SQL, one) == runtime.query(ROW_SQL, one)
    assert remote.latest(SERVED) == graph.latest(SERVED) or (
        remote.latest(SERVED).seq_source == graph.latest(SERVED).seq_source
    )
    redis_client = None
    if getattr(bench, "redis_port", None):
        import redis

        redis_client = redis.Redis(host="127.0.0.1", port=bench.redis_port)
        redis_client.set("bench-key", payload(1))

    def raw_get(key=RAW_GET):
        for reply in session.get(key, timeout=10):
            reply.ok.payload.to_bytes()

    calls = {
        "raw Zenoh get (answered in Zenoh's callback)": raw_get,
        "raw threaded": lambda: raw_get(RAW_THREAD_GET),
        "remote latest": lambda: remote.latest(SERVED),
        "remote describe_route": lambda: remote.describe_route(SERVED),
        "remote SQL, one row by :offset": lambda: remote.query(ROW_SQL, one),
    }
    if redis_client is not None:
        calls["Redis GET"] = lambda: redis_client.get("bench-key")
    heavy = max(5, args.calls // 20)
    raw_name = "raw Zenoh get (answered in Zenoh's callback)"
    idle_raw = idle_threaded = None
    for mode in ("idle", "busy"):
        cell.send(f"mode {mode}")
        cell.expect("ok")
        time.sleep(0.3)
        figures = {name: [] for name in calls}
        count_remote, count_local = [], []
        for rep in range(args.reps):
            names = list(calls)
            k = rep % len(names)
            for name in names[k:] + names[:k]:
                figures[name].append(median_call(calls[name], args.calls) * 1e6)
            count_remote.append(median_call(lambda: remote.query(COUNT_SQL), heavy) * 1e6)
            count_local.append(median_call(lambda: runtime.query(COUNT_SQL), heavy) * 1e6)
        loop = "waiting in pump(timeout)" if mode == "idle" else "busy emitting"
        print(f"\npoint reads, the cell's loop {loop}; load {load_average()}", flush=True)
        # The baseline is Zenoh's own round trip with nothing else running
        # in the cell: a busy loop holds the interpreter lock that the raw
        # queryable's callback needs too, which slows that get (shown).
        raw = figures[raw_name]
        if idle_raw is None:
            idle_raw = raw
        else:
            compare(
                bench, f"raw Zenoh get ({loop})", raw, "raw Zenoh get, idle cell", idle_raw, us_text
            )
        threaded = figures["raw threaded"]
        if mode == "idle":
            idle_threaded = threaded
        for name in ("remote latest", "remote describe_route", "remote SQL, one row by :offset"):
            compare(
                bench,
                f"{name} ({loop})",
                figures[name],
                "raw Zenoh get on a queryable, idle cell",
                idle_raw,
                us_text,
            )
            compare(
                bench,
                f"{name} ({loop})",
                figures[name],
                "the same, answered by a thread of the queryable's",
                idle_threaded,
                us_text,
            )
            if redis_client is not None and name == "remote latest":
                compare(
                    bench,
                    f"{name} ({loop})",
                    figures[name],
                    "Redis GET",
                    figures["Redis GET"],
                    us_text,
                )
        compare(
            bench,
            f"remote SQL count over {args.rows:,} messages ({loop})",
            count_remote,
            "the same query on a local copy",
            count_local,
            us_text,
        )
    console.close()


# The pool of the link that puts from shared memory: sixteen 16 MiB payloads.
SHM_POOL_BYTES = 256 << 20


def large(bench, session, zc) -> None:
    from transport_peers import ZenohSender, ZenohShmSender

    args = bench.args
    graph = tw.Graph()
    routes = routes_of("big", 1)
    keep_few(graph, routes)
    link = Link(session, link_id="tx-big", export_log_capacity=16)
    link.export_route(graph, routes[0])
    # A graph of its own, so that the plain link's rounds run as before.
    shm_graph = tw.Graph()
    shm_routes = routes_of("bigshm", 1)
    keep_few(shm_graph, shm_routes)
    shm_link = Link(
        session, link_id="tx-big-shm", export_log_capacity=16, shared_memory=SHM_POOL_BYTES
    )
    shm_link.export_route(shm_graph, shm_routes[0])
    cases = [
        Case("link-big", zc["link-big"], LinkSender(link, graph, routes, batch=1)),
        Case("zenoh-big", zc["zenoh-big"], ZenohSender(session, "bench/big")),
        Case("zenoh-shm-big", zc["zenoh-shm-big"], ZenohShmSender(session, "bench/big-shm")),
        Case(
            "link-shm-big", zc["link-shm-big"], LinkSender(shm_link, shm_graph, shm_routes, batch=1)
        ),
    ]
    for c in cases:
        warm(c)
    for size, label in ((1 << 20, "1 MiB"), (16 << 20, "16 MiB")):
        n = (40 if args.quick else 200) if size == 1 << 20 else (6 if args.quick else 20)
        print(f"\n{label} payloads, {n} a round", flush=True)
        # One round of each first, not counted: both sides' allocators grow
        # to hold what a round keeps, which the first round pays for in
        # page faults (the link keeps more: each side's graph holds the
        # last payloads).
        for rep in range(-1, args.reps):
            if rep <= 0:
                for c in cases:
                    c.rates = []
            for c in bench.rotate(cases, rep):
                round_no = bench.next_round()
                padding = bytes(size - 64)
                sent = [payload((round_no << 40) + i) + padding for i in range(n)]
                large_round(c, round_no, sent)
            if rep < 0:
                continue
            print(
                f"  rep {rep + 1}: link {cases[0].rates[-1] * size / 1e6:.0f} MB/s, raw Zenoh "
                f"{cases[1].rates[-1] * size / 1e6:.0f} MB/s, raw Zenoh from shared memory "
                f"{cases[2].rates[-1] * size / 1e6:.0f} MB/s, link from shared memory "
                f"{cases[3].rates[-1] * size / 1e6:.0f} MB/s (load {load_average()})",
                flush=True,
            )
        verified(bench, cases)
        for ours, what, peer, peer_label in (
            (cases[0], "", cases[1], "raw Zenoh"),
            (cases[0], "", cases[2], "raw Zenoh from shared memory"),
            (cases[3], ", link from shared memory", cases[1], "raw Zenoh"),
            (cases[3], ", link from shared memory", cases[2], "raw Zenoh from shared memory"),
        ):
            compare(
                bench,
                f"{label} payloads, throughput{what}",
                ours.rates,
                peer_label,
                peer.rates,
                lambda rate, size=size: f"{rate * size / 1e6:,.0f} MB/s",
            )
    plain, shm = link.statistics(), shm_link.statistics()
    print(
        f"  link from shared memory: {shm['shared_memory_puts']} puts from its pool, "
        f"{shm['shared_memory_fallbacks']} plain (pool full); left the export log unsent: "
        f"link {plain['export_lost']}, link from shared memory {shm['export_lost']}"
    )
    shm_link.close()
    link.close()


def large_round(case, round_no, sent) -> None:
    from bench_transports import collect

    for c in case.children:
        c.send(f"round {round_no} {len(sent)}")
    for c in case.children:
        c.expect("counting")
    case.sender.send_all(sent)
    results = collect(case, round_no, len(sent))
    case.rates.append(statistics.median(r["rate"] for r in results))
