"""Child-process Zenoh peers for the link tests: free ports on 127.0.0.1,
explicit endpoints, bounded waits, and every child ended by its pid."""

import json
import os
import pathlib
import selectors
import socket
import subprocess
import sys
import time

import zenoh

import tarnwick as tw
from tarnwick.zenoh import peer_config

HERE = pathlib.Path(__file__).parent
# Children import the same tarnwick as the tests: the installed package, or the
# work tree's when PYTHONPATH names it.
PACKAGE_ROOT = str(pathlib.Path(tw.__file__).parents[1])
# A query that never ends by itself: only a time limit or a budget stops it.
RUNAWAY = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def endpoint(port: int, host: str = "127.0.0.1") -> str:
    return f"tcp/{host}:{port}"


class PeerProcess:
    """tests/zenoh_peer.py in a child, listening on `endpoints`."""

    def __init__(self, *endpoints: str, prefix: list[str] | None = None, timeout: float = 20):
        env = dict(
            os.environ,
            PYTHONPATH=os.pathsep.join(
                [PACKAGE_ROOT]
                + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
            ),
        )
        self.proc = subprocess.Popen(
            [*(prefix or []), sys.executable, str(HERE / "zenoh_peer.py"), *endpoints],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=env,
        )
        self._selector = selectors.DefaultSelector()
        self._selector.register(self.proc.stdout, selectors.EVENT_READ)
        assert self._answer(timeout) == "ready"

    def __enter__(self) -> "PeerProcess":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def pid(self) -> int:
        return self.proc.pid

    def call(self, code: str, timeout: float = 10):
        self.proc.stdin.write(json.dumps({"code": code}) + "\n")
        self.proc.stdin.flush()
        return self._answer(timeout)

    def _answer(self, timeout: float):
        if not self._selector.select(timeout):
            raise TimeoutError(f"peer {self.pid} did not answer within {timeout} s")
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"peer {self.pid} ended (exit code {self.proc.poll()})")
        answer = json.loads(line)
        if not answer["ok"]:
            raise RuntimeError(f"peer {self.pid}: {answer['error']}")
        return answer["result"]

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self._selector.close()
        self.proc.stdin.close()
        self.proc.stdout.close()


def listening_peer(setup: str = "", timeout: float = 20) -> PeerProcess:
    """A child peer listening on a free port (its `port`), once it ran `setup`."""
    port = free_port()
    child = PeerProcess(endpoint(port), timeout=timeout)
    child.port = port
    try:
        if setup:
            child.call(setup, timeout=timeout)
    except BaseException:
        child.stop()
        raise
    return child


def route(
    owner,
    family="accel",
    stream="x",
    plane=tw.Plane.Read,
    layer=tw.Layer.Raw,
    variant=tw.Variant.Payload,
    schema="s",
):
    return tw.RouteRef(
        tw.NamespaceRef(plane, layer, owner), family, stream, variant, tw.SchemaRef(schema, 1)
    )


def connected_session(*endpoints: str, timeout: float = 10, lease_ms: int = 2000):
    """A session that connects to `endpoints`, once it is connected."""
    session = zenoh.open(peer_config(connect=list(endpoints), lease_ms=lease_ms))
    wait_until(lambda: list(session.info.peers_zid()), timeout, "no peer connected")
    return session


def wait_until(predicate, timeout: float = 10, what: str = "condition", pump=()):
    """Calls `predicate` (pumping the given links first) until it is true."""
    deadline = time.monotonic() + timeout
    while True:
        for link in pump:
            link.pump()
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} not reached within {timeout} s")
        time.sleep(0.01)
