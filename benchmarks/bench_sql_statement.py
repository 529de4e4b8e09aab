"""What classifying one small SELECT costs, against references measured in the same run.

Prints ns per call of parse_sql_statement on a typical small SELECT of the
stream store, and its ratio to:
- the native floor, bridge_version();
- the parser used directly (tokenize, parse, render with the generic dialect),
  which shows what the checks around it add;
- with --baseline PATH, the same call in another build of tarnwick, imported
  in a child interpreter from PATH ("" for the installed package); the two
  sides take turns, and each figure is the best run.
Run with PYTHONPATH=src python benchmarks/bench_sql_statement.py [--baseline ""].
"""

import argparse
import json
import os
import subprocess
import sys
import time

REPEATS = 7
CALLS = 2_000
ROUNDS = 3
# Plain enough for every parser tarnwick has used, so builds can be compared.
SQL = (
    "SELECT topic, payload FROM stream_messages "
    "WHERE topic = 'imu.accel' AND event_time >= 10 ORDER BY event_time LIMIT 10"
)


def best_ns_per_call(fn, calls):
    best = None
    for _ in range(REPEATS):
        start = time.perf_counter_ns()
        for _ in range(calls):
            fn()
        ns = (time.perf_counter_ns() - start) / calls
        best = ns if best is None else min(best, ns)
    return best


def measure():
    """ns per call of this interpreter's tarnwick, and of its references."""
    import tarnwick as tw

    parse, version = tw.parse_sql_statement, tw.bridge_version
    parse(SQL)  # the first call loads the parser
    figures = {
        "parse_sql_statement": best_ns_per_call(lambda: parse(SQL), CALLS),
        "bridge_version": best_ns_per_call(version, 100 * CALLS),
    }
    try:
        from sqlglot.dialects.dialect import Dialect
    except ImportError:
        return figures
    dialect = Dialect()

    def direct():
        [statement] = dialect.parser().parse(dialect.tokenize(SQL), SQL)
        dialect.generate(statement, copy=False)

    figures["parser alone"] = best_ns_per_call(direct, CALLS)
    return figures


def measure_in_child(path):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if path:
        env["PYTHONPATH"] = path
    done = subprocess.run(
        [sys.executable, __file__, "--measure"],
        env=env,
        capture_output=True,
        text=True,
        check=True,
        timeout=600,
    )
    return json.loads(done.stdout)


def best_of(runs):
    return {key: min(run[key] for run in runs if key in run) for key in runs[0]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", metavar="PATH", help='tarnwick to compare ("" installed)')
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure()))
        return

    runs, baseline_runs = [], []
    for _ in range(ROUNDS):
        runs.append(measure())
        if args.baseline is not None:
            baseline_runs.append(measure_in_child(args.baseline))
    figures = best_of(runs)
    call = figures["parse_sql_statement"]
    print(f"statement: {SQL}")
    print(f"parse_sql_statement   {call / 1000:9.1f} us per call")
    floor = figures["bridge_version"]
    print(f"bridge_version        {floor / 1000:9.3f} us per call   ratio {call / floor:8.0f}x")
    if "parser alone" in figures:
        alone = figures["parser alone"]
        print(f"parser alone          {alone / 1000:9.1f} us per call   ratio {call / alone:8.2f}x")
    if baseline_runs:
        base = best_of(baseline_runs)["parse_sql_statement"]
        where = args.baseline or "the installed package"
        print(f"baseline ({where})  {base / 1000:9.1f} us per call   ratio {call / base:8.1f}x")


if __name__ == "__main__":
    main()
