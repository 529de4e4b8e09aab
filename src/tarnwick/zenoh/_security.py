"""Who may reach a link, and the checks it makes with what Zenoh proved.

Encryption and authentication are Zenoh's own: TLS endpoints (``tls/...``)
with a CA, a certificate and a key, mutual by default, and optionally user
names and passwords. A peer's identity is its certificate's common name, or
its user name. With permissions (`_permissions`), Zenoh's access control
makes the name in a query's key, and the identity a link id was declared
under, facts the link can trust; the link then checks them itself, so that
what an identity may not do is refused loudly (a counted, logged refusal;
an error reply of kind PermissionError) instead of vanishing in Zenoh.
"""

from __future__ import annotations

import ipaddress
import json
import os
from itertools import repeat
from operator import eq, getitem, itemgetter

import zenoh

from tarnwick.zenoh import _keys, _wire
from tarnwick.zenoh._permissions import CALLER_CHUNK, access_control, compile_permissions

# How long a link waits for the identity of a link id it has not heard of.
IDENTITY_LOOKUP_S = 0.5
_CACHE_LIMIT = 4096
# Where a route attachment of layout 1 holds the length of its link id.
# Where the sender block starts, by layout version.
_LINK_AT = {
    b"TW\x01": _wire._ROUTE_FIXED_V1.size,
    b"TW\x02": _wire._ROUTE_FIXED.size,
    # A batch's first record names the link; the graph refuses any other.
    b"TW\x03": _wire.BATCH_FIRST_RECORD_AT + _wire._ROUTE_FIXED.size,
}
_MAGIC = slice(0, 3)
_SEVERAL_ROUTES = "a sample of several routes is not taken while permissions are in force"
_KEY, _ATTACHMENT = itemgetter(0), itemgetter(2)

OPEN_LISTENER_WARNING = (
    "link listens on plain TCP at {endpoints}: anyone who reaches it may write and query"
)


def _all_hold(attachments: list, part: slice, value: bytes) -> bool:
    """Whether `part` of every attachment is `value`, compared without a
    Python call a sample."""
    return all(map(eq, map(getitem, attachments, repeat(part)), repeat(value)))


# ---- files and identities -----------------------------------------------------


def _read(path, what: str) -> str:
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"{what} must be a path, not {type(path).__name__}")
    path = os.fspath(path)
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        raise FileNotFoundError(f"{what} {path!r} does not exist") from None
    except IsADirectoryError:
        raise IsADirectoryError(f"{what} {path!r} is a directory, not a file") from None
    except PermissionError:
        raise PermissionError(f"{what} {path!r} cannot be read: permission denied") from None
    except UnicodeDecodeError:
        raise ValueError(f"{what} {path!r} is not a PEM or text file") from None


def _pem(path, what: str, marker: str) -> str:
    text = _read(path, what)
    if f"-----BEGIN {marker}" not in text and not (
        marker == "PRIVATE KEY" and "PRIVATE KEY-----" in text
    ):
        raise ValueError(f"{what} {os.fspath(path)!r} holds no PEM {marker.lower()}")
    return os.path.abspath(os.fspath(path))


def certificate_name(path) -> str:
    """The common name of the first certificate in a PEM file."""
    try:
        from cryptography import x509
        from cryptography.x509.oid import NameOID
    except ImportError:  # pragma: no cover - depends on the installation
        raise ImportError(
            "reading a certificate's name needs the cryptography package: "
            "install the extra tarnwick[secure]"
        ) from None
    text = _read(path, "tls_cert")
    try:
        cert = x509.load_pem_x509_certificate(text.encode())
    except ValueError:
        raise ValueError(f"tls_cert {os.fspath(path)!r} holds no PEM certificate") from None
    names = cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
    if not names or not str(names[0].value).strip():
        raise ValueError(f"tls_cert {os.fspath(path)!r} has no common name to identify it by")
    return str(names[0].value)


def _is_loopback(endpoint: str) -> bool:
    address = endpoint.split("/", 1)[1].split("#", 1)[0]
    host = address.rsplit(":", 1)[0].strip("[]")
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


# ---- one link's security --------------------------------------------------------


