"""Hands the log and histogram records of a tarnwick runtime to the OpenTelemetry SDK.

A `RecordExporter` reads the records an `ObservabilityRuntime` or a `PubSubRuntime`
has kept and passes the ones it has not passed before on to the SDK's pipeline:
log records go to a `LoggerProvider` (and from there to whatever processors and
exporters it has), histogram records are aggregated per metric name, unit and
attribute set into cumulative explicit-bucket histograms that every attached
`MetricReader` collects along with the SDK's own instruments::

    exporter = RecordExporter(runtime, logger_provider=logger_provider)
    exporter.attach(reader)          # a reader registered with a MeterProvider
    report = exporter.export()       # call from the loop that drives the runtime

`export` is the only call that reads the runtime, so a reader collecting on its
own thread never competes with the runtime's calls for its use.
"""

from __future__ import annotations

import bisect
import json
import operator
import threading
from dataclasses import dataclass, fields
from typing import Any

try:
    from opentelemetry._logs import LogRecord, SeverityNumber
    from opentelemetry.context import Context
    from opentelemetry.sdk.metrics._internal.instrument import _Histogram
    from opentelemetry.sdk.metrics.export import (
        AggregationTemporality,
        Histogram,
        HistogramDataPoint,
        Metric,
        MetricReader,
        MetricsData,
        ResourceMetrics,
        ScopeMetrics,
    )
    from opentelemetry.sdk.resources import Resource
    from opentelemetry.sdk.util.instrumentation import InstrumentationScope
    from opentelemetry.trace import NonRecordingSpan, SpanContext, TraceFlags, set_span_in_context
except ImportError as missing:
    raise ImportError(
        "tarnwick.otel needs the OpenTelemetry SDK; install it with the extra tarnwick[otel]"
        " (pip install 'tarnwick[otel]')"
    ) from missing

import tarnwick as tw

__all__ = ["ExportReport", "RecordExporter"]

SCOPE_NAME = "tarnwick"
# Semantic-convention names the SDK's own logging bridge uses for the code location.
CODE_FILE_PATH = "code.file.path"
CODE_LINE_NUMBER = "code.line.number"
# Where a record's attributes carry a trace context, these keys name it.
TRACE_ID_KEY = "trace_id"
SPAN_ID_KEY = "span_id"
TRACE_FLAGS_KEY = "trace_flags"
# Attributes that are not a JSON object are kept whole under this key.
RAW_ATTRIBUTES_KEY = "tarnwick.attributes_json"
ATTRIBUTE_CACHE_LIMIT = 4096
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1

# A record's bucket counts follow from its value and bounds, so they are not read.
_HISTOGRAM_FIELDS = operator.attrgetter(
    "timestamp_ns", "name", "unit", "attributes_json", "explicit_bounds_json", "sum"
)
_LOG_FIELDS = operator.attrgetter(
    "timestamp_ns",
    "severity_text",
    "logger_name",
    "body",
    "file_path",
    "line_number",
    "attributes_json",
)
_SEVERITY_ALIASES = {"WARNING": "WARN", "CRITICAL": "FATAL"}


@dataclass(frozen=True)
class ExportReport:
    """What one `RecordExporter.export` call (or all of them, `totals`) did.

    `logs` and `histograms` count the records handed on. `lost_logs` and
    `lost_histograms` count records that the runtime trimmed by retention before an
    export could see them: export more often, or keep more records, when they are not
    0. `malformed_attributes` counts records whose attributes text was not a JSON
    object; it is passed on whole under the attribute
    "tarnwick.attributes_json". `bounds_changes` counts histogram streams that
    restarted because their records came with other bucket bounds.
    """

    logs: int = 0
    histograms: int = 0
    lost_logs: int = 0
    lost_histograms: int = 0
    malformed_attributes: int = 0
    bounds_changes: int = 0

    def __add__(self, other: ExportReport) -> ExportReport:
        return ExportReport(
            **{f.name: getattr(self, f.name) + getattr(other, f.name) for f in fields(self)}
        )


