"""A test web server: answers GET /PATH with "answer for /PATH" and logs
"request PATH" per request on standard output, after "ready" once listening.
Several requests at once, as a browser makes them. Dual stack on PORT.

usage: http_server.py PORT
"""

import socket
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Answer(BaseHTTPRequestHandler):
    def do_GET(self):
        body = f"answer for {self.path}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        print(f"request {self.path}", flush=True)

    def log_message(self, *args):
        pass


class DualStack(ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def main():
    server = DualStack(("::", int(sys.argv[1])), Answer)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