class Security:
    """The TLS, user and permission settings of one link, and the checks
    made with them. Everything is checked before the session opens."""

    def __init__(
        self,
        prefix: str,
        listen: list[str],
        connect: list[str],
        *,
        session_given: bool,
        tls_ca=None,
        tls_cert=None,
        tls_key=None,
        mutual_tls: bool = True,
        user: str | None = None,
        password: str | None = None,
        users_file=None,
        permissions=None,
    ):
        self.prefix = prefix
        self.rights = compile_permissions(permissions, prefix)
        uses_tls = any(e.startswith("tls/") for e in [*listen, *connect])
        given = [tls_ca, tls_cert, tls_key, user, password, users_file]
        if session_given and (any(v is not None for v in given) or self.rights is not None):
            raise ValueError(
                "TLS, user and permission settings need endpoints: a session you "
                "pass keeps its own configuration"
            )
        if not isinstance(mutual_tls, bool):
            raise TypeError("mutual_tls must be True or False")
        if (tls_cert is None) != (tls_key is None):
            raise ValueError("tls_cert and tls_key go together: give both or neither")
        if (tls_cert is not None or uses_tls) and tls_ca is None:
            raise ValueError("TLS needs tls_ca, the CA certificate file that signs the peers'")
        if tls_ca is not None and not uses_tls:
            raise ValueError(
                "tls_ca is given but no endpoint uses TLS: use tls/HOST:PORT endpoints"
            )
        if any(e.startswith("tls/") for e in listen) and tls_cert is None:
            raise ValueError("a link that listens on a tls/ endpoint needs tls_cert and tls_key")
        if mutual_tls and uses_tls and tls_cert is None:
            raise ValueError(
                "mutual TLS needs this link's own tls_cert and tls_key "
                "(or mutual_tls=False to connect without one)"
            )
        if (user is None) != (password is None):
            raise ValueError("user and password go together: give both or neither")
        for name, value in (("user", user), ("password", password)):
            if value is not None and (not isinstance(value, str) or value == ""):
                raise ValueError(f"{name} must be a non-empty text")
        self.tls = None
        if tls_ca is not None:
            self.tls = {
                "root_ca_certificate": _pem(tls_ca, "tls_ca", "CERTIFICATE"),
                "enable_mtls": mutual_tls,
            }
            if tls_cert is not None:
                cert = _pem(tls_cert, "tls_cert", "CERTIFICATE")
                key = _pem(tls_key, "tls_key", "PRIVATE KEY")
                self.tls.update(
                    listen_certificate=cert,
                    listen_private_key=key,
                    connect_certificate=cert,
                    connect_private_key=key,
                )
        self.usrpwd = None
        if user is not None or users_file is not None:
            self.usrpwd = {}
            if user is not None:
                if ":" in user:
                    raise ValueError("user must not contain ':'")
                self.usrpwd.update(user=user, password=password)
            if users_file is not None:
                self.usrpwd["dictionary_file"] = _users_file(users_file)
        self.identity = None
        if tls_cert is not None:
            self.identity = certificate_name(tls_cert)
        elif user is not None:
            self.identity = user
        if self.rights is not None and not (
            (self.tls is not None and mutual_tls) or users_file is not None
        ):
            raise ValueError(
                "permissions need peers that prove who they are: use mutual TLS "
                "(tls_ca, tls_cert, tls_key) or a users_file"
            )
        open_ = [e for e in listen if not e.startswith("tls/") and not _is_loopback(e)]
        self.open_warning = (
            OPEN_LISTENER_WARNING.format(endpoints=", ".join(open_))
            if open_ and users_file is None
            else None
        )
        self._link = None
        self._token = None
        self._ids = None
        self._identities: dict[str, str] = {}
        self._asked: set[str] = set()
        self._verdicts: dict[tuple[str, str], str | None] = {}
        # What this link's queries carry after their key, to name it.
        self.query_suffix = "" if self.identity is None else self._caller_suffix(self.identity)

    # ---- configuration ----------------------------------------------------------

    def configure(self, config: zenoh.Config) -> None:
        if self.tls is not None:
            config.insert_json5("transport/link/tls", json.dumps(self.tls))
        if self.usrpwd is not None:
            config.insert_json5("transport/auth/usrpwd", json.dumps(self.usrpwd))
        if self.rights is not None:
            config.insert_json5(
                "access_control", json.dumps(access_control(self.rights, self.prefix))
            )

    def start(self, link) -> None:
        """Declares this link's identity, and learns the other links'."""
        self._link = link
        if self.open_warning is not None:
            link.observability.record_log(
                "WARN",
                "tarnwick.zenoh",
                self.open_warning,
                attributes_json=json.dumps({"link": link.link_id}),
            )
        session = link.session
        if self.identity is not None:
            self._token = session.liveliness().declare_token(
                self._id_key(self.identity, link._link_chunk)
            )
        if self.rights is not None:
            self._ids = session.liveliness().declare_subscriber(
                f"{self.prefix}/id/**", zenoh.handlers.FifoChannel(4096), history=True
            )

    def close(self) -> None:
        for entity in (self._ids, self._token):
            if entity is not None:
                try:
                    entity.undeclare()
                except zenoh.ZError:
                    pass
        self._ids = self._token = None

    def _id_key(self, identity: str, link_chunk: str) -> str:
        return f"{self.prefix}/id/{_keys.encode_chunk(identity)}/{link_chunk}"

    @staticmethod
    def _caller_suffix(identity: str) -> str:
        return f"/{CALLER_CHUNK}/{_keys.encode_chunk(identity)}"

    # ---- imports ------------------------------------------------------------------

    @property
    def keyed_by_route(self) -> bool:
        """Whether every route's samples must go on the route's own key: a
        link that proves who it is, or grants permissions, talks with peers
        whose access control judges each key, so a sample put on a pattern
        would be dropped where rights are granted route by route."""
        return self.rights is not None or self.identity is not None or self.usrpwd is not None

    def refusal(self, key: str, link_id: str | None) -> str | None:
        """Why a sample on `key` from the link `link_id` may not be written;
        None when it may."""
        verdict = self._verdicts.get((key, link_id), 0)
        if verdict != 0:
            return verdict
        identity = None if link_id is None else self.identity_of(link_id)
        if link_id is None:
            verdict = f"a sample that names no sending link may not be put into {key}"
        elif identity is None:
            verdict = f"the link {link_id!r} declared no identity: it may not put into {key}"
        else:
            rights = self.rights.get(identity)
            if rights is not None and any(k.includes(key) for k in rights.put):
                verdict = None
            else:
                verdict = f"identity {identity!r} may not put into {key}"
        if identity is not None:
            if len(self._verdicts) >= _CACHE_LIMIT:
                self._verdicts.clear()
            self._verdicts[(key, link_id)] = verdict
        return verdict

    def admitted(self, samples: list, refuse) -> list:
        """The route samples, as (key, payload, attachment), that their
        senders may put; `refuse` is told of each other one."""
        # Rights are granted key by key: a sample of several routes is not
        # judged by the key expression it was put on (senders with
        # permissions in force never put one).
        if any(map(_wire.is_routes_batch, map(_ATTACHMENT, samples))):
            kept = []
            for sample in samples:
                if _wire.is_routes_batch(sample[2]):
                    refuse("refused_permission", sample[0], _SEVERAL_ROUTES)
                else:
                    kept.append(sample)
            samples = kept
        # A batch mostly comes from one sender on one key: when every
        # attachment is of one layout and names the link the first names, in
        # the same bytes, one verdict holds for all, found without parsing.
        if samples:
            key, first = _KEY(samples[0]), _ATTACHMENT(samples[0])
            try:
                layout = first[_MAGIC]
                link_at = _LINK_AT.get(layout)
                if link_at is not None:
                    end = link_at + 2 + first[link_at] + (first[link_at + 1] << 8)
                    named = first[link_at:end]
                    attachments = list(map(_ATTACHMENT, samples))
                    if (
                        list(map(_KEY, samples)).count(key) == len(samples)
                        and _all_hold(attachments, _MAGIC, layout)
                        and _all_hold(attachments, slice(link_at, end), named)
                    ):
                        stream = _wire.route_stream(first)
                        if stream is not None and self.refusal(key, stream[0]) is None:
                            return samples
            except (TypeError, IndexError, AttributeError):
                pass
        kept = []
        for sample in samples:
            stream = _wire.route_stream(sample[2])
            reason = self.refusal(sample[0], None if stream is None else stream[0])
            if reason is None:
                kept.append(sample)
            else:
                refuse("refused_permission", sample[0], reason)
        return kept

    def identity_of(self, link_id: str) -> str | None:
        """The identity the link `link_id` declared, as Zenoh's access control let through."""
        identity = self._identities.get(link_id)
        if identity is not None or self._ids is None:
            return identity
        self._take_ids(self._ids.try_recv)
        identity = self._identities.get(link_id)
        if identity is None and link_id not in self._asked:
            # Samples can come ahead of their sender's token: ask once.
            if len(self._asked) >= _CACHE_LIMIT:
                self._asked.clear()
            self._asked.add(link_id)
            replies = self._link.session.liveliness().get(
                f"{self.prefix}/id/*/{_keys.encode_chunk(link_id)}", timeout=IDENTITY_LOOKUP_S
            )
            self._take_ids(iter(r.ok for r in replies if r.ok is not None).__next__)
            identity = self._identities.get(link_id)
        return identity

    def _take_ids(self, receive) -> None:
        head = len(self.prefix) + len("/id/")
        while True:
            try:
                sample = receive()
            except StopIteration:
                return
            if sample is None:
                return
            chunks = str(sample.key_expr)[head:].split("/")
            try:
                identity, link_id = (_keys.decode_chunk(c) for c in chunks)
            except ValueError:
                continue
            # A link that left keeps its identity: what it sent before it
            # left may still wait behind history to be written, and is
            # judged by it. A link that comes under that id declares anew.
            if sample.kind == zenoh.SampleKind.PUT:
                if self._identities.get(link_id, identity) != identity:
                    self._verdicts = {k: v for k, v in self._verdicts.items() if k[1] != link_id}
                if len(self._identities) >= _CACHE_LIMIT and link_id not in self._identities:
                    self._identities.clear()
                self._identities[link_id] = identity
                self._asked.discard(link_id)

    # ---- queries ------------------------------------------------------------------

    def caller(self, key: str) -> tuple[str, str, str | None]:
        """A query's key split into the key it asks on, the part that names
        the caller ("" when none does) and the caller's name."""
        chunks = key[len(self.prefix) + 1 :].split("/")
        plain = 3 if len(chunks) > 2 and chunks[2] == "sql" else 4
        if len(chunks) != plain + 2 or chunks[plain] != CALLER_CHUNK:
            return key, "", None
        base, _, chunk = key.rsplit("/", 2)
        try:
            return base, key[len(base) :], _keys.decode_chunk(chunk)
        except ValueError:
            raise PermissionError(f"a query must name one caller, not {chunk!r}") from None

    def check_query(self, caller: str | None, call: str) -> None:
        """PermissionError unless `caller` may make `call` ("sql" or a graph call)."""
        if self.rights is None:
            return
        if caller is None:
            raise PermissionError(f"{call}: this link answers only callers that name themselves")
        rights = self.rights.get(caller)
        allowed = rights is not None and (rights.sql if call == "sql" else call in rights.graph)
        if not allowed:
            what = "run SQL" if call == "sql" else f"call {call}"
            raise PermissionError(f"identity {caller!r} may not {what} on this link")