class _Attributes:
    """Turns attribute texts into SDK attributes, once per distinct text."""

    def __init__(self) -> None:
        self._cache: dict[str, tuple[tuple[tuple[str, Any], ...], bool]] = {}

    def parse(self, text: str) -> tuple[tuple[tuple[str, Any], ...], bool]:
        """(sorted attribute items, malformed)."""
        found = self._cache.get(text)
        if found is None:
            if len(self._cache) >= ATTRIBUTE_CACHE_LIMIT:
                self._cache.clear()
            found = self._cache[text] = _parse_attributes(text)
        return found


def _parse_attributes(text: str) -> tuple[tuple[tuple[str, Any], ...], bool]:
    try:
        parsed = json.loads(text)
    except ValueError:
        parsed = None
    if not isinstance(parsed, dict):
        return ((RAW_ATTRIBUTES_KEY, text),), True
    return tuple(sorted((key, _attribute_value(value)) for key, value in parsed.items())), False


def _attribute_value(value: Any) -> Any:
    """A JSON value as an attribute value; what an attribute cannot hold stays as JSON text."""
    if _is_scalar(value):
        return value
    if (
        isinstance(value, list)
        and value
        and len({type(v) for v in value}) == 1
        and _is_scalar(value[0])
    ):
        return tuple(value)
    return json.dumps(value, separators=(",", ":"), sort_keys=True)


def _is_scalar(value: Any) -> bool:
    if isinstance(value, int) and not isinstance(value, bool):
        return INT64_MIN <= value <= INT64_MAX
    return isinstance(value, str | bool | float)


def _severity_number(text: str) -> SeverityNumber:
    name = text.strip().upper()
    try:
        return SeverityNumber[_SEVERITY_ALIASES.get(name, name)]
    except KeyError:
        return SeverityNumber.UNSPECIFIED


def _trace_context(attributes: dict[str, Any]) -> Context:
    """The trace context the attributes name (and then drop), else an empty one.

    An empty context keeps the exporting thread's active span off records that were
    made elsewhere and earlier.
    """
    trace_id = _hex_id(attributes.get(TRACE_ID_KEY), 32)
    span_id = _hex_id(attributes.get(SPAN_ID_KEY), 16)
    if trace_id is None or span_id is None:
        return Context()
    flags = attributes.pop(TRACE_FLAGS_KEY, 0)
    if not isinstance(flags, int) or not 0 <= flags <= 0xFF:
        flags = 0
    del attributes[TRACE_ID_KEY], attributes[SPAN_ID_KEY]
    span = SpanContext(trace_id, span_id, is_remote=True, trace_flags=TraceFlags(flags))
    return set_span_in_context(NonRecordingSpan(span), Context())


_HEX_DIGITS = "0123456789abcdefABCDEF"


def _hex_id(value: Any, digits: int) -> int | None:
    # int() alone would also take a sign, a 0x prefix, underscores and spaces.
    if not isinstance(value, str) or len(value) != digits or value.strip(_HEX_DIGITS):
        return None
    return int(value, 16) or None


def _attached_exporters(collect: Any) -> list[RecordExporter]:
    """The exporters attached to a reader, read off its chain of collection callbacks."""
    found = []
    while (attached := getattr(collect, "tarnwick_attached", None)) is not None:
        exporter, collect = attached
        found.append(exporter)
    return found


class _Stream:
    """One cumulative histogram: the records of one metric name, unit and attribute set."""

    __slots__ = ("bounds_json", "bounds", "counts", "count", "sum", "min", "max", "start", "end")

    def __init__(self, bounds_json: str, timestamp: int) -> None:
        self.bounds_json = bounds_json
        self.bounds = tuple(json.loads(bounds_json))
        self.counts = [0] * (len(self.bounds) + 1)
        self.count = 0
        self.sum = 0.0
        self.min = float("inf")
        self.max = float("-inf")
        self.start = self.end = timestamp

    def point(self, attributes: tuple[tuple[str, Any], ...]) -> HistogramDataPoint:
        return HistogramDataPoint(
            attributes=dict(attributes),
            start_time_unix_nano=self.start,
            time_unix_nano=self.end,
            count=self.count,
            sum=self.sum,
            bucket_counts=tuple(self.counts),
            explicit_bounds=self.bounds,
            min=self.min,
            max=self.max,
        )


