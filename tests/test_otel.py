"""Records handed to the OpenTelemetry SDK, compared with what the SDK makes itself."""

import http.server
import json
import subprocess
import sys
import threading
import time

import pytest

import tarnwick as tw

pytest.importorskip("opentelemetry.sdk", reason="the OpenTelemetry SDK (tarnwick[otel])")

from opentelemetry._logs import SeverityNumber  # noqa: E402
from opentelemetry.context import Context  # noqa: E402
from opentelemetry.sdk._logs import LoggerProvider  # noqa: E402
from opentelemetry.sdk._logs.export import (  # noqa: E402
    InMemoryLogRecordExporter,
    SimpleLogRecordProcessor,
)
from opentelemetry.sdk.metrics import Histogram, MeterProvider  # noqa: E402
from opentelemetry.sdk.metrics.export import (  # noqa: E402
    AggregationTemporality,
    InMemoryMetricReader,
)
from opentelemetry.sdk.resources import Resource  # noqa: E402
from opentelemetry.trace import (  # noqa: E402
    NonRecordingSpan,
    SpanContext,
    TraceFlags,
    set_span_in_context,
)

from tarnwick.otel import ExportReport, RecordExporter  # noqa: E402

RESOURCE = Resource.create({"service.name": "cell"})
TARNWICK_BOUNDS = [0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1.0, 5.0, 10.0]


def attached_reader(exporter):
    reader = InMemoryMetricReader()
    MeterProvider(metric_readers=[reader], resource=RESOURCE)
    exporter.attach(reader)
    return reader


def log_pipeline():
    provider = LoggerProvider(resource=RESOURCE)
    memory = InMemoryLogRecordExporter()
    provider.add_log_record_processor(SimpleLogRecordProcessor(memory))
    return provider, memory


def histograms(reader):
    """{(scope, name): metric} of one collection."""
    data = reader.get_metrics_data()
    return {
        (scope.scope.name, metric.name): metric
        for resource in (data.resource_metrics if data else [])
        for scope in resource.scope_metrics
        for metric in scope.metrics
    }


def sdk_histograms(samples, bounds, unit):
    """What the SDK's own histogram makes of (name, value, attributes) samples."""
    reader = InMemoryMetricReader()
    meter = MeterProvider(metric_readers=[reader], resource=RESOURCE).get_meter("sdk")
    instruments = {}
    for name, value, attributes in samples:
        if name not in instruments:
            instruments[name] = meter.create_histogram(
                name, unit=unit, explicit_bucket_boundaries_advisory=bounds
            )
        instruments[name].record(value, attributes)
    return {name: metric for (_, name), metric in histograms(reader).items()}


def points_by_attributes(metric):
    return {frozenset(p.attributes.items()): p for p in metric.data.data_points}


def assert_same_histogram(ours, theirs):
    assert (ours.name, ours.description, ours.unit) == (
        theirs.name,
        theirs.description,
        theirs.unit,
    )
    assert ours.data.aggregation_temporality == theirs.data.aggregation_temporality
    mine, sdk = points_by_attributes(ours), points_by_attributes(theirs)
    assert mine.keys() == sdk.keys()
    for key, point in mine.items():
        other = sdk[key]
        assert (point.count, point.sum, point.min, point.max) == (
            other.count,
            other.sum,
            other.min,
            other.max,
        )
        assert tuple(point.bucket_counts) == tuple(other.bucket_counts)
        assert tuple(point.explicit_bounds) == tuple(other.explicit_bounds)


