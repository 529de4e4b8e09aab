"""Two simulated hosts: network namespaces joined by a veth pair, one link in
each. Made by the test (as root), removed afterwards."""

import os
import shutil
import signal
import subprocess
import time

import pytest

zenoh = pytest.importorskip("zenoh")
from zenoh_support import PeerProcess  # noqa: E402

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not os.path.exists("/usr/sbin/ip") and not os.path.exists("/sbin/ip"),
    reason="network namespaces need root and iproute2",
)

LEASE_S = 2.0  # the lease of peer_config's default
SETUP = """
def route(owner, stream="x"):
    return tw.RouteRef(tw.NamespaceRef(tw.Plane.Read, tw.Layer.Raw, owner), "accel", stream,
                       tw.Variant.Payload, tw.SchemaRef("s", 1))
g = tw.Graph()
"""


def ip(*args):
    subprocess.run(["ip", *args], check=True, timeout=10, capture_output=True)


class Hosts:
    def __init__(self):
        tag = str(os.getpid() % 100000)
        self.a, self.b = f"twa-{tag}", f"twb-{tag}"
        self.va, self.vb = f"twa{tag}", f"twb{tag}"
        self.addr_a, self.addr_b = "10.231.0.1", "10.231.0.2"
        ip("netns", "add", self.a)
        ip("netns", "add", self.b)
        ip("link", "add", self.va, "type", "veth", "peer", "name", self.vb)
        ip("link", "set", self.va, "netns", self.a)
        ip("link", "set", self.vb, "netns", self.b)
        for ns, dev, addr in ((self.a, self.va, self.addr_a), (self.b, self.vb, self.addr_b)):
            ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")

    def set_link(self, up: bool):
        ip("-n", self.a, "link", "set", self.va, "up" if up else "down")

    def remove(self):
        for ns in (self.a, self.b):
            subprocess.run(["ip", "netns", "del", ns], timeout=10, capture_output=True)


@pytest.fixture
def hosts():
    made = Hosts()
    started = []

    def peer(ns, *endpoints):
        child = PeerProcess(*endpoints, prefix=["ip", "netns", "exec", ns])
        started.append(child)
        child.call(SETUP)
        return child

    made.peer = peer
    yield made
    for child in started:
        child.stop()
    made.remove()


def two_links(hosts):
    a = hosts.peer(hosts.a, f"tcp/{hosts.addr_a}:7447")
    b = hosts.peer(hosts.b, f"connect=tcp/{hosts.addr_a}:7447")
    a.call("link = Link(session, link_id='host-a')")
    b.call("link = Link(session, link_id='host-b')")
    b.call("pump_until(link, lambda: 'host-a' in link.peers())")
    return a, b


def test_a_write_crosses_between_hosts_both_ways(hosts):
    a, b = two_links(hosts)
    a.call("link.export_route(g, route('a'))\nlink.import_route(g, route('b'))")
    b.call("link.import_route(g, route('a'))\nlink.export_route(g, route('b'))")
    time.sleep(0.3)
    a.call("g.emit(route('a'), b'from a')\nlink.pump()")
    assert (
        b.call(
            "pump_until(link, lambda: g.latest(route('a')) is not None)\n"
            "result = g.payload_by_id(g.latest(route('a')).payload_id).decode()"
        )
        == "from a"
    )
    b.call("g.emit(route('b'), b'from b')\nlink.pump()")
    assert a.call(
        "pump_until(link, lambda: g.latest(route('b')) is not None)\n"
        "result = [g.payload_by_id(g.latest(route('b')).payload_id).decode(), "
        "g.latest(route('b')).taints[-1].origin_id]"
    ) == ["from b", "host-b"]


def test_link_down_leaves_liveliness_within_the_lease_and_link_up_recovers(hosts):
    a, b = two_links(hosts)
    a.call(
        "r = route('kept')\n"
        "g.configure_retention(r, 'bounded_history', 'memory', 'w', 's', history_limit=10)\n"
        "link.export_route(g, r)\n"
        "g.emit(r, b'0')\nlink.pump()"
    )
    b.call(
        "r = route('kept')\nlink.import_route(g, r)\n"
        "pump_until(link, lambda: g.latest(r) is not None)"
    )
    hosts.set_link(False)
    down = time.monotonic()
    b.call(f"pump_until(link, lambda: 'host-a' not in link.peers(), timeout={LEASE_S + 3})")
    gone_after = time.monotonic() - down
    assert gone_after < LEASE_S + 1.5
    a.call("for i in range(1, 4): g.emit(r, b'%d' % i)\nlink.pump()")  # while cut off
    hosts.set_link(True)
    b.call("pump_until(link, lambda: 'host-a' in link.peers(), timeout=15)")
    got = b.call(
        "pump_until(link, lambda: len(g.replay(r)) >= 4, timeout=15)\n"
        "result = [[g.payload_by_id(e.payload_id).decode() for e in g.replay(r)], "
        "link.statistics()]"
    )
    payloads, stats = got
    assert payloads == ["0", "1", "2", "3"]
    assert stats["sequence_gaps"] == 0 and stats["duplicates"] >= 0


