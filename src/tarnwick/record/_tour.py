"""The tour's recording: the cell's graph kept in an MCAP file while the
tour runs, then what the file holds. Runs without the extra, saying what
to install."""

from __future__ import annotations

import os
import tempfile

PATH = os.path.join(tempfile.gettempdir(), "tarnwick-cell.mcap")


class TourRecording:
    def __init__(self, graph, path: str = PATH):
        self.path = path
        self.missing: str | None = None
        self.recorder = None
        try:
            from tarnwick import record
        except ImportError as e:
            self.missing = e.name or "tarnwick[record]"
            return
        self.recorder = record.Recorder(path, overwrite=True)
        self.recorder.record_routes(graph, "tw/route/**")

    def pump(self) -> None:
        if self.recorder is not None:
            self.recorder.pump()

    def report(self) -> None:
        text = "recording: the cell's graph, kept in MCAP"
        print(f"\n== {text} " + "=" * max(0, 72 - len(text)))
        if self.recorder is None:
            print(f"\n  skipped: {self.missing} is not installed (pip install 'tarnwick[record]')")
            return
        from tarnwick import record

        self.recorder.close()
        if self.recorder.error is not None:
            print(f"\n  {self.recorder.error}")
            return
        i = record.info(self.path)
        span = 0.0 if i.start is None else (i.end - i.start) / 1e9
        print(f"\n  {i.path}: {i.messages} envelopes of {len(i.channels)} routes over {span:.3f} s")
        width = max((len(c.topic) for c in i.channels), default=5)
        print(f"\n  {'route'.ljust(width)}  envelopes")
        print(f"  {'-' * width}  ---------")
        for c in i.channels:
            print(f"  {c.topic.ljust(width)}  {c.count:>9}")
        print(
            f"\n  look again: python -m tarnwick.record info {self.path}"
            f"\n  play it to a link: python -m tarnwick.record replay {self.path} \\"
            "\n      --connect tcp/127.0.0.1:PORT"
            "\n  or open the file in Foxglove"
        )


def start(graph) -> TourRecording:
    """Records every route of `graph` from now on, into the tour's file."""
    return TourRecording(graph)
