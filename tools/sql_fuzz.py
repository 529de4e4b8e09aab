#!/usr/bin/env python3
"""Seeded fuzzing of `parse_sql_statement`.

Runs the function in child processes for a given time on generated and
mutated SQL and reports every input that kills the child, hangs it, raises
anything but ValueError, gets a malformed message or result, or makes the
parser write to stderr. Each child works through one seed, so a finding is
reproduced by its seed and index (`--replay SEED:INDEX`) as well as by the
saved text. Half of the seeds run with the recursion limit raised far above
its default, as a caller may do.

    PYTHONPATH=src python3 tools/sql_fuzz.py --seconds 600
"""

from __future__ import annotations

import argparse
import json
import os
import random
import selectors
import subprocess
import sys
import time

PER_SEED = 20_000  # inputs a child tries before the next seed starts afresh
HANG_CPU_SECONDS = 30.0  # of the child's own time, so a busy machine raises no alarm
KINDS = {"select", "insert", "update", "delete", "unsupported"}
ONE_STATEMENT = "SQL planner requires exactly one statement"

CORPUS = [
    "SELECT topic FROM stream_messages WHERE topic = :topic",
    "SELECT ?",
    "SELECT offset FROM stream_messages",
    "PRAGMA table_info(stream_messages)",
    "SELECT * FROM stream_messages WHERE topic = :topic AND offset >= :offset ORDER BY offset",
    "WITH x AS (SELECT 1 AS a) SELECT a FROM x",
    "SELECT 1 UNION ALL SELECT 2 EXCEPT SELECT 3",
    "VALUES (1, 'a'), (2, 'b')",
    "INSERT INTO t (a, b) VALUES (?, :b)",
    "UPDATE stream_messages SET payload = ? WHERE topic = ? AND offset = ?",
    "DELETE FROM stream_messages WHERE offset < 10",
    "WITH x AS (SELECT 1) DELETE FROM t",
    "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT NOT NULL DEFAULT 'x')",
    "EXPLAIN QUERY PLAN SELECT * FROM t",
    "BEGIN; COMMIT",
    "SELECT CASE WHEN a > 0 THEN 'p' ELSE 'n' END AS s FROM t GROUP BY s HAVING count(*) > 1",
    "SELECT a, count(*) OVER (PARTITION BY b ORDER BY c) FROM t LIMIT 5 OFFSET 2",
    "SELECT json_extract(payload, '$.a') FROM stream_messages",
    "SELECT CAST(x AS TEXT), x::INT, -x, NOT x, ~x FROM t",
    "SELECT * FROM a JOIN b ON a.id = b.id LEFT JOIN c USING (id)",
    "SELECT (SELECT max(offset) FROM stream_messages) AS m",
    "SELECT 'it''s', \"quoted id\", `tick`, [bracket] FROM t",
    "SELECT 1 -- comment\n",
    "/* lead */ SELECT 2 /* tail */",
    "SELEC",
    "",
    ";",
]

ALPHABET = [*"'\"`()[]{};:?$@-+*/%|&^~!<>=,. \n\t\r\\#0123456789abcxyzSELECT"]
ALPHABET += ["\0", "\x1b", "\u00e9", "\u2028", "\U0001f600", "\ud800", "\ufeff"]
WORDS = """
    SELECT FROM WHERE WITH AS UNION ALL INTERSECT EXCEPT VALUES INSERT INTO UPDATE SET DELETE
    CREATE TABLE DROP PRAGMA EXPLAIN BEGIN COMMIT ROLLBACK CASE WHEN THEN ELSE END NOT NULL IS
    IN EXISTS BETWEEN AND OR LIKE ESCAPE CAST JOIN ON USING GROUP BY ORDER HAVING LIMIT OFFSET
    OVER PARTITION WINDOW RECURSIVE DISTINCT INTERVAL COLLATE ARRAY STRUCT MAP LATERAL PIVOT
    UNPIVOT QUALIFY MERGE MATCHED RETURNING FILTER TABLESAMPLE SHOW DESCRIBE USE GRANT COPY CALL
    EXECUTE WHILE DECLARE |> -> ->> :: || := => ** ? :x $1 @v ?1 x'ff' 1e308 0x1F 1.5e 's' "id" * ,
""".split()
WORDS += ["ON CONFLICT", "DO NOTHING", "WITHIN GROUP", "IGNORE NULLS"]


# ---- generation -----------------------------------------------------------------


def expression(rng: random.Random, depth: int) -> str:
    if depth <= 0 or rng.random() < 0.3:
        return rng.choice(["1", "a", "t.b", "'s'", "NULL", "?", ":p", "2.5", "*", "x'00'", "TRUE"])
    return rng.choice(EXPRESSIONS)(rng, depth - 1)


def _binary(rng: random.Random, d: int) -> str:
    op = rng.choice(["+", "-", "*", "/", "=", "<>", "AND", "OR", "||", "LIKE", "IS", "%"])
    return f"{expression(rng, d)} {op} {expression(rng, d)}"


