"""An agent written with Python's standard library only: urllib.request through
an https proxy, trusting the proxy's CA file with strict X.509 verification.

Usage: urllib_agent.py PROXY_URL CA_FILE TARGET_URL [HEADER: VALUE ...]
Prints "status: N", a blank line, then the response body as received.
"""
import ssl
import sys
import urllib.error
import urllib.request


def main() -> int:
    proxy, ca_file, target, *headers = sys.argv[1:]
    context = ssl.create_default_context(cafile=ca_file)
    # Python 3.13 verifies strictly by default; ask for the same on older ones.
    context.verify_flags |= ssl.VERIFY_X509_STRICT
    opener = urllib.request.build_opener(
        urllib.request.ProxyHandler({"https": proxy}),
        urllib.request.HTTPSHandler(context=context),
    )
    request = urllib.request.Request(target)
    for header in headers:
        name, _, value = header.partition(":")
        request.add_header(name.strip(), value.strip())
    try:
        with opener.open(request, timeout=20) as response:
            status, body = response.status, response.read()
    except urllib.error.HTTPError as error:
        status, body = error.code, error.read()
    sys.stdout.write(f"status: {status}\n\n")
    sys.stdout.flush()
    sys.stdout.buffer.write(body)
    return 0


if __name__ == "__main__":
    sys.exit(main())
