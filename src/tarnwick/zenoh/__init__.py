"""Routes and topics across processes and hosts, over Zenoh.

A `Link` carries envelopes of chosen routes out of a `Graph` and into
another, and messages of chosen topics between `InMemoryPubSub` and
`PubSubRuntime` buses, whenever the caller's loop calls `Link.pump()`.
Installed with the extra ``tarnwick[zenoh]``.
"""

import sys as _sys

try:
    import zenoh as _zenoh  # noqa: F401
except ImportError:
    _MISSING = (
        "tarnwick.zenoh needs the Zenoh client: install the extra tarnwick[zenoh] "
        "(pip install 'tarnwick[zenoh]')"
    )
    # Python names the program "-m" while it imports the package of a
    # `python -m tarnwick.zenoh...` command: a person typed it, so one line
    # says what is missing, where a program importing the package gets the
    # exception.
    if _sys.argv[:1] == ["-m"]:
        print(f"error: {_MISSING}", file=_sys.stderr)
        raise SystemExit(1) from None
    raise ImportError(_MISSING) from None

from tarnwick.zenoh._keys import (
    DEFAULT_PREFIX,
    key_route,
    key_topic,
    route_key,
    route_pattern,
    topic_key,
)
from tarnwick.zenoh._link import CROSSED_TAINT, Link, peer_config
from tarnwick.zenoh._permissions import Grant
from tarnwick.zenoh._remote import (
    DEFAULT_MAX_REPLY_BYTES,
    DEFAULT_QUERY_BUDGET,
    DEFAULT_SQL_TIME_LIMIT,
    FleetAnswer,
    MalformedAnswer,
)
from tarnwick.zenoh._wire import (
    LAYOUT_VERSION,
    AttachmentError,
    RouteRecord,
    TopicRecord,
    pack_route,
    pack_topic,
    unpack_route,
    unpack_topic,
)

__all__ = [
    "CROSSED_TAINT",
    "DEFAULT_MAX_REPLY_BYTES",
    "DEFAULT_PREFIX",
    "DEFAULT_QUERY_BUDGET",
    "DEFAULT_SQL_TIME_LIMIT",
    "LAYOUT_VERSION",
    "AttachmentError",
    "FleetAnswer",
    "Grant",
    "Link",
    "MalformedAnswer",
    "RouteRecord",
    "TopicRecord",
    "key_route",
    "key_topic",
    "pack_route",
    "pack_topic",
    "peer_config",
    "route_key",
    "route_pattern",
    "topic_key",
    "unpack_route",
    "unpack_topic",
]
