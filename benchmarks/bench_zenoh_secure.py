"""The link over mutual TLS next to the link over plain TCP, and what the
permission check costs, in one run: `bench_zenoh.py --secure`.

Three children on 127.0.0.1 each import a route from a link of this process
and echo it back, as bench_zenoh.py's child does: over plain TCP, over
mutual TLS, and over mutual TLS with permissions (so every imported sample
is checked against the sender's identity). Rounds take turns between the
three; the table gives the receiver's messages per second and CPU per
message as medians over the rounds, with the medians of the rounds' own
ratios, and the median one-way latency of each. Then the permission check
alone: the cost per sample of `admitted` on batches of real attachments,
as a share of the receiving process's CPU per message over TLS.

    PYTHONPATH=src python3 benchmarks/bench_zenoh.py --secure [--messages N]
        [--rounds N] [--pings N]
"""

import statistics
import subprocess
import sys
import tempfile
import time

import bench_zenoh as bench

import tarnwick as tw
from tarnwick.zenoh import Grant, Link, _keys, _permissions, _security, _wire
from tarnwick.zenoh.certs import make_certificates

CASES = ("tcp", "tls", "tls+permissions")


def _tls(pki, name):
    return {
        "tls_ca": f"{pki}/ca.pem",
        "tls_cert": f"{pki}/{name}.pem",
        "tls_key": f"{pki}/{name}.key",
    }


def _grants():
    return {"parent": Grant(put=[bench.DATA], receive=[bench.ECHO])}


def child(endpoint, pki, permissions):
    secured = _tls(pki, "child") if endpoint.startswith("tls/") else {}
    graph = tw.Graph()
    link = Link(
        listen=[endpoint],
        link_id="bench-child",
        permissions=_grants() if permissions else None,
        **secured,
    )
    link.import_route(graph, bench.DATA)
    link.export_route(graph, bench.ECHO)
    bench.tell("ready")
    for line in sys.stdin:
        command, *args = line.split()
        if command == "link":
            bench.tell(bench.link_round_count(link, int(args[0]), int(args[1])))
        elif command == "link-echo":
            bench.echo_envelopes(graph, link, int(args[0]))
        elif command == "quit":
            break
    link.close()


class SecureChild(bench.Child):
    def __init__(self, endpoint, pki, permissions):
        self.proc = subprocess.Popen(
            [sys.executable, __file__, endpoint, str(pki), "1" if permissions else "0"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            bufsize=0,
        )
        self._pending = b""
        self.expect("ready")


def _connect(case, port, pki):
    scheme = "tcp" if case == "tcp" else "tls"
    endpoint = f"{scheme}/127.0.0.1:{port}"
    kid = SecureChild(endpoint, pki, case == "tls+permissions")
    secured = _tls(pki, "parent") if scheme == "tls" else {}
    link = Link(connect=[endpoint], link_id=f"bench-parent-{case}", **secured)
    graph = tw.Graph()
    link.export_route(graph, bench.DATA)
    link.import_route(graph, bench.ECHO)
    # The child's subscriber is known here before the first envelope goes.
    probe = link.session.declare_publisher(_keys.route_key(bench.DATA))
    bench.await_matching(probe)
    probe.undeclare()
    graph.emit(bench.DATA, bench.PAYLOAD)
    link.pump()
    return kid, link, graph


def check_cost(n=1000, repeats=200):
    """Seconds per sample of the permission check, its verdicts cached as
    they are after a sender's first sample."""
    security = _security.Security(
        "tw", [], ["tcp/127.0.0.1:9"], session_given=False, permissions=None
    )
    security.rights = _permissions.compile_permissions(_grants(), "tw")
    security._identities["bench-parent"] = "parent"
    key = _keys.route_key(bench.DATA)
    attachment = _wire.pack_route(
        _wire.RouteRecord(1, None, 0, 0, 0, 0, "bench-parent", "imu-1", "p-1", [])
    )
    samples = [(key, bench.PAYLOAD, attachment)] * n
    refused = []

    def refuse(*refusal):
        refused.append(refusal)

    security.admitted(samples, refuse)
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        security.admitted(samples, refuse)
        times.append((time.perf_counter() - start) / n)
    if refused:
        raise RuntimeError(f"the check refused what it may not: {refused[0]}")
    return statistics.median(times)


def main(args):
    n, rounds_n = args.messages, args.rounds
    with tempfile.TemporaryDirectory() as pki:
        make_certificates(pki, ["child", "parent"])
        made = {}
        try:
            for case in CASES:
                made[case] = _connect(case, bench.free_port(), pki)
            print(
                f"two processes on loopback, 64-byte payloads, {n} envelopes a round, "
                f"{rounds_n} rounds, each of {', '.join(CASES)}"
            )
            sent = dict.fromkeys(CASES, 1)
            rounds = {case: [] for case in CASES}
            for i in range(rounds_n):
                for case in CASES:
                    kid, link, graph = made[case]
                    rounds[case].append(bench.link_round(graph, link, kid, n, sent[case]))
                    sent[case] += n
                shown = ", ".join(f"{c} {rounds[c][-1][0]:.0f} msg/s" for c in CASES)
                print(f"  round {i + 1}: {shown}", flush=True)
            latency = {
                case: bench.link_latency(made[case][2], made[case][1], made[case][0], args.pings)
                for case in CASES
            }
        finally:
            for kid, link, _ in made.values():
                link.close()
                kid.stop()

    def median(case, field):
        return statistics.median(r[field] for r in rounds[case])

    def ratio(case, base, field):
        return statistics.median(
            o[field] / b[field] for o, b in zip(rounds[case], rounds[base], strict=True)
        )

    print(f"\nmedians over the {rounds_n} rounds; a ratio is the median of the rounds' own ratios")
    print(f"{'case':34} {'TCP':>10} {'TLS':>10} {'TLS/TCP':>8}  goal")
    print(
        f"{'receiver throughput (msg/s)':34} {median('tcp', 0):10.0f} {median('tls', 0):10.0f} "
        f"{ratio('tls', 'tcp', 0):8.2f}  >= 0.8"
    )
    print(
        f"{'receiver CPU per message (us)':34} {median('tcp', 2) * 1e6:10.2f} "
        f"{median('tls', 2) * 1e6:10.2f} {ratio('tls', 'tcp', 2):8.2f}"
    )
    print(
        f"{'median one-way latency (us)':34} {latency['tcp'] * 1e6:10.1f} "
        f"{latency['tls'] * 1e6:10.1f} {latency['tls'] / latency['tcp']:8.2f}  <= 1.2"
    )
    missing = {c: sum(r[3] for r in rounds[c]) for c in CASES}
    print(f"envelopes that never came: {missing}")
    perm = "tls+permissions"
    print(f"\n{'with permissions, over TLS':34} {'without':>10} {'with':>10} {'with/w-o':>8}")
    print(
        f"{'receiver throughput (msg/s)':34} {median('tls', 0):10.0f} {median(perm, 0):10.0f} "
        f"{ratio(perm, 'tls', 0):8.2f}"
    )
    print(
        f"{'receiver CPU per message (us)':34} {median('tls', 2) * 1e6:10.2f} "
        f"{median(perm, 2) * 1e6:10.2f} {ratio(perm, 'tls', 2):8.2f}"
    )
    cost = check_cost()
    share = cost / median("tls", 2)
    print(
        f"the permission check alone: {cost * 1e9:.0f} ns a sample, {share:.1%} of the "
        f"receiver's CPU per message over TLS (goal < 5%)"
    )


if __name__ == "__main__":
    child(sys.argv[1], sys.argv[2], sys.argv[3] == "1")
