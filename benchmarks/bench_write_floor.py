"""What a write costs before it writes anything, next to the write itself.

Measured in one run with the cases interleaved (the loop of bench_graph.py):
the native call floor `bridge_version()`; `emit_single_if_unrouted_drop` on a
routed route, which converts its arguments, copies the 64-byte body and finds
the route, then writes nothing; `time.time_ns()`, whose cost over the floor is
about one reading of the wall clock, which every write takes; the drop form
that writes; and the pure-Python write. Prints each as a multiple of the floor
and the fixed part (call, arguments, clock) as a share of the time a write may
take to be 12 times faster than the pure-Python one.

    PYTHONPATH=src python benchmarks/bench_write_floor.py [--rounds N] [--batch N]
"""

import argparse
import time

import bench_graph as bg

import tarnwick as tw


def timed_clock(_fn, routes, calls, _read=time.time_ns):
    """The floor's loop around `time.time_ns()` in place of the floor's call."""
    n = len(routes)
    start = time.perf_counter_ns()
    for i in range(calls):
        routes[i % n], bg.PAYLOAD  # noqa: B018 - the same indexing as the floor
        _read()
    return (time.perf_counter_ns() - start) / calls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--batch", type=int, default=20000)
    args = parser.parse_args()

    route = bg.make_route(0)
    routed = tw.Graph()
    routed.connect(route, bg.make_route(1))
    assert routed.emit_single_if_unrouted_drop(route, bg.PAYLOAD) is False
    writing = tw.Graph()

    cases = {
        "floor": (bg.timed_floor, None),
        "drop on a routed route (no write)": (bg.timed, routed.emit_single_if_unrouted_drop),
        "time.time_ns()": (timed_clock, None),
        "drop that writes": (bg.timed, writing.emit_single_if_unrouted_drop),
        "pure-Python write": (bg.timed, bg.PyGraph().emit),
    }

    def run(name, calls):
        loop, fn = cases[name]
        return loop(fn, [route], calls)

    ns = bg.interleaved_medians(run, cases, args.rounds, args.batch)
    floor = ns["floor"]
    print(f"{'case':36} {'ns/call':>9} {'x floor':>8}")
    for name, value in ns.items():
        print(f"{name:36} {value:9.1f} {value / floor:8.2f}")

    # Both are native calls without arguments in the same loop; time_ns also
    # makes an int, so this is an upper estimate of one clock reading.
    clock_ns = ns["time.time_ns()"] - floor
    call = ns["drop on a routed route (no write)"]
    budget = ns["pure-Python write"] / 12
    print()
    print(f"time a write may take to be 12x faster than pure Python: {budget:.1f} ns")
    print(f"call, arguments, body copy, route look-up / that budget: {call / budget:.2f}")
    print(f"one clock reading (upper estimate) / that budget:         {clock_ns / budget:.2f}")
    drop = ns["drop that writes"]
    print(f"drop that writes / that budget:                         {drop / budget:.2f}")


if __name__ == "__main__":
    main()
