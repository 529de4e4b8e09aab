"""What every case of bench_transports.py shares: the payloads and their
check, the child processes and the servers the benchmark runs.

A payload is 64 bytes: a u64 value, a u64 CLOCK_MONOTONIC stamp in
nanoseconds (one clock for every process of the host, so a receiver reads
one-way latency off it), then padding. The value is the round's base
(round << 40) plus the message's index; values below the base are left from
an earlier round or the warm-up, and the base plus END is the end marker a
sender repeats after a round over a transport that may lose messages, so that
a lost last message cannot leave a receiver waiting.
"""

from __future__ import annotations

import contextlib
import json
import os
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PAYLOAD_SIZE = 64
ROUND_SHIFT = 40
END = 1 << 39
# A child silent for this long is hung; the run ends instead of waiting.
ANSWER_S = 180.0
_PAD = bytes(PAYLOAD_SIZE - 16)


def payload(value: int, stamp: int = 0) -> bytes:
    return value.to_bytes(8, "little") + stamp.to_bytes(8, "little") + _PAD


def round_payloads(round_no: int, n: int) -> list[bytes]:
    base = round_no << ROUND_SHIFT
    return [payload(base + i) for i in range(n)]


def end_marker(round_no: int) -> bytes:
    return payload((round_no << ROUND_SHIFT) + END)


class Checker:
    """Counts one round's messages as they arrive, in order and once each.

    `take(payload)` returns True once the round is over: its last message or
    its end marker came. The clock runs from the round's first message to
    its last, so the handshake before the round is not counted."""

    __slots__ = (
        "base",
        "end",
        "expected",
        "received",
        "lost",
        "disordered",
        "started",
        "cpu",
        "finished",
        "cpu_used",
    )

    def __init__(self, round_no: int, n: int):
        self.base = round_no << ROUND_SHIFT
        self.end = self.base + n
        self.expected = self.base
        self.received = 0
        self.lost = 0
        self.disordered = 0
        self.started = self.finished = self.cpu = self.cpu_used = 0.0

    def take(self, data) -> bool:
        value = int.from_bytes(data[:8], "little")
        if value == self.expected:
            if value == self.base:
                self.started, self.cpu = time.perf_counter(), time.process_time()
            self.received += 1
            self.expected = value + 1
            if self.expected == self.end:
                return self._finish()
            return False
        return self._unusual(value)

    def _unusual(self, value: int) -> bool:
        if value < self.base:
            return False  # from an earlier round
        if value == self.base + END:
            self.lost += self.end - self.expected
            return self._finish()
        if value >= self.end:
            return False  # a later round's: cannot come before this one ends
        if value < self.expected:
            self.disordered += 1  # a duplicate, or one that came late
            return False
        if self.received == 0:
            self.started, self.cpu = time.perf_counter(), time.process_time()
        self.lost += value - self.expected
        self.received += 1
        self.expected = value + 1
        if self.expected == self.end:
            return self._finish()
        return False

    def _finish(self) -> bool:
        self.finished = time.perf_counter()
        self.cpu_used = time.process_time() - self.cpu
        return True

    def result(self) -> dict:
        counted = max(self.received - 1, 1)
        span = self.finished - self.started
        return {
            "rate": counted / span if span > 0 else 0.0,
            "cpu": self.cpu_used / counted,
            "received": self.received,
            "lost": self.lost,
            "disordered": self.disordered,
        }


class LatencyChecker(Checker):
    """A Checker that also keeps each message's one-way delay."""

    __slots__ = ("delays",)

    def __init__(self, round_no: int, n: int):
        super().__init__(round_no, n)
        self.delays: list[int] = []

    def take(self, data) -> bool:
        now = time.monotonic_ns()
        value = int.from_bytes(data[:8], "little")
        if self.base <= value < self.end:
            self.delays.append(now - int.from_bytes(data[8:16], "little"))
        return super().take(data)

    def result(self) -> dict:
        out = super().result()
        out["median_us"] = statistics.median(self.delays) / 1e3 if self.delays else None
        return out


