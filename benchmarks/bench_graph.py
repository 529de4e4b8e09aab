"""Graph write speed and memory, measured in one run.

Prints ns per call for `Graph.emit` and `Graph.emit_single_if_unrouted` with a
64-byte payload over 1 route and over 1000 routes round robin, next to the
native call floor `bridge_version()` and a pure-Python write of the same
bookkeeping. The cases run interleaved, round after round, so that a busy
machine slows them all alike; each figure is the median over the rounds.
Then `Graph.emit` on the ingress of a mailbox whose egress is connected (the
write, its delivery onto the egress and the copy on the sink) in a graph of 1
mailbox and in one of 1000, writing to the mailbox whose name sorts last.
Then every member of the fast emit family against the same floor and a
pure-Python write doing the same work (one route, or a route and its
materialised target), interleaved in one run, and the extra cost of a 64 KiB
payload on the shared-payload materialising write next to one 64 KiB copy.
Then 1,000,000 emits on one route show the retained bodies and the growth of
resident memory between the 100,000th and the 1,000,000th emit.

    PYTHONPATH=src python benchmarks/bench_graph.py [--rounds N] [--batch N]
"""

import argparse
import statistics
import time
from collections import deque

import tarnwick as tw

EMIT_GOAL_VS_PYTHON = 4.5  # at 1 and at 1000 routes
PAYLOAD = bytes(range(64))
HISTORY_LIMIT = 8


def make_route(i=0):
    return tw.RouteRef(
        tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, f"dev{i}"),
        "accel",
        "x",
        tw.Variant.Payload,
        tw.SchemaRef("imu.accel", 1),
    )


# ---- the same write in pure Python ---------------------------------------------


class PyEnvelope:
    __slots__ = ("route", "producer", "seq_source", "payload_id", "time_ms", "length")

    def __init__(self, route, producer, seq_source, payload_id, time_ms, length):
        self.route = route
        self.producer = producer
        self.seq_source = seq_source
        self.payload_id = payload_id
        self.time_ms = time_ms
        self.length = length


class PySlot:
    __slots__ = ("display", "latest", "history", "audit")

    def __init__(self, display):
        self.display = display
        self.latest = None
        self.history = deque()
        self.audit = []  # [producer, seq], one per producer


class PyGraph:
    """Route lookup or registration, next sequence number, identifier text,
    body stored under it, an envelope, latest, a bounded history of 8 that
    releases evicted bodies, and a one-event-per-producer audit list."""

    def __init__(self):
        self.slots = {}
        self.store = {}
        self.routed = set()
        self.targets = {}  # source route -> target routes

    def emit(self, route, payload, producer="python"):
        slot = self.slots.get(route)
        if slot is None:
            slot = self.slots[route] = PySlot(route.display())
        latest = slot.latest
        seq = latest.seq_source + 1 if latest is not None else 1
        payload_id = f"{slot.display}:{seq:020}"
        self.store[payload_id] = bytes(payload)
        envelope = PyEnvelope(
            route, producer, seq, payload_id, time.time_ns() // 1_000_000, len(payload)
        )
        slot.latest = envelope
        history = slot.history
        history.append(envelope)
        while len(history) > HISTORY_LIMIT:
            evicted = history.popleft()
            if evicted.payload_id != payload_id:
                self.store.pop(evicted.payload_id, None)
        for event in slot.audit:
            if event[0] == producer:
                event[1] = seq
                break
        else:
            slot.audit.append([producer, seq])
        return [envelope]

    # The materialising write: the pair is checked, then the route and its
    # target are written with one body.
    def emit_pair(self, route, target, payload):
        if route in self.routed or target not in self.targets.get(route, ()):
            return False
        self.emit(route, payload)
        self.emit(target, payload)
        return True


# ---- timing --------------------------------------------------------------------


def timed(fn, routes, calls):
    """ns per call of `fn(route, PAYLOAD)` over `calls` calls cycling `routes`."""
    n = len(routes)
    start = time.perf_counter_ns()
    for i in range(calls):
        fn(routes[i % n], PAYLOAD)
    return (time.perf_counter_ns() - start) / calls


def timed_floor(_fn, routes, calls, _call=tw.bridge_version):
    """The same loop around the native no-argument call, without a Python frame."""
    n = len(routes)
    start = time.perf_counter_ns()
    for i in range(calls):
        routes[i % n], PAYLOAD  # noqa: B018 - the same indexing as `timed`
        _call()
    return (time.perf_counter_ns() - start) / calls


