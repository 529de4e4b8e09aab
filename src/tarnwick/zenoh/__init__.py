"""Routes and topics across processes and hosts, over Zenoh.

A `Link` carries envelopes of chosen routes out of a `Graph` and into
another, and messages of chosen topics between `InMemoryPubSub` and
`PubSubRuntime` buses, whenever the caller's loop calls `Link.pump()`.
Installed with the extra ``tarnwick[zenoh]``.
"""

try:
    import zenoh as _zenoh  # noqa: F401
except ImportError as e:  # pragma: no cover - depends on the installation
    raise ImportError(
        "tarnwick.zenoh needs the Zenoh client: install the extra tarnwick[zenoh] "
        "(pip install 'tarnwick[zenoh]')"
    ) from e

from tarnwick.zenoh._keys import (
    DEFAULT_PREFIX,
    key_route,
    key_topic,
    route_key,
    route_pattern,
    topic_key,
)
from tarnwick.zenoh._link import CROSSED_TAINT, Link, peer_config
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
