#!/usr/bin/env python3
"""Serves a folder over HTTP/1.1 on a loopback port, waiting DELAY_MS before every
response (keep-alive; one asyncio task per connection, so that waiting costs no
thread), so that a benchmark pays a round trip per request as it would over the
internet. GET and HEAD of files only. Prints the port, then serves until killed.

    delay_server.py ROOT DELAY_MS
"""
import asyncio
import os
import sys
import urllib.parse

root, delay = os.path.realpath(sys.argv[1]), int(sys.argv[2]) / 1000.0


def respond(status, body=b"", head=False):
    reason = {200: "OK", 404: "Not Found", 400: "Bad Request"}[status]
    header = (f"HTTP/1.1 {status} {reason}\r\nContent-Length: {len(body)}\r\n"
              "Content-Type: application/octet-stream\r\n\r\n").encode()
    return header if head else header + body


def read_file(target):
    path = urllib.parse.unquote(urllib.parse.urlsplit(target).path)
    full = os.path.realpath(os.path.join(root, path.lstrip("/")))
    if not full.startswith(root + os.sep) or not os.path.isfile(full):
        return None
    with open(full, "rb") as f:
        return f.read()


async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            method, target, _ = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ", 2)
            await asyncio.sleep(delay)
            body = read_file(target)
            if method not in ("GET", "HEAD"):
                writer.write(respond(400))
            elif body is None:
                writer.write(respond(404, b"not found", method == "HEAD"))
            else:
                writer.write(respond(200, body, method == "HEAD"))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ValueError):
        pass
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=128)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
