"""The link against the transports users would pick instead, across two
processes on 127.0.0.1, in one run.

Every receiver is a child process; the benchmark's own process sends. The
payloads are 64 bytes and each receiver checks them (transport_common): in
order, none lost, none twice. Measured, per transport:

  receiver throughput   messages a second from the round's first message to
                        its last (--messages, default 200,000)
  receiver CPU          CPU seconds of the receiving process (all its threads)
                        per message over the same span
  one-way latency       the median, at one message a millisecond (--pings),
                        from a CLOCK_MONOTONIC stamp the sender takes just
                        before it sends to the receiver's clock when it has
                        the message

for the link (1 route; 100 and 1,000 routes exported by a pattern, written
round robin; 4
importers of one route, each), raw Zenoh (1 subscriber and 4), ZeroMQ
PUB/SUB and PUSH/PULL, Redis pub/sub and streams, MQTT QoS 0 and NATS. Then
point reads of a serving cell, its loop idle in `pump(timeout=...)` and busy
emitting: remote `latest`, `describe_route` and a one-row SQL query against
a raw Zenoh get on a queryable answering from Zenoh's thread, and on one
whose own thread takes each query from its channel (and a Redis GET); a
remote SQL count over --rows messages against the same query on a local
copy; and 1 MiB and 16 MiB payloads through the link against raw Zenoh,
put from a `bytes` and from a buffer of Zenoh's shared memory (the payload
copied in once), each receiver taking the payload out as a `bytes`, and
through a link that puts from a pool of shared memory (`shared_memory=`).

The cases of a phase take turns within each of --reps repetitions (their
order rotating); a figure is the median over the repetitions, a ratio the
median of the repetitions' own ratios. The brokers (redis-server, mosquitto,
nats-server) are started on free ports of 127.0.0.1 in temporary directories
and stopped at the end; a case whose server or client is missing is skipped
with a note. Install them with `bash scripts/bench-setup.sh`.

    PYTHONPATH=src python3 benchmarks/bench_transports.py [--quick] [--reps N]
        [--messages N] [--pings N] [--rows N] [--calls N]
        [--only throughput latency queries large ...] [--markdown]
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from transport_common import (  # noqa: E402
    Checker,
    Child,
    LatencyChecker,
    end_marker,
    load_average,
    payload,
    tell,
)

PHASES = ("throughput", "latency", "queries", "large")
SIZES = ((1 << 20, "1 MiB"), (16 << 20, "16 MiB"))


# ---- the child ---------------------------------------------------------------------


class _First(Checker):
    """Ends at any message: the warm-up waits for one to come through."""

    def __init__(self):
        super().__init__(0, 1)

    def take(self, data) -> bool:
        return True


def child_main(kind: str, spec: dict) -> None:
    if kind == "cell":
        return cell_main(spec)
    if kind == "link":
        from transport_link import LinkReceiver

        receiver = LinkReceiver(spec)
    else:
        from transport_peers import RECEIVERS

        receiver = RECEIVERS[kind](spec)
    tell({"hello": receiver.hello})
    for line in sys.stdin:
        command, *args = line.split()
        if command == "warm":
            if hasattr(receiver, "warm"):
                receiver.warm()
            else:
                receiver.run(_First())
            tell("warm")
        elif command in ("round", "latency"):
            round_no, n = int(args[0]), int(args[1])
            latency = command == "latency"
            if hasattr(receiver, "round"):
                tell(receiver.round(round_no, n, latency))
            else:
                checker = (LatencyChecker if latency else Checker)(round_no, n)
                tell("counting")
                receiver.run(checker)
                tell(checker.result())
        elif command == "quit":
            break
    receiver.close()


def cell_main(spec: dict) -> None:
    from transport_link import Cell

    cell = Cell(spec)
    tell({"hello": {}})

    def commands():
        for line in sys.stdin:
            command, *args = line.split()
            if command == "mode":
                cell.mode = args[0]
                tell("ok")
            elif command == "quit":
                break
        cell.stopped.set()

    threading.Thread(target=commands, daemon=True).start()
    cell.serve()
    cell.close()


# ---- the benchmark's side -------------------------------------------------------------


def spawn(kind: str, spec: dict) -> Child:
    return Child(__file__, "--child", kind, json.dumps(spec))


class Case:
    def __init__(self, name: str, children: list[Child], sender=None):
        self.name, self.children, self.sender = name, children, sender
        self.rates: list[float] = []  # per repetition: the median over the children
        self.cpus: list[float] = []
        self.latencies: list[float] = []
        self.lost = self.disordered = self.short = 0

    def hello(self, i=0) -> dict:
        return json.loads(self.children[i].hello)["hello"]


def warm(case: Case) -> None:
    """Sends until every receiver has had a message: a subscription is not
    in force the moment it is made, and what goes before is lost."""
    for c in case.children:
        c.send("warm")
    waiting = list(case.children)
    deadline = time.monotonic() + 60
    warm_up = getattr(case.sender, "warm", None)
    while waiting:
        if warm_up is not None:
            warm_up()
        else:
            case.sender.send_one(payload(0))
        for c in list(waiting):
            if c.ready(0.05):
                c.expect("warm")
                waiting.remove(c)
        if time.monotonic() > deadline:
            raise RuntimeError(f"{case.name}: no message came through in 60 s")


def collect(case: Case, round_no: int, n: int) -> list[dict]:
    answers: dict[int, dict] = {}
    deadline = time.monotonic() + 300
    while len(answers) < len(case.children):
        for i, c in enumerate(case.children):
            if i not in answers and c.ready(0.05):
                answers[i] = json.loads(c.read())
        if len(answers) < len(case.children) and case.sender.lossy:
            case.sender.send_one(end_marker(round_no))
        if time.monotonic() > deadline:
            raise RuntimeError(f"{case.name}: no answer to round {round_no}")
    results = [answers[i] for i in range(len(case.children))]
    for r in results:
        case.lost += r["lost"]
        case.disordered += r["disordered"]
        case.short += max(0, n - r["received"] - r["lost"])
    return results


def run_round(case: Case, round_no: int, n: int, latency: bool, pings_period: float) -> None:
    from transport_common import round_payloads

    payloads = None if latency else round_payloads(round_no, n)
    for c in case.children:
        c.send(f"{'latency' if latency else 'round'} {round_no} {n}")
    for c in case.children:
        c.expect("counting")
    if latency:
        case.sender.send_paced(round_no << 40, n, pings_period)
    else:
        case.sender.send_all(payloads)
    results = collect(case, round_no, n)
    if latency:
        case.latencies.append(statistics.median(r["median_us"] for r in results))
    else:
        case.rates.append(statistics.median(r["rate"] for r in results))
        case.cpus.append(statistics.median(r["cpu"] for r in results))


class Bench:
    def __init__(self, args):
        self.args = args
        self.round_no = 0
        self.children: list[Child] = []
        self.servers = []
        self.senders = []
        self.notes: list[str] = []
        self.rows: list[tuple] = []  # (work, ours, peer name, peer, ratio)

    def child(self, kind: str, spec: dict) -> Child:
        c = spawn(kind, spec)
        self.children.append(c)
        return c

    def next_round(self) -> int:
        self.round_no += 1
        return self.round_no

    def rotate(self, cases: list[Case], rep: int) -> list[Case]:
        k = rep % len(cases)
        return cases[k:] + cases[:k]

    def row(self, work, ours, peer, theirs, ratio, unit=""):
        self.rows.append((work, ours, peer, theirs, ratio, unit))
        ratio_text = "-" if ratio is None else f"{ratio:.2f}"
        print(f"  {work:44} {ours:>14} {peer:30} {theirs:>14} {ratio_text:>7}", flush=True)

    def close(self):
        for sender in self.senders:
            try:
                sender.close()
            except Exception as e:  # noqa: BLE001 - ending the run regardless
                print(f"note: closing a sender failed: {e!r}")
        for c in self.children:
            c.stop()
        for s in self.servers:
            s.stop()


def have(module: str) -> bool:
    return importlib.util.find_spec(module) is not None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", nargs=2)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--reps", type=int)
    parser.add_argument("--messages", type=int)
    parser.add_argument("--pings", type=int)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--calls", type=int)
    parser.add_argument("--only", nargs="+", choices=PHASES, default=list(PHASES))
    parser.add_argument("--markdown", action="store_true")
    args = parser.parse_args()
    if args.child:
        return child_main(args.child[0], json.loads(args.child[1]))
    args.reps = args.reps or (3 if args.quick else 5)
    args.messages = args.messages or (20_000 if args.quick else 200_000)
    args.pings = args.pings or (300 if args.quick else 2000)
    args.calls = args.calls or (100 if args.quick else 500)
    if args.quick:
        args.rows = min(args.rows, 100_000)
    started = time.monotonic()
    print(
        f"bench_transports: two processes on 127.0.0.1, 64-byte payloads, {args.messages} "
        f"messages a round, {args.reps} interleaved repetitions; load average {load_average()}",
        flush=True,
    )
    bench = Bench(args)
    try:
        import transport_phases

        transport_phases.everything(bench)
    finally:
        bench.close()
    for note in bench.notes:
        print(f"note: {note}")
    print(
        f"done in {time.monotonic() - started:.0f} s; load average at the end {load_average()}",
        flush=True,
    )
    if args.markdown:
        print_markdown(bench)


def print_markdown(bench: Bench) -> None:
    print("\n| work | tarnwick | peer | peer figure | ratio (tarnwick / peer) |")
    print("|---|---:|---|---:|---:|")
    last = None
    for work, ours, peer, theirs, ratio, _ in bench.rows:
        shown = "" if work == last else work
        ours_shown = "" if work == last else ours
        last = work
        ratio_text = "-" if ratio is None else f"{ratio:.2f}"
        print(f"| {shown} | {ours_shown} | {peer} | {theirs} | {ratio_text} |")


if __name__ == "__main__":
    main()
