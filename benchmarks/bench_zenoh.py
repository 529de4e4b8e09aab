"""Routes across two processes through two links, against raw Zenoh, in one run.

Both cases run between this process and a child on 127.0.0.1 (explicit
endpoints, scouting off) with 64-byte payloads:

  raw   a declared publisher puts the payload and an attachment of the size a
        link's attachment has for the same route, into a FIFO subscriber;
  link  a graph's route is exported by one link and imported into another
        graph by the other link (emit + pump on one side, pump on the other).

A link's receiving loop calls `pump(timeout=WAIT_S)`, which blocks until a
sample arrives when there is nothing to move (after pumping again for half a
millisecond), as the raw receiver blocks in `recv()`: neither spins on a
core that the sender and Zenoh's threads need. Throughput is measured in
rounds (`--rounds`, default 5) of raw, link, and the raw receiver again
taking each sample's key, payload and attachment out as the link must; the
receiver starts its clock at the round's first message, after telling the
sender it is waiting for it. Prints each round's raw and link receiver rates
with their ratio (and the reading receiver's rate; a link round in which
nothing arrives for STALL_S ends there and says how many envelopes never
came), then a table: the receiver's messages per second and the CPU per
message of the sending and of the receiving process (Zenoh's threads
included) as medians over the rounds, each with the median of the rounds'
own link/raw ratios; the reading receiver beside the throughput and the
receiver's CPU for reference, with no goal (the goal stays judged against
the raw receiver that reads nothing); the median latency of one write
crossing (half a round trip: written on one side, readable on the other,
echoed back; benchmarks/zenoh_latency.py) with its ratio; and what a pump
that finds nothing costs (the price of pumping often) against one
`try_recv` on an empty subscriber, and
the CPU an idle receiving loop takes when it waits in `pump(timeout=...)`
against one that yields between pumps; then 1,000,000 envelopes across with
the resident memory of both processes after the 100,000th and the
1,000,000th.

Then what checking who sent each sample costs (benchmarks/zenoh_provenance_cost.py)
against the receiver's CPU per message of the link rounds.

Then remote queries (benchmarks/zenoh_queries.py), against the same calls
made locally and one raw Zenoh get answered by a plain queryable in the
same child: a remote `latest`, a
remote `SELECT count(*)` over 100,000 messages and one row by a named
parameter (the child answers from its pump loop); and a fleet query (one get
on a wildcard key) to eight child processes, against one remote query.
Medians; `--queries-only` runs just these, `--links-only` all but these.

    PYTHONPATH=src python3 benchmarks/bench_zenoh.py [--messages N] [--rounds N]
        [--pings N] [--memory N] [--lease-ms MS] [--rows N] [--queries N]
        [--queries-only | --links-only | --secure | --pressure]

`--secure` runs benchmarks/bench_zenoh_secure.py instead; `--pressure` runs
"a cell's 1 kHz loop under pressure" instead, with the options of
benchmarks/bench_zenoh_pressure.py.
"""

import argparse
import collections
import os
import select
import statistics
import subprocess
import sys
import time

import zenoh
import zenoh_latency  # these beside this file
import zenoh_queries
from transport_common import free_port
from zenoh_bench_base import DATA, ECHO, PAYLOAD, WAIT_S, await_matching, tell
from zenoh_provenance_cost import provenance_cost

import tarnwick as tw
from tarnwick.zenoh import Link, _wire, peer_config

RAW_KEY = "bench/raw"
RAW_ECHO = "bench/raw-echo"
BATCH = 1000
# A round in which nothing arrives for this long has lost the rest on the
# way: the receiver stops counting and says how many never came.
STALL_S = 10.0
# A child silent for this long is hung; the run ends instead of waiting.
ANSWER_S = 120.0


def attachment_size(link_id):
    """The size of the attachment the link sends with an envelope of DATA."""
    g = tw.Graph()
    g._export_log(4)
    g.emit(DATA, PAYLOAD)
    (_, seq, epoch, producer, kind, taints, s, i, pid, _) = g._exported_since(0, 1)[2][0]
    return len(
        _wire.pack_route(
            _wire.RouteRecord(seq, epoch, kind, s, i, 0, link_id, producer, pid, taints)
        )
    )


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# ---- the child: receives, echoes, reports ------------------------------------------


