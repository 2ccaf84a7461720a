#!/usr/bin/python3
"""A test vault gate: an HTTPS server on 127.0.0.1 that answers POST /gate as
the Noise IK responder, written with Debian's python3-dissononce and
python3-cryptography so that it shares no code with the proxy.

Subcommands:
  make-ca DIR        create DIR/ca-cert.pem and DIR/ca-key.pem (kept if present)
  serve ...          run a gate; the first stdout line is "PORT CA_PATH PUBHEX"
  mint-enrolment ... print an enrolment blob and key (two base64url lines)

The serving gate reads STATE/control.json before every request (tests replace
it atomically) and appends one JSON line per request to STATE/requests.jsonl
before it answers. control.json:
  {"entries": [...],            entries served by search.query and ext.match
   "routes": {PATH: ACTION}}    how to answer a request path ("*" for any other)
Fields of an entry may carry "seal" (plaintext), "seal_hex" (plaintext bytes)
and "seal_label" (the label whose key seals it); the gate replaces them with
a sealed tier-2 "value".
ACTION keys (all optional):
  status, location          answer with this status (and Location header)
  hops                      redirect /gate -> /hop/1 -> ... -> /hop/N (302), then answer
  delay                     seconds to wait before answering as the other keys say
  silence                   seconds to wait before closing without an answer
  close                     close without an answer
  headers_total             pad header lines to exactly this many bytes (len+2 each)
  declared_length, stall    a Content-Length other than the body's; seconds to wait
                            after writing before closing
  chunked                   send the body with chunked transfer coding
  result                    reply {"ok":true,"result":...} with this value
  reply                     send this reply object instead of the computed one
  reply_text                send this text after the frame byte
  frame                     the frame byte (default 16)
  payload_hex               the whole reply payload, frame byte included
  truncate, flip_bit        cut message 2 to N bytes; flip bit K of message 2
  body, body_hex            send this body (text, or bytes in hex) as it is
  body_prefix, body_suffix  text around the base64 of message 2
  newline_at                insert a line feed at this offset of the base64
  pad_to                    pad the body with trailing blanks to exactly N bytes
"""

import argparse
import base64
import datetime
import ipaddress
import json
import os
import socket
import signal
import socketserver
import ssl
import struct
import sys
import threading
import time
import zlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.x509.oid import NameOID

from dissononce.cipher.aesgcm import AESGCMCipher
from dissononce.dh.keypair import KeyPair
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

PROLOGUE = b"ostrelan-noise-v1"
FRAME = 0x10

DEFAULT_VAULT_ID = "0142a1b2c3d4e5f6"
DEFAULT_AGENT_ID = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
DEFAULT_L2 = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf"


# ---------------------------------------------------------------- encodings

