"""python -m tarnwick.record: record from a link, look at a file, replay
it into a link, rebuild a file's index."""

from __future__ import annotations

import argparse
import datetime
import signal
import sys
import time
import uuid

DESCRIPTION = """Recordings of tarnwick routes and topics in MCAP files.

  record OUT     record what links export into OUT (Ctrl-C ends it, with the index written)
  info FILE...   channels, message counts and time spans of files
  replay FILE... play files to the links that import their routes and topics
  rebuild FILE   write the index of a file whose recorder died
"""
EPILOG = "Exit codes: 0 done, 1 failed, 2 bad usage."
SUBSCRIPTIONS_S = 0.5


class _Stop(Exception):
    pass


def _link_options(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--connect",
        action="append",
        default=[],
        metavar="ENDPOINT",
        help="an endpoint to connect to, such as tcp/127.0.0.1:7447 (repeatable)",
    )
    p.add_argument(
        "--listen",
        action="append",
        default=[],
        metavar="ENDPOINT",
        help="an endpoint to listen on (repeatable)",
    )
    p.add_argument("--prefix", default="tw", help="the links' key prefix (default tw)")
    p.add_argument(
        "--timeout",
        type=float,
        default=10.0,
        metavar="SECONDS",
        help="how long to wait for a peer (default 10)",
    )


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m tarnwick.record",
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    p = commands.add_parser("record", help="record from links", epilog=EPILOG)
    p.add_argument("out", metavar="OUT")
    _link_options(p)
    p.add_argument(
        "--routes",
        action="append",
        default=[],
        metavar="PATTERN",
        help="a route key pattern to record, such as 'tw/route/read/**' (repeatable)",
    )
    p.add_argument(
        "--topic",
        action="append",
        default=[],
        metavar="TOPIC",
        help="a topic to record, '*' for every topic (repeatable)",
    )
    p.add_argument(
        "--rotate-bytes", type=int, metavar="BYTES", help="start a new file past this size"
    )
    p.add_argument(
        "--rotate-seconds", type=float, metavar="SECONDS", help="start a new file this often"
    )
    p.add_argument(
        "--duration", type=float, metavar="SECONDS", help="stop after this long (default: Ctrl-C)"
    )
    p = commands.add_parser("info", help="what files hold", epilog=EPILOG)
    p.add_argument("files", nargs="+", metavar="FILE")
    p = commands.add_parser("replay", help="play files into links", epilog=EPILOG)
    p.add_argument("files", nargs="+", metavar="FILE")
    _link_options(p)
    p.add_argument(
        "--speed",
        type=float,
        default=1.0,
        help="a factor on the recorded pace (default 1); see --fast",
    )
    p.add_argument("--fast", action="store_true", help="as fast as possible")
    p.add_argument(
        "--start", type=int, metavar="NS", help="skip what was recorded before this time"
    )
    p.add_argument("--routes", default="tw/route/**", metavar="PATTERN", help="the routes to play")
    p.add_argument("--topics", default="*", metavar="GLOB", help="the topics to play")
    p = commands.add_parser("rebuild", help="rebuild a file's index", epilog=EPILOG)
    p.add_argument("file", metavar="FILE")
    p.add_argument("--out", metavar="OUT", help="write here instead of replacing FILE")
    return parser


def _utc(ns: int | None) -> str:
    if ns is None:
        return "-"
    moment = datetime.datetime.fromtimestamp(ns / 1e9, datetime.UTC)
    return moment.isoformat(timespec="milliseconds").replace("+00:00", "Z")


class _Progress:
    """One line on a terminal, rewritten in place; nothing elsewhere."""

    def __init__(self):
        self.on = sys.stderr.isatty()
        self.at = 0.0

    def show(self, text: str, force: bool = False) -> None:
        now = time.monotonic()
        if self.on and (force or now - self.at >= 0.25):
            self.at = now
            print(f"\r\033[K{text}", end="", file=sys.stderr, flush=True)

    def done(self) -> None:
        if self.on:
            print(file=sys.stderr)


def cmd_info(args) -> int:
    from tarnwick import record
    from tarnwick.zenoh.__main__ import table

    for path in args.files:
        i = record.info(path)
        state = "indexed" if i.indexed else "no index (python -m tarnwick.record rebuild)"
        if i.truncated:
            state += ", cut short"
        span = "" if i.start is None else f", {(i.end - i.start) / 1e9:.3f} s"
        print(f"{i.path}: {i.messages} messages{span}, {state}")
        print(f"from {_utc(i.start)} to {_utc(i.end)}")
        table(
            ["channel", "kind", "messages", "first", "last"],
            [[c.topic, c.kind, c.count, _utc(c.first), _utc(c.last)] for c in i.channels],
        )
    return 0