def _users_file(path) -> str:
    text = _read(path, "users_file")
    for n, line in enumerate(text.splitlines(), 1):
        if line.strip() and ":" not in line:
            raise ValueError(f"users_file {os.fspath(path)!r} line {n}: expected USER:PASSWORD")
    if not text.strip():
        raise ValueError(f"users_file {os.fspath(path)!r} names no user")
    return os.path.abspath(os.fspath(path))


# ---- the command line ---------------------------------------------------------------


def add_arguments(parser, default) -> None:
    """The command line's TLS and user flags; `default(value)` gives each its default."""
    for flag, metavar, text in (
        ("--tls-ca", "FILE", "the CA certificate that signs the peers' certificates (PEM)"),
        ("--tls-cert", "FILE", "this console's certificate (PEM), for tls/ endpoints"),
        ("--tls-key", "FILE", "the key of --tls-cert (PEM)"),
        ("--user", "NAME", "a user name to authenticate with (with --password)"),
        ("--password", "TEXT", "the password of --user"),
    ):
        parser.add_argument(flag, default=default(None), metavar=metavar, help=text)
    parser.add_argument(
        "--no-mutual-tls",
        dest="mutual_tls",
        action="store_false",
        default=default(True),
        help="connect over TLS without a certificate of its own",
    )


def link_arguments(args) -> dict:
    """The Link arguments of the command line's flags."""
    return {
        "tls_ca": args.tls_ca,
        "tls_cert": args.tls_cert,
        "tls_key": args.tls_key,
        "mutual_tls": args.mutual_tls,
        "user": args.user,
        "password": args.password,
    }
