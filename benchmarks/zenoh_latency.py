"""The one-way latency of the Zenoh benchmark (bench_zenoh.py, which runs it
and documents the figures): a write echoed back by the child, raw and
through the links, halved."""

import statistics
import time

from zenoh_bench_base import DATA, ECHO, PAYLOAD, WAIT_S, await_matching, tell  # beside this file

# ---- the child: echoes ---------------------------------------------------------------


def echo_raw(subscriber, publisher, n):
    """Puts each of `n` raw samples back as it came."""
    await_matching(publisher)
    for _ in range(n):
        sample = subscriber.recv()
        publisher.put(sample.payload, attachment=sample.attachment)
    tell("done")


def echo_envelopes(graph, link, n):
    """Answers each of `n` envelopes of DATA with one of ECHO."""
    seen = graph.latest(DATA)
    last = seen.seq_source if seen else 0
    for _ in range(n):
        while True:
            link.pump(timeout=WAIT_S)
            e = graph.latest(DATA)
            if e is not None and e.seq_source > last:
                break
        last = e.seq_source
        graph.emit(ECHO, PAYLOAD)
        link.pump()
    tell("done")


# ---- the parent: writes and waits for the echo -----------------------------------------


def raw_latency(publisher, attachment, echo, child, pings):
    child.send(f"raw-echo {pings}")
    trips = []
    for _ in range(pings):
        start = time.perf_counter()
        publisher.put(PAYLOAD, attachment=attachment)
        echo.recv()
        trips.append(time.perf_counter() - start)
    child.expect("done")
    return statistics.median(trips) / 2


def link_latency(graph, link, child, pings):
    emit = graph.emit_single_if_unrouted_drop
    pump = link.pump
    child.send(f"link-echo {pings}")
    trips = []
    last = graph.latest(ECHO)
    last = last.seq_source if last else 0
    for _ in range(pings):
        start = time.perf_counter()
        emit(DATA, PAYLOAD)
        pump()
        while True:
            pump(timeout=WAIT_S)
            e = graph.latest(ECHO)
            if e is not None and e.seq_source > last:
                break
        trips.append(time.perf_counter() - start)
        last = e.seq_source
    child.expect("done")
    return statistics.median(trips) / 2
