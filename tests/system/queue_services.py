"""Real queue servers for the tests, on 127.0.0.1 only, each stopped by its PID: beanstalkd
(Debian's package) and the fauxqs SQS emulator (npm, pinned in tests/e2e/package.json, started
through tests/e2e/fauxqs-loopback.mjs because its own command line binds every address)."""

import atexit
import json
import os
import shutil
import socket
import subprocess
import time
import urllib.request

from web_client import free_port

E2E = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

_running = set()


@atexit.register
def _stop_leftovers():
    for s in list(_running):
        s.stop()


def wait_until(check, deadline_s=30, what="condition"):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def _connects(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class _Process:
    def __init__(self):
        self.proc = None

    def _launch(self, argv, cwd=None):
        self.proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        _running.add(self)

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
        _running.discard(self)


class Beanstalkd(_Process):
    """beanstalkd -l 127.0.0.1 -p PORT -z 1048576; start() again after stop() reuses the port."""

    def __init__(self):
        super().__init__()
        if shutil.which("beanstalkd") is None:
            raise AssertionError("beanstalkd not found: scripts/setup installs Debian's beanstalkd")
        self.port = free_port()
        self.endpoint = "127.0.0.1:%d" % self.port

    def start(self):
        self._launch(["beanstalkd", "-l", "127.0.0.1", "-p", str(self.port), "-z", "1048576"])
        wait_until(lambda: _connects(self.port), what="beanstalkd on %d" % self.port)
        return self

    def _call(self, data, replies=1):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(data)
            buf = b""
            while buf.count(b"\r\n") < replies:
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
            if buf.startswith(b"OK "):
                size = int(buf.split(b"\r\n", 1)[0][3:])
                while len(buf) < len(buf.split(b"\r\n", 1)[0]) + 2 + size + 2:
                    buf += s.recv(65536)
            return buf

    def put(self, tube, body):
        if isinstance(body, str):
            body = body.encode()
        reply = self._call(b"use %s\r\nput 0 0 60 %d\r\n%s\r\n" % (tube.encode(), len(body), body),
                           replies=2)
        assert b"INSERTED" in reply, reply
        return reply

    def stats(self, tube=None):
        """The server's counters, or one tube's; an unused empty tube no longer exists: {}."""
        reply = self._call(b"stats-tube %s\r\n" % tube.encode() if tube else b"stats\r\n")
        out = {}
        for line in reply.decode().splitlines()[1:]:
            if ": " in line:
                k, v = line.split(": ", 1)
                out[k] = int(v) if v.isdigit() else v
        return out


def ensure_npm_packages():
    """Installs the pinned test tooling from the lock file when it is missing."""
    if not os.path.isdir(os.path.join(E2E, "node_modules", "fauxqs")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--silent"], cwd=E2E, check=True)


class Fauxqs(_Process):
    """The SQS emulator on 127.0.0.1:PORT; queue URLs are http://127.0.0.1:PORT/000000000000/NAME.
    It speaks the AWS JSON protocol, honours the wait and visibility timeouts and checks no
    signature. Its queues live in memory: a restart forgets them."""

    REGION = "us-east-1"

    def __init__(self):
        super().__init__()
        ensure_npm_packages()
        self.port = free_port()
        self.base = "http://127.0.0.1:%d" % self.port

    def start(self):
        self._launch(["node", os.path.join(E2E, "fauxqs-loopback.mjs"), str(self.port)], cwd=E2E)
        wait_until(self._healthy, what="fauxqs on %d" % self.port)
        return self

    def _healthy(self):
        try:
            with urllib.request.urlopen(self.base + "/health", timeout=1) as r:
                return r.status == 200
        except OSError:
            return False

    def call(self, op, payload):
        """One signed JSON-protocol request through curl's own SigV4, as a producer sends it."""
        out = subprocess.run(
            ["curl", "-sS", "--fail-with-body", "--aws-sigv4", "aws:amz:%s:sqs" % self.REGION,
             "--user", "AKIDPRODUCER:producer-secret",
             "-H", "Content-Type: application/x-amz-json-1.0",
             "-H", "X-Amz-Target: AmazonSQS." + op, "--data-binary", json.dumps(payload),
             self.base + "/"], capture_output=True, check=True)
        return json.loads(out.stdout or b"{}")

    def create_queue(self, name):
        return self.call("CreateQueue", {"QueueName": name})["QueueUrl"]

    def send(self, url, body):
        return self.call("SendMessage", {"QueueUrl": url, "MessageBody": body})

    def messages(self, name):
        """The queue's messages by state (ready, delayed, inflight), read without changing them."""
        with urllib.request.urlopen(self.base + "/_fauxqs/queues/" + name, timeout=5) as r:
            return json.load(r)["messages"]
