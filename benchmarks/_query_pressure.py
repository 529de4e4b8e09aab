"""A cell's 1 kHz loop while other processes query it, in one run.

A cell process emits on a route at 1 kHz (an absolute schedule: a late tick
is dropped, not made up) and pumps its link, which exports the route and
serves its graph and a stream store with the default bounds. Meanwhile
`peers` other processes, each with its own Zenoh session, either stay quiet
(`quiet`), flood cheap SQL queries without waiting for the answers
(`cheap`), or flood runaway ones (`runaway`). For each case it reports the
ticks the cell achieved, the 99th percentile and the longest pump (wall
clock, and the loop thread's own CPU time, which the peers sharing this
machine's cores do not inflate), the cell's resident memory growth, the
queries the peers sent, those the cell answered (errors included) and
refused "busy", and the replies the peers counted.

`query_pressure(case, seconds, peers)` runs one case and returns its
figures; the main program runs `quiet`, `cheap` and `runaway` and prints
each against the quiet loop:

    PYTHONPATH=src python3 -m benchmarks._query_pressure [--seconds S] [--peers N]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

# Beside this file, whether this runs as benchmarks._query_pressure or is
# imported by name from there.
_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)
from transport_common import child_env, end, free_port, paced, resident_mb  # noqa: E402

CASES = ("quiet", "cheap", "runaway")
RATE_HZ = 1000
PEER_NICENESS = 10
CHEAP = "SELECT count(*) AS n FROM stream_messages WHERE topic = 't'"
RUNAWAY = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"
_ROOT = pathlib.Path(__file__).resolve().parents[1]


def _cell(port: int, seconds: float, budget: float | None) -> None:
    import tarnwick as tw
    from tarnwick.zenoh import Link

    route = tw.RouteRef(
        tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, "imu"),
        "accel",
        "z",
        tw.Variant.Payload,
        tw.SchemaRef("imu.accel", 1),
    )
    graph = tw.Graph()
    board = tw.PubSubRuntime()
    for i in range(1000):
        board.publish("t", b"%d" % i)
    with Link(listen=[f"tcp/127.0.0.1:{port}"], link_id="cell") as link:
        link.export_route(graph, route)
        link.serve_graph(graph, query_budget=budget)
        link.serve_sql(board, query_budget=budget)
        print("ready", flush=True)
        sys.stdin.readline()  # the peers are pressing
        rss_before = resident_mb()

        def step(now):
            graph.emit(route, int(now * 1e9).to_bytes(8, "little"))
            link.pump()

        figures = paced(seconds, RATE_HZ, step)
        print(
            json.dumps(
                {
                    **figures,
                    "rss_growth_mb": resident_mb() - rss_before,
                    "answered": link._server.answered,
                    "busy": link._server.refused_busy,
                }
            ),
            flush=True,
        )


def _peer(port: int, case: str, seconds: float) -> None:
    import zenoh

    from tarnwick.zenoh import _codec, peer_config

    # Peers stand for other hosts: on the cell's own cores they yield to it.
    os.nice(PEER_NICENESS)
    session = zenoh.open(peer_config(connect=[f"tcp/127.0.0.1:{port}"]))
    sql = CHEAP if case == "cheap" else RUNAWAY
    payload = _codec.dumps({"sql": sql, "parameters": None}).encode()
    counts = {"sent": 0, "ok": 0, "busy": 0, "refused": 0}

    def answered(reply):
        if reply.ok is not None:
            counts["ok"] += 1
        elif reply.err.payload.to_bytes().find(b'"busy"') >= 0:
            counts["busy"] += 1
        else:
            counts["refused"] += 1

    print("ready", flush=True)
    sys.stdin.readline()
    end = time.monotonic() + seconds
    source = zenoh.SourceInfo(session.id, 0)
    while time.monotonic() < end:
        if case != "quiet":
            session.get(
                "tw/peer/cell/sql", answered, payload=payload, timeout=2, source_info=source
            )
            counts["sent"] += 1
        # Without waiting for answers; a pause now and then lets Zenoh's
        # threads of this process send what was asked.
        if counts["sent"] % 64 == 0:
            time.sleep(0.001)
    time.sleep(2.5)  # the answers still on their way
    print(json.dumps(counts), flush=True)
    session.close()


def _child(*args: str) -> subprocess.Popen:
    env = child_env(_ROOT)
    proc = subprocess.Popen(
        [sys.executable, "-m", "benchmarks._query_pressure", *args],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env=env,
    )
    if proc.stdout.readline().strip() != "ready":
        proc.kill()
        raise RuntimeError(f"child {args} did not start")
    return proc


def query_pressure(
    case: str, seconds: float = 5.0, peers: int = 4, budget: float | None = None
) -> dict:
    """The cell's figures while `peers` processes press it as `case` says
    (its links' `query_budget` is `budget`, None for the default), with the
    peers' counts of queries sent and answered summed under `"peers"`."""
    if case not in CASES:
        raise ValueError(f"case must be one of {', '.join(CASES)}")
    port = free_port()
    cell = _child(
        "--cell",
        str(port),
        "--seconds",
        str(seconds),
        *(["--budget", str(budget)] if budget else []),
    )
    others = []
    try:
        others = [
            _child("--peer", str(port), case, "--seconds", str(seconds)) for _ in range(peers)
        ]
        time.sleep(1.0)  # every session connected
        for proc in [*others, cell]:
            proc.stdin.write("go\n")
            proc.stdin.flush()
        figures = json.loads(cell.stdout.readline())
        totals: dict = {}
        for proc in others:
            for name, value in json.loads(proc.stdout.readline()).items():
                totals[name] = totals.get(name, 0) + value
        figures["peers"] = totals
        return figures
    finally:
        for proc in [*others, cell]:
            proc.stdin.close()
            end(proc)
            proc.stdout.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--peers", type=int, default=4)
    parser.add_argument(
        "--budget", type=float, help="the cell's query_budget, s (default: the link's)"
    )
    parser.add_argument("--cell", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--peer", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.cell is not None:
        return _cell(args.cell, args.seconds, args.budget)
    if args.peer is not None:
        return _peer(int(args.peer[0]), args.peer[1], args.seconds)
    results = {case: query_pressure(case, args.seconds, args.peers, args.budget) for case in CASES}
    # The default the cells ran with, read from the link rather than copied.
    from tarnwick.zenoh import DEFAULT_QUERY_BUDGET

    quiet = results["quiet"]
    print(
        f"a cell's {RATE_HZ} Hz loop, {args.peers} peers, {args.seconds:g} s a case, "
        f"query budget {(args.budget or DEFAULT_QUERY_BUDGET) * 1e3:g} ms "
        "(goals: 99% of the ticks, p99 pump < 2 ms, longest < 20 ms, RSS growth < 50 MB)"
    )
    print(
        f"{'case':8} {'ticks':>7} {'of quiet':>9} {'p99 ms':>7} {'max ms':>7} {'cpu p99':>8} "
        f"{'cpu max':>8} {'RSS MB':>7} {'sent':>8} {'answered':>9} {'busy':>8} {'replies':>8}"
    )
    for case, r in results.items():
        p = r["peers"]
        print(
            f"{case:8} {r['ticks'] / r['expected']:7.1%} {r['ticks'] / quiet['ticks']:9.3f} "
            f"{r['p99_ms']:7.2f} {r['max_ms']:7.2f} {r['cpu_p99_ms']:8.2f} {r['cpu_max_ms']:8.2f} "
            f"{r['rss_growth_mb']:7.1f} {p.get('sent', 0):8d} {r['answered']:9d} {r['busy']:8d} "
            f"{sum(p.get(k, 0) for k in ('ok', 'busy', 'refused')):8d}"
        )


if __name__ == "__main__":
    main()
