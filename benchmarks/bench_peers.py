"""tarnwick against the libraries its users would pick instead, side by side in one run.

Each pair does the same work on both sides, and their results are checked equal:

  histogram records   ObservabilityRuntime.record_histogram   OpenTelemetry SDK Histogram.record
                                                              (in-memory metric reader)
  log records         ObservabilityRuntime.record_log         OpenTelemetry SDK Logger.emit
                                                              (in-memory log exporter)
  lock take+release   TarnwickLock.take().release()           filelock.FileLock, uncontended,
                                                              and 4 processes x 200 contended
                                                              takes raising a shared counter
  SNTP exchange       NtpTimeProvider.now_ns()                ntplib.NTPClient.request, both
                                                              against one local responder
  ingest              DataStreamProcessor.ingest_many         sqlite3 executemany in one
                                                              transaction; DuckDB from columns
  five queries        DataStreamProcessor.query               sqlite3 (its statement cache on)
                                                              and DuckDB, fetchall
  bus                 publish + poll, one at a time and in    queue.SimpleQueue put + get,
                      batches of 100                          collections.deque append + popleft
  graph write         Graph.emit, 1 and 1000 routes           the pure-Python write of
                                                              bench_graph.py

Each family of pairs runs in a fresh interpreter of its own, so that none
inherits the heap another left: after the ingest of 100,000 messages the C
heap's free memory is scattered, and state a later family allocates lies
scattered with it (Graph.emit over 1000 routes then slows by about a third).
--one-process runs every family in this process instead, in the order listed.

The sides of a pair take turns, their order alternating, for --reps repetitions (at
least 7); each figure is the median ns per operation, and the ratio is the median of
the per-repetition ratios tarnwick / peer (below 1: tarnwick is faster). Within a
repetition each side runs a few short turns and its quickest stands for it, which
keeps a busy machine's preemptions out of the figures.

    scripts/setup.sh --test     # installs the extra tarnwick[bench]
    PYTHONPATH=src python benchmarks/bench_peers.py [--reps N] [--only NAME ...] [--markdown]
        [--one-process]
"""

import argparse
import collections
import json
import os
import queue
import subprocess
import sys
import tempfile
import textwrap
import time

import bench_graph as bg
from peers_compare import RESULTS, compare, timed

import tarnwick as tw

try:
    import filelock
    import ntplib
    from opentelemetry._logs import LogRecord
    from opentelemetry.sdk._logs import LoggerProvider
    from opentelemetry.sdk._logs import export as log_export
    from opentelemetry.sdk._logs.export import SimpleLogRecordProcessor
    from opentelemetry.sdk.metrics import MeterProvider
    from opentelemetry.sdk.metrics.export import InMemoryMetricReader
    from peers_stream import stream_pairs
except ImportError as missing:
    raise SystemExit(f"bench_peers.py needs the extra tarnwick[bench]: {missing}") from None

# Renamed in later SDK releases; the older name warns there.
InMemoryLogRecordExporter = getattr(
    log_export, "InMemoryLogRecordExporter", getattr(log_export, "InMemoryLogExporter", None)
)

# ---- observability ---------------------------------------------------------------

BOUNDS = [0.5, 1.0, 2.5, 5.0, 10.0, 25.0, 50.0]
ATTRIBUTES = {"cell": "a", "joint": "elbow"}
ATTRIBUTES_JSON = '{"cell":"a","joint":"elbow"}'


def observability_pairs(reps, count=2_000):
    values = [(i * 7919 % 6000) / 100.0 for i in range(count)]

    def ours_histogram():
        obs = tw.ObservabilityRuntime(retained_records=count)
        obs.set_buckets(BOUNDS)
        record = obs.record_histogram

        def run():
            for value in values:
                record("cycle.duration", value, unit="ms", attributes_json=ATTRIBUTES_JSON)

        elapsed, _ = timed(run)
        records = obs.metrics()
        return elapsed, count, (len(records), round(sum(r.sum for r in records), 6))

    def sdk_histogram():
        reader = InMemoryMetricReader()
        meter = MeterProvider(metric_readers=[reader]).get_meter("bench")
        record = meter.create_histogram(
            "cycle.duration", unit="ms", explicit_bucket_boundaries_advisory=BOUNDS
        ).record

        def run():
            for value in values:
                record(value, ATTRIBUTES)

        elapsed, _ = timed(run)
        [resource] = reader.get_metrics_data().resource_metrics
        [point] = resource.scope_metrics[0].metrics[0].data.data_points
        return elapsed, count, (point.count, round(point.sum, 6))

    compare("histogram record", ours_histogram, {"OTel SDK": sdk_histogram}, reps)

    bodies = [f"joint {i % 6} settled after {i} cycles" for i in range(count)]

    def ours_log():
        obs = tw.ObservabilityRuntime(retained_records=count)
        record = obs.record_log

        def run():
            for body in bodies:
                record("INFO", "arm", body, attributes_json=ATTRIBUTES_JSON)

        elapsed, _ = timed(run)
        return elapsed, count, [r.body for r in obs.logs()]

    def sdk_log():
        exporter = InMemoryLogRecordExporter()
        provider = LoggerProvider()
        provider.add_log_record_processor(SimpleLogRecordProcessor(exporter))
        emit = provider.get_logger("arm").emit

        def run():
            for body in bodies:
                emit(LogRecord(severity_text="INFO", body=body, attributes=ATTRIBUTES))

        elapsed, _ = timed(run)
        return elapsed, count, [d.log_record.body for d in exporter.get_finished_logs()]

    compare("log record", ours_log, {"OTel SDK": sdk_log}, reps)


