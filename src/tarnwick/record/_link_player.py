"""Playing a recording to other processes through a link's session.

Each envelope goes out as the link would send it, its attachment's sender
block naming the playing link and carrying, after the envelope's own
taints, the Delivery taint "REPLAYED" whose origin is the recorder that
recorded it: the importing link adds its "NET_CROSSED" after it, and no
link or recorder takes the envelope for live. A topic message goes out
with ``{"tarnwick.replayed": recorder or file}`` as its attributes.
"""

from __future__ import annotations

import dataclasses
import functools
import json

import zenoh

from tarnwick.record import _schemas
from tarnwick.record._replay import REPLAYED_TAINT, Player
from tarnwick.zenoh import Link, _keys, _wire

_DELIVERY = _schemas.DOMAIN_NAMES.index("delivery")


class LinkPlayer(Player):
    """A `Player` whose target is the other processes a `Link` reaches."""

    def __init__(self, link: Link, **options):
        super().__init__(None, None, **options)
        self._wants_routes = self._wants_topics = True
        self._link = link
        self._publishers: dict[str, tuple] = {}
        self._numbers: dict[str, int] = {}

    def _route_key(self, channel):
        key = super()._route_key(channel)
        if key is None or self._link.prefix == _keys.DEFAULT_PREFIX:
            return key
        return self._link.prefix + key[len(_keys.DEFAULT_PREFIX) :]

    def _write_routes(self, samples: list) -> None:
        for key, payload, attachment in samples:
            self._put(key)(payload, attachment=self._marked(attachment))
            self.report.envelopes += 1
        samples.clear()

    def _marked(self, attachment: bytes) -> bytes:
        """The recorded attachment as this link sends it: its own name,
        incarnation and seal, and the replay mark after the taints."""
        r = _wire.unpack_route(attachment)
        link = self._link
        return _wire.pack_route(
            dataclasses.replace(
                r,
                link_id=link.link_id,
                taints=(*r.taints, (_DELIVERY, REPLAYED_TAINT, r.link_id)),
                incarnation=link._incarnation,
                seal=link._seal,
            )
        )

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
                self._link._incarnation,
                self._link._seal,
            )
        )
        self._put(key)(m["payload"], attachment=attachment)
        self.report.messages += 1

    def _put(self, key: str):
        """The put of `key`'s publisher, naming this link's session as a
        link's own puts do: importers take nothing else in its name."""
        known = self._publishers.get(key)
        if known is None:
            publisher = self._link.session.declare_publisher(
                key, congestion_control=zenoh.CongestionControl.BLOCK
            )
            put = functools.partial(publisher.put, source_info=zenoh.SourceInfo(publisher.id, 0))
            known = self._publishers[key] = (publisher, put)
        return known[1]

    def close(self) -> None:
        for publisher, _ in self._publishers.values():
            publisher.undeclare()
        self._publishers.clear()
        super().close()
