"""Inspects a running system over Zenoh: `python -m tarnwick.zenoh`.

Exit codes: 0 done, 1 a peer failed, did not answer or nothing matched,
2 bad usage.
"""

from __future__ import annotations

import argparse
import fnmatch
import sys
import time
import uuid

import zenoh

import tarnwick as tw
from tarnwick.zenoh import _cli, _keys, _security, _wire
from tarnwick.zenoh._cli import table, waiting
from tarnwick.zenoh._link import Link

DESCRIPTION = """\
Inspects the links of a running system: the live links and what they export,
a peer's routes and topology, the latest value and history of a route on
every peer that has it, envelopes as they arrive, and SQL over a peer's
stream (or every matching peer's, labelled by peer).

Peers are link ids; a PEER-OR-PATTERN may hold * for any text. A ROUTE is a
route key (tw/route/..., as `routes` prints it) or a route's display text
when the peers asked have just one route shown so.
"""
READ_ONLY_GATE = "stream processor SQL must be a SELECT or WITH query"
EPILOG = "Exit codes: 0 done, 1 a peer failed, did not answer or nothing matched, 2 bad usage."


class Failed(Exception):
    """A failure the command reports on stderr with exit code 1."""


# ---- arguments ------------------------------------------------------------------


def _options(with_defaults: bool) -> argparse.ArgumentParser:
    """The options every command takes, before or after its name. After it,
    they have no defaults, so that they never undo what was given before it."""

    def default(value):
        return value if with_defaults else argparse.SUPPRESS

    common = argparse.ArgumentParser(add_help=False)
    common.add_argument(
        "--connect",
        action="append",
        default=default([]),
        metavar="ENDPOINT",
        help="an endpoint to connect to, such as tcp/127.0.0.1:7447 (repeatable)",
    )
    common.add_argument(
        "--listen",
        action="append",
        default=default([]),
        metavar="ENDPOINT",
        help="an endpoint to listen on (repeatable)",
    )
    common.add_argument(
        "--timeout",
        type=float,
        default=default(3.0),
        metavar="SECONDS",
        help="how long to wait for answers (default 3)",
    )
    common.add_argument(
        "--prefix",
        default=default(_keys.DEFAULT_PREFIX),
        help=f"the links' key prefix (default {_keys.DEFAULT_PREFIX})",
    )
    _security.add_arguments(common, default)
    return common


def _parser() -> argparse.ArgumentParser:
    common = _options(True)
    after = _options(False)
    parser = argparse.ArgumentParser(
        prog="python -m tarnwick.zenoh",
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        parents=[common],
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name, text):
        return commands.add_parser(
            name, help=text, description=text, epilog=EPILOG, parents=[after]
        )

    command("peers", "the live links and what each exports and serves")
    p = command("routes", "the routes of a peer's graph: display text and key")
    p.add_argument("peer", metavar="PEER")
    p = command(
        "echo",
        "prints envelopes and messages as they arrive, a row each, for --timeout seconds"
        " (or --follow)",
    )
    p.add_argument(
        "target", metavar="KEY-OR-ROUTE", help="a key expression (patterns allowed) or a route"
    )
    p.add_argument(
        "--count",
        type=int,
        default=None,
        metavar="N",
        help="stop after N rows",
    )
    p.add_argument(
        "--follow",
        action="store_true",
        help="go on past --timeout, until N rows or until interrupted",
    )
    for name, text in (
        ("latest", "the latest envelope of a route, on each peer that has it"),
        ("replay", "the retained history of a route, on each peer"),
    ):
        p = command(name, text)
        p.add_argument("route", metavar="ROUTE")
        p.add_argument(
            "--peer",
            default="*",
            metavar="PEER-OR-PATTERN",
            help="the peers to ask (default: every peer)",
        )
    p = command(
        "sql",
        "a read-only SQL query over a peer's stream, or over every "
        "matching peer's with a peer column",
    )
    p.add_argument("peer", metavar="PEER-OR-PATTERN")
    p.add_argument("sql", metavar="SQL")
    p.add_argument(
        "--param",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="a named parameter: an integer, a number, or else text (repeatable)",
    )
    p = command("topology", "a peer's graph edges as a table, or Graphviz DOT")
    p.add_argument("peer", metavar="PEER")
    p.add_argument("--dot", action="store_true", help="print Graphviz DOT text instead")
    return parser


def _parameter(text: str, parser) -> tuple[str, object]:
    name, sep, value = text.partition("=")
    if not sep or not name:
        parser.error(f"argument --param: expected NAME=VALUE, got {text!r}")
    for convert in (int, float):
        try:
            return name, convert(value)
        except ValueError:
            pass
    return name, value