# ---- locks -----------------------------------------------------------------------

CONTENDER = textwrap.dedent(
    """
    import os, sys, time
    kind, where, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    counter = os.path.join(where, "counter")
    if kind == "tarnwick":
        import tarnwick as tw
        lock = tw.TarnwickLock("bench-contended")
        take = lambda: lock.take()
        give = lambda lease: lease.release()
    else:
        import filelock
        lock = filelock.FileLock(os.path.join(where, "contended.lock"))
        take = lambda: lock.acquire()
        give = lambda _: lock.release()
    sys.stdin.readline()
    start = time.perf_counter_ns()
    for _ in range(rounds):
        lease = take()
        with open(counter, "r+") as f:
            n = int(f.read() or 0)
            f.seek(0)
            f.write(str(n + 1))
            f.truncate()
        give(lease)
    print(start, time.perf_counter_ns(), flush=True)
    """
)


def contended(kind, where, processes=4, rounds=200):
    counter = os.path.join(where, "counter")
    with open(counter, "w") as f:
        f.write("0")
    env = dict(os.environ, TMPDIR=where)
    children = [
        subprocess.Popen(
            [sys.executable, "-c", CONTENDER, kind, where, str(rounds)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=env,
        )
        for _ in range(processes)
    ]
    try:
        time.sleep(0.5)  # every child imported and waiting
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        spans = [tuple(map(int, child.communicate(timeout=120)[0].split())) for child in children]
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    with open(counter) as f:
        total = int(f.read())
    elapsed = max(end for _, end in spans) - min(start for start, _ in spans)
    return elapsed, processes * rounds, total


def lock_pairs(reps, where="/dev/shm", calls=500):
    with tempfile.TemporaryDirectory(dir=where) as base:
        os.environ["TMPDIR"] = base
        lock = tw.TarnwickLock("bench")
        lock.take().release()
        peer = filelock.FileLock(os.path.join(base, "peer.lock"))

        def ours():
            def run():
                for _ in range(calls):
                    lock.take().release()

            return (*timed(run)[:1], calls, None)

        def theirs():
            def run():
                for _ in range(calls):
                    peer.acquire()
                    peer.release()

            return (*timed(run)[:1], calls, None)

        compare(f"lock take+release ({where})", ours, {"filelock": theirs}, reps)
        compare(
            "lock, 4 processes x 200",
            lambda: contended("tarnwick", base),
            {"filelock": lambda: contended("filelock", base)},
            reps,
            tries=1,
        )


# ---- SNTP ------------------------------------------------------------------------

RESPONDER = textwrap.dedent(
    """
    import socket, struct, time
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    def stamp():
        t = time.time() + 2208988800
        return struct.pack("!II", int(t), int((t % 1) * 2**32))
    while True:
        request, peer = sock.recvfrom(1024)
        received = stamp()
        header = struct.pack("!BBbbII4s", 0x24, 2, 6, -20, 0, 0, b"LOCL")
        sock.sendto(header + stamp() + request[40:48] + received + stamp(), peer)
    """
)


def sntp_pair(reps, calls=100):
    responder = subprocess.Popen(
        [sys.executable, "-c", RESPONDER], stdout=subprocess.PIPE, text=True
    )
    try:
        port = int(responder.stdout.readline())
        provider = tw.NtpTimeProvider("127.0.0.1", port=port, timeout_ms=1000)
        client = ntplib.NTPClient()

        def ours():
            def run():
                for _ in range(calls):
                    now = provider.now_ns()
                return now

            elapsed, now = timed(run)
            return elapsed, calls, abs(now - time.time_ns()) < 100_000_000

        def theirs():
            def run():
                for _ in range(calls):
                    response = client.request("127.0.0.1", port=port, version=4, timeout=1)
                return response

            elapsed, response = timed(run)
            return elapsed, calls, abs(response.tx_time - time.time()) < 0.1

        compare("SNTP exchange", ours, {"ntplib": theirs}, reps)
    finally:
        responder.kill()
        responder.wait()


# ---- bus -------------------------------------------------------------------------

PAYLOAD = bytes(range(64))


def bus_pairs(reps, messages=5_000):
    bus = tw.InMemoryPubSub(retained_messages=1024)
    bus.subscribe("imu.accel", name="bench")
    publish, poll = bus.publish, bus.poll
    simple = queue.SimpleQueue()
    lined = collections.deque()

    def ours_one():
        def run():
            last = None
            for _ in range(messages):
                publish("imu.accel", PAYLOAD)
                last = poll("bench", max_messages=1)
            return last[0].payload

        elapsed, last = timed(run)
        return elapsed, messages, last

    # A queue's side: `put` then `get` of (topic, payload) tuples.
    def queue_one(put, get):
        def side():
            def run():
                for _ in range(messages):
                    put(("imu.accel", PAYLOAD))
                    last = get()
                return last[1]

            elapsed, last = timed(run)
            return elapsed, messages, last

        return side

    compare(
        "bus, one at a time",
        ours_one,
        {
            "SimpleQueue": queue_one(simple.put, simple.get),
            "deque": queue_one(lined.append, lined.popleft),
        },
        reps,
        {"SimpleQueue": 2.0},
    )

    batch = 100

    def ours_batch():
        def run():
            got = 0
            for _ in range(messages // batch):
                for _ in range(batch):
                    publish("imu.accel", PAYLOAD)
                got += len(poll("bench", max_messages=batch))
            return got

        elapsed, got = timed(run)
        return elapsed, messages, got

    def queue_batch(put, get):
        def side():
            def run():
                got = 0
                for _ in range(messages // batch):
                    for _ in range(batch):
                        put(("imu.accel", PAYLOAD))
                    got += len([get() for _ in range(batch)])
                return got

            elapsed, got = timed(run)
            return elapsed, messages, got

        return side

    compare(
        "bus, batches of 100",
        ours_batch,
        {
            "SimpleQueue": queue_batch(simple.put, simple.get),
            "deque": queue_batch(lined.append, lined.popleft),
        },
        reps,
        {"SimpleQueue": 1.0},
    )


# ---- graph -----------------------------------------------------------------------


def graph_pairs(reps, calls=5_000):
    for count in (1, 1000):
        routes = [bg.make_route(i) for i in range(count)]
        graph, python = tw.Graph(), bg.PyGraph()
        for route in routes:  # registration outside the figures
            graph.emit(route, PAYLOAD)
            python.emit(route, PAYLOAD)

        def side(emit, routes=routes):
            def run():
                return bg.timed(emit, routes, calls) * calls, calls, None

            return run

        compare(
            f"Graph.emit, {count} route{'s' if count > 1 else ''}",
            side(graph.emit),
            {"pure-Python write": side(python.emit)},
            reps,
            {"pure-Python write": 1 / 4.5},
        )


PAIRS = {
    "observability": observability_pairs,
    "locks": lock_pairs,
    "sntp": sntp_pair,
    "stream": stream_pairs,
    "bus": bus_pairs,
    "graph": graph_pairs,
}


def run_family(name, reps):
    """Runs one family in a fresh interpreter, passing its lines through;
    its rows come back as JSON on the last line."""
    child = subprocess.run(
        [sys.executable, __file__, "--family", name, "--reps", str(reps)],
        stdout=subprocess.PIPE,
        text=True,
        check=True,
    )
    *lines, rows = child.stdout.splitlines()
    for line in lines:
        print(line, flush=True)
    RESULTS.extend(tuple(row) for row in json.loads(rows))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reps", type=int, default=7, help="alternations per pair (>= 7)")
    parser.add_argument("--only", nargs="*", choices=list(PAIRS), default=list(PAIRS))
    parser.add_argument("--markdown", action="store_true", help="also print a Markdown table")
    parser.add_argument(
        "--one-process", action="store_true", help="run every family in this process"
    )
    parser.add_argument("--family", choices=list(PAIRS), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.reps < 7:
        parser.error("--reps must be at least 7")
    if args.family:  # a child of run_family
        PAIRS[args.family](args.reps)
        print(json.dumps(RESULTS))
        return
    load = os.getloadavg()
    where = "in one process" if args.one_process else "each family in its own process"
    print(
        f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; {args.reps} alternations; {where}"
    )
    print(f"{'pair':34} {'tarnwick ns':>11}  {'peer':22} {'peer ns':>11}  {'ratio':>6}")
    for name in args.only:
        if args.one_process:
            PAIRS[name](args.reps)
        else:
            run_family(name, args.reps)
    if args.markdown:
        print()
        print("| work | tarnwick ns/op | peer | peer ns/op | tarnwick / peer |")
        print("|---|---:|---|---:|---:|")
        for title, ours, peer, theirs, ratio, _ in RESULTS:
            print(f"| {title} | {ours:,.0f} | {peer} | {theirs:,.0f} | {ratio:.2f} |")


if __name__ == "__main__":
    main()
