"""Histogram records through tarnwick.otel against the OpenTelemetry SDK's own histogram.

Per round, both sides take the same values with the same attributes and bucket bounds
and end with one collection by an in-memory metric reader:

  tarnwick + export   ObservabilityRuntime.record_histogram for each value, and a
                      RecordExporter.export() after every batch into the reader
  SDK                 Histogram.record for each value on an SDK meter

The two run interleaved, round after round (their order alternating), so that a busy
machine slows both alike; each figure is the median over the rounds, in ns per record.
Both collections are checked to hold the same counts, sums and buckets. First a
runtime that keeps the default 1024 records is exported every 1000 (each export
reads every record the runtime keeps), then one runtime keeps them all and is
exported once.

    PYTHONPATH=src python benchmarks/bench_otel.py [--rounds N] [--batch N]
"""

import argparse
import statistics
import time

from opentelemetry.sdk.metrics import MeterProvider
from opentelemetry.sdk.metrics.export import InMemoryMetricReader

import tarnwick as tw
from tarnwick.otel import RecordExporter

NAME = "cycle.duration"
UNIT = "ms"
BOUNDS = [0.5, 1.0, 2.5, 5.0, 10.0, 25.0, 50.0]
ATTRIBUTES = {"cell": "a", "joint": "elbow"}
ATTRIBUTES_JSON = '{"cell":"a","joint":"elbow"}'
GOAL = 3.0


def values(count):
    return [(i * 7919 % 6000) / 100.0 for i in range(count)]


def only_point(reader):
    [resource] = [r for r in reader.get_metrics_data().resource_metrics if r.scope_metrics]
    [point] = resource.scope_metrics[0].metrics[0].data.data_points
    return point.count, point.sum, tuple(point.bucket_counts), point.min, point.max


def tarnwick_round(samples, retained, export_every):
    obs = tw.ObservabilityRuntime(retained_records=retained)
    obs.set_buckets(BOUNDS)
    exporter = RecordExporter(obs)
    reader = InMemoryMetricReader()
    MeterProvider(metric_readers=[reader])
    exporter.attach(reader)
    record = obs.record_histogram
    start = time.perf_counter_ns()
    for first in range(0, len(samples), export_every):
        for value in samples[first : first + export_every]:
            record(NAME, value, unit=UNIT, attributes_json=ATTRIBUTES_JSON)
        exporter.export()
    point = only_point(reader)
    elapsed = time.perf_counter_ns() - start
    assert exporter.totals.lost_histograms == 0 and exporter.totals.histograms == len(samples)
    return elapsed, point


def record_round(samples, retained):
    obs = tw.ObservabilityRuntime(retained_records=retained)
    obs.set_buckets(BOUNDS)
    record = obs.record_histogram
    start = time.perf_counter_ns()
    for value in samples:
        record(NAME, value, unit=UNIT, attributes_json=ATTRIBUTES_JSON)
    return time.perf_counter_ns() - start


def sdk_round(samples):
    reader = InMemoryMetricReader()
    histogram = (
        MeterProvider(metric_readers=[reader])
        .get_meter("bench")
        .create_histogram(NAME, unit=UNIT, explicit_bucket_boundaries_advisory=BOUNDS)
    )
    record = histogram.record
    start = time.perf_counter_ns()
    for value in samples:
        record(value, ATTRIBUTES)
    point = only_point(reader)
    elapsed = time.perf_counter_ns() - start
    return elapsed, point


def floor_round(count):
    call = tw.bridge_version
    start = time.perf_counter_ns()
    for _ in range(count):
        call()
    return time.perf_counter_ns() - start


def compare(title, samples, rounds, retained, export_every):
    ours, theirs, floor, recording = [], [], [], []
    for i in range(rounds):
        order = [0, 1] if i % 2 == 0 else [1, 0]
        for side in order:
            if side == 0:
                elapsed, tw_point = tarnwick_round(samples, retained, export_every)
                ours.append(elapsed / len(samples))
            else:
                elapsed, sdk_point = sdk_round(samples)
                theirs.append(elapsed / len(samples))
        floor.append(floor_round(len(samples)) / len(samples))
        recording.append(record_round(samples, retained) / len(samples))
        assert tw_point[:3] == sdk_point[:3], (tw_point, sdk_point)
        assert tw_point[3:] == sdk_point[3:]
    ours_ns, theirs_ns, floor_ns, record_ns = (
        statistics.median(x) for x in (ours, theirs, floor, recording)
    )
    print(title)
    print(f"  {'case':44} {'ns/record':>10} {'x floor':>8}")
    for case, ns in [
        ("tarnwick record_histogram + export", ours_ns),
        ("  of which record_histogram alone", record_ns),
        ("SDK Histogram.record", theirs_ns),
        ("floor: bridge_version()", floor_ns),
    ]:
        print(f"  {case:44} {ns:10.1f} {ns / floor_ns:8.2f}")
    ratio = theirs_ns / ours_ns
    print(f"  tarnwick + export is {ratio:.2f}x faster per record than the SDK (goal {GOAL}x)")
    return ratio


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--batch", type=int, default=10_000)
    args = parser.parse_args()
    samples = values(args.batch)
    compare(
        f"{args.batch} records exported every 1000 from a runtime keeping the default"
        f" 1024 ({args.rounds} rounds)",
        samples,
        args.rounds,
        retained=1024,
        export_every=1000,
    )
    print()
    compare(
        f"one export of a batch of {args.batch} records",
        samples,
        args.rounds,
        retained=args.batch,
        export_every=args.batch,
    )


if __name__ == "__main__":
    main()