def cmd_rebuild(args) -> int:
    from tarnwick import record

    count = record.rebuild_index(args.file, args.out)
    print(f"{args.out or args.file}: {count} messages, indexed")
    return 0


def _link(args):
    from tarnwick.zenoh import Link, _cli
    from tarnwick.zenoh.__main__ import Failed, _wait_connected

    if not args.connect and not args.listen:
        raise ValueError("give at least one --connect or --listen endpoint")
    link = Link(
        listen=args.listen,
        connect=args.connect,
        prefix=args.prefix,
        link_id=f"record-{uuid.uuid4().hex[:12]}",
    )
    try:
        _wait_connected(link, _cli.Budget(args.timeout), "connect" if args.connect else "listen")
    except Failed as e:
        link.close()
        raise TimeoutError(str(e)) from None
    except BaseException:
        link.close()
        raise
    return link


def cmd_record(args) -> int:
    import tarnwick as tw
    from tarnwick import record

    if not args.routes and not args.topic:
        raise ValueError("give at least one --routes pattern or --topic")
    graph, bus = tw.Graph(), tw.PubSubRuntime(retained_messages=1 << 16)
    recorder = record.Recorder(
        args.out, rotate_bytes=args.rotate_bytes, rotate_seconds=args.rotate_seconds
    )
    progress = _Progress()
    try:
        link = _link(args)
    except BaseException:
        recorder.close()
        raise
    try:
        for pattern in args.routes:
            recorder.record_routes(graph, pattern)
            link.import_routes(graph, pattern)
        for topic in args.topic:
            recorder.record_topic(bus, topic)
            link.import_topic(bus, topic)
        deadline = None if args.duration is None else time.monotonic() + args.duration
        while deadline is None or time.monotonic() < deadline:
            link.pump(timeout=0.1)
            recorder.pump()
            if recorder.error is not None:
                break
            s = recorder.statistics()
            progress.show(
                f"recording {recorder.files[-1]}: {s['envelopes']} envelopes, "
                f"{s['messages']} messages, {s['bytes'] / 1e6:.1f} MB"
            )
    except (KeyboardInterrupt, _Stop):
        pass
    finally:
        progress.done()
        link.close()
        recorder.close()
    if recorder.error is not None:
        raise RuntimeError(str(recorder.error))
    s = recorder.statistics()
    files = ", ".join(str(f) for f in recorder.files)
    print(f"recorded {s['envelopes']} envelopes and {s['messages']} messages into {files}")
    return 0


def cmd_replay(args) -> int:
    from tarnwick.record._link_player import LinkPlayer

    speed = None if args.fast else args.speed
    link = _link(args)
    progress = _Progress()
    player = LinkPlayer(link, speed=speed, start=args.start, routes=args.routes, topics=args.topics)
    try:
        # Declarations are not acknowledged: the importers' subscriptions
        # reach this side a moment after the connection.
        time.sleep(SUBSCRIPTIONS_S)
        with player:
            report = player.play(
                args.files,
                progress=lambda r: progress.show(
                    f"replaying: {r.envelopes} envelopes, {r.messages} messages"
                ),
            )
    except (KeyboardInterrupt, _Stop):
        report = player.report
    finally:
        progress.done()
        player.close()
        link.close()  # sends what was put first
    print(f"replayed {report.envelopes} envelopes and {report.messages} messages")
    return 0


def _stop(*_):
    raise _Stop


def main(argv=None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if getattr(args, "speed", 1.0) is not None and not getattr(args, "speed", 1.0) > 0:
        parser.error("argument --speed: must be a positive number")
    previous = signal.signal(signal.SIGTERM, _stop)
    try:
        commands = {
            "info": cmd_info,
            "rebuild": cmd_rebuild,
            "record": cmd_record,
            "replay": cmd_replay,
        }
        return commands[args.command](args)
    except ImportError as e:
        print(f"error: {e.name} is not installed (pip install 'tarnwick[record]')", file=sys.stderr)
        return 1
    except (OSError, ValueError, RuntimeError, TimeoutError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    finally:
        signal.signal(signal.SIGTERM, previous)


if __name__ == "__main__":
    sys.exit(main())
