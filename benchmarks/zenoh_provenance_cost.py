"""What an importing link pays per sample to check who sent it, for the link
benchmark (bench_zenoh.py), which sets it against the receiver's CPU per
message measured in the same run.

Each a median over repetitions in this process:

  check   the graph's batch import with the sender table against the same
          import without it, per sample, on batches as a link hands over
          them (received Zenoh samples, whose sender is read only when their
          seal does not say; the sequence rule runs in both);
  origin  reading the sending session's id off a received sample
          (`sample.source_info.source_id.zid`), on samples that crossed
          between two sessions on 127.0.0.1 as a link's do: what each sample
          whose seal is not the one learnt costs on top (none of a link's
          own, once its first sample was read).

    PYTHONPATH=src python3 benchmarks/zenoh_provenance_cost.py
"""

import json
import statistics
import time

import zenoh
from transport_common import free_port

import tarnwick as tw
from tarnwick.zenoh import CROSSED_TAINT, _keys, _provenance

BATCH = 1000
REPEATS = 7


def _config(listen=(), connect=()):
    return zenoh.Config.from_json5(
        json.dumps(
            {
                "mode": "peer",
                "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
                "listen": {"endpoints": list(listen)},
                "connect": {"endpoints": list(connect)},
            }
        )
    )


def received_samples(n):
    """`n` samples put with a source info, as a link puts them, received by
    another session over 127.0.0.1."""
    port = free_port()
    a = zenoh.open(_config(listen=[f"tcp/127.0.0.1:{port}"]))
    b = zenoh.open(_config(connect=[f"tcp/127.0.0.1:{port}"]))
    try:
        sub = b.declare_subscriber("bench/prov", zenoh.handlers.FifoChannel(n + 16))
        pub = a.declare_publisher("bench/prov", congestion_control=zenoh.CongestionControl.BLOCK)
        deadline = time.monotonic() + 30
        while not pub.matching_status.matching:
            if time.monotonic() > deadline:
                raise RuntimeError("no subscriber matched within 30 s")
            time.sleep(0.01)
        info = zenoh.SourceInfo(pub.id, 0)
        for _ in range(n):
            pub.put(b"p" * 64, attachment=b"a" * 96, source_info=info)
        got = []
        while len(got) < n and time.monotonic() < deadline:
            sample = sub.try_recv()
            if sample is None:
                time.sleep(0.001)
            else:
                got.append(sample)
        return got, str(a.zid())
    finally:
        b.close()
        a.close()


def origin_cost(samples):
    origin = _provenance.sample_origin
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        for sample in samples:
            origin(sample)
        times.append((time.perf_counter() - start) / len(samples))
    return statistics.median(times)


def check_cost(samples, session_text):
    r = tw.RouteRef(
        tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, "bench"),
        "accel",
        "x",
        tw.Variant.Payload,
        tw.SchemaRef("imu.accel", 1),
    )
    key = _keys.route_key(r)
    source = tw.Graph()
    source._export_log(BATCH)
    for _ in range(BATCH):
        source.emit(r, bytes(64))
    _, _, _, runs = source._export_batch(0, BATCH, bytes([2]), "cell-1", CROSSED_TAINT, 7, 99)
    packed = [
        (p, a)
        for _, payloads, attachments in runs
        for p, a in zip(payloads, attachments, strict=True)
    ]
    batch = [(key, p, a, sample) for (p, a), sample in zip(packed, samples, strict=False)]
    routes = {key: r}

    def run(owners):
        graph = tw.Graph()
        start = time.perf_counter()
        graph._import_batch(batch, 0, routes, {}, CROSSED_TAINT, owners)
        return (time.perf_counter() - start) / len(batch)

    with_table, without = [], []
    for _ in range(REPEATS * 3):
        without.append(run(None))
        # As a link holds it after its first sample: the session and seal learnt.
        with_table.append(run({("cell-1", 7): (_provenance.sample_origin(samples[0]), 99)}))
    return statistics.median(with_table) - statistics.median(without), statistics.median(without)


def provenance_cost(n=20_000):
    """(check seconds per sample, origin seconds per sample whose seal does
    not say, import seconds per sample without the check)."""
    samples, session_text = received_samples(n)
    check, plain = check_cost(samples, session_text)
    return max(check, 0.0), origin_cost(samples), plain


if __name__ == "__main__":
    c, o, p = provenance_cost()
    print(
        f"check {c * 1e9:.0f} ns per sample (the graph's import without it: {p * 1e9:.0f} ns); "
        f"reading a sample's sender when its seal does not say: {o * 1e9:.0f} ns"
    )