def test_a_peer_killed_mid_stream_leaves_whole_envelopes_behind(hosts):
    a, b = two_links(hosts)
    b.call("r = route('stream')\nlink.import_route(g, r)")
    time.sleep(0.3)
    a.call(
        "import threading\n"
        "r = route('stream')\nlink.export_route(g, r)\n"
        "def run():\n"
        "    i = 0\n"
        "    while True:\n"
        "        g.emit(r, b'%08d' % i)\n"
        "        link.pump()\n"
        "        i += 1\n"
        "        time.sleep(0.0005)\n"
        "threading.Thread(target=run, daemon=True).start()"
    )
    b.call("pump_until(link, lambda: (e := g.latest(r)) is not None and e.seq_source > 50)")
    os.kill(a.pid, signal.SIGKILL)
    killed = time.monotonic()
    b.call("pump_until(link, lambda: 'host-a' not in link.peers(), timeout=5)")
    assert time.monotonic() - killed < LEASE_S + 1.0
    payloads, stats = b.call(
        "time.sleep(0.2)\nlink.pump()\n"
        "result = [[g.payload_by_id(e.payload_id).decode() "
        "for e in g.replay(r)], link.statistics()]"
    )
    # Every envelope that arrived is whole and in order.
    assert all(len(p) == 8 for p in payloads)
    numbers = [int(p) for p in payloads]
    assert numbers == sorted(numbers)
    assert stats["sequence_gaps"] == 0
    assert sum(v for k, v in stats.items() if k.startswith("bad_")) == 0


@pytest.mark.skipif(shutil.which("tc") is None, reason="rate limiting needs tc (iproute2)")
def test_samples_dropped_in_transit_are_counted(hosts):
    a, b = two_links(hosts)
    # A route that keeps only its latest value is put with congestion control
    # DROP; a slow link then loses samples, which the receiver counts.
    subprocess.run(
        [
            "ip",
            "netns",
            "exec",
            hosts.a,
            "tc",
            "qdisc",
            "add",
            "dev",
            hosts.va,
            "root",
            "tbf",
            "rate",
            "2mbit",
            "burst",
            "16kb",
            "latency",
            "50ms",
        ],
        check=True,
        timeout=10,
        capture_output=True,
    )
    a.call(
        "r = route('lossy')\n"
        "g.configure_retention(r, 'latest_only', 'memory', 'latest', 'separate_store')\n"
        "link.export_route(g, r)\ng.emit(r, b'first')\nlink.pump()"
    )
    b.call(
        "r = route('lossy')\nlink.import_route(g, r)\n"
        "pump_until(link, lambda: g.latest(r) is not None)"
    )
    a.call("for i in range(200):\n    g.emit(r, bytes(16000))\n    link.pump()", timeout=60)
    # The last of the burst may be lost too; one more sent once the link is
    # fast again shows every gap.
    time.sleep(2.0)
    subprocess.run(
        ["ip", "netns", "exec", hosts.a, "tc", "qdisc", "del", "dev", hosts.va, "root"],
        check=True,
        timeout=10,
        capture_output=True,
    )
    sent = a.call("g.emit(r, b'last')\nlink.pump()\nresult = link.statistics()['exported']")
    assert sent == 202
    stats = b.call(
        "pump_until(link, lambda: g.payload_by_id(g.latest(r).payload_id) == b'last', "
        "timeout=30)\nresult = link.statistics()",
        timeout=40,
    )
    lost = sent - stats["imported"]
    assert stats["sequence_gaps"] == lost
    if lost == 0:
        # Whether the queues overflow depends on how fast this machine drains them.
        pytest.skip("the rate-limited link carried the whole burst: no loss to count")
    assert stats["missed_in_transit"] > 0