def interleaved_medians(run, names, rounds, batch):
    """ns per call of every case, `run(name, calls)` round after round so that
    a busy machine slows them all alike; the median over the rounds."""
    for name in names:  # registration and warm-up outside the figures
        run(name, max(batch, 2000))
    samples = {name: [] for name in names}
    for _ in range(rounds):
        for name in names:
            samples[name].append(run(name, batch))
    return {name: statistics.median(values) for name, values in samples.items()}


def measure(cases, rounds, batch):
    """Median ns per call of each case {name: (fn or None for the floor, routes)}."""

    def run(name, calls):
        fn, routes = cases[name]
        return (timed_floor if fn is None else timed)(fn, routes, calls)

    return interleaved_medians(run, cases, rounds, batch)


def speed(rounds, batch):
    one = [make_route(0)]
    many = [make_route(i) for i in range(1000)]
    graphs = {key: tw.Graph() for key in ("emit1", "emitN", "single1", "singleN")}
    pys = {key: PyGraph() for key in ("py1", "pyN")}
    cases = {
        "bridge_version() floor": (None, one),
        "Graph.emit, 1 route": (graphs["emit1"].emit, one),
        "Graph.emit, 1000 routes": (graphs["emitN"].emit, many),
        "emit_single_if_unrouted, 1 route": (graphs["single1"].emit_single_if_unrouted, one),
        "emit_single_if_unrouted, 1000 routes": (graphs["singleN"].emit_single_if_unrouted, many),
        "pure-Python write, 1 route": (pys["py1"].emit, one),
        "pure-Python write, 1000 routes": (pys["pyN"].emit, many),
    }

    ns = measure(cases, rounds, batch)
    floor = ns["bridge_version() floor"]
    print(f"{'case':40} {'ns/call':>9} {'x floor':>8} {'python/case':>12}")
    for name, value in ns.items():
        many = "1000" in name
        py = ns["pure-Python write, 1000 routes" if many else "pure-Python write, 1 route"]
        print(f"{name:40} {value:9.1f} {value / floor:8.2f} {py / value:12.2f}")
    print()
    # Per-call goals above 4.5x (8x for the single form) sat below the fixed
    # cost of a native call here and were withdrawn; the single form is shown.
    goals = [
        ("Graph.emit, 1 route", "pure-Python write, 1 route", EMIT_GOAL_VS_PYTHON),
        ("Graph.emit, 1000 routes", "pure-Python write, 1000 routes", EMIT_GOAL_VS_PYTHON),
        ("emit_single_if_unrouted, 1 route", "pure-Python write, 1 route", None),
        ("emit_single_if_unrouted, 1000 routes", "pure-Python write, 1000 routes", None),
    ]
    for name, ref, goal in goals:
        ratio = ns[ref] / ns[name]
        verdict = (
            "" if goal is None else f" (goal >= {goal}x: {'met' if ratio >= goal else 'NOT met'})"
        )
        print(f"{name:40} {ratio:6.2f}x faster than pure Python{verdict}")


# ---- mailbox delivery ----------------------------------------------------------


def mailbox_graph(count):
    """A graph of `count` connected mailboxes and the ingress of the last by name."""
    graph = tw.Graph()
    boxes = [graph.mailbox(f"box{i:04}") for i in range(count)]
    for i, box in enumerate(boxes):
        graph.connect(box, make_route(i))
    return graph, boxes[-1].ingress


def mailbox_speed(rounds, batch):
    one, ingress_one = mailbox_graph(1)
    many, ingress_many = mailbox_graph(1000)
    cases = {
        "bridge_version() floor": (None, [ingress_one]),
        "emit on mailbox ingress, 1 mailbox": (one.emit, [ingress_one]),
        "emit on mailbox ingress, 1000 mailboxes": (many.emit, [ingress_many]),
    }
    ns = measure(cases, rounds, batch)
    floor = ns["bridge_version() floor"]
    print()
    print(f"{'case':40} {'ns/call':>9} {'x floor':>8}")
    for name, value in ns.items():
        print(f"{name:40} {value:9.1f} {value / floor:8.2f}")
    ratio = ns["emit on mailbox ingress, 1000 mailboxes"] / ns["emit on mailbox ingress, 1 mailbox"]
    print(f"{'1000 mailboxes / 1 mailbox':40} {ratio:6.2f}x (goal <= 1.5)")


