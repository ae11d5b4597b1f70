#!/usr/bin/env python3
"""Serves a folder over HTTP/1.1 on a loopback port, sleeping DELAY_MS before every
response (keep-alive, one thread per connection), so that a benchmark pays a round
trip per request as it would over the internet. Prints the port, then serves until
killed.

    delay_server.py ROOT DELAY_MS
"""
import http.server
import os
import socketserver
import sys
import time

root, delay = sys.argv[1], int(sys.argv[2]) / 1000.0


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def send_head(self):
        time.sleep(delay)
        return super().send_head()

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 128


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
