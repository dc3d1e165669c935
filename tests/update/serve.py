#!/usr/bin/env python3
"""A small http/https server for the download tests, on 127.0.0.1 only.

Serves the files of --dir. Besides them:
  /status/<code>      answers <code> with a short body
  /redirect/<path>    302 to /<path>
  /redirect-to?<url>  302 to <url>, whatever its scheme
  /truncated/<path>   announces the whole file, sends half of it, hangs up
Writes "<port> <pid>" to --port-file once listening; exits by itself after
--lifetime seconds."""
import argparse
import http.server
import os
import ssl
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--lifetime", type=float, default=60)
    args = parser.parse_args()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=args.dir, **kw)

        def log_message(self, fmt, *a):
            pass

        def send_body(self, code, body, length=None):
            self.send_response(code)
            self.send_header("Content-Length", str(len(body) if length is None else length))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path = self.path
            if path.startswith("/status/"):
                self.send_body(int(path[len("/status/"):]), b"status page\n")
            elif path.startswith("/redirect/"):
                self.send_response(302)
                self.send_header("Location", "/" + path[len("/redirect/"):])
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif path.startswith("/redirect-to?"):
                self.send_response(302)
                self.send_header("Location", path[len("/redirect-to?"):])
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif path.startswith("/truncated/"):
                with open(os.path.join(args.dir, path[len("/truncated/"):]), "rb") as f:
                    data = f.read()
                self.send_body(200, data[: len(data) // 2], length=len(data))
                self.wfile.flush()
                self.close_connection = True
            else:
                super().do_GET()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)

    timer = threading.Timer(args.lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()

    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d %d\n" % (server.server_address[1], os.getpid()))
    os.replace(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
