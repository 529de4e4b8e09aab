"""Where a link's cost per envelope goes as the exported routes grow.

Two processes on 127.0.0.1, as in bench_transports.py: this one exports
--routes routes of one graph (written round robin) and a child imports them;
each side runs --messages envelopes under cProfile, for 1 route and then
for --routes routes, and prints its functions by own time per envelope (µs)
for both, so that what grows with the routes stands out. cProfile sees a
native method as one call; what is inside it is perf's to show
(docs/ARCHITECTURE.md, "Scaling the link", has the figures and commands).

    PYTHONPATH=src python3 benchmarks/profile_link_routes.py [--routes N]
        [--messages N] [--top N] [--pattern]
"""

from __future__ import annotations

import argparse
import cProfile
import io
import json
import os
import pstats
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import zenoh  # noqa: E402
from transport_common import Child, free_port, load_average, round_payloads, tell  # noqa: E402
from transport_link import LinkSender, routes_of  # noqa: E402

import tarnwick as tw  # noqa: E402
from tarnwick.zenoh import Link, peer_config, route_pattern  # noqa: E402


def by_function(profile: cProfile.Profile, per: int) -> dict[str, float]:
    """Own time per envelope (µs) by function."""
    stats = pstats.Stats(profile, stream=io.StringIO())
    out = {}
    for (filename, line, name), (_, _, tottime, _, _) in stats.stats.items():
        where = os.path.basename(filename)
        label = f"{where}:{line}:{name}" if where != "~" else name
        out[label] = tottime / per * 1e6
    return out


def child_main(port: int) -> None:
    session = zenoh.open(peer_config(listen=[f"tcp/127.0.0.1:{port}"]))
    graphs = {}
    link = Link(session, link_id="profile-rx")
    for owner in ("p1", "pn"):
        graphs[owner] = tw.Graph()
        link.import_routes(graphs[owner], route_pattern(owner=owner))
    tell("ready")
    for line in sys.stdin:
        command, *args = line.split()
        if command == "settle":
            quiet = time.monotonic()
            while time.monotonic() - quiet < 0.3:
                if link.pump(timeout=0.05):
                    quiet = time.monotonic()
            tell(str(link.statistics()["imported"]))
        elif command == "take":
            n, profiled = int(args[0]), args[1] == "1"
            target = link.statistics()["imported"] + n
            tell("counting")
            profile = cProfile.Profile()
            wall, cpu = time.perf_counter(), time.process_time()
            if profiled:
                profile.enable()
            while link.statistics()["imported"] < target:
                link.pump(timeout=1.0)
            profile.disable()
            wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
            functions = by_function(profile, n) if profiled else {}
            tell(
                json.dumps(
                    {"wall_us": wall / n * 1e6, "cpu_us": cpu / n * 1e6, "functions": functions}
                )
            )
        elif command == "quit":
            break
    link.close()
    session.close()


def show(title: str, one: dict, many: dict, routes: int, top: int) -> None:
    print(f"\n{title}: own time per envelope, µs (1 route / {routes} routes)")
    if "plain_cpu_us" in one:
        print(
            f"  {'CPU per envelope, not profiled':60} {one['plain_cpu_us']:8.2f} "
            f"{many['plain_cpu_us']:8.2f}"
        )
    print(f"  {'wall clock, profiled':60} {one['wall_us']:8.2f} {many['wall_us']:8.2f}")
    f1, fn = one["functions"], many["functions"]
    names = sorted(set(f1) | set(fn), key=lambda k: -fn.get(k, 0.0))[:top]
    for name in names:
        print(f"  {name[:60]:60} {f1.get(name, 0.0):8.2f} {fn.get(name, 0.0):8.2f}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", type=int)
    parser.add_argument("--routes", type=int, default=1000)
    parser.add_argument("--messages", type=int, default=100_000)
    parser.add_argument("--top", type=int, default=14)
    # Exported by one pattern, as bench_transports.py exports them: their
    # envelopes that wait together share samples.
    parser.add_argument("--pattern", action="store_true")
    args = parser.parse_args()
    if args.child is not None:
        return child_main(args.child)
    print(f"profile_link_routes: load average {load_average()}")
    port = free_port()
    child = Child(__file__, "--child", str(port))
    session = zenoh.open(peer_config(connect=[f"tcp/127.0.0.1:{port}"]))
    graph = tw.Graph()
    link = Link(session, link_id="profile-tx")
    senders = {}
    for owner, count in (("p1", 1), ("pn", args.routes)):
        routes = routes_of(owner, count)
        if args.pattern and count > 1:
            link.export_routes(graph, route_pattern(owner=owner))
        else:
            for r in routes:
                link.export_route(graph, r)
        senders[owner] = LinkSender(link, graph, routes)
    try:
        results = {}
        for owner, sender in senders.items():
            # Every route is decided (and its publisher, if any, declared) before the profile.
            for _ in range(3):
                sender.warm()
                time.sleep(0.3)
            child.send("settle")
            child.read()
            # Unprofiled first: the sender's CPU per envelope as it really is.
            payloads = round_payloads(1, args.messages)
            child.send(f"take {args.messages} 0")
            child.expect("counting")
            cpu = time.process_time()
            sender.send_all(payloads)
            plain_cpu = (time.process_time() - cpu) / args.messages * 1e6
            plain_rx = json.loads(child.read())
            child.send("settle")
            child.read()
            child.send(f"take {args.messages} 1")
            child.expect("counting")
            profile = cProfile.Profile()
            wall = time.perf_counter()
            profile.enable()
            sender.send_all(payloads)
            profile.disable()
            wall = time.perf_counter() - wall
            sent = {"wall_us": wall / args.messages * 1e6, "plain_cpu_us": plain_cpu}
            sent["functions"] = by_function(profile, args.messages)
            received = json.loads(child.read())
            received["plain_cpu_us"] = plain_rx["cpu_us"]
            results[owner] = (sent, received)
        show("sender", results["p1"][0], results["pn"][0], args.routes, args.top)
        show("receiver", results["p1"][1], results["pn"][1], args.routes, args.top)
        print(f"\nload average {load_average()}")
    finally:
        child.stop()
        link.close()
        session.close()


if __name__ == "__main__":
    main()
