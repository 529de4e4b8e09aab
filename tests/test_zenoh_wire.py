"""Key expressions and the attachment layout of tarnwick.zenoh: pure functions."""

import dataclasses
import subprocess
import sys

import pytest
from conftest import make_route as route

import tarnwick as tw

zenoh = pytest.importorskip("zenoh")
from tarnwick.zenoh import _keys, _wire  # noqa: E402


def test_import_without_zenoh_names_the_extra():
    blocker = (
        "import sys\n"
        "class Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'zenoh' or name.startswith('zenoh.'):\n"
        "            raise ImportError('No module named ' + repr(name))\n"
        "sys.meta_path.insert(0, Block())\n"
        "try:\n"
        "    import tarnwick.zenoh\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", blocker], capture_output=True, text=True, timeout=60, check=True
    ).stdout
    assert "tarnwick[zenoh]" in out


TRICKY_TEXTS = [
    "a/b",
    "*",
    "**",
    "$*",
    "#x",
    "what?",
    "@local",
    " spaced ",
    "a.b.c",
    "%41",
    "Grüße",
    "tab\there",
    "%",
    "~-._",
]


@pytest.mark.parametrize("text", TRICKY_TEXTS)
def test_route_key_round_trips_any_text_in_every_field(text):
    for r in (route(owner=text), route(family=text), route(stream=text), route(schema_id=text)):
        key = _keys.route_key(r)
        assert zenoh.KeyExpr(key) is not None  # a valid, canonical key
        assert str(zenoh.KeyExpr(key)) == key
        assert "*" not in key and "$" not in key and "#" not in key and "?" not in key
        assert len(key.split("/")) == 10
        assert _keys.key_route(key) == r


def test_every_valid_combination_of_members_round_trips():
    checked = 0
    for plane in _keys._PLANES.values():
        for layer in _keys._LAYERS.values():
            for variant in _keys._VARIANTS.values():
                try:
                    r = route(plane=plane, layer=layer, variant=variant, version=4294967295)
                except ValueError:
                    continue  # a combination no route may have
                assert _keys.key_route(_keys.route_key(r)) == r
                checked += 1
    assert checked > 20


def test_routes_sharing_a_display_text_get_different_keys():
    a = route(owner="a.b", family="c")
    b = route(owner="a", family="b.c")
    assert a.display() == b.display()
    assert _keys.route_key(a) != _keys.route_key(b)
    assert _keys.key_route(_keys.route_key(b)) == b
    # Schema ids never show in the display text.
    c, d = route(schema_id="one"), route(schema_id="two")
    assert c.display() == d.display() and _keys.route_key(c) != _keys.route_key(d)


def test_empty_text_chunk_is_unambiguous():
    assert _keys.encode_chunk("") == "%"
    assert _keys.decode_chunk("%") == ""
    assert _keys.decode_chunk(_keys.encode_chunk("%")) == "%"


@pytest.mark.parametrize(
    "key",
    [
        "tw/route/read/raw/imu/accel/x/payload/s/v0",  # version 0
        "tw/route/read/raw/imu/accel/x/payload/s/v01",  # not canonical
        "tw/route/read/raw/imu/accel/x/payload/s/v4294967296",
        "tw/route/read/raw/imu/accel/x/payload/s/1",
        "tw/route/read/raw/imu/accel/x/bogus/s/v1",  # unknown variant
        "tw/route/space/raw/imu/accel/x/payload/s/v1",  # unknown plane
        "tw/route/read/raw/imu/accel/x/payload/v1",  # a chunk short
        "tw/route/read/raw/imu/accel/x/y/payload/s/v1",  # a chunk long
        "tw/route/read/raw/im%2fu/accel/x/payload/s/v1",  # lower-case escape
        "tw/route/read/raw/im%2/accel/x/payload/s/v1",  # broken escape
        "tw/route/read/raw/%FF/accel/x/payload/s/v1",  # not UTF-8
        "tw/route/read/raw/a b/accel/x/payload/s/v1",  # unencoded text
        "tw/route/read/raw/%20%20/accel/x/payload/s/v1",  # blank owner: no valid route
        "tw/route/write/raw/imu/accel/x/payload/s/v1",  # an invalid combination
        "other/route/read/raw/imu/accel/x/payload/s/v1",
        "tw/topic/x",
    ],
)
def test_keys_that_name_no_valid_route_are_refused(key):
    with pytest.raises(ValueError):
        _keys.key_route(key)