def arrived(link):
    """Envelopes imported, and those the receiver knows were lost on the way
    (a sender's sequence numbers tell), so that a loss cannot hang a case."""
    stats = link.statistics()
    return stats["imported"] + stats["sequence_gaps"]


def link_round_count(link, n, before):
    """Counts the `n` envelopes of one round, sent after the `before` the
    sender had sent on the route until then; returns the line to tell: the
    rate, the CPU per envelope and how many never came, or "nothing"."""
    # What the warm-up or an earlier round left on the way is taken before
    # the clock starts, so that none of it counts here. Those lost for good
    # show as a sequence gap with this round's first envelope.
    deadline = time.monotonic() + STALL_S
    while arrived(link) < before and time.monotonic() < deadline:
        link.pump(timeout=WAIT_S)
    tell("counting")
    # One envelope, not a batch: the clock starts with it, and a first
    # batch holding more than one left the count waiting for envelopes that
    # had already come.
    deadline = time.monotonic() + STALL_S
    while link.pump(max_messages=1, timeout=WAIT_S) == 0:
        if time.monotonic() > deadline:
            return "nothing"
    first = got = arrived(link)
    end = before + n
    start, cpu = time.perf_counter(), time.process_time()
    last = start
    while got < end:
        if link.pump(timeout=WAIT_S):
            got = arrived(link)
            last = time.perf_counter()
        elif time.perf_counter() - last > STALL_S:
            break
    cpu = time.process_time() - cpu
    if got == first:
        return "nothing"
    return f"{(got - first) / (last - start):.0f} {cpu / (got - first)} {max(0, end - got)}"


def receive_raw(receive, n, read):
    """Messages a second and CPU seconds per message of `n` samples received
    raw, counted from the second; with `read`, each sample's key, payload and
    attachment are taken out, as a receiver must. The two loops stay apart so
    that the one reading nothing tests nothing per sample either."""
    tell("counting")
    receive()
    start, cpu = time.perf_counter(), time.process_time()
    if read:
        for _ in range(n - 1):
            sample = receive()
            str(sample.key_expr)
            sample.payload.to_bytes()
            sample.attachment.to_bytes()
    else:
        for _ in range(n - 1):
            receive()
    return f"{(n - 1) / (time.perf_counter() - start):.0f} {(time.process_time() - cpu) / (n - 1)}"


def child(port, lease_ms):
    session = zenoh.open(peer_config(listen=[f"tcp/127.0.0.1:{port}"], lease_ms=lease_ms))
    raw_sub = session.declare_subscriber(RAW_KEY, zenoh.handlers.FifoChannel(1 << 16))
    raw_echo = session.declare_publisher(RAW_ECHO, congestion_control=zenoh.CongestionControl.BLOCK)
    graph = tw.Graph()
    link = Link(session, link_id="bench-child")
    link.import_route(graph, DATA)
    link.export_route(graph, ECHO)
    tell("ready")
    for line in sys.stdin:
        command, *args = line.split()
        if command in ("raw", "raw-read"):
            tell(receive_raw(raw_sub.recv, int(args[0]), command == "raw-read"))
        elif command == "raw-echo":
            zenoh_latency.echo_raw(raw_sub, raw_echo, int(args[0]))
        elif command == "link":
            tell(link_round_count(link, int(args[0]), int(args[1])))
        elif command == "link-echo":
            zenoh_latency.echo_envelopes(graph, link, int(args[0]))
        elif command == "memory":
            n, mark = int(args[0]), int(args[1])
            start = arrived(link)
            at_mark = None
            got = 0
            while got < n:
                link.pump(timeout=WAIT_S)
                got = arrived(link) - start
                if at_mark is None and got >= mark:
                    at_mark = resident_bytes()
            tell(f"{at_mark} {resident_bytes()} {link.statistics()['sequence_gaps']}")
        elif command == "serve":
            zenoh_queries.serve(session, args[0], int(args[1]))
        elif command == "quit":
            break
    link.close()
    session.close()


