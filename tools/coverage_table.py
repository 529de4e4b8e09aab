"""Prints the line and branch figures of tools/coverage per directory and per file.

Arguments: gcovr's JSON summary of native/ and coverage.py's JSON report of
the package.
"""

import json
import os
import pathlib
import sys
from collections import defaultdict


def native_rows(path):
    for entry in json.loads(pathlib.Path(path).read_text())["files"]:
        yield (
            entry["filename"],
            entry["line_covered"],
            entry["line_total"],
            entry["branch_covered"],
            entry["branch_total"],
        )


def python_rows(path):
    root = pathlib.Path.cwd()
    for name, entry in json.loads(pathlib.Path(path).read_text())["files"].items():
        summary = entry["summary"]
        yield (
            os.path.relpath(pathlib.Path(name).resolve(), root),
            summary["covered_lines"],
            summary["num_statements"],
            summary["covered_branches"],
            summary["num_branches"],
        )


def percent(covered, total):
    return f"{100 * covered / total:5.1f}%" if total else "    -"


def line(label, lines_hit, lines, branches_hit, branches):
    return (
        f"{percent(lines_hit, lines)} {lines_hit:6}/{lines:<6} "
        f"{percent(branches_hit, branches)} {branches_hit:6}/{branches:<6} {label}"
    )


def print_table(title, rows):
    rows = sorted(rows)
    header = f"{'lines':>20} {'branches':>20}"
    print(f"\n{title}\n{header}")
    folders = defaultdict(lambda: [0, 0, 0, 0])
    for name, *figures in rows:
        folder = folders[str(pathlib.Path(name).parent)]
        for i, value in enumerate(figures):
            folder[i] += value
    for name, figures in sorted(folders.items()):
        print(line(name + "/", *figures))
    print(line("total", *(sum(f[i] for f in folders.values()) for i in range(4))))
    print()
    for row in rows:
        print(line(row[0], *row[1:]))


def main():
    native_summary, python_summary = sys.argv[1:3]
    print_table(
        "native/ (gcov, throw and unreachable branches left out)", native_rows(native_summary)
    )
    print_table("src/tarnwick (coverage.py)", python_rows(python_summary))


if __name__ == "__main__":
    main()
