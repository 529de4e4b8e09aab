"""A fleet of links behind one Zenoh router, all on 127.0.0.1, in one run.

A router (a session in router mode, in a child process of its own) and
--processes child processes of --links-per-process cells each (default 10 x
10 = 100), every cell a link on a session of its own in client mode, with a
graph whose route it exports and a store of --rows messages it serves SQL
on; each cell's loop runs on a thread of its own, waiting in
`pump(timeout=...)` when it has nothing to do. The console, a client session
in this process, imports every cell's route.

Printed: how long the fleet took to appear; fleet SQL queries (one get on a
wildcard key answered by every cell: median and 99th percentile over
--queries, each answer checked to hold every cell and every cell's count)
with the cells idle; the rate at which the console imports while every cell
streams --rate envelopes a second (0: as fast as it can) for --seconds
(every envelope checked arrived: the console's sequence gaps must stay at
zero); the memory each cell adds to
its process (resident size after the cells were made and after streaming,
less the process's size before them) and the router's resident size.

    PYTHONPATH=src python3 benchmarks/bench_fleet.py [--quick] [--processes N]
        [--links-per-process N] [--queries N] [--seconds S] [--rows N] [--rate N]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import zenoh  # noqa: E402
from transport_common import Child, free_port, load_average, tell  # noqa: E402

import tarnwick as tw  # noqa: E402
from tarnwick.zenoh import Link, route_pattern  # noqa: E402

COUNT_SQL = "SELECT count(*) AS n FROM stream_messages"
GOAL_P99_MS = 50.0
STREAM_BATCH = 100
WAIT_S = 0.2
# Past this long without an envelope, the console has taken all that came.
QUIET_S = 2.0
# A pump that writes a cell's awaited history together with the live
# samples held behind it (up to 65,536) and finds more waiting raises when
# they outnumber its budget (a fault of the link's pump, met here when a
# cell's session misses its lease on a loaded machine and comes back): the
# console's budget stays above what it can hold.
CONSOLE_BUDGET = 1 << 17


def config(mode: str, port: int) -> zenoh.Config:
    """Explicit endpoints, scouting off: the fleet finds nobody else."""
    endpoints = {"listen" if mode == "router" else "connect": [f"tcp/127.0.0.1:{port}"]}
    return zenoh.Config.from_json5(
        json.dumps(
            {
                "mode": mode,
                "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
                "listen": {"endpoints": endpoints.get("listen", [])},
                "connect": {"endpoints": endpoints.get("connect", [])},
                "transport": {"link": {"tx": {"lease": 2000, "keep_alive": 4}}},
            }
        )
    )


def fleet_route(cell: int) -> tw.RouteRef:
    return tw.RouteRef(
        tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, "fleet"),
        "accel",
        f"c{cell}",
        tw.Variant.Payload,
        tw.SchemaRef("imu.accel", 1),
    )


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# ---- children -------------------------------------------------------------------------


def router_main(port: int) -> None:
    session = zenoh.open(config("router", port))
    tell("ready")
    for line in sys.stdin:
        if line.strip() == "memory":
            tell(str(resident_bytes()))
        elif line.strip() == "quit":
            break
    session.close()


class Cell:
    def __init__(self, number: int, port: int, rows: int, rate: int):
        self.rate = rate
        self.session = zenoh.open(config("client", port))
        self.graph = tw.Graph()
        self.route = fleet_route(number)
        self.runtime = tw.PubSubRuntime(retained_messages=max(rows, 1))
        for i in range(rows):
            self.runtime.publish("imu/z", bytes(64), key=f"k{i}", event_time=i)
        self.runtime.drain()
        self.link = Link(self.session, link_id=f"cell-{number:03d}")
        self.link.export_route(self.graph, self.route)
        self.link.serve_graph(self.graph)
        self.link.serve_sql(self.runtime, time_limit=10.0)
        self.streaming = threading.Event()
        self.stopped = threading.Event()
        self.emitted = 0
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def loop(self) -> None:
        pump, emit, data = self.link.pump, self.graph.emit_single_if_unrouted_drop, bytes(64)
        # Paced in batches of a hundredth of a second's envelopes; unpaced
        # (rate 0) in batches of STREAM_BATCH as fast as the link takes them.
        batch = max(1, self.rate // 100) if self.rate else STREAM_BATCH
        period = batch / self.rate if self.rate else 0.0
        next_at = 0.0
        while not self.stopped.is_set():
            if self.streaming.is_set():
                for _ in range(batch):
                    emit(self.route, data)
                self.emitted += batch
                pump()
                if period:
                    next_at = max(next_at + period, time.monotonic() - period)
                    pause = next_at - time.monotonic()
                    if pause > 0:
                        time.sleep(pause)
            else:
                next_at = time.monotonic()
                pump(timeout=WAIT_S)

    def close(self) -> None:
        self.stopped.set()
        self.thread.join(10)
        self.link.close()
        self.session.close()


def cells_main(port: int, first: int, count: int, rows: int, rate: int) -> None:
    before = resident_bytes()
    cells = [Cell(first + i, port, rows, rate) for i in range(count)]
    for cell in cells:
        cell.thread.start()
    tell(f"ready {before} {resident_bytes()}")
    for line in sys.stdin:
        command, *args = line.split()
        if command == "stream":
            for cell in cells:
                cell.streaming.set()
            time.sleep(float(args[0]))
            for cell in cells:
                cell.streaming.clear()
            # A cell's loop pumps once more after it stops emitting.
            time.sleep(WAIT_S * 2)
            lost = sum(cell.link.statistics()["export_lost"] for cell in cells)
            tell(f"{sum(cell.emitted for cell in cells)} {lost}")
        elif command == "memory":
            tell(str(resident_bytes()))
        elif command == "quit":
            break
    for cell in cells:
        cell.close()


# ---- the console ----------------------------------------------------------------------


def wait_for_fleet(console: Link, cells: int, timeout: float = 300) -> float:
    """Seconds until every cell is seen live with its three exports."""
    start = time.monotonic()
    while True:
        live = [p for name, p in console.peers().items() if name.startswith("cell-")]
        if sum(len(p.exports) >= 3 for p in live) >= cells:
            return time.monotonic() - start
        if time.monotonic() - start > timeout:
            raise RuntimeError(f"only {len(live)} of {cells} cells appeared in {timeout:.0f} s")
        console.pump(timeout=0.05)


def settle_history(console: Link, seconds: float = 3.0) -> None:
    """Pumps while the fleet is idle until the history the console asked
    of each cell as it appeared has come."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        console.pump(max_messages=CONSOLE_BUDGET, timeout=0.1)