def test_histograms_aggregate_as_the_sdk_does():
    bounds = [1.0, 5.0, 10.0]
    obs = tw.ObservabilityRuntime()
    obs.set_buckets(bounds)
    exporter = RecordExporter(obs, resource=RESOURCE)
    reader = attached_reader(exporter)
    samples = []
    # The same attribute set spelt in two key orders is one series; 5.0 sits on a bound.
    spellings = ['{"cell":"a","axis":2}', '{"axis":2, "cell":"a"}', '{"cell":"b","axis":2}']
    for i, value in enumerate([0.5, 5.0, 7.25, 12.0, 3.0, 5.0, 0.0, 99.5]):
        text = spellings[i % 3]
        name = "cycle.duration" if i % 4 else "queue.wait"
        obs.record_histogram(
            name, value, unit="ms", attributes_json=text, timestamp_ns=1_000 + 10 * i
        )
        samples.append((name, value, {"cell": "a" if i % 3 < 2 else "b", "axis": 2}))

    assert exporter.export() == ExportReport(histograms=8)
    ours = histograms(reader)
    theirs = sdk_histograms(samples, bounds, "ms")
    assert set(ours) == {("tarnwick", "cycle.duration"), ("tarnwick", "queue.wait")}
    for (_, name), metric in ours.items():
        assert_same_histogram(metric, theirs[name])
    # Times come from the records: the first and the last sample of each series.
    series_a = points_by_attributes(ours["tarnwick", "cycle.duration"])[
        frozenset({"cell": "a", "axis": 2}.items())
    ]
    assert (series_a.start_time_unix_nano, series_a.time_unix_nano) == (1_010, 1_070)
    data = reader.get_metrics_data()
    [scope] = data.resource_metrics[-1].scope_metrics
    assert (scope.scope.name, scope.scope.version) == ("tarnwick", tw.bridge_version())
    assert data.resource_metrics[-1].resource == RESOURCE


def test_publish_metrics_of_a_pubsub_runtime_match_the_sdk():
    runtime = tw.PubSubRuntime(name="cell")
    exporter = RecordExporter(runtime, resource=RESOURCE)
    reader = attached_reader(exporter)
    samples = []
    for topic, payload in [
        ("arm/joints", b"abc"),
        ("cell/status", b"running"),
        ("arm/joints", b"x" * 12),
    ]:
        runtime.publish(topic, payload)
        samples.append(("tarnwick.pubsub.publish.payload_bytes", len(payload), {"topic": topic}))
    assert exporter.export().histograms == 6
    ours = histograms(reader)
    theirs = sdk_histograms(samples, TARNWICK_BOUNDS, "By")
    assert_same_histogram(
        ours["tarnwick", "tarnwick.pubsub.publish.payload_bytes"],
        theirs["tarnwick.pubsub.publish.payload_bytes"],
    )
    delivered = ours["tarnwick", "tarnwick.pubsub.publish.delivered_subscribers"]
    assert delivered.unit == "{subscriber}"
    assert sorted((p.attributes["topic"], p.count, p.sum) for p in delivered.data.data_points) == [
        ("arm/joints", 2, 2.0),
        ("cell/status", 1, 1.0),
    ]


def test_a_reader_collects_the_sdk_instruments_and_the_records_together():
    obs = tw.ObservabilityRuntime()
    exporter = RecordExporter(obs, resource=RESOURCE)
    reader = InMemoryMetricReader()
    provider = MeterProvider(metric_readers=[reader], resource=RESOURCE)
    exporter.attach(reader)
    provider.get_meter("app").create_counter("requests").add(3)
    obs.record_histogram("cycle.duration", 2.0)
    exporter.export()
    assert set(histograms(reader)) == {("app", "requests"), ("tarnwick", "cycle.duration")}
    # Collections are cumulative: an export without new records changes nothing.
    exporter.export()
    assert histograms(reader)["tarnwick", "cycle.duration"].data.data_points[0].count == 1


LOG_CASES = [
    # severity text, severity number the SDK would carry
    ("INFO", SeverityNumber.INFO),
    ("warning", SeverityNumber.WARN),
    ("WARN", SeverityNumber.WARN),
    ("ERROR3", SeverityNumber.ERROR3),
    ("CRITICAL", SeverityNumber.FATAL),
    ("NOTICE", SeverityNumber.UNSPECIFIED),
]