class RecordExporter:
    """Passes a runtime's log and histogram records on to the OpenTelemetry SDK.

    `runtime` is an `ObservabilityRuntime` or a `PubSubRuntime` (whose records are the
    metrics and logs it keeps for each publish). Log records go to `logger_provider`,
    one SDK logger per logger name; without a provider the logs are left unread.
    Histogram records go to every reader given to `attach`, under `resource` (by
    default the SDK's `Resource.create()`) and the instrumentation scope "tarnwick".
    """

    def __init__(
        self,
        runtime: tw.ObservabilityRuntime | tw.PubSubRuntime,
        *,
        logger_provider: Any = None,
        resource: Resource | None = None,
    ) -> None:
        if not isinstance(runtime, (tw.ObservabilityRuntime, tw.PubSubRuntime)):
            raise TypeError("runtime must be an ObservabilityRuntime or a PubSubRuntime")
        # Hands out the records stored since the counts it is given, with the counts now.
        self._records_since = runtime._records_since
        self._logger_provider = logger_provider
        self._loggers: dict[str, Any] = {}
        self._resource = resource if resource is not None else Resource.create()
        self._scope = InstrumentationScope(SCOPE_NAME, tw.bridge_version())
        # How many records of each kind the runtime had stored at the last export.
        self._metrics_seen = 0
        self._logs_seen = 0
        self._attributes = _Attributes()
        # (name, unit) -> attribute items -> stream; guarded by _lock, which a reader's
        # collection on another thread takes too.
        self._streams: dict[tuple[str, str], dict[tuple[tuple[str, Any], ...], _Stream]] = {}
        self._lock = threading.Lock()
        self._totals = ExportReport()

    @property
    def totals(self) -> ExportReport:
        """Everything all `export` calls so far did."""
        return self._totals

    def attach(self, reader: MetricReader) -> None:
        """Makes `reader`'s every collection include the histograms exported so far.

        The reader must already be registered with a `MeterProvider`; its collection
        then holds the provider's metrics and, after them, these. Histograms are
        cumulative, so a reader that asks for delta histograms is refused.
        """
        collect = getattr(reader, "_collect", None)
        if collect is None:
            raise ValueError("the metric reader must be registered with a MeterProvider first")
        if self in _attached_exporters(collect):
            raise ValueError("the metric reader is already attached to this exporter")
        temporality = getattr(reader, "_instrument_class_temporality", {}).get(_Histogram)
        if temporality is AggregationTemporality.DELTA:
            raise ValueError("tarnwick histograms are cumulative; the reader asks for delta")

        def collect_with_records(
            metric_reader: MetricReader, timeout_millis: float = 10_000
        ) -> MetricsData | None:
            collected: MetricsData | None = collect(metric_reader, timeout_millis=timeout_millis)
            own = self._resource_metrics()
            if own is None:
                return collected
            earlier = list(collected.resource_metrics) if collected is not None else []
            return MetricsData(resource_metrics=[*earlier, own])

        collect_with_records.tarnwick_attached = (self, collect)  # type: ignore[attr-defined]
        # The SDK's annotation names a temporality where it passes the time-out.
        reader._set_collect_callback(collect_with_records)  # type: ignore[arg-type]

    def export(self) -> ExportReport:
        """Passes on the records kept since the last call; returns what it did."""
        metrics_total, logs_total, new_metrics, new_logs = self._records_since(
            self._metrics_seen, self._logs_seen
        )
        report = self._fold_histograms([_HISTOGRAM_FIELDS(m) for m in new_metrics])
        report += ExportReport(
            lost_histograms=metrics_total - self._metrics_seen - len(new_metrics)
        )
        if self._logger_provider is not None:
            report += self._emit_logs([_LOG_FIELDS(r) for r in new_logs])
            report += ExportReport(lost_logs=logs_total - self._logs_seen - len(new_logs))
        self._metrics_seen, self._logs_seen = metrics_total, logs_total
        self._totals += report
        return report

    def _fold_histograms(self, records: list[tuple[Any, ...]]) -> ExportReport:
        malformed = restarts = 0
        bisect_left = bisect.bisect_left
        # Records of one series tend to come in runs; a run finds its stream once.
        stream: _Stream | None = None
        series: tuple[str, str, str, str] = ("", "", "", "")
        bad = False
        with self._lock:
            for timestamp, name, unit, attributes_json, bounds_json, value in records:
                if (
                    stream is None
                    or name != series[0]
                    or unit != series[1]
                    or attributes_json != series[2]
                    or bounds_json != series[3]
                ):
                    series = (name, unit, attributes_json, bounds_json)
                    stream, bad, restarted = self._stream(series, timestamp)
                    restarts += restarted
                malformed += bad
                # The first bound at or above the value takes it, the last bucket the rest.
                stream.counts[bisect_left(stream.bounds, value)] += 1
                stream.count += 1
                stream.sum += value
                if value < stream.min:
                    stream.min = value
                if value > stream.max:
                    stream.max = value
                if timestamp < stream.start:
                    stream.start = timestamp
                if timestamp > stream.end:
                    stream.end = timestamp
        return ExportReport(
            histograms=len(records), malformed_attributes=malformed, bounds_changes=restarts
        )

    def _stream(
        self, series: tuple[str, str, str, str], timestamp: int
    ) -> tuple[_Stream, bool, bool]:
        """(stream, attributes malformed, restarted) of a record's series."""
        name, unit, attributes_json, bounds_json = series
        attributes, bad = self._attributes.parse(attributes_json)
        by_attributes = self._streams.setdefault((name, unit), {})
        stream = by_attributes.get(attributes)
        if stream is not None and stream.bounds_json == bounds_json:
            return stream, bad, False
        by_attributes[attributes] = _Stream(bounds_json, timestamp)
        return by_attributes[attributes], bad, stream is not None

    def _emit_logs(self, records: list[tuple[Any, ...]]) -> ExportReport:
        malformed = 0
        for timestamp, severity, logger_name, body, file_path, line, attributes_json in records:
            items, bad = self._attributes.parse(attributes_json)
            malformed += bad
            attributes = dict(items)
            context = _trace_context(attributes)
            if file_path:
                attributes[CODE_FILE_PATH] = file_path
            if line:
                attributes[CODE_LINE_NUMBER] = line
            self._logger(logger_name).emit(
                LogRecord(
                    timestamp=timestamp,
                    context=context,
                    severity_text=severity,
                    severity_number=_severity_number(severity),
                    body=body,
                    attributes=attributes,
                )
            )
        return ExportReport(logs=len(records), malformed_attributes=malformed)

    def _logger(self, name: str) -> Any:
        logger = self._loggers.get(name)
        if logger is None:
            logger = self._loggers[name] = self._logger_provider.get_logger(name)
        return logger

    def _resource_metrics(self) -> ResourceMetrics | None:
        with self._lock:
            metrics = [
                Metric(
                    name=name,
                    description="",
                    unit=unit,
                    data=Histogram(
                        data_points=[
                            stream.point(attributes) for attributes, stream in by_attributes.items()
                        ],
                        aggregation_temporality=AggregationTemporality.CUMULATIVE,
                    ),
                )
                for (name, unit), by_attributes in self._streams.items()
            ]
        if not metrics:
            return None
        return ResourceMetrics(
            resource=self._resource,
            scope_metrics=[ScopeMetrics(scope=self._scope, metrics=metrics, schema_url="")],
            schema_url="",
        )