def tell(obj) -> None:
    print(json.dumps(obj) if not isinstance(obj, str) else obj, flush=True)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end(proc: subprocess.Popen, seconds: float = 10) -> None:
    """Waits for a process asked to end, and kills it past `seconds`."""
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def child_env(root) -> dict:
    """This environment with the tree's package and benchmarks first on the path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(root / "src"), str(root)]
        + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    )
    return env


def paced(seconds: float, rate_hz: float, step, after=None) -> dict:
    """Calls `step(now)` at `rate_hz` for `seconds` on an absolute schedule
    (a late tick is dropped, not made up), then `after(ticks)` outside the
    timing; returns the ticks made and due, and the 99th percentile and the
    longest of the steps' wall time and of their thread's CPU time."""
    durations: list[float] = []
    cpu: list[float] = []
    period = 1 / rate_hz
    started = time.perf_counter()
    deadline = started + seconds
    tick = started
    while True:
        now = time.perf_counter()
        if now >= deadline:
            break
        cpu_before = time.thread_time()
        step(now)
        durations.append(time.perf_counter() - now)
        cpu.append(time.thread_time() - cpu_before)
        if after is not None:
            after(len(durations))
        tick += period
        left = tick - time.perf_counter()
        if left > 0:
            time.sleep(left)
        elif -left > period:
            tick = time.perf_counter()
    durations.sort()
    cpu.sort()
    return {
        "ticks": len(durations),
        "expected": int(seconds * rate_hz),
        "p99_ms": _p99(durations) * 1e3,
        "max_ms": durations[-1] * 1e3,
        "cpu_p99_ms": _p99(cpu) * 1e3,
        "cpu_max_ms": cpu[-1] * 1e3,
    }


def median_call(f, n):
    times = []
    for _ in range(n):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def _p99(sorted_figures: list) -> float:
    return sorted_figures[int(len(sorted_figures) * 0.99)]


def resident_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def load_average() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


class Child:
    """A child process of the benchmark that reads commands, one a line, and
    answers a line each; every read has a deadline, so that a hung child ends
    the run instead of hanging it."""

    def __init__(self, script: str, *args: str):
        self.proc = subprocess.Popen(
            [sys.executable, script, *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            bufsize=0,
        )
        self._pending = b""
        self.hello = self.read()

    def send(self, text: str) -> None:
        self.proc.stdin.write(text.encode() + b"\n")

    def ready(self, wait: float = 0.0) -> bool:
        """Whether a whole line can be read within `wait` seconds."""
        if b"\n" in self._pending:
            return True
        fd = self.proc.stdout.fileno()
        if select.select([fd], [], [], wait)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                raise RuntimeError(f"child {self.proc.args[2:]} ended")
            self._pending += chunk
        return b"\n" in self._pending

    def read(self, timeout: float = ANSWER_S) -> str:
        deadline = time.monotonic() + timeout
        while not self.ready(max(0.0, min(1.0, deadline - time.monotonic()))):
            if time.monotonic() > deadline:
                raise RuntimeError(f"child {self.proc.args[2:]} did not answer in {timeout:.0f} s")
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode().strip()

    def json(self, timeout: float = ANSWER_S) -> dict:
        return json.loads(self.read(timeout))

    def expect(self, text: str) -> None:
        line = self.read()
        if line != text:
            raise RuntimeError(f"child said {line!r} where {text!r} was due")

    def stop(self) -> None:
        if self.proc.poll() is None:
            with contextlib.suppress(BrokenPipeError, OSError):
                self.send("quit")
            end(self.proc)


class Server:
    """A broker started for the run on 127.0.0.1 with a temporary directory,
    ended by its pid; `None` from `start` when the program is not installed."""

    def __init__(self, name: str, argv: list[str], port: int, workdir: str):
        self.name, self.port, self.workdir = name, port, workdir
        self.proc = subprocess.Popen(
            argv, cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
        )
        deadline = time.monotonic() + 20
        while True:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    return
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{name} did not start on 127.0.0.1:{port}")
            time.sleep(0.05)

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            end(self.proc)
        shutil.rmtree(self.workdir, ignore_errors=True)


def find_program(name: str) -> str | None:
    return shutil.which(name) or next(
        (p for p in (f"/usr/sbin/{name}", f"/usr/bin/{name}") if os.access(p, os.X_OK)), None
    )


def start_redis() -> Server | None:
    program = find_program("redis-server")
    if program is None:
        return None
    port, workdir = free_port(), tempfile.mkdtemp(prefix="bench-redis-")
    # No snapshots, no persistence, and no cap on a subscriber's output
    # buffer: a round is sent faster than it is read, and a capped buffer
    # would end the subscriber's connection.
    argv = [program, "--bind", "127.0.0.1", "--port", str(port), "--save", "", "--appendonly"]
    argv += ["no", "--dir", workdir, "--client-output-buffer-limit", "pubsub 0 0 0"]
    argv += ["--protected-mode", "yes", "--daemonize", "no"]
    return Server("redis-server", argv, port, workdir)


def start_mosquitto() -> Server | None:
    program = find_program("mosquitto")
    if program is None:
        return None
    port, workdir = free_port(), tempfile.mkdtemp(prefix="bench-mqtt-")
    config = os.path.join(workdir, "mosquitto.conf")
    with open(config, "w") as f:
        f.write(
            f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
            "max_queued_messages 0\nmax_inflight_messages 0\n"
        )
    return Server("mosquitto", [program, "-c", config], port, workdir)


def start_nats() -> Server | None:
    program = find_program("nats-server")
    if program is None:
        return None
    port, workdir = free_port(), tempfile.mkdtemp(prefix="bench-nats-")
    return Server("nats-server", [program, "-a", "127.0.0.1", "-p", str(port)], port, workdir)


def median_ratio(ours: list[float], theirs: list[float]) -> float:
    """The median of the repetitions' own ratios."""
    return statistics.median(o / t for o, t in zip(ours, theirs, strict=True) if t)