# ---- commands -------------------------------------------------------------------


def _envelope_rows(peer, envelopes, bodies):
    return [
        (
            peer,
            e.seq_source,
            e.producer.producer_id,
            e.producer.kind.value,
            "" if e.control_epoch is None else e.control_epoch,
            ", ".join(t.value_id for t in e.taints),
            # A body the peer no longer keeps, or never sent, is not shown.
            _cli.cell(bodies[peer, e.seq_source]) if (peer, e.seq_source) in bodies else "-",
        )
        for e in envelopes
    ]


_ENVELOPE_HEADERS = ("peer", "seq", "producer", "kind", "epoch", "taints", "payload")


def _wait_for_peers(link: Link, budget: _cli.Budget, pattern: str = "*") -> dict:
    """The peers seen once liveliness stops changing (or at the time limit),
    those matching `pattern`; none matching is a failure naming it."""
    seen, quiet_since = None, time.monotonic()
    with waiting("waiting for live links"):
        while not budget.over():
            peers = {k: v.exports for k, v in link.peers().items()}
            if peers != seen:
                seen, quiet_since = peers, time.monotonic()
            elif seen and time.monotonic() - quiet_since > 0.2:
                break
            time.sleep(0.02)
    found = {k: v for k, v in link.peers().items() if fnmatch.fnmatchcase(k, pattern)}
    if not found:
        what = "live link" if pattern == "*" else f"live link matches {pattern!r}"
        raise Failed(f"no {what} within {budget.seconds:g} s")
    return found


def _fail_on(answer) -> None:
    for peer, error in sorted(answer.failures.items()):
        print(f"{peer}: {type(error).__name__}: {error}", file=sys.stderr)


def _resolve_route(link: Link, text: str, peer: str, budget: _cli.Budget) -> tw.RouteRef:
    if text.startswith(link.prefix + "/route/"):
        try:
            return _keys.key_route(text, link.prefix)
        except ValueError as e:
            raise Failed(str(e)) from None
    _wait_for_peers(link, budget, peer)
    with waiting("waiting for the peers' routes"):
        answer = link.fleet(peer, timeout=budget.left()).catalog()
    found = {r for routes in answer.answers.values() for r in routes if r.display() == text}
    if len(found) == 1:
        return found.pop()
    if not found:
        _fail_on(answer)
        asked = "no peer" if peer == "*" else f"no peer matching {peer!r}"
        raise Failed(f"{asked} has a route shown as {text!r}")
    keys = ", ".join(sorted(_keys.route_key(r, link.prefix) for r in found))
    raise Failed(f"routes shown as {text!r} differ by schema: give one key of {keys}")


def cmd_peers(link: Link, args) -> int:
    peers = _wait_for_peers(link, args.budget)
    table(
        ("peer", "exports"),
        [(p.link_id, " ".join(sorted(p.exports)) or "-") for p in peers.values()],
    )
    return 0


def _wait_for_server(link: Link, peer: str, served: str, budget: _cli.Budget) -> None:
    """Until `peer` is live and serves `served`, within the budget."""
    found = None
    with waiting(f"waiting for peer {peer!r}"):
        while not budget.over():
            found = link.peers().get(peer)
            if found is not None and any(e.endswith(served) for e in found.exports):
                return
            time.sleep(0.02)
    if found is None:
        raise Failed(f"peer {peer!r} is not live (none seen within {budget.seconds:g} s)")
    what = "its graph" if served.startswith("/graph") else "SQL"
    raise Failed(f"peer {peer!r} is live but does not serve {what}")


def cmd_routes(link: Link, args) -> int:
    _wait_for_server(link, args.peer, "/graph/*", args.budget)
    with waiting(f"waiting for {args.peer!r} to answer"):
        routes = link.remote(args.peer, timeout=args.budget.left()).catalog()
    if not routes:
        raise Failed(f"peer {args.peer!r} has no routes")
    table(("route", "key"), [(r.display(), _keys.route_key(r, link.prefix)) for r in routes])
    return 0