def test_log_records_match_what_the_sdk_logger_emits():
    obs = tw.ObservabilityRuntime()
    provider, memory = log_pipeline()
    exporter = RecordExporter(obs, logger_provider=provider)
    trace = {
        "trace_id": "0af7651916cd43dd8448eb211c80319c",
        "span_id": "b7ad6b7169203331",
        "trace_flags": 1,
    }
    for i, (severity, _) in enumerate(LOG_CASES):
        attributes = '{"joint":"elbow","late_ms":4.5,"tags":["a","b"]'
        if i == 1:
            attributes += "".join(
                f',"{key}":{value!r}'.replace("'", '"') for key, value in trace.items()
            )
        attributes += "}"
        obs.record_log(
            severity,
            "cell.arm" if i % 2 else "cell",
            f"event {i}",
            file_path="cell.py" if i == 2 else "",
            line_number=i,
            attributes_json=attributes,
            timestamp_ns=5_000 + i,
        )
    assert exporter.export() == ExportReport(logs=len(LOG_CASES))

    expected_provider, expected = log_pipeline()
    span = SpanContext(
        int(trace["trace_id"], 16),
        int(trace["span_id"], 16),
        is_remote=True,
        trace_flags=TraceFlags(1),
    )
    for i, (severity, number) in enumerate(LOG_CASES):
        attributes = {"joint": "elbow", "late_ms": 4.5, "tags": ("a", "b")}
        if i == 2:
            attributes["code.file.path"] = "cell.py"
        if i:
            attributes["code.line.number"] = i
        context = set_span_in_context(NonRecordingSpan(span), Context()) if i == 1 else Context()
        expected_provider.get_logger("cell.arm" if i % 2 else "cell").emit(
            timestamp=5_000 + i,
            context=context,
            severity_text=severity,
            severity_number=number,
            body=f"event {i}",
            attributes=attributes,
        )

    got, want = memory.get_finished_logs(), expected.get_finished_logs()
    assert len(got) == len(want) == len(LOG_CASES)
    for ours, theirs in zip(got, want, strict=True):
        a, b = ours.log_record, theirs.log_record
        assert (a.timestamp, a.severity_text, a.severity_number, a.body) == (
            b.timestamp,
            b.severity_text,
            b.severity_number,
            b.body,
        )
        assert dict(a.attributes) == dict(b.attributes)
        assert (a.trace_id, a.span_id, a.trace_flags) == (b.trace_id, b.span_id, b.trace_flags)
        assert ours.resource == theirs.resource
        assert ours.instrumentation_scope == theirs.instrumentation_scope
    assert got[1].log_record.trace_id == int(trace["trace_id"], 16)


TRACE_ID, SPAN_ID = "0af7651916cd43dd8448eb211c80319c", "b7ad6b7169203331"


@pytest.mark.parametrize(
    ("given", "context"),
    [
        (
            {"trace_id": TRACE_ID.upper(), "span_id": SPAN_ID, "trace_flags": 1},
            (TRACE_ID, SPAN_ID, 1),
        ),
        # Flags that are no byte count as none.
        ({"trace_id": TRACE_ID, "span_id": SPAN_ID, "trace_flags": 256}, (TRACE_ID, SPAN_ID, 0)),
        ({"trace_id": TRACE_ID, "span_id": SPAN_ID, "trace_flags": "1"}, (TRACE_ID, SPAN_ID, 0)),
        # Ids that are not exactly their count of hex digits name no context and
        # stay attributes, as do the flags then.
        ({"trace_id": TRACE_ID[:-1], "span_id": SPAN_ID}, None),
        ({"trace_id": "0" * 32, "span_id": SPAN_ID}, None),
        ({"trace_id": "g" + TRACE_ID[1:], "span_id": SPAN_ID, "trace_flags": 1}, None),
        ({"trace_id": "0x" + TRACE_ID[2:], "span_id": SPAN_ID}, None),
        ({"trace_id": "-" + TRACE_ID[1:], "span_id": SPAN_ID}, None),
        ({"trace_id": TRACE_ID[:8] + "_" + TRACE_ID[9:], "span_id": SPAN_ID}, None),
        ({"trace_id": TRACE_ID, "span_id": " " + SPAN_ID[1:]}, None),
        ({"trace_id": TRACE_ID, "span_id": 7}, None),
    ],
)
def test_trace_context_read_from_log_attributes(given, context):
    obs = tw.ObservabilityRuntime()
    obs.record_log("INFO", "cell", "b", attributes_json=json.dumps(given))
    provider, memory = log_pipeline()
    RecordExporter(obs, logger_provider=provider).export()
    [record] = memory.get_finished_logs()
    got = record.log_record
    if context is None:
        assert (got.trace_id, got.span_id) == (0, 0)
        assert dict(got.attributes) == given
    else:
        trace_id, span_id, flags = context
        assert (got.trace_id, got.span_id, got.trace_flags) == (
            int(trace_id, 16),
            int(span_id, 16),
            flags,
        )
        assert dict(got.attributes) == {}


