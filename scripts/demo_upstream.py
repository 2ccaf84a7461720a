#!/usr/bin/python3
"""A loopback HTTPS server for the demo that answers every request with what it
received: the request line, the headers and the body, as plain text.

Usage: demo_upstream.py CERT KEY
Listens on 127.0.0.1 on a port of the system's choice and prints that port as
its first line of standard output. SIGTERM ends it.
"""

import http.server
import signal
import ssl
import sys


class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the proxy's upstream client expects
    timeout = 60

    def echo(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        text = "%s %s\n" % (self.command, self.path)
        text += "".join("%s: %s\n" % (name, value) for name, value in self.headers.items())
        out = text.encode("latin-1") + b"\n" + body
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = echo

    def log_message(self, format, *args):
        pass  # the demo prints what matters itself


def main():
    cert, key = sys.argv[1:3]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    server.daemon_threads = True
    # The handshake runs on the handler's thread, so one slow client never holds up accept.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
