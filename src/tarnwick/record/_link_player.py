"""Playing a recording to other processes through a link's session.

Each envelope goes out as the link would send it, its attachment's sender
block naming the playing link and carrying, after the envelope's own
taints, the Delivery taint "REPLAYED" whose origin is the recorder that
recorded it: the importing link adds its "NET_CROSSED" after it, and no
link or recorder takes the envelope for live. A topic message goes out
with ``{"tarnwick.replayed": recorder or file}`` as its attributes.
"""

from __future__ import annotations

import json
import struct

import zenoh

from tarnwick.record import _schemas
from tarnwick.record._replay import REPLAYED_TAINT, Player
from tarnwick.zenoh import Link, _keys, _wire

_DELIVERY = _schemas.DOMAIN_NAMES.index("delivery")
_U32 = struct.Struct("<I")
_BLOCK_AT = 50


class LinkPlayer(Player):
    """A `Player` whose target is the other processes a `Link` reaches."""

    def __init__(self, link: Link, **options):
        super().__init__(None, None, **options)
        self._wants_routes = self._wants_topics = True
        self._link = link
        self._publishers: dict[str, object] = {}
        self._blocks: dict[bytes, bytes] = {}
        self._numbers: dict[str, int] = {}

    def _route_key(self, channel):
        key = super()._route_key(channel)
        if key is None or self._link.prefix == _keys.DEFAULT_PREFIX:
            return key
        return self._link.prefix + key[len(_keys.DEFAULT_PREFIX) :]

    def _write_routes(self, samples: list) -> None:
        for key, payload, attachment in samples:
            self._publisher(key).put(payload, attachment=self._marked(attachment))
            self.report.envelopes += 1
        samples.clear()

    def _marked(self, attachment: bytes) -> bytes:
        (length,) = _U32.unpack_from(attachment, 46)
        block = attachment[_BLOCK_AT : _BLOCK_AT + length]
        marked = self._blocks.get(block)
        if marked is None:
            recorder, producer, taints = _wire.parse_block(block)
            marked = self._blocks[block] = _wire.sender_block(
                self._link.link_id, producer, (*taints, (_DELIVERY, REPLAYED_TAINT, recorder))
            )
        return attachment[:46] + _U32.pack(len(marked)) + marked + attachment[_BLOCK_AT + length :]

    def _publish(self, channel, m: dict) -> None:
        topic = channel.metadata["topic"]
        key = _keys.topic_key(topic, self._link.prefix)
        number = self._numbers[key] = self._numbers.get(key, 0) + 1
        attachment = _wire.pack_topic(
            _wire.TopicRecord(
                m["offset"],
                number,
                m["event_time"],
                m["key"],
                m["pad_name"],
                json.dumps({"tarnwick.replayed": self._origin}),
                self._link.link_id,
            )
        )
        self._publisher(key).put(m["payload"], attachment=attachment)
        self.report.messages += 1

    def _publisher(self, key: str):
        publisher = self._publishers.get(key)
        if publisher is None:
            publisher = self._publishers[key] = self._link.session.declare_publisher(
                key, congestion_control=zenoh.CongestionControl.BLOCK
            )
        return publisher

    def close(self) -> None:
        for publisher in self._publishers.values():
            publisher.undeclare()
        self._publishers.clear()
        super().close()
