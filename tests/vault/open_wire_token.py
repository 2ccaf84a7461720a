"""Opens an OLT wire token independently of the code that minted it.

usage: open_wire_token.py TOKEN
Prints the vault id (16 hex digits) and the sealed plaintext (hex) on two
lines. Exits 1, with the reason on standard error, when any part of the format
does not hold.
"""

import base64
import re
import sys
import zlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def b64url_nopad_decode(text):
    if not re.fullmatch(r"[A-Za-z0-9_-]*", text):
        raise ValueError("not base64url: " + text)
    data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if base64.urlsafe_b64encode(data).rstrip(b"=").decode() != text:
        raise ValueError("not canonical base64url: " + text)
    return data


def open_token(token):
    if len(token) != 93:
        raise ValueError("length %d" % len(token))
    if not token.startswith("olt_") or token[86] != "." or token.count(".") != 1:
        raise ValueError("bad frame")
    body, check = token[:86], token[87:]

    crc = zlib.crc32(body.encode("ascii")).to_bytes(4, "big")
    if b64url_nopad_decode(check) != crc:
        raise ValueError("check value differs")

    envelope = b64url_nopad_decode(body[4:])
    if len(envelope) != 61 or envelope[0] != 0x02:
        raise ValueError("bad envelope")
    vault_id = envelope[1:9]
    key = HKDF(algorithm=hashes.SHA256(), length=16, salt=None, info=b"olt-envelope").derive(vault_id)
    plaintext = AESGCM(key).decrypt(envelope[9:21], envelope[21:], None)
    return vault_id.hex(), plaintext.hex()


def main():
    try:
        vault_id, plaintext = open_token(sys.argv[1])
    except Exception as e:
        print("refused: %r" % (e,), file=sys.stderr)
        return 1
    print(vault_id)
    print(plaintext)
    return 0


if __name__ == "__main__":
    sys.exit(main())