# ---- the parent: sends and measures -------------------------------------------------


class Child:
    def __init__(self, port, lease_ms):
        self.proc = subprocess.Popen(
            [sys.executable, __file__, "--child", str(port), "--lease-ms", str(lease_ms)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            bufsize=0,
        )
        self._pending = b""
        self.expect("ready")

    def send(self, text):
        self.proc.stdin.write(text.encode() + b"\n")

    def read(self):
        """The child's next line. Unbuffered and with a deadline: a child
        stuck in a receive ends the run with an error instead of hanging it."""
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + ANSWER_S
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise RuntimeError(f"the child did not answer within {ANSWER_S:.0f} s")
            chunk = os.read(fd, 4096)
            if not chunk:
                raise RuntimeError("the child ended")
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode().strip()

    def expect(self, text):
        line = self.read()
        if line != text:
            raise RuntimeError(f"the child said {line!r} where {text!r} was due")

    def numbers(self):
        return [float(x) for x in self.read().split()]

    def stop(self):
        if self.proc.poll() is None:
            self.send("quit")
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# One round: each case's receiver rate, the sender's and the receiver's CPU
# per message, and how many of the link's envelopes never came.
Round = collections.namedtuple(
    "Round",
    "raw raw_cpu raw_child_cpu link link_cpu link_child_cpu missing"
    " reading reading_cpu reading_child_cpu",
)


def raw_round(publisher, attachment, child, command, n):
    """`command` is "raw" or "raw-read": the rate, the sender's and the
    receiver's CPU per message."""
    child.send(f"{command} {n}")
    child.expect("counting")
    cpu = time.process_time()
    for _ in range(n):
        publisher.put(PAYLOAD, attachment=attachment)
    cpu = (time.process_time() - cpu) / n
    rate, child_cpu = child.numbers()
    return rate, cpu, child_cpu


def emit_in_batches(graph, link, n):
    """Emits `n` envelopes, pumping after each batch; yields the count sent."""
    emit = graph.emit_single_if_unrouted_drop
    sent = 0
    while sent < n:
        for _ in range(min(BATCH, n - sent)):
            emit(DATA, PAYLOAD)
        link.pump()
        sent += min(BATCH, n - sent)
        yield sent


def link_round(graph, link, child, n, before):
    """The rate, the sender's and the receiver's CPU per envelope and how
    many never came, when `before` envelopes of DATA went out until now."""
    child.send(f"link {n} {before}")
    child.expect("counting")
    cpu = time.process_time()
    for _ in emit_in_batches(graph, link, n):
        pass
    cpu = (time.process_time() - cpu) / n
    answer = child.read()
    if answer == "nothing":
        raise RuntimeError(f"no envelope of the round reached the child within {STALL_S:.0f} s")
    rate, child_cpu, missing = (float(x) for x in answer.split())
    return rate, cpu, child_cpu, int(missing)


def idle_case(session, link, n=100_000):
    """Seconds per call of a pump that finds nothing, and of one raw
    non-blocking receive on an empty subscriber."""
    subscriber = session.declare_subscriber(RAW_KEY + "-idle", zenoh.handlers.FifoChannel(16))

    def per_call(f):
        best = float("inf")
        for _ in range(5):
            start = time.perf_counter()
            for _ in range(n // 5):
                f()
            best = min(best, (time.perf_counter() - start) / (n // 5))
        return best

    raw = per_call(subscriber.try_recv)
    assert link.pump() == 0, "the idle case found something to move"
    ours = per_call(link.pump)
    subscriber.undeclare()
    return raw, ours


def idle_loop_cpu(link, seconds=1.0):
    """CPU seconds per second of an idle receiving loop that yields between
    pumps, and of one that waits in the pump."""

    def yielding():
        if link.pump() == 0:
            os.sched_yield()

    def waiting():
        link.pump(timeout=0.1)

    shares = []
    for step in (yielding, waiting):
        wall, cpu = time.monotonic(), time.process_time()
        while time.monotonic() - wall < seconds:
            step()
        shares.append((time.process_time() - cpu) / (time.monotonic() - wall))
    return shares


def memory_case(graph, link, child, n, mark):
    child.send(f"memory {n} {mark}")
    at_mark = None
    for sent in emit_in_batches(graph, link, n):
        if at_mark is None and sent >= mark:
            at_mark = resident_bytes()
    child_mark, child_end, gaps = (int(x) for x in child.read().split())
    return at_mark, resident_bytes(), child_mark, child_end, gaps


def at_least(low):
    def parse(text):
        value = int(text)
        if value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}, got {value}")
        return value

    parse.__name__ = "integer"
    return parse


def main():
    if "--pressure" in sys.argv[1:]:
        sys.argv.remove("--pressure")
        import bench_zenoh_pressure

        return bench_zenoh_pressure.main()
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=at_least(2), default=200_000)
    parser.add_argument("--rounds", type=at_least(1), default=5)
    parser.add_argument("--pings", type=at_least(1), default=2000)
    parser.add_argument("--memory", type=at_least(1), default=1_000_000)
    parser.add_argument("--lease-ms", type=int, default=2000)
    parser.add_argument("--child", type=int)
    parser.add_argument("--rows", type=at_least(1), default=100_000)
    parser.add_argument("--queries", type=at_least(1), default=1000)
    parser.add_argument("--queries-only", action="store_true")
    parser.add_argument("--links-only", action="store_true")
    parser.add_argument(
        "--secure", action="store_true", help="the link over TLS next to TCP, and permission checks"
    )
    args = parser.parse_args()
    if args.secure:
        import bench_zenoh_secure

        bench_zenoh_secure.main(args)
        return
    if args.child is not None:
        child(args.child, args.lease_ms)
        return
    port = free_port()
    kid = Child(port, args.lease_ms)
    session = zenoh.open(peer_config(connect=[f"tcp/127.0.0.1:{port}"], lease_ms=args.lease_ms))
    try:
        if not args.queries_only:
            links_case(session, kid, args)
        if args.links_only:
            return
        fleet_ports = [free_port() for _ in range(7)]
        others = [Child(p, args.lease_ms) for p in fleet_ports]
        try:
            fleet_session = zenoh.open(
                peer_config(
                    connect=[f"tcp/127.0.0.1:{p}" for p in [port, *fleet_ports]],
                    lease_ms=args.lease_ms,
                )
            )
            try:
                zenoh_queries.queries_case(fleet_session, [kid, *others], args.rows, args.queries)
            finally:
                fleet_session.close()
        finally:
            for other in others:
                other.stop()
    finally:
        kid.stop()
        session.close()


def links_case(session, kid, args):
    graph = tw.Graph()
    link = Link(session, link_id="bench-parent")
    size = attachment_size(link.link_id)
    link.export_route(graph, DATA)
    link.import_route(graph, ECHO)
    publisher = session.declare_publisher(RAW_KEY, congestion_control=zenoh.CongestionControl.BLOCK)
    echo = session.declare_subscriber(RAW_ECHO, zenoh.handlers.FifoChannel(16))
    attachment = bytes(size)
    await_matching(publisher)
    # The link's publisher is declared by the first pump; the first round
    # starts once this envelope has reached the child.
    graph.emit(DATA, PAYLOAD)
    link.pump()
    n = args.messages
    print(
        f"two processes on loopback, 64-byte payloads, {n} messages a case, "
        f"attachment {size} bytes, {args.rounds} rounds of raw, link, raw reading each sample"
    )
    rounds = []
    sent = 1
    for i in range(args.rounds):
        raw = raw_round(publisher, attachment, kid, "raw", n)
        ours = link_round(graph, link, kid, n, sent)
        sent += n
        reading = raw_round(publisher, attachment, kid, "raw-read", n)
        r = Round(*raw, *ours, *reading)
        rounds.append(r)
        lost = f"; {r.missing} envelopes never came" if r.missing else ""
        print(
            f"  round {i + 1}: raw {r.raw:.0f} msg/s, link {r.link:.0f} msg/s, "
            f"link/raw {r.link / r.raw:.2f} (raw reading each sample {r.reading:.0f} msg/s){lost}",
            flush=True,
        )
    raw_s = zenoh_latency.raw_latency(publisher, attachment, echo, kid, args.pings)
    ours_s = zenoh_latency.link_latency(graph, link, kid, args.pings)
    publisher.undeclare()
    echo.undeclare()
    idle = idle_case(session, link)
    spinning, waiting = idle_loop_cpu(link)

    def row(name, raw_field, link_field, scale, digits, goal=""):
        raws = [getattr(r, raw_field) for r in rounds]
        ours = [getattr(r, link_field) for r in rounds]
        ratio = statistics.median(o / w for w, o in zip(raws, ours, strict=True))
        raw_m, ours_m = statistics.median(raws) * scale, statistics.median(ours) * scale
        print(f"{name:40} {raw_m:12.{digits}f} {ours_m:12.{digits}f} {ratio:9.2f}  {goal}".rstrip())

    print(
        f"medians over the {len(rounds)} rounds; link/raw is the median of the rounds' own ratios"
    )
    print(f"{'case':40} {'raw Zenoh':>12} {'link':>12} {'link/raw':>9}  goal")
    row("receiver throughput (msg/s)", "raw", "link", 1, 0, ">= 0.6")
    row("  raw receiver reading each sample", "reading", "link", 1, 0, "(no goal)")
    row("sender CPU per message (us)", "raw_cpu", "link_cpu", 1e6, 2)
    row("receiver CPU per message (us)", "raw_child_cpu", "link_child_cpu", 1e6, 2)
    row("  raw receiver reading each sample", "reading_child_cpu", "link_child_cpu", 1e6, 2)
    print(
        f"{'median one-way latency (us)':40} {raw_s * 1e6:12.1f} {ours_s * 1e6:12.1f} "
        f"{ours_s / raw_s:9.2f}  <= 1.5"
    )
    print(
        f"{'a pump finding nothing (us; raw try_recv)':40} {idle[0] * 1e6:12.2f} "
        f"{idle[1] * 1e6:12.2f} {idle[1] / idle[0]:9.2f}"
    )
    print(
        f"an idle receiving loop takes {waiting:.3f} CPU seconds a second waiting in "
        f"pump(timeout=0.1), {spinning:.3f} yielding between pumps "
        f"(ratio {waiting / spinning:.3f})"
    )
    check, origin, _ = provenance_cost()
    receiver = statistics.median(r.link_child_cpu for r in rounds)
    print(
        f"checking who sent a sample costs {check * 1e6:.3f} us of the receiver's "
        f"{receiver * 1e6:.2f} us CPU per message: ratio {check / receiver:.3f} (goal < 0.05); "
        f"a sample whose seal does not say costs {origin * 1e6:.2f} us more "
        f"(ratio {(check + origin) / receiver:.3f})"
    )
    mark = min(100_000, args.memory)
    m = memory_case(graph, link, kid, args.memory, mark)
    print(f"\n{args.memory} envelopes across through the links:")
    print(
        f"  sender resident after {mark}: {m[0] / 2**20:.2f} MiB, after all: "
        f"{m[1] / 2**20:.2f} MiB, growth {(m[1] - m[0]) / 1e6:.3f} MB (goal < 5 MB)"
    )
    print(
        f"  receiver resident after {mark}: {m[2] / 2**20:.2f} MiB, after all: "
        f"{m[3] / 2**20:.2f} MiB, growth {(m[3] - m[2]) / 1e6:.3f} MB (goal < 5 MB)"
    )
    stats = link.statistics()
    print(
        f"  sender export_lost {stats['export_lost']}, receiver sequence_gaps (lost on "
        f"the way) {m[4]}"
    )
    link.close()


if __name__ == "__main__":
    main()
