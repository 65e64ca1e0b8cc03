"""Runs the real server binary from a fresh temporary folder, as a user would."""

import atexit
import os
import shutil
import signal
import subprocess
import tempfile
import time

BINARY = os.environ.get("TB_SERVER_BINARY", "")
NAME = "tallowbird-print-server"

# Servers still running when the test process ends (a failed setUpClass skips tearDownClass).
_running = set()


@atexit.register
def _stop_leftovers():
    for folder in list(_running):
        folder.stop()


class ServerFolder:
    """A temporary folder holding only a copy of the server binary."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="tb-system-")
        self.binary = os.path.join(self.path, NAME)
        shutil.copy2(BINARY, self.binary)
        self.proc = None

    def file(self, name):
        return os.path.join(self.path, name)

    def read(self, name, mode="r"):
        with open(self.file(name), mode) as f:
            return f.read()

    def write(self, name, text):
        with open(self.file(name), "w") as f:
            f.write(text)

    def log_lines(self):
        try:
            return self.read("log.log").splitlines()
        except FileNotFoundError:
            return []

    def log_messages(self):
        """Log lines without date, time and source location."""
        return [line.split(": ", 1)[1] if ": " in line else line for line in self.log_lines()]

    def run_to_end(self, binary=None, timeout=60, env=None):
        """Runs a start that is expected to end by itself; gives (status, stdout, stderr)."""
        p = subprocess.run([binary or self.binary], cwd=self.path, capture_output=True,
                           timeout=timeout, env=env)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def start(self, binary=None, env=None):
        self.proc = subprocess.Popen([binary or self.binary], cwd=self.path,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        _running.add(self)
        return self.proc

    def count_log(self, text):
        return sum(text in m for m in self.log_messages())

    def wait_for_log(self, text, count=1, deadline_s=30):
        """Waits until `count` log messages contain `text`; the deadline only guards hangs."""
        end = time.monotonic() + deadline_s
        while time.monotonic() < end:
            if self.count_log(text) >= count:
                return True
            if self.proc is not None and self.proc.poll() is not None:
                return self.count_log(text) >= count
            time.sleep(0.05)
        return False

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None:
            self.proc.stdout.close()
            self.proc.stderr.close()
        self.proc = None
        _running.discard(self)

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.path, ignore_errors=True)