def test_a_pubsub_runtime_hands_on_its_publish_log():
    runtime = tw.PubSubRuntime()
    provider, memory = log_pipeline()
    runtime.publish('say "hi"', b"abc")
    RecordExporter(runtime, logger_provider=provider).export()
    [record] = memory.get_finished_logs()
    assert record.instrumentation_scope.name == "tarnwick.pubsub"
    assert record.log_record.body == (
        'published topic=say "hi" payload_bytes=3 delivered_subscribers=1'
    )
    assert dict(record.log_record.attributes) == {"topic": 'say "hi"'}
    assert record.log_record.severity_number == SeverityNumber.INFO


def test_without_a_logger_provider_logs_stay_unread():
    obs = tw.ObservabilityRuntime()
    obs.record_log("INFO", "cell", "up")
    exporter = RecordExporter(obs)
    assert exporter.export() == ExportReport()
    # A later exporter that has a provider still finds the record.
    provider, memory = log_pipeline()
    assert RecordExporter(obs, logger_provider=provider).export().logs == 1


@pytest.mark.parametrize(
    ("text", "attributes", "malformed"),
    [
        ('{"n": 3, "ok": true, "ratio": 0.5}', {"n": 3, "ok": True, "ratio": 0.5}, 0),
        # What an attribute cannot hold is kept as compact JSON text.
        (
            '{"where": {"x": 1}, "mixed": [1, "a"], "none": null, "big": 18446744073709551615}',
            {"where": '{"x":1}', "mixed": '[1,"a"]', "none": "null", "big": "18446744073709551615"},
            0,
        ),
        # Object-shaped but not JSON: accepted by the runtime, passed on whole and counted.
        ("{not json}", {"tarnwick.attributes_json": "{not json}"}, 1),
        ('  {"a": 1}  ', {"a": 1}, 0),
    ],
)
def test_attribute_texts_become_attributes(text, attributes, malformed):
    obs = tw.ObservabilityRuntime()
    obs.record_histogram("h", 1.0, attributes_json=text)
    obs.record_log("INFO", "cell", "b", attributes_json=text)
    provider, memory = log_pipeline()
    exporter = RecordExporter(obs, logger_provider=provider)
    reader = attached_reader(exporter)
    assert exporter.export().malformed_attributes == 2 * malformed
    [point] = histograms(reader)["tarnwick", "h"].data.data_points
    assert dict(point.attributes) == attributes
    assert dict(memory.get_finished_logs()[0].log_record.attributes) == attributes


def exported_values(reader, name="h"):
    metric = histograms(reader).get(("tarnwick", name))
    return (
        (0, 0.0)
        if metric is None
        else (metric.data.data_points[0].count, metric.data.data_points[0].sum)
    )


