"""The recorder: what a graph stores and a bus publishes, into MCAP files.

A recorder reads a graph's export log from its own cursor (the log is
shared: a link exporting from the same graph reads it from another), and
a bus as a link does (a subscription of its own on an `InMemoryPubSub`, the
next offset of a `PubSubRuntime`'s store). Nothing moves until `pump()`,
which costs what was stored or published since the last one.
"""

from __future__ import annotations

import errno
import os
import pathlib
import time
import uuid

import foxglove
from foxglove.mcap import MCAPWriteOptions

import tarnwick as tw
from tarnwick.record import _schemas
from tarnwick.record._channels import TopicChannels, check_pads
from tarnwick.record._sources import (
    BusSource,
    GraphSource,
    bus_source,
    check_bus,
    check_counts,
    check_pattern,
    graph_source,
)

# A pump flushes when this long has passed since the last flush: what a
# crash loses is at most this much.
DEFAULT_FLUSH_INTERVAL_S = 0.5
MAX_FLUSH_INTERVAL_S = 1.0
DEFAULT_EXPORT_LOG = 1 << 13
DEFAULT_MAX_PER_PUMP = 1 << 14

# Less room than this left on the file's filesystem after a failed write
# means the disk is full.
_FULL_BELOW = 1 << 16
# LZ4 by default: zstd packs tighter, but costs the recorder more per
# message than the rest of its work together.
_COMPRESSIONS = {
    "lz4": foxglove.mcap.MCAPCompression.Lz4,
    "zstd": foxglove.mcap.MCAPCompression.Zstd,
    None: None,
}

_STAT_NAMES = (
    "envelopes",
    "messages",
    "bytes",
    "export_lost",
    "topic_export_lost",
    "skipped_replayed",
    "flushes",
    "files",
)


_ROUTE_SCHEMA = foxglove.Schema(
    name=_schemas.ROUTE_SCHEMA_NAME, encoding=_schemas.ROUTE_ENCODING, data=_schemas.ROUTE_SCHEMA
)


class RecordingError(OSError):
    """A recording that cannot be written: the directory is not writable,
    the disk is full. The recorded graph or bus is untouched."""


def _full(directory: pathlib.Path) -> bool:
    try:
        stats = os.statvfs(directory)
    except OSError:
        return False
    return stats.f_bavail * stats.f_frsize < _FULL_BELOW


def _positive(name: str, value, allow_none: bool = False):
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
        raise ValueError(f"{name} must be a positive number" + (" or None" if allow_none else ""))
    return value


