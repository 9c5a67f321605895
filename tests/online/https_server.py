#!/usr/bin/env python3
"""Local HTTPS server for the online client tests: listens on 127.0.0.1 only,
answers the discovery request (GET) or an upload (POST) in the chosen mode,
logs each request's path and user agent (and, for an upload, its Expect
header), keeps the last upload's body and content type beside the log, and
exits after a number of requests or a time limit."""
import argparse
import http.server
import os
import ssl
import threading
import time

REPLIES = {
    "full": (200, '{"lutlogin":"https:\\/\\/127.0.0.1\\/login.php","getsubscriptionkey":"127.0.0.1/key.php",'
                  '"lutbrowse":"http://127.0.0.1/?https://","lutload":"https://127.0.0.1/load.php",'
                  '"lutfavorite":"https://127.0.0.1/favorite.php","luticon":"https://127.0.0.1/icon.php",'
                  '"modelupdate":"https://127.0.0.1/model.php"}'),
    # The icon address and no other: null and a number are no addresses.
    "icononly": (200, '{"lutload":null,"luticon":"https:\\/\\/127.0.0.1\\/icon.php","modelupdate":7}'),
    "emptyicon": (200, '{"lutlogin":"https://127.0.0.1/login.php","luticon":""}'),
    "notjson": (200, "<html>Service unavailable</html>"),
    "status500": (500, '{"lutlogin":"https://127.0.0.1/login.php","luticon":"https://127.0.0.1/icon.php"}'),
    "huge": (200, '{"lutlogin":"https://127.0.0.1/login.php","luticon":"https://127.0.0.1/icon.php",'
                  '"padding":"' + "x" * 70000 + '"}'),
}

# Status and body of the reply to an upload, by mode.
UPLOAD_REPLIES = {
    "upload-ok": (200, b"ok"),
    "upload-ok-newline": (200, b"ok\n"),
    "upload-too-large": (413, b"<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n"
                              b"<body><center><h1>413 Request Entity Too Large</h1></center></body>\r\n</html>\r\n"),
    "upload-error-ok": (500, b"ok"),
    "upload-redirect-ok": (302, b"ok"),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--mode", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log-file", required=True)
    parser.add_argument("--max-requests", type=int, default=8)
    parser.add_argument("--time-limit", type=float, default=30.0)
    args = parser.parse_args()
    count = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with open(args.log_file, "a") as log:
                log.write("%s\t%s\n" % (self.path, self.headers.get("User-Agent", "")))
            count[0] += 1
            if args.mode == "silent":
                time.sleep(args.time_limit)
                return
            if args.mode == "redirect":
                self.send_response(302)
                self.send_header("Location", "https://127.0.0.1:%d/moved" % self.server.server_port)
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                status, body = REPLIES[args.mode]
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            if count[0] >= args.max_requests:
                threading.Thread(target=self.server.shutdown, daemon=True).start()

        def do_POST(self):
            if args.mode == "upload-silent":
                # Takes the connection and never answers.
                time.sleep(args.time_limit)
                return
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            with open(args.log_file + ".body", "wb") as f:
                f.write(body)
            with open(args.log_file + ".type", "w") as f:
                f.write(self.headers.get("Content-Type", ""))
            with open(args.log_file, "a") as log:
                log.write("%s\t%s\t%s\n" % (self.path, self.headers.get("User-Agent", ""),
                                             self.headers.get("Expect", "")))
            count[0] += 1
            if args.mode == "upload-dribble":
                # An answer of a byte every 0.4 s: never slow enough to count
                # as a stall, and never done.
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", "100000")
                self.end_headers()
                try:
                    while True:
                        self.wfile.write(b"o")
                        self.wfile.flush()
                        time.sleep(0.4)
                except OSError:
                    pass
                return
            if args.mode == "upload-endless":
                # A reply that never ends: the client must give up on it.
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.end_headers()
                try:
                    while True:
                        self.wfile.write(b"o" * 65536)
                except OSError:
                    pass
                return
            status, data = UPLOAD_REPLIES[args.mode]
            self.send_response(status)
            if status == 302:
                self.send_header("Location", "https://127.0.0.1:%d/moved" % self.server.server_port)
            self.send_header("Content-Type", "text/html" if data.startswith(b"<") else "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            if count[0] >= args.max_requests:
                threading.Thread(target=self.server.shutdown, daemon=True).start()

        def log_message(self, *unused):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    timer = threading.Timer(args.time_limit, lambda: os._exit(0))
    timer.daemon = True
    timer.start()
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as f:
        f.write(str(server.server_port))
    os.rename(temporary, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