def cmd_latest_or_replay(link: Link, args) -> int:
    route = _resolve_route(link, args.route, args.peer, args.budget)
    _wait_for_peers(link, args.budget, args.peer)
    fleet = link.fleet(args.peer, timeout=args.budget.left())
    key = _keys.route_key(route, link.prefix)
    with waiting("waiting for answers"):
        # A peer keeps as many bodies as its route retains, so one that
        # writes while it is asked would leave an envelope of the graph's
        # answer without its body. Bodies taken whole before the answer is
        # asked for, and more after it, cover every envelope in it unless
        # the route moved by its whole history between two of the replies.
        bodies = _cli.kept_payloads(link, args.peer, key, args.budget.left())
        answer = fleet.latest(route) if args.command == "latest" else fleet.replay(route)
        bodies.update(_cli.kept_payloads(link, args.peer, key, args.budget.left()))
    rows = []
    for peer, value in sorted(answer.answers.items()):
        envelopes = [] if value is None else value if isinstance(value, list) else [value]
        rows.extend(_envelope_rows(peer, envelopes, bodies))
    _fail_on(answer)
    if not rows:
        if not answer.failures:
            asked = "no peer" if args.peer == "*" else f"no peer matching {args.peer!r}"
            print(f"error: {asked} has a value on {route.display()}", file=sys.stderr)
        return 1
    print(route.display())
    table(_ENVELOPE_HEADERS, rows)
    return 1 if answer.failures else 0


class SqlSyntax(Exception):
    """A statement the store refused that does not parse: a usage error (2)."""


def _refused(sql: str, error: Exception) -> Exception:
    """The store's read-only gate refuses what it cannot read as a query with
    the message it gives a write; a statement that does not parse is a typo."""
    if isinstance(error, ValueError) and str(error) == READ_ONLY_GATE:
        try:
            tw.parse_sql_statement(sql)
        except ValueError as syntax:
            return SqlSyntax(f"argument SQL: {syntax}")
    return error


def cmd_sql(link: Link, args, parameters) -> int:
    try:
        return _sql(link, args, parameters)
    except ValueError as e:
        raise _refused(args.sql, e) from None


def _sql(link: Link, args, parameters) -> int:
    if "*" in args.peer:
        _wait_for_peers(link, args.budget, args.peer)
        with waiting("waiting for answers"):
            answer = link.fleet(args.peer, timeout=args.budget.left()).query(args.sql, parameters)
        for error in answer.failures.values():
            if isinstance(_refused(args.sql, error), SqlSyntax):
                raise error
        _fail_on(answer)
        if not answer.answers:
            if not answer.failures:
                print(f"error: no live link matching {args.peer!r} serves SQL", file=sys.stderr)
            return 1
        # The peer's column never hides a result column of the same name.
        columns = {k for rows in answer.answers.values() for row in rows for k in row}
        label = "peer"
        while label in columns:
            label += "_"
        _print_rows(answer.rows(label), [label])
        return 1 if answer.failures else 0
    _wait_for_server(link, args.peer, "/sql", args.budget)
    with waiting(f"waiting for {args.peer!r} to answer"):
        rows = link.remote(args.peer, timeout=args.budget.left()).query(args.sql, parameters)
    _print_rows(rows, [])
    return 0


def _print_rows(rows, lead):
    headers = list(lead)
    for row in rows:
        headers.extend(k for k in row if k not in headers)
    if rows:
        table(headers, [[row.get(h) for h in headers] for row in rows])
    print(f"({len(rows)} row{'' if len(rows) == 1 else 's'})")


def cmd_topology(link: Link, args) -> int:
    _wait_for_server(link, args.peer, "/graph/*", args.budget)
    with waiting(f"waiting for {args.peer!r} to answer"):
        edges = link.remote(args.peer, timeout=args.budget.left()).topology()
    if not edges and not args.dot:
        raise Failed(f"peer {args.peer!r} has no connections")
    if args.dot:
        print("digraph topology {")
        print("  rankdir=LR;")
        for source, sink in edges:
            print(f"  {_dot_id(source)} -> {_dot_id(sink)};")
        print("}")
    else:
        table(("source", "sink"), edges)
    return 0


