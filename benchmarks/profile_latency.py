"""Where a link's one-way latency goes, at one envelope a millisecond.

Two processes on 127.0.0.1: this one exports a route and emits an envelope
every millisecond, stamped with CLOCK_MONOTONIC just before `emit`, and
pumps; a child imports the route, waits in `pump(timeout=...)` and reads
each envelope back. Both sides stamp the steps of each envelope's way, and
the medians of the delays from the emit's stamp are printed per step:

  sender      the link's put of the sample (the emit and the pump before it)
  receiver    the watcher's `recv()` returning the sample; the parked pump
              woken; the pump returned; the envelope read from the graph

The stamps come from wrapping the link's own functions in each process
(`_wait.receive`, `Waiting.wait`, the route's put), so the figures are
each step's end as the link meets it; the wraps add a few microseconds.
bench_transports.py --only latency has the end-to-end figures against raw
Zenoh, taken directly and handed over by a thread.

    PYTHONPATH=src python3 benchmarks/profile_latency.py [--pings N] [--runs N]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import zenoh  # noqa: E402
from transport_common import free_port, load_average  # noqa: E402
from transport_link import routes_of  # noqa: E402

import tarnwick as tw  # noqa: E402
from tarnwick.zenoh import Link, _wait, peer_config  # noqa: E402

PERIOD_S = 1e-3
WARM = 100  # envelopes of each run not counted


def median_us(values) -> float:
    return statistics.median(values) / 1e3


def child_main(port: int, pings: int) -> None:
    taken, woken = [], []
    receive, wait = _wait.receive, _wait.Waiting.wait

    def stamped_receive(*args):
        item = receive(*args)
        taken.append(time.monotonic_ns())
        return item

    def stamped_wait(self, timeout):
        out = wait(self, timeout)
        woken.append(time.monotonic_ns())
        return out

    _wait.receive, _wait.Waiting.wait = stamped_receive, stamped_wait
    session = zenoh.open(peer_config(listen=[f"tcp/127.0.0.1:{port}"]))
    graph, route = tw.Graph(), routes_of("latency", 1)[0]
    link = Link(session, link_id="latency-rx")
    link.import_route(graph, route)
    print("ready", flush=True)
    rows = []
    while len(rows) < pings:
        if not link.pump(timeout=1.0):
            continue
        returned = time.monotonic_ns()
        data = graph.payload_by_id(graph.latest(route).payload_id)
        read = time.monotonic_ns()
        sent = int.from_bytes(data[:8], "little")
        # Only an envelope the watcher took after it was sent, and whose
        # wake-up came after that: one the pump found while it spun has
        # neither.
        if sent and taken and woken and taken[-1] > sent and woken[-1] > taken[-1]:
            rows.append((taken[-1] - sent, woken[-1] - sent, returned - sent, read - sent))
        elif sent:
            rows.append((None, None, returned - sent, read - sent))
    rows = rows[WARM:]
    parked = [r for r in rows if r[0] is not None]
    print(
        json.dumps(
            {
                "parked share": len(parked) / len(rows),
                "watcher took it": median_us(r[0] for r in parked),
                "pump woken": median_us(r[1] for r in parked),
                "pump returned": median_us(r[2] for r in parked),
                "read": median_us(r[3] for r in parked),
            }
        ),
        flush=True,
    )
    link.close()
    session.close()


def run(pings: int) -> dict:
    port = free_port()
    child = subprocess.Popen(
        [sys.executable, __file__, "--child", str(port), str(pings + WARM)],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        if child.stdout.readline().strip() != "ready":
            raise RuntimeError("the importing child did not start")
        session = zenoh.open(peer_config(connect=[f"tcp/127.0.0.1:{port}"]))
        graph, route = tw.Graph(), routes_of("latency", 1)[0]
        link = Link(session, link_id="latency-tx")
        link.export_route(graph, route)
        emit = graph.emit_single_if_unrouted_drop
        # The first envelope decides the route and declares its publisher.
        emit(route, bytes(64))
        link.pump()
        (outlet,) = (o for o in link._graph_exports[0].outlets.values() if o is not None)
        put, put_at = outlet.put, []

        def stamped_put(*args, **kwargs):
            put_at.append(time.monotonic_ns())
            return put(*args, **kwargs)

        outlet.put = stamped_put
        time.sleep(1.0)  # the child's subscriber has met the publisher
        sends, next_at = [], time.monotonic()
        for _ in range(pings + WARM + 50):
            next_at += PERIOD_S
            pause = next_at - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            stamp = time.monotonic_ns()
            emit(route, stamp.to_bytes(8, "little") + bytes(56))
            link.pump()
            sends.append(put_at[-1] - stamp)
            if child.poll() is not None:
                break
        out = json.loads(child.stdout.readline())
        out["put"] = median_us(sends[WARM:])
        link.close()
        session.close()
        return out
    finally:
        child.kill()
        child.wait()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", nargs=2, type=int, help=argparse.SUPPRESS)
    parser.add_argument("--pings", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if args.child:
        return child_main(*args.child)
    print(f"profile_latency: {args.pings} envelopes at 1 kHz a run; load {load_average()}")
    steps = ("put", "watcher took it", "pump woken", "pump returned", "read")
    print(f"  {'run':>3}  " + "".join(f"{s:>17}" for s in steps) + "   parked")
    for i in range(args.runs):
        out = run(args.pings)
        figures = "".join(f"{out[s]:14.1f} us" for s in steps)
        print(f"  {i + 1:>3}  {figures}   {out['parked share']:.0%}", flush=True)
    print(f"medians of the delay from the emit's stamp to each step's end; load {load_average()}")


if __name__ == "__main__":
    main()
