"""Routes and topics across processes and hosts, over Zenoh.

Key expressions for routes and topics, and the versioned attachment every
sample carries. Installed with the extra ``tarnwick[zenoh]``.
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
    "DEFAULT_PREFIX", "LAYOUT_VERSION", "AttachmentError", "RouteRecord", "TopicRecord",
    "key_route", "key_topic", "pack_route", "pack_topic", "route_key", "route_pattern",
    "topic_key", "unpack_route", "unpack_topic",
]