def test_records_are_exported_once_and_trimmed_ones_are_counted():
    obs = tw.ObservabilityRuntime(retained_records=3)
    provider, memory = log_pipeline()
    exporter = RecordExporter(obs, logger_provider=provider)
    reader = attached_reader(exporter)

    def record(*values):
        for v in values:
            obs.record_histogram("h", v)
            obs.record_log("INFO", "cell", f"v={v}")

    record(1, 2)
    assert exporter.export() == ExportReport(logs=2, histograms=2)
    assert exporter.export() == ExportReport()
    record(4, 8)  # the queue is full now and trimmed 1, which was already exported
    assert exporter.export() == ExportReport(logs=2, histograms=2)
    record(16, 32, 64, 128)  # 16 is recorded and trimmed before any export sees it
    assert exporter.export() == ExportReport(logs=3, histograms=3, lost_logs=1, lost_histograms=1)
    assert exported_values(reader) == (7, 1 + 2 + 4 + 8 + 32 + 64 + 128)
    assert [r.log_record.body for r in memory.get_finished_logs()] == [
        "v=1",
        "v=2",
        "v=4",
        "v=8",
        "v=32",
        "v=64",
        "v=128",
    ]
    record(*range(10))  # more than the runtime keeps, all between two exports
    assert exporter.export() == ExportReport(logs=3, histograms=3, lost_logs=7, lost_histograms=7)
    assert exporter.totals == ExportReport(logs=10, histograms=10, lost_logs=8, lost_histograms=8)


def test_equal_records_are_exported_once_each():
    obs = tw.ObservabilityRuntime(retained_records=4)
    exporter = RecordExporter(obs)
    reader = attached_reader(exporter)

    def record(*values):
        for v in values:
            obs.record_histogram("h", v, timestamp_ns=7)

    record(1, 1, 2)
    exporter.export()
    record(1)
    assert exporter.export() == ExportReport(histograms=1)
    record(2, 1, 2)  # the window is 1 2 1 2, like the one before it shifted by two
    assert exporter.export() == ExportReport(histograms=3)
    assert exported_values(reader) == (7, 10.0)


def test_logs_left_unread_are_not_counted_as_lost():
    obs = tw.ObservabilityRuntime(retained_records=1)
    exporter = RecordExporter(obs)
    for _ in range(3):
        obs.record_log("INFO", "cell", "x")
    assert exporter.export() == ExportReport()


def test_the_runtime_refuses_counts_ahead_of_its_records():
    obs = tw.ObservabilityRuntime()
    obs.record_histogram("h", 1.0)
    with pytest.raises(ValueError, match="^metrics_seen exceeds the 1 records stored$"):
        obs._records_since(2, 0)
    with pytest.raises(ValueError, match="^logs_seen exceeds the 0 records stored$"):
        obs._records_since(0, 1)


def test_bucket_bounds_changed_mid_stream_restart_it():
    obs = tw.ObservabilityRuntime()
    exporter = RecordExporter(obs)
    reader = attached_reader(exporter)
    obs.record_histogram("h", 0.5, timestamp_ns=1)
    obs.set_buckets([1.0, 2.0])
    obs.record_histogram("h", 1.5, timestamp_ns=2)
    obs.record_histogram("h", 2.5, timestamp_ns=3)
    assert exporter.export() == ExportReport(histograms=3, bounds_changes=1)
    [point] = histograms(reader)["tarnwick", "h"].data.data_points
    assert (point.explicit_bounds, tuple(point.bucket_counts), point.count, point.sum) == (
        (1.0, 2.0),
        (0, 1, 1),
        2,
        4.0,
    )
    assert (point.start_time_unix_nano, point.time_unix_nano) == (2, 3)