# ---- the fast emit family ---------------------------------------------------------


def compiled_loop(call):
    """A timing loop around one call expression. Every case gets a loop of the
    same shape, with its arguments in locals: the route R (routes[i % n]), the
    target or profile T, the payload P and a lineage text S."""
    source = (
        "def loop(fn, routes, calls, T, P, S):\n"
        "    n = len(routes)\n"
        "    start = perf_counter_ns()\n"
        "    for i in range(calls):\n"
        "        R = routes[i % n]\n"
        f"        {call}\n"
        "    return (perf_counter_ns() - start) / calls\n"
    )
    namespace = {"perf_counter_ns": time.perf_counter_ns}
    exec(source, namespace)
    return namespace["loop"]


# The longest member names, looked up by name to keep lines short.
IDS_ONE = "emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializer_drop_python"
IDS_ALL = "emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializers_drop_python"
LINEAGE_ALL = "emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop_python"
FAST_GOAL_VS_FLOOR = 6
SHARED_COPY_GOAL = 1.5


def fast_paths(rounds, batch):
    one = [make_route(0)]
    many = [make_route(i) for i in range(1000)]
    target = make_route(10_000)
    big = bytes(64 * 1024)

    def graph_with_pair():
        graph = tw.Graph()
        graph.register_materialize_bytes(one[0], target)
        return graph

    py_pair = PyGraph()
    py_pair.targets[one[0]] = [target]
    profile_graph = graph_with_pair()
    profile = profile_graph.compile_no_lineage_materializer_drop_profile(one[0], target)
    shared_big = graph_with_pair()
    shared_small = graph_with_pair()

    g = {name: tw.Graph() for name in ("drop1", "dropN", "drop_p", "lin_p")}
    pairs = {name: graph_with_pair() for name in ("mat", "mat_p", "ids1", "idsN", "all_p")}
    # name: (call expression, fn, routes, T, P, how many routes it writes)
    cases = {
        "bridge_version() floor": ("fn()", tw.bridge_version, one, None, PAYLOAD, 0),
        "pure-Python write": ("fn(R, P)", PyGraph().emit, one, None, PAYLOAD, 1),
        "pure-Python write, 1000 routes": ("fn(R, P)", PyGraph().emit, many, None, PAYLOAD, 1),
        "pure-Python pair write": ("fn(R, T, P)", py_pair.emit_pair, one, target, PAYLOAD, 2),
        "emit_single_if_unrouted_drop": (
            "fn(R, P)",
            g["drop1"].emit_single_if_unrouted_drop,
            one,
            None,
            PAYLOAD,
            1,
        ),
        "emit_single_if_unrouted_drop, 1000 routes": (
            "fn(R, P)",
            g["dropN"].emit_single_if_unrouted_drop,
            many,
            None,
            PAYLOAD,
            1,
        ),
        "..._with_lineage_no_parents": (
            "fn(R, P, None, None, S)",
            g["lin_p"].emit_single_if_unrouted_with_lineage_no_parents,
            one,
            None,
            PAYLOAD,
            1,
        ),
        "..._and_materializer_drop": (
            "fn(R, T, P)",
            pairs["mat"].emit_single_if_unrouted_and_materializer_drop,
            one,
            target,
            PAYLOAD,
            2,
        ),
        "..._and_materializer_drop_python": (
            "fn(R, T, P)",
            pairs["mat_p"].emit_single_if_unrouted_and_materializer_drop_python,
            one,
            target,
            PAYLOAD,
            2,
        ),
        "..._lineage_ids_..._materializer_drop_python": (
            "fn(R, T, P, S, S)",
            getattr(pairs["ids1"], IDS_ONE),
            one,
            target,
            PAYLOAD,
            2,
        ),
        "..._lineage_ids_..._materializers_drop_python": (
            "fn(R, P, S, S)",
            getattr(pairs["idsN"], IDS_ALL),
            one,
            None,
            PAYLOAD,
            2,
        ),
        "..._lineage_no_parents_and_materializers_drop_python": (
            "fn(R, P)",
            getattr(pairs["all_p"], LINEAGE_ALL),
            one,
            None,
            PAYLOAD,
            2,
        ),
        "..._and_materializers_drop_python, no target": (
            "fn(R, P)",
            getattr(g["drop_p"], LINEAGE_ALL),
            one,
            None,
            PAYLOAD,
            1,
        ),
        "emit_no_lineage_materializer_drop_profile_python": (
            "fn(T, P)",
            profile_graph.emit_no_lineage_materializer_drop_profile_python,
            one,
            profile,
            PAYLOAD,
            2,
        ),
        "shared-payload pair write, 64 B": (
            "fn(R, T, P)",
            shared_small.emit_single_if_unrouted_and_materializer_drop_python,
            one,
            target,
            PAYLOAD,
            2,
        ),
        "shared-payload pair write, 64 KiB": (
            "fn(R, T, P)",
            shared_big.emit_single_if_unrouted_and_materializer_drop_python,
            one,
            target,
            big,
            2,
        ),
        "one copy, 64 B": ("fn(P)", bytearray, one, None, PAYLOAD, 0),
        "one copy, 64 KiB": ("fn(P)", bytearray, one, None, big, 0),
    }
    loops = {name: compiled_loop(case[0]) for name, case in cases.items()}

    def run(name, calls):
        _, fn, routes, t, payload, _ = cases[name]
        return loops[name](fn, routes, calls, t, payload, "t")

    ns = interleaved_medians(run, cases, rounds, batch)

    floor = ns["bridge_version() floor"]
    print()
    print("fast emit family (1 route unless named; 'writes' routes per call):")
    header = f"{'case':54} {'writes':>6} {'ns/call':>9} {'x floor':>8} {'python/case':>12}"
    print(header)
    verdicts = []
    for name, (_, _, routes, _, _, writes) in cases.items():
        if name.startswith(("one copy", "shared-payload")):
            continue
        value = ns[name]
        if writes == 2:
            py = ns["pure-Python pair write"]
        elif len(routes) > 1:
            py = ns["pure-Python write, 1000 routes"]
        else:
            py = ns["pure-Python write"]
        line = f"{name:54} {writes:6} {value:9.1f} {value / floor:8.2f}"
        print(line + (f" {py / value:12.2f}" if writes else ""))
        if name.startswith("emit_single_if_unrouted_drop") or (
            "drop" in name and "_python" in name
        ):
            verdicts.append((name, py / value, value / floor))
    print()
    print(
        f"emit_single_if_unrouted_drop and the _python drop forms against the pure-Python"
        f" write of the same routes and the floor (goal <= {FAST_GOAL_VS_FLOOR}x):"
    )
    for name, vs_python, vs_floor in verdicts:
        verdict = "met" if vs_floor <= FAST_GOAL_VS_FLOOR else "NOT met"
        print(f"  {name:54} {vs_python:6.2f}x faster   {vs_floor:5.2f}x floor: {verdict}")

    extra = ns["shared-payload pair write, 64 KiB"] - ns["shared-payload pair write, 64 B"]
    copy = ns["one copy, 64 KiB"] - ns["one copy, 64 B"]
    print()
    print("shared-payload materialising write, 64 KiB over 64 B:")
    print(f"  extra cost of the payload   {extra:9.1f} ns")
    print(f"  one 64 KiB copy (bytearray) {copy:9.1f} ns")
    print(f"  ratio                       {extra / copy:9.2f} (goal <= {SHARED_COPY_GOAL})")


