"""Makes a small certificate authority and certificates for secured links:
`python -m tarnwick.zenoh.certs DIR NAME...`.

Writes DIR/ca.pem and DIR/ca.key (made once, then reused, so peers can be
added later), and for each NAME a certificate DIR/NAME.pem whose common name
is NAME, signed by that CA, and its key DIR/NAME.key. A certificate is valid
for the hosts given with --host (default 127.0.0.1 and localhost), the
addresses its peer is reached at. Keys are written readable by their owner
only. For a deployment with its own PKI, use that instead.
"""

from __future__ import annotations

import argparse
import datetime
import ipaddress
import os
import pathlib
import sys

DEFAULT_HOSTS = ("127.0.0.1", "localhost")
DEFAULT_DAYS = 365


def _crypto():
    try:
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID
    except ImportError:  # pragma: no cover - depends on the installation
        raise ImportError(
            "making certificates needs the cryptography package: install the extra tarnwick[secure]"
        ) from None
    return x509, hashes, serialization, ec, NameOID


def _write_key(path: pathlib.Path, key) -> None:
    _, _, serialization, _, _ = _crypto()
    data = key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption(),
    )
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def _check_name(name: str) -> str:
    if not isinstance(name, str) or name.strip() == "" or "/" in name or name in ("ca", ".", ".."):
        raise ValueError(f"a certificate name must be a non-empty text without '/', not {name!r}")
    return name


def make_certificates(
    directory, names, *, hosts=DEFAULT_HOSTS, days: int = DEFAULT_DAYS
) -> dict[str, tuple[pathlib.Path, pathlib.Path]]:
    """Writes the CA (unless DIR holds one) and a certificate per name;
    returns {name: (certificate path, key path)}, "ca" included."""
    x509, hashes, serialization, ec, NameOID = _crypto()
    names = [_check_name(n) for n in names]
    sans = []
    for host in hosts:
        try:
            sans.append(x509.IPAddress(ipaddress.ip_address(host)))
        except ValueError:
            sans.append(x509.DNSName(host))
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    now = datetime.datetime.now(datetime.UTC)
    ca_pem, ca_key_path = directory / "ca.pem", directory / "ca.key"
    if ca_pem.exists() and ca_key_path.exists():
        ca = x509.load_pem_x509_certificate(ca_pem.read_bytes())
        ca_key = serialization.load_pem_private_key(ca_key_path.read_bytes(), None)
    else:
        ca_key = ec.generate_private_key(ec.SECP256R1())
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, f"{directory.name} CA")])
        ca = (
            x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(subject)
            .public_key(ca_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=days))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .sign(ca_key, hashes.SHA256())
        )
        _write_key(ca_key_path, ca_key)
        ca_pem.write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    made = {"ca": (ca_pem, ca_key_path)}
    for name in names:
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
            .issuer_name(ca.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=days))
            .add_extension(x509.SubjectAlternativeName(sans), critical=False)
            .sign(ca_key, hashes.SHA256())
        )
        cert_path, key_path = directory / f"{name}.pem", directory / f"{name}.key"
        _write_key(key_path, key)
        cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        made[name] = (cert_path, key_path)
    return made


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m tarnwick.zenoh.certs",
        description=__doc__.split("\n\n", 1)[1],
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("directory", metavar="DIR")
    parser.add_argument("names", metavar="NAME", nargs="+")
    parser.add_argument(
        "--host",
        action="append",
        metavar="HOST",
        help="an address or host name the peers are reached at (repeatable; "
        "default 127.0.0.1 and localhost)",
    )
    parser.add_argument("--days", type=int, default=DEFAULT_DAYS, help="validity (default 365)")
    args = parser.parse_args(argv)
    if args.days <= 0:
        parser.error("argument --days: must be a positive number of days")
    try:
        made = make_certificates(
            args.directory, args.names, hosts=args.host or DEFAULT_HOSTS, days=args.days
        )
    except (ValueError, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    for name, (cert, key) in made.items():
        print(f"{name}: {cert} {key}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