def test_refusals():
    obs = tw.ObservabilityRuntime()
    exporter = RecordExporter(obs)
    with pytest.raises(
        TypeError, match="^runtime must be an ObservabilityRuntime or a PubSubRuntime$"
    ):
        RecordExporter(tw.Graph())
    with pytest.raises(
        ValueError, match="^the metric reader must be registered with a MeterProvider first$"
    ):
        exporter.attach(InMemoryMetricReader())
    delta = InMemoryMetricReader(preferred_temporality={Histogram: AggregationTemporality.DELTA})
    MeterProvider(metric_readers=[delta])
    with pytest.raises(
        ValueError, match="^tarnwick histograms are cumulative; the reader asks for delta$"
    ):
        exporter.attach(delta)
    reader = attached_reader(exporter)
    RecordExporter(obs).attach(reader)  # another exporter on the same reader is welcome
    with pytest.raises(
        ValueError, match="^the metric reader is already attached to this exporter$"
    ):
        exporter.attach(reader)
    obs.record_histogram("h", 1.0)
    exporter.export()
    assert exported_values(reader) == (1, 1.0)


def test_an_export_refused_by_a_busy_runtime_changes_nothing():
    runtime = tw.PubSubRuntime()
    runtime.publish("cell/status", b"up")
    provider, memory = log_pipeline()
    exporter = RecordExporter(runtime, logger_provider=provider)
    reader = attached_reader(exporter)
    # The SQL run lets go of the interpreter, and the runtime stays in use meanwhile.
    slow = (
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500000)"
        " SELECT count(*) AS c FROM n"
    )
    worker = threading.Thread(target=runtime.query, args=(slow,))
    worker.start()
    refusals = []
    deadline = time.monotonic() + 60
    while worker.is_alive() and time.monotonic() < deadline:
        before = exporter.totals
        try:
            exporter.export()
        except RuntimeError as error:
            refusals.append(str(error))
            assert exporter.totals == before
    worker.join(timeout=60)
    assert not worker.is_alive()
    assert refusals and set(refusals) == {"Already mutably borrowed"}
    runtime.publish("cell/status", b"down")
    exporter.export()
    assert exporter.totals == ExportReport(logs=2, histograms=4)
    assert exported_values(reader, "tarnwick.pubsub.publish.payload_bytes") == (2, 6.0)
    assert len(memory.get_finished_logs()) == 2


