"""Keys, signatures and signed lists for tests, made with the openssl command.

A signature travels as base64 of r||s (32 bytes each); openssl reads and
writes the DER form (a SEQUENCE of two INTEGERs), so both are converted
here. Python standard library and the openssl command only.
"""

import base64
import datetime
import json
import os
import subprocess

SIGNATURE_HEADER = "Quorvel-Signature"
DAY = 24 * 60 * 60


def _openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True, timeout=60).stdout


def make_key(path, curve="P-256"):
    """A new EC private key (PKCS#8 PEM) at `path`."""
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", f"ec_paramgen_curve:{curve}", "-out", str(path))
    return path


def public_pem(key_path):
    return _openssl("pkey", "-in", str(key_path), "-pubout")


def public_line(key_path):
    """The key's public half in the one-line form: the PEM body without its
    BEGIN/END lines and line breaks."""
    return pem_body(public_pem(key_path))


def pem_body(pem):
    return "".join(line for line in pem.decode().splitlines() if not line.startswith("-----"))


def _der_integer(value):
    raw = value.to_bytes(32, "big").lstrip(b"\0") or b"\0"
    if raw[0] & 0x80:
        raw = b"\0" + raw
    return b"\x02" + bytes([len(raw)]) + raw


def raw_to_der(raw):
    """r||s as the DER signature openssl verifies."""
    assert len(raw) == 64, len(raw)
    body = _der_integer(int.from_bytes(raw[:32], "big")) + _der_integer(int.from_bytes(raw[32:], "big"))
    return b"\x30" + bytes([len(body)]) + body


def der_to_raw(der):
    """A DER signature (as openssl makes it) as r||s."""
    assert der[0] == 0x30 and der[1] < 0x80, der.hex()
    values, at = [], 2
    for _ in range(2):
        assert der[at] == 0x02, der.hex()
        length = der[at + 1]
        values.append(int.from_bytes(der[at + 2:at + 2 + length], "big"))
        at += 2 + length
    return b"".join(v.to_bytes(32, "big") for v in values)


def sign(key_path, data):
    """The header value of a signature by `key_path` over `data`."""
    der = _openssl("dgst", "-sha256", "-sign", str(key_path), data=data)
    return base64.b64encode(der_to_raw(der)).decode()


def verify(public_pem_bytes, data, header, workdir):
    """True when `header` verifies over `data` by `openssl dgst -verify`."""
    key = os.path.join(workdir, "verify-key.pem")
    signature = os.path.join(workdir, "verify-signature.der")
    with open(key, "wb") as f:
        f.write(public_pem_bytes)
    with open(signature, "wb") as f:
        f.write(raw_to_der(base64.b64decode(header, validate=True)))
    done = subprocess.run(["openssl", "dgst", "-sha256", "-verify", key, "-signature", signature],
                          input=data, capture_output=True, timeout=60)
    return done.returncode == 0 and done.stdout.strip() == b"Verified OK"


def utc_text(seconds):
    """A time as the validity members write it: 2026-12-17T04:40:00Z."""
    moment = datetime.datetime.fromtimestamp(int(seconds), datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def utc_seconds(text):
    return int(datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ")
               .replace(tzinfo=datetime.timezone.utc).timestamp())


def signed_document(doc, issued, expires):
    """`doc` (a dict) with its validity members, as the bytes to sign and send."""
    members = {"issued": utc_text(issued), "expires": utc_text(expires)}
    return json.dumps({**members, **doc}).encode()
