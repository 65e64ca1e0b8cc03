"""Starts the real server with a given config.json and talks HTTP to it; fake lpr and lpstat
first on PATH record each job."""

import base64
import http.client
import json
import os
import select
import socket
import ssl
import stat
import tempfile
import time

from server_process import ServerFolder

FAKE_LPR = """#!/bin/sh
# Records one job: its arguments (one per line) and a copy of the job file (the last argument).
id=$(date +%s%N)-$$
eval last=\\${$#}
cp "$last" "$TB_FAKE_LPR_DIR/$id.job"
for f in /proc/$$/fd/*; do readlink "$f"; done | grep -c '^socket:' > "$TB_FAKE_LPR_DIR/$id.sockets" || true
printf '%s\\n' "$@" > "$TB_FAKE_LPR_DIR/$id.args.part"
mv "$TB_FAKE_LPR_DIR/$id.args.part" "$TB_FAKE_LPR_DIR/$id.args"
"""

FAKE_LPSTAT = """#!/bin/sh
echo "device for zebra: socket://127.0.0.1:9100"
"""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def b64(data):
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()


class Job:
    def __init__(self, args, data):
        self.args = args  # without the job file
        self.data = data
        self.sockets = 0  # network sockets lpr inherited from the server

    def __repr__(self):
        return "Job(%r, %d bytes)" % (self.args, len(self.data))


class RunningServer:
    """One server process in its own folder. `config` is written as config.json."""

    def __init__(self, config, lpr=True, env=None):
        self.folder = ServerFolder()
        self.tools = tempfile.mkdtemp(prefix="tb-fake-lpr-")
        self.jobs_dir = os.path.join(self.tools, "jobs")
        os.mkdir(self.jobs_dir)
        for name, text in (("lpr", FAKE_LPR), ("lpstat", FAKE_LPSTAT)):
            path = os.path.join(self.tools, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, stat.S_IRWXU)
        self.env = dict(os.environ, **(env or {}))
        if lpr:
            self.env["PATH"] = self.tools + ":" + self.env["PATH"]
            self.env["TB_FAKE_LPR_DIR"] = self.jobs_dir
        self.folder.write("config.json", json.dumps(config))
        self.stdout = b""
        self.folder.start(env=self.env)
        try:
            self.url = self.read_banner()
        except BaseException:
            self.stop()
            raise

    def read_banner(self, deadline_s=60):
        """Reads stdout up to the banner's end; gives the announced address."""
        end = time.monotonic() + deadline_s
        fd = self.folder.proc.stdout.fileno()
        while b"Ctrl + C to stop\n" not in self.stdout and time.monotonic() < end:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                self.stdout += chunk
        text = self.stdout.decode()
        lines = text.splitlines()
        for i, line in enumerate(lines):
            if line.startswith("Starting Tallowbird Print Server") and i + 1 < len(lines):
                return lines[i + 1].strip()
        raise AssertionError("no banner; stdout: %r; log: %r" % (text, self.folder.log_lines()))

    def read_available_stdout(self):
        """Adds what the server has written to stdout by now."""
        fd = self.folder.proc.stdout.fileno()
        while select.select([fd], [], [], 0.2)[0]:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            self.stdout += chunk

    def port(self):
        return int(self.url.rsplit(":", 1)[1])

    def request(self, method, path, body=None, headers=None, port=None, tls=False):
        """(status, headers as a dict with lower-case names, body bytes)."""
        if tls:
            ctx = ssl.create_default_context(cafile=self.folder.file("cert.pem"))
            conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=60, context=ctx)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", port or self.port(), timeout=60)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def post_form(self, fields, path="/"):
        from urllib.parse import urlencode
        return self.request("POST", path, urlencode(fields),
                            {"Content-Type": "application/x-www-form-urlencoded"})

    def post_multipart(self, fields, files=(), path="/"):
        """fields: [(name, value)]; files: [(name, filename, bytes)]."""
        boundary = "tbBoundary7MA4YWxkTrZu0gW"
        body = b""
        for name, value in fields:
            body += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                     % (boundary, name, value)).encode()
        for name, filename, data in files:
            body += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n"
                     % (boundary, name, filename)).encode() + data + b"\r\n"
        body += ("--%s--\r\n" % boundary).encode()
        return self.request("POST", path, body,
                            {"Content-Type": "multipart/form-data; boundary=" + boundary})

    def jobs(self):
        names = sorted(n[:-5] for n in os.listdir(self.jobs_dir) if n.endswith(".args"))
        out = []
        for n in names:
            with open(os.path.join(self.jobs_dir, n + ".args")) as f:
                args = f.read().splitlines()
            with open(os.path.join(self.jobs_dir, n + ".job"), "rb") as f:
                job = Job(args[:-1], f.read())
            with open(os.path.join(self.jobs_dir, n + ".sockets")) as f:
                job.sockets = int(f.read().strip() or 0)
            out.append(job)
        return out

    def clear_jobs(self):
        for n in os.listdir(self.jobs_dir):
            os.remove(os.path.join(self.jobs_dir, n))

    def labels_printed(self):
        """The counter as its last log line says."""
        prefix = "Number of labels printed increased to: "
        counts = [int(m[len(prefix):]) for m in self.folder.log_messages() if m.startswith(prefix)]
        return counts[-1] if counts else 0

    def stop(self):
        self.folder.cleanup()
        for n in os.listdir(self.jobs_dir):
            os.remove(os.path.join(self.jobs_dir, n))
        os.rmdir(self.jobs_dir)
        for n in os.listdir(self.tools):
            os.remove(os.path.join(self.tools, n))
        os.rmdir(self.tools)


def png(width, height, grey=0):
    """An 8-bit greyscale PNG of one colour."""
    import struct
    import zlib

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    raw = b"".join(b"\0" + bytes([grey]) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def pdf():
    """A one-page PDF made by PIL."""
    import io
    from PIL import Image, ImageDraw
    im = Image.new("L", (288, 144), 255)
    ImageDraw.Draw(im).rectangle([10, 10, 278, 134], outline=0, width=4)
    out = io.BytesIO()
    im.save(out, "PDF")
    return out.getvalue()
