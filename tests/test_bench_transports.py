"""The check every receiver of benchmarks/bench_transports.py makes: a figure
from a round that lost, repeated or reordered messages must not pass as
clean."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "benchmarks"))

from transport_common import Checker, end_marker, payload  # noqa: E402

ROUND = 3
BASE = ROUND << 40


def feed(values, n=5, end=False):
    checker = Checker(ROUND, n)
    done = False
    for v in values:
        done = checker.take(payload(v))
        if done:
            break
    if end and not done:
        done = checker.take(end_marker(ROUND))
    return done, checker.result()


@pytest.mark.parametrize(
    ("values", "end", "received", "lost", "disordered"),
    [
        # Left over from an earlier round: ignored, the round is clean.
        ([BASE - 7, 2 << 40, BASE, BASE + 1, BASE + 2, BASE + 3, BASE + 4], False, 5, 0, 0),
        # One missing in the middle.
        ([BASE, BASE + 1, BASE + 3, BASE + 4], False, 4, 1, 0),
        # Two swapped: one counts as missing when the later comes first,
        # and the earlier one, coming late, as out of order.
        ([BASE, BASE + 2, BASE + 1, BASE + 3, BASE + 4], False, 4, 1, 1),
        # One twice.
        ([BASE, BASE + 1, BASE + 1, BASE + 2, BASE + 3, BASE + 4], False, 5, 0, 1),
        # The last ones never came: the end marker ends the round with them lost.
        ([BASE, BASE + 1, BASE + 2], True, 3, 2, 0),
        # Nothing of the round came at all.
        ([], True, 0, 5, 0),
    ],
)
def test_a_round_reports_what_came_missing_or_twice(values, end, received, lost, disordered):
    done, result = feed(values, end=end)
    assert done
    assert (result["received"], result["lost"], result["disordered"]) == (
        received,
        lost,
        disordered,
    )


def test_a_round_is_not_over_before_its_last_message_or_end_marker():
    done, result = feed([BASE, BASE + 1, BASE + 2, BASE + 3])
    assert not done
    assert result["received"] == 4
    # A later round's message cannot end this one.
    checker = Checker(ROUND, 5)
    assert not checker.take(payload((ROUND + 1) << 40))