def _call(rng: random.Random, d: int) -> str:
    args = ", ".join(expression(rng, d) for _ in range(rng.randrange(4)))
    return f"{rng.choice(['abs', 'coalesce', 'count', 'max', 'f'])}({args})"


# Each takes the generator and the depth left below it.
EXPRESSIONS = [
    lambda rng, d: f"({expression(rng, d)})",
    _binary,
    lambda rng, d: f"{rng.choice(['NOT', '-', '+', '~'])} {expression(rng, d)}",
    lambda rng, d: f"CASE WHEN {expression(rng, d)} THEN {expression(rng, d)} ELSE 0 END",
    _call,
    lambda rng, d: f"({select(rng, d)})",
    lambda rng, d: f"{expression(rng, d)} IN ({', '.join(expression(rng, d) for _ in range(3))})",
    lambda rng, d: f"CAST({expression(rng, d)} AS {rng.choice(['INT', 'TEXT', 'REAL', 'BLOB'])})",
    lambda rng, d: f"EXISTS ({select(rng, d)})",
    lambda rng, d: f"{expression(rng, d)} BETWEEN {expression(rng, d)} AND {expression(rng, d)}",
]


def select(rng: random.Random, depth: int) -> str:
    columns = ", ".join(expression(rng, depth) for _ in range(1 + rng.randrange(3)))
    text = f"SELECT {columns} FROM {rng.choice(['t', 'stream_messages', '(SELECT 1) AS s'])}"
    if rng.random() < 0.5:
        text += f" WHERE {expression(rng, depth)}"
    if rng.random() < 0.2:
        text += f" {rng.choice(['UNION', 'UNION ALL', 'EXCEPT', 'INTERSECT'])} {select(rng, 0)}"
    if rng.random() < 0.2:
        text = f"WITH c AS ({select(rng, 0)}) {text}"
    return text


def statement(rng: random.Random) -> str:
    depth = rng.randrange(6)
    pick = rng.randrange(8)
    if pick < 4:
        return select(rng, depth)
    if pick == 4:
        return f"INSERT INTO t (a) VALUES ({expression(rng, depth)})"
    if pick == 5:
        return f"UPDATE t SET a = {expression(rng, depth)} WHERE {expression(rng, depth)}"
    if pick == 6:
        return f"DELETE FROM t WHERE {expression(rng, depth)}"
    return rng.choice(CORPUS)


# Deep nesting and long chains, the shapes that exhaust a recursive parser.
EXTREMES = [
    lambda rng, n: "SELECT " + "(" * n + "1" + ")" * n,
    lambda rng, n: "SELECT " + "(SELECT " * n + "1" + ")" * n,
    lambda rng, n: "SELECT " + "+".join(["1"] * n),
    lambda rng, n: " UNION ALL ".join(["SELECT 1"] * n),
    lambda rng, n: "SELECT " + rng.choice(["NOT ", "- ", "+ ", "~", "NOT -"]) * n + "1",
    lambda rng, n: "SELECT " + "CASE WHEN 1 THEN " * n + "1" + " END" * n,
    lambda rng, n: "SELECT 1" + "::INT" * n,
    lambda rng, n: "SELECT " + ".".join(["a"] * n),
    lambda rng, n: "SELECT a" + "[1]" * n,
    lambda rng, n: "SELECT " + "abs(" * n + "1" + ")" * n,
    lambda rng, n: "SELECT " + rng.choice(["(", "[", "{", "CASE ", "'", "EXISTS ("]) * n,
]


def extreme(rng: random.Random) -> str:
    n = rng.choice([50, 99, 100, 101, 150, 400, 1000, 2000, 5000, 10_000])
    return rng.choice(EXTREMES)(rng, n)


def mutate(rng: random.Random, text: str) -> str:
    chars = list(text)
    for _ in range(1 + rng.randrange(6)):
        pos = rng.randrange(len(chars) + 1)
        op = rng.randrange(7)
        if op == 0:
            chars.insert(pos, rng.choice(ALPHABET))
        elif op == 1 and chars:
            del chars[min(pos, len(chars) - 1)]
        elif op == 2 and chars:
            chars[min(pos, len(chars) - 1)] = rng.choice(ALPHABET)
        elif op == 3:
            chars[pos:pos] = list(f" {rng.choice(WORDS)} ")
        elif op == 4 and chars:
            start = rng.randrange(len(chars))
            piece = chars[start : start + 1 + rng.randrange(12)]
            chars[pos:pos] = piece * rng.choice([2, 3, 10, 100])
        elif op == 5:
            chars = chars[:pos]
        else:
            chars[pos:pos] = list(rng.choice(CORPUS))
    return "".join(chars)


def generate(rng: random.Random) -> str:
    pick = rng.random()
    if pick < 0.03:
        return extreme(rng)
    if pick < 0.08:
        return "".join(rng.choice(ALPHABET + WORDS) for _ in range(rng.randrange(40)))
    base = statement(rng) if rng.random() < 0.7 else rng.choice(CORPUS)
    if rng.random() < 0.1:
        base += "; " + statement(rng)
    return mutate(rng, base) if rng.random() < 0.6 else base