def _dot_id(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def cmd_echo(link: Link, args) -> int:
    target = args.target
    if "/" in target:
        try:
            key = str(zenoh.KeyExpr(target))
        except zenoh.ZError as e:
            raise Failed(f"invalid key expression {target!r}: {_cli.zenoh_error(e)}") from None
    else:
        key = _keys.route_key(_resolve_route(link, target, "*", args.budget), link.prefix)
    subscriber = link.session.declare_subscriber(key, zenoh.handlers.FifoChannel(4096))
    headers = ("key", "seq", "producer", "bytes", "payload")
    deadline = None if args.follow else args.budget.end
    shown = 0
    try:
        while args.count is None or shown < args.count:
            sample = _next_sample(subscriber, key, deadline, shown)
            if sample is None:
                break
            for row in _echo_rows(sample, link.prefix, key):
                if args.count is not None and shown >= args.count:
                    break
                if shown == 0:
                    print("  ".join(headers))
                print("  ".join(row), flush=True)
                shown += 1
    finally:
        subscriber.undeclare()
    if shown == 0:
        raise Failed(f"nothing arrived on {key} within {args.timeout:g} s")
    return 0


def _next_sample(subscriber, key: str, deadline: float | None, shown: int):
    """The next sample, or None once `deadline` has passed."""
    with waiting(f"waiting for samples on {key}" if shown == 0 else "waiting for more"):
        while deadline is None or time.monotonic() < deadline:
            sample = subscriber.try_recv()
            if sample is not None:
                return sample
            time.sleep(0.01)
    return None


def _echo_rows(sample, prefix, echoed: str) -> list[list[str]]:
    # A batch shows as the envelopes it carries, one row each; of a batch
    # of several routes, those of the routes echoed.
    key = str(sample.key_expr)
    payload = sample.payload.to_bytes()
    attachment = None if sample.attachment is None else sample.attachment.to_bytes()
    envelopes = [(key, payload, attachment)]
    if _wire.is_batch(attachment):
        try:
            envelopes = _wire.unpack_any_batch(key, payload, attachment)
        except ValueError:
            pass
        else:
            shown = zenoh.KeyExpr(echoed)
            envelopes = [e for e in envelopes if shown.intersects(zenoh.KeyExpr(e[0]))]
    return [_echo_row(k, body, record, prefix) for k, body, record in envelopes]


def _echo_row(key, payload, attachment, prefix) -> list[str]:
    seq, producer, shown_key = "-", "-", key
    try:
        shown_key = _keys.key_route(key, prefix).display()
        record = _wire.unpack_route(attachment)
        seq, producer = str(record.seq), record.producer_id
    except ValueError:
        try:
            shown_key = "topic " + _keys.key_topic(key, prefix)
            seq = str(_wire.unpack_topic(attachment).offset)
        except ValueError:
            pass
    return [shown_key, seq, producer, str(len(payload)), _cli.cell(payload)]


def main(argv=None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    parameters = dict(_parameter(p, parser) for p in getattr(args, "param", []))
    if not args.connect and not args.listen:
        parser.error("give at least one --connect or --listen endpoint")
    if not args.timeout > 0:
        parser.error("argument --timeout: must be a positive number of seconds")
    if getattr(args, "count", None) is not None and args.count <= 0:
        parser.error("argument --count: must be a positive integer")
    if args.command in ("routes", "topology") and "*" in args.peer:
        parser.error(
            f"argument PEER: one link id, not a pattern ({args.peer!r}); "
            "latest, replay and sql ask every matching peer"
        )
    try:
        link = Link(
            listen=args.listen,
            connect=args.connect,
            prefix=args.prefix,
            link_id=f"cli-{uuid.uuid4().hex[:12]}",
            **_security.link_arguments(args),
        )
    except (ValueError, OSError, ImportError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    except zenoh.ZError as e:
        print(f"error: {_cli.zenoh_error(e)}", file=sys.stderr)
        return 1
    if link._security.open_warning is not None:
        print(f"warning: {link._security.open_warning}", file=sys.stderr)
    try:
        args.budget = _cli.Budget(args.timeout)
        _wait_connected(link, args.budget, "connect" if args.connect else "listen")
        commands = {
            "peers": cmd_peers,
            "routes": cmd_routes,
            "latest": cmd_latest_or_replay,
            "replay": cmd_latest_or_replay,
            "topology": cmd_topology,
            "echo": cmd_echo,
        }
        if args.command == "sql":
            return cmd_sql(link, args, parameters)
        return commands[args.command](link, args)
    except SqlSyntax as e:
        parser.error(str(e))
    except (
        Failed,
        TimeoutError,
        PermissionError,
        ValueError,
        RuntimeError,
        LookupError,
        TypeError,
    ) as e:
        text = str(e) if isinstance(e, Failed) else f"{type(e).__name__}: {e}"
        print(f"error: {text}", file=sys.stderr)
        return 1
    except zenoh.ZError as e:
        print(f"error: {_cli.zenoh_error(e)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    finally:
        link.close()


def _wait_connected(link: Link, budget: _cli.Budget, how: str) -> None:
    # Listening, the peers come to us: wait for one as long as connecting would.
    with waiting("connecting" if how == "connect" else "waiting for a peer to connect"):
        while not list(link.session.info.peers_zid()):
            if budget.over():
                through = (
                    "reached through the connect" if how == "connect" else "connected to the listen"
                )
                raise Failed(f"no peer {through} endpoints within {budget.seconds:g} s")
            time.sleep(0.01)


if __name__ == "__main__":
    sys.exit(main())
