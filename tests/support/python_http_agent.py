"""An agent written with a third-party Python HTTP library, configured only the way
a user configures it: the proxy comes from HTTPS_PROXY (token in the URL), and
the proxy's CA from the variable the library reads (REQUESTS_CA_BUNDLE for
requests, SSL_CERT_FILE for httpx). Nothing is passed in code.

Usage: python_http_agent.py requests|httpx|httpx-async TARGET_URL [HEADER: VALUE ...]
Prints "status: N", a blank line, then the response body as received. A refused
tunnel raises the library's own error (non-zero exit, the reason on stderr).
"""
import asyncio
import sys


def split(headers):
    out = {}
    for header in headers:
        name, _, value = header.partition(":")
        out[name.strip()] = value.strip()
    return out


def with_requests(target, headers):
    import requests

    response = requests.get(target, headers=headers, timeout=20)
    return response.status_code, response.content


def with_httpx(target, headers):
    import httpx

    response = httpx.get(target, headers=headers, timeout=20)
    return response.status_code, response.content


async def with_httpx_async(target, headers):
    import httpx

    async with httpx.AsyncClient(timeout=20) as client:
        response = await client.get(target, headers=headers)
        return response.status_code, response.content


def main() -> int:
    library, target, *header_args = sys.argv[1:]
    headers = split(header_args)
    if library == "requests":
        status, body = with_requests(target, headers)
    elif library == "httpx":
        status, body = with_httpx(target, headers)
    elif library == "httpx-async":
        status, body = asyncio.run(with_httpx_async(target, headers))
    else:
        raise SystemExit(f"unknown library {library}")
    sys.stdout.write(f"status: {status}\n\n")
    sys.stdout.flush()
    sys.stdout.buffer.write(body)
    return 0


if __name__ == "__main__":
    sys.exit(main())