def b64url_nopad(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode_nopad(text):
    if "=" in text:
        raise ValueError("padding in base64url text")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def hkdf(ikm, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=None, info=info).derive(ikm)


def seal(key, plaintext):
    nonce = os.urandom(12)
    return nonce + AESGCM(key).encrypt(nonce, plaintext, None)


def seal_field(l2, label, plaintext):
    key = hkdf(l2, b"ostrelan-field-" + label.encode("utf-8"), 32)
    return base64.b64encode(seal(key, plaintext)).decode("ascii")


# ---------------------------------------------------------------- test CA

def make_ca(directory):
    os.makedirs(directory, exist_ok=True)
    cert_path = os.path.join(directory, "ca-cert.pem")
    key_path = os.path.join(directory, "ca-key.pem")
    if os.path.exists(cert_path) and os.path.exists(key_path):
        return cert_path, key_path
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "ostrelan test gate CA")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                          crl_sign=True, encipher_only=False, decipher_only=False),
            critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    tmp = key_path + ".tmp%d" % os.getpid()
    with open(tmp, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    os.replace(tmp, key_path)
    tmp = cert_path + ".tmp%d" % os.getpid()
    with open(tmp, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    os.replace(tmp, cert_path)
    return cert_path, key_path


def make_server_cert(ca_dir, out_dir, dns_name=None):
    """A leaf for 127.0.0.1 and localhost, or, with dns_name, for that name alone."""
    cert_path, key_path = make_ca(ca_dir)
    with open(cert_path, "rb") as f:
        ca_cert = x509.load_pem_x509_certificate(f.read())
    with open(key_path, "rb") as f:
        ca_key = serialization.load_pem_private_key(f.read(), password=None)
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, dns_name or "127.0.0.1")]))
        .issuer_name(ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=7))
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.SubjectAlternativeName(
            [x509.DNSName(dns_name)] if dns_name else
            [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]), critical=False)
        .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    leaf_cert = os.path.join(out_dir, "server-cert.pem")
    leaf_key = os.path.join(out_dir, "server-key.pem")
    with open(leaf_key, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(leaf_cert, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    return cert_path, leaf_cert, leaf_key


# ---------------------------------------------------------------- wire token

def check_wire_token(token, vault_id, agent_id, l2):
    """Returns None when the token is good, else the reason."""
    if not isinstance(token, str):
        return "cred is not a string"
    if len(token) != 93:
        return "length %d" % len(token)
    if not token.startswith("olt_"):
        return "prefix"
    if token[86] != ".":
        return "separator"
    try:
        check = b64url_decode_nopad(token[87:])
        envelope = b64url_decode_nopad(token[4:86])
    except Exception:  # noqa: BLE001 - any decoding problem is a bad token
        return "not base64url"
    if check != struct.pack(">I", zlib.crc32(token[:86].encode("ascii")) & 0xFFFFFFFF):
        return "crc"
    if len(envelope) != 61:
        return "envelope length %d" % len(envelope)
    if envelope[0] != 0x02:
        return "envelope version %d" % envelope[0]
    if envelope[1:9] != struct.pack(">Q", vault_id):
        return "vault id"
    key = hkdf(envelope[1:9], b"olt-envelope", 16)
    try:
        plain = AESGCM(key).decrypt(envelope[9:21], envelope[21:], None)
    except Exception:  # noqa: BLE001
        return "envelope tag"
    if plain[:8] != l2[:8]:
        return "l2 prefix"
    if plain[8:] != agent_id:
        return "agent id"
    return None


# ---------------------------------------------------------------- the gate

class Gate:
    def __init__(self, state_dir, static_private, vault_id, agent_id, l2):
        self.state_dir = state_dir
        self.static = X25519DH().generate_keypair(PrivateKey(static_private))
        self.vault_id = vault_id
        self.agent_id = agent_id
        self.l2 = l2
        self.log_lock = threading.Lock()

    def control(self):
        try:
            with open(os.path.join(self.state_dir, "control.json"), "rb") as f:
                return json.loads(f.read() or b"{}")
        except FileNotFoundError:
            return {}

    def log(self, record):
        line = json.dumps(record, separators=(",", ":")) + "\n"
        with self.log_lock:
            with open(os.path.join(self.state_dir, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(line)
                f.flush()

    def open_msg1(self, body):
        """Returns (handshake, request text, record fields) or raises."""
        msg1 = base64.b64decode(body, validate=True)
        hs = HandshakeState(SymmetricState(CipherState(AESGCMCipher()), SHA256Hash()), X25519DH())
        hs.initialize(IKHandshakePattern(), False, PROLOGUE, s=self.static)
        payload = bytearray()
        hs.read_message(bytes(msg1), payload)
        if not payload or payload[0] != FRAME:
            raise ValueError("bad request frame")
        text = bytes(payload[1:]).decode("utf-8")
        return hs, text, len(msg1), len(payload), hs.rs.data.hex()

    def sealed_entries(self, entries):
        out = []
        for entry in entries:
            entry = json.loads(json.dumps(entry))
            if not isinstance(entry, dict):
                out.append(entry)  # the array form is served as it stands
                continue
            for key in ("data", "vault_data"):
                data = entry.get(key)
                if not isinstance(data, dict):
                    continue
                for field in data.get("fields") or []:
                    if not isinstance(field, dict):
                        continue
                    if "seal" in field or "seal_hex" in field:
                        plain = (bytes.fromhex(field.pop("seal_hex")) if "seal_hex" in field
                                 else field.pop("seal").encode("utf-8"))
                        label = field.pop("seal_label", field.get("label", ""))
                        field["value"] = seal_field(self.l2, label, plain)
            out.append(entry)
        return out

    def answer(self, request, control):
        """The reply object for a decoded request."""
        reason = check_wire_token(request.get("cred"), self.vault_id, self.agent_id, self.l2)
        if reason is not None:
            return {"ok": False, "error": {"code": "AUTH", "message": "bad wire token: " + reason}}
        entries = self.sealed_entries(control.get("entries", []))
        action = request.get("action")
        params = request.get("content") or {}

        def data_of(e):
            if not isinstance(e, dict):
                return {}
            d = e.get("data", e.get("vault_data"))
            return d if isinstance(d, dict) else {}

        if action == "search.query":
            q = params.get("q")
            found = [e for e in entries
                     if (isinstance(e, dict) and e.get("title") == q) or data_of(e).get("title") == q]
            return {"ok": True, "result": found}
        if action == "ext.match":
            url = params.get("url", "")
            found = [e for e in entries
                     if any(url == u or url.startswith(u) for u in data_of(e).get("urls") or [])]
            return {"ok": True, "result": found}
        if action == "system.ping":
            return {"ok": True, "result": "pong"}
        return {"ok": False, "error": {"code": "METHOD", "message": "unknown method " + str(action)}}


def route_for(control, path):
    routes = control.get("routes", {})
    if path in routes:
        return routes[path]
    if path.startswith("/hop/") and "/gate" in routes and "hops" in routes["/gate"]:
        return {"hop": int(path[5:]), "hops": routes["/gate"]["hops"]}
    return routes.get("*", {})


class Handler(socketserver.StreamRequestHandler):
    timeout = 60

    def read_head(self):
        line = self.rfile.readline(65537)
        if not line:
            return None
        method, path, _ = line.decode("latin-1").rstrip("\r\n").split(" ", 2)
        headers = []
        while True:
            h = self.rfile.readline(65537).decode("latin-1")
            if h in ("\r\n", "\n", ""):
                break
            name, _, value = h.rstrip("\r\n").partition(":")
            headers.append([name, value.strip()])
        return method, path, headers

    def send(self, status, body=b"", extra=(), headers_total=None, declared_length=None, chunked=False):
        lines = ["Content-Type: text/plain", "Connection: close"]
        if chunked:
            lines.append("Transfer-Encoding: chunked")
        else:
            lines.append("Content-Length: %d" % (len(body) if declared_length is None else declared_length))
        lines.extend(extra)
        if headers_total is not None:
            used = sum(len(x) + 2 for x in lines)
            # "X-Pad: " + filler, counted with its line end.
            pad = headers_total - used
            while pad > 0:
                chunk = min(pad, 8000)
                if chunk < 9:
                    # too short for its own line: lengthen the previous pad line
                    lines[-1] += "a" * chunk
                    break
                lines.append("X-Pad: " + "a" * (chunk - 9))
                pad -= chunk
        head = "HTTP/1.1 %d Status\r\n" % status + "".join(x + "\r\n" for x in lines) + "\r\n"
        out = head.encode("latin-1")
        if chunked:
            parts = [out]
            for i in range(0, len(body), 4096):
                part = body[i:i + 4096]
                parts.append(b"%x\r\n" % len(part) + part + b"\r\n")
            parts.append(b"0\r\n\r\n")
            out = b"".join(parts)
        else:
            out += body
        self.wfile.write(out)
        self.wfile.flush()

    def handle(self):
        gate = self.server.gate
        try:
            head = self.read_head()
        except (OSError, ValueError, ssl.SSLError):
            return
        if head is None:
            return
        method, path, headers = head
        length = 0
        for name, value in headers:
            if name.lower() == "content-length":
                length = int(value)
        body = self.rfile.read(length) if length else b""

        control = gate.control()
        action = route_for(control, path)
        record = {"http_method": method, "path": path, "headers": headers, "body_length": len(body),
                  "tls_resumed": bool(getattr(self.request, "session_reused", False))}
        hs = None
        try:
            if body:
                hs, text, msg1_len, frame_len, initiator_static = gate.open_msg1(body)
                record["initiator_static"] = initiator_static
                record["request_text"] = text
                record["msg1_length"] = msg1_len
                record["frame_length"] = frame_len
                request = json.loads(text)
                record["action"] = request.get("action")
                record["cred"] = request.get("cred")
                record["has_content"] = "content" in request
                record["content"] = request.get("content")
        except Exception as e:  # noqa: BLE001 - recorded for the test to see
            record["decode_error"] = repr(e)
            hs = None
        gate.log(record)

        if "delay" in action:
            time.sleep(float(action["delay"]))
        if "silence" in action:
            time.sleep(float(action["silence"]))
            return
        if action.get("close"):
            return
        if "hops" in action:
            hop = action.get("hop", 0)
            if hop < action["hops"]:
                self.send(302, b"", ["Location: /hop/%d" % (hop + 1)])
                return
        if "status" in action:
            extra = ["Location: " + action["location"]] if "location" in action else []
            self.send(action["status"], action.get("status_body", "refused").encode(), extra,
                      declared_length=action.get("declared_length"))
            if "stall" in action:
                time.sleep(float(action["stall"]))
            return
        if "body" in action or "body_hex" in action:
            raw = bytes.fromhex(action["body_hex"]) if "body_hex" in action else action["body"].encode("utf-8")
            self.send(200, raw, headers_total=action.get("headers_total"),
                      declared_length=action.get("declared_length"), chunked=action.get("chunked", False))
            if "stall" in action:
                time.sleep(float(action["stall"]))
            return
        if hs is None:
            self.send(400, b"bad handshake")
            return

        if "payload_hex" in action:
            payload = bytes.fromhex(action["payload_hex"])
        else:
            if "reply_text" in action:
                text = action["reply_text"]
            else:
                if "reply" in action:
                    reply = action["reply"]
                elif "result" in action:
                    reply = {"ok": True, "result": action["result"]}
                else:
                    reply = gate.answer(json.loads(record["request_text"]), control)
                text = json.dumps(reply, separators=(",", ":"))
            payload = bytes([action.get("frame", FRAME)]) + text.encode("utf-8")
        msg2 = bytearray()
        hs.write_message(payload, msg2)
        if "truncate" in action:
            msg2 = msg2[:action["truncate"]]
        if "flip_bit" in action:
            bit = action["flip_bit"]
            msg2[bit // 8] ^= 1 << (bit % 8)
        text = base64.b64encode(bytes(msg2)).decode("ascii")
        if "newline_at" in action:
            at = action["newline_at"]
            text = text[:at] + "\n" + text[at:]
        text = action.get("body_prefix", "") + text + action.get("body_suffix", "")
        out = text.encode("utf-8")
        if "pad_to" in action:
            out += b" " * (action["pad_to"] - len(out))
        self.send(200, out, headers_total=action.get("headers_total"),
                  declared_length=action.get("declared_length"), chunked=action.get("chunked", False))
        if "stall" in action:
            time.sleep(float(action["stall"]))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    def __init__(self, gate, context):
        self.gate = gate
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake runs on the handler's thread, so one slow client never
        # holds up the accept loop.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass  # a client that hangs up mid-request is part of the tests


# ---------------------------------------------------------------- enrolment

def mint_enrolment(host, pub_hex, vault_id_hex, agent_id_hex, l2_hex, replica_host=None, replica_pub=None):
    blob = {"agent_id": agent_id_hex, "l2": l2_hex, "vault_id": vault_id_hex, "pop": host, "pop_pub": pub_hex}
    if replica_host is not None:
        blob["replica_host"] = replica_host
    if replica_pub is not None:
        blob["replica_pub"] = replica_pub
    key = os.urandom(32)
    sealed = seal(key, json.dumps(blob, separators=(",", ":")).encode("utf-8"))
    return b64url_nopad(sealed), b64url_nopad(key)


def fork_server(server):
    """Serves the same listening socket from a child process; returns the child's pid in the parent."""
    pid = os.fork()
    if pid:
        return pid
    parent = os.getppid()

    def watch_parent():
        # Gone with the parent, however it ended.
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)
    threading.Thread(target=watch_parent, daemon=True).start()
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    try:
        server.serve_forever()
    finally:
        os._exit(0)


def add_identity_args(p):
    p.add_argument("--vault-id", default=DEFAULT_VAULT_ID)
    p.add_argument("--agent-id", default=DEFAULT_AGENT_ID)
    p.add_argument("--l2", default=DEFAULT_L2)


def main():
    parser = argparse.ArgumentParser(description="test vault gate")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("make-ca")
    p.add_argument("dir")
    p = sub.add_parser("serve")
    p.add_argument("--state", required=True, help="directory for control.json, requests.jsonl, certificates")
    p.add_argument("--ca", required=True, help="directory of the test CA (created when missing)")
    p.add_argument("--cert-name", help="serve a certificate that names only this DNS host")
    p.add_argument("--static-key", help="the gate's X25519 private key in hex (random when absent)")
    p.add_argument("--enrolment", help="write {blob, key, host, pub} for this gate to this file")
    p.add_argument("--lifeline", action="store_true", help="exit when standard input reaches its end")
    p.add_argument("--processes", type=int, default=1,
                   help="serve from this many processes sharing the listening socket (for load benchmarks)")
    add_identity_args(p)
    p = sub.add_parser("mint-enrolment")
    p.add_argument("--host", required=True)
    p.add_argument("--pub", required=True)
    p.add_argument("--replica-host")
    p.add_argument("--replica-pub")
    add_identity_args(p)
    args = parser.parse_args()

    if args.command == "make-ca":
        print(make_ca(args.dir)[0], flush=True)
        return
    if args.command == "mint-enrolment":
        blob, key = mint_enrolment(args.host, args.pub, args.vault_id, args.agent_id, args.l2,
                                   args.replica_host, args.replica_pub)
        print(blob)
        print(key, flush=True)
        return

    os.makedirs(args.state, exist_ok=True)
    ca_cert, leaf_cert, leaf_key = make_server_cert(args.ca, args.state, args.cert_name)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(leaf_cert, leaf_key)
    static_private = bytes.fromhex(args.static_key) if args.static_key else os.urandom(32)
    gate = Gate(args.state, static_private, int(args.vault_id, 16), bytes.fromhex(args.agent_id),
                bytes.fromhex(args.l2))
    pub_hex = gate.static.public.data.hex()
    server = Server(gate, context)
    port = server.server_address[1]
    if args.enrolment:
        blob, key = mint_enrolment("127.0.0.1:%d" % port, pub_hex, args.vault_id, args.agent_id, args.l2)
        with open(args.enrolment, "w", encoding="utf-8") as f:
            json.dump({"blob": blob, "key": key, "host": "127.0.0.1:%d" % port, "pub": pub_hex}, f)
    print("%d %s %s" % (port, os.path.abspath(ca_cert), pub_hex), flush=True)
    children = [fork_server(server) for _ in range(args.processes - 1)]
    if args.lifeline:
        # The parent holds the other end of stdin: when it dies, however it
        # dies, the gate goes with it instead of lingering on the test's pipes.
        def watch_parent():
            while sys.stdin.buffer.read(4096):
                pass
            os._exit(0)
        threading.Thread(target=watch_parent, daemon=True).start()

    def stop(signum, frame):
        for pid in children:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        os._exit(0)
    if children:
        signal.signal(signal.SIGTERM, stop)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