def test_importing_without_the_sdk_names_the_extra():
    code = (
        "import sys; sys.modules['opentelemetry'] = None\n"
        "try:\n    import tarnwick.otel\n"
        "except ImportError as e:\n    print(e)\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "tarnwick[otel]" in run.stdout


# ---- a real OTLP/HTTP round trip to a receiver on 127.0.0.1 ---------------------------------


class Receiver(http.server.ThreadingHTTPServer):
    def __init__(self):
        self.requests = []
        super().__init__(("127.0.0.1", 0), ReceiverHandler)


class ReceiverHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):  # noqa: N802  (the http.server naming)
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.server.requests.append((self.path, self.headers["Content-Type"], body))
        self.send_response(200)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def test_otlp_http_round_trip_to_a_local_receiver():
    pytest.importorskip(
        "opentelemetry.exporter.otlp.proto.http", reason="the SDK's OTLP/HTTP exporter"
    )
    import requests
    from opentelemetry.exporter.otlp.proto.http._log_exporter import OTLPLogExporter
    from opentelemetry.exporter.otlp.proto.http.metric_exporter import OTLPMetricExporter
    from opentelemetry.proto.collector.logs.v1.logs_service_pb2 import ExportLogsServiceRequest
    from opentelemetry.proto.collector.metrics.v1.metrics_service_pb2 import (
        ExportMetricsServiceRequest,
    )
    from opentelemetry.sdk.metrics.export import PeriodicExportingMetricReader

    receiver = Receiver()
    serving = threading.Thread(target=receiver.serve_forever, kwargs={"poll_interval": 0.05})
    serving.start()
    session = requests.Session()
    session.trust_env = False  # no proxy between us and loopback
    base = f"http://127.0.0.1:{receiver.server_address[1]}"
    try:
        reader = PeriodicExportingMetricReader(
            OTLPMetricExporter(endpoint=f"{base}/v1/metrics", timeout=5, session=session),
            export_interval_millis=3_600_000,
        )
        meters = MeterProvider(metric_readers=[reader], resource=RESOURCE)
        logs = LoggerProvider(resource=RESOURCE)
        logs.add_log_record_processor(
            SimpleLogRecordProcessor(
                OTLPLogExporter(endpoint=f"{base}/v1/logs", timeout=5, session=session)
            )
        )
        runtime = tw.PubSubRuntime(name="cell")
        exporter = RecordExporter(runtime, logger_provider=logs, resource=RESOURCE)
        exporter.attach(reader)
        runtime.publish("arm/joints", b"abcd")
        runtime.publish("arm/joints", b"ab")
        assert exporter.export() == ExportReport(logs=2, histograms=4)
        assert reader.force_flush(timeout_millis=10_000)
        meters.shutdown()
        logs.shutdown()
    finally:
        receiver.shutdown()
        serving.join(timeout=10)
        receiver.server_close()

    by_path = {}
    for path, content_type, body in receiver.requests:
        assert content_type == "application/x-protobuf"
        by_path.setdefault(path, []).append(body)
    # The flush sends the collection, and the shutdown sends it once more.
    request = ExportMetricsServiceRequest.FromString(by_path["/v1/metrics"][0])
    [resource_metrics] = request.resource_metrics
    assert {a.key: a.value.string_value for a in resource_metrics.resource.attributes}[
        "service.name"
    ] == "cell"
    [scope] = resource_metrics.scope_metrics
    assert (scope.scope.name, scope.scope.version) == ("tarnwick", tw.bridge_version())
    sizes = {m.name: m for m in scope.metrics}["tarnwick.pubsub.publish.payload_bytes"]
    assert sizes.unit == "By"
    assert sizes.histogram.aggregation_temporality == 2  # cumulative
    [point] = sizes.histogram.data_points
    assert (point.count, point.sum, point.min, point.max) == (2, 6.0, 2.0, 4.0)
    assert list(point.explicit_bounds) == TARNWICK_BOUNDS
    assert list(point.bucket_counts) == [0, 0, 0, 0, 0, 0, 0, 2, 0, 0]
    assert [(a.key, a.value.string_value) for a in point.attributes] == [("topic", "arm/joints")]

    log_requests = [ExportLogsServiceRequest.FromString(b) for b in by_path["/v1/logs"]]
    records = [
        (scope_logs.scope.name, record)
        for r in log_requests
        for resource_logs in r.resource_logs
        for scope_logs in resource_logs.scope_logs
        for record in scope_logs.log_records
    ]
    assert [
        (name, r.severity_text, r.severity_number, r.body.string_value) for name, r in records
    ] == [
        (
            "tarnwick.pubsub",
            "INFO",
            9,
            "published topic=arm/joints payload_bytes=4 delivered_subscribers=1",
        ),
        (
            "tarnwick.pubsub",
            "INFO",
            9,
            "published topic=arm/joints payload_bytes=2 delivered_subscribers=1",
        ),
    ]
    assert all(r.time_unix_nano > 0 for _, r in records)


@pytest.mark.parametrize(
    ("bounds", "values"),
    [
        ([1.0, 1.0, 2.0], [1.0, 0.5, 2.0, 2.5, 1.5]),
        ([-1.0, 0.0, 0.0, 3.5], [-0.0, -2.0, 0.0, 3.5, -1.0, 1e300]),
        (TARNWICK_BOUNDS, [0.0005, 10.0, 10.5, 0.001]),
    ],
)
def test_buckets_are_the_ones_the_runtime_counted(bounds, values):
    obs = tw.ObservabilityRuntime()
    obs.set_buckets(bounds)
    exporter = RecordExporter(obs)
    reader = attached_reader(exporter)
    for value in values:
        obs.record_histogram("h", value)
    exporter.export()
    counted = [json.loads(m.bucket_counts_json) for m in obs.metrics()]
    [point] = histograms(reader)["tarnwick", "h"].data.data_points
    assert list(point.bucket_counts) == [sum(c) for c in zip(*counted, strict=True)]
