"""What a lock take and release costs, next to the same system calls by hand.

Measured in one run with the cases interleaved (the loop of bench_graph.py),
on a directory in memory (/dev/shm), where the fsync costs next to nothing
and the work around the file shows: `TarnwickLock.take()` then `release()`,
against a Python sequence of the calls a take and release cannot do without
(os.open with O_NOFOLLOW, flock, ftruncate, write of a record of the same
shape, fsync, unlock, close) on another file of the same lock directory.
Prints ns per take+release of each and their ratio.

    PYTHONPATH=src python benchmarks/bench_locks.py [--rounds N] [--batch N] [--dir PATH]
"""

import argparse
import fcntl
import os
import tempfile
import threading
import time

import bench_graph as bg

import tarnwick as tw

FLAGS = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC


def timed_lock(lock, calls):
    start = time.perf_counter_ns()
    for _ in range(calls):
        lock.take().release()
    return (time.perf_counter_ns() - start) / calls


def timed_by_hand(path, calls, name="bench"):
    owner = f"thread:ThreadId({threading.get_ident()})"
    pid = os.getpid()
    start = time.perf_counter_ns()
    for _ in range(calls):
        fd = os.open(path, FLAGS, 0o666)
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.ftruncate(fd, 0)
        os.write(
            fd,
            f"name={name}\nowner={owner}\npid={pid}\nthread={owner[7:]}\n"
            f"acquired_time_ns={time.time_ns()}\n".encode(),
        )
        os.fsync(fd)
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)
    return (time.perf_counter_ns() - start) / calls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--batch", type=int, default=2000)
    parser.add_argument("--dir", default="/dev/shm", help="where the lock files go")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=args.dir) as base:
        os.environ["TMPDIR"] = base
        lock = tw.TarnwickLock("bench")
        lock.take().release()  # the directories exist from here on
        by_hand = os.path.join(os.path.dirname(lock.path), "by-hand.lock")
        cases = {
            "TarnwickLock take+release": lambda calls: timed_lock(lock, calls),
            "same system calls by hand (Python)": lambda calls: timed_by_hand(by_hand, calls),
        }
        ns = bg.interleaved_medians(
            lambda name, calls: cases[name](calls), cases, args.rounds, args.batch
        )

    print(f"lock files under {args.dir}")
    print(f"{'case':36} {'ns/call':>9}")
    for name, value in ns.items():
        print(f"{name:36} {value:9.1f}")
    ratio = ns["TarnwickLock take+release"] / ns["same system calls by hand (Python)"]
    print(f"\ntake+release / by hand: {ratio:.2f}")


if __name__ == "__main__":
    main()