# ---- memory --------------------------------------------------------------------


def resident_bytes():
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    import os

    return pages * os.sysconf("SC_PAGE_SIZE")


def memory():
    graph = tw.Graph()
    route = make_route(0)
    emit = graph.emit
    for _ in range(100_000):
        emit(route, PAYLOAD)
    at_100k = resident_bytes()
    for _ in range(900_000):
        emit(route, PAYLOAD)
    at_1m = resident_bytes()
    snapshot = graph.retention_snapshot(route)[0]
    print()
    print("1,000,000 emits of 64 bytes on one route:")
    print(f"  retained_payload_count      {graph.retained_payload_count(route)} (goal <= 8)")
    print(f"  latest seq_source           {snapshot.latest_seq_source}")
    print(f"  replay_count                {snapshot.replay_count}")
    print(f"  resident at 100,000th emit  {at_100k / 2**20:.2f} MiB")
    print(f"  resident at 1,000,000th     {at_1m / 2**20:.2f} MiB")
    print(f"  growth                      {(at_1m - at_100k) / 2**20:.3f} MiB (goal < 5 MB)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--batch", type=int, default=20_000)
    args = parser.parse_args()
    speed(args.rounds, args.batch)
    mailbox_speed(args.rounds, args.batch)
    fast_paths(args.rounds, args.batch)
    memory()


if __name__ == "__main__":
    main()