def inputs(seed: int):
    rng = random.Random(seed)
    for index in range(PER_SEED):
        yield index, generate(rng)


# ---- the child ------------------------------------------------------------------


def check(tw, text: str) -> str | None:
    """None when the outcome is one the function may give, else what is wrong."""
    try:
        result = tw.parse_sql_statement(text)
    except UnicodeEncodeError:
        # A lone surrogate is no UTF-8 text: argument conversion refuses it.
        return None if any("\ud800" <= c <= "\udfff" for c in text) else "UnicodeEncodeError"
    except ValueError as error:
        message = str(error)
        if message != ONE_STATEMENT and not message.startswith("invalid SQL: "):
            return f"unexpected ValueError message: {message!r}"
        if len(message) <= len("invalid SQL: ") or "\x1b" in message or "<Token" in message:
            return f"unclear ValueError message: {message!r}"
        return None
    except BaseException as error:  # noqa: BLE001 - every other outcome is a finding
        return f"{type(error).__name__}: {error}"[:500]
    if list(result) != ["kind", "sql"] or result["kind"] not in KINDS:
        return f"malformed result {result!r}"[:500]
    if not isinstance(result["sql"], str):
        return f"rendering is not a str: {result!r}"[:500]
    return None


def child(seed: int) -> None:
    import logging

    # Anything the parser logs reaches stderr, where the parent looks for it.
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
    if seed % 2:
        sys.setrecursionlimit(1_000_000)
    import tarnwick as tw

    out = sys.stdout
    for index, text in inputs(seed):
        out.write(f"T {index}\n")
        out.flush()
        finding = check(tw, text)
        if finding is not None:
            out.write("F " + json.dumps({"index": index, "finding": finding}) + "\n")


# ---- the parent -----------------------------------------------------------------


def text_of(seed: int, index: int) -> str:
    for i, text in inputs(seed):
        if i == index:
            return text
    raise ValueError(f"seed {seed} has no input {index}")


def cpu_seconds(pid: int) -> float:
    """User and system time of a running child, from /proc."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_seed(seed: int, deadline: float, report) -> int:
    """Runs one child on `seed` until it ends or time is up; returns inputs tried."""
    proc = subprocess.Popen(
        [sys.executable, __file__, "--child", str(seed)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        bufsize=1,
    )
    selector = selectors.DefaultSelector()
    selector.register(proc.stdout, selectors.EVENT_READ)
    last_index, tried, killed = -1, 0, False
    cpu_at_progress = 0.0
    try:
        while time.monotonic() < deadline:
            if not selector.select(timeout=min(1.0, max(deadline - time.monotonic(), 0))):
                if cpu_seconds(proc.pid) - cpu_at_progress > HANG_CPU_SECONDS:
                    report(seed, last_index, f"{HANG_CPU_SECONDS:.0f} s of CPU on one input")
                    break
                continue
            line = proc.stdout.readline()
            if not line:
                break
            if line.startswith("T "):
                last_index = int(line[2:])
                tried += 1
                cpu_at_progress = cpu_seconds(proc.pid)
            elif line.startswith("F "):
                finding = json.loads(line[2:])
                report(seed, finding["index"], finding["finding"])
    finally:
        if proc.poll() is None:
            proc.kill()
            killed = True
        proc.wait()
        stderr = proc.stderr.read()
        selector.close()
        proc.stdout.close()
        proc.stderr.close()
    if proc.returncode < 0 and not killed:
        report(seed, last_index, f"child killed by signal {-proc.returncode}")
    elif proc.returncode > 0:
        report(seed, last_index, f"child exited with status {proc.returncode}")
    if stderr.strip():
        report(seed, last_index, f"wrote to stderr: {stderr.strip()[:300]!r}")
    return tried


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--seed", type=int, default=1, help="first seed; each child takes the next")
    parser.add_argument("--findings", default="sql-fuzz-findings", help="directory for inputs")
    parser.add_argument("--replay", metavar="SEED:INDEX", help="print one generated input")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        child(args.child)
        return 0
    if args.replay:
        seed, index = map(int, args.replay.split(":"))
        sys.stdout.write(text_of(seed, index))
        return 0

    findings = []

    def report(seed: int, index: int, what: str) -> None:
        findings.append((seed, index, what))
        print(f"FINDING seed {seed} input {index}: {what}", flush=True)
        if index >= 0:
            os.makedirs(args.findings, exist_ok=True)
            path = os.path.join(args.findings, f"seed{seed}-input{index}.sql")
            with open(path, "w", encoding="utf-8", errors="surrogatepass") as f:
                f.write(text_of(seed, index))

    started = time.monotonic()
    deadline = started + args.seconds
    seed, total, children = args.seed, 0, 0
    while time.monotonic() < deadline:
        total += run_seed(seed, deadline, report)
        children += 1
        seed += 1
    elapsed = time.monotonic() - started
    print(
        f"{total} inputs in {elapsed:.0f} s over {children} children "
        f"(seeds {args.seed}..{seed - 1}): {len(findings)} findings"
    )
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