class Recorder:
    """Records chosen routes of graphs and topics of buses into MCAP files.

    `path` names the file; with `rotate_bytes` or `rotate_seconds` it is
    the first of a series, ``name-0001.mcap``, ``name-0002.mcap``, ... (see
    `files`). Chunks are compressed with `compression`: "lz4" (the
    default), "zstd" or None. A pump flushes what it wrote at least every
    `flush_interval` seconds (0.5 by default, at most 1): a recorder
    killed at any moment leaves a file that MCAP readers read up to the
    last flush (`tarnwick.record.rebuild_index` restores its index).

    A write that fails (a full disk, a directory made read-only) ends the
    recording: `pump()` then records nothing, `error` holds the
    `RecordingError`, and the graphs and buses recorded go on as before.
    """

    def __init__(
        self,
        path,
        *,
        rotate_bytes: int | None = None,
        rotate_seconds: float | None = None,
        flush_interval: float = DEFAULT_FLUSH_INTERVAL_S,
        recorder_id: str | None = None,
        export_log_capacity: int = DEFAULT_EXPORT_LOG,
        max_per_pump: int = DEFAULT_MAX_PER_PUMP,
        compression: str | None = "lz4",
        overwrite: bool = False,
    ):
        _positive("rotate_bytes", rotate_bytes, True)
        _positive("rotate_seconds", rotate_seconds, True)
        _positive("flush_interval", flush_interval)
        if flush_interval > MAX_FLUSH_INTERVAL_S:
            raise ValueError(f"flush_interval must be at most {MAX_FLUSH_INTERVAL_S} s")
        check_counts(export_log_capacity=export_log_capacity, max_per_pump=max_per_pump)
        if recorder_id is None:
            recorder_id = f"recorder-{uuid.uuid4().hex[:12]}"
        if not isinstance(recorder_id, str) or not recorder_id.strip():
            raise ValueError("recorder_id must be a non-empty string")
        self._path = pathlib.Path(os.fspath(path))
        self._rotating = rotate_bytes is not None or rotate_seconds is not None
        self._rotate_bytes = rotate_bytes
        self._rotate_seconds = rotate_seconds
        self._flush_interval = flush_interval
        self._recorder_id = recorder_id
        self._capacity = export_log_capacity
        self._max_per_pump = max_per_pump
        self._overwrite = overwrite
        if compression not in _COMPRESSIONS:
            raise ValueError("compression must be 'lz4', 'zstd' or None")
        self._options = MCAPWriteOptions(
            compression=_COMPRESSIONS[compression], compression_threads=0
        )
        self._stats = dict.fromkeys(_STAT_NAMES, 0)
        self._graphs: list[GraphSource] = []
        self._buses: list[BusSource] = []
        self._channels: list = []  # alive while their writes are used
        self._files: list[pathlib.Path] = []
        self._context = foxglove.Context()
        self._topics = TopicChannels(self._context)
        self._writer = None
        self._file_bytes = 0
        self._opened_at = 0.0
        self._flushed_at = 0.0
        self._dirty = False
        self.error: RecordingError | None = None
        self._closed = False
        self._open_next()

    # ---- what is recorded -----------------------------------------------------

    @property
    def files(self) -> list[pathlib.Path]:
        """The files written so far, the one being written last."""
        return list(self._files)

    @property
    def recorder_id(self) -> str:
        return self._recorder_id

    def record_route(self, graph: tw.Graph, route: tw.RouteRef) -> None:
        """Records every envelope stored on `route` from now on."""
        if not isinstance(route, tw.RouteRef):
            raise TypeError(f"route must be a RouteRef, not {type(route).__name__}")
        self._graph_source(graph).add_route(route)

    def record_routes(self, graph: tw.Graph, pattern: str) -> None:
        """Records every envelope stored on a route whose key matches
        `pattern`, a key pattern as links take them
        (`tarnwick.zenoh.route_pattern` builds one)."""
        key_expr = check_pattern(pattern)
        self._graph_source(graph).add_pattern(key_expr)

    def record_topic(self, bus, topic: str = "*", *, pads=None) -> None:
        """Records every message published on `topic` (``*``: any topic) of
        an `InMemoryPubSub` or `PubSubRuntime` from now on. `pads` maps the
        name of each pad registered on the runtime to its `FlatBufferTable`,
        so the file holds the pad's fields and their schema."""
        self._check_open()
        check_bus(bus)
        if not isinstance(topic, str) or not topic:
            raise ValueError("topic must be a non-empty string")
        pads = check_pads(pads)
        bus_source(self._buses, bus, f"tarnwick.record.{self._recorder_id}").topics.add(topic)
        self._topics.pads.update(pads)

    def statistics(self) -> dict[str, int]:
        """Counters since the recorder was made (a copy)."""
        return dict(self._stats)

    # ---- moving -------------------------------------------------------------------

    def pump(self, max_messages: int | None = None) -> int:
        """Writes what was stored and published since the last pump, at most
        `max_messages` of each graph and bus (default `max_per_pump`);
        flushes, and rotates, when due. Returns how many it wrote."""
        self._check_open()
        if self.error is not None:
            return 0
        budget = self._max_per_pump if max_messages is None else max_messages
        written = 0
        try:
            for source in self._graphs:
                written += self._pump_graph(source, budget)
            for source in self._buses:
                written += self._pump_bus(source, budget)
            now = time.monotonic()
            if self._dirty and now - self._flushed_at >= self._flush_interval:
                self.flush()
            if self._rotating and self._due_to_rotate(now):
                self._rotate()
        except RecordingError as e:
            self._fail(e)
        except (OSError, RuntimeError) as e:
            # The writer raises RuntimeError for its own I/O failures.
            self._fail(self._error(e))
        return written

    def flush(self) -> None:
        """Ends the current chunk and writes it to the file."""
        self._check_open()
        if self.error is not None or self._writer is None:
            return
        try:
            self._writer.flush()
        except (OSError, RuntimeError) as e:
            self._fail(self._error(e))
            return
        self._stats["flushes"] += 1
        self._flushed_at = time.monotonic()
        self._dirty = False

    def close(self) -> None:
        """Writes what is left and the file's index; idempotent."""
        if self._closed:
            return
        if self.error is None:
            try:
                self.pump()
            except RuntimeError:
                pass
        self._closed = True
        for source in self._buses:
            source.close()
        self._close_writer()

    def __enter__(self) -> Recorder:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # ---- routes ------------------------------------------------------------------

    def _graph_source(self, graph) -> GraphSource:
        self._check_open()
        return graph_source(self._graphs, graph, self._capacity, self._route_channel)

    def _pump_graph(self, source: GraphSource, budget: int) -> int:
        written, size, lost, replayed = source.give(budget, self._recorder_id)
        self._stats["export_lost"] += lost
        self._stats["skipped_replayed"] += replayed
        self._wrote(written, size, "envelopes")
        return written

    def _route_channel(self, route: tw.RouteRef):
        """The write of a route's channel: the SDK's own, as its Python
        wrapper costs several times what the write does."""
        channel = foxglove.Channel(
            route.display(),
            message_encoding=_schemas.ROUTE_ENCODING,
            schema=_ROUTE_SCHEMA,
            context=self._context,
            metadata=_schemas.route_metadata(route),
        )
        self._channels.append(channel)
        return channel.base.log

    # ---- topics --------------------------------------------------------------------

    def _pump_bus(self, source: BusSource, budget: int) -> int:
        messages, lost = source.take(budget)
        self._stats["topic_export_lost"] += lost
        size = self._topics.log(messages, time.time_ns())
        self._wrote(len(messages), size, "messages")
        return len(messages)

    # ---- files ----------------------------------------------------------------------

    def _wrote(self, count: int, size: int, what: str) -> None:
        if count:
            self._stats[what] += count
            self._stats["bytes"] += size
            self._file_bytes += size
            self._dirty = True

    def _next_path(self) -> pathlib.Path:
        if not self._rotating:
            return self._path
        p = self._path
        return p.with_name(f"{p.stem}-{len(self._files) + 1:04d}{p.suffix or '.mcap'}")

    def _open_next(self) -> None:
        path = self._next_path()
        try:
            if path.exists() and not self._overwrite:
                raise FileExistsError(errno.EEXIST, "file exists", str(path))
            self._writer = foxglove.open_mcap(
                path,
                allow_overwrite=self._overwrite,
                context=self._context,
                writer_options=self._options,
            )
        except FileExistsError as e:
            raise RecordingError(f"cannot record into {path}: the file exists") from e
        except (OSError, RuntimeError, ValueError) as e:
            self._writer = None
            raise self._error(e, path) from e
        self._files.append(path)
        self._stats["files"] += 1
        self._file_bytes = 0
        self._opened_at = self._flushed_at = time.monotonic()

    def _due_to_rotate(self, now: float) -> bool:
        if self._rotate_bytes is not None and self._file_bytes >= self._rotate_bytes:
            return True
        return self._rotate_seconds is not None and now - self._opened_at >= self._rotate_seconds

    def _rotate(self) -> None:
        self._close_writer()
        self._open_next()

    def _close_writer(self) -> None:
        writer, self._writer = self._writer, None
        if writer is None:
            return
        try:
            writer.close()
        except (OSError, RuntimeError) as e:
            if self.error is None:
                self._fail(self._error(e))

    def _error(self, e: BaseException, path: pathlib.Path | None = None) -> RecordingError:
        path = path or (self._files[-1] if self._files else self._path)
        reason = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
        if isinstance(e, OSError) and e.errno == errno.ENOSPC or _full(path.parent):
            # The writer's own errors do not say why a write failed.
            reason = "the disk is full"
        return RecordingError(f"cannot record into {path}: {reason}")

    def _fail(self, error: RecordingError) -> None:
        self.error = error
        writer, self._writer = self._writer, None
        if writer is not None:
            try:
                writer.close()
            except (OSError, RuntimeError):
                pass

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError("recorder is closed")