@pytest.mark.parametrize("topic", ["t", "a/b", "*x", "Grüße", " t "])
def test_topic_key_round_trips(topic):
    key = _keys.topic_key(topic)
    assert _keys.key_topic(key) == topic
    assert str(zenoh.KeyExpr(key)) == key


def test_wildcard_topic_is_the_pattern_of_every_topic():
    pattern = zenoh.KeyExpr(_keys.topic_key("*"))
    assert pattern.intersects(zenoh.KeyExpr(_keys.topic_key("a/b")))
    assert not pattern.intersects(zenoh.KeyExpr(_keys.route_key(route())))


@pytest.mark.parametrize("topic", ["", "  "])
def test_blank_topics_are_refused(topic):
    with pytest.raises(ValueError, match="pubsub topic must be a non-empty string"):
        _keys.topic_key(topic)


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda: _keys.topic_key(5), TypeError, "topic must be a str, not int"),
        (
            lambda: _keys.key_topic("tw/topic/a/b"),
            ValueError,
            "key 'tw/topic/a/b' is not a topic key under 'tw'",
        ),
        (
            lambda: _keys.key_topic("other/topic/a"),
            ValueError,
            "key 'other/topic/a' is not a topic key under 'tw'",
        ),
        (
            lambda: _keys.key_topic("tw/topic/%20"),
            ValueError,
            "key 'tw/topic/%20' names a blank topic",
        ),
        (
            lambda: _keys.key_topic("tw/topic/%41"),
            ValueError,
            "key chunk '%41' is not in canonical percent-encoding",
        ),
        (lambda: _keys.check_prefix(5), TypeError, "prefix must be a str"),
    ],
)
def test_malformed_topic_keys_and_prefixes_are_refused(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_a_prefix_that_is_no_key_is_refused_with_the_reason():
    with pytest.raises(ValueError) as info:
        _keys.check_prefix("a//b")
    assert str(info.value).startswith("invalid key prefix 'a//b': ")
    assert "empty chunks" in str(info.value)


def test_route_pattern_matches_exactly_the_routes_with_those_fields():
    pattern = zenoh.KeyExpr(_keys.route_pattern(owner="a/b", variant=tw.Variant.Payload))
    assert pattern.intersects(zenoh.KeyExpr(_keys.route_key(route(owner="a/b"))))
    assert not pattern.intersects(zenoh.KeyExpr(_keys.route_key(route(owner="a"))))
    assert not pattern.intersects(
        zenoh.KeyExpr(_keys.route_key(route(owner="a/b", variant=tw.Variant.Event)))
    )


@pytest.mark.parametrize(
    "pattern",
    [
        "tw/**",
        "tw/route/**",
        "tw/**/v1",
        "tw/route/read/*/*/*/*/*/*/*",
        "tw/route/read/raw/a/b/c/payload/s/v1",
    ],
)
def test_route_patterns_that_can_match_routes_are_accepted(pattern):
    assert str(_keys.check_route_pattern(pattern)) == pattern


@pytest.mark.parametrize(
    "pattern",
    [
        "tw/route/read/#",
        "tw/route/**/**",
        "tw/route//x",
        "other/**",
        "tw/topic/*",
        "tw/route/read/raw/a/b/c/d/e/f/g",
        "tw/route/read",
        7,
    ],
)
def test_invalid_route_patterns_are_refused(pattern):
    with pytest.raises((ValueError, TypeError)):
        _keys.check_route_pattern(pattern)


ROUTE_RECORD = _wire.RouteRecord(
    seq=2**64 - 1,
    control_epoch=0,
    producer_kind=9,
    source_time_ms=1,
    ingest_time_ms=2,
    skipped=3,
    link_id="link-é",
    producer_id="prod",
    payload_id="read.raw.x:0001",
    taints=((6, "COHERENCE_WRITE_PENDING", "o"), (2, "NET_CROSSED", "L")),
    incarnation=2**64 - 2,
    guards=((None, 8), (2**64 - 1, 0)),
    seal=0x5EA1,
)
ROUTE_RECORD_V1 = dataclasses.replace(ROUTE_RECORD, incarnation=0, guards=(), seal=0)
TOPIC_RECORD = _wire.TopicRecord(
    offset=5,
    number=1,
    event_time=-7,
    key="k",
    pad_name="",
    attributes_json="{}",
    link_id="L",
    incarnation=9,
    seal=2**64 - 1,
)
TOPIC_RECORD_V1 = dataclasses.replace(TOPIC_RECORD, incarnation=0, seal=0)


@pytest.mark.parametrize(
    "record,version",
    [
        (ROUTE_RECORD, 2),
        (ROUTE_RECORD_V1, 1),
        (_wire.RouteRecord(1, None, 0, 0, 0, 0, "L", "p", "", ()), 2),
        (_wire.RouteRecord(1, None, 0, 0, 0, 0, "L", "p", "", ()), 1),
    ],
)
def test_route_record_round_trips(record, version):
    assert _wire.unpack_route(_wire.pack_route(record, version)) == record


@pytest.mark.parametrize(
    "record,version",
    [
        (TOPIC_RECORD, 2),
        (TOPIC_RECORD_V1, 1),
        (_wire.TopicRecord(0, 2**64 - 1, None, None, None, '{"a": 1}', "L"), 1),
    ],
)
def test_topic_record_round_trips(record, version):
    assert _wire.unpack_topic(_wire.pack_topic(record, version)) == record


@pytest.mark.parametrize(
    "pack,record",
    [
        (_wire.pack_route, dataclasses.replace(ROUTE_RECORD_V1, incarnation=1)),
        (_wire.pack_route, dataclasses.replace(ROUTE_RECORD_V1, guards=((None, 1),))),
        (_wire.pack_route, dataclasses.replace(ROUTE_RECORD_V1, seal=1)),
        (_wire.pack_topic, TOPIC_RECORD),
    ],
)
def test_version_1_cannot_carry_what_only_version_2_has(pack, record):
    with pytest.raises(ValueError, match="layout version 1 carries no incarnation"):
        pack(record, 1)


@pytest.mark.parametrize("version,fixed", [(1, 50), (2, 66)])
def test_fixed_part_of_the_route_layout_is_where_the_readme_says(version, fixed):
    record = ROUTE_RECORD if version == 2 else ROUTE_RECORD_V1
    data = _wire.pack_route(record, version)
    assert data[:4] == b"TW" + bytes([version, 1])
    assert int.from_bytes(data[4:12], "little") == 2**64 - 1
    assert data[20] == 1 and data[21] == 9  # epoch present, producer kind
    assert int.from_bytes(data[38:46], "little") == 3  # skipped, where both versions keep it
    if version == 2:
        assert int.from_bytes(data[46:54], "little") == 2**64 - 2  # incarnation
        assert int.from_bytes(data[54:62], "little") == 0x5EA1  # seal
    block = _wire.sender_block("link-é", "prod", ROUTE_RECORD.taints)
    assert int.from_bytes(data[fixed - 4 : fixed], "little") == len(block)
    assert data[fixed : fixed + len(block)] == block
    assert int.from_bytes(data[fixed : fixed + 2], "little") == len("link-é".encode())
    rest = data[fixed + len(block) :]
    if version == 2:
        # Two guards: one that never expires, then one that does.
        assert rest[:2] == b"\x02\x00" and len(rest) == 2 + 2 * 17 + 4 + 15
        assert rest[2] == 0 and int.from_bytes(rest[11:19], "little") == 8
        assert rest[19] == 1 and int.from_bytes(rest[20:28], "little") == 2**64 - 1
    assert data.endswith(b"\x0f\x00\x00\x00read.raw.x:0001")  # the payload id, last
    assert _wire.route_stream(data) == ("link-é", record.incarnation, 2**64 - 1)


def test_fixed_part_of_the_topic_layout_is_where_the_readme_says():
    v2, v1 = _wire.pack_topic(TOPIC_RECORD), _wire.pack_topic(TOPIC_RECORD_V1, 1)
    assert v2[:4] == b"TW\x02\x02" and v1[:4] == b"TW\x01\x02"
    assert v2[:2] + b"\x01" + v2[3:29] == v1[:29]  # the same but for the version
    assert int.from_bytes(v2[29:37], "little") == 9  # incarnation
    assert int.from_bytes(v2[37:45], "little") == 2**64 - 1  # seal
    assert v2[45:] == v1[29:]


def test_every_truncation_is_refused_as_truncated():
    for unpack, data in (
        (_wire.unpack_route, _wire.pack_route(ROUTE_RECORD)),
        (_wire.unpack_route, _wire.pack_route(ROUTE_RECORD_V1, 1)),
        (_wire.unpack_topic, _wire.pack_topic(TOPIC_RECORD)),
        (_wire.unpack_topic, _wire.pack_topic(TOPIC_RECORD_V1, 1)),
    ):
        for cut in range(len(data)):
            with pytest.raises(_wire.AttachmentError) as caught:
                unpack(data[:cut])
            assert caught.value.reason == "truncated", cut


def test_malformed_attachments_are_refused_with_their_reason():
    good = _wire.pack_route(ROUTE_RECORD)
    cases = [
        (None, "missing"),
        (b"XX" + good[2:], "malformed"),
        (good[:2] + b"\x04" + good[3:], "unknown_version"),
        (good[:2] + b"\x03" + good[3:], "malformed"),  # a batch's version, a record's kind
        (good[:2] + b"\x00" + good[3:], "unknown_version"),
        (good[:3] + b"\x09" + good[4:], "malformed"),  # unknown record kind
        (good[:20] + b"\x02" + good[21:], "malformed"),  # unknown flag
        (good[:62] + b"\x00\x00\x01\x00" + good[66:], "truncated"),  # block too long
        (good[:21] + b"\x0a" + good[22:], "malformed"),  # producer kind 10
        (good + b"\x00", "malformed"),  # trailing byte
        (_wire.pack_topic(TOPIC_RECORD), "malformed"),  # a topic record on a route
    ]
    for data, reason in cases:
        with pytest.raises(_wire.AttachmentError) as caught:
            _wire.unpack_route(data)
        assert caught.value.reason == reason, (data, reason)


def with_byte(data, at, value):
    return data[:at] + bytes([value]) + data[at + 1 :]


@pytest.mark.parametrize(
    "unpack,data,message",
    [
        # A record whose lengths all add up still has its payload id checked.
        (
            _wire.unpack_route,
            _wire.pack_route(ROUTE_RECORD)[:-1] + b"\xff",
            "attachment text is not UTF-8",
        ),
        (
            _wire.unpack_topic,
            _wire.pack_route(ROUTE_RECORD),
            "attachment is not a topic message record",
        ),
        (
            _wire.unpack_topic,
            with_byte(_wire.pack_topic(TOPIC_RECORD), 20, 0x08),
            "attachment flags 0x8 are unknown",
        ),
        (
            _wire.parse_block,
            _wire.sender_block("L", "p", ()) + b"\x00",
            "attachment sender block has trailing bytes",
        ),
        (
            _wire.unpack_route,
            with_byte(
                _wire.pack_route(
                    _wire.RouteRecord(1, None, 0, 0, 0, 0, "L", "p", "i", (), 7, ((None, 1),))
                ),
                66 + len(_wire.sender_block("L", "p", ())) + 2,
                2,
            ),
            "attachment guard flags 0x2 are unknown",
        ),
    ],
)
def test_malformed_records_name_their_fault(unpack, data, message):
    with pytest.raises(_wire.AttachmentError) as caught:
        unpack(data)
    assert caught.value.reason == "malformed"
    assert str(caught.value) == message


def test_bad_taint_domain_and_bad_utf8_are_malformed():
    bad_domain = _wire.pack_route(
        _wire.RouteRecord(1, None, 0, 0, 0, 0, "L", "p", "id", ((7, "v", "o"),))
    )
    bad_text = bytearray(
        _wire.pack_route(_wire.RouteRecord(1, None, 0, 0, 0, 0, "L", "p", "i", ()))
    )
    bad_text[68] = 0xFF  # the link id's only byte
    for data in (bad_domain, bytes(bad_text)):
        with pytest.raises(_wire.AttachmentError) as caught:
            _wire.unpack_route(data)
        assert caught.value.reason == "malformed"


# ---- the graph's own packer and reader, against the layout above ----------------------

LINK = "sender-é"


def stored_envelopes():
    """A graph whose log holds one envelope of each kind a route can store."""
    g = tw.Graph()
    g._export_log(64)
    request = route(
        stream="cmd", plane=tw.Plane.Write, layer=tw.Layer.Logical, variant=tw.Variant.Request
    )
    copy = route(
        stream="copy", plane=tw.Plane.Write, layer=tw.Layer.Logical, variant=tw.Variant.Desired
    )
    g.register_materialize_bytes(request, copy)
    g.emit(route(), b"plain")
    g.emit(route(stream="epoch"), b"e", tw.ProducerRef("imu-7", tw.ProducerKind.Device), 2**63)
    g.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(
        request, b"go", control_epoch=3
    )
    g.install(tw.ControlLoop("loop", [], request))
    g.tick_control_loop("loop")
    g._write_imported(
        route(stream="in"),
        b"",
        tw.ProducerRef("far", tw.ProducerKind.Bridge),
        None,
        [tw.TaintMark(tw.TaintDomain.Trust, "UNTRUSTED", "peer")],
    )
    g.emit(route(stream="blink", layer=tw.Layer.Ephemeral), b"b")
    # An imported mark equal to one the route's own write carries is kept once.
    inbound = route(stream="in-epoch")
    g._write_imported(
        inbound,
        b"x",
        tw.ProducerRef("far", tw.ProducerKind.Bridge),
        5,
        [
            tw.TaintMark(tw.TaintDomain.Scheduling, "SCHED_READY", inbound.display()),
            tw.TaintMark(tw.TaintDomain.Trust, "UNTRUSTED", "peer"),
        ],
    )
    return g


def test_the_graph_packs_each_envelope_as_the_layout_describes():
    g = stored_envelopes()
    _, _, records = g._exported_since(0, 64)
    _, lost, undecided, runs = g._export_batch(
        0, 64, bytes([2]) * 8, LINK, "NET_CROSSED", 77, 2**64 - 3
    )
    packed = [
        (route_id, payload, attachment)
        for route_id, payloads, attachments in runs
        for payload, attachment in zip(payloads, attachments, strict=True)
    ]
    assert (lost, undecided, len(packed)) == (0, None, len(records)) and len(records) >= 6
    # The tick's guard is carried: the one stored envelope that has one.
    assert sum(_wire.unpack_route(a).guards != () for _, _, a in packed) == 1
    for r, (route_id, payload, attachment) in zip(records, packed, strict=True):
        (rid, seq, epoch, producer, kind, taints, source_ms, ingest_ms, payload_id, body) = r
        assert (route_id, payload) == (rid, body)
        r = g._exported_route(rid)
        stored = [
            e
            for e in [*g.replay(r), g.latest(r)]
            if (e.seq_source, e.producer.producer_id) == (seq, producer)
        ]
        guards = tuple(stored[0]._fields()[7])
        assert attachment == _wire.pack_route(
            _wire.RouteRecord(
                seq,
                epoch,
                kind,
                source_ms,
                ingest_ms,
                0,
                LINK,
                producer,
                payload_id,
                taints,
                77,
                guards,
                2**64 - 3,
            )
        )


def test_skipped_is_patched_where_the_layout_keeps_it():
    data = _wire.pack_route(ROUTE_RECORD)
    assert _wire.unpack_route(_wire.with_skipped(data, 2**64 - 1)) == dataclasses.replace(
        ROUTE_RECORD, skipped=2**64 - 1
    )


def refusal(data):
    """What the graph's reader says of one attachment: (reason, message), or
    None when it takes it."""
    g = tw.Graph()
    r = route()
    key = _keys.route_key(r)
    _, imported, _, _, refusals = g._import_batch(
        [(key, b"p", data)], 0, {key: r}, {}, "NET_CROSSED"
    )
    assert imported + len(refusals) == 1
    return refusals[0][0::2] if refusals else None


def python_refusal(data):
    try:
        record = _wire.unpack_route(data)
        tw.ProducerRef(record.producer_id, tw.ProducerKind.Device)
        for _, value_id, origin_id in record.taints:
            tw.TaintMark(tw.TaintDomain.Time, value_id, origin_id)
    except _wire.AttachmentError as e:
        return "bad_" + e.reason, str(e)
    except ValueError as e:
        return "bad_malformed", str(e)
    return None


def bad_attachments():
    good = _wire.pack_route(ROUTE_RECORD)
    good_v1 = _wire.pack_route(ROUTE_RECORD_V1, 1)
    plain = _wire.pack_route(_wire.RouteRecord(1, None, 0, 0, 0, 0, "L", "p", "i", ()))
    cases = [
        None,
        b"",
        b"XX" + good[2:],
        good[:2] + b"\x03" + good[3:],
        good[:2] + b"\x01" + good[3:],  # a version 2 record read as version 1
        good_v1[:2] + b"\x02" + good_v1[3:],  # and the other way round
        good[:3] + b"\x09" + good[4:],
        good[:3] + b"\x02" + good[4:],
        good[:20] + b"\x06" + good[21:],
        good[:62] + b"\x00\x00\x01\x00" + good[66:],
        good_v1[:46] + b"\x00\x00\x01\x00" + good_v1[50:],
        good_v1 + b"\x00",
        good[:21] + b"\x0a" + good[22:],
        good + b"\x00",
        _wire.pack_topic(TOPIC_RECORD),
        _wire.pack_route(_wire.RouteRecord(1, None, 0, 0, 0, 0, "L", "p", "i", ((7, "v", "o"),))),
        _wire.pack_route(_wire.RouteRecord(1, None, 0, 0, 0, 0, "L", " ", "i", ())),
        _wire.pack_route(_wire.RouteRecord(1, None, 0, 0, 0, 0, "L", "p", "i", ((1, "v", "\t"),))),
        _wire.pack_route(_wire.RouteRecord(1, None, 0, 0, 0, 0, "L", "p", "i", ((1, "", "o"),))),
        plain[:68] + b"\xff" + plain[69:],  # link id not UTF-8
        plain[:-1] + b"\xc3",  # payload id cut inside a letter
        plain[:-1] + b"\xed",  # a lone lead byte
    ]
    # A sender block with a byte too many, its length saying so.
    block = _wire.sender_block("L", "p", ())
    cases.append(
        plain[:62]
        + (len(block) + 1).to_bytes(4, "little")
        + block
        + b"\x00"
        + plain[66 + len(block) :]
    )
    for text in (
        "\ud800".encode("utf-8", "surrogatepass"),
        b"\xc0\xaf",
        b"\xf4\x90\x80\x80",
        "é".encode(),
    ):
        cases.append(
            _wire.pack_route(_wire.RouteRecord(1, None, 0, 0, 0, 0, "L", "p", "", ()))[:-4]
            + len(text).to_bytes(4, "little")
            + text
        )
    # A guard with an unknown flag, and guards counted past the record's end.
    guarded = _wire.pack_route(
        _wire.RouteRecord(1, None, 0, 0, 0, 0, "L", "p", "i", (), 5, ((None, 3),))
    )
    at = 66 + len(block)
    cases.append(guarded[: at + 2] + b"\x04" + guarded[at + 3 :])
    cases.append(guarded[:at] + b"\x09\x00" + guarded[at + 2 :])
    cases += [good[:cut] for cut in range(len(good))]
    cases += [good_v1[:cut] for cut in range(len(good_v1))]
    return cases


def test_the_graph_refuses_exactly_what_the_layout_reader_refuses_with_its_message():
    cases = bad_attachments()
    for data in cases:
        assert refusal(data) == python_refusal(data), data
    assert sum(python_refusal(d) is None for d in cases) == 1  # the well-formed "é"


# ---- batches: a route's envelopes that waited together, as one sample ----------------


def samples_of(g, count=256):
    """(route id, envelopes, payload, attachment) per sample a link would put."""
    _, _, _, routes, counts, payloads, attachments, _ = g._export_samples(
        0, count, bytes([2]) * 16, LINK, "NET_CROSSED", 77, 9
    )
    ids, counts = memoryview(routes).cast("I"), memoryview(counts).cast("I")
    return list(zip(ids, counts, payloads, attachments, strict=True))


def envelopes_of(count, payload, attachment):
    if payload is None:
        return [None] * count
    if count == 1:
        return [(payload, attachment)]
    return _wire.unpack_batch(payload, attachment)


def test_a_routes_waiting_envelopes_go_as_one_sample_split_where_it_must():
    g = tw.Graph()
    g._export_log(256)
    a, b = route(stream="a"), route(stream="b")
    crossed = [tw.TaintMark(tw.TaintDomain.Delivery, "NET_CROSSED", "peer")]
    far = tw.ProducerRef("far", tw.ProducerKind.Device)
    large = b"L" * (64 * 1024 + 1)
    for r, payload in ((a, b"1"), (b, b"2"), (a, b""), (a, large), (a, b"4"), (a, b"5")):
        g.emit(r, payload)
    g._write_imported(a, b"6", far, None, crossed)
    g._write_imported(a, b"7", far, None, crossed)
    g.emit(a, b"8")
    g.emit(b, b"9")
    for _ in range(20):  # past what one batch carries
        g.emit(b, b"m" * 60 * 1024)
    _, _, _, runs = g._export_batch(0, 256, bytes([2]) * 16, LINK, "NET_CROSSED", 77, 9)
    alone = {}
    for rid, payloads, attachments in runs:
        if payloads is None:
            alone.setdefault(rid, []).extend([None] * attachments)
        else:
            alone.setdefault(rid, []).extend(zip(payloads, attachments, strict=True))
    samples = samples_of(g)
    together = {}
    for rid, count, payload, attachment in samples:
        together.setdefault(rid, []).extend(envelopes_of(count, payload, attachment))
    # Each route's envelopes, records byte for byte, in its order; a lone
    # envelope is its own record.
    assert together == alone
    shape = [
        (rid, count, None if p is None else _wire.is_batch(att)) for rid, count, p, att in samples
    ]
    assert shape == [
        (0, 2, True),  # "1", "": waited together
        (0, 1, False),  # too large to wait with others
        (0, 2, True),
        (0, 2, None),  # crossed from elsewhere: counted, not sent
        (0, 1, False),
        (1, 19, True),  # "2", "9" and what fits in 1 MiB
        (1, 3, True),
    ]
    assert all(len(p) <= 1 << 20 for _, n, p, _ in samples if n > 1 and p is not None)


def imported_state(g, routes):
    return {
        key: [
            (
                e.seq_source,
                g.payload_by_id(e.payload_id),
                e.producer.producer_id,
                e.producer.kind,
                e.control_epoch,
                [(t.domain, t.value_id, t.origin_id) for t in e.taints],
                e._fields()[7],
            )
            for e in [*g.replay(r), g.latest(r)]
            if e is not None
        ]
        for key, r in routes.items()
    }


def test_a_batch_is_taken_envelope_by_envelope_as_if_each_had_come_alone():
    source = stored_envelopes()
    loud = route(stream="loud")
    for i in range(5):
        source.emit(loud, b"%d" % i, tw.ProducerRef("dev", tw.ProducerKind.Device), i)
    samples = samples_of(source)
    assert any(n > 1 for _, n, _, _ in samples)
    routes = {_keys.route_key(source._exported_route(rid)): rid for rid, *_ in samples}
    routes = {key: source._exported_route(rid) for key, rid in routes.items()}
    key_of = {rid: _keys.route_key(source._exported_route(rid)) for rid, *_ in samples}
    batched = [(key_of[rid], p, a) for rid, _, p, a in samples if p is not None]
    alone = [
        (key_of[rid], p, a)
        for rid, n, payload, attachment in samples
        for p, a in envelopes_of(n, payload, attachment)
    ]
    results = []
    for arriving in (batched + batched, alone + alone):  # then each once more
        g = tw.Graph()
        results.append(
            (g._import_batch(arriving, 0, routes, {}, "NET_CROSSED"), imported_state(g, routes))
        )
    assert results[0] == results[1]
    (_, imported, duplicates, gaps, refusals), _ = results[0]
    # The second time round, every envelope is a duplicate.
    assert imported + duplicates == 2 * len(alone) and duplicates >= len(alone)
    assert (gaps, refusals) == (0, [])


def batch_refusal(payload, data):
    """What the graph says of one batch sample: (reason, message) or None,
    and how many envelopes it took."""
    g = tw.Graph()
    r = route()
    key = _keys.route_key(r)
    _, imported, _, _, refusals = g._import_batch([(key, payload, data)], 0, {key: r}, {}, "X")
    return (refusals[0][0::2] if refusals else None), imported


def python_batch_refusal(payload, data):
    try:
        _wire.unpack_batch(payload, data)
    except _wire.AttachmentError as e:
        return "bad_" + e.reason, str(e)
    return None


def entry(payload_size, record):
    return (payload_size).to_bytes(4, "little") + len(record).to_bytes(4, "little") + record


def head(count, kind=3):
    return b"TW\x03" + bytes([kind]) + count.to_bytes(4, "little")


ONE = _wire.pack_route(dataclasses.replace(ROUTE_RECORD, seq=1))
TWO = _wire.pack_route(dataclasses.replace(ROUTE_RECORD, seq=2))


@pytest.mark.parametrize(
    "payload, data, reason",
    [
        (b"", head(0), "bad_malformed"),
        (b"ab", head(1) + entry(2, ONE), "bad_malformed"),
        (b"abcd", head(3) + entry(2, ONE) + entry(2, TWO), "bad_truncated"),
        (b"abcd", head(2) + entry(2, ONE) + entry(1, TWO), "bad_malformed"),  # short
        (b"abcd", head(2) + entry(2, ONE) + entry(3, TWO), "bad_malformed"),  # long
        (b"abcd", head(2) + entry(2, ONE) + entry(2, TWO)[:-1], "bad_truncated"),
        (b"abcd", head(2) + entry(2, ONE) + entry(2, TWO) + b"\x00", "bad_malformed"),
        (
            b"abcd",
            head(2) + entry(2, ONE) + entry(2, _wire.pack_route(ROUTE_RECORD_V1, 1)),
            "bad_malformed",
        ),
        (
            b"abcd",
            head(2) + entry(2, ONE) + entry(2, _wire.pack_topic(TOPIC_RECORD)),
            "bad_malformed",
        ),
        (b"abcd", head(2) + entry(2, head(2) + entry(1, ONE)) + entry(2, TWO), "bad_malformed"),
        (b"abcd", head(2, kind=1) + entry(2, ONE) + entry(2, TWO), "bad_malformed"),
        (b"abcd", head(2)[:7], "bad_truncated"),
    ],
)
def test_a_batch_whose_lengths_or_records_do_not_fit_is_refused_whole(payload, data, reason):
    refused, imported = batch_refusal(payload, data)
    assert imported == 0 and refused[0] == reason
    assert refused == python_batch_refusal(payload, data)


def test_a_batch_entry_that_is_bad_alone_or_names_another_link_is_refused_alone():
    bad_kind = TWO[:21] + b"\x0a" + TWO[22:]
    other = _wire.pack_route(dataclasses.replace(ROUTE_RECORD, seq=3, link_id="other"))
    payload, data = _wire.pack_batch([(b"1", ONE), (b"2", bad_kind), (b"3", other)])
    g = tw.Graph()
    r = route()
    key = _keys.route_key(r)
    _, imported, _, _, refusals = g._import_batch([(key, payload, data)], 0, {key: r}, {}, "X")
    assert imported == 1 and g.payload_by_id(g.latest(r).payload_id) == b"1"
    with pytest.raises(_wire.AttachmentError) as e:
        _wire.unpack_route(bad_kind)
    assert refusals == [
        ("bad_malformed", key, str(e.value)),
        (
            "bad_sender",
            key,
            "batch entry 2 names link 'other', not the sender of the batch's first entry",
        ),
    ]


def test_a_batch_names_its_stream_and_takes_a_skip_count_by_its_first_envelope():
    payload, data = _wire.pack_batch([(b"1", ONE), (b"2", TWO)])
    assert _wire.route_stream(data) == (ROUTE_RECORD.link_id, ROUTE_RECORD.incarnation, 1)
    first, second = _wire.unpack_batch(payload, _wire.with_skipped(data, 5))
    assert (first[0], _wire.unpack_route(first[1]).skipped, second) == (b"1", 5, (b"2", TWO))
    with pytest.raises(ValueError, match="at least 2"):
        _wire.pack_batch([(b"1", ONE)])
