"""A cell's 1 kHz loop under pressure, in one run.

A cell process emits on a route at 1 kHz (an absolute schedule: a late tick
is dropped, not made up) and pumps its link, which exports the route to an
importing process and serves its graph and a stream store. Each case runs
for `--seconds` and presses the cell for the middle `--press` seconds:

  quiet     nothing presses it (the reference);
  cheap     4 peers flood cheap SQL queries without waiting for answers,
  runaway   4 peers send runaway SQL queries (both from
            benchmarks/_query_pressure.py, where the query budget work put
            it; skipped with a note where that module is missing);
  big       4 peers send queries with 50 MB payloads, 10 each;
  stopped   the importing process is stopped (SIGSTOP) for `--press` s;
  cut       (as root) the cell and the importer run in two network
            namespaces joined by a veth pair, whose link is taken down for
            `--press` s (skipped with a note when not root).

For each case it prints the ticks achieved (of those due), the 99th
percentile and the longest pump, the cell's resident memory growth, what
the cell counted as export_lost and what the importer imported and counted
as sequence gaps.

    PYTHONPATH=src python3 benchmarks/bench_zenoh_pressure.py [--seconds S]
        [--press S] [--payload BYTES] [--cases quiet,stopped,...]
    PYTHONPATH=src python3 benchmarks/bench_zenoh.py --pressure [same options]
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import time

from transport_common import child_env, end, free_port, paced, resident_mb

CASES = ("quiet", "cheap", "runaway", "big", "stopped", "cut")
RATE_HZ = 1000
PEERS = 4
BIG_BYTES = 50 << 20
BIG_PER_PEER = 10
_ROOT = pathlib.Path(__file__).resolve().parents[1]
# A child silent for this long is hung; the run ends instead of waiting.
ANSWER_S = 120.0


def _route():
    import tarnwick as tw

    return tw.RouteRef(
        tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, "cell"),
        "accel",
        "z",
        tw.Variant.Payload,
        tw.SchemaRef("cell.accel", 1),
    )


# ---- the children ------------------------------------------------------------------


def _cell(endpoint: str, seconds: float, payload_size: int) -> None:
    import tarnwick as tw
    from tarnwick.zenoh import Link

    route = _route()
    graph = tw.Graph()
    board = tw.PubSubRuntime()
    for i in range(1000):
        board.publish("t", b"%d" % i)
    payload = bytes(max(payload_size - 8, 0))
    with Link(listen=[endpoint], link_id="cell") as link:
        link.export_route(graph, route)
        link.serve_graph(graph)
        link.serve_sql(board)
        print("ready", flush=True)
        sys.stdin.readline()  # go
        rss_before = resident_mb()
        rss_peak = [rss_before]

        def step(now):
            graph.emit(route, int(now * 1e9).to_bytes(8, "little") + payload)
            link.pump()

        def sample(ticks):
            if ticks % 256 == 0:
                rss_peak[0] = max(rss_peak[0], resident_mb())

        figures = paced(seconds, RATE_HZ, step, sample)
        stats = link.statistics()
        # The last reading counts for the peak too: sampled only every 256
        # ticks, the peak could read below the growth at the end.
        rss_end = resident_mb()
        print(
            json.dumps(
                {
                    **figures,
                    "rss_growth_mb": rss_end - rss_before,
                    "rss_peak_growth_mb": max(rss_peak[0], rss_end) - rss_before,
                    "exported": stats["exported"],
                    "export_lost": stats["export_lost"],
                }
            ),
            flush=True,
        )
        sys.stdin.readline()  # the importer has reported


def _importer(endpoint: str) -> None:
    import tarnwick as tw
    from tarnwick.zenoh import Link

    route = _route()
    graph = tw.Graph()
    with Link(connect=[endpoint], link_id="importer") as link:
        link.import_route(graph, route)
        print("ready", flush=True)
        while not select.select([sys.stdin], [], [], 0)[0]:
            link.pump(timeout=0.05)
        sys.stdin.readline()
        for _ in range(20):  # what is still on its way
            link.pump(timeout=0.05)
        stats = link.statistics()
        print(json.dumps({k: stats[k] for k in ("imported", "sequence_gaps")}), flush=True)


def _big_peer(endpoint: str, count: int) -> None:
    import zenoh

    from tarnwick.zenoh import peer_config

    session = zenoh.open(peer_config(connect=[endpoint]))
    payload = json.dumps({"sql": "SELECT 1 AS one", "parameters": {"pad": "x" * BIG_BYTES}})
    payload = payload.encode()
    print("ready", flush=True)
    sys.stdin.readline()
    answers = {"ok": 0, "err": 0}

    def answered(reply):
        answers["ok" if reply.ok is not None else "err"] += 1

    for _ in range(count):
        # Without waiting for the answer.
        session.get("tw/peer/cell/sql", answered, payload=payload, timeout=10)
        time.sleep(0.2)
    time.sleep(2.0)
    print(json.dumps(answers), flush=True)
    sys.stdin.readline()
    session.close()


# ---- the parent -----------------------------------------------------------------------


class Child:
    def __init__(self, args, prefix=()):
        env = child_env(_ROOT)
        self.proc = subprocess.Popen(
            [*prefix, sys.executable, __file__, *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=env,
        )
        self.expect("ready")

    def line(self) -> str:
        if not select.select([self.proc.stdout], [], [], ANSWER_S)[0]:
            raise RuntimeError(f"a child did not answer within {ANSWER_S:.0f} s")
        return self.proc.stdout.readline().strip()

    def expect(self, text):
        got = self.line()
        if got != text:
            self.stop()
            raise RuntimeError(f"a child said {got!r} where {text!r} was due")

    def tell(self, text="go"):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stop(self):
        with contextlib.suppress(OSError):
            self.proc.send_signal(signal.SIGCONT)
        with contextlib.suppress(OSError):
            self.proc.stdin.close()
        end(self.proc)


class Namespaces:
    """Two network namespaces joined by a veth pair, made by this run."""

    def __init__(self):
        tag = f"twp{os.getpid() % 100000}"
        self.a, self.b = f"{tag}a", f"{tag}b"
        self.va, self.vb = f"{tag}va", f"{tag}vb"
        self.address_a = "10.213.7.1"
        for command in (
            f"ip netns add {self.a}",
            f"ip netns add {self.b}",
            f"ip link add {self.va} type veth peer name {self.vb}",
            f"ip link set {self.va} netns {self.a}",
            f"ip link set {self.vb} netns {self.b}",
            f"ip -n {self.a} link set lo up",
            f"ip -n {self.b} link set lo up",
            f"ip -n {self.a} addr add {self.address_a}/24 dev {self.va}",
            f"ip -n {self.b} addr add 10.213.7.2/24 dev {self.vb}",
            f"ip -n {self.a} link set {self.va} up",
            f"ip -n {self.b} link set {self.vb} up",
        ):
            subprocess.run(command.split(), check=True)

    def link(self, up: bool) -> None:
        state = "up" if up else "down"
        subprocess.run(["ip", "-n", self.a, "link", "set", self.va, state], check=True)

    def close(self) -> None:
        for ns in (self.a, self.b):
            subprocess.run(["ip", "netns", "del", ns], check=False)


def _query_pressure():
    # Beside this file: on the path when it runs as a script.
    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    try:
        import _query_pressure
    except ImportError:
        return None
    finally:
        sys.path.pop(0)
    return _query_pressure


def link_case(case: str, seconds: float, press: float, payload: int) -> dict:
    """The cell's and the importer's figures for `quiet`, `big`, `stopped` or `cut`."""
    namespaces = Namespaces() if case == "cut" else None
    try:
        if namespaces is not None:
            endpoint = f"tcp/{namespaces.address_a}:{free_port()}"
            cell_prefix = ["ip", "netns", "exec", namespaces.a]
            importer_prefix = ["ip", "netns", "exec", namespaces.b]
        else:
            endpoint = f"tcp/127.0.0.1:{free_port()}"
            cell_prefix = importer_prefix = []
        cell = Child(["--cell", endpoint, str(seconds), str(payload)], cell_prefix)
        children = [cell]
        try:
            importer = Child(["--importer", endpoint], importer_prefix)
            children.append(importer)
            peers = []
            if case == "big":
                peers = [Child(["--big", endpoint, str(BIG_PER_PEER)]) for _ in range(PEERS)]
                children += peers
            time.sleep(1.0)  # every session connected
            cell.tell()
            time.sleep((seconds - press) / 2)
            if case == "stopped":
                importer.proc.send_signal(signal.SIGSTOP)
            elif case == "cut":
                namespaces.link(False)
            for peer in peers:
                peer.tell()
            time.sleep(press)
            if case == "stopped":
                importer.proc.send_signal(signal.SIGCONT)
            elif case == "cut":
                namespaces.link(True)
            figures = json.loads(cell.line())
            time.sleep(1.0)
            importer.tell("stop")
            figures["importer"] = json.loads(importer.line())
            answers = {"ok": 0, "err": 0}
            for peer in peers:
                for name, value in json.loads(peer.line()).items():
                    answers[name] += value
            figures["answers"] = answers if peers else None
            cell.tell("done")
            return figures
        finally:
            for child in reversed(children):
                child.stop()
    finally:
        if namespaces is not None:
            namespaces.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--press", type=float, default=5.0)
    parser.add_argument("--payload", type=int, default=64 << 10)
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--cell", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--importer", help=argparse.SUPPRESS)
    parser.add_argument("--big", nargs=2, help=argparse.SUPPRESS)
    args, _ = parser.parse_known_args()
    if args.cell is not None:
        return _cell(args.cell[0], float(args.cell[1]), int(args.cell[2]))
    if args.importer is not None:
        return _importer(args.importer)
    if args.big is not None:
        return _big_peer(args.big[0], int(args.big[1]))
    cases = [c for c in args.cases.split(",") if c]
    for case in cases:
        if case not in CASES:
            parser.error(f"unknown case {case!r}; cases: {', '.join(CASES)}")
    print(
        f"a cell's {RATE_HZ} Hz loop, {args.payload}-byte payloads to one importer, "
        f"{args.seconds:g} s a case, pressed for {args.press:g} s "
        "(goals: 99% of the ticks, p99 pump < 2 ms, longest < 20 ms, RSS growth < 50 MB)"
    )
    print(
        f"{'case':8} {'ticks':>7} {'p99 ms':>7} {'max ms':>8} {'RSS MB':>7} {'peak MB':>8} "
        f"{'exp lost':>9} {'imported':>9} {'gaps':>7}  note"
    )
    for case in cases:
        note = ""
        if case in ("cheap", "runaway"):
            pressure = _query_pressure()
            if pressure is None:
                print(f"{case:8} skipped: benchmarks/_query_pressure.py is not in this tree")
                continue
            r = pressure.query_pressure(case, args.seconds, PEERS)
            p = r["peers"]
            print(
                f"{case:8} {r['ticks'] / r['expected']:7.1%} {r['p99_ms']:7.2f} "
                f"{r['max_ms']:8.2f} {r['rss_growth_mb']:7.1f} {'-':>8} {'-':>9} {'-':>9} "
                f"{'-':>7}  queries sent {p.get('sent', 0)}, answered {p.get('ok', 0)}, "
                f"busy {p.get('busy', 0)}, refused {p.get('refused', 0)}",
                flush=True,
            )
            continue
        if case == "cut" and (os.geteuid() != 0 or shutil.which("ip") is None):
            print(f"{case:8} skipped: needs root and iproute2 for network namespaces")
            continue
        r = link_case(case, args.seconds, args.press, args.payload)
        if r["answers"] is not None:
            note = f"50 MB queries answered {r['answers']['ok']}, refused {r['answers']['err']}"
        i = r["importer"]
        print(
            f"{case:8} {r['ticks'] / r['expected']:7.1%} {r['p99_ms']:7.2f} {r['max_ms']:8.2f} "
            f"{r['rss_growth_mb']:7.1f} {r['rss_peak_growth_mb']:8.1f} {r['export_lost']:9d} "
            f"{i['imported']:9d} {i['sequence_gaps']:7d}  {note}".rstrip(),
            flush=True,
        )


if __name__ == "__main__":
    main()
