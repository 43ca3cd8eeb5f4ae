#!/usr/bin/env python3
"""Writes the seed corpus of the HTTP/1.1 reader's fuzz target: small messages, good and bad,
one per rule of the reader, each behind the first byte that picks the side and the caps (bit 0
the response side; bits 1-5 the small head, field, chunk-line, trailer and body caps), and inputs
that the target makes into chunks and trailers at each cap and one byte past it."""
import sys
from pathlib import Path

REQUEST, RESPONSE = 0, 1
SMALL = 0b111110


def seeds() -> dict[str, bytes]:
    get = b"GET /v1/pair/claim/x HTTP/1.1\r\nHost: 127.0.0.1:9\r\nX-Quarn-Nonce: n\r\n\r\n"
    post = (b"POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:9\r\ncontent-type: application/json\r\n"
            b"authorization: Bearer t\r\ncontent-length: 13\r\n\r\n{\"jsonrpc\":1}")
    chunked_req = (b"POST /v1/ipc/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                   b"4;ext=1\r\nabcd\r\n2\r\nef\r\n0\r\nx-trailer: 1\r\n\r\n")
    ok = b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}"
    chunked = (b"HTTP/1.1 202 Accepted\r\ntransfer-encoding: chunked\r\n\r\n"
               b"a\r\n0123456789\r\n0\r\n\r\n")
    return {
        "get": bytes([REQUEST]) + get,
        "post": bytes([REQUEST]) + post,
        "pipelined": bytes([REQUEST]) + post + get + b"\r\n" + get,
        "chunked-request": bytes([REQUEST]) + chunked_req,
        "chunked-request-small": bytes([REQUEST | SMALL]) + chunked_req,
        "http10-keep-alive": bytes([REQUEST]) + b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
        "repeated-length": bytes([REQUEST]) + (b"POST / HTTP/1.1\r\ncontent-length: 1\r\n"
                                               b"Content-Length: 1\r\n\r\nx"),
        "length-and-chunked": bytes([REQUEST]) + (b"POST / HTTP/1.1\r\ncontent-length: 1\r\n"
                                                  b"transfer-encoding: chunked\r\n\r\n0\r\n\r\n"),
        "folded-field": bytes([REQUEST]) + b"GET / HTTP/1.1\r\na: b\r\n c\r\n\r\n",
        "obs-text": bytes([REQUEST]) + b"GET / HTTP/1.1\r\nauthorization: Bearer \xe9t\r\n\r\n",
        "ok": bytes([RESPONSE]) + ok,
        "chunked": bytes([RESPONSE]) + chunked,
        "chunked-small": bytes([RESPONSE | SMALL]) + chunked,
        "huge-chunk": bytes([RESPONSE]) + (b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
                                           b"ffffffffffffffff\r\n" * 3),
        "wrapping-chunk": bytes([RESPONSE]) + (b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked"
                                               b"\r\n\r\n10000000000000001\r\nx\r\n"),
        "long-chunk-line": bytes([RESPONSE]) + (b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked"
                                                b"\r\n\r\n" + b"0" * 2000 + b"1\r\nx\r\n0\r\n\r\n"),
        "endless-trailer": bytes([RESPONSE]) + (b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked"
                                                b"\r\n\r\n0\r\n" + b"x-t: y\r\n" * 200),
        "interim": bytes([RESPONSE]) + b"HTTP/1.1 100 Continue\r\n\r\n" + ok,
        "no-content": bytes([RESPONSE]) + b"HTTP/1.1 204 No Content\r\ncontent-length: 5\r\n\r\n",
        "to-the-close": bytes([RESPONSE]) + b"HTTP/1.0 200 OK\r\n\r\nall of it until the end",
        "no-reason": bytes([RESPONSE]) + b"HTTP/1.1 404\r\ncontent-length: 0\r\n\r\n",
        # Made into chunks and a trailer whose reading is known (the small caps: a chunk line of
        # 16 bytes, a trailer of 32, a body of 64): each cap reached exactly, and passed by one.
        "made-chunk-line-at-cap": bytes([SMALL]) + bytes([1, 10, 0]) + b"x" + bytes([0]),
        "made-chunk-line-past-cap": bytes([SMALL]) + bytes([1, 11, 0]) + b"x" + bytes([0]),
        "made-trailer-at-cap": bytes([SMALL, 0, 14]) + b"t" * 14,
        "made-trailer-past-cap": bytes([SMALL, 0, 15]) + b"t" * 15,
        "made-body-at-cap": bytes([SMALL, 64, 0, 2]) + b"b" * 64 + bytes([0]),
        "made-body-past-cap": bytes([SMALL, 40, 0, 1]) + b"b" * 40 + bytes([25, 0, 0]) + b"c" * 25,
    }


def main() -> None:
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, data in seeds().items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
