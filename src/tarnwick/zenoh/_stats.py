"""A link's counters, and the one way a sample is refused: counted under
its reason and logged as a "WARN" naming the key and the link."""

from __future__ import annotations

import json

STAT_NAMES = (
    "exported",
    "imported",
    "export_lost",
    "skipped_imported",
    "sequence_gaps",
    "missed_in_transit",
    "duplicates",
    "topics_exported",
    "topics_imported",
    "topic_export_lost",
    "topic_gaps",
    "bad_missing",
    "bad_truncated",
    "bad_unknown_version",
    "bad_malformed",
    "bad_key",
    "bad_rejected",
    "refused_permission",
    "bad_sender",
    "bad_sequence",
    "restarts",
    "shared_memory_puts",
    "shared_memory_fallbacks",
)


def refuse(link, counter: str, key: str, reason: str) -> bool:
    link._stats[counter] += 1
    link.observability.record_log(
        "WARN",
        "tarnwick.zenoh",
        f"sample refused: {reason}",
        attributes_json=json.dumps({"key": key, "reason": counter, "link": link._link_id}),
    )
    return False
