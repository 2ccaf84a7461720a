"""Noise IK responder built on dissononce, to check our initiator against an
independent implementation.

usage: ik_responder.py RESPONDER_STATIC_HEX EXPECTED_PAYLOAD_HEX REPLY_PAYLOAD_HEX
Reads message 1 as hex on standard input. Prints three lines: message 2, the
final handshake hash, and the initiator's static public key, all in hex.
Exits 1 (with the reason on standard error) when message 1 does not open or
carries another payload.
"""

import sys

from dissononce.cipher.aesgcm import AESGCMCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

PROLOGUE = b"ostrelan-noise-v1"


def main():
    static_priv, expected, reply = (bytes.fromhex(a) for a in sys.argv[1:4])
    message1 = bytes.fromhex(sys.stdin.read().strip())

    dh = X25519DH()
    hs = HandshakeState(SymmetricState(CipherState(AESGCMCipher()), SHA256Hash()), dh)
    hs.initialize(IKHandshakePattern(), False, PROLOGUE, s=dh.generate_keypair(PrivateKey(static_priv)))
    if hs.protocol_name != "Noise_IK_25519_AESGCM_SHA256":
        print("protocol name is " + hs.protocol_name, file=sys.stderr)
        return 1

    payload = bytearray()
    try:
        hs.read_message(message1, payload)
    except Exception as e:  # a tag that does not verify, a bad key ...
        print("message 1 does not open: %r" % (e,), file=sys.stderr)
        return 1
    if bytes(payload) != expected:
        print("payload differs: " + bytes(payload).hex(), file=sys.stderr)
        return 1

    message2 = bytearray()
    hs.write_message(reply, message2)
    print(bytes(message2).hex())
    print(hs.symmetricstate.get_handshake_hash().hex())
    print(hs.rs.data.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
