"""A scripted central service for heartbeats on 127.0.0.1, over HTTP or HTTPS, and a throw-away
certificate authority for the HTTPS cases."""

import http.server
import os
import shutil
import socketserver
import ssl
import subprocess
import tempfile
import threading
import time


class Request:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers  # lower-case names
        self.body = body

    def __repr__(self):
        return "Request(%s %s, %d bytes)" % (self.method, self.path, len(self.body))


HANG = object()  # a reply that never comes


class CentralService:
    """`script(n, request)` gives the reply to the n-th request (from 0): (status, body bytes),
    (status, body, {header: value}) or HANG."""

    def __init__(self, script, tls_cert=None, tls_key=None):
        self.requests = []
        self.cond = threading.Condition()
        self.closing = threading.Event()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                req = Request(self.command, self.path,
                              {k.lower(): v for k, v in self.headers.items()},
                              self.rfile.read(length))
                with service.cond:
                    n = len(service.requests)
                    service.requests.append(req)
                    service.cond.notify_all()
                reply = script(n, req)
                if reply is HANG:
                    service.closing.wait(120)
                    return
                status, body = reply[0], reply[1]
                extra = reply[2] if len(reply) > 2 else {}
                try:
                    self.send_response(status)
                    for k, v in extra.items():
                        self.send_header(k, v)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the client gave up (a reply over its limit)

            do_POST = do_GET = handle_any

            def log_message(self, *args):
                pass

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # refused handshakes and dropped connections are part of the tests

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.scheme = "http"
        if tls_cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls_cert, tls_key)
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
            self.scheme = "https"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path="/beat"):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.httpd.server_address[1], path)

    def wait_for(self, count, deadline_s=30):
        """The first `count` requests, or AssertionError when they do not come in time."""
        end = time.monotonic() + deadline_s
        with self.cond:
            while len(self.requests) < count:
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("%d of %d requests came" % (len(self.requests), count))
                self.cond.wait(left)
            return list(self.requests[:count])

    def close(self):
        self.closing.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class TestCA:
    """A certificate authority of its own, and server certificates it signs."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tb-test-ca-")
        self.cert = self.path("ca.pem")
        key = self.path("ca.key")
        self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                      "-out", self.cert, "-days", "2", "-subj", "/CN=Tallowbird Test CA")

    def path(self, name):
        return os.path.join(self.dir, name)

    def issue(self, name, san):
        """(cert path, key path) for a server certificate with subjectAltName `san`."""
        key, csr, cert = self.path(name + ".key"), self.path(name + ".csr"), self.path(name + ".pem")
        ext = self.path(name + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n" % san)
        self._openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                      "-subj", "/CN=%s" % name)
        self._openssl("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.path("ca.key"),
                      "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext)
        return cert, key

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)
