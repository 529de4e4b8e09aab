"""The side-by-side measure of bench_peers.py: each pair's turns, its medians
and ratio, and the rows a run collects."""

import statistics
import time

RESULTS = []  # (pair, tarnwick ns/op, peer, peer ns/op, ratio, goal text)


def compare(title, ours, peers, reps, goal=None, tries=5):
    """`ours()` and each `peer()` return (elapsed ns, operations, result). In each
    repetition the two sides take `tries` turns each, their order alternating, and
    the quicker turn of each side stands for it: a turn that another process
    preempted says nothing about either. The results must agree every time."""
    ours_ns, peer_ns = [], {name: [] for name in peers}
    ratios = {name: [] for name in peers}
    for rep in range(reps):
        for name, peer in peers.items():
            best = {"ours": None, name: None}
            for turn in range(tries):
                sides = [("ours", ours), (name, peer)]
                if (rep + turn) % 2:
                    sides.reverse()
                results = {}
                for side, fn in sides:
                    elapsed, ops, results[side] = fn()
                    if best[side] is None or elapsed / ops < best[side]:
                        best[side] = elapsed / ops
                assert results["ours"] == results[name], (title, name, results)
            ours_ns.append(best["ours"])
            peer_ns[name].append(best[name])
            ratios[name].append(best["ours"] / best[name])
    ours_median = statistics.median(ours_ns)
    for name in peers:
        ratio = statistics.median(ratios[name])
        wanted = ""
        if goal is not None and name in goal:
            limit = goal[name]
            wanted = f"goal <= {limit:.2f}: {'met' if ratio <= limit else 'NOT met'}"
        RESULTS.append((title, ours_median, name, statistics.median(peer_ns[name]), ratio, wanted))
        print(
            f"{title:34} {ours_median:11.1f}  {name:22} {statistics.median(peer_ns[name]):11.1f}"
            f"  {ratio:6.2f}  {wanted}",
            flush=True,
        )


def timed(fn, *args):
    start = time.perf_counter_ns()
    result = fn(*args)
    return time.perf_counter_ns() - start, result