def fleet_queries(console: Link, cells: int, rows: int, n: int) -> tuple[list[float], int]:
    fleet = console.fleet("cell-*", timeout=5.0)
    times, incomplete = [], 0
    for _ in range(n):
        start = time.perf_counter()
        answer = fleet.query(COUNT_SQL)
        times.append(time.perf_counter() - start)
        counts = [row["n"] for row in answer.rows()]
        if answer.failures or len(answer.answers) != cells or counts != [rows] * cells:
            incomplete += 1
    return times, incomplete


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(q * (len(ordered) - 1)))]


def stream(console: Link, groups: list[Child], seconds: float) -> tuple[float, int, int, int, int]:
    """(envelopes a second the console imported while every cell streamed,
    envelopes emitted, imported, sequence gaps, and of those gaps the
    envelopes that left a cell's export log before its pump read them)."""
    before = console.statistics()
    for g in groups:
        g.send(f"stream {seconds}")
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        console.pump(max_messages=CONSOLE_BUDGET, timeout=WAIT_S)
    window = console.statistics()["imported"] - before["imported"]
    rate = window / (time.perf_counter() - start)
    answers = [[int(x) for x in g.read().split()] for g in groups]
    sent, export_lost = sum(a[0] for a in answers), sum(a[1] for a in answers)
    quiet_since = time.monotonic()
    while time.monotonic() - quiet_since < QUIET_S:
        if console.pump(max_messages=CONSOLE_BUDGET, timeout=WAIT_S):
            quiet_since = time.monotonic()
    after = console.statistics()
    imported = after["imported"] - before["imported"]
    return rate, sent, imported, after["sequence_gaps"] - before["sequence_gaps"], export_lost


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--router", type=int)
    parser.add_argument("--cells", nargs=5, type=int)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--processes", type=int, default=10)
    parser.add_argument("--links-per-process", type=int, default=10)
    parser.add_argument("--queries", type=int)
    parser.add_argument("--seconds", type=float)
    parser.add_argument("--rows", type=int, default=1000)
    # Envelopes a second each cell emits while streaming; 0: as fast as it can.
    parser.add_argument("--rate", type=int, default=500)
    args = parser.parse_args()
    if args.router is not None:
        return router_main(args.router)
    if args.cells is not None:
        return cells_main(*args.cells)
    args.queries = args.queries or (50 if args.quick else 300)
    args.seconds = args.seconds or (3.0 if args.quick else 10.0)
    cells = args.processes * args.links_per_process
    print(
        f"bench_fleet: {cells} cells ({args.processes} processes x {args.links_per_process}) "
        f"behind one router on 127.0.0.1; load average {load_average()}",
        flush=True,
    )
    port = free_port()
    router = Child(__file__, "--router", str(port))
    groups: list[Child] = []
    session = None
    try:
        session = zenoh.open(config("client", port))
        console = Link(session, link_id="console")
        console.import_routes(tw.Graph(), route_pattern(owner="fleet"))
        started = time.monotonic()
        for p in range(args.processes):
            first = p * args.links_per_process
            groups.append(
                Child(
                    __file__,
                    "--cells",
                    str(port),
                    str(first),
                    str(args.links_per_process),
                    str(args.rows),
                    str(args.rate),
                )
            )
        sizes = [[int(x) for x in g.hello.split()[1:]] for g in groups]
        appeared = wait_for_fleet(console, cells)
        print(
            f"  the fleet started in {time.monotonic() - started:.1f} s; all {cells} cells seen "
            f"live {appeared:.1f} s after the last process was up",
            flush=True,
        )
        settle_history(console)
        times, incomplete = fleet_queries(console, cells, args.rows, args.queries)
        p50, p99 = statistics.median(times) * 1e3, percentile(times, 0.99) * 1e3
        met = "met" if p99 < GOAL_P99_MS and not incomplete else "NOT met"
        print(
            f"  fleet SQL count(*) over {cells} cells ({args.queries} queries, cells idle): "
            f"median {p50:.1f} ms, p99 {p99:.1f} ms, {incomplete} without every cell's answer "
            f"(goal: all {cells} answering, p99 < {GOAL_P99_MS:.0f} ms: {met}); "
            f"load {load_average()}",
            flush=True,
        )
        remote = console.remote("cell-000", timeout=5.0)
        single = []
        for _ in range(min(args.queries, 100)):
            start = time.perf_counter()
            remote.query(COUNT_SQL)
            single.append(time.perf_counter() - start)
        single_ms = statistics.median(single) * 1e3
        print(f"  one cell's SQL count(*) for comparison: median {single_ms:.2f} ms")
        rate, sent, imported, gaps, export_lost = stream(console, groups, args.seconds)
        lost = sent - imported
        print(
            f"  streaming from all {cells} cells into the console for {args.seconds:.0f} s, "
            f"{'as fast as they can' if not args.rate else f'{args.rate} envelopes/s each'}: "
            f"{rate:,.0f} envelopes/s imported; {sent:,} sent, {imported:,} imported, "
            f"{gaps} sequence gaps ({export_lost} of them left a cell's export log unsent)"
            f"{'' if lost == 0 and gaps == 0 else ' CHECK FAILED'}; "
            f"load {load_average()}",
            flush=True,
        )
        per_cell_made, per_cell_now = [], []
        for g, (before, made) in zip(groups, sizes, strict=True):
            g.send("memory")
            now = int(g.read())
            per_cell_made.append((made - before) / args.links_per_process)
            per_cell_now.append((now - before) / args.links_per_process)
        router.send("memory")
        router_rss = int(router.read())
        print(
            f"  memory per cell (resident, {args.rows} messages in its store): "
            f"{statistics.median(per_cell_made) / 2**20:.2f} MiB when made, "
            f"{statistics.median(per_cell_now) / 2**20:.2f} MiB after streaming "
            f"(medians over the processes); the router: {router_rss / 2**20:.1f} MiB",
            flush=True,
        )
        console.close()
    finally:
        for g in groups:
            g.stop()
        router.stop()
        if session is not None:
            session.close()
    print(f"done; load average {load_average()}")


if __name__ == "__main__":
    main()
